// /proc readings, the table, and the relay clients.
#include "soak_support.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrel/config.hpp"
#include "kestrel/memory_policy.hpp"
#include "link/files.hpp"

namespace kestrel::soak {

using namespace std::chrono_literals;

namespace {

// Returns a size from the process's status file in bytes, or -1 when the file or the field cannot
// be found. The kernel gives these sizes in KiB, so a line "VmRSS: 2048 kB" yields 2097152. The
// colon in the match keeps a field from matching a longer name that starts the same way.
std::int64_t statusField(const std::string& dir, const std::string& field) {
  std::ifstream in(dir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      std::istringstream fields(line.substr(field.size() + 1));
      std::int64_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return -1;
}

// How long a relay client waits for one chunk to go out or come back. A
// client whose "open" the cloud sent down a silenced control connection
// waits for nothing, so this is short: it gives up and connects again.
constexpr timeval ioBound{0, 500000};
// Size of one round trip: a client sends this much, then reads it back before sending more.
constexpr std::size_t chunk = 8192;

// Whether after is within 5% of before (or equal when before is 0); only
// growth counts.
bool within5Percent(std::int64_t before, std::int64_t after) {
  if (after <= before) return true;
  // Whole-number arithmetic avoids rounding: from 1000, growth to 1050 gives 5000 <= 5000 and
  // passes, while 1051 gives 5100 and fails. With before at 0, any growth fails.
  return (after - before) * 100 <= before * 5;
}

}  // namespace

// A pid of 0 means the calling process. For another process heapInUse is not filled in here, since
// malloc's figures can only be had from inside it; the caller has to add them.
usage readUsage(pid_t pid) {
  if (pid == 0) {
    // The agent in this process hands back freed heap once its forwards
    // have ended; the figures are taken from that same state, whenever its
    // release ran.
    releaseFreeHeap();
  }
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  usage u;
  std::error_code ec;
  // The error_code forms are used so that a process which has gone ends the count instead of
  // throwing.
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.descriptors;
  }
  // The iterator's own descriptor is among them when the process reads itself.
  if (pid == 0) {
    --u.descriptors;
    // A sanitizer's allocator is not malloc's; it reports nothing there.
    if (KESTREL_AGENT_SANITIZED == 0) {
      u.heapInUse = static_cast<std::int64_t>(::mallinfo2().uordblks);
    }
  }
  u.rssBytes = statusField(dir, "VmRSS");
  u.anonBytes = statusField(dir, "RssAnon");
  return u;
}

// Registers the device with the cloud, then writes the files the agent is started with, so it must
// run before the agent does. cloudUrl is separate from cloud because the agent may be sent through
// a proxy. Returns the device id, or the first error met.
link::Result<std::string> provisionDevice(devcloud::Cloud& cloud, const testsupport::TempDir& dir,
                                          std::uint16_t servicePort, const std::string& cloudUrl) {
  auto id = cloud.provisionDevice("SN-SOAK-1", "soak-token", {{"web", servicePort}});
  if (!id) return id;
  testsupport::WriteText(dir.file("serial"), "SN-SOAK-1\n");
  testsupport::WriteText(dir.file("ca.pem"), cloud.pki().caCertPem);
  config cfg;
  // The serial number and token repeat those registered with the cloud above; change them
  // together.
  cfg.SerialNumber = "SN-SOAK-1";
  cfg.SerialFile = dir.file("serial");
  cfg.BootstrapToken = "soak-token";
  cfg.CloudURL = cloudUrl;
  cfg.CAFile = dir.file("ca.pem");
  cfg.Targets = link::json::IntMap{{"web", servicePort}};
  cfg.MaxConnections = connectionLimit;
  if (auto err = link::saveJSON(dir.file("agent.json"), cfg)) return err;
  return id;
}

testsupport::DropProxyOptions proxyFor(devcloud::Cloud& cloud, const testsupport::TempDir& dir) {
  testsupport::DropProxyOptions proxy;
  proxy.serverCertPem = cloud.pki().serverCertPem;
  proxy.serverKeyPem = cloud.pki().serverKeyPem;
  proxy.cloudPort = cloud.port();
  // The files are read on each call and not once here, because the agent's state may not exist yet
  // when the options are built. There is no identity until both have content. dir is captured by
  // reference, so it must outlive the proxy.
  proxy.clientIdentity = [&dir]() -> std::optional<std::pair<std::string, std::string>> {
    std::string cert = testsupport::ReadText(dir.file("state/device.pem"));
    std::string key = testsupport::ReadText(dir.file("state/device.key"));
    if (cert.empty() || key.empty()) return std::nullopt;
    return std::pair{cert, key};
  };
  return proxy;
}

int dropsPerKind(int ciDrops) {
  const char* n = std::getenv("KESTREL_SOAK_DROPS");
  if (n == nullptr || *n == '\0') return ciDrops;
  // atoi gives 0 for text that is not a number, so "abc" and "-5" both end up as 1 drop, while
  // "500" gives 500.
  return std::max(1, std::atoi(n));
}

// Returns the text for a failed check, or nothing when growth is within bounds: 10000 KiB before
// allows up to 10500 KiB after. Sanitizer builds are not judged.
std::optional<std::string> memoryGrowth(const usage& before, const usage& after) {
  if (KESTREL_AGENT_SANITIZED != 0) return std::nullopt;
  if (!within5Percent(before.anonBytes, after.anonBytes)) {
    return std::string("anonymous memory grew");
  }
  return std::nullopt;
}

void printHeading(const std::string& title) {
  std::printf("\n%s\n%-12s %6s | %11s | %19s | %19s | %19s | %9s\n", title.c_str(), "drop kind",
              "drops", "descriptors", "RSS KiB", "RssAnon KiB", "heap in use KiB", "admitted");
}

void printRow(const std::string& kind, int drops, const usage& before, const usage& after) {
  auto kib = [](std::int64_t bytes) {
    // A figure that could not be read stays -1; dividing it by 1024 would give 0, which looks like
    // a real reading.
    return static_cast<long long>(bytes < 0 ? -1 : bytes / 1024);
  };
  std::printf(
      "%-12s %6d | %4lld -> %4lld | %8lld -> %8lld | %8lld -> %8lld | %8lld -> %8lld | %3lld -> "
      "%3lld\n",
      kind.c_str(), drops, static_cast<long long>(before.descriptors),
      static_cast<long long>(after.descriptors), kib(before.rssBytes), kib(after.rssBytes),
      kib(before.anonBytes), kib(after.anonBytes), kib(before.heapInUse), kib(after.heapInUse),
      static_cast<long long>(before.admitted), static_cast<long long>(after.admitted));
  // Output to a pipe or file is buffered, so this gets the row out even if the process dies later.
  std::fflush(stdout);
}

// All the client threads call port, possibly at the same moment, so it must be fit for concurrent
// use.
relayClients::relayClients(int count, std::function<std::optional<std::uint16_t>()> port)
    : port_(std::move(port)) {
  for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { run(i); });
}

