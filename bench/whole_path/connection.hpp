// Blocking loopback connections with a bound on every wait: the transport of
// the load generator and of its service. Plain sockets keep the generator
// cheap next to the paths it measures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel::bench {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A byte stream. Reads and writes block, but never longer than the deadline
// the connection was made with: a stalled path fails instead of hanging.
class Connection {
 public:
  virtual ~Connection() = default;
  // Bytes read (at least 1), 0 at the end of input, -1 on an error or timeout.
  virtual long readSome(void* data, std::size_t n) = 0;
  virtual bool writeAll(const void* data, std::size_t n) = 0;
  virtual int fd() const = 0;

  bool readExactly(void* data, std::size_t n);
};

class TcpConnection : public Connection {
 public:
  explicit TcpConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  long readSome(void* data, std::size_t n) override;
  bool writeAll(const void* data, std::size_t n) override;
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// No Nagle delay, and every blocking read, write and connect on fd fails
// after `timeout` without progress.
bool tuneLoopbackSocket(int fd, std::chrono::milliseconds timeout);

// A connected socket to 127.0.0.1:port, tuned as above; empty with `error`
// set on failure.
UniqueFd dialLoopbackSocket(std::uint16_t port, std::chrono::milliseconds timeout,
                            std::string& error);
std::unique_ptr<TcpConnection> dialLoopback(std::uint16_t port, std::chrono::milliseconds timeout,
                                            std::string& error);

// A listening socket on 127.0.0.1:port (0 for any free port).
UniqueFd listenLoopback(std::uint16_t port, std::string& error);

std::uint16_t localPort(int fd);

}  // namespace kestrel::bench
