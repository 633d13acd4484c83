// A TLS 1.2 WebSocket server on 127.0.0.1 for one connection that, once the
// upgrade is done, asks its client to renegotiate (a HelloRequest) and tells
// how long the client took to answer, with a ClientHello or with an alert.
// For tests only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "devcloud/certificate_authority.hpp"
#include "link/error.hpp"

namespace kestrel::testsupport {

struct RenegotiationAnswer {
  enum class Kind { clientHello, alert };
  Kind kind = Kind::alert;
  int alert = 0;                                // the alert's description, for an alert
  std::chrono::steady_clock::duration after{};  // from the request's leaving
};

class RenegotiatingPeer {
 public:
  static link::Result<std::unique_ptr<RenegotiatingPeer>> start(
      const devcloud::CertifiedKey& certificate);
  ~RenegotiatingPeer();
  RenegotiatingPeer(const RenegotiatingPeer&) = delete;
  RenegotiatingPeer& operator=(const RenegotiatingPeer&) = delete;

  std::uint16_t port() const noexcept;

  // Whether a client completed its upgrade within the limit.
  bool waitUpgraded(std::chrono::milliseconds limit);

  // Sends the request, reads on, and waits up to the limit for the client's
  // answer; none when none came. The peer ends the connection when that
  // read ends (at once after a refusal: OpenSSL fails it).
  std::optional<RenegotiationAnswer> askToRenegotiate(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit RenegotiatingPeer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrel::testsupport
