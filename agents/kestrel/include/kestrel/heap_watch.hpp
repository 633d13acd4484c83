// When a session gives its freed heap back while forwards run.
#pragma once

#include <cstddef>

namespace kestrel {

// malloc's count of free bytes includes the pages it has already given
// back, so after a burst it stays high although nothing is left to give;
// releasing on the count alone would walk the whole heap at every check
// (milliseconds each with thousands of free blocks) for as long as a
// forward stays open. The watch asks for a release only once `limit` bytes
// more lie free than at the lowest count since the last release:
// allocations that reuse given-back pages lower the count and make those
// pages resident again, and frees then add to it.
class heapWatch {
 public:
  heapWatch(std::size_t limit, std::size_t freeNow) : limit_(limit), low_(freeNow) {}

  // Whether to release now, with the free count now.
  bool due(std::size_t freeNow) {
    if (freeNow < low_) low_ = freeNow;
    return freeNow > low_ + limit_;
  }

  // After a release, with the free count then.
  void released(std::size_t freeNow) { low_ = freeNow; }

 private:
  std::size_t limit_;
  std::size_t low_;
};

}  // namespace kestrel
