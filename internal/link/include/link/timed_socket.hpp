// The relay's local end: a TCP connection whose writes must finish within a
// limit. A service that stops reading would otherwise hold its relay (and
// its forward slot) for as long as the cloud keeps the data channel open,
// since no read of the data channel is pending while the copy towards the
// service waits. A write that waits longer than the limit closes the
// connection, which fails the write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "link/deadline.hpp"
#include "link/stream.hpp"

namespace kestrel::link {

class TimedSocket {
 public:
  // socket must outlive this.
  TimedSocket(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration writeLimit);

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer);
  // All of bytes, or an error; beast::error::timeout when the limit passed.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer bytes);
  // No write follows for a while: the write limit's timer stops, so an idle
  // connection does not wake the process.
  void Idle() noexcept { writing_->rest(); }
  void Close() noexcept;

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::chrono::steady_clock::duration writeLimit_;
  std::shared_ptr<Deadline> writing_;
};

}  // namespace kestrel::link
