// Spawning, counting and stopping the cloud's tasks.
#include "devcloud/task_group.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

namespace kestrel::devcloud {

namespace net = boost::asio;

void TaskGroup::spawn(const net::any_io_executor& ex, net::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that stop() waits with, so no task is counted
    // after stop() has seen the count reach zero.
    if (stopping()) return;
    ++running_;
  }
  net::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log_(std::string("Internal error: ") + x.what());
      } catch (...) {
        log_("Internal error");
      }
    }
    finished();
  });
}

void TaskGroup::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

bool TaskGroup::stop(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  root_->cancel();
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

net::awaitable<void> CloseWhenDone(link::ContextPtr ctx, std::function<void()> close) {
  co_await link::WaitDone(std::move(ctx));
  close();
}

}  // namespace kestrel::devcloud
