// Raw WebSocket frames from the cloud on an upgraded data channel, read the
// way the relay reads them, through the binary message stream over a real
// TLS connection to a peer in process. No message over the limit is ever
// delivered, and no read returns nothing without an error.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/context.hpp"
#include "link/stream.hpp"
#include "link/websocket.hpp"
#include "support/check.hpp"
#include "support/loopback_peer.hpp"

namespace {

using namespace kestrel;
using fuzz::check;

// The relay's buffer size.
constexpr std::size_t chunk = 32768;

boost::asio::awaitable<void> readAll(std::string url, link::Dialer dialer) {
  auto dialed = co_await link::DialWebSocket(link::Context::root(), dialer, url);
  check(dialed.ok(), "the peer's upgrade is accepted");
  auto stream = link::NewStream(dialed.socket);

  std::vector<char> buffer(chunk);
  std::size_t message = 0;  // bytes of the current message delivered so far
  // Each round delivers a byte or ends, and the input is far shorter.
  for (int round = 0; round < (1 << 22); ++round) {
    auto [ec, n] = co_await stream.Read(boost::asio::buffer(buffer));
    check(n <= buffer.size(), "a read fits its buffer");
    check(n > 0 || ec, "never an empty read without an error");
    message += n;
    check(message <= link::maxIncomingMessage, "no message over the limit is delivered");
    if (ec) break;
    if (stream.Socket().is_message_done()) message = 0;
  }
  stream.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = fuzz::LoopbackPeer::instance();
  auto answer = fuzz::answerFrom(data, size);
  answer.upgrade = true;
  peer.run(readAll(peer.url("wss", "/agent/data"), link::Dialer{peer.clientTls()}), answer);
  return 0;
}
