// The supervisor's retry schedule as plain arithmetic, free of clocks and
// timers: the delay starts at 1 s, doubles after each wait up to 30 s, and
// starts over after an attempt that held up for more than 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestrel {

inline constexpr std::chrono::seconds initialRetryDelay{1};
inline constexpr std::chrono::seconds maxRetryDelay{30};
// An attempt strictly longer than this counts as a connection that was up.
inline constexpr std::chrono::seconds retryResetAfter{30};

// The delay to announce after an attempt that took attemptTime.
std::chrono::seconds retryDelayAfterAttempt(std::chrono::seconds delay,
                                            std::chrono::steady_clock::duration attemptTime);

// The delay for the next attempt once a wait of delay has run out.
std::chrono::seconds nextRetryDelay(std::chrono::seconds delay);

// How long to wait: the delay plus one random byte taken as milliseconds.
std::chrono::steady_clock::duration retryWait(std::chrono::seconds delay, std::uint8_t jitter);

// "Connection interrupted; retrying in 4s".
std::string retryMessage(std::chrono::seconds delay);

}  // namespace kestrel
