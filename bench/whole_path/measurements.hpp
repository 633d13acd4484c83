// The measurements the load generator makes on one path (direct TCP, the
// TLS pair, ssh -R or the relay), each ending in one JSON line or in the
// reason the path failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "connection.hpp"
#include "json_line.hpp"
#include "proc_stats.hpp"

namespace kestrel::bench {

// Opens a connection at the path's entry.
using Dialer = std::function<std::unique_ptr<Connection>(std::string& error)>;

struct Failed {
  std::string what;
};
using Outcome = std::variant<JsonObject, Failed>;

// Retries an echo through the path until one succeeds or `timeout` passes.
Outcome waitForEcho(const Dialer& dial, std::chrono::milliseconds timeout);

// `bytes` from the client to the service (push) or back (pull), timed from
// the service's ready byte to the last byte, so the setup of the path is not
// counted; the CPU seconds of each watched process (and of this one, as
// "self") over the same span.
Outcome push(const Dialer& dial, std::uint64_t bytes, const std::vector<Watch>& watches);
Outcome pull(const Dialer& dial, std::uint64_t bytes, const std::vector<Watch>& watches);

// Round trips of one byte on one echo connection, in microseconds.
Outcome pingPong(const Dialer& dial, int count, int warmup);

// From the start of connect to the first echoed byte, in milliseconds, over
// `count` fresh connections.
Outcome setupTimes(const Dialer& dial, int count);

struct MemoryPlan {
  std::uint16_t port = 0;  // the path's entry (plain TCP)
  pid_t pid = 0;           // the device-side process measured
  std::vector<int> forwards{1, 8, 128};
  std::uint64_t busyBytes = 100 << 20;  // moved each way, spread over the open forwards
  std::chrono::milliseconds settle{500};
  std::chrono::milliseconds closeTimeout{20000};
  // With these numbers of idle forwards open (0: idle), the process's
  // context switches are counted over wakeupWindow; 0 s counts none.
  std::vector<int> wakeupsWith{0, 8};
  std::chrono::seconds wakeupWindow{0};
};

// RSS and PSS of the device-side process idle, with each number of idle
// forwards open (one byte echoed on each), after busyBytes moved each way
// through them, and after they all close; and how often it wakes up idle
// and with some idle forwards open.
Outcome memory(const MemoryPlan& plan);

}  // namespace kestrel::bench
