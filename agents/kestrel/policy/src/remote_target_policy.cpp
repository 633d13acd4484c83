// The local permission's test of a port.
#include "kestrel/policy/remote_target_policy.hpp"

namespace kestrel::policy {

bool remoteTargetPolicy::permits(std::int64_t port) const {
  if (!AllowedPortRanges) return false;
  for (const auto& r : *AllowedPortRanges) {
    if (r.Min <= port && port <= r.Max) return true;
  }
  return false;
}

}  // namespace kestrel::policy
