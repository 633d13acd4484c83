// Dialing a WebSocket connection to the cloud over TLS (control and data
// channels alike), and tearing one down without a close handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "link/context.hpp"
#include "link/dial.hpp"
#include "link/error.hpp"
#include "link/tls_stream.hpp"

namespace kestrel::link {

using WebSocket = boost::beast::websocket::stream<TlsStream>;

// The most an answer to an upgrade request may take, status line, headers
// and body together: a refused upgrade needs only its status, and a peer
// must not grow the agent's memory with an endless answer.
inline constexpr std::size_t maxUpgradeResponse = 65536;

// How the agent dials the cloud's WebSocket endpoints. Shared read-only by a
// control session and all of its forwards.
struct Dialer {
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Bounds the TCP connect, the TLS handshake and the HTTP upgrade together.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // Where the cloud's name is looked up, and where a session reached it.
  CloudRoute route = {};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WebSocketDial {
  std::shared_ptr<WebSocket> socket;  // open, set only on success
  Error error;
  // The HTTP status of the server's answer to the upgrade request: 101 on
  // success; on a refused upgrade the status it was refused with (a 101
  // without the upgrade headers included), also when the answer was too
  // long to read whole; 0 when no status line came.
  unsigned status = 0;

  bool ok() const noexcept { return error.ok(); }
};

// Dials a wss URL: TCP to the cloud (TCP_NODELAY, keep-alive), TLS with the
// URL's host as server name, then the upgrade with the extra headers, names
// exactly as given and sent even when a value is empty. No subprotocol, no
// compression. Gives up when the handshake timeout passes or ctx ends.
boost::asio::awaitable<WebSocketDial> DialWebSocket(ContextPtr ctx, Dialer dialer, std::string url,
                                                    Headers headers = {});

// The TCP connection under a WebSocket connection.
boost::asio::ip::tcp::socket& TcpSocket(WebSocket& socket) noexcept;

// Closes the connection's TCP socket at once, with no close frame; a pending
// read or write fails promptly. Safe to repeat. Call it on the socket's
// executor.
boost::system::error_code AbortSocket(WebSocket& socket);

}  // namespace kestrel::link
