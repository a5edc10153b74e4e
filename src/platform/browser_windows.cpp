// The default browser on Windows: rundll32 with url.dll's FileProtocolHandler.
#include <thread>

#include "platform/browser.h"
#include "platform/process.h"

namespace platform {

void openInBrowser(const std::string& url) {
  const std::string program = findProgramOnPath("rundll32");
  if (program.empty()) return;
  // runProcess waits for the program; the launch must not hold up its caller.
  std::thread([program, url] {
    (void)runProcess(program, {"url.dll,FileProtocolHandler", url});
  }).detach();
}

}  // namespace platform
