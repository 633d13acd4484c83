// The data channel byte stream: message framing, the incoming size limit and
// independent read and write deadlines.
#include "link/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <string>

#include "link/deadline.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Holds a whole relay chunk, so each outgoing message is masked and handed to
// TLS in one piece.
constexpr std::size_t maskBufferSize = 32768;
// What a small message gets instead. The WebSocket layer keeps its mask
// buffer from one message to the next and makes a new one only when the size
// asked for changes, so a forward that goes quiet after a few small messages
// holds 4 KiB, not a relay chunk's worth, while a busy one keeps its 32 KiB.
constexpr std::size_t smallMaskBufferSize = 4096;

}  // namespace

struct Stream::State {
  State(std::shared_ptr<WebSocket> ws, StreamTimeouts t)
      : socket(std::move(ws)),
        timeouts(t),
        // The deadlines live in this state and die with it, so their expiry
        // actions may hold the socket's address.
        reading(Deadline::make(socket->get_executor(), [ws = socket.get()] { AbortSocket(*ws); })),
        writing(Deadline::make(socket->get_executor(), [ws = socket.get()] { AbortSocket(*ws); })) {
  }

  std::shared_ptr<WebSocket> socket;
  StreamTimeouts timeouts;
  std::shared_ptr<Deadline> reading;
  std::shared_ptr<Deadline> writing;
  bool inMessage = false;  // a binary message has begun and its end was not yet reported
  char noBytes[4] = {};    // where Wait's empty buffer points
};

Stream::Stream(std::shared_ptr<WebSocket> socket, StreamTimeouts timeouts)
    : state_(std::make_shared<State>(std::move(socket), timeouts)) {}

WebSocket& Stream::Socket() noexcept { return *state_->socket; }

net::awaitable<IoResult> Stream::Read(net::mutable_buffer buffer) {
  State& s = *state_;
  WebSocket& ws = *s.socket;
  if (buffer.size() == 0) co_return IoResult{};
  for (;;) {
    if (!s.inMessage) {
      s.reading->arm(s.timeouts.read);
      s.inMessage = true;
    }
    if (s.reading->expired()) co_return IoResult{beast::error::timeout, 0};
    s.reading->pending(true);
    auto [ec, n] = co_await ws.async_read_some(buffer, net::as_tuple(net::use_awaitable));
    s.reading->pending(false);
    if (ec) {
      if (s.reading->expired()) ec = beast::error::timeout;
      s.inMessage = false;
      s.reading->disarm();
      co_return IoResult{ec, n};
    }
    if (ws.got_text()) {
      // The bytes just read belong to the text message; they are not delivered.
      s.inMessage = false;
      s.reading->disarm();
      co_return IoResult{Errc::binaryRequired, 0};
    }
    // The rest of this message's bytes that the TLS stream already holds
    // go into the same read: Beast hands over the bytes it read with the
    // frame header apart from the rest, so the relay would otherwise pass
    // one message on in two pieces, each its own system call.
    while (!ws.is_message_done() && n < buffer.size() && ws.next_layer().hasBufferedInput()) {
      s.reading->pending(true);
      auto [more, m] = co_await ws.async_read_some(buffer + n, net::as_tuple(net::use_awaitable));
      s.reading->pending(false);
      n += m;
      if (more) {
        // The bytes read before the error go with it.
        s.inMessage = false;
        s.reading->disarm();
        co_return IoResult{s.reading->expired() ? error_code(beast::error::timeout) : more, n};
      }
    }
    if (ws.is_message_done()) {
      s.inMessage = false;
      s.reading->disarm();
    }
    if (n > 0) co_return IoResult{error_code{}, n};
  }
}

net::awaitable<error_code> Stream::Wait() {
  State& s = *state_;
  WebSocket& ws = *s.socket;
  for (;;) {
    if (!s.inMessage) {
      s.reading->arm(s.timeouts.read);
      s.inMessage = true;
    }
    if (s.reading->expired()) co_return beast::error::timeout;
    // A read of no bytes: the WebSocket reads the next frame header and some
    // of its payload into its own small buffer, and delivers nothing. The
    // empty buffer points three bytes into real memory: Beast's UTF-8 check
    // of a text message looks three bytes back from its start even when it
    // is empty, which from a null pointer would wrap around.
    s.reading->pending(true);
    auto [ec, n] = co_await ws.async_read_some(net::mutable_buffer(s.noBytes + 3, 0),
                                               net::as_tuple(net::use_awaitable));
    s.reading->pending(false);
    if (ec) {
      if (s.reading->expired()) ec = beast::error::timeout;
      s.inMessage = false;
      s.reading->disarm();
      co_return ec;
    }
    if (ws.got_text()) {
      s.inMessage = false;
      s.reading->disarm();
      co_return Errc::binaryRequired;
    }
    if (!ws.is_message_done()) co_return error_code{};
    // An empty message: the next one is waited for under a new deadline.
    s.inMessage = false;
    s.reading->disarm();
  }
}

bool Stream::Ready() const noexcept { return state_->socket->next_layer().hasBufferedInput(); }

void Stream::Idle() noexcept { state_->writing->rest(); }

net::awaitable<IoResult> Stream::Write(net::const_buffer bytes) {
  State& s = *state_;
  s.writing->arm(s.timeouts.write);
  s.writing->pending(true);
  s.socket->write_buffer_bytes(bytes.size() > smallMaskBufferSize ? maskBufferSize
                                                                  : smallMaskBufferSize);
  auto [ec, n] = co_await s.socket->async_write(bytes, net::as_tuple(net::use_awaitable));
  s.writing->pending(false);
  s.writing->disarm();
  if (ec) co_return IoResult{s.writing->expired() ? error_code(beast::error::timeout) : ec, 0};
  co_return IoResult{error_code{}, bytes.size()};
}

boost::system::error_code Stream::Close() { return AbortSocket(*state_->socket); }

Stream NewStream(std::shared_ptr<WebSocket> socket, StreamTimeouts timeouts,
                 std::size_t messageLimit) {
  socket->read_message_max(messageLimit);
  socket->binary(true);
  // One frame per message: the default 4 KiB mask buffer with automatic
  // fragmentation would cut each relay chunk into eight frames, each its own
  // TLS record and system call.
  socket->auto_fragment(false);
  socket->write_buffer_bytes(maskBufferSize);
  return Stream(std::move(socket), timeouts);
}

}  // namespace kestrel::link
