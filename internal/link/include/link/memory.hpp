// Giving freed heap memory back to the system.
#pragma once

namespace kestrel::link {

// Returns the pages of freed heap memory to the system. A burst of
// connections leaves the allocator holding their buffers after they close;
// a long-running process on a small device should not keep its peak for
// good. It walks the heap, so call it when a burst ends, not per operation.
void releaseFreeMemory() noexcept;

}  // namespace kestrel::link
