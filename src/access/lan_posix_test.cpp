// A device of the home network, for real: the service runs in one network namespace and the
// client (curl) in another, joined by a veth pair on 10.213.<n>.0/24. The host's own network is
// left alone, so other tests never see these addresses. Needs root and "ip netns".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace accesscontrol {
namespace {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program with arguments, without a shell.
CommandResult run(const std::vector<std::string>& arguments) {
  CommandResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Two namespaces joined by a veth pair; both removed (and the pair with them) on destruction.
class NamespacePair {
 public:
  NamespacePair() {
    const std::string id = std::to_string(::getpid());
    serverNs_ = "ovenna-srv-" + id;
    clientNs_ = "ovenna-cli-" + id;
    const std::string subnet = "10.213." + std::to_string(::getpid() % 250) + ".";
    serverAddress_ = subnet + "1";
    clientAddress_ = subnet + "2";
    const std::string serverLink = "ovs" + id, clientLink = "ovc" + id;  // under 16 characters
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", serverNs_},
        {"ip", "netns", "add", clientNs_},
        {"ip", "-n", serverNs_, "link", "add", serverLink, "type", "veth", "peer", "name", clientLink, "netns", clientNs_},
        {"ip", "-n", serverNs_, "addr", "add", serverAddress_ + "/24", "dev", serverLink},
        {"ip", "-n", clientNs_, "addr", "add", clientAddress_ + "/24", "dev", clientLink},
        {"ip", "-n", serverNs_, "link", "set", serverLink, "up"},
        {"ip", "-n", clientNs_, "link", "set", clientLink, "up"},
        {"ip", "-n", serverNs_, "link", "set", "lo", "up"},
        {"ip", "-n", clientNs_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      CommandResult result = run(step);
      if (result.status != 0) {
        error_ = "`" + step[0] + " " + step[1] + " " + step[2] + " " + step[3] + " ...` failed: " + result.output;
        return;
      }
    }
  }
  ~NamespacePair() {
    run({"ip", "netns", "del", clientNs_});
    run({"ip", "netns", "del", serverNs_});
  }

  const std::string& error() const { return error_; }
  const std::string& serverNs() const { return serverNs_; }
  const std::string& clientNs() const { return clientNs_; }
  const std::string& serverAddress() const { return serverAddress_; }

 private:
  std::string serverNs_, clientNs_, serverAddress_, clientAddress_, error_;
};

struct CurlReply {
  int status = 0;
  std::string headers;
  std::string body;
};

// curl inside namespace `ns`; "-i" puts the status line and headers before the body.
CurlReply curlIn(const std::string& ns, const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> command = {"ip", "netns", "exec", ns, "curl", "-s", "-i", "--max-time", "20", "--noproxy", "*"};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(url);
  CommandResult result = run(command);
  CurlReply reply;
  const auto split = result.output.find("\r\n\r\n");
  if (result.status != 0 || split == std::string::npos) {
    reply.body = result.output;
    return reply;
  }
  reply.headers = result.output.substr(0, split + 2);
  reply.body = result.output.substr(split + 4);
  std::smatch match;
  if (std::regex_search(reply.headers, match, std::regex("^HTTP/1\\.1 (\\d{3})"))) reply.status = std::stoi(match[1]);
  return reply;
}

// A service in the server namespace and a client namespace beside it. Skips where namespaces
// cannot be made.
class LanDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (run({"ip", "netns", "list"}).status != 0) GTEST_SKIP() << "`ip netns` is not available";
    if (run({"curl", "--version"}).status != 0) GTEST_SKIP() << "curl is not installed";
    net_ = std::make_unique<NamespacePair>();
    // A container without the right to make namespaces fails here; that says nothing of the service.
    if (!net_->error().empty()) GTEST_SKIP() << "cannot create network namespaces: " << net_->error();
  }

