// A datagram socket in the place of the service manager's notification
// socket, bound at a path or an abstract name and read with deadlines; and
// the environment a child process is started with.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::testsupport {

class NotifySocket {
 public:
  enum class kind { path, abstract };

  // A path socket is made in dir; an abstract one gets a name of its own.
  NotifySocket(kind k, const std::string& dir) {
    static std::atomic<int> made{0};
    address_ = k == kind::path ? dir + "/notify"
                               : "@kestrel-test-notify-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(made++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    if (k == kind::abstract) addr.sun_path[0] = '\0';
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                         (k == kind::path ? 1 : 0));
    int on = 1;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      throw std::runtime_error("notification socket cannot bind " + address_);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() { ::close(fd_); }

  // The value of NOTIFY_SOCKET that names it.
  const std::string& address() const { return address_; }

  struct datagram {
    std::string text;
    // When it reached the socket, by the kernel's clock: how late the reader
    // was scheduled does not count.
    std::chrono::system_clock::time_point at;
  };

  // The next datagram; nullopt when none came within the bound.
  std::optional<datagram> receive(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left < std::chrono::milliseconds(0)) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      datagram d{std::string(buf, static_cast<std::size_t>(n)), std::chrono::system_clock::now()};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          d.at = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
      transcript_ += d.text + "\n--\n";
      return d;
    }
  }

  // Reads datagrams until one holds this line whole; nullopt when none did
  // within the bound.
  std::optional<datagram> waitFor(std::string_view line, std::chrono::milliseconds within) {
    return waitUntil([&](const datagram& d) { return hasLine(d.text, line); }, within);
  }

  // Reads datagrams until one holds a line that begins with prefix.
  std::optional<datagram> waitForPrefix(std::string_view prefix, std::chrono::milliseconds within) {
    return waitUntil(
        [&](const datagram& d) {
          return ("\n" + d.text).find("\n" + std::string(prefix)) != std::string::npos;
        },
        within);
  }

  static bool hasLine(const std::string& text, std::string_view line) {
    return ("\n" + text + "\n").find("\n" + std::string(line) + "\n") != std::string::npos;
  }

  // Every datagram read so far, each followed by a line "--".
  const std::string& transcript() const { return transcript_; }

 private:
  template <class Match>
  std::optional<datagram> waitUntil(Match match, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto d = receive(std::max(left, std::chrono::milliseconds(0)));
      if (!d) return std::nullopt;
      if (match(*d)) return d;
    }
  }

  int fd_ = -1;
  std::string address_;
  std::string transcript_;
};

// Sets (a value) or unsets (nullopt) environment variables for the child
// processes started while it lives, and puts back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrel::testsupport
