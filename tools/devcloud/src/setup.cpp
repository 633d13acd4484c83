// Writing and reading a demo setup directory.
#include "devcloud/setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "devcloud/provisioning.hpp"
#include "devcloud/secrets.hpp"
#include "link/files.hpp"
#include "link/proxy.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {
namespace {

// The files a previous run of the agent may have left in its state
// directory; they belong to the old CA and would be refused by the new one.
constexpr std::string_view agentStateFiles[] = {"identity.json",      "device.key",
                                                "device.csr",         "device.pem",
                                                "target-policy.json", "stopped.json"};

// The content of serve.json. The field is wider than a port so that an out-of-range number in the
// file reaches the range check in ReadAdminPort unwrapped.
struct ServeInfo {
  std::int64_t AdminPort = 0;
};

constexpr auto jsonFields(link::json::Tag<ServeInfo>) {
  return std::tuple{link::json::Field("adminPort", &ServeInfo::AdminPort)};
}

// Whether 127.0.0.1:port can be bound now; port 0 asks for any free port.
std::optional<std::uint16_t> bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::uint16_t> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // Replaces addr with the address really bound, which is how the system's choice for port 0
    // becomes known.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      out = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  // The socket is closed by now, so the port was free a moment ago but is not reserved; another
  // process may still take it before the cloud starts.
  return out;
}

}  // namespace

std::string SetupFile(const std::string& dir, std::string_view name) {
  return link::JoinPath(dir, name);
}

namespace {

// Where the agent of a device provisioned in deviceDir keeps its state.
std::string agentStateDir(const std::string& deviceDir) { return SetupFile(deviceDir, "agent"); }

// Provisions one device in the registry and writes its provisioning file
// and serial file into deviceDir.
link::Result<ProvisioningFile> writeDevice(Registry& registry, const std::string& setupDir,
                                           const std::string& deviceDir, std::uint16_t port,
                                           const link::json::IntMap& targets,
                                           const std::string& proxyURL) {
  // Serial number and token go both into the registry and into the device's files, and the two
  // copies must agree for enrollment to match them. The registry exists only in memory until
  // InitSetup saves cloud.json.
  const std::string serialNumber = "demo-" + RandomHex(4);
  const std::string bootstrapToken = RandomHex(24);
  auto deviceId = registry.provision(serialNumber, bootstrapToken, targets);
  if (!deviceId) return deviceId.error();

  ProvisioningFile agent;
  agent.SerialNumber = serialNumber;
  agent.SerialFile = SetupFile(deviceDir, "serial");
  agent.BootstrapToken = bootstrapToken;
  agent.CloudURL = "https://127.0.0.1:" + std::to_string(port);
  // The CA file is shared from the setup directory, while the serial file sits in the device's own
  // one. In the single-device layout both directories are the same.
  agent.CAFile = SetupFile(setupDir, "ca.pem");
  agent.Targets = targets;
  TargetPermission permission;
  std::vector<PortRange> ranges{{22, 22}, {1024, 65535}};
  // Every configured target must lie inside the permission, or the agent
  // refuses to start; a low service port gets a range of its own.
  for (const auto& [name, targetPort] : targets) {
    bool covered = false;
    // With web on 8080 the range 1024-65535 covers it and nothing is added; with web on 80 neither
    // range fits, so 80-80 is appended. Appended ranges count for the targets that follow.
    for (const auto& r : ranges) covered = covered || (r.Min <= targetPort && targetPort <= r.Max);
    if (!covered) ranges.push_back({targetPort, targetPort});
  }
  permission.AllowedPortRanges = std::move(ranges);
  agent.RemoteTargetPolicy = permission;
  agent.MaxConnections = 8;
  agent.ProxyURL = proxyURL;

  // Owner-only, because agent.json holds the bootstrap token.
  if (auto e = link::MakeDirectories(deviceDir, 0700)) return e;
  if (auto e = link::save(agent.SerialFile, serialNumber + "\n")) return e;
  if (auto e = link::save(SetupFile(deviceDir, "agent.json"), link::EncodeJSON(agent))) return e;
  return agent;
}

// Removes what an earlier agent left in stateDir; returns the names removed.
std::string removeAgentState(const std::string& stateDir) {
  std::string removed;
  for (auto name : agentStateFiles) {
    const std::string path = SetupFile(stateDir, name);
    // A file that cannot be checked or deleted is passed over without an error and is missing from
    // the returned names.
    if (auto exists = link::FileExists(path); exists && *exists && !link::RemoveIfExists(path)) {
      // Each name brings its own leading space, so the result can follow a colon directly and is
      // empty when nothing was removed.
      removed += " " + std::string(name);
    }
  }
  return removed;
}

// Pads to four digits so that names sort in numeric order: 7 gives "0007". Longer numbers stay as
// they are; the size test keeps the unsigned subtraction from wrapping for them.
std::string deviceDirName(int index) {
  std::string n = std::to_string(index);
  return std::string(n.size() < 4 ? 4 - n.size() : 0, '0') + n;
}

}  // namespace

