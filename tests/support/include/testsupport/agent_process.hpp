// What tests need to see of the agent as a process: its peak resident
// memory, a socket option read back from one of its sockets, and a network
// namespace of the test's own to run it in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::testsupport {

// The growth of a process's peak resident memory (VmHWM) from now on: the
// peak is reset to the present size (clear_refs), or, where that is not
// allowed, compared with its value now.
class PeakGrowth {
 public:
  explicit PeakGrowth(pid_t pid);
  // Bytes the peak rose since construction; nullopt when it cannot be read.
  std::optional<std::int64_t> bytes() const;
  bool wasReset() const { return reset_; }

 private:
  pid_t pid_;
  std::optional<std::int64_t> start_;
  bool reset_ = false;
};

// A field of /proc/PID/status in bytes (VmHWM, VmRSS); nullopt when absent.
std::optional<std::int64_t> StatusBytes(pid_t pid, const std::string& field);

// TCP_USER_TIMEOUT in milliseconds of pid's established TCP connection to
// remotePort, read from a duplicate of its descriptor; nullopt when there
// is no such connection or it cannot be reached.
std::optional<int> UserTimeoutOfConnection(pid_t pid, std::uint16_t remotePort);

// Puts the calling thread into a new network namespace with its loopback
// up, and back into the original one when destroyed. Threads started and
// processes forked from the thread meanwhile stay in the new namespace.
class NetworkNamespace {
 public:
  // nullptr, with the reason in why, when no namespace can be made here.
  static std::unique_ptr<NetworkNamespace> enter(std::string& why);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

 private:
  explicit NetworkNamespace(int home) : home_(home) {}
  int home_;
};

}  // namespace kestrel::testsupport
