// A TLS connection over one TCP socket, shaped as the next layer of Beast's
// WebSocket stream (and usable under Beast's HTTP functions).
//
// Written for the relay's costs rather than taken from Asio's ssl::stream,
// whose engine hands the socket one record of at most 17 KiB per write and
// reads at most one record per system call, copying between its engine
// buffers, a BIO pair and the caller's buffers:
// - OpenSSL reads from the socket itself through a small BIO of ours, with
//   read-ahead, so one system call takes up to readChunk bytes (several
//   records) and records are decrypted straight into the caller's buffer;
// - everything one write produces (all records of a message, its frame
//   header included) collects in one buffer and leaves in one system call.
// OpenSSL's record buffers are released while idle, so an idle connection
// holds little memory.
//
// Every ciphertext byte leaves through one buffer and one send cursor, in
// the order OpenSSL produced it, whichever operation produced it: what a
// read produces (an alert) goes out at once, not with the next write, since
// a peer may wait for it on a connection that has nothing to send.
// Renegotiation is refused (a no_renegotiation alert): a write cannot wait
// for the handshake messages a renegotiation needs.
//
// At most one read, one write and one handshake or shutdown run at once (a
// read beside a write is fine, as Beast's WebSocket stream does). Closing
// (close(), or next_layer().close()) fails every pending operation
// promptly; OpenSSL is never called on a closed socket. No operation
// completes inside the call that starts it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "link/error.hpp"
#include "link/error_code.hpp"

namespace kestrel::link {


// How much a single read from the socket may take.
inline constexpr std::size_t tlsReadChunk = 65536;

class TlsStream;

// A connection on a connected socket with settings for one side; the
// settings live as long as the stream. Fails when OpenSSL cannot make the
// connection's state (out of memory, or settings it refuses); the socket is
// then closed.
Result<TlsStream> NewTlsStream(boost::asio::ip::tcp::socket socket,
                               std::shared_ptr<boost::asio::ssl::context> settings);

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  executor_type get_executor() noexcept { return socket().get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket(); }
  boost::asio::ip::tcp::socket& lowest_layer() noexcept { return socket(); }
  SSL* native_handle() noexcept;

  // Plaintext the next reads may deliver in all; past it a read fails with
  // Errc::readLimit. For answers whose size a peer controls. The
  // first bytes delivered under a limit are kept (readPrefix), so a caller
  // whose parser gave up can still see how the answer began.
  void limitReading(std::size_t bytes);
  void unlimitReading() noexcept;
  const std::string& readPrefix() const noexcept;

  // Whether bytes received from the peer wait in the stream (decrypted or
  // not yet), so that a read can make progress without the socket.
  bool hasBufferedInput() const noexcept;

  // Ends the connection at once: closes the socket without close_notify,
  // failing every pending operation promptly. A session the handshake made
  // stays resumable, as TLS since 1.1 allows for a connection that ends
  // without close_notify (a relay cut off by either side); OpenSSL would
  // otherwise drop it from a server's session store. Safe to repeat.
  boost::system::error_code close();

  struct Core;  // the connection's state, behind a stable address for OpenSSL

