#include "link/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrel::link {

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
  // Besides the top of the heap, glibc also releases whole free pages in the
  // middle of it, which is where a closed connection's buffers end up.
  malloc_trim(0);
#endif
}

std::size_t freeHeapBytes() noexcept {
#if defined(__GLIBC__)
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

void releaseProgramCode() noexcept {
#if defined(MADV_PAGEOUT)
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[4096 + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &begin, &end, perms, &pathAt) < 3) continue;
    // Only read-only mappings of the binary itself: its code and constants.
    // Written pages are the process's own data and must stay.
    if (perms[1] != '-' || pathAt <= 0) continue;
    std::string path(line + pathAt);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    if (path != exe) continue;
    // Advice only: a kernel without MADV_PAGEOUT refuses it and nothing changes.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
  }
  std::fclose(maps);
#endif
}

}  // namespace kestrel::link
