#include "link/relay_buffers.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrel::link {
namespace {

// Whether the pages at data are still mapped into the process.
bool mapped(void* data) {
  std::vector<unsigned char> pages(relayBufferSize / 4096 + 1);
  return ::mincore(data, relayBufferSize, pages.data()) == 0 || errno != ENOMEM;
}

TEST(RelayBuffers, GivenBackBeyondTheIdleLimitLeavesTheProcess) {
  struct Case {
    std::size_t keepIdle;
    std::size_t taken;
  };
  for (Case c : {Case{0, 1}, Case{1, 3}, Case{2, 2}, Case{2, 5}}) {
    SCOPED_TRACE(testing::Message() << "keep " << c.keepIdle << ", take " << c.taken);
    RelayBuffers pool(c.keepIdle);
    std::vector<void*> addresses;
    {
      std::vector<RelayBuffers::Lease> leases;
      for (std::size_t i = 0; i < c.taken; ++i) {
        leases.push_back(pool.take());
        auto b = leases.back().buffer();
        ASSERT_EQ(b.size(), relayBufferSize);
        std::memset(b.data(), 0x5a, b.size());  // every page written
        addresses.push_back(b.data());
      }
      EXPECT_EQ(pool.lent(), c.taken);
    }
    // Given back in the order taken: the first keepIdle wait, the rest are gone.
    const std::size_t kept = std::min(c.keepIdle, c.taken);
    EXPECT_EQ(pool.lent(), 0u);
    EXPECT_EQ(pool.idle(), kept);
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(mapped(addresses[i]), i < kept) << i;
  }
}

TEST(RelayBuffers, TheWarmestIdleBufferIsLentFirst) {
  RelayBuffers pool(4);
  void* first = nullptr;
  void* second = nullptr;
  {
    auto a = pool.take();
    auto b = pool.take();
    first = a.buffer().data();
    second = b.buffer().data();
  }  // b goes back last
  EXPECT_EQ(pool.idle(), 2u);
  auto again = pool.take();
  EXPECT_EQ(again.buffer().data(), first);
  auto next = pool.take();
  EXPECT_EQ(next.buffer().data(), second);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST(RelayBuffers, IdleBuffersGoWhenToldAndLentOnesStay) {
  RelayBuffers pool(4);
  std::optional<RelayBuffers::Lease> held = pool.take();
  void* lent = held->buffer().data();
  std::vector<void*> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(pool.take().buffer().data());
  ASSERT_EQ(pool.idle(), 1u);  // the same buffer, taken and given back three times
  { auto a = pool.take(), b = pool.take(), c = pool.take(); }
  ASSERT_EQ(pool.idle(), 3u);

  pool.keepIdle(1);
  EXPECT_EQ(pool.idle(), 1u);
  pool.releaseIdle();
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_TRUE(mapped(lent));
  // The limit set last still holds for buffers given back later.
  held.reset();
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_TRUE(mapped(lent));
}

}  // namespace
}  // namespace kestrel::link
