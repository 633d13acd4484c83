// The one shared object of the target policy: the policy in force, the report
// heartbeats carry, the local permission, the connection limit and the
// registry of running forwards, all behind one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kestrel/policy/policy_report.hpp"
#include "kestrel/policy/remote_target_policy.hpp"
#include "kestrel/policy/saved_target_policy.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel::policy {

// The registry entry of one admitted forward.
struct activeForward {
  std::int64_t port = 0;
  std::function<void()> cancel;  // only signals; never runs the forward's clean-up
};

class targetPolicyState;

// What an admission hands back: the forward's id (from 1, never reused in
// the process), its own context, a child of the caller's, and its entry in
// the registry. Releasing cancels the context, then removes the entry; the
// slot releases when destroyed unless released before, and only the slot a
// forward was moved to holds the entry, so it is given back exactly once.
class forwardSlot {
 public:
  forwardSlot() = default;  // holds no forward
  forwardSlot(forwardSlot&& other) noexcept;
  forwardSlot& operator=(forwardSlot&& other) noexcept;
  forwardSlot(const forwardSlot&) = delete;
  forwardSlot& operator=(const forwardSlot&) = delete;
  ~forwardSlot() { release(); }

  std::uint64_t id() const noexcept { return id_; }
  // Kept after the release, cancelled by it.
  const link::ContextPtr& ctx() const noexcept { return ctx_; }
  // Later calls have no effect.
  void release() noexcept;

 private:
  friend class targetPolicyState;
  forwardSlot(std::shared_ptr<targetPolicyState> state, std::uint64_t id, link::ContextPtr ctx)
      : state_(std::move(state)), id_(id), ctx_(std::move(ctx)) {}

  std::shared_ptr<targetPolicyState> state_;  // none once released or moved from
  std::uint64_t id_ = 0;
  link::ContextPtr ctx_;
};

// Builds the state from the configured table, permission and connection
// limit (0 stands for 8), and from the saved policy at savedPath when a
// permission is granted.
link::Result<std::shared_ptr<targetPolicyState>> newTargetPolicy(
    const std::string& deviceId, const std::optional<link::json::IntMap>& targets,
    const std::optional<remoteTargetPolicy>& remote, std::int64_t maxConnections,
    const std::string& savedPath);

class targetPolicyState : public std::enable_shared_from_this<targetPolicyState> {
 public:
  targetPolicyState(const targetPolicyState&) = delete;
  targetPolicyState& operator=(const targetPolicyState&) = delete;

  // A consistent copy of the report.
  policyReport status() const;
  // How many forwards hold a slot now; long runs check that none leaks.
  std::size_t admittedForwards() const;
  // The most forwards admitted at once; fixed when the state is made.
  std::int64_t connectionLimit() const { return limit; }

  // Takes a verified update from the cloud. Persists it before it takes
  // effect, records the outcome in the report, and cancels the forwards whose
  // port the new table no longer holds. The error's message is the rejection
  // code, or for a failed write "target-policy-persistence-failed: " and the
  // write error's message, with the bare code as the reachable cause.
  link::Error apply(const link::TargetPolicy& update);

  // Admits a forward to port against the table in force and the limit, or
  // refuses it with "target-not-authorized" or "connection-limit-reached".
  link::Result<forwardSlot> begin(link::ContextPtr parent, std::int64_t port);

 private:
  friend link::Result<std::shared_ptr<targetPolicyState>> newTargetPolicy(
      const std::string&, const std::optional<link::json::IntMap>&,
      const std::optional<remoteTargetPolicy>&, std::int64_t, const std::string&);
  targetPolicyState() = default;

  link::Error reject(const link::TargetPolicy& update, const char* code);
  friend class forwardSlot;
  void release(std::uint64_t id);

  mutable std::mutex mutex;  // not re-entrant: nothing called under it calls back in
  savedTargetPolicy current;
  policyReport report;
  std::optional<remoteTargetPolicy> remote;  // fixed after construction
  std::string filename;                      // fixed
  std::int64_t limit = 0;                    // fixed
  std::uint64_t next = 0;                    // the last forward id given out
  std::map<std::uint64_t, activeForward> active;
};

}  // namespace kestrel::policy
