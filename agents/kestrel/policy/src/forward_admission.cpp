// Admission of forwards against the table in force and the connection limit,
// and the slot whose release ends a forward's registration.
#include <mutex>
#include <utility>

#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/policy/targets.hpp"

namespace kestrel::policy {

link::Result<forwardSlot> targetPolicyState::begin(link::ContextPtr parent, std::int64_t port) {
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
  active.emplace(id, activeForward{port, std::move(cancel)});
  return forwardSlot(shared_from_this(), id, std::move(ctx));
}

void targetPolicyState::release(std::uint64_t id) {
  std::lock_guard lock(mutex);
  active.erase(id);
}

forwardSlot::forwardSlot(forwardSlot&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_), ctx_(std::move(other.ctx_)) {}

forwardSlot& forwardSlot::operator=(forwardSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

void forwardSlot::release() noexcept {
  if (!state_) return;
  const std::shared_ptr<targetPolicyState> state = std::move(state_);
  // Cancelling needs no lock; taking it only for the erase keeps the wait of
  // a heartbeat or an admission behind a release short.
  ctx_->cancel();
  state->release(id_);
}

}  // namespace kestrel::policy
