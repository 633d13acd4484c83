// A small blocking client for the cloud's tests, standing in for the agent:
// HTTPS POST, a TLS WebSocket with an optional client certificate and extra
// headers, and a plain TCP client for exposed ports. Every call is bounded.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/error.hpp"

namespace kestrel::devcloud::testclient {

struct ClientIdentity {
  std::string certPem;
  std::string keyPem;
};

struct HttpsReply {
  int status = 0;
  std::string body;
};

link::Result<HttpsReply> httpsPost(std::uint16_t port, const std::string& caPem,
                                   const std::string& target, const std::string& body);

struct WsMessage {
  std::string payload;
  bool binary = false;
};

// A TLS session carried from one dial to the next, as the agent carries
// one from its control channel to its data channels.
struct Resumption {
  std::shared_ptr<SSL_SESSION> session;  // offered by the next dial: the newest one handed out
  bool resumed = false;                  // whether the last dial's handshake resumed
};

class WsClient {
 public:
  // Dials wss://127.0.0.1:port + target. When the upgrade is refused, the
  // error is returned and refusedStatus (if given) receives the HTTP status.
  static link::Result<std::unique_ptr<WsClient>> dial(
      std::uint16_t port, const std::string& caPem, const std::string& target,
      const std::optional<ClientIdentity>& identity,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      int* refusedStatus = nullptr, Resumption* resumption = nullptr);
  // Cuts the connection without close_notify.
  ~WsClient();

  // A timed-out call closes the connection: the client is done after it.
  link::Result<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  link::Error write(const std::string& payload, bool binary);
  // Sends a close frame with this code and waits for the answer.
  link::Error close(int code);

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TcpClient {
 public:
  static link::Result<std::unique_ptr<TcpClient>> connect(std::uint16_t port);
  link::Error write(const std::string& bytes);
  // Exactly n bytes, or an error when the connection ends first or time runs out.
  link::Result<std::string> read(std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the peer has closed the connection (within the timeout).
  bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  TcpClient() : socket(io) {}
  void abort();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket;
};

// An ECDSA P-256 key (PKCS #8 PEM) and a certificate request for it with
// the given common name, as the agent makes them.
struct KeyAndRequest {
  std::string keyPem;
  std::string csrPem;
};
link::Result<KeyAndRequest> makeDeviceRequest(const std::string& commonName);

// Verifies an RSASSA-PKCS1-v1_5 SHA-256 signature (standard Base64) over
// data with the public key of a PEM certificate.
bool verifySignature(const std::string& certPem, const std::string& data,
                     const std::string& signatureBase64);

}  // namespace kestrel::devcloud::testclient
