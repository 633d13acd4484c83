// The buffers relays copy through, lent only while bytes move.
#pragma once

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <vector>

namespace kestrel::link {

// The size of every buffer a relay borrows: the most one read takes.
inline constexpr std::size_t relayBufferSize = 32768;

// Lends fixed-size buffers to relays while they move bytes. A buffer given
// back waits for the next borrower, up to a number of idle buffers that the
// owner sets; past that it goes back to the system at once. Each buffer is
// a mapping of its own, so giving one back returns its pages: freed to the
// heap, they would stay with the process among whatever lives around them.
// For one thread: the relays' executor.
class RelayBuffers {
 public:
  // Keeps at most keepIdle buffers that nobody borrows.
  explicit RelayBuffers(std::size_t keepIdle);
  RelayBuffers(const RelayBuffers&) = delete;
  RelayBuffers& operator=(const RelayBuffers&) = delete;
  // Every lease must have ended.
  ~RelayBuffers();

  // One borrowed buffer, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), data_(other.data_) {
      other.data_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (data_ != nullptr) pool_->giveBack(data_);
    }
    boost::asio::mutable_buffer buffer() const noexcept {
      return boost::asio::mutable_buffer(data_, relayBufferSize);
    }

   private:
    friend class RelayBuffers;
    Lease(RelayBuffers* pool, void* data) noexcept : pool_(pool), data_(data) {}
    RelayBuffers* pool_;
    void* data_;
  };

  // An idle buffer, or a new one; std::bad_alloc when the system has no
  // memory left.
  Lease take();

  // Keeps at most n idle buffers from now on; those beyond go now.
  void keepIdle(std::size_t n);
  // Gives back every idle buffer now; later ones are kept as before.
  void releaseIdle() noexcept;

  std::size_t idle() const noexcept { return idle_.size(); }
  std::size_t lent() const noexcept { return lent_; }

 private:
  void giveBack(void* data) noexcept;
  void dropIdleBeyond(std::size_t n) noexcept;

  std::size_t keepIdle_ = 0;
  std::size_t lent_ = 0;
  // The most recently given back last: its pages are the warmest. Room for
  // keepIdle_ entries is made beforehand, so giving back never allocates.
  std::vector<void*> idle_;
};

}  // namespace kestrel::link
