// Writes with a limit on a TCP connection.
#include "link/timed_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

namespace net = boost::asio;

namespace kestrel::link {

// The expiry action keeps the socket's address, so the socket must stay in place for as long as
// this object lives.
TimedSocket::TimedSocket(net::ip::tcp::socket& socket,
                         std::chrono::steady_clock::duration writeLimit)
    : socket_(socket),
      writeLimit_(writeLimit),
      // The deadline dies with this object, before the socket it closes.
      writing_(Deadline::make(socket.get_executor(), [s = &socket] {
        boost::system::error_code ignored;
        s->close(ignored);
      })) {}

net::awaitable<IoResult> TimedSocket::Read(net::mutable_buffer buffer) {
  // No deadline is armed here, so a silent peer can hold this read open indefinitely.
  co_return co_await socket_.async_read_some(buffer, net::as_tuple(net::use_awaitable));
}

net::awaitable<IoResult> TimedSocket::Write(net::const_buffer bytes) {
  writing_->arm(writeLimit_);
  writing_->pending(true);
  auto [ec, n] = co_await net::async_write(socket_, bytes, net::as_tuple(net::use_awaitable));
  writing_->pending(false);
  writing_->disarm();
  // Expiry closes the socket, which ends the write with a plain abort error; expired() tells that
  // from other failures. A write that finished stays a success, and n still counts bytes sent
  // before a failure.
  if (ec && writing_->expired()) ec = boost::beast::error::timeout;
  co_return IoResult{ec, n};
}

void TimedSocket::Close() noexcept {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kestrel::link
