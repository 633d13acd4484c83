// The control connection's reader, writer queue, pause and drop.
#include "control_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <future>

#include "connection.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Runs one control connection as three coroutines, a reader, a writer and a waker, which share the
// queue, the flags and the timers on the connection's strand. send and setPaused post to that
// strand, so this state needs no lock. Both timers are set never to expire and serve as signals:
// cancelling one wakes its waiter, which then checks its condition again. Reader and writer cancel
// the context when they end, and that brings the other coroutines to their end.
ControlLink::ControlLink(std::shared_ptr<Connection> c, std::string device, std::uint64_t n)
    : connection_(std::move(c)),
      executor_(connection_->ws.get_executor()),
      deviceId_(std::move(device)),
      number_(n),
      wake_(executor_, net::steady_timer::time_point::max()),
      resume_(executor_, net::steady_timer::time_point::max()) {}

void ControlLink::send(Outgoing message) {
  net::post(executor_, [self = shared_from_this(), message = std::move(message)]() mutable {
    if (self->closed_) {
      if (message.done) message.done(link::Error::plain("control connection closed"));
      return;
    }
    self->queue_.push_back(std::move(message));
    // While a write is under way nobody waits on the timer and this does nothing; the writer looks
    // at the queue again before it next waits.
    self->wake_.cancel();
  });
}

link::Error ControlLink::sendAndWait(std::string payload, bool binary,
                                     std::chrono::milliseconds timeout) {
  // Shared with the callback because the message stays queued after a timeout: it may still be
  // written, and done then needs a live promise.
  auto sent = std::make_shared<std::promise<link::Error>>();
  auto result = sent->get_future();
  send(Outgoing{std::move(payload), binary, [sent](link::Error e) { sent->set_value(e); }});
  if (result.wait_for(timeout) != std::future_status::ready) {
    return link::Error::plain("timed out sending to device " + deviceId_);
  }
  return result.get();
}

// A read already under way is not interrupted: its message is still delivered, and the pause holds
// from the next turn of the reader's loop.
void ControlLink::setPaused(bool value) {
  net::post(executor_, [self = shared_from_this(), value] {
    self->paused_ = value;
    self->resume_.cancel();
  });
}

void ControlLink::drop() { connection_->ctx->cancel(); }

net::awaitable<ControlLink::Ending> ControlLink::run(OnMessage onMessage) {
  using namespace net::experimental::awaitable_operators;
  // Made outside the co_await expression, as g++ 12 requires.
  auto reader = readAll(std::move(onMessage));
  auto writer = writeAll();
  auto waker = wakeAtEnd();
  Ending ending = co_await (std::move(reader) && std::move(writer) && std::move(waker));
  co_return ending;
}

net::awaitable<ControlLink::Ending> ControlLink::readAll(OnMessage onMessage) {
  auto& c = *connection_;
  Ending ending;
  for (;;) {
    while (paused_ && !c.ctx->done()) {
      co_await resume_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (c.ctx->done()) {
      ending.dropped = true;
      break;
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c.ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) {
        ending.closeCode = static_cast<int>(c.ws.reason().code);
      } else {
        ending.error = ec;
        // A read that fails once the context is done is put down to this side's closing, not to
        // the device.
        ending.dropped = c.ctx->done();
      }
      break;
    }
    onMessage(beast::buffers_to_string(buffer.data()), c.ws.got_binary());
  }
  c.ctx->cancel();
  co_return ending;
}

net::awaitable<void> ControlLink::writeAll() {
  auto& c = *connection_;
  for (;;) {
    while (queue_.empty() && !c.ctx->done()) {
      co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (c.ctx->done()) break;
    Outgoing out = std::move(queue_.front());
    queue_.pop_front();
    c.ws.text(!out.binary);
    auto [ec, n] =
        co_await c.ws.async_write(net::buffer(out.payload), net::as_tuple(net::use_awaitable));
    if (out.done) out.done(ec ? link::Error::fromCode(ec) : link::Error());
    if (ec) break;
  }
  // Nothing is awaited from here to the clear, so a posted send runs either before, and its
  // message is failed in this loop, or after, and sees closed_. Either way its done is called.
  closed_ = true;
  for (auto& out : queue_) {
    if (out.done) out.done(link::Error::plain("control connection closed"));
  }
  queue_.clear();
  c.ctx->cancel();
}

net::awaitable<void> ControlLink::wakeAtEnd() {
  // Without this an idle writer or a paused reader would sleep on after the context is done.
  co_await link::WaitDone(connection_->ctx);
  wake_.cancel();
  resume_.cancel();
}

}  // namespace kestrel::devcloud
