// The retry schedule arithmetic.
#include "kestrel/backoff.hpp"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToThirtySecondsAndStays) {
  std::vector<long> seen;
  std::chrono::seconds delay = initialRetryDelay;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(delay.count());
    delay = nextRetryDelay(delay);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

TEST(Backoff, ResetsOnlyAfterAnAttemptStrictlyLongerThanThirtySeconds) {
  const struct {
    std::chrono::steady_clock::duration attempt;
    std::chrono::seconds want;
  } cases[] = {
      {0s, 16s}, {30s, 16s}, {30s + 1ns, 1s}, {30s + 1ms, 1s}, {5min, 1s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retryDelayAfterAttempt(16s, c.attempt), c.want) << c.attempt.count();
}

TEST(Backoff, WaitAddsTheRandomByteAsMilliseconds) {
  EXPECT_EQ(retryWait(1s, 0), 1s);
  EXPECT_EQ(retryWait(30s, 255), 30s + 255ms);
}

TEST(Backoff, MessageWritesWholeSeconds) {
  EXPECT_EQ(retryMessage(1s), "Connection interrupted; retrying in 1s");
  EXPECT_EQ(retryMessage(30s), "Connection interrupted; retrying in 30s");
}

}  // namespace
}  // namespace kestrel
