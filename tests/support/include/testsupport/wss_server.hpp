// An in-process WebSocket-over-TLS server on 127.0.0.1 for tests and the
// reference cloud: it records each upgrade request, can require a client
// certificate or refuse upgrades with an HTTP status, and hands out one
// handle per accepted connection to drive it from the test's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "link/error.hpp"

namespace kestrel::testsupport {

struct WssServerOptions {
  devcloud::CertifiedKey certificate;  // the server's certificate chain and key
  std::string clientCAPem;    // when set, clients must present a certificate issued by this CA
  unsigned refuseStatus = 0;  // when set, every upgrade is answered with this status and no upgrade
  // Whether the TLS settings name a session context; without one, a server
  // that asks for client certificates fails handshakes that resume.
  bool sessionContext = true;
};

// What a client sent in its upgrade request.
struct Handshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string clientCommonName;                              // empty without a client certificate

  // The first value of the header with this name (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct WsMessage {
  bool binary = true;
  std::string payload;
};

using WaitLimit = std::chrono::milliseconds;
inline constexpr WaitLimit defaultWait{5000};

// A handle on one upgraded connection. Every call is safe from any thread and
// waits at most its limit. Handles must not be used after the server is gone.
class WssConnection {
 public:
  struct State;
  explicit WssConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const Handshake& handshake() const noexcept;

  // Each send returns once the frame is written; false when it failed, the
  // connection has ended or the limit passed. A message goes out as one frame.
  bool sendBinary(std::string payload, WaitLimit limit = defaultWait);
  bool sendText(std::string payload, WaitLimit limit = defaultWait);
  // One binary frame; fin = false begins (or continues) a message without ending it.
  bool sendFrame(std::string payload, bool fin, WaitLimit limit = defaultWait);
  bool ping(WaitLimit limit = defaultWait);
  // Starts the closing handshake with this status code.
  bool close(std::uint16_t code, WaitLimit limit = defaultWait);

  // The next message received; none when the connection ended first or the limit passed.
  std::optional<WsMessage> receive(WaitLimit limit = defaultWait);
  // Waits until the connection has ended; false when it is still open at the limit.
  bool waitEnded(WaitLimit limit = defaultWait);
  // The status code of the close frame the client sent; none when the
  // connection did not end with one within the limit.
  std::optional<std::uint16_t> receivedCloseCode(WaitLimit limit = defaultWait);

  // Stops reading after the read in progress, so the client's writes back up
  // (and its pings go unanswered); resumeReading goes on.
  void pauseReading();
  void resumeReading();
  // Closes the TCP connection at once, without a close frame.
  void abort();

 private:
  std::shared_ptr<State> state_;
};

class WssServer {
 public:
  static link::Result<std::unique_ptr<WssServer>> start(WssServerOptions options);
  // Closes every connection and stops the server's thread.
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "https://127.0.0.1:<port>", the form of the agent's cloud URL.
  std::string cloudUrl() const;

  // The next upgraded connection not yet handed out; none when none came within the limit.
  std::optional<WssConnection> accept(WaitLimit limit = defaultWait);
  // Every upgrade request seen so far, refused ones included.
  std::vector<Handshake> handshakes() const;
  // TCP connections accepted so far.
  std::size_t connectionsAccepted() const;

  struct Core;

 private:
  WssServer(std::shared_ptr<Core> core, std::uint16_t port);
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
};

}  // namespace kestrel::testsupport
