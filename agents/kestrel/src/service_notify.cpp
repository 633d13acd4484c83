// The notification socket, its messages and the watchdog's feeding.
#include "kestrel/service_notify.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/log.hpp"

namespace kestrel {
namespace {

// A decimal number made of digits only, all of them taken.
template <class Int>
std::optional<Int> parseDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  Int value{};
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || at != end || value < 0) return std::nullopt;
  return value;
}

// Longer intervals are fed as if they were this long: a feed too many is
// harmless, and the period stays far from overflowing the clock.
constexpr std::chrono::microseconds longestWatchdog = std::chrono::hours(48);

}  // namespace

std::string statusMessage(std::string_view text) {
  std::string shown = link::EscapeForLog(text);
  if (shown.size() > statusTextLimit) {
    std::size_t cut = statusTextLimit;
    // Back over the continuation bytes of a character that would be cut.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    // What is left of a "\xHH" cut short would read as text.
    for (std::size_t back = 1; back <= 3 && back <= cut; ++back) {
      if (shown[cut - back] == '\\' && shown[cut - back + 1] == 'x') {
        cut -= back;
        break;
      }
    }
    shown.resize(cut);
  }
  return "STATUS=" + shown;
}

serviceNotifier::serviceNotifier(const char* address) {
  if (address == nullptr) return;
  const std::string_view name(address);
  const std::size_t room = sizeof address_.sun_path;
  address_.sun_family = AF_UNIX;
  if (name.size() >= 2 && name[0] == '@' && name.size() <= room) {
    // Abstract: a leading NUL, then the name, which the length bounds.
    address_.sun_path[0] = '\0';
    std::memcpy(address_.sun_path + 1, name.data() + 1, name.size() - 1);
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else if (name.size() >= 1 && name[0] == '/' && name.size() < room) {
    std::memcpy(address_.sun_path, name.data(), name.size());
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    return;
  }
  socket_ = link::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void serviceNotifier::send(std::string_view message) const noexcept {
  if (!socket_) return;
  // Never waits: a manager that does not read must not stall the event loop.
  (void)::sendto(socket_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid,
                                                          pid_t self) {
  auto interval = parseDecimal<std::int64_t>(usec);
  if (!interval || *interval == 0) return std::nullopt;
  if (pid != nullptr) {
    auto owner = parseDecimal<std::int64_t>(pid);
    if (!owner || *owner != self) return std::nullopt;
  }
  return std::min(std::chrono::microseconds(*interval), longestWatchdog);
}

serviceManager serviceManagerFromEnvironment() {
  serviceManager manager{std::make_shared<const serviceNotifier>(std::getenv("NOTIFY_SOCKET")),
                         std::nullopt};
  if (*manager.notifier) {
    manager.watchdog =
        watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  }
  return manager;
}

boost::asio::awaitable<void> feedWatchdog(link::ContextPtr ctx,
                                          std::shared_ptr<const serviceNotifier> notifier,
                                          std::chrono::steady_clock::duration period) {
  using clock = std::chrono::steady_clock;
  // Kept on a fixed schedule, so the feeds do not drift later one by one;
  // after a stall the schedule starts again from now rather than catching up.
  auto next = clock::now();
  for (;;) {
    notifier->send(watchdogMessage);
    next = std::max(next + period, clock::now());
    // Made outside the co_await expression, as g++ 12 requires.
    auto pause = link::SleepFor(ctx, next - clock::now());
    if (!co_await std::move(pause)) co_return;
  }
}

}  // namespace kestrel
