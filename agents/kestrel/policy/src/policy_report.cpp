// The policy report's members in the heartbeat.
#include "kestrel/policy/policy_report.hpp"

namespace kestrel::policy {

// Writes bare keys and values without opening or closing an object, so the caller must have one
// open; the key names and their order match jsonFields in the header.
void writeJSONMembers(link::json::Writer& w, const policyReport& r) {
  w.key("capabilities");
  w.beginArray();
  for (const auto& c : r.Capabilities) w.string(c);
  w.endArray();
  w.key("targetPolicyVersion");
  w.integer(r.TargetPolicyVersion);
  w.key("targetPolicyAttemptedVersion");
  w.integer(r.TargetPolicyAttemptedVersion);
  w.key("targetPolicyError");
  w.string(r.TargetPolicyError);
}

}  // namespace kestrel::policy
