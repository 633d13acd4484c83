// The agent's state as the service manager shows it.
#include "kestrel/service_status.hpp"

#include "kestrel/service_notify.hpp"

namespace kestrel {
namespace {

std::string forwardCount(int open) {
  return std::to_string(open) + (open == 1 ? " forward open" : " forwards open");
}

}  // namespace

void serviceStatus::sendTo(const boost::asio::any_io_executor& ex, Sender send,
                           std::chrono::steady_clock::duration window) {
  send_ = std::move(send);
  timer_.emplace(ex);
  window_ = window;
}

void serviceStatus::ready() noexcept try {
  if (send_ && !stopping_) send_(readyMessage);
} catch (...) {
}

void serviceStatus::enrolling() noexcept try { show("Enrolling"); } catch (...) {
}

void serviceStatus::connecting(std::string_view deviceId) noexcept try {
  show("Connecting as " + std::string(deviceId));
} catch (...) {
}

void serviceStatus::connected(std::string_view deviceId, int openForwards) noexcept try {
  if (!send_ || stopping_) return;
  countText_ = "Connected as " + std::string(deviceId) + "; " + forwardCount(openForwards);
  counting_ = true;
  if (countDeferred_) return;
  if (std::chrono::steady_clock::now() >= nextCountAt_) {
    flushCount();
    return;
  }
  countDeferred_ = true;
  timer_->expires_at(nextCountAt_);
  timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    try {
      self->countDeferred_ = false;
      if (self->counting_ && !self->stopping_) self->flushCount();
    } catch (...) {
    }
  });
} catch (...) {
}

void serviceStatus::retrying(std::chrono::seconds delay, const link::Error& outcome) noexcept try {
  // The outcome's message says why the attempt failed, which no log line
  // does; it never holds a secret of the configuration.
  std::string text = "Retrying in " + std::to_string(delay.count()) + "s";
  if (outcome) text += "; last attempt: " + outcome.message();
  show(std::move(text));
} catch (...) {
}

void serviceStatus::stopped(const link::Error& stop) noexcept try {
  show("Stopped for good: " + stop.message());
} catch (...) {
}

void serviceStatus::stopping() noexcept try {
  if (!send_ || stopping_) return;
  stopping_ = true;
  counting_ = false;
  countDeferred_ = false;
  timer_->cancel();
  send_(std::string(stoppingMessage) + "\n" + statusMessage("Stopping"));
} catch (...) {
}

// Any state but connected: shown at once, and a deferred count is dropped.
// The first count after it is shown at once too.
void serviceStatus::show(std::string text) {
  if (!send_ || stopping_) return;
  counting_ = false;
  if (countDeferred_) {
    countDeferred_ = false;
    timer_->cancel();
  }
  nextCountAt_ = {};
  sendStatus(text);
}

void serviceStatus::flushCount() {
  nextCountAt_ = std::chrono::steady_clock::now() + window_;
  sendStatus(countText_);
}

void serviceStatus::sendStatus(const std::string& text) {
  if (text == lastSent_) return;
  lastSent_ = text;
  send_(statusMessage(text));
}

}  // namespace kestrel
