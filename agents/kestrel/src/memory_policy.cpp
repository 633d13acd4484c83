// Giving memory back on the agent's events.
#include "kestrel/memory_policy.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrel {

void releaseFreeHeap() noexcept {
#if defined(__GLIBC__)
  // Besides the top of the heap, glibc also gives back whole free pages in
  // the middle of it, which is where ended connections leave their holes.
  malloc_trim(0);
#endif
}

std::shared_ptr<memoryPolicy> memoryPolicy::make(const boost::asio::any_io_executor& ex) {
  return std::shared_ptr<memoryPolicy>(new memoryPolicy(ex));
}

memoryPolicy::memoryPolicy(const boost::asio::any_io_executor& ex)
    : buffers_(std::make_shared<link::RelayBuffers>(idleRelayBuffers)), timer_(ex) {}

void memoryPolicy::connected() noexcept { release(); }

void memoryPolicy::forwardEnded() {
  if (!rule_.ended() || due_) return;
  due_ = true;
  timer_.expires_after(releaseDelay);
  // A session that ends first takes its release along: the next connect
  // releases anyway.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      self->due_ = false;
      self->release();
    }
  });
}

void memoryPolicy::release() noexcept {
  // With no forward left, no buffer waits for one.
  if (rule_.open() == 0) buffers_->releaseIdle();
  releaseFreeHeap();
  rule_.released();
  ++releases_;
}

}  // namespace kestrel