  // Starts the service on every interface of the server namespace, through `ip netns exec`,
  // which execs it in place (same process id), and waits for its last console line.
  void startService(std::map<std::string, std::optional<std::string>> env = {}) {
    const std::string wrapper = scripts_.write(
        "service.sh", "#!/bin/sh\nexec ip netns exec '" + net_->serverNs() + "' '" + OVENNA_BINARY + "'\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    port_ = std::to_string(testutil::freePort());
    testutil::ServiceOptions options;
    options.binary = wrapper;
    options.env = std::move(env);
    options.env["OVENNA_HELPER_ADDR"] = "0.0.0.0:" + port_;
    options.env["OVENNA_CONFIG_ROOT"] = scripts_.at("config");
    service_ = std::make_unique<testutil::ServiceProcess>(options);
    ASSERT_TRUE(service_->waitForOutput("MKV media tools")) << service_->output();
  }

  // The service as the client namespace reaches it.
  std::string lanUrl(const std::string& path = "") const {
    return "http://" + net_->serverAddress() + ":" + port_ + path;
  }

  std::unique_ptr<NamespacePair> net_;
  testutil::TempFolder scripts_;
  std::string port_;
  std::unique_ptr<testutil::ServiceProcess> service_;
};

TEST_F(LanDevice, PairsAndIsAdmittedOnlyWithTheCookie) {
  const NamespacePair& net = *net_;
  testutil::TempFolder music;
  music.write("Band/song.mp3", "x");
  ASSERT_NO_FATAL_FAILURE(startService());
  const testutil::ServiceProcess& service = *service_;
  const std::string& portText = port_;
  const std::string expectedUrl = lanUrl();
  // The LAN line sits between the pairing code and the allowed origins.
  EXPECT_TRUE(std::regex_search(service.output(),
                                std::regex("LAN pairing code: ([0-9]{6})\n[0-9/: ]+Other devices: " +
                                           std::regex_replace(expectedUrl, std::regex("[.]"), "\\.") +
                                           " \\(pairing code \\1\\)\n[0-9/: ]+Browser access allowed for ")))
      << service.output();

  const std::string lan = "http://" + net.serverAddress() + ":" + portText;
  const std::string loopback = "http://127.0.0.1:" + portText;

  // The computer itself learns the pairing code and its LAN URL.
  CurlReply info = curlIn(net.serverNs(), loopback + "/local-info");
  ASSERT_EQ(info.status, 200) << info.body;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(info.body, match,
                               std::regex("\\{\"lanUrls\":\\[\"([^\"]*)\"\\],\"pairCode\":\"([0-9]{6})\",\"root\":\"[^\"]*\"\\}\n")))
      << info.body;
  EXPECT_EQ(match[1].str(), expectedUrl);
  const std::string code = match[2];
  EXPECT_NE(service.output().find("LAN pairing code: " + code), std::string::npos);

  // Set the library from the computer itself.
  CurlReply chosen = curlIn(net.serverNs(), loopback + "/library/set-root",
                            {"-X", "POST", "--data-binary", "{\"root\":\"" + music.path() + "\"}"});
  ASSERT_EQ(chosen.status, 200) << chosen.body;

  // The device: refused until paired.
  CurlReply unpaired = curlIn(net.clientNs(), lan + "/library/list", {"-H", "Origin: https://app.ovenna.example"});
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.body, "LAN device is not paired\n");
  EXPECT_NE(unpaired.headers.find("Access-Control-Allow-Origin: https://app.ovenna.example\r\n"), std::string::npos)
      << unpaired.headers;
  EXPECT_EQ(curlIn(net.clientNs(), lan + "/health").status, 401);

  // A pre-flight needs no cookie.
  EXPECT_EQ(curlIn(net.clientNs(), lan + "/library/list",
                   {"-X", "OPTIONS", "-H", "Origin: https://app.ovenna.example"}).status, 204);

  // It cannot read the pairing code.
  CurlReply foreignInfo = curlIn(net.clientNs(), lan + "/local-info");
  EXPECT_EQ(foreignInfo.status, 403);
  EXPECT_EQ(foreignInfo.body, "available on the primary computer only\n");

  // A wrong code, then the right one.
  CurlReply wrong = curlIn(net.clientNs(), lan + "/pair",
                           {"-X", "POST", "--data-binary", code == "000000" ? "{\"code\":\"111111\"}" : "{\"code\":\"000000\"}"});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.headers.find("Set-Cookie"), std::string::npos);
  CurlReply paired = curlIn(net.clientNs(), lan + "/pair", {"-X", "POST", "--data-binary", "{\"code\":\" " + code + " \"}"});
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.body, "{\"ok\":true}\n");
  ASSERT_TRUE(std::regex_search(paired.headers, match,
                                std::regex("Set-Cookie: ovenna_lan_pair=([0-9a-f]{48}); Path=/; Max-Age=31536000; "
                                           "HttpOnly; SameSite=Strict\r\n")))
      << paired.headers;
  const std::string cookie = "ovenna_lan_pair=" + match[1].str();

  // Admitted with the cookie.
  CurlReply list = curlIn(net.clientNs(), lan + "/library/list", {"-H", "Cookie: " + cookie});
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"id\":\"Band/song.mp3\""), std::string::npos) << list.body;
  EXPECT_EQ(curlIn(net.clientNs(), lan + "/health", {"-H", "Cookie: " + cookie}).status, 200);

  // Still no local info, cookie or not; and a rebound name is refused even with the cookie.
  EXPECT_EQ(curlIn(net.clientNs(), lan + "/local-info", {"-H", "Cookie: " + cookie}).status, 403);
  CurlReply rebound = curlIn(net.clientNs(), lan + "/library/list",
                             {"-H", "Cookie: " + cookie, "-H", "Host: rebound.example:" + portText});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, "request host is not allowed\n");
  CurlReply reboundOther = curlIn(net.clientNs(), lan + "/anything", {"-H", "Host: rebound.example:" + portText});
  EXPECT_EQ(reboundOther.status, 403);
  EXPECT_EQ(reboundOther.body, "request host is not allowed\n");
  CurlReply reboundLoopback = curlIn(net.serverNs(), loopback + "/local-info", {"-H", "Host: rebound.example"});
  EXPECT_EQ(reboundLoopback.status, 403);
  EXPECT_EQ(reboundLoopback.body.find(code), std::string::npos);
}