// Checks the options and looks for an existing setup before it writes anything. Zero devices means
// one device whose files lie directly in the setup directory; a positive count gives each device a
// directory under "devices". A failure later on returns at once and leaves the files written so
// far.
link::Result<std::string> InitSetup(const InitOptions& options) {
  const std::string& dir = options.dir;
  if (options.servicePort < 1 || options.servicePort > 65535) {
    return link::Error::plain("the service port must be 1-65535");
  }
  if (options.devices < 0 || options.devices > maxInitDevices) {
    return link::Error::plain("the number of devices must be 1-" + std::to_string(maxInitDevices));
  }
  if (!options.proxyURL.empty() && !link::ParseProxyURL(options.proxyURL)) {
    return link::Error::plain("invalid proxy URL");
  }
  // Any one of these files marks the directory as taken. An error while checking also stops the
  // run, even with force, since the state of the directory is then unknown.
  for (auto name : {"cloud.json", "agent.json", "ca.pem"}) {
    auto exists = link::FileExists(SetupFile(dir, name));
    if (!exists) return exists.error();
    if (*exists && !options.force) {
      return link::Error::plain(dir + " already holds a setup (" + SetupFile(dir, name) +
                                "); use --force to replace it");
    }
  }
  if (auto e = link::MakeDirectories(dir, 0700)) return e;

  std::uint16_t port = 0;
  // A port given by the caller is used without a trial bind; otherwise the default is tried first
  // and any free port second. It must be settled before the devices are written, because each
  // agent.json carries it in its cloud URL.
  if (options.port) {
    port = *options.port;
  } else if (auto free = bindable(defaultCloudPort)) {
    port = *free;
  } else if (auto any = bindable(0)) {
    port = *any;
  } else {
    return link::Error::plain("no free port on 127.0.0.1");
  }

  auto ca = CertificateAuthority::create("kestrel devcloud CA");
  if (!ca) return ca.error();
  auto server = ca->issueLocalServer(KeyKind::rsa2048);
  if (!server) return server.error();

  const std::string adminToken = RandomHex(24);
  link::json::IntMap targets{{"web", options.servicePort}, {"ssh", 22}};

  Registry registry;
  // Saved with the state, so cloud.json names the same port as the agents' URLs.
  registry.state().Port = port;
  std::string removed;
  std::optional<ProvisioningFile> single;
  if (options.devices == 0) {
    auto agent = writeDevice(registry, dir, dir, port, targets, options.proxyURL);
    if (!agent) return agent.error();
    single = std::move(*agent);
    // Only this layout reports the removed names; for many devices the result is dropped and the
    // summary stays short.
    removed = removeAgentState(agentStateDir(dir));
  } else {
    const std::string devicesDir = SetupFile(dir, "devices");
    for (int i = 1; i <= options.devices; ++i) {
      const std::string deviceDir = SetupFile(devicesDir, deviceDirName(i));
      auto agent = writeDevice(registry, dir, deviceDir, port, targets, options.proxyURL);
      if (!agent) return agent.error();
      removeAgentState(agentStateDir(deviceDir));
    }
  }

  // Built after all devices are provisioned, because cloud.json is encoded from the registry here
  // and a device added later would be missing from it.
  const std::pair<std::string, std::string> files[] = {
      {"ca.pem", ca->certPem()},          {"ca.key", ca->keyPem()},
      {"server.pem", server->certPem},    {"server.key", server->keyPem},
      {"admin-token", adminToken + "\n"}, {"cloud.json", link::EncodeJSON(registry.state())},
  };
  for (const auto& [name, content] : files) {
    if (auto e = link::save(SetupFile(dir, name), content)) return e;
  }
  // An admin port left by an earlier run would make ReadAdminPort report a cloud that belongs to
  // the replaced setup.
  RemoveAdminPort(dir);

  std::string out = "Created a demo setup in " + dir + ":\n";
  out += "  CA             " + SetupFile(dir, "ca.pem") + "\n";
  out += "  server         " + SetupFile(dir, "server.pem") +
         " (RSA key, for 127.0.0.1 and localhost)\n";
  const std::string cloudURL = "https://127.0.0.1:" + std::to_string(port);
  const std::string targetsText =
      " (targets web=" + std::to_string(options.servicePort) + " ssh=22, cloud " + cloudURL + ")\n";
  if (single) {
    // The registry started empty and took exactly one device in this branch, so front() is that
    // device.
    out += "  device         " + registry.state().Devices.front().DeviceID + ", serial number " +
           single->SerialNumber + " (serial file " + single->SerialFile + ")\n";
    out += "  agent config   " + SetupFile(dir, "agent.json") + targetsText;
  } else {
    const std::string first = SetupFile(SetupFile(dir, "devices"), deviceDirName(1));
    out += "  devices        " + std::to_string(options.devices) +
           ", one directory each: " + first + " to " + deviceDirName(options.devices) + "\n";
    out += "  agent configs  " + SetupFile(first, "agent.json") + " and so on" + targetsText;
  }
  out += "  cloud state    " + SetupFile(dir, "cloud.json") + ", admin token " +
         SetupFile(dir, "admin-token") + "\n";
  if (!removed.empty())
    out += "  removed the old agent state in " + agentStateDir(dir) + ":" + removed + "\n";
  out += "Next:\n";
  out += "  kestrel-devcloud serve " + dir + "\n";
  if (single) {
    out += "  kestrel -config " + SetupFile(dir, "agent.json") + " -state " + agentStateDir(dir) +
           "\n";
  } else {
    const std::string first = SetupFile(SetupFile(dir, "devices"), deviceDirName(1));
    out += "  kestrel -config " + SetupFile(first, "agent.json") + " -state " +
           agentStateDir(first) + "   (and so on for each device)\n";
  }
  return out;
}

