// The two-way relay: bytes copied in both directions between two streams,
// each chunk passed on as soon as it is read, until either direction ends.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "link/relay_buffers.hpp"
#include "link/stream.hpp"
#include "link/timed_socket.hpp"

namespace kestrel::link {

// The most one read of the relay takes.
inline constexpr std::size_t transferBufferSize = relayBufferSize;

struct TransferCounts {
  std::int64_t aToB = 0;
  std::int64_t bToA = 0;
};

// How the relay waits for, reads, writes, idles and closes each kind of end.
// relayWait completes once a read can deliver bytes without waiting (or
// with the error a read would give); relayRead may wait; relayReadNow never
// waits for the peer and fails with would_block when nothing has arrived.
// Reads and writes give an IoResult; a write sends all of its bytes or fails.
// relayIdle says no write follows for a while, so timers of the end's
// writes stop.
inline auto RelayWait(boost::asio::ip::tcp::socket& s) {
  return s.async_wait(boost::asio::socket_base::wait_read,
                      boost::asio::as_tuple(boost::asio::use_awaitable));
}
inline auto RelayRead(boost::asio::ip::tcp::socket& s, boost::asio::mutable_buffer b) {
  return s.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
}
inline boost::asio::awaitable<IoResult> RelayReadNow(boost::asio::ip::tcp::socket& s,
                                                     boost::asio::mutable_buffer b) {
  boost::system::error_code ec;
  // Only the relay's own reads: Asio's asynchronous operations do not
  // depend on the mode.
  if (!s.non_blocking()) s.non_blocking(true, ec);
  std::size_t n = ec ? 0 : s.read_some(b, ec);
  co_return IoResult{ec, n};
}
inline auto RelayWrite(boost::asio::ip::tcp::socket& s, boost::asio::const_buffer b) {
  return boost::asio::async_write(s, b, boost::asio::as_tuple(boost::asio::use_awaitable));
}
inline void RelayIdle(boost::asio::ip::tcp::socket&) noexcept {}
inline void RelayClose(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

inline auto RelayWait(Stream& s) { return s.Wait(); }
inline auto RelayRead(Stream& s, boost::asio::mutable_buffer b) { return s.Read(b); }
inline boost::asio::awaitable<IoResult> RelayReadNow(Stream& s, boost::asio::mutable_buffer b) {
  if (!s.Ready()) co_return IoResult{boost::asio::error::would_block, 0};
  co_return co_await s.Read(b);
}
inline auto RelayWrite(Stream& s, boost::asio::const_buffer b) { return s.Write(b); }
inline void RelayIdle(Stream& s) noexcept { s.Idle(); }
inline void RelayClose(Stream& s) { s.Close(); }

inline auto RelayWait(TimedSocket& s) { return RelayWait(s.socket()); }
inline auto RelayRead(TimedSocket& s, boost::asio::mutable_buffer b) { return s.Read(b); }
inline auto RelayReadNow(TimedSocket& s, boost::asio::mutable_buffer b) {
  return RelayReadNow(s.socket(), b);
}
inline auto RelayWrite(TimedSocket& s, boost::asio::const_buffer b) { return s.Write(b); }
inline void RelayIdle(TimedSocket& s) noexcept { s.Idle(); }
inline void RelayClose(TimedSocket& s) { s.Close(); }

namespace detail {

// The error of a wait, whichever shape the end gives it in.
inline boost::system::error_code waitError(const boost::system::error_code& ec) { return ec; }
inline boost::system::error_code waitError(const std::tuple<boost::system::error_code>& r) {
  return std::get<0>(r);
}

// Copies chunk after chunk through buffer, each read and then written
// whole, for as long as input keeps arriving without a wait. The first read
// follows a wait, so it finds input; the next ones take only what has
// already arrived. Returns whether the input went quiet, not ended.
template <class From, class To>
boost::asio::awaitable<bool> copyWhileArriving(From& from, To& to,
                                               boost::asio::mutable_buffer buffer,
                                               std::int64_t& written) {
  IoResult got = co_await RelayRead(from, buffer);
  for (;;) {
    auto [readErr, n] = got;
    if (n > 0) {
      auto [writeErr, m] = co_await RelayWrite(to, boost::asio::buffer(buffer.data(), n));
      written += static_cast<std::int64_t>(m);
      if (writeErr || m != n) co_return false;
    }
    if (readErr) co_return readErr == boost::asio::error::would_block;
    got = co_await RelayReadNow(from, buffer);
  }
}

// One direction: wait for input with no buffer, then borrow one for as long
// as input keeps arriving and give it back when it goes quiet. So a quiet
// direction holds no buffer and wakes nobody, and a busy one borrows once
// per busy stretch, not per chunk. A failed wait, read or write ends the
// copy; then a is closed before b, whichever direction this is, so both
// copies close in the same order. Errors are otherwise dropped.
template <class From, class To, class A, class B>
boost::asio::awaitable<std::int64_t> copyThenClose(From& from, To& to, RelayBuffers& buffers, A& a,
                                                   B& b) {
  std::int64_t written = 0;
  for (;;) {
    if (waitError(co_await RelayWait(from))) break;
    RelayBuffers::Lease lease = buffers.take();
    if (!co_await copyWhileArriving(from, to, lease.buffer(), written)) break;
    RelayIdle(to);
  }
  RelayClose(a);
  RelayClose(b);
  co_return written;
}

}  // namespace detail

// Relays until either direction ends, and returns only once both have ended,
// both streams closed. Counts are of bytes written, A to B and B to A. Each
// direction borrows a buffer from `buffers` while bytes move and gives it
// back when its input goes quiet; the pool must outlive the relay. Both
// streams must allow one read and one write at once and a close from another
// task; either may also be closed from outside to end the relay.
template <class A, class B>
boost::asio::awaitable<TransferCounts> Transfer(A& a, B& b, RelayBuffers& buffers) {
  // The copies hold references to a, b and buffers; && awaits both, so
  // neither outlives them.
  auto [sentAToB, sentBToA] = co_await boost::asio::experimental::awaitable_operators::operator&&(
      detail::copyThenClose(a, b, buffers, a, b), detail::copyThenClose(b, a, buffers, a, b));
  co_return TransferCounts{sentAToB, sentBToA};
}

// The same with buffers of the relay's own: one per direction, made at its
// first busy stretch and kept until the relay ends.
template <class A, class B>
boost::asio::awaitable<TransferCounts> Transfer(A& a, B& b) {
  RelayBuffers buffers(2);
  co_return co_await Transfer(a, b, buffers);
}

extern template boost::asio::awaitable<TransferCounts> Transfer(boost::asio::ip::tcp::socket& a,
                                                                Stream& b, RelayBuffers& buffers);
extern template boost::asio::awaitable<TransferCounts> Transfer(TimedSocket& a, Stream& b,
                                                                RelayBuffers& buffers);
extern template boost::asio::awaitable<TransferCounts> Transfer(boost::asio::ip::tcp::socket& a,
                                                                Stream& b);
extern template boost::asio::awaitable<TransferCounts> Transfer(TimedSocket& a, Stream& b);

}  // namespace kestrel::link
