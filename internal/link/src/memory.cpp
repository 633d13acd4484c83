#include "link/memory.hpp"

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

}  // namespace kestrel::link
