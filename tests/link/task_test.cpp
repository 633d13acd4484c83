// Tasks: the race of two branches and the end of the process when an
// exception escapes a task.
#include "link/task.hpp"

#include <gtest/gtest.h>
#include <sysexits.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>

#include "link/context.hpp"
#include "testsupport/task_result.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel::link {
namespace {

using testsupport::runFor;

net::awaitable<int> valueAfter(std::chrono::milliseconds d, int value) {
  co_await sleepFor(Context::root(), d);
  co_return value;
}

net::awaitable<void> throwAfter(std::chrono::milliseconds d) {
  co_await sleepFor(Context::root(), d);
  throw std::runtime_error("boom");
}

TEST(Race, FirstToFinishWinsAndTheOtherIsCancelled) {
  net::io_context io;
  auto task = []() -> net::awaitable<std::pair<std::size_t, int>> {
    auto ctx = Context::root();
    auto r = co_await race(valueAfter(1ms, 7), waitDone(ctx));
    co_return std::pair{r.index(), std::get<0>(r)};
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runFor(io, task()), (std::pair<std::size_t, int>{0, 7}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Asio's || would report the timer as the winner and drop the exception.
TEST(Race, AnExceptionIsNeverDroppedForTheOtherBranchsSuccess) {
  net::io_context io;
  auto task = []() -> net::awaitable<std::string> {
    try {
      co_await race(throwAfter(1ms), valueAfter(20ms, 1));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(runFor(io, task()), "boom");
}

// Status 70, not 1: the unit restarts after it, as it must not after a stop for good.
TEST(SpawnDeathTest, AnEscapingExceptionEndsTheProcessWithOneLineAndStatusSoftware) {
  EXPECT_EXIT(
      {
        net::io_context io;
        spawn(io.get_executor(), throwAfter(0ms));
        io.run();
      },
      ::testing::ExitedWithCode(EX_SOFTWARE),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} unexpected exception std::runtime_error: boom\n$");
}

}  // namespace
}  // namespace kestrel::link