relayClients::~relayClients() {
  // Must be set before the joins, because a client's loop ends only once it sees this flag.
  stopping_ = true;
  for (auto& t : threads_) t.join();
}

// Clients finish the chunk in hand and close their connections. The wait is limited to 1000 steps
// of 5 ms, about 5 s, after which it returns even if some are still active.
void relayClients::pause() {
  paused_ = true;
  // Each client notices within one chunk's bound.
  for (int i = 0; i < 1000 && active_ != 0; ++i) std::this_thread::sleep_for(5ms);
}

void relayClients::resume() { paused_ = false; }

std::string relayClients::firstCorruption() const {
  std::lock_guard lock(mutex_);
  return firstCorruption_;
}

void relayClients::run(int client) {
  std::uint64_t connection = 0;
  while (!stopping_) {
    std::optional<std::uint16_t> port;
    // While paused, or when the callback has no port to give, port stays empty and the client
    // looks again after 5 ms.
    if (!paused_) port = port_();
    if (!port) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ++active_;
    // Gives each connection its own pattern, so bytes that stray from another relay show up as
    // corruption. Client 2's first connection gets 2 * 1000003 + 1 = 2000007; seeds of different
    // clients stay apart for up to 1000003 connections each.
    relayOnce(client, *port, static_cast<std::uint64_t>(client) * 1000003 + ++connection);
    --active_;
  }
}

void relayClients::relayOnce(int client, std::uint16_t port, std::uint64_t seed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ioBound, sizeof ioBound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ioBound, sizeof ioBound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Keeps a client from spinning while the port refuses connections.
    std::this_thread::sleep_for(2ms);
    return;
  }
  ++connections_;
  std::uint64_t offset = 0;
  char out[chunk], in[chunk];
  while (!stopping_ && !paused_) {
    // The pattern follows the position in the whole stream, not in the chunk, so a lost or
    // repeated stretch can be noticed too.
    for (std::size_t i = 0; i < chunk; ++i) out[i] = patternByte(seed, offset + i);
    std::size_t sent = 0;
    while (sent < chunk) {
      // Without MSG_NOSIGNAL, sending on a connection the other side has reset would raise SIGPIPE
      // and by default end the process. A send that times out also returns -1 and leaves the loop.
      ssize_t n = ::send(fd, out + sent, chunk - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Whatever comes back, even after a failed send, must be the pattern.
    std::size_t got = 0;
    while (got < sent) {
      ssize_t n = ::read(fd, in + got, sent - got);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        // With offset 8192, 100 bytes already read in this chunk and i at 5, the stream position
        // is 8297.
        const std::uint64_t at = offset + got + static_cast<std::size_t>(i);
        if (in[got + static_cast<std::size_t>(i)] != patternByte(seed, at)) {
          // The increment yields the old count, so only the first bad byte among all clients is
          // recorded.
          if (corrupt_++ == 0) {
            std::lock_guard lock(mutex_);
            firstCorruption_ = "client " + std::to_string(client) + " byte " + std::to_string(at);
          }
        }
      }
      got += static_cast<std::size_t>(n);
    }
    echoed_ += got;
    offset += got;
    // A short round ends this connection, and run then opens a new one with a new seed. The bytes
    // that did come back were counted above.
    if (sent < chunk || got < sent) break;
  }
  ::close(fd);
}

}  // namespace kestrel::soak
