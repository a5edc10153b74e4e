// The configuration file as start-up reads it, whatever a crash, an editor or another program
// left in it: reading never fails, and what was read writes back to a file that reads the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service/local_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path =
      fuzzsupport::writeScratch("config/local-config.json", {reinterpret_cast<const char*>(data), size});
  const service::localConfig read = service::loadLocalConfigFrom(path);
  fuzzsupport::check(read.path == path, "the path is kept");

  const std::string again = fuzzsupport::writeScratch(
      "config/again.json", service::encodeLocalConfig(read.LibraryRoot, read.PairToken));
  const service::localConfig reread = service::loadLocalConfigFrom(again);
  fuzzsupport::check(reread.LibraryRoot == read.LibraryRoot, "the library root survives a save");
  fuzzsupport::check(reread.PairToken == read.PairToken, "the pair token survives a save");
  return 0;
}
