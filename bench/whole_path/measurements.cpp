/*
 * Measures a forwarding path from its entry port: echo latency, setup time, bulk throughput, and
 * the memory and wake-ups of the process that carries it. Each connection first completes a
 * handshake through openEcho or openTransfer, so a path that accepts but does not deliver is
 * caught before a result is counted. Transfers take CPU samples around the timed stretch and check
 * the bytes against the shared Pattern. A measurement returns either a JsonObject or a Failed with
 * the reason; memory() runs a fixed sequence of steps, because later ones compare with the idle
 * level recorded first.
 */
#include "measurements.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "protocol.hpp"

namespace kestrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Size of the receive buffers, and the most a busy forward sends in one call.
constexpr std::size_t readBytes = 256 * 1024;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Connects and completes the echo handshake: one byte there and back.
std::unique_ptr<Connection> openEcho(const Dialer& dial, std::string& error) {
  auto c = dial(error);
  if (!c) return nullptr;
  char back = 0;
  // A successful connect shows only that something accepts at the entry. Getting the mode byte
  // back shows that data passes both ways and leaves the stream ready for more echoes.
  if (!c->writeAll(&modeEcho, 1) || !c->readExactly(&back, 1)) {
    error = "no echo through the path";
    return nullptr;
  }
  if (back != modeEcho) {
    error = "unexpected echo byte";
    return nullptr;
  }
  return c;
}

// Connects, names the mode and count, and waits for the service's ready byte.
std::unique_ptr<Connection> openTransfer(const Dialer& dial, char mode, std::uint64_t bytes,
                                         std::string& error) {
  auto c = dial(error);
  if (!c) return nullptr;
  unsigned char header[headerBytes];
  encodeHeader(Header{mode, bytes}, header);
  // Waiting for this byte keeps connection setup out of the transfer time, since push and pull
  // start their clocks after this function returns.
  char ready = 0;
  if (!c->writeAll(header, sizeof header) || !c->readExactly(&ready, 1) || ready != replyReady) {
    error = "the service did not answer through the path";
    return nullptr;
  }
  return c;
}

// Positions match the watch list, with one extra entry at the end. -1 marks a process whose CPU
// time could not be read.
struct CpuSample {
  std::vector<double> seconds;  // per watch, then this process
};

CpuSample sampleCpu(const std::vector<Watch>& watches) {
  CpuSample s;
  for (const auto& w : watches) s.seconds.push_back(cpuSeconds(w).value_or(-1));
  s.seconds.push_back(cpuSeconds(::getpid()).value_or(-1));
  return s;
}

// The loop runs one past the watches to reach this process: with two watches, indexes 0 and 1
// carry their names and 2 is "self". A process that lacks either reading is left out, so it does
// not show a false difference.
JsonObject cpuDelta(const std::vector<Watch>& watches, const CpuSample& a, const CpuSample& b) {
  JsonObject cpu;
  for (std::size_t i = 0; i <= watches.size(); ++i) {
    const std::string name = i < watches.size() ? watches[i].name : "self";
    if (a.seconds[i] >= 0 && b.seconds[i] >= 0) cpu.number(name, b.seconds[i] - a.seconds[i]);
  }
  return cpu;
}

// The rate uses decimal megabytes: 1G is 1073741824 bytes, so a transfer of 2 s gives about 536.9.
JsonObject transferLine(const char* kind, std::uint64_t bytes, double seconds, JsonObject cpu) {
  JsonObject line;
  line.string("kind", kind)
      .integer("bytes", static_cast<long long>(bytes))
      .number("seconds", seconds)
      .number("mb_per_s", static_cast<double>(bytes) / seconds / 1e6)
      .object("cpu_s", cpu);
  return line;
}

// Takes a copy because it sorts. The result is always one of the samples, never an average: the
// median of 4 is the 2nd smallest. p = 0 computes rank 0, raised to 1 for the minimum, and p = 100
// gives the maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank: p99 of 200 samples is the 198th smallest.
  auto rank =
      static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(v.size()))));
  return v[std::min(rank, v.size()) - 1];
}

JsonObject summary(const std::vector<double>& samples) {
  JsonObject s;
  s.number("median", percentile(samples, 50))
      .number("p99", percentile(samples, 99))
      .number("min", percentile(samples, 0))
      .number("max", percentile(samples, 100));
  return s;
}

}  // namespace

