// kestrel-devcloud: the reference cloud as a program. `init` writes a demo
// setup, `serve` runs the cloud from it, and the operator commands reach the
// running cloud through its admin endpoint.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devcloud/admin.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/descriptor_limit.hpp"
#include "devcloud/setup.hpp"
#include "link/log.hpp"
#include "link/records.hpp"

namespace devcloud = kestrel::devcloud;

namespace {

// The program shows only each device's last heartbeat and their count; the
// longer history of the library's default serves in-process tests that wait
// for a given heartbeat, and would grow to about half a gigabyte across a
// fleet of a thousand devices.
constexpr std::size_t heartbeatsKept = 16;

constexpr std::int64_t maxServeThreads = 64;

constexpr const char* usageText =
    "Usage: kestrel-devcloud COMMAND [arguments]\n"
    "\n"
    "  init [DIR] [--port N] [--service-port N] [--devices N] [--proxy URL] [--force]\n"
    "        write a demo setup into DIR (default .local/demo): a CA, a server\n"
    "        certificate, one provisioned device and the agent's agent.json;\n"
    "        with --devices, N devices under DIR/devices/0001 and so on; with\n"
    "        --proxy, agents reach the cloud through the HTTP proxy at URL\n"
    "  serve [DIR] [--threads N]\n"
    "        run the cloud from DIR until SIGINT or SIGTERM, on N threads (default 1)\n"
    "  status [DIR]\n"
    "  disable [DIR] [--device ID]\n"
    "  decommission [DIR] [--device ID]\n"
    "  update-targets [--dir DIR] [--device ID] VERSION name=port...\n"
    "        operator actions on the running cloud; without --device they act on\n"
    "        the device that connected last (or the only one)\n";

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--port" -> "8443"; flags map to ""
};

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "kestrel-devcloud: " << problem << "\n\n";
  std::cerr << usageText;
  return 2;
}

// Splits arguments into positional ones and --name[=value] options; the
// named options with values take the next argument when no '=' is given.
std::optional<Args> parse(int argc, char** argv, int from, std::string& problem) {
  static const std::set<std::string> withValue = {
      "--port", "--service-port", "--devices", "--dir", "--device", "--threads", "--proxy"};
  static const std::set<std::string> flags = {"--force"};
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      a.positional.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (flags.count(name) && !value) {
      a.options[name] = "";
    } else if (withValue.count(name)) {
      if (!value) {
        if (i + 1 >= argc) {
          problem = name + " needs a value";
          return std::nullopt;
        }
        value = argv[++i];
      }
      a.options[name] = *value;
    } else {
      problem = "unknown option " + arg;
      return std::nullopt;
    }
  }
  return a;
}

std::optional<std::int64_t> number(const std::string& text, std::int64_t min, std::int64_t max) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

int fail(const std::string& message) {
  std::cerr << "kestrel-devcloud: " << message << "\n";
  return 1;
}

int runInit(const Args& a) {
  if (a.positional.size() > 1) return usage("init takes one directory");
  devcloud::InitOptions o;
  if (!a.positional.empty()) o.dir = a.positional[0];
  if (auto it = a.options.find("--port"); it != a.options.end()) {
    auto p = number(it->second, 1, 65535);
    if (!p) return usage("--port must be 1-65535");
    o.port = static_cast<std::uint16_t>(*p);
  }
  if (auto it = a.options.find("--service-port"); it != a.options.end()) {
    auto p = number(it->second, 1, 65535);
    if (!p) return usage("--service-port must be 1-65535");
    o.servicePort = *p;
  }
  if (auto it = a.options.find("--devices"); it != a.options.end()) {
    auto n = number(it->second, 1, devcloud::maxInitDevices);
    if (!n) return usage("--devices must be 1-" + std::to_string(devcloud::maxInitDevices));
    o.devices = static_cast<int>(*n);
  }
  if (auto it = a.options.find("--proxy"); it != a.options.end()) o.proxyURL = it->second;
  o.force = a.options.count("--force") != 0;
  auto summary = devcloud::InitSetup(o);
  if (!summary) return fail(summary.error().message());
  std::cout << *summary;
  return 0;
}

