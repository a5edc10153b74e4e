#pragma once

#include <string>

namespace platform {

// Asks the desktop to open `url` in the default browser (xdg-open on Linux). The program is
// started and not waited for; every failure is ignored.
void openInBrowser(const std::string& url);

}  // namespace platform
