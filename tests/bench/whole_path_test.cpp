// The whole-path benchmark's load generator against its service, directly
// and through a relay that flips one byte: a path that corrupts data must
// fail its measurement, never be timed as a success.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "whole_path/connection.hpp"
#include "whole_path/measurements.hpp"
#include "whole_path/service.hpp"

namespace kestrel::bench {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Connection> plainAccept(UniqueFd fd) {
  if (!tuneLoopbackSocket(fd.get(), 10s)) return nullptr;
  return std::make_unique<TcpConnection>(std::move(fd));
}

// The port is captured by value, so the returned dialer depends on no other object and can be
// called repeatedly, dialing anew each time.
Dialer dialerTo(std::uint16_t port) {
  return [port](std::string& error) -> std::unique_ptr<Connection> {
    return dialLoopback(port, 10s, error);
  };
}

// An empty string stands for success, which lets a test compare with "" and print the reason when
// it differs.
std::string failure(const Outcome& o) {
  const auto* f = std::get_if<Failed>(&o);
  return f ? f->what : "";
}

std::string text(const Outcome& o) {
  const auto* j = std::get_if<JsonObject>(&o);
  return j ? j->text() : "";
}

// Runs on 127.0.0.1 on a port of its own for the life of the object.
class Service {
 public:
  Service() {
    std::string error;
    UniqueFd listener = listenLoopback(0, error);
    EXPECT_TRUE(listener) << error;
    // The number is noted before the listener moves into the thread, because the destructor still
    // needs it to shut the socket down. Port 0 above let the kernel choose a free port, read back
    // here.
    fd_ = listener.get();
    port_ = localPort(fd_);
    thread_ =
        std::thread([l = std::move(listener)]() mutable { runService(std::move(l), plainAccept); });
  }
  // The shutdown has to come before the join: it makes accepting on the listener fail, which is
  // what lets runService come to its end.
  ~Service() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Names the direction whose bytes are altered, by where they are heading.
enum class Flip { none, toService, toClient };

// A relay without half-close, like the paths measured, that flips the byte at
// offset `at` of one direction. A connection's sockets close once both of its
// pumps are done, so the process's descriptors return to their idle count.
class FlippingRelay {
 public:
  FlippingRelay(std::uint16_t servicePort, Flip flip, std::uint64_t at)
      : servicePort_(servicePort), flip_(flip), at_(at) {
    std::string error;
    listener_ = listenLoopback(0, error);
    EXPECT_TRUE(listener_) << error;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. Once the acceptor has been joined, no link or pump can be added, so pumps_
  // can be walked without the lock. Shutting the sockets down wakes pumps blocked in recv or send.
  // The lock is released before the joins because a pump takes it on its way out, and would
  // otherwise deadlock with this thread.
  ~FlippingRelay() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& link : links_) {
        ::shutdown(link.client.get(), SHUT_RDWR);
        ::shutdown(link.service.get(), SHUT_RDWR);
      }
    }
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return localPort(listener_.get()); }

