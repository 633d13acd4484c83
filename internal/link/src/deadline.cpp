// The lazily moved deadline.
#include "link/deadline.hpp"

namespace kestrel::link {

// Keeps one timer wait behind a due time that can move often. Arming to a later time changes only
// due_; when the timer fires early, onTimer waits again for the rest. An expiry sets expired_, and
// runs the callback only while pending_ is set.
std::shared_ptr<Deadline> Deadline::make(const boost::asio::any_io_executor& ex,
                                         std::function<void()> onExpiry) {
  return std::shared_ptr<Deadline>(new Deadline(ex, std::move(onExpiry)));
}

void Deadline::arm(Clock::duration d) {
  expired_ = false;
  const auto now = Clock::now();
  // Compared by subtraction, since now + d could overflow the clock for a huge d.
  if (d >= Clock::time_point::max() - now) {
    disarm();
    return;
  }
  due_ = now + d;
  // Armed for 30 s at 0 and again at 10, the timer still fires at 30, finds due_ at 40 and waits
  // again; only an earlier due time restarts it.
  if (!waiting_ || timer_.expiry() > due_) wait();
}

void Deadline::rest() noexcept {
  disarm();
  if (!waiting_) return;
  waiting_ = false;
  timer_.cancel();  // the wait completes aborted, and is ignored
}

void Deadline::wait() {
  timer_.expires_at(due_);  // an outstanding wait completes aborted, and is ignored
  waiting_ = true;
  // A weak reference, so an outstanding wait does not keep the deadline alive.
  timer_.async_wait([self = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto deadline = self.lock()) deadline->onTimer();
  });
}

void Deadline::onTimer() {
  waiting_ = false;
  if (due_ == Clock::time_point::max()) return;
  if (Clock::now() < due_) {
    wait();
    return;
  }
  expired_ = true;
  due_ = Clock::time_point::max();
  if (pending_) onExpiry_();
}

}  // namespace kestrel::link
