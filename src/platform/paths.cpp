// Lexical path rules, the same on every system: only "/" separates elements.
#include "platform/paths.h"

#include <vector>

namespace platform {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  if (rooted) out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // push_back rather than assigning ".": GCC 12 reports a false -Wrestrict for the assignment
  // of a literal to a string that may hold text in optimised builds.
  if (out.empty()) out.push_back('.');
  return out;
}

std::string joinPath(std::string_view base, std::string_view element) {
  if (base.empty()) return cleanPath(element);
  if (element.empty()) return cleanPath(base);
  std::string joined(base);
  joined += '/';
  joined += element;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string folderName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace platform
