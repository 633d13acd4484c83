// The service manager's notification protocol, for an agent started by one
// that asks for it (NOTIFY_SOCKET): each notification is one datagram of
// newline-separated KEY=VALUE lines to an AF_UNIX datagram socket. Written
// here because Debian ships no static libsystemd and the static builds need
// it too. Without NOTIFY_SOCKET nothing is opened, read or sent.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/context.hpp"
#include "link/files.hpp"

namespace kestrel {

inline constexpr std::string_view readyMessage = "READY=1";
inline constexpr std::string_view stoppingMessage = "STOPPING=1";
inline constexpr std::string_view watchdogMessage = "WATCHDOG=1";

// Longest status text sent; the manager drops a whole datagram that exceeds
// its buffer (4096 bytes), and a person reads a few words.
inline constexpr std::size_t statusTextLimit = 512;

// "STATUS=" and the text as a log line would show it (link::escapeForLog),
// so no character of it can end the line and start another KEY=VALUE;
// shortened to statusTextLimit bytes, never inside a character or an escape.
std::string statusMessage(std::string_view text);

class serviceNotifier {
 public:
  serviceNotifier() = default;  // tells nobody
  // address is NOTIFY_SOCKET's value: an absolute path, or "@" and an
  // abstract name. Anything else, absent or empty, leaves it telling nobody.
  explicit serviceNotifier(const char* address);

  explicit operator bool() const noexcept { return static_cast<bool>(socket_); }

  // Sends message as one datagram without waiting for room at the
  // receiver; a failure is ignored and not logged.
  void send(std::string_view message) const noexcept;

 private:
  link::UniqueFd socket_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
};

// The watchdog interval from WATCHDOG_USEC when the manager expects
// "WATCHDOG=1" from this process: WATCHDOG_PID, when set, must be self.
// nullopt when either is absent, malformed or zero, or names another process.
std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid,
                                                          pid_t self);

// What the service manager asked of this process, from its environment:
// the three variables are the manager's, read only when NOTIFY_SOCKET is set.
struct serviceManager {
  std::shared_ptr<const serviceNotifier> notifier;  // never null
  std::optional<std::chrono::microseconds> watchdog;
};
serviceManager serviceManagerFromEnvironment();

// Sends "WATCHDOG=1" at once and then every period until ctx ends. Run on
// the agent's one event loop: a loop that stops turning stops feeding the
// watchdog, and the manager ends and restarts the agent.
boost::asio::awaitable<void> feedWatchdog(link::ContextPtr ctx,
                                          std::shared_ptr<const serviceNotifier> notifier,
                                          std::chrono::steady_clock::duration period);

}  // namespace kestrel
