/*
 * Keeps the fields in one vector and finds them by a linear scan, so repeated names stay separate
 * fields until set or remove drops them.
 */
#include "http/headers.h"

#include <algorithm>

#include "platform/text.h"

namespace http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& field : fields_) {
    // The view points into the stored field, so changing the headers can leave it dangling.
    if (platform::equalsIgnoreCase(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

// The field moves to the end. Neither argument may view a field that remove drops.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return platform::equalsIgnoreCase(f.name, name); });
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (platform::equalsIgnoreCase(field.name, name)) values.emplace_back(field.value);
  }
  return values;
}

}  // namespace http
