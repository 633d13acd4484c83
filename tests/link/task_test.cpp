// Tasks: the race of two branches, cancellation as a value, and the end of
// the process when an exception escapes a task.
#include "link/task.hpp"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "link/context.hpp"
#include "testsupport/task_result.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel::link {
namespace {

using testsupport::RunFor;

net::awaitable<int> valueAfter(std::chrono::milliseconds d, int value) {
  co_await SleepFor(Context::root(), d);
  co_return value;
}

net::awaitable<void> throwAfter(std::chrono::milliseconds d) {
  co_await SleepFor(Context::root(), d);
  throw std::runtime_error("boom");
}

TEST(Race, FirstToFinishWinsAndTheOtherIsCancelled) {
  net::io_context io;
  auto task = []() -> net::awaitable<std::pair<std::size_t, int>> {
    auto ctx = Context::root();
    auto r = co_await Race(valueAfter(1ms, 7), WaitDone(ctx));
    co_return std::pair{r.index(), std::get<0>(r)};
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunFor(io, task()), (std::pair<std::size_t, int>{0, 7}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Asio's || would report the timer as the winner and drop the exception.
TEST(Race, AnExceptionIsNeverDroppedForTheOtherBranchsSuccess) {
  net::io_context io;
  auto task = []() -> net::awaitable<std::string> {
    try {
      co_await Race(throwAfter(1ms), valueAfter(20ms, 1));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(RunFor(io, task()), "boom");
}

// The loser's own nested coroutine goes on waiting after the race cancelled
// it: the switch that turns the cancellation into a value is the awaitable
// thread's, so a nested frame sees it too. The wait under way ends with
// operation_aborted; the one begun after is not cancelled and runs out.
net::awaitable<std::string> waitsTwice() {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer first(ex, 10s);
  auto [firstError] = co_await first.async_wait(net::as_tuple(net::use_awaitable));
  net::steady_timer second(ex, 1ms);
  auto [secondError] = co_await second.async_wait(net::as_tuple(net::use_awaitable));
  co_return firstError.message() + ", then " + (secondError ? secondError.message() : "ran out");
}

net::awaitable<void> nestedWaits(std::string* seen) { *seen = co_await waitsTwice(); }

TEST(Race, ALoserWaitsOnAfterItsCancellationWithoutThrowing) {
  net::io_context io;
  std::string seen;
  auto task = [](std::string* seen) -> net::awaitable<std::size_t> {
    auto r = co_await Race(valueAfter(1ms, 7), nestedWaits(seen));
    co_return r.index();
  };
  EXPECT_EQ(RunFor(io, task(&seen)), 0u);
  EXPECT_EQ(seen, "Operation canceled, then ran out");
}

// A loser that throws once cancelled: the cancellation's own exception
// (what a branch cancelled before its first step throws) is no failure;
// anything else is. A winner's exception is never dropped.
enum class Thrown { cancellation, other };

net::awaitable<void> throwOnceCancelled(Thrown what) {
  co_await WaitDone(Context::root());
  if (what == Thrown::cancellation)
    throw boost::system::system_error(net::error::operation_aborted);
  throw std::runtime_error("after the cancel");
}

net::awaitable<void> throwAbortedAfter(std::chrono::milliseconds d) {
  co_await SleepFor(Context::root(), d);
  throw boost::system::system_error(net::error::operation_aborted);
}

TEST(Race, OnlyTheLosersOwnCancellationIsDropped) {
  struct raceCase {
    const char* what;
    std::function<net::awaitable<std::variant<int, std::monostate>>()> race;
    const char* outcome;
  };
  const raceCase cases[] = {
      {"loser throws its cancellation",
       [] { return Race(valueAfter(1ms, 7), throwOnceCancelled(Thrown::cancellation)); }, "won 0"},
      {"loser throws something else",
       [] { return Race(valueAfter(1ms, 7), throwOnceCancelled(Thrown::other)); },
       "after the cancel"},
      {"winner throws operation_aborted",
       [] { return Race(valueAfter(10s, 7), throwAbortedAfter(1ms)); }, "Operation canceled"},
  };
  for (const auto& c : cases) {
    net::io_context io;
    auto task = [](const raceCase* c) -> net::awaitable<std::string> {
      try {
        auto r = co_await c->race();
        co_return "won " + std::to_string(r.index());
      } catch (const boost::system::system_error& e) {
        co_return e.code().message();
      } catch (const std::exception& e) {
        co_return e.what();
      }
    };
    EXPECT_EQ(RunFor(io, task(&c)), c.outcome) << c.what;
  }
}

// Status 70, not 1: the unit restarts after it, as it must not after a stop for good.
TEST(SpawnDeathTest, AnEscapingExceptionEndsTheProcessWithOneLineAndStatusSoftware) {
  EXPECT_EXIT(
      {
        net::io_context io;
        Spawn(io.get_executor(), throwAfter(0ms));
        io.run();
      },
      ::testing::ExitedWithCode(EX_SOFTWARE),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} unexpected exception std::runtime_error: boom\n$");
}

}  // namespace
}  // namespace kestrel::link
