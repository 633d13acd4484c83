/*
 * Turns argv into named options, runs the command they ask for and reports the result. runProgram
 * takes argv[1] as the command, parses the rest into Options and looks among the program's own
 * commands before the measurements. runMeasurement checks ranges, binds port and timeout into a
 * Dialer, and passes the resulting Outcome to report, whose return value is the exit status.
 * Option problems come back as an empty optional plus an `error` string and end in status 2.
 * serveLoopback is the other side: it listens, prints its port and stays in the service loop.
 */
#include "command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kestrel::bench {

using namespace std::chrono_literals;

// Accepts `--name value` and `--name=value`. In the first form the next argument is the value
// whatever it looks like, so `--port --path x` stores "--path" as the port and then fails on x.
std::optional<Options> Options::parse(int argc, char** argv, int from, std::string& error) {
  Options o;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg.size() < 3) {
      error = "unexpected argument " + arg;
      return std::nullopt;
    }
    // In `--bytes=1G` the sign is at position 7, so the name is the 5 characters from position 2.
    // Later = signs stay in the value, which `--watch=name=PID` relies on.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      o.values_.emplace(arg.substr(2, eq - 2), arg.substr(eq + 1));
      continue;
    }
    if (i + 1 >= argc) {
      error = arg + " needs a value";
      return std::nullopt;
    }
    o.values_.emplace(arg.substr(2), argv[++i]);
  }
  return o;
}

// A multimap keeps equal keys in insertion order, so the last one given wins: `--count 5 --count
// 9` yields 9.
std::optional<std::string> Options::get(const std::string& name) const {
  auto [from, to] = values_.equal_range(name);
  if (from == to) return std::nullopt;
  return std::prev(to)->second;
}

std::vector<std::string> Options::all(const std::string& name) const {
  std::vector<std::string> out;
  auto [from, to] = values_.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

// 64M becomes 64 * 1048576 = 67108864. Signs, spaces, fractions and a bare suffix such as "G" give
// nullopt; a plain 0 is returned as 0 and left to the caller.
std::optional<std::uint64_t> parseSize(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'k':
    case 'K': unit = 1ull << 10; break;
    case 'm':
    case 'M': unit = 1ull << 20; break;
    case 'g':
    case 'G': unit = 1ull << 30; break;
    default: break;
  }
  if (unit != 1) digits.pop_back();
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n * unit;
}

// An absent option returns the fallback, and error is set only if there is none. Zero is refused
// like malformed text.
std::optional<std::uint64_t> Options::size(const std::string& name,
                                           std::optional<std::uint64_t> fallback,
                                           std::string& error) const {
  auto text = get(name);
  if (!text) {
    if (!fallback) error = "--" + name + " is required";
    return fallback;
  }
  auto n = parseSize(*text);
  if (!n || *n == 0) error = "--" + name + " must be a size such as 1G, 64M or 4096";
  return n && *n > 0 ? n : std::nullopt;
}

// The range applies to a given value, not to the fallback. strtol clamps huge text to LONG_MAX,
// which the upper limits used in this program then reject.
std::optional<long> Options::integer(const std::string& name, std::optional<long> fallback,
                                     long min, long max, std::string& error) const {
  auto text = get(name);
  if (!text) {
    if (!fallback) error = "--" + name + " is required";
    return fallback;
  }
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  // Empty text needs its own test: strtol reads it as 0 with end at the terminator, so `--warmup=`
  // would otherwise pass where min is 0.
  if (text->empty() || *end != '\0' || v < min || v > max) {
    error = "--" + name + " must be " + std::to_string(min) + "-" + std::to_string(max);
    return std::nullopt;
  }
  return v;
}

// Keep these names in step with the branches of runMeasurement: runProgram refuses a command that
// is absent here before it gets that far.
bool isMeasurement(const std::string& command) {
  return command == "wait" || command == "push" || command == "pull" || command == "ping" ||
         command == "setup";
}

// A failure also prints its JSON line, with `failed` in place of `result`, and repeats the message
// on stderr for a person to read. endl flushes, so a reader on a pipe gets the line at once.
int report(const Options& options, const Outcome& outcome) {
  JsonObject line;
  line.string("path", options.get("path").value_or(""));
  if (auto round = options.get("round")) line.string("round", *round);
  if (const auto* failed = std::get_if<Failed>(&outcome)) {
    line.string("failed", failed->what);
    std::cerr << options.get("path").value_or("measurement") << ": " << failed->what << "\n";
  } else {
    line.object("result", std::get<JsonObject>(outcome));
  }
  std::cout << line.text() << std::endl;
  return std::holds_alternative<Failed>(outcome) ? 1 : 0;
}

