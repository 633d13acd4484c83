// The state of the target policy as heartbeats report it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "link/json_record.hpp"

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

// None of the four members is ever left out, and an empty capability list
// is an empty array. The heartbeat carries them beside its own keys.
constexpr auto jsonFields(link::json::Tag<policyReport>) {
  using link::json::Field;
  return std::tuple{
      Field("capabilities", &policyReport::Capabilities),
      Field("targetPolicyVersion", &policyReport::TargetPolicyVersion),
      Field("targetPolicyAttemptedVersion", &policyReport::TargetPolicyAttemptedVersion),
      Field("targetPolicyError", &policyReport::TargetPolicyError)};
}

}  // namespace kestrel::policy
