#pragma once
// The one shape of a check that may refuse a request: the value the handler goes on with, or
// the reply that refuses (http::errorResponse()), which the handler returns as it is.
//
//   http::OrRefusal<itemQuery> query = readQuery(request);
//   if (!query) return query.takeRefusal();
//   use(query->id);
//
// OrRefusal<> (of void) is a check that gives nothing back but its refusal.

#include <optional>
#include <utility>
#include <variant>

#include "http/response.h"

namespace http {

template <typename T = void>
class OrRefusal {
 public:
  OrRefusal(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  OrRefusal(Response refusal) : value_(std::in_place_index<1>, std::move(refusal)) {}

  // True when the request may go on.
  explicit operator bool() const { return value_.index() == 0; }

  // The value; only when the request may go on.
  T& operator*() { return std::get<0>(value_); }
  const T& operator*() const { return std::get<0>(value_); }
  T* operator->() { return &std::get<0>(value_); }
  const T* operator->() const { return &std::get<0>(value_); }

  // The refusal, moved out; only when the request may not go on.
  Response takeRefusal() { return std::move(std::get<1>(value_)); }

 private:
  std::variant<T, Response> value_;
};

template <>
class OrRefusal<void> {
 public:
  OrRefusal() = default;
  OrRefusal(Response refusal) : refusal_(std::move(refusal)) {}

  explicit operator bool() const { return !refusal_; }
  Response takeRefusal() { return std::move(*refusal_); }

 private:
  std::optional<Response> refusal_;
};

}  // namespace http
