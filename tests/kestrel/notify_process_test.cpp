// The built agent under a stand-in for the service manager: the datagrams
// it sends to NOTIFY_SOCKET (at a path and at an abstract name), the
// watchdog's pace, and that without NOTIFY_SOCKET it opens no socket for it
// and no timer wakes it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/child_process.hpp"
#include "testsupport/notify_socket.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using testsupport::ExitedWith;
using testsupport::NotifySocket;
using testsupport::ScopedEnvironment;
using testsupport::WriteText;

const std::string agentBinary = KESTREL_BINARY;

// A cloud that takes TCP connections and never says a word: an attempt
// against it lasts until its 10-second limit, and meanwhile the agent has
// nothing to do.
class silentCloud {
 public:
  silentCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent cloud cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  silentCloud(const silentCloud&) = delete;
  silentCloud& operator=(const silentCloud&) = delete;
  ~silentCloud() {
    for (int fd : taken_) ::close(fd);
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // Takes the next connection, keeps it open and waits for the client's
  // first bytes, after which the client waits for an answer; false when
  // either did not come within the bound.
  bool take(std::chrono::milliseconds within) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    taken_.push_back(fd);
    pollfd q{fd, POLLIN, 0};
    return ::poll(&q, 1, static_cast<int>(within.count())) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> taken_;
};

// Any CA will do: no cloud here ever completes a handshake.
constexpr const char* someCA = R"(-----BEGIN CERTIFICATE-----
MIIBiTCCAS+gAwIBAgIUdAda4Bbz0RxNtkgHxM6qTzpbCTwwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOc2lsZW50IHRlc3QgQ0EwIBcNMjYxMjE4MDQwNDU5WhgPMjEy
NjExMjQwNDA0NTlaMBkxFzAVBgNVBAMMDnNpbGVudCB0ZXN0IENBMFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEUmDQRL3HES0eQc+WS/0mEkKYVbdHfk1LEjz5O0G/
VBJqQQxXe/bUuI07V0JR126x3OVOOqcBl39kJD5EqYDJeKNTMFEwHQYDVR0OBBYE
FA8+K7AUz5uq5b106Ga+x6mNtHgIMB8GA1UdIwQYMBaAFA8+K7AUz5uq5b106Ga+
x6mNtHgIMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhALruaXBH
NOEwOD3SJ4pfg9TD7+XeY7+VXPPz9Z7Mfx8bAiAZ9QXBRomExqGiI2B+75LnzKdX
lg0bD65/VFM8rvtk/A==
-----END CERTIFICATE-----
)";

// A provisioned but unenrolled device whose cloud is at port on 127.0.0.1.
std::vector<std::string> agentArgs(const testsupport::TempDir& dir, std::uint16_t port) {
  WriteText(dir.file("serial"), "SN1\n");
  WriteText(dir.file("ca.pem"), someCA);
  WriteText(dir.file("agent.json"),
            R"({"serialNumber":"SN1","serialFile":")" + dir.file("serial") + R"(","caFile":")" +
                dir.file("ca.pem") + R"(","bootstrapToken":"tok","cloudUrl":"https://127.0.0.1:)" +
                std::to_string(port) + R"(","targets":{"web":8080}})");
  return {"-config", dir.file("agent.json"), "-state", dir.file("state")};
}

// The service manager's variables for the child: only those given are set.
ScopedEnvironment managerEnvironment(std::optional<std::string> socket,
                                     std::optional<std::string> watchdogUsec = std::nullopt) {
  return ScopedEnvironment({{"NOTIFY_SOCKET", std::move(socket)},
                            {"WATCHDOG_USEC", std::move(watchdogUsec)},
                            {"WATCHDOG_PID", std::nullopt}});
}

TEST(ProcessNotify, ReadyBeforeTheFirstAttemptEndsAndStoppingOnSigterm) {
  for (auto kind : {NotifySocket::kind::path, NotifySocket::kind::abstract}) {
    testsupport::TempDir dir;
    NotifySocket manager(kind, dir.path());
    SCOPED_TRACE(manager.address());
    silentCloud cloud;
    auto env = managerEnvironment(manager.address());
    testsupport::ChildProcess agent(agentBinary, agentArgs(dir, cloud.port()));

    auto ready = manager.receive(10s);
    ASSERT_TRUE(ready) << agent.transcript();
    EXPECT_EQ(ready->text, "READY=1");
    auto enrolling = manager.receive(5s);
    ASSERT_TRUE(enrolling);
    EXPECT_EQ(enrolling->text, "STATUS=Enrolling");
    // The attempt is still waiting on the cloud: it has not ended.
    ASSERT_TRUE(cloud.take(5s));
    EXPECT_FALSE(agent.readLine(100ms)) << agent.transcript();

    agent.signal(SIGTERM);
    auto stopping = manager.receive(5s);
    ASSERT_TRUE(stopping) << manager.transcript();
    EXPECT_EQ(stopping->text, "STOPPING=1\nSTATUS=Stopping");
    std::string rest;
    auto status = agent.finish(5s, rest);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, 0)) << *status;
    // The retry line of the abandoned attempt is still logged, but the
    // status stays at stopping, and no watchdog was asked for.
    EXPECT_FALSE(manager.receive(200ms)) << manager.transcript();
    EXPECT_EQ(manager.transcript().find("WATCHDOG=1"), std::string::npos);
  }
}

