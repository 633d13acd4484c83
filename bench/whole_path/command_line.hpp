// The command line shared by bench_load and bench_tls: `PROGRAM COMMAND
// --name value ...`, the measuring commands both of them run, and the
// service both of them serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "measurements.hpp"
#include "service.hpp"

namespace kestrel::bench {

class Options {
 public:
  // Every option takes a value; an option may be given more than once.
  static std::optional<Options> parse(int argc, char** argv, int from, std::string& error);

  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;

  // The value of a required or defaulted option, or an explanation in `error`.
  std::optional<std::uint64_t> size(const std::string& name, std::optional<std::uint64_t> fallback,
                                    std::string& error) const;
  std::optional<long> integer(const std::string& name, std::optional<long> fallback, long min,
                              long max, std::string& error) const;

 private:
  std::multimap<std::string, std::string> values_;
};

// "1G", "64M", "100k" (binary multiples) or a plain count of bytes.
std::optional<std::uint64_t> parseSize(const std::string& text);

// Connects to 127.0.0.1:port through the program's transport.
using DialTo = std::function<std::unique_ptr<Connection>(
    std::uint16_t port, std::chrono::milliseconds timeout, std::string& error)>;

// Runs wait, push, pull, ping or setup and prints its JSON line; returns the
// exit status (2 for a bad command line, 1 for a failed measurement).
int runMeasurement(const std::string& command, const Options& options, const DialTo& dialTo);

// Prints an outcome as one JSON line labelled with --path and --round.
int report(const Options& options, const Outcome& outcome);

bool isMeasurement(const std::string& command);

// One of the programs: its name, which begins every message it prints, and
// its usage text.
struct Program {
  const char* name;
  const char* usageText;

  // Prints the problem, when there is one, and the usage; returns 2.
  int usage(const std::string& problem) const;
  // Prints the error; returns 1.
  int fail(const std::string& error) const;
};

// A command of the program's own, beside the measurements; returns the exit status.
using Command = std::function<int(const Options& options)>;
// Runs a measurement with the program's transport; returns the exit status.
using Measure = std::function<int(const std::string& command, const Options& options)>;

// The program's main: -h or --help prints the usage; otherwise the options
// after the command are parsed and the command runs, one of `own` or a
// measurement.
int runProgram(const Program& program, int argc, char** argv,
               const std::map<std::string, Command>& own, const Measure& measure);

// Serves the benchmark's service on 127.0.0.1:port (0: any free port),
// after printing the port it listens on. Each accepted socket is tuned for
// loopback and then made a connection by accept. Returns only on failure.
int serveLoopback(const Program& program, std::uint16_t port, Accept accept);

}  // namespace kestrel::bench
