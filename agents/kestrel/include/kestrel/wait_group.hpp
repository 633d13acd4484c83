// A counter of running tasks that a coroutine can wait to reach zero. For
// tasks on one executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrel {

class waitGroup {
 public:
  explicit waitGroup(const boost::asio::any_io_executor& ex)
      : zero_(ex, boost::asio::steady_timer::time_point::max()) {}

  void add() noexcept { ++count_; }
  void done() {
    if (--count_ == 0) zero_.cancel();
  }
  int count() const noexcept { return count_; }

  boost::asio::awaitable<void> wait() {
    while (count_ > 0) {
      co_await zero_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  int count_ = 0;
  boost::asio::steady_timer zero_;
};

}  // namespace kestrel
