// Target-policy updates from the cloud: decide, persist, commit, then cancel
// the forwards the new table no longer covers. The whole decision runs under
// the state's lock, so admission never races an update.
#include <mutex>
#include <string>

#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/policy/targets.hpp"
#include "link/files.hpp"

namespace kestrel::policy {
namespace {

constexpr const char* remotePolicyDisabled = "remote-policy-disabled";
constexpr const char* invalidTargetPolicy = "invalid-target-policy";
constexpr const char* staleTargetPolicy = "stale-target-policy";
constexpr const char* versionConflict = "target-policy-version-conflict";
constexpr const char* outsideLocalPermission = "target-outside-local-permission";
constexpr const char* persistenceFailed = "target-policy-persistence-failed";

}  // namespace

// Called with mutex held.
link::Error targetPolicyState::reject(const link::TargetPolicy& update, const char* code) {
  report.TargetPolicyAttemptedVersion = update.Version;
  report.TargetPolicyError = code;
  return link::Error::plain(code);
}

link::Error targetPolicyState::apply(const link::TargetPolicy& update) {
  std::lock_guard lock(mutex);
  if (!remote) return reject(update, remotePolicyDisabled);
  if (!validPolicyVersion(update.Version) || !validTargets(update.Targets)) {
    return reject(update, invalidTargetPolicy);
  }
  const std::int64_t inForce = current.TargetPolicy.Version;
  if (update.Version < inForce) return reject(update, staleTargetPolicy);
  if (update.Version == inForce) {
    // A re-sent update is acknowledged without touching the disk or the forwards.
    if (*update.Targets != *current.TargetPolicy.Targets) return reject(update, versionConflict);
    report.TargetPolicyAttemptedVersion = update.Version;
    report.TargetPolicyError.clear();
    return {};
  }
  for (const auto& entry : *update.Targets) {
    if (!remote->permits(entry.second)) return reject(update, outsideLocalPermission);
  }

  savedTargetPolicy next{current.DeviceID, update};
  if (auto err = link::saveJSON(filename, next)) {
    // The report and the cloud get the bare code; only the returned error
    // carries the write error, as text.
    reject(update, persistenceFailed);
    return link::Error::withCause(std::string(persistenceFailed) + ": " + err.message(),
                                  link::Error::plain(persistenceFailed));
  }

  current = std::move(next);
  report.TargetPolicyVersion = update.Version;
  report.TargetPolicyAttemptedVersion = update.Version;
  report.TargetPolicyError.clear();

  // Ports only: a forward whose port some target still has keeps running.
  // Cancelled entries stay registered until their own release.
  for (auto& entry : active) {
    if (!allowed(current.TargetPolicy.Targets, entry.second.port)) entry.second.cancel();
  }
  return {};
}

}  // namespace kestrel::policy
