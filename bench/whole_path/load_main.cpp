// bench_load: the load generator and the service of the whole-path
// benchmark, over plain loopback TCP.
//
//   bench_load serve --port P                 the service (echo, sink, generator)
//   bench_load free-port                      prints a port free on 127.0.0.1 now
//   bench_load wait|push|pull|ping|setup --port ENTRY [...]
//   bench_load memory --port ENTRY --pid PID [--forwards 1,8,128]
//                     [--busy-bytes 100M] [--settle-ms 500]
//                     [--wakeups-with 0,8] [--wakeup-s 60]
// Measurements print one JSON line each; see bench/README.md.
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "command_line.hpp"
#include "service.hpp"

namespace bench = kestrel::bench;

namespace {

// The defaults quoted in this text are written separately in the code that reads the options, here
// and in runMeasurement, so change both together.
const bench::Program program{
    "bench_load",
    "usage: bench_load serve --port P\n"
    "       bench_load free-port\n"
    "       bench_load wait  --port ENTRY [--timeout-s 30]\n"
    "       bench_load push|pull --port ENTRY --bytes 1G [--watch name=PID]... "
    "[--watch-tree name=PID]...\n"
    "       bench_load ping  --port ENTRY [--count 2000] [--warmup 100]\n"
    "       bench_load setup --port ENTRY [--count 200]\n"
    "       bench_load memory --port ENTRY --pid PID [--forwards 1,8,128] [--busy-bytes 100M]\n"
    "                         [--settle-ms 500] [--wakeups-with 0,8] [--wakeup-s 60]\n"
    "every measuring command also takes --path NAME and --round N to label its JSON line\n"};

// Parses a comma-separated list into strictly increasing counts from `least` to 4096. "1,8,128" is
// accepted; "8,1", "8,8" and "1,,8" are not. The order matters because the memory run only adds
// forwards between steps and could not go back down to a smaller count.
std::optional<std::vector<int>> forwardCounts(const std::string& text, long least = 1) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    long n = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || n < least || n > 4096) return std::nullopt;
    if (!out.empty() && n <= out.back()) return std::nullopt;
    out.push_back(static_cast<int>(n));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Port 0 is allowed here, unlike in the measuring commands, because serveLoopback prints the port
// that was really bound.
int serve(const bench::Options& o) {
  std::string error;
  auto port = o.integer("port", std::nullopt, 0, 65535, error);
  if (!port) return program.usage(error);
  return bench::serveLoopback(program, static_cast<std::uint16_t>(*port), [](bench::UniqueFd fd) {
    return std::make_unique<bench::TcpConnection>(std::move(fd));
  });
}

// The listener closes on return, so the number is not reserved and another process may take it
// before it is used.
int freePort(const bench::Options&) {
  std::string error;
  auto listener = bench::listenLoopback(0, error);
  if (!listener) return program.fail(error);
  std::cout << bench::localPort(listener.get()) << "\n";
  return 0;
}

// Fills a MemoryPlan from the options, leaving the plan's own forwards, busyBytes and wakeupsWith
// in place where none are given. Every numeric option is checked before the plan is changed.
int memory(const bench::Options& o) {
  std::string error;
  bench::MemoryPlan plan;
  auto port = o.integer("port", std::nullopt, 1, 65535, error);
  auto pid = o.integer("pid", std::nullopt, 1, 1 << 30, error);
  // size() refuses zero, so `--busy-bytes 0` is a usage error and does not skip the busy step.
  auto busy = o.get("busy-bytes") ? o.size("busy-bytes", std::nullopt, error)
                                  : std::optional<std::uint64_t>(plan.busyBytes);
  auto settle = o.integer("settle-ms", 500, 0, 60000, error);
  // Zero is valid here and turns the wake-up counting off.
  auto window = o.integer("wakeup-s", 60, 0, 3600, error);
  if (!port || !pid || !busy || !settle || !window) return program.usage(error);
  if (auto text = o.get("forwards")) {
    auto counts = forwardCounts(*text);
    if (!counts) return program.usage("--forwards takes increasing counts such as 1,8,128");
    plan.forwards = *counts;
  }
  if (auto text = o.get("wakeups-with")) {
    // The lower limit is 0 because 0 names the idle step, at which no forward is open.
    auto counts = forwardCounts(*text, 0);
    if (!counts) return program.usage("--wakeups-with takes increasing counts such as 0,8");
    plan.wakeupsWith = *counts;
  }
  // The ranges checked above make the narrowing casts below keep their values.
  plan.wakeupWindow = std::chrono::seconds(*window);
  plan.port = static_cast<std::uint16_t>(*port);
  plan.pid = static_cast<pid_t>(*pid);
  plan.busyBytes = *busy;
  plan.settle = std::chrono::milliseconds(*settle);
  return bench::report(o, bench::memory(plan));
}

// Supplies plain TCP as the transport; the TcpConnection pointer converts to the Connection
// pointer that DialTo promises.
int measure(const std::string& command, const bench::Options& o) {
  return bench::runMeasurement(command, o,
                               [](std::uint16_t port, std::chrono::milliseconds timeout,
                                  std::string& e) -> std::unique_ptr<bench::Connection> {
                                 return bench::dialLoopback(port, timeout, e);
                               });
}

}  // namespace

// The commands in this table run directly with the parsed options; measure receives the shared
// measuring commands.
int main(int argc, char** argv) {
  return bench::runProgram(program, argc, argv,
                           {{"serve", serve}, {"free-port", freePort}, {"memory", memory}},
                           measure);
}
