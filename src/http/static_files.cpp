/*
 * Answers GET and HEAD requests from one folder on disk with a file, a redirect, a folder listing
 * or an error. The method and the text of the path are checked first; then the path is cleaned,
 * joined to the root and checked again with its links resolved. What the opened target turns out
 * to be decides the rest: files go to serveContent(), folders give their index page or a listing,
 * and a wrong trailing slash gives a redirect. Nothing is kept between requests except the
 * handler's own copy of the root.
 */
#include "http/static_files.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "http/content.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace http {
namespace {

constexpr std::string_view kIndexPage = "index.html";

Response notFound() { return errorResponse(404, "404 page not found"); }

// True when some element of `path` is "..". Both separators count, so a name that would be a
// parent reference on another system is refused here too.
bool hasParentElement(std::string_view path) {
  std::size_t start = 0;
  // A path that ends in a separator gets one more round with start equal to its size, a position
  // substr() still accepts. Whole elements are compared, so "a..b" passes while "/docs/.." does
  // not.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// True when `candidate` is `root` or lies below it, after every link in both is resolved.
bool staysInside(const std::string& root, const std::string& candidate) {
  const auto realRoot = platform::realPath(root);
  if (!realRoot) return false;
  const auto real = platform::realPath(candidate);
  // A path that cannot be resolved counts as outside, so a missing file already ends here as a
  // 404.
  if (!real) return false;
  const std::string& rootText = *realRoot;
  const std::string& text = *real;
  if (text == rootText) return true;
  if (!text.starts_with(rootText)) return false;
  // A shared prefix is not enough: with the root "/srv/web", "/srv/web2" starts the same but
  // continues with "2". The index is in range because text is longer than rootText here. A root
  // that itself ends in a separator, such as "/", needs no further one.
  return platform::isPathSeparator(rootText.back()) || platform::isPathSeparator(text[rootText.size()]);
}

void appendEscapedName(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Read as unsigned so that bytes from 0x80 up give valid indexes into kHex. A "&" (0x26) becomes
  // "%26", and a "/" would be encoded too, so a name stays one path element.
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// A redirect relative to the request's own URL, keeping its query.
Response redirect(const Request& request, std::string location) {
  const auto question = request.target.find('?');
  // The query is taken from the raw target and stays encoded as the client sent it: "/site?v=2"
  // with the location "site/" gives "site/?v=2".
  if (question != std::string::npos) location += request.target.substr(question);
  Response response;
  response.status = 301;
  response.headers.set("Location", location);
  return response;
}

std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Without a slash find_last_of() gives npos, and npos + 1 wraps to 0, so the whole text is
  // returned. "/app.js/" gives "app.js".
  return std::string(path.substr(path.find_last_of('/') + 1));
}

Response listing(const std::string& folder) {
  auto entries = platform::listFolder(folder);
  if (!entries) return errorResponse(500, "error reading directory");
  std::sort(entries->begin(), entries->end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) { return a.name < b.name; });
  Response response;
  response.headers.set("Content-Type", "text/html; charset=utf-8");
  std::string& body = response.body;
  body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const platform::FolderEntry& entry : *entries) {
    const bool folder = entry.type == platform::EntryType::kFolder;
    body += "<a href=\"";
    // The link needs percent-encoding and the visible text HTML escaping, so the name is written
    // twice in different forms. The links are relative and work only because serveStaticFiles()
    // first redirects a folder to its name with a trailing "/".
    appendEscapedName(body, entry.name);
    if (folder) body += '/';
    body += "\">";
    appendHtmlEscaped(body, entry.name);
    if (folder) body += '/';
    body += "</a>\n";
  }
  body += "</pre>\n";
  return response;
}

}  // namespace

Response serveStaticFiles(const std::string& root, const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refusal = errorResponse(405, "method not allowed");
    refusal.headers.set("Allow", "GET, HEAD");
    return refusal;
  }
  std::string urlPath = request.path;
  if (!urlPath.starts_with('/')) urlPath.insert(0, 1, '/');
  // Checked before cleaning, while ".." elements are still there to be seen. A system call would
  // read a name only as far as its NUL, so such a path could open a different file.
  if (urlPath.find('\0') != std::string::npos || hasParentElement(urlPath)) return notFound();
  // Decided from the text alone, without looking for the file.
  if (urlPath.ends_with("/index.html")) return redirect(request, "./");

  // The cleaned path starts with "/", so joining can never climb above the root.
  const std::string relative = platform::cleanPath(urlPath);
  // The leading "/" is dropped so that joinPath() gets a relative name.
  const std::string full = relative == "/" ? root : platform::joinPath(root, relative.substr(1));
  if (!staysInside(root, full)) return notFound();

  auto opened = platform::File::open(full);
  if (!opened) return notFound();
  std::shared_ptr<const platform::File> file = std::move(*opened);
  auto status = file->status();
  if (!status) return notFound();

  Response response;
  if (!status->isFolder) {
    if (urlPath.ends_with('/')) {
      // A client resolves the location against "/app.js/", which it takes for a folder, so
      // "../app.js" leads to "/app.js".
      return redirect(request, "../" + [&] {
        std::string escaped;
        appendEscapedName(escaped, lastElement(urlPath));
        return escaped;
      }());
    }
    serveContent(response, request, std::move(file), *status, full);
    return response;
  }

  // Without the slash a client would resolve the page's relative links against the parent folder.
  if (!urlPath.ends_with('/')) {
    std::string location;
    appendEscapedName(location, lastElement(urlPath));
    return redirect(request, location + "/");
  }
  const std::string indexPath = platform::joinPath(full, kIndexPage);
  if (auto index = platform::File::open(indexPath)) {
    std::shared_ptr<const platform::File> indexFile = std::move(*index);
    auto indexStatus = indexFile->status();
    // The index may itself be a link, so it is checked on its own. One that is a folder or leads
    // out of the root is passed over, and the folder is listed instead.
    if (indexStatus && !indexStatus->isFolder && staysInside(root, indexPath)) {
      serveContent(response, request, std::move(indexFile), *indexStatus, indexPath);
      return response;
    }
  }
  return listing(full);
}

Handler staticFilesHandler(std::string root) {
  // The lambda owns its copy of the root, so it can outlive the caller's string.
  return [root = std::move(root)](const Request& request) { return serveStaticFiles(root, request); };
}

}  // namespace http
