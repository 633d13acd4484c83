// Relay buffers as anonymous mappings of their own.
#include "link/relay_buffers.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstddef>
#include <new>

namespace kestrel::link {
namespace {

void unmap(void* data) noexcept { ::munmap(data, relayBufferSize); }

}  // namespace

RelayBuffers::RelayBuffers(std::size_t keepIdle) { this->keepIdle(keepIdle); }

RelayBuffers::~RelayBuffers() {
  assert(lent_ == 0);
  releaseIdle();
}

// Reuses the buffer returned last, whose pages are the likeliest to be still in memory.
RelayBuffers::Lease RelayBuffers::take() {
  void* data = nullptr;
  if (!idle_.empty()) {
    data = idle_.back();
    idle_.pop_back();
  } else {
    data = ::mmap(nullptr, relayBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                  0);
    // Thrown before lent_ is raised, so a failed mapping leaves the count right.
    if (data == MAP_FAILED) throw std::bad_alloc();
  }
  ++lent_;
  return Lease(this, data);
}

void RelayBuffers::keepIdle(std::size_t n) {
  // Room for n entries is made here so that the push_back in giveBack, which is noexcept, never
  // has to allocate.
  idle_.reserve(n);
  keepIdle_ = n;
  dropIdleBeyond(n);
}

void RelayBuffers::releaseIdle() noexcept { dropIdleBeyond(0); }

void RelayBuffers::dropIdleBeyond(std::size_t n) noexcept {
  // The coldest go first.
  const std::size_t extra = idle_.size() > n ? idle_.size() - n : 0;
  // Returned buffers join at the back, so the front is oldest: with five idle and n = 2, entries 0
  // to 2 are unmapped.
  for (std::size_t i = 0; i < extra; ++i) unmap(idle_[i]);
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(extra));
}

void RelayBuffers::giveBack(void* data) noexcept {
  --lent_;
  // With a limit of zero every returned buffer is unmapped at once.
  if (idle_.size() >= keepIdle_) {
    unmap(data);
    return;
  }
  idle_.push_back(data);
}

}  // namespace kestrel::link
