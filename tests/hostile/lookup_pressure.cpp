// Dials by name while every lookup hangs, run by lookup_bound_test inside
// mount and network namespaces of its own whose resolver configuration names
// a DNS server on the loopback that reads every query and answers none.
// Prints the threads and descriptors of the process before, at their most
// while the dials and lookups run, once the dials have given up, and once
// the lookups have too, one "name=value" line each.
//
// Usage: kestrel_lookup_pressure NAMES DIALS_PER_NAME DIAL_LIMIT_MS
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/context.hpp"
#include "link/dial.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
  ::closedir(d);
  return n;
}

std::size_t threads() { return entries("/proc/self/task"); }
// Less the one the count itself holds open.
std::size_t descriptors() { return entries("/proc/self/fd") - 1; }

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  if (s >= 0) ::close(s);
  return up;
}

// Reads nothing and answers nothing: queries wait in its receive buffer.
int silentDnsServer() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
  return s;
}

struct figures {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

int dialsLeft = 0;

net::awaitable<void> dialOnce(std::shared_ptr<const kestrel::link::Resolver> resolver,
                              std::string name, std::chrono::milliseconds limit) {
  auto dialed = co_await kestrel::link::DialTCP(kestrel::link::Context::root(), name, "443", limit,
                                                kestrel::link::Peer::cloud, resolver);
  if (dialed) std::printf("unexpected: %s connected\n", name.c_str());
  --dialsLeft;
}

// Samples every few milliseconds until the dials have ended and then until
// the threads are back to the baseline, or the bound passes.
net::awaitable<void> watch(figures baseline, figures* most, figures* afterDials, figures* end,
                           double* gaveUpAfter) {
  auto ex = co_await net::this_coro::executor;
  const auto from = std::chrono::steady_clock::now();
  net::steady_timer tick(ex);
  bool dialsOver = false;
  while (std::chrono::steady_clock::now() - from < 60s) {
    figures now{threads(), descriptors()};
    most->threads = std::max(most->threads, now.threads);
    most->descriptors = std::max(most->descriptors, now.descriptors);
    if (!dialsOver && dialsLeft == 0) {
      dialsOver = true;
      *afterDials = now;
    }
    if (dialsOver && now.threads <= baseline.threads) {
      *end = now;
      *gaveUpAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      co_return;
    }
    tick.expires_after(5ms);
    co_await tick.async_wait(net::use_awaitable);
  }
  *end = {threads(), descriptors()};
  *gaveUpAfter = -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAMES DIALS_PER_NAME DIAL_LIMIT_MS\n", argv[0]);
    return 2;
  }
  const int names = std::atoi(argv[1]);
  const int perName = std::atoi(argv[2]);
  const std::chrono::milliseconds limit(std::atoi(argv[3]));
  if (!loopbackUp()) {
    std::printf("error=cannot bring the loopback up\n");
    return 1;
  }
  const int dns = silentDnsServer();
  if (dns < 0) {
    std::printf("error=cannot bind the DNS server on 127.0.0.1:53\n");
    return 1;
  }

  net::io_context io(1);
  // The reactor opens its descriptors on first use; they belong to the baseline.
  net::steady_timer warm(io, 0ms);
  warm.async_wait([](boost::system::error_code) {});
  io.run();
  io.restart();
  auto resolver = kestrel::link::SystemResolver();
  const figures baseline{threads(), descriptors()};
  figures most = baseline, afterDials, end;
  double gaveUpAfter = 0;
  for (int n = 0; n < names; ++n) {
    for (int d = 0; d < perName; ++d) {
      ++dialsLeft;
      net::co_spawn(io, dialOnce(resolver, "name-" + std::to_string(n) + ".kestrel.test", limit),
                    net::detached);
    }
  }
  net::co_spawn(io, watch(baseline, &most, &afterDials, &end, &gaveUpAfter), net::detached);
  io.run();
  ::close(dns);

  std::printf("baseline.threads=%zu\nbaseline.descriptors=%zu\n", baseline.threads,
              baseline.descriptors);
  std::printf("most.threads=%zu\nmost.descriptors=%zu\n", most.threads, most.descriptors);
  std::printf("dialsEnded.threads=%zu\ndialsEnded.descriptors=%zu\n", afterDials.threads,
              afterDials.descriptors);
  std::printf("lookupsEnded.threads=%zu\nlookupsEnded.descriptors=%zu\nlookupsEnded.seconds=%.2f\n",
              end.threads, end.descriptors, gaveUpAfter);
  return 0;
}
