// A data channel as a plain byte stream: reads deliver the payload of the
// incoming binary messages with their boundaries invisible, each write is one
// binary message, and closing drops the TCP connection at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>

#include "link/error_code.hpp"
#include "link/websocket.hpp"

namespace kestrel::link {

// Largest incoming message payload, all frames of a message together.
inline constexpr std::size_t maxIncomingMessage = 65536;

// Clock::duration::max() stands for no deadline.
struct StreamTimeouts {
  // From the start of the wait for a message to the end of its payload.
  std::chrono::steady_clock::duration read = std::chrono::seconds(120);
  // For all frames of one outgoing message.
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
};

// The result of a read or write, in the shape Asio's as_tuple gives, so a
// relay treats a Stream and a TCP socket alike.
using IoResult = std::tuple<boost::system::error_code, std::size_t>;

class Stream {
 public:
  explicit Stream(std::shared_ptr<WebSocket> socket, StreamTimeouts timeouts = {});

  // One or more bytes of the incoming binary messages, or an error with the
  // bytes read before it. Never zero bytes without an error for a non-empty
  // buffer; one read never spans two messages. A text message fails with
  // Errc::binaryRequired, a passed read deadline with
  // beast::error::timeout.
  boost::asio::awaitable<IoResult> Read(boost::asio::mutable_buffer buffer);

  // Waits, without a buffer, until a Read can deliver bytes at once: the
  // start of a binary message with payload, or more of the current one. A
  // wait for a new message starts the read deadline as Read would, and
  // empty messages are passed over. Fails as Read would (a text message,
  // the deadline, the connection); pings are answered meanwhile.
  boost::asio::awaitable<boost::system::error_code> Wait();

  // Whether received bytes wait to be read, so a Read can go on without
  // waiting. A no may still be followed by bytes that were held back
  // (Wait then completes at once).
  bool Ready() const noexcept;

  // No write follows for a while: the write deadline's timer stops, so an
  // idle stream does not wake the process.
  void Idle() noexcept;

  // Sends bytes as one binary message: the full count, or zero and an error.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer bytes);

  // Closes the TCP connection without a close frame; a pending Read or Write
  // fails promptly. Safe to repeat, from any task on the socket's executor.
  boost::system::error_code Close();

  WebSocket& Socket() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sets the connection's incoming message limit for its life and wraps it.
Stream NewStream(std::shared_ptr<WebSocket> socket, StreamTimeouts timeouts = {},
                 std::size_t messageLimit = maxIncomingMessage);

}  // namespace kestrel::link
