// Cancellation contexts. A context ends when it is cancelled or when its
// parent ends; a child made from an ended context has ended too. Cancelling is
// idempotent and only signals: whoever waits on the context is woken through
// its executor, so no clean-up ever runs inside cancel().
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace kestrel::link {

class Context {
 public:
  // A context with no parent; it ends only when cancelled.
  static std::shared_ptr<Context> root();
  // A child of parent: ends with it, or on its own cancel.
  static std::shared_ptr<Context> childOf(const std::shared_ptr<Context>& parent);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() noexcept { source_.request_stop(); }
  bool done() const noexcept { return source_.stop_requested(); }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() const noexcept { target.request_stop(); }
  };
  Context() = default;
  explicit Context(std::stop_token parent);

  std::stop_source source_;
  std::optional<std::stop_callback<Forward>> link_;  // after source_: it forwards into it
};

using ContextPtr = std::shared_ptr<Context>;

// Completes when ctx ends. Usable as a branch of the awaitable || operator, so
// a task can wait for the end of its context alongside other work.
boost::asio::awaitable<void> WaitDone(ContextPtr ctx);

// Sleeps for d on the caller's executor; returns false when ctx ended first.
boost::asio::awaitable<bool> SleepFor(ContextPtr ctx, std::chrono::steady_clock::duration d);

// A one-shot signal for tasks on one executor: wait() completes once fire()
// has been called, at once when it already was.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex);
  void fire();
  bool fired() const noexcept { return fired_; }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace kestrel::link
