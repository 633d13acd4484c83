/*
 * Exercises cancellation through a tree of contexts and the coroutines that wait on it. Contexts
 * are cancelled directly or from another thread, while sleeps, races and signals run as coroutines
 * on an io_context, so they move forward only while the test runs that loop.
 */
#include "link/context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "link/task.hpp"
#include "testsupport/task_result.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel::link {
namespace {

using testsupport::RunFor;

TEST(Context, ChildEndsWithParentAndIsBornEndedFromEndedParent) {
  auto root = Context::root();
  auto child = Context::childOf(root);
  auto grandchild = Context::childOf(child);
  // Cancelling passes down, not up: the grandchild ends while the root goes on.
  child->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  root->cancel();
  root->cancel();
  EXPECT_TRUE(Context::childOf(root)->done());
}

TEST(Context, SleepEndsAtCancelFromAnotherThread) {
  net::io_context io;
  auto root = Context::root();
  auto child = Context::childOf(root);
  auto start = std::chrono::steady_clock::now();
  auto slept = net::co_spawn(io, SleepFor(child, 10s), net::use_future);
  // Runs the sleeper until it waits on its timer, then cancels from elsewhere.
  io.poll();
  ASSERT_NE(slept.wait_for(0s), std::future_status::ready);
  std::thread([root] { root->cancel(); }).join();
  // Half of the 10 s sleep, so a sleeper that has finished by then was woken by the cancel.
  io.run_for(5s);
  ASSERT_EQ(slept.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Context, SleepRunsOutWhenNeverCancelled) {
  net::io_context io;
  EXPECT_TRUE(RunFor(io, SleepFor(Context::root(), 10ms)));
}

TEST(Context, WaitDoneLosesRaceToOtherWorkWithoutEndingContext) {
  net::io_context io;
  auto ctx = Context::root();
  auto task = [](ContextPtr c) -> net::awaitable<std::size_t> {
    // Index 1 is the second argument, the 10 ms sleep; nothing cancels c, so the first cannot win.
    auto r = co_await Race(WaitDone(c), SleepFor(Context::root(), 10ms));
    co_return r.index();
  };
  EXPECT_EQ(RunFor(io, task(ctx)), 1u);
  EXPECT_FALSE(ctx->done());
}

TEST(Context, SignalWakesWaiter) {
  net::io_context io;
  auto task = []() -> net::awaitable<bool> {
    Signal s(co_await net::this_coro::executor);
    auto ex = co_await net::this_coro::executor;
    // Posted rather than called, so the fire comes once the coroutine is suspended in its first
    // wait; the second wait must then return at once.
    net::post(ex, [&s] { s.fire(); });
    co_await s.wait();
    co_await s.wait();
    co_return s.fired();
  };
  EXPECT_TRUE(RunFor(io, task()));
}

}  // namespace
}  // namespace kestrel::link
