/*
 * Builds the JSON reply for a suggestion, letting the caller's callbacks add their members in the
 * middle of the open object once the record is ready.
 */
#include "videojobs/sync_suggestions.h"

#include <utility>

namespace videojobs {

http::Response suggestionReply(const syncSuggestion& record, const std::function<void(json::Writer&)>& foundMembers,
                               const std::function<void(json::Writer&)>& readyMembers) {
  std::string encoded;
  json::Writer writer(encoded);
  writer.beginObject();
  writer.member("status", statusWord(record.status));
  if (record.status == jobStatus::kReady) {
    writer.member("found", record.found);
    // Called without a check, unlike readyMembers, so a found record needs a callback here.
    if (record.found) foundMembers(writer);
    if (readyMembers) readyMembers(writer);
  }
  if (!record.message.empty()) writer.member("message", record.message);
  writer.endObject();
  http::Response reply;
  http::writeEncodedJSON(reply, std::move(encoded));
  return reply;
}

}  // namespace videojobs
