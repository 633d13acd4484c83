// The cloud's task group: stop() ends every task that watches its context
// and says when one does not, and a task spawned once stopping is dropped.
#include "devcloud/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::devcloud {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The tests spawn coroutines into a TaskGroup and check what stop() returns and logs when a task
// waits for its context, throws, or sleeps without watching it. The coroutines run on an
// io_context that a second thread drives, because stop() blocks the test's own thread. That is
// also why the counter of ended tasks is atomic and the log lines are kept under a mutex.
net::awaitable<void> untilDone(link::ContextPtr ctx, std::atomic<int>* ended) {
  co_await link::WaitDone(std::move(ctx));
  ++*ended;
}

net::awaitable<void> sleepIgnoringContext(std::chrono::milliseconds d) {
  co_await link::SleepFor(link::Context::root(), d);
}

net::awaitable<void> fails() {
  // The co_return below is never reached, but it makes this function a coroutine. Without it the
  // exception would leave the call itself, before spawn() had a task.
  throw std::runtime_error("boom");
  co_return;
}

class CloudTaskGroup : public ::testing::Test {
 protected:
  CloudTaskGroup() : thread_([this] { io_.run(); }) {}
  ~CloudTaskGroup() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  net::io_context io_;
  // Keeps run() from returning while no task is there, so the thread is still alive when the first
  // one is spawned.
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  TaskGroup tasks_{[this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }};
  // Declared last, so the thread starts only after the members it uses are built.
  std::thread thread_;
};

TEST_F(CloudTaskGroup, StopEndsEveryTaskUnderTheRootAndWaitsForThem) {
  std::atomic<int> ended = 0;
  tasks_.spawn(io_.get_executor(), untilDone(tasks_.root(), &ended));
  tasks_.spawn(io_.get_executor(), untilDone(link::Context::childOf(tasks_.root()), &ended));
  tasks_.spawn(io_.get_executor(), fails());
  EXPECT_TRUE(tasks_.stop(5s));
  // Only the two waiting tasks count themselves. The one that threw has ended as well, so stop()
  // still returns true, and its exception shows up as a log line.
  EXPECT_EQ(ended.load(), 2);
  EXPECT_EQ(lines(), std::vector<std::string>{"Internal error: boom"});

  // Spawned once stopping: never started, never counted.
  tasks_.spawn(io_.get_executor(), untilDone(tasks_.root(), &ended));
  EXPECT_TRUE(tasks_.stop(1s));
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(CloudTaskGroup, StopReportsATaskThatDoesNotWatchTheRoot) {
  tasks_.spawn(io_.get_executor(), sleepIgnoringContext(300ms));
  // 20 ms is shorter than the 300 ms sleep, so the first stop() gives up. A second call is allowed
  // and waits for the remainder.
  EXPECT_FALSE(tasks_.stop(20ms));
  EXPECT_TRUE(tasks_.stop(5s));
}

}  // namespace
}  // namespace kestrel::devcloud
