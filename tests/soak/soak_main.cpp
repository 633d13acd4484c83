// The soak program's entry point. One process holds the agent, the
// reference cloud, the drop proxy and the relay clients, each on threads of
// its own. glibc gives a thread that meets contention an arena of its own,
// and the free pages of each arena settle at their own pace over the first
// few hundred connections: about a hundred KiB of anonymous memory that comes
// from the harness's threads, not from anything the agent holds, and that
// the before/after comparison would count as growth. With one arena the
// comparison shows what the process keeps. The agent itself allocates from
// one thread.
#include <malloc.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Before the first thread starts, so no second arena is ever made.
  mallopt(M_ARENA_MAX, 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
