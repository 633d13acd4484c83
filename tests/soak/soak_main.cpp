// The soak program's entry point. The soak compares what the process holds
// after a thousand drops with what it held after its warm-up, to find what
// is kept per drop. glibc's allocator keeps caches of its own whose fill
// depends on the order of frees, not on what the program holds: a cache of
// recently freed small blocks per thread (up to 7 of each size to 1 KiB,
// about 230 KiB a thread, counted as in use) and an arena per thread that
// met contention, each with free pages of its own. In one process holding
// the agent, the cloud, the proxy and the relay clients, they settle over
// hundreds of drops by some hundred KiB, which the comparison would report
// as growth. The program therefore runs with those caches off: it starts
// itself again with the tunables set, and the agent processes it starts
// inherit them, so the figures are what the programs keep.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* allocatorTunables = "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1";

// Starts this program again with the tunables set; returns when it cannot.
void restartWithoutAllocatorCaches(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current != nullptr && std::strstr(current, allocatorTunables) != nullptr) return;
  std::string tunables = allocatorTunables;
  if (current != nullptr && *current != '\0') tunables = std::string(current) + ":" + tunables;
  if (setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  std::perror("soak: running with glibc's allocator caches (restart failed)");
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  restartWithoutAllocatorCaches(argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
