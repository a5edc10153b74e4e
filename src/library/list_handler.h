#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/response.h"
#include "library/library_state.h"

namespace json {
class Writer;
}

namespace library {

// "/library/list", behind the gate, for any method: the current track list as a JSON array.
// The encoded reply is kept until the list changes, and is sent after the lock is released.
http::Response listHandler(libraryState& state, const http::Request& request);

// Writes a whole JSON reply; calls mayFlush() after each item of a long array and returns false
// as soon as it does (the reply is then made again in memory).
using JsonReplyWriter = std::function<bool(json::Writer& writer, const std::function<bool()>& mayFlush)>;

// The list's way of making a large JSON reply once and sending it many times: the bytes (in an
// unnamed file labelled `label` when `useFile`, else in memory) with a final newline and an
// entity tag that depends on them alone.
std::shared_ptr<encodedList> encodeReply(const JsonReplyWriter& write, const std::string& label,
                                         bool useFile);

// Sends a reply made by encodeReply() as "/library/list" is sent: JSON with its ETag (exposed
// to other origins), 304 for a matching If-None-Match, ranges of the JSON itself, and gzip for
// a client that accepts it, made once on first request. Returns http::runOnWorkers() on an I/O
// thread when compressing is still to be done or waited for.
http::Response encodedReply(const std::shared_ptr<encodedList>& list, const http::Request& request);

}  // namespace library
