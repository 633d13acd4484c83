// Every task the cloud starts, under one root context: each task watches a
// context made under the root and ends once it ends, so stop() cancels the
// root and waits until the last task has finished.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "devcloud/cloud.hpp"
#include "link/context.hpp"

namespace kestrel::devcloud {

class TaskGroup {
 public:
  explicit TaskGroup(LogLine log) : log_(std::move(log)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The parent of every context the cloud makes.
  const link::ContextPtr& root() const noexcept { return root_; }

  // Starts task on ex and counts it until it ends; an exception that escapes
  // it is logged. Once stop() has begun the task is dropped unstarted, and
  // with it whatever it owns.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  bool stopping() const noexcept { return root_->done(); }

  // Cancels the root and waits up to limit for every task to end; false when
  // some did not (they are destroyed with the io_context).
  bool stop(std::chrono::steady_clock::duration limit);

 private:
  void finished();

  const LogLine log_;
  const link::ContextPtr root_ = link::Context::root();
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// The watcher beside a connection's or a listener's work: waits until ctx
// ends, then closes it, which makes the work's pending operation fail.
boost::asio::awaitable<void> CloseWhenDone(link::ContextPtr ctx, std::function<void()> close);

}  // namespace kestrel::devcloud
