// Building the target policy state, and reading its report.
#include "kestrel/policy/target_policy_state.hpp"

#include <system_error>
#include <utility>

#include "kestrel/policy/targets.hpp"
#include "link/files.hpp"

namespace kestrel::policy {
namespace {

// Builds the shared state in stages and hands it out only once its checks have passed. The
// configured table goes in first, at version 0; with a permission, a saved policy that exists and
// is valid for this device then replaces it. An error at any stage returns no state. The two
// readers at the end copy under the lock that apply, begin and release also take.
constexpr std::int64_t defaultLimit = 8;
constexpr std::int64_t maxLimit = 128;
constexpr std::size_t maxPortRanges = 32;
constexpr std::int64_t maxPort = 65535;

bool validRange(const portRange& r) { return r.Min >= 1 && r.Max <= maxPort && r.Min <= r.Max; }

// Dereferences targets unchecked, so validTargets must have accepted the table first.
bool permitsAll(const remoteTargetPolicy& remote,
                const std::optional<link::json::IntMap>& targets) {
  for (const auto& entry : *targets) {
    if (!remote.permits(entry.second)) return false;
  }
  return true;
}

}  // namespace

link::Result<std::shared_ptr<targetPolicyState>> newTargetPolicy(
    const std::string& deviceId, const std::optional<link::json::IntMap>& targets,
    const std::optional<remoteTargetPolicy>& remotePermission, std::int64_t maxConnections,
    const std::string& savedPath) {
  using link::Error;
  if (!validTargets(targets)) return Error::plain("invalid initial target policy");
  // 0 becomes 8, while -1 and 129 are refused by the next check.
  const std::int64_t limit = maxConnections == 0 ? defaultLimit : maxConnections;
  if (limit < 1 || limit > maxLimit) return Error::plain("maxConnections must be 1-128");

  // The constructor is private, so make_shared could not reach it; this function is a friend.
  std::shared_ptr<targetPolicyState> state(new targetPolicyState());
  // Version 0 lies below the least valid version, 1, so any valid update from the cloud counts as
  // newer.
  state->current = savedTargetPolicy{deviceId, link::TargetPolicy{0, targets}};
  state->remote = remotePermission;
  state->filename = savedPath;
  state->limit = limit;

  // Without a permission the cloud cannot change the table, so whatever a
  // saved file holds is beside the point.
  if (!state->remote) return state;
  const remoteTargetPolicy& remote = *state->remote;

  const auto& ranges = remote.AllowedPortRanges;
  if (!ranges || ranges->empty() || ranges->size() > maxPortRanges) {
    return Error::plain("remote target policy requires 1-32 allowed port ranges");
  }
  for (const auto& r : *ranges) {
    if (!validRange(r)) return Error::plain("invalid remote target port range");
  }
  if (!permitsAll(remote, targets)) {
    return Error::plain("initial target exceeds local port permission");
  }
  state->report.Capabilities = {targetPolicyCapability};

  auto content = link::ReadFile(state->filename);
  if (!content) {
    // Without a file the configured table stays in force at version 0; any other read error stops
    // the build.
    if (content.error().code() == std::errc::no_such_file_or_directory) return state;
    return Error::wrap("read saved target policy", content.error());
  }
  auto saved = link::DecodeFile<savedTargetPolicy>(*content);
  if (!saved) return Error::wrap("decode saved target policy", saved.error());
  // A bad file fails the build instead of falling back to the configured table.
  if (saved->DeviceID != deviceId || !validPolicyVersion(saved->TargetPolicy.Version) ||
      !validTargets(saved->TargetPolicy.Targets)) {
    return Error::plain("invalid saved target policy");
  }
  // The permission may have narrowed since the file was accepted.
  if (!permitsAll(remote, saved->TargetPolicy.Targets)) {
    return Error::plain("saved target exceeds local port permission");
  }
  state->current = std::move(saved.value());
  // Read from current, because saved has just been moved from.
  state->report.TargetPolicyVersion = state->current.TargetPolicy.Version;
  state->report.TargetPolicyAttemptedVersion = state->current.TargetPolicy.Version;
  return state;
}

policyReport targetPolicyState::status() const {
  std::lock_guard lock(mutex);
  return report;
}

std::size_t targetPolicyState::admittedForwards() const {
  std::lock_guard lock(mutex);
  return active.size();
}

}  // namespace kestrel::policy