 private:
  struct Link {
    UniqueFd client;
    UniqueFd service;
    // Pumps still using the two sockets. The last one closes them, so neither pump can touch a
    // descriptor number that has been closed and reused.
    int running = 2;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Also the normal way out, after the destructor shuts the listener down.
      if (fd < 0) return;
      UniqueFd client(fd);
      std::string error;
      UniqueFd service = dialLoopbackSocket(servicePort_, 10s, error);
      if (!service || !tuneLoopbackSocket(client.get(), 10s)) continue;
      // Held until both pumps are started, so the link and its threads are added as one step.
      std::lock_guard lock(mutex_);
      // The pumps keep this reference while later connections are added; a std::list never moves
      // its elements, whereas a vector could.
      Link& link = links_.emplace_back(Link{std::move(client), std::move(service)});
      pumps_.emplace_back([this, &link] {
        pump(link, link.client.get(), link.service.get(), flip_ == Flip::toService);
      });
      pumps_.emplace_back([this, &link] {
        pump(link, link.service.get(), link.client.get(), flip_ == Flip::toClient);
      });
    }
  }

  // Copies one direction until end of stream or an error, then shuts both sockets down, which ends
  // the opposite pump as well.
  void pump(Link& link, int from, int to, bool flip) {
    std::vector<char> buffer(64 * 1024);
    for (std::uint64_t offset = 0;;) {
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      const auto got = static_cast<std::uint64_t>(n);
      // Offset counts the bytes already relayed in this direction. With at_ 100000 and two full
      // reads of 65536, the second read starts at 65536 and buffer[34464] is flipped.
      if (flip && at_ >= offset && at_ < offset + got) buffer[at_ - offset] ^= 0x01;
      // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the whole
      // test process.
      if (::send(to, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      offset += got;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    if (--link.running == 0) {
      link.client.reset();
      link.service.reset();
    }
  }

  std::uint16_t servicePort_;
  Flip flip_;
  std::uint64_t at_;
  UniqueFd listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<Link> links_;
  std::vector<std::thread> pumps_;
};

TEST(WholePathLoad, MeasuresEveryKindDirectly) {
  Service service;
  const Dialer dial = dialerTo(service.port());
  // Not a whole number of pattern periods, so the wrap-around is checked too.
  const std::uint64_t bytes = 3 * (1 << 20) + 5;
  const std::vector<Watch> self{{"me", ::getpid(), false}};

  for (const Outcome& o : {waitForEcho(dial, 5s), push(dial, bytes, self), pull(dial, bytes, self),
                           pingPong(dial, 20, 2), setupTimes(dial, 5)}) {
    EXPECT_EQ(failure(o), "");
  }
  const std::string pushed = text(push(dial, bytes, self));
  EXPECT_NE(pushed.find("\"bytes\":3145733"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("\"me\":"), std::string::npos) << pushed;
}

// How often key occurs in line.
std::size_t occurrences(const std::string& line, const std::string& key) {
  std::size_t n = 0;
  for (auto at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) ++n;
  return n;
}

TEST(WholePathLoad, MemoryStepsEndWithTheForwardsReleased) {
  Service service;
  MemoryPlan plan;
  plan.port = service.port();
  plan.pid = ::getpid();  // both ends of every forward live here
  plan.forwards = {1, 3};
  plan.busyBytes = 1 << 20;
  plan.settle = 0ms;
  plan.closeTimeout = 5s;
  // Two counts here give the two wake-up readings expected below.
  plan.wakeupsWith = {0, 3};
  plan.wakeupWindow = 1s;
  const Outcome o = memory(plan);
  ASSERT_EQ(failure(o), "");
  const std::string line = text(o);
  EXPECT_NE(line.find("\"descriptors_released\":true"), std::string::npos) << line;
  EXPECT_EQ(occurrences(line, "\"step\":"), 6u)
      << "idle-cold, idle, open 1, open 3, busy, closed: " << line;
  EXPECT_EQ(occurrences(line, "\"wakeups_per_min\":"), 2u) << "idle and open 3: " << line;
}

TEST(WholePathLoad, OneFlippedByteFailsTheMeasurement) {
  struct Case {
    const char* name;
    Flip flip;
    const char* measurement;
    bool fails;
  };
  const Case cases[] = {
      {"intact relay, push", Flip::none, "push", false},
      {"intact relay, pull", Flip::none, "pull", false},
      {"intact relay, busy forwards", Flip::none, "memory", false},
      {"flipped toward the service", Flip::toService, "push", true},
      {"flipped toward the client", Flip::toClient, "pull", true},
      {"flipped in a busy forward's echo", Flip::toClient, "memory", true},
  };
  // Declared outside the loop so that it outlives each relay, whose connections lead to it.
  Service service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new relay. Offset 100000 lies well inside the 1048576 bytes sent, so the
    // flip hits payload in the middle of the transfer.
    FlippingRelay relay(service.port(), c.flip, 100000);
    const Dialer dial = dialerTo(relay.port());
    const std::string measurement = c.measurement;
    // If no branch below matches the measurement's name, this value fails the case whichever
    // result it expects.
    Outcome o = Failed{"not run"};
    if (measurement == "push") o = push(dial, 1 << 20, {});
    if (measurement == "pull") o = pull(dial, 1 << 20, {});
    if (measurement == "memory") {
      MemoryPlan plan;
      plan.port = relay.port();
      plan.pid = ::getpid();
      plan.forwards = {2};
      plan.busyBytes = 1 << 20;
      plan.settle = 0ms;
      plan.closeTimeout = 5s;
      o = memory(plan);
    }
    if (c.fails) {
      // The reason must mention corruption; a timeout or a dropped connection would not show that
      // the altered byte was noticed.
      EXPECT_NE(failure(o).find("corrupted"), std::string::npos) << failure(o);
    } else {
      EXPECT_EQ(failure(o), "");
    }
  }
}

}  // namespace
}  // namespace kestrel::bench
