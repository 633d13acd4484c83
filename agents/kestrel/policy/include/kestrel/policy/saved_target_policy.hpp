// A target policy tied to one device: the policy in force in memory and the
// content of "target-policy.json".
#pragma once

#include <cstdint>
#include <string>

#include "link/json.hpp"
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

void writeJSON(link::json::Writer& w, const savedTargetPolicy& p);
void readJSON(link::json::Decoder& d, const link::json::Value& v, savedTargetPolicy& p);

}  // namespace kestrel::policy
