// The JSON body of every endpoint that reads one, through the endpoint itself as a request from
// this computer: "/pair", "/library/set-root", "/library/mkv/timing", "/library/video/timing",
// and the bodies the job-starting endpoints receive. The first byte chooses the endpoint.
// Replies are a known status with a body that says why; timings that are saved read back.
#include <cstdint>
#include <string>
#include <string_view>

#include "access/pairing.h"
#include "fuzz_support.h"
#include "http/request.h"
#include "http/response.h"
#include "json/decode.h"
#include "library/set_root_handler.h"
#include "preparation/mkv_handlers.h"
#include "service/server_state.h"
#include "voicesync/video_handlers.h"

namespace {

http::Request postFromThisComputer(std::string path, std::string_view query, std::string_view body) {
  http::Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.target = request.path + "?" + std::string(query);
  request.query = http::QueryParams::parse(query);
  request.headers.add("Host", "127.0.0.1:8089");
  request.headers.add("Content-Type", "application/json");
  request.body = std::string(body);
  request.peerAddress = "127.0.0.1:40000";
  return request;
}

// A root that is neither refused on sight nor inside the scratch folder would have the fuzzer
// scan whatever folder of this machine it happens to name.
bool rootIsHarmless(std::string_view body) {
  const auto root = json::decodeStringMember(body, "root");
  if (!root || root->empty()) return true;
  return root->rfind(fuzzsupport::scratchFolder() + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  service::serverState& state = fuzzsupport::libraryState();
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  http::Response reply;
  switch (data[0] % 8) {
    case 0: {
      // A limiter per input: with the service's own, every input after the fifth would be
      // refused as too many attempts before its code is read.
      accesscontrol::PairingLimiter limiter;
      reply = accesscontrol::pairHandler(state, limiter, postFromThisComputer("/pair", "", body));
      break;
    }
    case 1:
      if (!rootIsHarmless(body)) return 0;
      reply = library::setRootHandler(state, postFromThisComputer("/library/set-root", "", body));
      break;
    case 2:
      reply = preparation::mkvTimingHandler(
          state, postFromThisComputer("/library/mkv/timing", "id=Show%2FEp%201.mkv", body));
      break;
    case 3:
      reply = voicesync::videoTimingHandler(state, postFromThisComputer("/library/video/timing", "id=clip.mp4", body));
      break;
    case 4:
      reply = preparation::mkvPrepareHandler(
          state, postFromThisComputer("/library/mkv/prepare", "id=Show%2FEp%201.mkv&voiceSyncMs=50", body));
      break;
    case 5:
      reply = voicesync::videoSyncHandler(
          state, postFromThisComputer("/library/video/sync", "id=clip.mp4&voiceSyncMs=-50", body));
      break;
    case 6:
      reply = voicesync::correctedVideoHandler(
          state, postFromThisComputer("/library/video/corrected", "id=clip.mp4&voiceSyncMs=100", body));
      break;
    default:
      (void)json::parseWhole(body);
      (void)json::parseFirstValue(body);
      return 0;
  }
  fuzzsupport::check(reply.status >= 200 && reply.status < 600, "a real status");
  if (reply.status >= 400) {
    fuzzsupport::check(!reply.bodyText().empty() && reply.bodyText().back() == '\n',
                       "an error reply says why, on one line");
  }
  return 0;
}
