/*
 * Accepts connections and answers the single request on each by echoing, checking or producing
 * bytes. runService hands every accepted socket to a detached thread, where the Accept callback
 * turns it into a connection and serveSession picks the handler from the mode byte. Handlers
 * return when a read or write fails, which ends the session and destroys the connection.
 */
#include "service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace kestrel::bench {
namespace {

constexpr std::size_t bufferBytes = 256 * 1024;

// The client ends every connection; until it does, the service keeps it open.
void waitForEnd(Connection& c) {
  char sink[4096];
  while (c.readSome(sink, sizeof sink) > 0) {
  }
}

void echo(Connection& c) {
  if (!c.writeAll(&modeEcho, 1)) return;
  std::vector<char> buffer(bufferBytes);
  for (;;) {
    long got = c.readSome(buffer.data(), buffer.size());
    if (got <= 0 || !c.writeAll(buffer.data(), static_cast<std::size_t>(got))) return;
  }
}

void sink(Connection& c, std::uint64_t count) {
  if (!c.writeAll(&replyReady, 1)) return;
  const Pattern& pattern = Pattern::get();
  std::vector<char> buffer(bufferBytes);
  bool intact = true;
  for (std::uint64_t got = 0; got < count;) {
    // Capped at what is left, so the loop never reads beyond the announced count.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - got));
    long n = c.readSome(buffer.data(), want);
    if (n <= 0) return;
    // After the first mismatch the comparison is skipped, but reading goes on so that the client
    // can send everything and then get its verdict.
    intact = intact && pattern.matches(got, buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  if (!c.writeAll(intact ? &replyReceived : &replyCorrupt, 1)) return;
  waitForEnd(c);
}

void generate(Connection& c, std::uint64_t count) {
  if (!c.writeAll(&replyReady, 1)) return;
  const Pattern& pattern = Pattern::get();
  for (std::uint64_t sent = 0; sent < count;) {
    // A pointer into the pattern is good only up to the end of the period: 1.5 MiB goes out as 1
    // MiB, then 0.5 MiB.
    auto run =
        static_cast<std::size_t>(std::min<std::uint64_t>(pattern.runFrom(sent), count - sent));
    if (!c.writeAll(pattern.at(sent), run)) return;
    sent += run;
  }
  waitForEnd(c);
}

}  // namespace

void serveSession(Connection& c) {
  char mode = 0;
  if (!c.readExactly(&mode, 1)) return;
  // Echo is chosen before the count is read, since its client sends none and its first eight bytes
  // would be swallowed.
  if (mode == modeEcho) return echo(c);
  unsigned char count[headerBytes - 1];
  if (!c.readExactly(count, sizeof count)) return;
  if (mode == modeSink) return sink(c, decodeCount(count));
  if (mode == modeGenerate) return generate(c, decodeCount(count));
}

void runService(UniqueFd listener, Accept accept) {
  // Builds the table up front so that no connection has to wait for it.
  Pattern::get();
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // On Linux, accept reports EINVAL once the listener has been shut down, which is the
      // ordinary way out of the loop.
      if (errno == EINVAL || errno == EBADF) return;
      // Out of descriptors or threads: say so and keep serving the others.
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      // The waiting connection may stay queued, so retrying at once could spin on the same error.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    UniqueFd socket(fd);
    try {
      // The callback is copied, not referenced, because a detached thread can outlive this
      // function.
      std::thread([socket = std::move(socket), accept]() mutable {
        auto c = accept(std::move(socket));
        if (c) serveSession(*c);
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "connection thread: %s\n", e.what());
    }
  }
}

}  // namespace kestrel::bench
