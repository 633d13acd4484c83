// Giving memory the process no longer uses back to the system.
#pragma once

#include <cstddef>

namespace kestrel::link {

// Returns the pages of freed heap memory to the system. A burst of
// connections leaves the allocator holding their buffers after they close;
// a long-running process on a small device should not keep its peak for
// good. It walks the heap, so call it when a burst ends, not per operation.
void releaseFreeMemory() noexcept;

// Bytes the allocator holds free: what releaseFreeMemory could give back at
// most. 0 where the allocator does not say.
std::size_t freeHeapBytes() noexcept;

// Drops the program's own code pages from memory. Start-up, key handling
// and TLS handshakes run code spread all through the binary, and the kernel
// maps code 64 KiB around every page it faults in, so a connected agent
// would keep most of its binary resident although idling touches a small
// part of it. The pages are clean: whatever runs next is read back from the
// file. Pages another process maps as well are left alone by the kernel.
// Call it when a phase that runs much code once has ended.
void releaseProgramCode() noexcept;

}  // namespace kestrel::link
