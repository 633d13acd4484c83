// The bench for running the real agent against a hostile peer: a test CA, a
// peer on 127.0.0.1 that answers enrollment, control and data requests as
// each test scripts them (properly by default), an echo service as the
// device's local target, a provisioning file naming them, and the agent
// binary as a child process whose log, timing and memory the test reads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devcloud/certificate_authority.hpp"
#include "testsupport/agent_process.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/hostile_peer.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::hostile {

using namespace std::chrono_literals;
using testsupport::ByteScript;
using testsupport::PeerClock;
using testsupport::PeerExchange;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::PeerSocket;

inline constexpr const char* enrollmentPath = "/api/v1/device-activations";
inline constexpr const char* controlPath = "/agent/control";
inline constexpr const char* dataPath = "/agent/data";
inline constexpr const char* retryLine = "Connection interrupted; retrying in";
inline constexpr const char* connectedLine = "Agent connected: ";

// The bound of every wait for something that should happen at once.
inline constexpr std::chrono::milliseconds prompt = 10s;

// How the peer answers the nth request (0 for the first) on one path.
using Answer = std::function<PeerReply(const PeerRequest&, int nth)>;

class HostileAgentTest : public ::testing::Test {
 protected:
  static constexpr const char* serialNumber = "SN-HOSTILE-1";
  static constexpr const char* deviceId = "device-hostile-1";

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void TearDown() override;

  // A proper enrollment answer to request: the certificate signed from its
  // request, under device identifier id.
  static PeerReply enrollment(const PeerRequest& request, const std::string& id = deviceId);

  // Starts the echo service and the peer (answering with the functions
  // given, properly where none is) and writes the provisioning file.
  void startPeer(Answer enroll = {}, Answer control = {}, Answer data = {});
  // The provisioning file: this device, the test CA, the cloud at cloudUrl,
  // and one target "web" on webPort.
  void writeConfig(const std::string& cloudUrl, std::uint16_t webPort);
  // The agent with its options; launcher, when given, is the program and
  // arguments that run it (the agent's path and options follow them).
  void startAgent(std::vector<std::string> launcher = {});
  // SIGTERM, then an exit with status 0 within the bound.
  void stopAgent(std::chrono::milliseconds within = prompt);

  // The next line of the agent's log holding text; fails the test without one.
  bool expectLine(const std::string& text, std::chrono::milliseconds within = prompt);

  // Waits for the control connection, and its first heartbeat.
  std::optional<PeerSocket> acceptControl();
  // An "open" for the echo service on the control connection.
  bool sendOpen(PeerSocket& control, const std::string& sessionId);
  // Opens a forward and checks that it relays; its data channel, for more.
  std::optional<PeerSocket> openRelay(PeerSocket& control, const std::string& sessionId);
  static bool echoes(PeerSocket& channel, const std::string& text);

  // A connected agent with one forward relaying, and the growth of its
  // peak memory from then on.
  struct relaying {
    PeerSocket control;
    PeerSocket kept;  // the data channel of the forward "kept"
    testsupport::PeakGrowth growth;
  };
  // Starts the agent, waits for its control connection and opens the
  // forward "kept"; none, with the test failed, when one of them failed.
  std::optional<relaying> startRelaying();

  // Fails the test unless the peak grew by at most the limit (skipped for
  // a sanitizer build) and prints the figure.
  void expectPeakWithinLimit(const testsupport::PeakGrowth& growth, const std::string& what);
  // Fails the test unless exchange ended (client gone) within limit + 1 s
  // of its connection; prints the time.
  void expectEndedWithin(std::size_t exchange, std::chrono::seconds limit, const std::string& what);

  struct Pki {
    devcloud::CertificateAuthority ca;
    devcloud::CertifiedKey server;
  };
  static inline Pki* pki_ = nullptr;

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::LocalService> echo_;
  std::unique_ptr<testsupport::HostilePeer> peer_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
};

}  // namespace kestrel::hostile
