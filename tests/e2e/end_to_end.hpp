// The agent and the reference cloud as built programs on 127.0.0.1: a fresh
// setup made by kestrel-devcloud init, the cloud and the agent as child
// processes, an echo service on the device side and clients of the ports the
// cloud exposes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/child_process.hpp"
#include "testsupport/notify_socket.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::endtoend {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ExitedWith;
using testsupport::LastLine;
using testsupport::LogMessage;
using testsupport::RunCommand;

inline const std::string agentBinary = KESTREL_BINARY;
inline const std::string cloudBinary = KESTREL_DEVCLOUD_BINARY;

inline constexpr const char* stoppedReason =
    "Agent stopped; administrator authorization and explicit resume required";

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The local service the agent relays to: echoes every connection and counts
// the ones still open.
class echoService {
 public:
  echoService() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0) {
      throw std::runtime_error("echo service cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  echoService(const echoService&) = delete;
  echoService& operator=(const echoService&) = delete;
  ~echoService() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

  std::uint16_t port() const { return port_; }

  // Whether every connection the service accepted has ended within the bound.
  bool waitIdle(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [this] { return open_ == 0; });
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      ++open_;
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { echo(fd); });
    }
  }

  void echo(int fd) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        ssize_t w = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
      if (sent < n) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    --open_;
    changed_.notify_all();
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  int open_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A client connection to an exposed port; every blocking call on it ends
// within ten seconds.
class clientConnection {
 public:
  explicit clientConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr = loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  clientConnection(const clientConnection&) = delete;
  clientConnection& operator=(const clientConnection&) = delete;
  ~clientConnection() { ::close(fd_); }

  bool connected() const { return connected_; }

  // Sends data while reading its echo and returns what came back.
  std::string roundTrip(const std::string& data) {
    std::thread writer([this, &data] {
      std::size_t sent = 0;
      while (sent < data.size()) {
        ssize_t w = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
    });
    std::string back;
    char buf[65536];
    while (back.size() < data.size()) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      back.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    return back;
  }

  // Whether the peer ended the connection (end of stream or reset) within
  // the socket's bound, with nothing more arriving first.
  bool endsWithoutData() {
    char c;
    ssize_t n = ::read(fd_, &c, 1);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline std::string randomBytes(std::size_t size) {
  std::mt19937 gen(20240611);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The port the cloud exposes for target name, from its log line.
inline std::optional<std::uint16_t> exposedPort(const std::string& line, const std::string& name) {
  if (line.find("target " + name + " (port ") == std::string::npos) return std::nullopt;
  auto at = line.rfind("127.0.0.1:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + 10)));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto init =
        RunCommand(cloudBinary,
                   {"init", dir.path(), "--port", std::to_string(testsupport::UnusedLoopbackPort()),
                    "--service-port", std::to_string(service.port())},
                   60s);
    ASSERT_TRUE(init.status && ExitedWith(*init.status, 0)) << init.output;
  }

  std::string stateFile(const std::string& name) const { return dir.file("agent/" + name); }

  void startCloud(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"serve", dir.path()};
    args.insert(args.end(), options.begin(), options.end());
    cloud = std::make_unique<ChildProcess>(cloudBinary, args);
    ASSERT_TRUE(cloud->waitForLine("Admin endpoint on", 15s)) << cloud->transcript();
  }

  // The agent, or another program that takes its options after leading
  // arguments of its own.
  void startAgent(bool resume = false, const std::string& binary = agentBinary,
                  std::vector<std::string> args = {}) {
    for (const char* arg : {"-config", "agent.json", "-state", "agent"}) {
      args.push_back(arg[0] == '-' ? arg : dir.file(arg));
    }
    if (resume) args.push_back("-resume");
    agent = std::make_unique<ChildProcess>(binary, args);
  }

  // The agent under a stand-in for the service manager listening at
  // address, without a watchdog.
  void startAgentNotifying(const std::string& address) {
    testsupport::ScopedEnvironment env({{"NOTIFY_SOCKET", address},
                                        {"WATCHDOG_USEC", std::nullopt},
                                        {"WATCHDOG_PID", std::nullopt}});
    startAgent();
  }

  // Waits until the agent reports its control connection and the cloud
  // exposes the web target; returns the exposed port (0 on failure).
  std::uint16_t waitConnected() {
    if (!agent->waitForLine("Agent connected: ", 30s)) {
      ADD_FAILURE() << "agent did not connect:\n" << agent->transcript();
      return 0;
    }
    auto line = cloud->waitForLine("target web (port ", 15s);
    auto port = line ? exposedPort(*line, "web") : std::nullopt;
    if (!port) ADD_FAILURE() << "web not exposed:\n" << cloud->transcript();
    return port.value_or(0);
  }

  // Once the agent is connected, a client of the exposed web target; null,
  // with the test failed, when the agent did not connect or the client could not.
  std::unique_ptr<clientConnection> relayClient() {
    std::uint16_t port = waitConnected();
    if (port == 0) return nullptr;
    auto client = std::make_unique<clientConnection>(port);
    if (!client->connected()) {
      ADD_FAILURE() << "no connection to the exposed port " << port;
      return nullptr;
    }
    return client;
  }

  testsupport::CommandResult operatorCommand(const std::vector<std::string>& args) {
    return RunCommand(cloudBinary, args, 15s);
  }

  // The agent's end: its wait status and the last message it logged.
  std::pair<int, std::string> agentEnds() {
    std::string rest;
    auto status = agent->finish(20s, rest);
    if (!status) {
      ADD_FAILURE() << "agent still running:\n" << agent->transcript();
      return {-1, ""};
    }
    return {*status, LogMessage(LastLine(agent->transcript())).value_or(LastLine(rest))};
  }

  testsupport::TempDir dir;
  echoService service;
  std::unique_ptr<ChildProcess> cloud;
  std::unique_ptr<ChildProcess> agent;
};

}  // namespace kestrel::endtoend
