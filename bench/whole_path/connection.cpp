/*
 * Opens, tunes and drives TCP sockets on 127.0.0.1. A descriptor lives in a UniqueFd from the
 * moment it is created, so an early return closes it, and dialLoopback moves it into a
 * TcpConnection. Timeouts are set once on the socket and the kernel applies them to each blocking
 * call, so the read and write loops hold no clock.
 */
#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::bench {

// Closes the descriptor held so far before taking the other. Without the self test, a self-move
// would close the descriptor and keep -1.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// Setting -1 makes a second reset or the destructor harmless; closing the old number twice could
// hit a descriptor opened since.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Joins short reads until n bytes are in. End of input and errors both give false, and bytes
// already read are then lost to the stream. The timeout restarts with each readSome, so it does
// not bound the whole call.
bool Connection::readExactly(void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    long got = readSome(p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Retries when a signal interrupts the wait. An expired SO_RCVTIMEO shows up as EAGAIN and so ends
// in -1.
long TcpConnection::readSome(void* data, std::size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_.get(), data, n, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool TcpConnection::writeAll(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
    // end the process.
    ssize_t put = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool tuneLoopbackSocket(int fd, std::chrono::milliseconds timeout) {
  int one = 1;
  timeval tv{};
  // 1500 ms splits into 1 s and 500000 us. A timeout of zero would mean waiting without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads errno, so call it before another system call can change it.
std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

UniqueFd dialLoopbackSocket(std::uint16_t port, std::chrono::milliseconds timeout,
                            std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = SystemError("socket");
    return {};
  }
  // SO_SNDTIMEO also bounds connect() on Linux.
  if (!tuneLoopbackSocket(fd.get(), timeout)) {
    error = SystemError("setsockopt");
    return {};
  }
  sockaddr_in addr = loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = SystemError(("connect 127.0.0.1:" + std::to_string(port)).c_str());
    return {};
  }
  return fd;
}

std::unique_ptr<TcpConnection> dialLoopback(std::uint16_t port, std::chrono::milliseconds timeout,
                                            std::string& error) {
  auto fd = dialLoopbackSocket(port, timeout, error);
  if (!fd) return nullptr;
  return std::make_unique<TcpConnection>(std::move(fd));
}

UniqueFd listenLoopback(std::uint16_t port, std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = SystemError("socket");
    return {};
  }
  // Lets a restarted service bind its port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = SystemError(("bind 127.0.0.1:" + std::to_string(port)).c_str());
    return {};
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = SystemError("listen");
    return {};
  }
  return fd;
}

// After a bind to port 0 this is how the port the kernel chose becomes known. Returns 0 if the
// lookup fails.
std::uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace kestrel::bench