// Retries until one echo succeeds. The deadline is tested only before an attempt, so an attempt
// that stalls can run past it by as much as the dialer's own timeout.
Outcome waitForEcho(const Dialer& dial, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string error;
  int attempts = 0;
  while (Clock::now() < deadline) {
    ++attempts;
    // The probe connection is a temporary and closes as soon as this condition has been evaluated.
    if (openEcho(dial, error)) {
      JsonObject line;
      line.string("kind", "wait").integer("attempts", attempts);
      return line;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The reason given is that of the last failed attempt.
  return Failed{"no echo within " + std::to_string(timeout.count()) + " ms: " + error};
}

// Sends `bytes` of the pattern and stops the clock at the service's receipt.
Outcome push(const Dialer& dial, std::uint64_t bytes, const std::vector<Watch>& watches) {
  std::string error;
  auto c = openTransfer(dial, modeSink, bytes, error);
  if (!c) return Failed{error};
  const Pattern& pattern = Pattern::get();
  const auto before = sampleCpu(watches);
  const auto t0 = Clock::now();
  for (std::uint64_t sent = 0; sent < bytes;) {
    // A write is cut at the end of the pattern's run or at the end of the transfer, whichever
    // comes first.
    auto run =
        static_cast<std::size_t>(std::min<std::uint64_t>(pattern.runFrom(sent), bytes - sent));
    if (!c->writeAll(pattern.at(sent), run)) {
      // Counts completed runs; part of the failed one may have gone out too.
      return Failed{"push stopped after " + std::to_string(sent) + " bytes"};
    }
    sent += run;
  }
  char reply = 0;
  // Finished writes only mean that the local kernel took the data. The receipt belongs in the
  // timed part because it shows that the service has read it.
  if (!c->readExactly(&reply, 1)) return Failed{"no receipt from the service"};
  const double seconds = secondsSince(t0);
  // Sampled after the clock is read, so the time spent looking up CPU use does not lower the
  // throughput.
  const auto after = sampleCpu(watches);
  if (reply != replyReceived) return Failed{"the service received corrupted bytes"};
  return transferLine("push", bytes, seconds, cpuDelta(watches, before, after));
}

// Receives `bytes` from the service. The pattern check runs inside the timed loop, so its cost is
// part of both the seconds and the "self" CPU time.
Outcome pull(const Dialer& dial, std::uint64_t bytes, const std::vector<Watch>& watches) {
  std::string error;
  auto c = openTransfer(dial, modeGenerate, bytes, error);
  if (!c) return Failed{error};
  const Pattern& pattern = Pattern::get();
  std::vector<char> buffer(readBytes);
  const auto before = sampleCpu(watches);
  const auto t0 = Clock::now();
  bool intact = true;
  for (std::uint64_t got = 0; got < bytes;) {
    // Capped at what is still due, so got ends exactly at bytes.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - got));
    long n = c->readSome(buffer.data(), want);
    if (n <= 0) return Failed{"pull stopped after " + std::to_string(got) + " bytes"};
    // The check needs the offset of the first byte in the buffer, so it comes before got moves on.
    // After a mismatch further checks are skipped, but the transfer is read to its end before the
    // failure is returned.
    intact = intact && pattern.matches(got, buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  const double seconds = secondsSince(t0);
  const auto after = sampleCpu(watches);
  if (!intact) return Failed{"corrupted bytes from the service"};
  return transferLine("pull", bytes, seconds, cpuDelta(watches, before, after));
}

// Times one-byte round trips over a single connection, one at a time. The first `warmup` trips are
// checked but not recorded, so the samples hold exactly `count` values, in the order measured.
Outcome pingPong(const Dialer& dial, int count, int warmup) {
  std::string error;
  auto c = openEcho(dial, error);
  if (!c) return Failed{error};
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    // Changing the letter on each trip exposes a late or repeated byte: trip 27 sends 'b', the
    // trip before it 'a'.
    const char out = static_cast<char>('a' + i % 26);
    char back = 0;
    const auto t0 = Clock::now();
    if (!c->writeAll(&out, 1) || !c->readExactly(&back, 1)) {
      return Failed{"echo stopped after " + std::to_string(i) + " round trips"};
    }
    const double us = secondsSince(t0) * 1e6;
    if (back != out) return Failed{"wrong byte echoed"};
    if (i >= warmup) micros.push_back(us);
  }
  JsonObject line;
  line.string("kind", "ping").object("us", summary(micros)).numbers("samples_us", micros);
  return line;
}

// A sample covers the dial and the first echo, so it includes whatever the path does before data
// can flow.
Outcome setupTimes(const Dialer& dial, int count) {
  std::vector<double> millis;
  for (int i = 0; i < count; ++i) {
    std::string error;
    const auto t0 = Clock::now();
    auto c = openEcho(dial, error);
    // Read before c goes out of scope, so closing the connection is not part of the sample.
    const double ms = secondsSince(t0) * 1e3;
    if (!c) return Failed{"connect " + std::to_string(i + 1) + ": " + error};
    millis.push_back(ms);
  }
  JsonObject line;
  line.string("kind", "setup").object("ms", summary(millis)).numbers("samples_ms", millis);
  return line;
}

namespace {

JsonObject memoryStep(const char* step, int forwards, const Memory& m, int descriptors) {
  JsonObject s;
  s.string("step", step)
      .integer("forwards", forwards)
      .integer("rss_kib", m.rssKiB)
      .integer("pss_kib", m.pssKiB)
      .integer("pss_anon_kib", m.pssAnonKiB)
      .integer("pss_file_kib", m.pssFileKiB)
      .integer("anonymous_kib", m.anonymousKiB)
      .integer("fds", descriptors);
  return s;
}

// Waits until pid holds no more descriptors than `idle`: its forwards are gone.
bool waitForDescriptors(pid_t pid, int idle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int n = openDescriptors(pid);
    // A negative count means the process could not be read and must not pass for released.
    if (n >= 0 && n <= idle) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Every open forward echoes its share of `bytes`, all at once; what comes
// back is checked against what went out.
std::string busy(const std::vector<std::unique_ptr<Connection>>& forwards, std::uint64_t bytes) {
  // Progress of one forward. Sending and receiving advance separately because echoes return while
  // later bytes are still going out.
  struct Flow {
    int fd;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
  };
  // Rounds up so that the shares cover bytes: 100 bytes over 8 forwards is (100 + 7) / 8 = 13
  // each, 104 in all. Requires at least one forward, or this divides by zero; memory() checks that
  // first.
  const std::uint64_t each =
      std::max<std::uint64_t>(1, (bytes + forwards.size() - 1) / forwards.size());
  std::vector<Flow> flows;
  // One thread serves all forwards, so no call may block. A blocking send into a full path would
  // also stop the reads that could empty it.
  for (const auto& c : forwards) {
    ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
    flows.push_back(Flow{c->fd()});
  }
  const Pattern& pattern = Pattern::get();
  std::vector<char> buffer(readBytes);
  std::string problem;
  // open counts forwards still owed echoes; a problem on any one of them ends the whole run.
  for (std::size_t open = flows.size(); open > 0 && problem.empty();) {
    // fds and of are filled in step, so of[i] is the flow behind fds[i]. The pointers stay valid
    // because flows no longer grows.
    std::vector<pollfd> fds;
    std::vector<Flow*> of;
    for (auto& f : flows) {
      if (f.received == each) continue;
      // POLLOUT is dropped once a flow has sent its share; a writable socket would otherwise make
      // poll return at once, over and over.
      fds.push_back(pollfd{f.fd, static_cast<short>(POLLIN | (f.sent < each ? POLLOUT : 0)), 0});
      of.push_back(&f);
    }
    int ready = ::poll(fds.data(), fds.size(), 60000);
    if (ready <= 0) {
      problem = ready == 0 ? "busy forwards stalled for 60 s" : "poll failed";
      break;
    }
    for (std::size_t i = 0; i < fds.size() && problem.empty(); ++i) {
      Flow& f = *of[i];
      if ((fds[i].revents & POLLOUT) && f.sent < each) {
        auto run = static_cast<std::size_t>(
            std::min<std::uint64_t>({pattern.runFrom(f.sent), each - f.sent, readBytes}));
        ssize_t n = ::send(f.fd, pattern.at(f.sent), run, MSG_NOSIGNAL);
        if (n > 0) f.sent += static_cast<std::uint64_t>(n);
        // EAGAIN and EINTR leave the counters alone, and the next poll round tries again.
        if (n < 0 && errno != EAGAIN && errno != EINTR) problem = "a busy forward failed on send";
      }
      // Hang-ups and errors go to recv as well, which turns them into a result that can be
      // reported or into the last unread bytes.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        // At least 1, since finished flows are not polled. A recv result of 0 can therefore only
        // mean that the peer closed.
        auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), each - f.received));
        ssize_t n = ::recv(f.fd, buffer.data(), want, 0);
        if (n == 0) problem = "a busy forward was closed";
        if (n < 0 && errno != EAGAIN && errno != EINTR)
          problem = "a busy forward failed on receive";
        if (n > 0) {
          if (!pattern.matches(f.received, buffer.data(), static_cast<std::size_t>(n))) {
            problem = "a busy forward echoed corrupted bytes";
          }
          f.received += static_cast<std::uint64_t>(n);
          if (f.received == each) --open;
        }
      }
    }
  }
  // Reached on success and on failure alike, so the connections go back to their blocking mode
  // with timeouts.
  for (const auto& c : forwards) ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) & ~O_NONBLOCK);
  return problem;
}

}  // namespace

