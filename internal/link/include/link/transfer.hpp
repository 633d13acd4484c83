// The two-way relay: bytes copied in both directions between two streams,
// each chunk passed on as soon as it is read, until either direction ends.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/stream.hpp"
#include "link/timed_socket.hpp"

namespace kestrel::link {

// One buffer of this size per direction, made once per relay.
inline constexpr std::size_t transferBufferSize = 32768;

struct TransferCounts {
  std::int64_t aToB = 0;
  std::int64_t bToA = 0;
};

// How the relay reads, writes and closes each kind of end. Reads and writes
// give an IoResult; a write sends all of its bytes or fails.
inline auto relayRead(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b) {
  return s.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
}
inline auto relayWrite(boost::asio::ip::tcp::socket& s, boost::asio::const_buffer b) {
  return boost::asio::async_write(s, b, boost::asio::as_tuple(boost::asio::use_awaitable));
}
inline void relayClose(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}
inline auto relayRead(Stream& s, boost::asio::mutable_buffer b) { return s.Read(b); }
inline auto relayWrite(Stream& s, boost::asio::const_buffer b) { return s.Write(b); }
inline void relayClose(Stream& s) { s.Close(); }
inline auto relayRead(TimedSocket& s, boost::asio::mutable_buffer b) { return s.Read(b); }
inline auto relayWrite(TimedSocket& s, boost::asio::const_buffer b) { return s.Write(b); }
inline void relayClose(TimedSocket& s) { s.Close(); }

namespace detail {

// One direction: read a chunk, write all of it, repeat until a read or write
// fails; then close a before b, whichever direction this is, so both copies
// close in the same order. Errors end the copy and are otherwise dropped.
template <class From, class To, class A, class B>
boost::asio::awaitable<std::int64_t> copyThenClose(From& from, To& to,
                                                   boost::asio::mutable_buffer buffer, A& a, B& b) {
  std::int64_t written = 0;
  for (;;) {
    auto [readErr, n] = co_await relayRead(from, buffer);
    if (n > 0) {
      auto [writeErr, m] = co_await relayWrite(to, boost::asio::buffer(buffer.data(), n));
      written += static_cast<std::int64_t>(m);
      if (writeErr || m != n) break;
    }
    if (readErr) break;
  }
  relayClose(a);
  relayClose(b);
  co_return written;
}

}  // namespace detail

// Relays until either direction ends, and returns only once both have ended,
// both streams closed. Counts are of bytes written, A to B and B to A. Both
// streams must allow one read and one write at once and a close from another
// task; either may also be closed from outside to end the relay.
template <class A, class B>
boost::asio::awaitable<TransferCounts> Transfer(A& a, B& b) {
  auto buffers = std::make_unique_for_overwrite<std::byte[]>(2 * transferBufferSize);
  boost::asio::mutable_buffer aToB(buffers.get(), transferBufferSize);
  boost::asio::mutable_buffer bToA(buffers.get() + transferBufferSize, transferBufferSize);
  // The copies hold references to a and b; && awaits both, so neither outlives them.
  auto [sentAToB, sentBToA] = co_await boost::asio::experimental::awaitable_operators::operator&&(
      detail::copyThenClose(a, b, aToB, a, b), detail::copyThenClose(b, a, bToA, a, b));
  co_return TransferCounts{sentAToB, sentBToA};
}

extern template boost::asio::awaitable<TransferCounts> Transfer(boost::asio::ip::tcp::socket& a,
                                                                Stream& b);
extern template boost::asio::awaitable<TransferCounts> Transfer(TimedSocket& a, Stream& b);

}  // namespace kestrel::link