int runServe(const Args& a) {
  if (a.positional.size() > 1) return usage("serve takes one directory");
  const std::string dir = a.positional.empty() ? ".local/demo" : a.positional[0];
  // One thread, as the agent runs: with two, completions of a relayed
  // connection woke the other thread, which added 20-40 us to a 1-byte
  // round trip through the relay and about 7% to the cloud's CPU per GiB
  // (the whole-path benchmark, both clouds in the same runs). More threads
  // help where the cloud shares its machine with many busy processes, as
  // in the fleet benchmark, where they raise its share of the CPU.
  int threads = 1;
  if (auto it = a.options.find("--threads"); it != a.options.end()) {
    auto n = number(it->second, 1, maxServeThreads);
    if (!n) return usage("--threads must be 1-" + std::to_string(maxServeThreads));
    threads = static_cast<int>(*n);
  }
  auto setup = devcloud::LoadSetup(dir);
  if (!setup) return fail(setup.error().message());

  // Every thread started from here on inherits the blocked signals, so only
  // the sigwait below ever sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto descriptors = devcloud::RaiseDescriptorLimit();
  if (!descriptors) return fail(descriptors.error().message());

  devcloud::Options o;
  o.port = static_cast<std::uint16_t>(setup->state.Port);
  o.threads = threads;
  o.heartbeatHistory = heartbeatsKept;
  o.pki = setup->pki;
  o.state = setup->state;
  o.statePath = setup->statePath;
  auto cloud = devcloud::Cloud::start(std::move(o));
  if (!cloud) return fail(cloud.error().message());
  auto admin = devcloud::AdminServer::start(**cloud, setup->adminToken);
  if (!admin) return fail(admin.error().message());
  if (auto e = devcloud::WriteAdminPort(dir, (*admin)->port())) return fail(e.message());
  for (const auto& d : (*cloud)->status()) {
    kestrel::link::LogLine("Device " + d.deviceId + " (serial number " + d.serialNumber +
                           "): " + d.state);
  }
  kestrel::link::LogLine("Admin endpoint on 127.0.0.1:" + std::to_string((*admin)->port()) +
                         "; operator commands: kestrel-devcloud status|disable|decommission " +
                         dir);

  int received = 0;
  sigwait(&signals, &received);
  kestrel::link::LogLine(std::string("Shutting down on ") +
                         (received == SIGINT ? "SIGINT" : "SIGTERM"));
  (*admin)->stop();
  (*cloud)->stop();
  devcloud::RemoveAdminPort(dir);
  kestrel::link::LogLine("Stopped");
  return 0;
}

int runAction(const std::string& command, const Args& a) {
  std::string dir = ".local/demo";
  devcloud::AdminRequest request;
  if (auto it = a.options.find("--device"); it != a.options.end()) request.DeviceID = it->second;
  std::string method = "POST";
  std::string target = "/admin/" + command;
  if (command == "update-targets") {
    if (auto it = a.options.find("--dir"); it != a.options.end()) dir = it->second;
    if (a.positional.size() < 2) return usage("update-targets needs VERSION and name=port");
    auto version = number(a.positional[0], 1, 9007199254740991);
    if (!version) return usage("VERSION must be 1-9007199254740991");
    request.Version = *version;
    request.Targets.emplace();
    for (std::size_t i = 1; i < a.positional.size(); ++i) {
      const std::string& item = a.positional[i];
      auto eq = item.find('=');
      auto port = eq == std::string::npos ? std::nullopt : number(item.substr(eq + 1), 1, 65535);
      if (!port || eq == 0) return usage("targets are name=port, not " + item);
      (*request.Targets)[item.substr(0, eq)] = *port;
    }
  } else {
    if (a.positional.size() > 1) return usage(command + " takes one directory");
    if (!a.positional.empty()) dir = a.positional[0];
    if (auto it = a.options.find("--dir"); it != a.options.end()) dir = it->second;
    if (command == "status") {
      method = "GET";
      if (a.options.count("--device")) return usage("status takes no --device");
    }
  }
  auto setup = devcloud::LoadSetup(dir);
  if (!setup) return fail(setup.error().message());
  auto port = devcloud::ReadAdminPort(dir);
  if (!port) return fail(port.error().message());
  std::string body = method == "POST" ? kestrel::link::EncodeJSON(request) : std::string();
  auto reply = devcloud::SendAdminRequest(*port, setup->adminToken, method, target, body);
  if (!reply) return fail(reply.error().message());
  (reply->status == 200 ? std::cout : std::cerr) << reply->body;
  return reply->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << usageText;
    return 0;
  }
  std::string problem;
  auto args = parse(argc, argv, 2, problem);
  if (!args) return usage(problem);
  if (command == "init") return runInit(*args);
  if (command == "serve") return runServe(*args);
  if (command == "status" || command == "disable" || command == "decommission" ||
      command == "update-targets") {
    return runAction(command, *args);
  }
  return usage("unknown command " + command);
}
