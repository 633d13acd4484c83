// A TLS-terminating proxy between the agent and the reference cloud that
// ends the agent's control connection on demand in one of four ways: a TCP
// reset, a TCP FIN, a WebSocket close frame, or silence (the agent's packets
// go unanswered). It serves the agent with the cloud's own server
// certificate and reaches the cloud with the device's certificate, so it
// sees the plain HTTP and WebSocket bytes: it knows which connection is the
// control channel and can put a close frame between two of the cloud's
// frames. Other connections (enrollment, data channels) pass through
// untouched. Runs on a thread of its own; every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrel::testsupport {

enum class DropKind { reset, fin, closeFrame, silence };

const char* DropName(DropKind kind);

struct DropProxyOptions {
  std::string serverCertPem;  // what the agent is served with: the cloud's own
  std::string serverKeyPem;
  std::uint16_t cloudPort = 0;  // the cloud on 127.0.0.1
  // The certificate and key PEM the proxy presents to the cloud for a new
  // connection; none before the device has enrolled.
  std::function<std::optional<std::pair<std::string, std::string>>()> clientIdentity;
  // Makes the packets to and from this local port of the agent vanish (for
  // DropKind::silence); false when it could not.
  std::function<bool(std::uint16_t agentPort)> silence;
};

class DropProxy {
 public:
  explicit DropProxy(DropProxyOptions options);
  ~DropProxy();
  DropProxy(const DropProxy&) = delete;
  DropProxy& operator=(const DropProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT"

  // Ends the newest control connection the given way; false when there is
  // none (or it is already being dropped) or the drop could not be made.
  // Older control connections are closed as soon as a newer one arrives.
  bool drop(DropKind kind);
  // Control connections accepted so far.
  std::uint64_t controlConnections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrel::testsupport