// Every endpoint and method from a device that has not paired, over the network: the gate's
// 401, a pre-flight's empty 204 where the endpoint answers one, and the answers of the few
// endpoints that stand outside the gate; no other status and no byte beyond those messages.
// The library holds the very items the queries name, so a handler that ran would answer more.
TEST_F(LanDevice, UnpairedDeviceGetsOnlyRefusalsAndPreflights) {
  testutil::TempFolder music;
  music.write("Band/a.mkv", "matroska");
  music.write("Band/b.mkv", "matroska");
  music.write("Band/clip.mp4", "mp4");
  music.write("Band/song.mp3", "mp3");
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string loopback = "http://127.0.0.1:" + port_;
  CurlReply chosen = curlIn(net_->serverNs(), loopback + "/library/set-root",
                            {"-X", "POST", "--data-binary", "{\"root\":\"" + music.path() + "\"}"});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  CurlReply group = curlIn(net_->serverNs(), loopback + "/library/mkv/group?id=Band/a.mkv");
  ASSERT_EQ(group.status, 200) << group.body;  // the computer itself sees the neighbour
  ASSERT_NE(group.body.find("b.mkv"), std::string::npos) << group.body;

  struct Answer {
    int status;
    std::string body;  // without HEAD; a HEAD reply has none
  };
  const Answer notPaired{401, "LAN device is not paired\n"};
  const Answer preflight{204, ""};
  const Answer pairOnlyPost{405, "submit the pairing code from Ovenna\n"};
  const Answer notHere{403, "available on the primary computer only\n"};
  struct Row {
    std::string path;
    Answer options;          // OPTIONS
    Answer others;           // every other method
    std::optional<Answer> post;  // POST, where it differs from the others
  };
  const std::vector<Row> rows = {
      // Outside the gate: pairing itself, and the computer's own page of its code.
      {"/pair", pairOnlyPost, pairOnlyPost, Answer{400, "invalid pairing request\n"}},
      {"/local-info", notHere, notHere, std::nullopt},
      // Not an endpoint: the plain 404 of a service without a web root.
      {"/nothing-here", {404, "404 page not found\n"}, {404, "404 page not found\n"}, std::nullopt},
      {"/health", preflight, notPaired, std::nullopt},
      {"/library/list", preflight, notPaired, std::nullopt},
      {"/library/file", preflight, notPaired, std::nullopt},
      {"/library/set-root", preflight, notPaired, std::nullopt},
      {"/library/mkv/prepare", preflight, notPaired, std::nullopt},
      {"/library/mkv/file", preflight, notPaired, std::nullopt},
      {"/library/mkv/live", preflight, notPaired, std::nullopt},
      {"/library/mkv/timing", preflight, notPaired, std::nullopt},
      // These two serve OPTIONS like any method, so it is refused like any method.
      {"/library/mkv/group", notPaired, notPaired, std::nullopt},
      {"/library/video/sync", preflight, notPaired, std::nullopt},
      {"/library/video/file", notPaired, notPaired, std::nullopt},
      {"/library/video/timing", preflight, notPaired, std::nullopt},
      {"/library/video/corrected", preflight, notPaired, std::nullopt},
      {"/library/subtitles", preflight, notPaired, std::nullopt},
      {"/library/folders", preflight, notPaired, std::nullopt},
      {"/library/copies", preflight, notPaired, std::nullopt},
      {"/library/copies/remove", preflight, notPaired, std::nullopt},
  };
  // Methods are case-sensitive: "options" is no pre-flight.
  const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "options"};
  const std::vector<std::optional<std::string>> origins = {std::nullopt, "https://app.ovenna.example"};
  const std::string query = "?id=Band/a.mkv&voiceSyncMs=300&corrected=1&path=Band/a.mkv&track=0";
  for (const Row& row : rows) {
    for (const std::string& method : methods) {
      for (const auto& origin : origins) {
        SCOPED_TRACE(row.path + " " + method + (origin ? " from " + *origin : ""));
        Answer expected = method == "OPTIONS" ? row.options : row.others;
        if (method == "POST" && row.post) expected = *row.post;
        std::vector<std::string> extra;
        if (method == "HEAD") {
          extra = {"-I"};
          expected.body.clear();
        } else {
          extra = {"-X", method};
        }
        // A body no endpoint accepts; "/pair" counts no attempt for it.
        if (method == "POST" || method == "PUT" || method == "PATCH") extra.insert(extra.end(), {"--data-binary", "{\"code\":1}"});
        if (origin) extra.insert(extra.end(), {"-H", "Origin: " + *origin});
        if (method == "OPTIONS") extra.insert(extra.end(), {"-H", "Access-Control-Request-Method: GET"});
        const CurlReply reply = curlIn(net_->clientNs(), lanUrl(row.path + query), extra);
        EXPECT_EQ(reply.status, expected.status) << reply.headers;
        EXPECT_EQ(reply.body, expected.body);
      }
    }
  }
}

