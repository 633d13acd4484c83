// The process-wide logger, the one piece of global mutable state.
#include "link/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "link/utf8.hpp"

namespace kestrel::link {
namespace {

// Built on first use, so code that logs during static initialization still finds a live mutex. It
// guards the sink and is held through the output, which keeps concurrent lines whole.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// A write may take only part of the bytes, so the loop goes on with the remainder. Any error but
// EINTR drops what is left.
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

void appendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [codePoint, length] = utf8::DecodeAt(text, i);
    if (length > 0 && utf8::Printable(codePoint)) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // A character that would not show has every byte of its sequence
    // escaped; a byte that begins no valid sequence is escaped alone and
    // scanning goes on after it.
    const std::size_t escaped = length > 0 ? length : 1;
    // A lone 0xFF, which is never valid UTF-8, comes out as the four characters \xff.
    for (std::size_t k = 0; k < escaped; ++k) {
      appendHexEscape(out, static_cast<unsigned char>(text[i + k]));
    }
    i += escaped;
  }
  return out;
}

std::string FormatLogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  // The newline is added only when missing, so a message that brings its own gets no blank line
  // after it.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void LogLine(std::string_view message) {
  std::string line = FormatLogLine(message);
  // Formatting is done before locking. The sink runs under this lock, which is not recursive, so
  // it must not call LogLine or SetLogSink.
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  // Waits for a line in progress, so the old sink is not running once this returns. An empty
  // function brings back stderr.
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace kestrel::link
