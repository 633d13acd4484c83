// What the agent is doing, in a few words for the service manager's status
// line (`systemctl status kestrel`), and that it is ready and stopping. The
// supervisor tells it of enrollment, retries and a stop for good, each
// control session of its connection and of its count of open forwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel {

// Changes of the count of open forwards are shown at most this often, so a
// burst of forwards costs one notification, not one each.
inline constexpr std::chrono::milliseconds forwardCountWindow{1000};

// Every text is built from fixed words, the device identifier and error
// messages only. Notifications that cannot be built or sent are dropped:
// none of these calls fails or throws.
class serviceStatus : public std::enable_shared_from_this<serviceStatus> {
 public:
  using Sender = std::function<void(std::string_view message)>;

  // Tells nobody until sendTo.
  serviceStatus() = default;
  serviceStatus(const serviceStatus&) = delete;
  serviceStatus& operator=(const serviceStatus&) = delete;

  // From now on every notification goes to send; the deferred count of
  // forwards waits on a timer of ex.
  void sendTo(const boost::asio::any_io_executor& ex, Sender send,
              std::chrono::steady_clock::duration window = forwardCountWindow);

  // "READY=1": the configuration is loaded and checked.
  void ready() noexcept;
  void enrolling() noexcept;
  void connecting(std::string_view deviceId) noexcept;
  // A control session is up with this many open forwards. A change that
  // follows another within the window is shown when the window ends, with
  // the count of that moment, unless another state came first.
  void connected(std::string_view deviceId, int openForwards) noexcept;
  // The attempt ended with outcome and the next one follows after delay.
  void retrying(std::chrono::seconds delay, const link::Error& outcome) noexcept;
  void stopped(const link::Error& stop) noexcept;
  // "STOPPING=1": shutdown has begun; nothing is shown after it.
  void stopping() noexcept;

 private:
  void show(std::string text);
  void sendStatus(const std::string& text);
  void flushCount();

  Sender send_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::duration window_{};
  bool stopping_ = false;
  bool counting_ = false;       // connected is the state shown or to be shown
  bool countDeferred_ = false;  // the timer will show countText_
  std::string countText_;
  std::string lastSent_;
  std::chrono::steady_clock::time_point nextCountAt_{};
};

}  // namespace kestrel
