// A counter of running tasks that a coroutine can wait to reach zero, and
// that tells an observer of every change. For tasks on one executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

namespace kestrel {

class waitGroup {
 public:
  explicit waitGroup(const boost::asio::any_io_executor& ex)
      : zero_(ex, boost::asio::steady_timer::time_point::max()) {}

  // Told the new count after every add and done; it must not throw.
  void observe(std::function<void(int count)> onChange) { onChange_ = std::move(onChange); }

  void add() noexcept {
    ++count_;
    changed();
  }
  void done() {
    if (--count_ == 0) zero_.cancel();
    changed();
  }
  int count() const noexcept { return count_; }

  boost::asio::awaitable<void> wait() {
    while (count_ > 0) {
      co_await zero_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  void changed() noexcept {
    if (onChange_) onChange_(count_);
  }

  int count_ = 0;
  boost::asio::steady_timer zero_;
  std::function<void(int count)> onChange_;
};

}  // namespace kestrel
