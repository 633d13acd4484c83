// A target policy tied to one device: the policy in force in memory and the
// content of "target-policy.json".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "link/records.hpp"

namespace kestrel::policy {

// Written as one flat object: "deviceId", then the keys of the embedded
// policy, "version" and "targets".
struct savedTargetPolicy {
  std::string DeviceID;
  link::TargetPolicy TargetPolicy;
};

// Policy versions are exact in a double on the cloud's side, so the greatest
// is 2^53 - 1.
inline constexpr std::int64_t maxPolicyVersion = 9007199254740991;

inline bool validPolicyVersion(std::int64_t version) {
  return version >= 1 && version <= maxPolicyVersion;
}

constexpr auto jsonFields(link::json::Tag<savedTargetPolicy>) {
  return std::tuple{link::json::Field("deviceId", &savedTargetPolicy::DeviceID),
                    link::json::Embedded(&savedTargetPolicy::TargetPolicy)};
}

}  // namespace kestrel::policy
