// The heartbeat reporter of a control session.
#include "kestrel/heartbeat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrel/policy/target_policy_state.hpp"
#include "link/records.hpp"

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace kestrel {

Clock::time_point nextTick(Clock::time_point tick, Clock::time_point now, Clock::duration period) {
  // A period that is not positive would never move the tick on.
  if (period <= Clock::duration::zero()) return now;
  Clock::time_point next = tick + period;
  // One overdue tick stays pending, as a ticker's one-slot buffer would hold
  // it; any further ones are dropped, however long the agent was suspended.
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

net::awaitable<void> reportHeartbeats(std::shared_ptr<link::WebSocket> ws,
                                      std::shared_ptr<policy::targetPolicyState> policy,
                                      link::ContextPtr ctx, heartbeatSettings settings) {
  auto ex = co_await net::this_coro::executor;
  Clock::time_point tick = Clock::now();
  for (;;) {
    std::string bytes = link::EncodeJSON(heartbeatMessage{.Report = policy->status()});
    bytes.push_back('\n');
    // The deadline closes the connection rather than abandoning the write
    // half-way, which would leave a partial frame on the wire.
    net::steady_timer deadline(ex, settings.writeTimeout);
    deadline.async_wait([ws](boost::system::error_code ec) {
      if (!ec) link::AbortSocket(*ws);
    });
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(net::buffer(bytes), net::as_tuple(net::use_awaitable));
    deadline.cancel();
    if (ec) {
      link::AbortSocket(*ws);
      co_return;
    }
    Clock::time_point next = nextTick(tick, Clock::now(), settings.period);
    auto now = Clock::now();
    if (next > now) {
      if (!co_await link::SleepFor(ctx, next - now)) co_return;
    } else if (ctx->done()) {
      co_return;
    }
    tick = next;
  }
}

}  // namespace kestrel
