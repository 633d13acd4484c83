// The agent's provisioning file as the cloud writes it for a device it
// provisions. The cloud spells the file's keys itself rather than borrowing
// the agent's record: as the agent's independent peer it must catch, not
// repeat, a fault in how the agent reads its file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "link/json_record.hpp"

namespace kestrel::devcloud {

struct PortRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
};

// The ports within which the cloud may replace the device's target table.
struct TargetPermission {
  std::optional<std::vector<PortRange>> AllowedPortRanges;
};

struct ProvisioningFile {
  std::string SerialNumber;
  std::string SerialFile;
  std::string BootstrapToken;
  std::string CloudURL;
  std::string CAFile;
  std::optional<link::json::IntMap> Targets;
  std::optional<TargetPermission> RemoteTargetPolicy;
  std::int64_t MaxConnections = 0;
  std::string ProxyURL;
};

constexpr auto jsonFields(link::json::Tag<PortRange>) {
  return std::tuple{link::json::Field("min", &PortRange::Min),
                    link::json::Field("max", &PortRange::Max)};
}

constexpr auto jsonFields(link::json::Tag<TargetPermission>) {
  return std::tuple{link::json::Field("allowedPortRanges", &TargetPermission::AllowedPortRanges)};
}

constexpr auto jsonFields(link::json::Tag<ProvisioningFile>) {
  using link::json::Field;
  using link::json::Omit;
  return std::tuple{
      Field("serialNumber", &ProvisioningFile::SerialNumber),
      Field("serialFile", &ProvisioningFile::SerialFile),
      Field("bootstrapToken", &ProvisioningFile::BootstrapToken, Omit::whenEmpty),
      Field("cloudUrl", &ProvisioningFile::CloudURL),
      Field("caFile", &ProvisioningFile::CAFile),
      Field("targets", &ProvisioningFile::Targets),
      Field("remoteTargetPolicy", &ProvisioningFile::RemoteTargetPolicy, Omit::whenEmpty),
      Field("maxConnections", &ProvisioningFile::MaxConnections, Omit::whenEmpty),
      Field("proxyUrl", &ProvisioningFile::ProxyURL, Omit::whenEmpty)};
}

}  // namespace kestrel::devcloud
