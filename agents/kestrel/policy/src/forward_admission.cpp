// Admission of forwards against the table in force and the connection limit,
// and the release that ends a forward's registration.
#include <mutex>
#include <utility>

#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/policy/targets.hpp"

namespace kestrel::policy {

link::Result<admittedForward> targetPolicyState::begin(link::ContextPtr parent, std::int64_t port) {
  std::lock_guard lock(mutex);
  // Authorization first: an unauthorized port is refused as such even at the limit.
  if (!allowed(current.TargetPolicy.Targets, port)) {
    return link::Error::plain("target-not-authorized");
  }
  if (active.size() >= static_cast<std::size_t>(limit)) {
    return link::Error::plain("connection-limit-reached");
  }
  auto ctx = link::Context::childOf(parent);
  std::function<void()> cancel = [ctx] { ctx->cancel(); };
  const std::uint64_t id = ++next;
  active.emplace(id, activeForward{port, cancel});
  std::function<void()> releaseForward = [state = shared_from_this(), id, cancel] {
    state->release(id, cancel);
  };
  return admittedForward{id, std::move(ctx), std::move(releaseForward)};
}

void targetPolicyState::release(std::uint64_t id, const std::function<void()>& cancel) {
  // Cancelling needs no lock; taking it only for the erase keeps the wait of
  // a heartbeat or an admission behind a release short.
  cancel();
  std::lock_guard lock(mutex);
  active.erase(id);
}

}  // namespace kestrel::policy
