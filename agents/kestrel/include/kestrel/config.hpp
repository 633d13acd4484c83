// The agent configuration: read once from the provisioning file, rewritten
// whole (never patched) by enrollment and by decommissioning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "kestrel/policy/remote_target_policy.hpp"
#include "link/json_record.hpp"
#include "link/proxy.hpp"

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
  std::string ProxyURL;  // the HTTP proxy to the cloud; left out when empty
};

constexpr auto jsonFields(link::json::Tag<config>) {
  using link::json::Field;
  using link::json::Omit;
  return std::tuple{Field("serialNumber", &config::SerialNumber),
                    Field("serialFile", &config::SerialFile),
                    Field("bootstrapToken", &config::BootstrapToken, Omit::whenEmpty),
                    Field("cloudUrl", &config::CloudURL),
                    Field("caFile", &config::CAFile),
                    Field("targets", &config::Targets),
                    Field("remoteTargetPolicy", &config::RemoteTargetPolicy, Omit::whenEmpty),
                    Field("maxConnections", &config::MaxConnections, Omit::whenEmpty),
                    Field("proxyUrl", &config::ProxyURL, Omit::whenEmpty)};
}

// Reads and decodes the provisioning file by the file rules.
link::Result<config> loadConfig(const std::string& path);

// The proxy every connection to the cloud goes through: none when ProxyURL
// is empty, "invalid proxy URL" when it is not of the proxy URL form.
link::Result<std::optional<link::Proxy>> proxyOf(const config& cfg);

}  // namespace kestrel