// Reads back what InitSetup wrote. The first file that cannot be read ends the load with a hint to
// run init; the state file is handled apart because it has to be decoded as well.
link::Result<Setup> LoadSetup(const std::string& dir) {
  Setup s;
  const std::pair<std::string_view, std::string*> pems[] = {
      {"ca.pem", &s.pki.caCertPem},         {"ca.key", &s.pki.caKeyPem},
      {"server.pem", &s.pki.serverCertPem}, {"server.key", &s.pki.serverKeyPem},
      {"admin-token", &s.adminToken},
  };
  for (const auto& [name, into] : pems) {
    auto content = link::ReadFile(SetupFile(dir, name));
    if (!content) {
      return link::Error::wrap("no setup in " + dir + " (run kestrel-devcloud init first)",
                               content.error());
    }
    *into = std::move(*content);
  }
  // InitSetup ends the token file with a newline, and an editor may leave "\r\n"; neither is part
  // of the token. Other trailing blanks are kept.
  while (!s.adminToken.empty() && (s.adminToken.back() == '\n' || s.adminToken.back() == '\r')) {
    s.adminToken.pop_back();
  }
  s.statePath = SetupFile(dir, "cloud.json");
  auto content = link::ReadFile(s.statePath);
  if (!content) return content.error();
  auto state = link::DecodeFile<CloudState>(*content);
  if (!state) return link::Error::wrap("read " + s.statePath, state.error());
  s.state = std::move(*state);
  return s;
}

// Leaves the port where ReadAdminPort looks for it. The existence of serve.json is what marks the
// cloud as running, so it has to go again through RemoveAdminPort.
link::Error WriteAdminPort(const std::string& dir, std::uint16_t port) {
  return link::save(SetupFile(dir, "serve.json"), link::EncodeJSON(ServeInfo{port}));
}

// Every failure to read the file is reported as a cloud that is not running, whatever the cause.
// The file alone is consulted; no connection is tried.
link::Result<std::uint16_t> ReadAdminPort(const std::string& dir) {
  auto content = link::ReadFile(SetupFile(dir, "serve.json"));
  if (!content) {
    return link::Error::plain("the cloud in " + dir + " is not running (start it with " +
                              "kestrel-devcloud serve " + dir + ")");
  }
  auto info = link::DecodeFile<ServeInfo>(*content);
  if (!info) return info.error();
  // Has to come before the cast, which would turn 65537 into port 1.
  if (info->AdminPort < 1 || info->AdminPort > 65535) {
    return link::Error::plain("bad admin port in " + SetupFile(dir, "serve.json"));
  }
  return static_cast<std::uint16_t>(info->AdminPort);
}

// The result is dropped on purpose of the signature: callers get no word of a failed removal, and
// a file that is already gone is fine.
void RemoveAdminPort(const std::string& dir) { link::RemoveIfExists(SetupFile(dir, "serve.json")); }

}  // namespace kestrel::devcloud
