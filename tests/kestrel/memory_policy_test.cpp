// When the agent gives memory back.
#include "kestrel/memory_policy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

namespace kestrel {
namespace {

TEST(ReleaseRule, EndsCallForAReleaseWhenNoneIsLeftOrHalfHaveGone) {
  // '+' opens a forward, '-' ends one; each end's answer in order.
  struct Case {
    const char* events;
    std::vector<bool> releases;
  };
  const Case cases[] = {
      {"+-", {true}},
      {"++-", {true}},  // 1 of 2 is half
      {"+++-", {false}},
      {"++++--", {false, true}},
      {"++++---", {false, true, true}},  // after a release, half of the 2 left
      {"++++-+-", {false, false}},       // opened again: the peak stays 4
      {"++-++--", {true, false, true}},  // released at 1, then 3 open: 1 left is half
      {"++++++++--------", {false, false, false, true, false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.events);
    releaseRule rule;
    std::vector<bool> got;
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == '+') {
        rule.opened();
        continue;
      }
      bool due = rule.ended();
      if (due) rule.released();
      got.push_back(due);
    }
    EXPECT_EQ(got, c.releases);
  }
}

TEST(MemoryPolicy, EndsReleaseOnceAfterTheDelayAndIdleBuffersGoWithTheLast) {
  boost::asio::io_context io;
  auto memory = memoryPolicy::make(io.get_executor());
  for (int i = 0; i < 4; ++i) memory->forwardStarted();
  { auto a = memory->relayBuffers()->take(), b = memory->relayBuffers()->take(); }
  ASSERT_EQ(memory->relayBuffers()->idle(), 2u);

  // The first end calls for nothing, the second arms the release, the third
  // (a burst) goes with it. The clock is read before the end that arms it.
  memory->forwardEnded();
  const auto start = std::chrono::steady_clock::now();
  memory->forwardEnded();
  memory->forwardEnded();
  EXPECT_EQ(memory->releases(), 0);
  io.run_for(std::chrono::seconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - start, releaseDelay);
  EXPECT_EQ(memory->releases(), 1);
  // A forward is still open: its buffers may be wanted again.
  EXPECT_EQ(memory->relayBuffers()->idle(), 2u);

  memory->forwardEnded();
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(memory->releases(), 2);
  EXPECT_EQ(memory->relayBuffers()->idle(), 0u);
}

}  // namespace
}  // namespace kestrel
