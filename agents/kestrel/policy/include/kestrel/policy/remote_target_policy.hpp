// The local permission for cloud-managed target tables: the port ranges a
// target sent by the cloud must fall in.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "link/json.hpp"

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

void writeJSON(link::json::Writer& w, const portRange& r);
void writeJSON(link::json::Writer& w, const remoteTargetPolicy& p);
void readJSON(link::json::Decoder& d, const link::json::Value& v, portRange& r);
void readJSON(link::json::Decoder& d, const link::json::Value& v, remoteTargetPolicy& p);

}  // namespace kestrel::policy
