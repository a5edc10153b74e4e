// The floor of reading a library's tags: open each file, read its first 64 KiB and its last 128
// bytes (where ID3v2 and ID3v1 sit), close it; on N threads. Prints the seconds taken.
//   index_floor THREADS < list of paths
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::stoi(argv[1]) : 1;
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);) paths.push_back(line);
  std::atomic<std::size_t> next{0};
  std::atomic<long long> bytes{0};
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buffer(64 * 1024);
      long long read = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
        const int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status;
        if (fstat(fd, &status) == 0) {
          const ssize_t head = pread(fd, buffer.data(), buffer.size(), 0);
          const ssize_t tail = status.st_size > 128 ? pread(fd, buffer.data(), 128, status.st_size - 128) : 0;
          read += (head > 0 ? head : 0) + (tail > 0 ? tail : 0);
        }
        close(fd);
      }
      bytes += read;
    });
  }
  for (std::thread& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%.6f %lld\n", seconds, static_cast<long long>(bytes));
}
