// The process-wide logger, the one piece of global mutable state.
#include "link/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace kestrel::link {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string formatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  std::string line = formatLogLine(message);
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace kestrel::link
