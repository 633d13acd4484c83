// The forward session: the two dials, the relay, and the watcher that tears
// both connections down when the forward is cancelled.
#include "kestrel/forward.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/dial.hpp"
#include "link/stream.hpp"
#include "link/task.hpp"
#include "link/timed_socket.hpp"
#include "link/transfer.hpp"
#include "link/url.hpp"

namespace kestrel {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// The relay, then the clean-up: the watcher is told first, then the data
// channel and the local connection are closed.
net::awaitable<void> relay(link::TimedSocket* local, link::Stream* channel,
                           link::RelayBuffers* buffers, link::Signal* done) {
  if (buffers != nullptr) {
    co_await link::Transfer(*local, *channel, *buffers);
  } else {
    co_await link::Transfer(*local, *channel);
  }
  done->fire();
  channel->Close();
  link::RelayClose(*local);
}

// Waits for the end of the relay or of the forward's context, whichever comes
// first; on the latter it closes the local connection, then the data channel,
// which ends the relay.
net::awaitable<void> watch(link::ContextPtr ctx, link::Signal* done, link::TimedSocket* local,
                           link::Stream* channel) {
  auto first = co_await link::Race(done->wait(), link::WaitDone(ctx));
  if (first.index() == 1) {
    link::RelayClose(*local);
    channel->Close();
  }
}

}  // namespace

bool validSessionHeader(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::string dataChannelURL(std::string_view cloudURL) {
  return link::ToWebSocketUrl(cloudURL) + "/agent/data";
}

net::awaitable<link::Error> forward(link::ContextPtr ctx,
                                    std::shared_ptr<const link::Dialer> dialer, std::string url,
                                    link::Message msg, forwardSettings settings) {
  using namespace net::experimental::awaitable_operators;
  // The two values become request headers: a line break or NUL in them
  // would split the request, so nothing is dialled for them.
  if (!validSessionHeader(msg.SessionID) || !validSessionHeader(msg.Nonce)) {
    co_return link::Error::wrap("relay data connection failed",
                                link::Error::plain("invalid session header"));
  }
  auto dialed = co_await link::DialTCP(ctx, "127.0.0.1", std::to_string(msg.TargetPort),
                                       settings.localConnect, link::Peer::local);
  if (!dialed) co_return link::Error::wrap("local target connection failed", dialed.error());
  tcp::socket localSocket = std::move(dialed).value();  // closed on every way out
  link::TimedSocket local(localSocket, settings.localWrite);

  link::Headers headers;
  headers.emplace_back("X-Session-Id", msg.SessionID);
  headers.emplace_back("X-Session-Nonce", msg.Nonce);
  auto opened = co_await link::DialWebSocket(ctx, *dialer, url, std::move(headers));
  if (!opened.ok()) co_return link::Error::wrap("relay data connection failed", opened.error);

  link::Signal done(co_await net::this_coro::executor);
  link::Stream channel = link::NewStream(opened.socket, settings.channel);
  // Both tasks are awaited here, so the pointers they hold stay valid; the
  // settings hold the pool for as long.
  co_await (link::CancelAsValue(relay(&local, &channel, settings.buffers.get(), &done)) &&
            link::CancelAsValue(watch(ctx, &done, &local, &channel)));
  co_return link::Error{};
}

}  // namespace kestrel
