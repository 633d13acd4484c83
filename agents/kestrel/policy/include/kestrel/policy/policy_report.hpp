// The state of the target policy as heartbeats report it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/json.hpp"

namespace kestrel::policy {

struct policyReport {
  std::vector<std::string> Capabilities;
  std::int64_t TargetPolicyVersion = 0;
  std::int64_t TargetPolicyAttemptedVersion = 0;
  std::string TargetPolicyError;

  bool operator==(const policyReport&) const = default;
};

// The capability a local permission announces.
inline constexpr const char* targetPolicyCapability = "target-policy-v1";

// The four members, written into an object the caller has opened (the
// heartbeat carries them beside its own keys). None is ever left out, and an
// empty capability list is an empty array.
void writeJSONMembers(link::json::Writer& w, const policyReport& r);

}  // namespace kestrel::policy