  // What one step of an operation came to, for the composed operations
  // below: done (with a byte count), an error, or a wait on the socket.
  struct Step {
    enum class Kind { done, failed, waitRead, waitWrite } kind = Kind::done;
    std::size_t bytes = 0;
    boost::system::error_code error;
  };

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return startOp<void(boost::system::error_code)>(
        [this, type, started = false]() mutable {
          if (!started) {
            started = true;
            beginHandshake(type);
          }
          return handshakeStep();
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto first = firstNonEmpty(buffers);
    return startOp<void(boost::system::error_code, std::size_t)>(
        [this, first] { return readStep(first); }, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const std::size_t total = boost::asio::buffer_size(buffers);
    bool encrypted = false;
    auto step = [this, buffers, total, encrypted]() mutable {
      if (!encrypted) {
        encrypted = true;
        if (Step s = encryptAll(buffers); s.kind == Step::Kind::failed) return s;
      }
      return sendStep(total);
    };
    return startOp<void(boost::system::error_code, std::size_t)>(std::move(step),
                                                                 std::forward<Token>(token));
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return startOp<void(boost::system::error_code)>(
        [this, started = false]() mutable {
          if (!started) {
            started = true;
            return shutdownThenSend();
          }
          return sendStep(0);
        },
        std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket& socket() noexcept;

  template <class Buffers>
  static boost::asio::mutable_buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  // Encrypts all of one write, to be sent in one piece. Small pieces (a
  // frame header, the lines of an HTTP head) are gathered so they share a
  // record; a larger piece (a message's payload) is encrypted where it lies,
  // its header going ahead of it as a record of its own: copying the
  // payload next to its header would cost a pass over every byte and a
  // buffer of its size per connection, for a record that a full message
  // needs anyway.
  template <class Buffers>
  Step encryptAll(const Buffers& buffers) {
    if (Step s = beginEncrypting(boost::asio::buffer_size(buffers)); s.kind == Step::Kind::failed) {
      return s;
    }
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      if (piece.size() < gatheredPieceLimit) {
        if (Step s = gather(piece); s.kind == Step::Kind::failed) return s;
        continue;
      }
      // What was gathered goes ahead of this piece, in its own record.
      if (Step s = encryptGathered(); s.kind == Step::Kind::failed) return s;
      if (Step s = encryptInPlace(piece); s.kind == Step::Kind::failed) return s;
    }
    return encryptGathered();
  }

  // Pieces below this size are copied to share a record.
  static constexpr std::size_t gatheredPieceLimit = 2048;

  Step beginEncrypting(std::size_t plaintext);
  Step gather(boost::asio::const_buffer piece);
  Step encryptGathered();
  Step encryptInPlace(boost::asio::const_buffer piece);

  void beginHandshake(boost::asio::ssl::stream_base::handshake_type type);
  Step handshakeStep();
  Step readStep(boost::asio::mutable_buffer into);
  Step shutdownThenSend();
  Step sendStep(std::size_t doneBytes);

  // Counts an operation among those waiting for the socket to take
  // ciphertext, for as long as it waits: a read sends what it produced only
  // when nobody else will. The count lives apart from the stream, which an
  // operation may outlive.
  class SendWait {
   public:
    explicit SendWait(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
    SendWait(SendWait&&) noexcept = default;
    SendWait& operator=(SendWait&&) = delete;
    ~SendWait() {
      if (count_) --*count_;
    }

   private:
    std::shared_ptr<int> count_;
  };

  // Runs step until it is done or failed, waiting on the socket in between.
  // A result ready inside the initiating call (bytes OpenSSL already holds,
  // a write the socket took at once) is delivered through a post, as Asio's
  // rules for asynchronous operations ask; one that came after a wait is
  // delivered at once, the operation being a continuation by then.
  template <class StepFn>
  struct Op {
    TlsStream* stream;
    StepFn step;
    std::optional<Step> ready;  // found inside the initiating call, delivered after a post
    std::optional<SendWait> sendWait;
    bool initiating = true;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      sendWait.reset();
      if (ready) return deliver(self, *ready);
      // The stream may be gone by now: a failed wait touches only the op.
      if (waitError) return deliver(self, Step{Step::Kind::failed, 0, waitError});
      Step s = step();
      switch (s.kind) {
        case Step::Kind::waitRead:
          initiating = false;
          return stream->socket().async_wait(boost::asio::socket_base::wait_read, std::move(self));
        case Step::Kind::waitWrite:
          initiating = false;
          sendWait.emplace(stream->sendWaits());
          return stream->socket().async_wait(boost::asio::socket_base::wait_write, std::move(self));
        case Step::Kind::done:
        case Step::Kind::failed:
          if (std::exchange(initiating, false)) {
            ready = s;
            return boost::asio::post(std::move(self));
          }
          return deliver(self, s);
      }
    }

    template <class Self>
    static void deliver(Self& self, const Step& s) {
      if constexpr (requires { self.complete(s.error, s.bytes); }) {
        self.complete(s.kind == Step::Kind::failed ? s.error : boost::system::error_code{},
                      s.kind == Step::Kind::failed ? 0 : s.bytes);
      } else {
        self.complete(s.kind == Step::Kind::failed ? s.error : boost::system::error_code{});
      }
    }
  };

  std::shared_ptr<int> sendWaits() noexcept;

  template <class Signature, class StepFn, class Token>
  auto startOp(StepFn step, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        Op<StepFn>{this, std::move(step), {}, {}, true}, token, socket());
  }

  TlsStream(boost::asio::ip::tcp::socket socket,
            std::shared_ptr<boost::asio::ssl::context> settings);
  friend Result<TlsStream> NewTlsStream(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<boost::asio::ssl::context> settings);

  std::unique_ptr<Core> core_;
};

// Beast's WebSocket stream ends a connection through these: close_notify,
// then the TCP teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace detail {

// The TCP teardown after close_notify: the server sends its FIN first; both
// sides then read and drop whatever the peer still sends until its FIN, and
// only then close. Closing with bytes unread would make the kernel answer
// with a reset, which can reach the peer before it has read our close frame.
// (Beast's own TCP teardown stops after the first bytes it reads.) Nothing
// bounds the wait here: the caller's deadline or cancellation closes the
// socket, which ends it.
struct TlsTeardownOp {
  TlsStream& stream;
  boost::beast::role_type role;
  std::unique_ptr<char[]> drained = std::make_unique<char[]>(drainChunk);
  int state = 0;

  static constexpr std::size_t drainChunk = 2048;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    auto& socket = stream.next_layer();
    switch (state) {
      case 0: state = 1; return stream.async_shutdown(std::move(self));
      case 1:
        // A failed close_notify leaves nothing to say; the FIN still goes.
        state = 2;
        if (role == boost::beast::role_type::server) {
          socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
          if (ec) return finish(self, ec);
        }
        break;
      default:
        if (ec == boost::asio::error::eof) {
          ec = {};
          if (role == boost::beast::role_type::client) {
            socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
          }
          return finish(self, ec);
        }
        if (ec) return finish(self, ec);
        break;
    }
    socket.async_read_some(boost::asio::buffer(drained.get(), drainChunk), std::move(self));
  }

  template <class Self>
  void finish(Self& self, boost::system::error_code ec) {
    stream.close();
    self.complete(ec);
  }
};

}  // namespace detail

template <class Token>
auto async_teardown(boost::beast::role_type role, TlsStream& stream, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code)>(
      detail::TlsTeardownOp{stream, role}, token, stream);
}

}  // namespace kestrel::link
