// The test client's requests on POSIX, through libcurl.
#include <curl/curl.h>

#include <mutex>

#include "testing/http_client.h"

namespace testutil {
namespace {

// Curl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make curl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Curl calls this once per header line, status line and closing blank line included.
// "Content-Type: text/plain\r\n" is stored as "Content-Type" and "text/plain"; a line without a
// colon is dropped.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto* reply = static_cast<HttpReply*>(target);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new status line (after 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

}  // namespace

HttpReply httpRequest(const HttpCall& call) {
  // Global initialisation has to happen once before the first handle, even when several threads
  // send their first request together.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb a test program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Bypasses a proxy for every host, so proxy variables in the environment cannot divert the
  // request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // HEAD needs NOBODY: CUSTOMREQUEST changes only the method word, and curl would go on waiting
  // for a body that never comes.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET" || !call.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // An empty POST also comes through here, so it goes out with a length of 0. Curl does not copy
  // the data, so `call.body` must stay unchanged until the transfer ends; the explicit size lets
  // zero bytes through.
  if (!call.body.empty() || call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  if (!call.localAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, call.localAddress.c_str());
  curl_slist* headers = nullptr;
  for (const std::string& header : call.headers) headers = curl_slist_append(headers, header.c_str());
  // Curl adds these on its own; the tests want to see what the service does without them.
  headers = curl_slist_append(headers, "Expect:");
  // A name with nothing after the colon tells curl to leave out the header it would add itself.
  if (call.method == "POST") headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(code);
  }
  // Curl uses the list during the transfer without copying it, so it is freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace testutil
