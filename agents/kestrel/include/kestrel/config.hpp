// The agent configuration: read once from the provisioning file, rewritten
// whole (never patched) by enrollment and by decommissioning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestrel/policy/remote_target_policy.hpp"
#include "link/json.hpp"

namespace kestrel {

struct config {
  std::string SerialNumber;
  std::string SerialFile;
  std::string BootstrapToken;  // left out when empty
  std::string CloudURL;
  std::string CAFile;
  std::optional<link::json::IntMap> Targets;                     // null when absent
  std::optional<policy::remoteTargetPolicy> RemoteTargetPolicy;  // left out when absent
  std::int64_t MaxConnections = 0;                               // left out when 0
};

void writeJSON(link::json::Writer& w, const config& c);
void readJSON(link::json::Decoder& d, const link::json::Value& v, config& c);

// Reads and decodes the provisioning file by the file rules.
link::Result<config> loadConfig(const std::string& path);

}  // namespace kestrel