TEST(ProcessNotify, RetryAndStopStatusesSayWhy) {
  testsupport::TempDir dir;
  NotifySocket manager(NotifySocket::kind::abstract, dir.path());
  {
    auto env = managerEnvironment(manager.address());
    testsupport::ChildProcess agent(agentBinary, agentArgs(dir, testsupport::UnusedLoopbackPort()));
    const std::string retrying = "STATUS=Retrying in 1s; last attempt: ";
    auto line = manager.waitForPrefix(retrying, 10s);
    ASSERT_TRUE(line) << manager.transcript();
    EXPECT_GT(line->text.size(), retrying.size()) << line->text;
    EXPECT_EQ(line->text.find('\n'), std::string::npos) << line->text;
  }
  // A start refused by the stop marker is never ready; the status says why.
  testsupport::WriteText(dir.file("state/stopped.json"), "{}");
  NotifySocket refused(NotifySocket::kind::abstract, dir.path());
  auto env = managerEnvironment(refused.address());
  testsupport::ChildProcess agent(agentBinary, agentArgs(dir, testsupport::UnusedLoopbackPort()));
  std::string rest;
  auto status = agent.finish(10s, rest);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ExitedWith(*status, 1)) << *status;
  auto told = refused.receive(1s);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->text,
            "STATUS=Stopped for good: Agent stopped; administrator authorization and explicit "
            "resume required");
  EXPECT_FALSE(refused.receive(0ms)) << refused.transcript();
}

// Each feed follows the one before by half the interval, within 20%, by
// the times the datagrams reached the socket.
TEST(ProcessNotify, WatchdogIsFedEveryHalfInterval) {
  testsupport::TempDir dir;
  NotifySocket manager(NotifySocket::kind::path, dir.path());
  silentCloud cloud;
  auto env = managerEnvironment(manager.address(), "400000");
  testsupport::ChildProcess agent(agentBinary, agentArgs(dir, cloud.port()));
  const auto period = 200ms;
  std::vector<std::chrono::system_clock::time_point> fed;
  while (fed.size() < 9) {
    auto d = manager.waitFor("WATCHDOG=1", 2s);
    ASSERT_TRUE(d) << manager.transcript();
    fed.push_back(d->at);
  }
  for (std::size_t i = 1; i < fed.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(fed[i] - fed[i - 1]);
    EXPECT_GE(gap, period * 8 / 10) << "feed " << i;
    EXPECT_LE(gap, period * 12 / 10) << "feed " << i;
  }
}

// How often the agent's event loop thread has given up the processor to
// wait, from the kernel's count.
long voluntarySwitches(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// The inodes of the process's open sockets that are AF_UNIX sockets.
std::set<std::string> unixSockets(pid_t pid) {
  std::set<std::string> inodes;
  std::ifstream net("/proc/net/unix");
  std::string line;
  std::getline(net, line);
  while (std::getline(net, line)) {
    std::istringstream fields(line);
    std::string field;
    // Num RefCount Protocol Flags Type St Inode [Path]
    for (int i = 0; i < 7 && fields >> field; ++i) {
    }
    if (fields) inodes.insert(field);
  }
  std::set<std::string> open;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return open;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<std::size_t>(n));
    if (link.rfind("socket:[", 0) != 0) continue;
    std::string inode = link.substr(8, link.size() - 9);
    if (inodes.count(inode)) open.insert(inode);
  }
  ::closedir(d);
  return open;
}

TEST(ProcessNotify, WithoutNotifySocketNoSocketIsOpenedAndNoTimerWakesTheAgent) {
  const struct {
    bool underManager;
    long fewest;
    long most;
  } cases[] = {
      // A 50 ms feed wakes it about 20 times in a second: the measure sees it.
      {true, 10, 1000},
      // WATCHDOG_USEC alone is not the agent's to read.
      {false, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.underManager ? "under a manager" : "without NOTIFY_SOCKET");
    testsupport::TempDir dir;
    NotifySocket manager(NotifySocket::kind::path, dir.path());
    silentCloud cloud;
    auto env = managerEnvironment(
        c.underManager ? std::optional<std::string>(manager.address()) : std::nullopt, "100000");
    testsupport::ChildProcess agent(agentBinary, agentArgs(dir, cloud.port()));
    // Once its attempt waits on the silent cloud, the agent has nothing to do.
    ASSERT_TRUE(cloud.take(10s)) << agent.transcript();
    const long before = voluntarySwitches(agent.pid());
    std::this_thread::sleep_for(1s);  // the span measured, not a synchronisation
    const long woke = voluntarySwitches(agent.pid()) - before;
    EXPECT_GE(woke, c.fewest);
    EXPECT_LE(woke, c.most);
    EXPECT_EQ(unixSockets(agent.pid()).empty(), !c.underManager);
    if (!c.underManager) {
      EXPECT_FALSE(manager.receive(0ms)) << manager.transcript();
    }
  }
}

}  // namespace
}  // namespace kestrel