// Records the process at pid cold, idle after one warm-up forward, with each planned number of
// forwards open, after traffic, and after closing. An unreadable process or a failed forward ends
// the run without partial results.
Outcome memory(const MemoryPlan& plan) {
  const Dialer dial = [&plan](std::string& error) -> std::unique_ptr<Connection> {
    return dialLoopback(plan.port, 30s, error);
  };
  std::vector<JsonObject> steps;
  // Appends a step, or returns false when the process's memory cannot be read.
  auto measure = [&](const char* step, int forwards) -> bool {
    auto m = memoryOf(plan.pid);
    if (!m) return false;
    steps.push_back(memoryStep(step, forwards, *m, openDescriptors(plan.pid)));
    return true;
  };
  const auto missing = Failed{"cannot read /proc/" + std::to_string(plan.pid) + "/smaps_rollup"};
  // Adds the wake-ups over the window to the last step when it is one of
  // plan.wakeupsWith; false when the process went away.
  auto countWakeups = [&](int forwards) -> bool {
    if (plan.wakeupWindow.count() == 0 ||
        std::find(plan.wakeupsWith.begin(), plan.wakeupsWith.end(), forwards) ==
            plan.wakeupsWith.end()) {
      return true;
    }
    // Blocks for the whole window with the forwards left quiet. The rate uses the time that really
    // passed: 30 switches in 60 s give 30 per minute, in 30 s they give 60.
    auto before = contextSwitches(plan.pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(plan.wakeupWindow);
    auto after = contextSwitches(plan.pid);
    if (!before || !after) return false;
    const double seconds = secondsSince(t0);
    // Adds to the newest step, so this has to run right after the measure() call it belongs to.
    steps.back()
        .number("wakeup_s", seconds)
        .integer("wakeups", *after - *before)
        .number("wakeups_per_min", static_cast<double>(*after - *before) * 60.0 / seconds);
    return true;
  };

  // Taken before the first connection, this count is the level that both later waits compare with.
  const int idleDescriptors = openDescriptors(plan.pid);
  if (!measure("idle-cold", 0)) return missing;
  // One forward first, so that code and data touched once per process
  // count as the idle level, not as the first forward's cost.
  std::string error;
  {
    // The inner scope closes this forward before the idle step is measured.
    auto first = openEcho(dial, error);
    if (!first) return Failed{"warm-up forward: " + error};
  }
  // The result is not used: a timeout here only means that the idle step may still include the
  // warm-up forward.
  waitForDescriptors(plan.pid, idleDescriptors, plan.closeTimeout);
  std::this_thread::sleep_for(plan.settle);
  if (!measure("idle", 0) || !countWakeups(0)) return missing;

  std::vector<std::unique_ptr<Connection>> open;
  // Forwards stay open from one target to the next, so 1, 8, 128 opens 1, then 7, then 120 more.
  for (int target : plan.forwards) {
    while (static_cast<int>(open.size()) < target) {
      auto c = openEcho(dial, error);
      if (!c) return Failed{"forward " + std::to_string(open.size() + 1) + ": " + error};
      open.push_back(std::move(c));
    }
    std::this_thread::sleep_for(plan.settle);
    if (!measure("open", target) || !countWakeups(target)) return missing;
  }
  // Traffic runs once, over the largest set of forwards, and memory is read after it has settled.
  if (!open.empty() && plan.busyBytes > 0) {
    if (auto problem = busy(open, plan.busyBytes); !problem.empty()) return Failed{problem};
    std::this_thread::sleep_for(plan.settle);
    if (!measure("busy", static_cast<int>(open.size()))) return missing;
  }
  open.clear();
  // The clock starts after the local ends are closed, so waited is the time the process takes to
  // drop its descriptors.
  const auto t0 = Clock::now();
  // Running out of time is not a failure; it is reported as descriptors_released false, and the
  // closing step is still measured.
  const bool released = waitForDescriptors(plan.pid, idleDescriptors, plan.closeTimeout);
  const double waited = secondsSince(t0);
  std::this_thread::sleep_for(plan.settle);
  if (!measure("closed", 0)) return missing;

  JsonObject line;
  line.string("kind", "memory")
      .integer("pid", plan.pid)
      .integer("busy_bytes_each_way", static_cast<long long>(plan.busyBytes))
      .boolean("descriptors_released", released)
      .number("release_wait_s", waited)
      .objects("steps", steps);
  return line;
}

}  // namespace kestrel::bench
