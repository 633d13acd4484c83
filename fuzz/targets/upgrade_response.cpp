// Raw bytes as the cloud's answer to a WebSocket upgrade request, through
// the agent's own dial (TCP, TLS, the upgrade with its bounded read) against
// a peer in process. "@ACCEPT@" in the input stands for the accept value the
// request calls for. Run with -malloc_limit_mb=64.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>

#include "link/context.hpp"
#include "link/websocket.hpp"
#include "support/check.hpp"
#include "support/loopback_peer.hpp"

namespace {

using namespace kestrel;
using fuzz::check;

boost::asio::awaitable<void> dial(std::string url, link::Dialer dialer) {
  link::Headers headers;
  headers.emplace_back("X-Session-Id", "s-1");
  headers.emplace_back("X-Session-Nonce", "n-1");
  auto out = co_await link::DialWebSocket(link::Context::root(), dialer, url, std::move(headers));
  check(out.status <= 999, "a status has three digits at most");
  if (!out.ok()) {
    check(out.socket == nullptr, "a failed dial hands out no connection");
    co_return;
  }
  check(out.socket != nullptr && out.status == 101, "a dial succeeds only with 101");
  link::AbortSocket(*out.socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = fuzz::LoopbackPeer::instance();
  peer.run(dial(peer.url("wss", "/agent/data"), link::Dialer{peer.clientTls()}),
           fuzz::answerFrom(data, size));
  return 0;
}
