// One accepted connection on the TLS port, from its TLS handshake to its end
// as HTTP or as a WebSocket: the stream, the context whose end closes it,
// plain HTTP answers, and the client certificate its peer presented.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "link/context.hpp"
#include "link/deadline.hpp"
#include "link/websocket.hpp"

namespace kestrel::devcloud {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The client certificate of a connection as TLS saw it.
struct PeerCertificate {
  std::string pem;          // empty when none was presented
  std::string fingerprint;  // set only for one that verified against the CA
  std::string problem;      // why it cannot identify anyone; empty when it verified
};

// "address:port" of the socket's peer, for log lines.
std::string remoteText(const boost::asio::ip::tcp::socket& socket);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // ctx ends the connection: whoever serves it runs closeWhenDone on it.
  Connection(link::TlsStream stream, link::ContextPtr ctx);

  // Closes the TCP socket at once, no close frame; call on the connection's strand.
  void close();

  // The connection is closed if it is still open after d (a handshake or a
  // request that lingers); expireNever lifts that.
  void expireAfter(std::chrono::steady_clock::duration d);
  void expireNever();

  // Writes one response; true when the connection stays open for another request.
  boost::asio::awaitable<bool> respond(int status, std::string body, bool keepAlive);

  PeerCertificate peerCertificate();

  // The WebSocket as the link library's Stream holds it: sharing ownership
  // of the whole connection.
  std::shared_ptr<link::WebSocket> socket() { return {shared_from_this(), &ws}; }

  const std::string remote;  // "address:port" for log lines
  link::WebSocket ws;
  const link::ContextPtr ctx;

 private:
  std::shared_ptr<link::Deadline> deadline_;
};

}  // namespace kestrel::devcloud
