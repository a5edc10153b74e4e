/*
 * Writes log lines through one spdlog logger on standard error, created on first use and shared
 * between threads. Every line is flushed at once, and logFatal() ends the process after its line.
 */
#include "platform/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace platform {
namespace {

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto created = spdlog::stderr_logger_mt("ovenna");
    created->set_pattern("%Y/%m/%d %H:%M:%S %v");
    created->flush_on(spdlog::level::trace);
    return created;
  }();
  return *instance;
}

}  // namespace

void logLine(std::string_view line) { logger().info("{}", line); }

void logFatal(std::string_view line) {
  logger().info("{}", line);
  logger().flush();
  std::exit(1);
}

}  // namespace platform
