// The local permission for cloud-managed target tables: the port ranges a
// target sent by the cloud must fall in.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "link/json_record.hpp"

namespace kestrel::policy {

struct portRange {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
};

struct remoteTargetPolicy {
  std::optional<std::vector<portRange>> AllowedPortRanges;  // absent is written as null

  // True at the first range holding the port, in list order.
  bool permits(std::int64_t port) const;
};

constexpr auto jsonFields(link::json::Tag<portRange>) {
  return std::tuple{link::json::Field("min", &portRange::Min),
                    link::json::Field("max", &portRange::Max)};
}

constexpr auto jsonFields(link::json::Tag<remoteTargetPolicy>) {
  return std::tuple{link::json::Field("allowedPortRanges", &remoteTargetPolicy::AllowedPortRanges)};
}

}  // namespace kestrel::policy