// The folders of the computer are for the person at it: a paired device is refused them, while
// the computer itself lists them.
TEST_F(LanDevice, PairedDeviceIsRefusedTheComputersFolders) {
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string loopback = "http://127.0.0.1:" + port_;
  CurlReply info = curlIn(net_->serverNs(), loopback + "/local-info");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(info.body, match, std::regex("\"pairCode\":\"([0-9]{6})\""))) << info.body;
  CurlReply paired = curlIn(net_->clientNs(), lanUrl("/pair"), {"-X", "POST", "--data-binary", "{\"code\":\"" + match[1].str() + "\"}"});
  ASSERT_TRUE(std::regex_search(paired.headers, match, std::regex("Set-Cookie: (ovenna_lan_pair=[0-9a-f]+);"))) << paired.headers;
  const std::string cookie = "Cookie: " + match[1].str();

  CurlReply own = curlIn(net_->serverNs(), loopback + "/library/folders");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("\"folders\":["), std::string::npos) << own.body;
  for (const std::string path : {"/library/folders", "/library/folders?path=/"}) {
    SCOPED_TRACE(path);
    CurlReply device = curlIn(net_->clientNs(), lanUrl(path), {"-H", cookie});
    EXPECT_EQ(device.status, 403);
    EXPECT_EQ(device.body, "available on the primary computer only\n");
  }
  EXPECT_EQ(curlIn(net_->clientNs(), lanUrl("/library/folders")).status, 401) << "unpaired: the gate answers first";
}

// The web root needs no pairing, so its range serving is what an unpaired device can reach.
// Thousands of overlapping one-byte ranges in one request get the whole file once, not a
// multipart reply with a part for each.
TEST_F(LanDevice, UnpairedDeviceCannotMultiplyTheWorkOfAFileReply) {
  testutil::TempFolder web;
  web.write("index.html", "<!doctype html>");
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  web.write("big.bin", bytes);
  ASSERT_NO_FATAL_FAILURE(startService({{"OVENNA_WEB_ROOT", web.path()}}));

  std::string overlapping = "Range: bytes=0-0";
  for (int i = 1; i < 16000; ++i) overlapping += ",0-0";
  std::string separate = "Range: bytes=0-0";
  for (int i = 1; i < 17; ++i) separate += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  for (const std::string& range : {overlapping, separate}) {
    SCOPED_TRACE(range.substr(0, 40));
    CurlReply reply = curlIn(net_->clientNs(), lanUrl("/big.bin"), {"-H", range});
    EXPECT_EQ(reply.status, 200) << reply.headers;
    EXPECT_TRUE(reply.body == bytes) << reply.body.size() << " bytes";
  }
  // A few separate ranges are still served as asked.
  CurlReply few = curlIn(net_->clientNs(), lanUrl("/big.bin"), {"-H", "Range: bytes=0-9,100-109"});
  EXPECT_EQ(few.status, 206) << few.headers;
  EXPECT_NE(few.headers.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << few.headers;
}

}  // namespace
}  // namespace accesscontrol
