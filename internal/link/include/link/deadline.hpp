// A deadline for one kind of operation on a connection (its reads, say, or
// its writes). When it passes while the operation is pending, the owner's
// expiry action runs (it closes the connection under the operation); when
// it passes with nothing pending, expired() tells the next operation.
//
// Its timer is moved lazily: a later deadline costs a clock read, and the
// timer wakes at most once per period to look again, so a relay pays no
// timer operation per chunk.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrel::link {

class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  using Clock = std::chrono::steady_clock;

  // onExpiry runs on ex, only while the deadline is alive.
  static std::shared_ptr<Deadline> make(const boost::asio::any_io_executor& ex,
                                        std::function<void()> onExpiry);

  // Due d from now, and not expired; never due when d is Clock::duration::max().
  void arm(Clock::duration d);
  // Not due at all.
  void disarm() noexcept { due_ = Clock::time_point::max(); }
  // Not due at all, and none will be armed for a while: the timer stops
  // too, rather than waking the process once more to find nothing due.
  void rest() noexcept;
  // Whether the guarded operation is in progress: only then does expiry act.
  void pending(bool on) noexcept { pending_ = on; }
  // It passed since it was last armed.
  bool expired() const noexcept { return expired_; }

 private:
  Deadline(const boost::asio::any_io_executor& ex, std::function<void()> onExpiry)
      : timer_(ex), onExpiry_(std::move(onExpiry)) {}
  void wait();
  void onTimer();

  boost::asio::steady_timer timer_;
  std::function<void()> onExpiry_;
  Clock::time_point due_ = Clock::time_point::max();
  bool waiting_ = false;  // a wait on the timer is outstanding
  bool pending_ = false;
  bool expired_ = false;
};

}  // namespace kestrel::link
