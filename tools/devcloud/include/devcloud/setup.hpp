// A demo setup on disk: what `kestrel-devcloud init` writes into its
// directory (CA, server certificate and key, serial file, admin token, the
// cloud's state and the agent's provisioning file) and how `serve` and the
// operator commands read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devcloud/cloud.hpp"
#include "link/error.hpp"

namespace kestrel::devcloud {

inline constexpr std::uint16_t defaultCloudPort = 8443;
inline constexpr int maxInitDevices = 9999;

struct InitOptions {
  std::string dir = ".local/demo";
  std::optional<std::uint16_t> port;  // absent: 8443 when free, else any free port
  std::int64_t servicePort = 8080;    // the demo's "web" target
  bool force = false;                 // replace an existing setup
  // 0: one device, its agent.json and serial file in dir itself. N: N
  // devices, each with both files in dir/devices/0001 ... and its agent's
  // state directory beside them, for running a fleet of agents.
  int devices = 0;
  // The HTTP proxy every agent reaches the cloud through; empty: none.
  std::string proxyURL;
};

// Writes a new setup and returns the text that tells the operator what was
// made and how to run it. Refuses an existing setup unless force is set.
link::Result<std::string> InitSetup(const InitOptions& options);

struct Setup {
  Pki pki;
  CloudState state;
  std::string statePath;
  std::string adminToken;
};

link::Result<Setup> LoadSetup(const std::string& dir);

// Paths of the files in a setup directory.
std::string SetupFile(const std::string& dir, std::string_view name);

// The running cloud's admin port, kept in the directory while `serve` runs.
link::Error WriteAdminPort(const std::string& dir, std::uint16_t port);
link::Result<std::uint16_t> ReadAdminPort(const std::string& dir);
void RemoveAdminPort(const std::string& dir);

}  // namespace kestrel::devcloud
