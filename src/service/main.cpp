// Ovenna Local Streamer: arguments are ignored; everything comes from the environment and
// the configuration file.
#include "platform/memory.h"
#include "service/startup.h"

int main() {
  // Before any thread exists: the arenas are chosen as threads first allocate.
  platform::limitAllocatorArenas();
  return service::runService();
}
