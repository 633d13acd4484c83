// Cancellation contexts on std::stop_source, woken through Asio timers.
#include "link/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;

namespace kestrel::link {

Context::Context(std::stop_token parent) { link_.emplace(std::move(parent), Forward{source_}); }

std::shared_ptr<Context> Context::root() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::childOf(const std::shared_ptr<Context>& parent) {
  return std::shared_ptr<Context>(new Context(parent->token()));
}

namespace {

// Waits on timer until it fires or ctx ends. The stop callback may run on
// whichever thread cancels, so it only posts the timer's cancel to the
// waiting task's executor; the shared timer outlives a late post.
net::awaitable<void> waitTimer(ContextPtr ctx, std::shared_ptr<net::steady_timer> timer) {
  auto ex = co_await net::this_coro::executor;
  std::stop_callback wake(ctx->token(),
                          [timer, ex] { net::post(ex, [timer] { timer->cancel(); }); });
  if (ctx->done()) co_return;
  co_await timer->async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace

net::awaitable<void> WaitDone(ContextPtr ctx) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
  while (!ctx->done()) {
    co_await waitTimer(ctx, timer);
    // A cancel from the || operator aborts the wait without ending ctx.
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) co_return;
  }
}

net::awaitable<bool> SleepFor(ContextPtr ctx, std::chrono::steady_clock::duration d) {
  auto ex = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(ex, d);
  co_await waitTimer(ctx, timer);
  co_return !ctx->done();
}

Signal::Signal(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}

void Signal::fire() {
  fired_ = true;
  timer_.cancel();
}

net::awaitable<void> Signal::wait() {
  while (!fired_) {
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none) co_return;
  }
}

}  // namespace kestrel::link
