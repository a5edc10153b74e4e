// A stand-in for FFmpeg and FFprobe in the Windows tests, where there is no FFmpeg build. It
// does what the text file beside it says: the file of the same name with ".txt" in place of
// its extension, one instruction per line:
//   out TEXT      TEXT and a CR LF on standard output
//   err TEXT      TEXT and a CR LF on standard error
//   args          each argument on a line of its own (UTF-8), then "count=N"
//   fill N        N bytes of "x" on standard output; fillerr N the same on standard error
//   sleep MS      waits MS milliseconds, what it wrote so far flushed
//   exit N        ends with exit status N
// Without the file it writes nothing and exits with status 0.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

void fill(std::FILE* stream, long count) {
  const std::string block(64 * 1024, 'x');
  while (count > 0) {
    const long take = count < static_cast<long>(block.size()) ? count : static_cast<long>(block.size());
    std::fwrite(block.data(), 1, static_cast<std::size_t>(take), stream);
    count -= take;
  }
}

}  // namespace

int main() {
  // Bytes go out as written: no line feed becomes CR LF on the way.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring script(self, length);
  const std::size_t dot = script.find_last_of(L'.');
  if (dot != std::wstring::npos && script.find_first_of(L"\\/", dot) == std::wstring::npos) {
    script.resize(dot);
  }
  script += L".txt";
  std::ifstream in{std::filesystem::path(script)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "out") {
      write(stdout, rest + "\r\n");
    } else if (word == "err") {
      write(stderr, rest + "\r\n");
    } else if (word == "args") {
      for (int i = 1; i < argc; ++i) write(stdout, narrow(argv[i]) + "\n");
      write(stdout, "count=" + std::to_string(argc - 1) + "\n");
    } else if (word == "fill") {
      fill(stdout, std::atol(rest.c_str()));
    } else if (word == "fillerr") {
      fill(stderr, std::atol(rest.c_str()));
    } else if (word == "sleep") {
      std::fflush(stdout);
      std::fflush(stderr);
      ::Sleep(static_cast<DWORD>(std::atol(rest.c_str())));
    } else if (word == "exit") {
      std::fflush(stdout);
      std::fflush(stderr);
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
