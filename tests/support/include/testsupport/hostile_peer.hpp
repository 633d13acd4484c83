// A TLS peer on 127.0.0.1 that plays the cloud badly on purpose, for tests of
// what the agent does when a peer or the path to it misbehaves. For every
// request a script chooses the answer: arbitrary bytes at a chosen pace (a
// line that never ends, endless trailers, a huge body, headers trickled a
// byte at a time), silence, or a proper WebSocket upgrade whose connection
// the test then drives. Runs on a thread of its own; every wait is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "link/error.hpp"
#include "testsupport/wss_server.hpp"

namespace kestrel::testsupport {

using PeerClock = std::chrono::steady_clock;

// The most any endless answer sends: far beyond every bound the agent sets,
// yet a bound, so a test of an agent without one ends instead of exhausting
// the machine.
inline constexpr std::size_t endlessBytes = std::size_t{64} << 20;

// Bytes written as an answer: head once, then repeat over and over until
// total bytes (head included) have gone out, at most chunk bytes per write
// with a pause of gap after each. Then the connection is closed or, by
// default, held open in silence until the client goes.
struct ByteScript {
  std::string head{};
  std::string repeat{};
  std::size_t total = 0;  // 0: head alone
  std::size_t chunk = 16384;
  std::chrono::milliseconds gap{0};
  bool thenClose = false;
};

// One HTTP/1.1 response with a Content-Length, in one piece.
std::string HttpResponse(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

struct PeerReply {
  enum class Kind { bytes, silence, upgrade };
  Kind kind = Kind::silence;
  ByteScript script;

  static PeerReply bytes(ByteScript script) { return {Kind::bytes, std::move(script)}; }
  // Sends answer at once, then holds the connection until the client goes.
  static PeerReply answer(std::string answer) { return bytes({std::move(answer)}); }
  // Answers nothing and holds the connection until the client goes.
  static PeerReply silence() { return {}; }
  // Accepts the WebSocket upgrade; the connection is then the test's (HostilePeer::accept).
  static PeerReply upgrade() { return {Kind::upgrade, {}}; }
};

struct PeerRequest {
  std::size_t index = 0;  // 0 for the first request the peer read
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of that header (any letter case); empty when absent.
  std::string header(std::string_view name) const;
};

// One connection that carried a request, as the peer saw it.
struct PeerExchange {
  PeerRequest request;
  PeerClock::time_point accepted;             // the TCP connection was accepted
  std::optional<PeerClock::time_point> gone;  // the client closed or reset it
  std::size_t bytesSent = 0;                  // of a bytes answer
};

// A WebSocket connection the peer accepted. Calls are safe from any thread
// and wait at most their limit; one send at a time.
class PeerSocket {
 public:
  struct State;
  explicit PeerSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const PeerRequest& request() const noexcept;
  bool sendText(std::string payload, WaitLimit limit = defaultWait);
  bool sendBinary(std::string payload, WaitLimit limit = defaultWait);
  // The next message from the client; none when it went first or the limit passed.
  std::optional<WsMessage> receive(WaitLimit limit = defaultWait);
  // Whether the client ended the connection within the limit.
  bool waitGone(WaitLimit limit = defaultWait);

 private:
  std::shared_ptr<State> state_;
};

class HostilePeer {
 public:
  // Called on the peer's thread once per request, in the order they are read.
  using Script = std::function<PeerReply(const PeerRequest&)>;

  // Listens on 127.0.0.1 (of the network namespace of the calling thread)
  // with certificate; asks no client certificate.
  static link::Result<std::unique_ptr<HostilePeer>> start(devcloud::CertifiedKey certificate,
                                                          Script script);
  // Listens on 127.0.0.1 without TLS: a stand-in for an HTTP proxy, whose
  // requests (CONNECT) get the scripted bytes; an upgrade reply is silence.
  static link::Result<std::unique_ptr<HostilePeer>> startPlain(Script script);
  // Drops every connection and stops the thread.
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string url() const;  // "https://127.0.0.1:<port>"

  // Exchange index once its request was read; none when it was not within the limit.
  std::optional<PeerExchange> waitForRequest(std::size_t index, WaitLimit limit);
  // Exchange index once its client went; none when it had not within the limit.
  std::optional<PeerExchange> waitGone(std::size_t index, WaitLimit limit);
  std::vector<PeerExchange> exchanges() const;
  // The next upgraded connection not yet handed out.
  std::optional<PeerSocket> accept(WaitLimit limit = defaultWait);

  struct Core;

 private:
  HostilePeer(std::shared_ptr<Core> core, std::uint16_t port);
  std::shared_ptr<Core> core_;
  std::uint16_t port_;
};

}  // namespace kestrel::testsupport
