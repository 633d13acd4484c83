// The data channel byte stream: message framing, the incoming size limit and
// independent read and write deadlines.
#include "link/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <string>

namespace kestrel::link {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Holds a whole relay chunk, so each outgoing message is masked and handed to
// TLS in one piece.
constexpr std::size_t maskBufferSize = 32768;

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.stream"; }
  std::string message(int ev) const override {
    switch (static_cast<StreamError>(ev)) {
      case StreamError::binaryRequired: return "binary frames required";
    }
    return "unknown stream error";
  }
};

// One deadline over the connection. When it passes while its operation is
// pending, the TCP socket is closed under the operation; when it passes with
// nothing pending (a message half consumed), the next read fails at once.
// Its timer is moved lazily: setting a later deadline costs a clock read, and
// the timer wakes at most once per timeout period to look again, so a relay
// pays no timer operation per chunk.
struct Deadline {
  explicit Deadline(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  // When it passes; max while not armed.
  Clock::time_point due = Clock::time_point::max();
  // A wait on the timer is outstanding.
  bool waiting = false;
  // The guarded operation is in progress.
  bool pending = false;
  // It passed since it was last armed.
  bool expired = false;
};

}  // namespace

const boost::system::error_category& streamCategory() noexcept {
  static const StreamCategory category;
  return category;
}

boost::system::error_code make_error_code(StreamError e) noexcept {
  return {static_cast<int>(e), streamCategory()};
}

struct Stream::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<WebSocket> ws, StreamTimeouts t)
      : socket(std::move(ws)),
        timeouts(t),
        reading(socket->get_executor()),
        writing(socket->get_executor()) {}

  void arm(Deadline State::*which, Clock::duration d) {
    Deadline& dl = this->*which;
    dl.due = Clock::now() + d;
    dl.expired = false;
    if (!dl.waiting || dl.timer.expiry() > dl.due) wait(which);
  }

  void disarm(Deadline State::*which) { (this->*which).due = Clock::time_point::max(); }

  void wait(Deadline State::*which) {
    Deadline& dl = this->*which;
    dl.timer.expires_at(dl.due);  // an outstanding wait completes aborted, and is ignored
    dl.waiting = true;
    dl.timer.async_wait([self = weak_from_this(), which](error_code ec) {
      if (ec) return;
      if (auto state = self.lock()) state->onTimer(which);
    });
  }

  void onTimer(Deadline State::*which) {
    Deadline& dl = this->*which;
    dl.waiting = false;
    if (dl.due == Clock::time_point::max()) return;
    if (Clock::now() < dl.due) {
      wait(which);
      return;
    }
    dl.expired = true;
    dl.due = Clock::time_point::max();
    if (dl.pending) AbortSocket(*socket);
  }

  std::shared_ptr<WebSocket> socket;
  StreamTimeouts timeouts;
  Deadline reading;
  Deadline writing;
  bool inMessage = false;  // a binary message has begun and its end was not yet reported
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
      s.arm(&State::reading, s.timeouts.read);
      s.inMessage = true;
    }
    if (s.reading.expired) co_return IoResult{beast::error::timeout, 0};
    s.reading.pending = true;
    auto [ec, n] = co_await ws.async_read_some(buffer, net::as_tuple(net::use_awaitable));
    s.reading.pending = false;
    if (ec) {
      if (s.reading.expired) ec = beast::error::timeout;
      s.inMessage = false;
      s.disarm(&State::reading);
      co_return IoResult{ec, n};
    }
    if (ws.got_text()) {
      // The bytes just read belong to the text message; they are not delivered.
      s.inMessage = false;
      s.disarm(&State::reading);
      co_return IoResult{StreamError::binaryRequired, 0};
    }
    if (ws.is_message_done()) {
      s.inMessage = false;
      s.disarm(&State::reading);
    }
    if (n > 0) co_return IoResult{error_code{}, n};
  }
}

net::awaitable<IoResult> Stream::Write(net::const_buffer bytes) {
  State& s = *state_;
  s.arm(&State::writing, s.timeouts.write);
  s.writing.pending = true;
  auto [ec, n] = co_await s.socket->async_write(bytes, net::as_tuple(net::use_awaitable));
  s.writing.pending = false;
  s.disarm(&State::writing);
  if (ec) co_return IoResult{s.writing.expired ? error_code(beast::error::timeout) : ec, 0};
  co_return IoResult{error_code{}, bytes.size()};
}

boost::system::error_code Stream::Close() { return AbortSocket(*state_->socket); }

Stream NewStream(std::shared_ptr<WebSocket> socket, StreamTimeouts timeouts) {
  socket->read_message_max(maxIncomingMessage);
  socket->binary(true);
  // One frame per message: the default 4 KiB mask buffer with automatic
  // fragmentation would cut each relay chunk into eight frames, each its own
  // TLS record and system call.
  socket->auto_fragment(false);
  socket->write_buffer_bytes(maskBufferSize);
  return Stream(std::move(socket), timeouts);
}

}  // namespace kestrel::link
