#include "kestrel/heap_watch.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kestrel {
namespace {

constexpr std::size_t KiB = 1024;

struct Check {
  std::size_t freeNow;
  bool due;
};

// Each case starts from a release that left `start` bytes free and feeds
// the free counts of later checks; a due check is followed by a release
// that leaves the same count.
struct Case {
  const char* name;
  std::size_t start;
  std::vector<Check> checks;
};

TEST(HeapWatch, AsksForAReleaseOnlyForNewlyFreedMemory) {
  const std::vector<Case> cases = {
      {"pages already given back do not count",
       8192 * KiB,
       {{8192 * KiB, false}, {8192 * KiB, false}, {8200 * KiB, false}}},
      {"freed past the limit", 100 * KiB, {{300 * KiB, false}, {400 * KiB, true}}},
      {"after a release the count starts again",
       100 * KiB,
       {{400 * KiB, true}, {500 * KiB, false}, {700 * KiB, true}}},
      {"reused pages count again once freed",
       4096 * KiB,
       {{3000 * KiB, false}, {3200 * KiB, false}, {3300 * KiB, true}}},
  };
  for (const Case& c : cases) {
    heapWatch watch(256 * KiB, c.start);
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      const bool due = watch.due(c.checks[i].freeNow);
      EXPECT_EQ(due, c.checks[i].due) << c.name << ", check " << i;
      if (due) watch.released(c.checks[i].freeNow);
    }
  }
}

}  // namespace
}  // namespace kestrel