namespace {

// --watch name=PID, or --watch-tree name=PID for a process and its descendants.
std::optional<std::vector<Watch>> watches(const Options& options, std::string& error) {
  std::vector<Watch> out;
  for (const char* option : {"watch", "watch-tree"}) {
    for (const auto& item : options.all(option)) {
      auto eq = item.find('=');
      char* end = nullptr;
      long pid = eq == std::string::npos ? 0 : std::strtol(item.c_str() + eq + 1, &end, 10);
      // Without a = sign pid is 0 and end is still null, so the pid test has to come before *end
      // is read. This also refuses "=12", "proxy=" and "proxy=12x".
      if (eq == 0 || pid <= 0 || *end != '\0') {
        error = std::string("--") + option + " takes name=PID, not " + item;
        return std::nullopt;
      }
      out.push_back(
          Watch{item.substr(0, eq), static_cast<pid_t>(pid), std::string(option) == "watch-tree"});
    }
  }
  return out;
}

}  // namespace

int runMeasurement(const std::string& command, const Options& options, const DialTo& dialTo) {
  std::string error;
  auto bad = [&error] {
    std::cerr << "bad command line: " << error << "\n";
    return 2;
  };
  auto port = options.integer("port", std::nullopt, 1, 65535, error);
  auto timeoutS = options.integer("io-timeout-s", 60, 1, 3600, error);
  // Both options are read before either is tested, so when both are bad the message is the one
  // written last.
  if (!port || !timeoutS) return bad();
  const auto timeout = std::chrono::milliseconds(*timeoutS * 1000);
  // dialTo is held by reference, so this dialer must not outlive the call. The port was checked to
  // be 1-65535, so the cast keeps its value.
  const Dialer dial = [&dialTo, p = static_cast<std::uint16_t>(*port), timeout](std::string& e) {
    return dialTo(p, timeout, e);
  };

  if (command == "wait") {
    auto seconds = options.integer("timeout-s", 30, 1, 600, error);
    if (!seconds) return bad();
    return report(options, waitForEcho(dial, std::chrono::milliseconds(*seconds * 1000)));
  }
  if (command == "push" || command == "pull") {
    auto bytes = options.size("bytes", std::nullopt, error);
    auto watched = watches(options, error);
    if (!bytes || !watched) return bad();
    return report(options,
                  command == "push" ? push(dial, *bytes, *watched) : pull(dial, *bytes, *watched));
  }
  if (command == "ping") {
    auto count = options.integer("count", 2000, 1, 1000000, error);
    auto warmup = options.integer("warmup", 100, 0, 1000000, error);
    if (!count || !warmup) return bad();
    return report(options, pingPong(dial, static_cast<int>(*count), static_cast<int>(*warmup)));
  }
  if (command == "setup") {
    auto count = options.integer("count", 200, 1, 100000, error);
    if (!count) return bad();
    return report(options, setupTimes(dial, static_cast<int>(*count)));
  }
  error = "unknown command " + command;
  return bad();
}

int Program::usage(const std::string& problem) const {
  if (!problem.empty()) std::cerr << name << ": " << problem << "\n";
  std::cerr << usageText;
  return 2;
}

int Program::fail(const std::string& error) const {
  std::cerr << name << ": " << error << "\n";
  return 1;
}

// An entry in `own` with a measurement's name would hide that measurement. Help is recognised only
// as the first argument: `ping --help` is parsed as an option that lacks its value.
int runProgram(const Program& program, int argc, char** argv,
               const std::map<std::string, Command>& own, const Measure& measure) {
  if (argc < 2) return program.usage("");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::cout << program.usageText;
    return 0;
  }
  std::string error;
  auto options = Options::parse(argc, argv, 2, error);
  if (!options) return program.usage(error);
  if (auto it = own.find(command); it != own.end()) return it->second(*options);
  if (!isMeasurement(command)) return program.usage("unknown command " + command);
  return measure(command, *options);
}

int serveLoopback(const Program& program, std::uint16_t port, Accept accept) {
  std::string error;
  auto listener = listenLoopback(port, error);
  if (!listener) return program.fail(error);
  // The socket is already listening here, so a client that dials as soon as it reads the flushed
  // port waits in the backlog until the service accepts it.
  std::cout << localPort(listener.get()) << std::endl;
  // If tuning fails, the UniqueFd parameter closes the socket as the lambda returns; otherwise
  // ownership passes on to the transport's accept.
  runService(std::move(listener),
             [accept = std::move(accept)](UniqueFd fd) -> std::unique_ptr<Connection> {
               // Generous: idle forwards wait here while the benchmark measures memory.
               if (!tuneLoopbackSocket(fd.get(), 600s)) return nullptr;
               return accept(std::move(fd));
             });
  return 1;
}

}  // namespace kestrel::bench
