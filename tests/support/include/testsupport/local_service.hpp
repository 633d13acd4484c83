// A TCP service on 127.0.0.1 standing in for a device's local target, on a
// thread of its own: it echoes every connection, or accepts and never reads
// (a service that hung), so the agent's writes to it back up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrel::testsupport {

class LocalService {
 public:
  enum class Mode { echo, neverRead };

  // Listens on 127.0.0.1 of the calling thread's network namespace.
  explicit LocalService(Mode mode);
  ~LocalService();  // closes every connection and stops the thread
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  std::uint16_t port() const noexcept;
  // Whether at least n connections were accepted within the limit.
  bool waitAccepted(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t accepted() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrel::testsupport
