// What the agent keeps in memory beyond what it uses, and when it gives
// memory back: the one place where the agent decides such things.
//
// Memory is given back on events only, never on a timer of its own: a
// device on a battery or a radio pays for every wake-up.
// - A control session that has just connected gives back the heap that
//   enrollment, key handling and the handshakes left free.
// - Relays borrow their buffers while bytes move (link::RelayBuffers); a
//   few idle ones wait for the next busy stretch, the rest go back to the
//   system as they are given back.
// - When forwards end, the heap they freed goes back once none is left, or
//   once half of the most that were open since the last release have ended:
//   giving it back walks the whole heap, so not at every forward's end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "link/relay_buffers.hpp"

namespace kestrel {

// Idle relay buffers kept for the next busy stretch: enough for a few
// forwards that take turns without a buffer made each time.
inline constexpr std::size_t idleRelayBuffers = 8;

// How long a release waits after the end that called for it: the ended
// forwards' last handlers free their part meanwhile, and the ends of a
// burst of forwards are given back together.
inline constexpr std::chrono::milliseconds releaseDelay{100};

// When ends of forwards call for a release: none is left, or half of the
// most that were open at once since the last release have ended.
class releaseRule {
 public:
  void opened() noexcept {
    ++open_;
    if (open_ > peak_) peak_ = open_;
  }
  // Whether this end calls for a release.
  bool ended() noexcept {
    --open_;
    return open_ == 0 || 2 * open_ <= peak_;
  }
  void released() noexcept { peak_ = open_; }
  int open() const noexcept { return open_; }

 private:
  int open_ = 0;
  int peak_ = 0;  // the most open at once since the last release
};

// One per control session, on the session's executor.
class memoryPolicy : public std::enable_shared_from_this<memoryPolicy> {
 public:
  static std::shared_ptr<memoryPolicy> make(const boost::asio::any_io_executor& ex);

  const std::shared_ptr<link::RelayBuffers>& relayBuffers() const noexcept { return buffers_; }

  // The session is connected: gives back what the way there left free.
  void connected() noexcept;
  void forwardStarted() noexcept { rule_.opened(); }
  // May arm the release; a release already due takes this end along.
  void forwardEnded();

  // Releases done so far.
  int releases() const noexcept { return releases_; }

 private:
  explicit memoryPolicy(const boost::asio::any_io_executor& ex);
  void release() noexcept;

  std::shared_ptr<link::RelayBuffers> buffers_;
  releaseRule rule_;
  boost::asio::steady_timer timer_;
  bool due_ = false;  // the timer runs towards a release
  int releases_ = 0;
};

// Gives the free pages of the heap back to the system. It walks the heap.
void releaseFreeHeap() noexcept;

}  // namespace kestrel
