// The retry schedule's arithmetic.
#include "kestrel/backoff.hpp"

#include <algorithm>

namespace kestrel {

// Works out the wait between connection attempts: one that outlasted retryResetAfter puts the
// delay back to its initial value, and nextRetryDelay doubles it up to the cap.
std::chrono::seconds retryDelayAfterAttempt(std::chrono::seconds delay,
                                            std::chrono::steady_clock::duration attemptTime) {
  return attemptTime > retryResetAfter ? initialRetryDelay : delay;
}

std::chrono::seconds nextRetryDelay(std::chrono::seconds delay) {
  if (delay >= maxRetryDelay) return delay;
  return std::min(delay * 2, maxRetryDelay);
}

// Jitter counts milliseconds, so it adds at most 255: 4 s with jitter 200 waits 4.2 s.
std::chrono::steady_clock::duration retryWait(std::chrono::seconds delay, std::uint8_t jitter) {
  return delay + std::chrono::milliseconds(jitter);
}

std::string retryMessage(std::chrono::seconds delay) {
  return "Connection interrupted; retrying in " + std::to_string(delay.count()) + "s";
}

}  // namespace kestrel
