// The hostile-peer bench: PKI, peer routing, provisioning and the agent.
#include "agent_fixture.hpp"

#include <signal.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "link/json.hpp"
#include "link/json_record.hpp"
#include "link/records.hpp"

namespace kestrel::hostile {
namespace {

// The agent binary under test: the release build's when one is configured
// beside this build, else this build's own (see tests/CMakeLists.txt).
const std::string agentBinary = KESTREL_AGENT_BINARY;
const std::string agentBuild = KESTREL_AGENT_BUILD;
// A sanitizer's shadow memory makes the peak meaningless.
constexpr bool agentSanitized = KESTREL_AGENT_SANITIZED != 0;

// The bound on how much the agent's peak resident memory may grow in one
// hostile case.
constexpr std::int64_t peakGrowthLimit = std::int64_t{4} << 20;

// Body the agent posts to enroll. The jsonFields overload taking its Tag ties the JSON key "csr"
// to the member, so the wire name and the C++ name can differ.
struct activationRequest {
  std::string Csr;
};

constexpr auto jsonFields(link::json::Tag<activationRequest>) {
  return std::tuple{link::json::Field("csr", &activationRequest::Csr)};
}

// The enrollment reply: the identifier the agent is to use and the certificate signed from its
// request.
struct activationAnswer {
  std::string DeviceID;
  std::string Certificate;
};

constexpr auto jsonFields(link::json::Tag<activationAnswer>) {
  return std::tuple{link::json::Field("deviceId", &activationAnswer::DeviceID),
                    link::json::Field("certificate", &activationAnswer::Certificate)};
}

std::string seconds(PeerClock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

void HostileAgentTest::SetUpTestSuite() {
  auto ca = devcloud::CertificateAuthority::create("hostile test CA");
  ASSERT_TRUE(ca) << ca.error().message();
  // The control session takes its command key from an RSA server certificate.
  auto server = ca->issueLocalServer(devcloud::KeyKind::rsa2048);
  ASSERT_TRUE(server) << server.error().message();
  // Assigned only once both the CA and the server key exist, so a failed step above leaves the
  // pointer null. The suite owns the object, and its tests share it.
  pki_ = new Pki{std::move(*ca), std::move(*server)};
  std::printf("agent under test: %s (%s build)\n", agentBinary.c_str(), agentBuild.c_str());
}

void HostileAgentTest::TearDownTestSuite() {
  delete pki_;
  // The pointer is static in the base fixture, so a later suite derived from it must not find the
  // deleted object here.
  pki_ = nullptr;
}

void HostileAgentTest::TearDown() {
  if (agent_ && HasFailure()) {
    // Reads on until a read yields nothing, so that the printed log includes the agent's last
    // lines. At 100 reads of up to 100 ms each, this adds about 10 s at most.
    for (int more = 0; more < 100 && agent_->readLine(100ms); ++more) {
    }
    std::fprintf(stderr, "--- agent log\n%s", agent_->transcript().c_str());
  }
  // The agent goes first, while the peer and the echo service it talks to still exist.
  agent_.reset();
  peer_.reset();
  echo_.reset();
}

PeerReply HostileAgentTest::enrollment(const PeerRequest& request, const std::string& id) {
  auto parsed = link::json::ParseFirst(request.body);
  // A body that is not JSON and JSON that does not decode both end as a failed result, so the
  // single check below answers 400 for either.
  auto posted = parsed ? link::DecodeValue<activationRequest>(*parsed)
                       : link::Result<activationRequest>(parsed.error());
  if (!posted) return PeerReply::answer(testsupport::HttpResponse(400, "bad request"));
  auto cert = pki_->ca.signRequest(posted->Csr);
  if (!cert) return PeerReply::answer(testsupport::HttpResponse(500, cert.error().message()));
  // Encoding as JSON lets a test pass an identifier with a line feed or an escape character in it
  // and still send a well-formed body.
  std::string body = link::EncodeJSON(activationAnswer{id, *cert});
  return PeerReply::answer(
      testsupport::HttpResponse(200, body, {{"Content-Type", "application/json"}}));
}

void HostileAgentTest::startPeer(Answer enroll, Answer control, Answer data) {
  echo_ = std::make_unique<testsupport::LocalService>(testsupport::LocalService::Mode::echo);
  // An empty std::function tests false, so a caller can pass {} for a path it leaves alone, as in
  // startPeer({}, scripted).
  if (!enroll) enroll = [](const PeerRequest& r, int) { return enrollment(r); };
  if (!control) control = [](const PeerRequest&, int) { return PeerReply::upgrade(); };
  if (!data) data = [](const PeerRequest&, int) { return PeerReply::upgrade(); };
  // Called on the peer's thread only, one request at a time.
  auto counts = std::make_shared<std::map<std::string, int>>();
  // Captures by value because the peer calls this after startPeer has returned. Copies of the
  // lambda share one set of counts through the shared pointer.
  auto script = [counts, enroll, control, data](const PeerRequest& r) {
    // A new key starts at 0 and the increment comes after the read, so the first request on a path
    // gets 0 and the second 1. Each path counts separately: enrollment retries do not advance the
    // control count.
    int nth = (*counts)[r.target]++;
    if (r.target == enrollmentPath) return enroll(r, nth);
    if (r.target == controlPath) return control(r, nth);
    if (r.target == dataPath) return data(r, nth);
    return PeerReply::answer(testsupport::HttpResponse(404, ""));
  };
  auto started = testsupport::HostilePeer::start(pki_->server, script);
  ASSERT_TRUE(started) << started.error().message();
  peer_ = std::move(*started);

  // Comes last because the file needs the peer's URL and the echo service's port, known only once
  // both run.
  writeConfig(peer_->url(), echo_->port());
}

void HostileAgentTest::writeConfig(const std::string& cloudUrl, std::uint16_t webPort) {
  testsupport::WriteText(dir_.file("serial"), std::string(serialNumber) + "\n");
  testsupport::WriteText(dir_.file("ca.pem"), pki_->ca.certPem());
  // Strings go through AppendQuoted, which adds the quotes and escapes; the port is appended bare,
  // as a JSON number.
  std::string cfg = "{\"serialNumber\":";
  link::json::AppendQuoted(cfg, serialNumber);
  cfg += ",\"serialFile\":";
  link::json::AppendQuoted(cfg, dir_.file("serial"));
  cfg += ",\"bootstrapToken\":\"bootstrap-hostile\",\"cloudUrl\":";
  link::json::AppendQuoted(cfg, cloudUrl);
  cfg += ",\"caFile\":";
  link::json::AppendQuoted(cfg, dir_.file("ca.pem"));
  cfg += ",\"targets\":{\"web\":" + std::to_string(webPort) + "}}";
  testsupport::WriteText(dir_.file("agent.json"), cfg);
}

void HostileAgentTest::startAgent(std::vector<std::string> launcher) {
  launcher.push_back(agentBinary);
  // Words starting with a dash pass unchanged and the others become paths in the test's directory,
  // giving -config <dir>/agent.json -state <dir>/state. The configuration must have been written
  // by then.
  for (const char* option : {"-config", "agent.json", "-state", "state"}) {
    launcher.push_back(option[0] == '-' ? option : dir_.file(option));
  }
  // The first word is the program and the rest its arguments. Without a launcher that word is the
  // agent itself; with one, the agent's path and options end the argument list.
  std::string program = launcher.front();
  launcher.erase(launcher.begin());
  agent_ = std::make_unique<testsupport::ChildProcess>(program, launcher);
}

void HostileAgentTest::stopAgent(std::chrono::milliseconds within) {
  agent_->signal(SIGTERM);
  std::string rest;
  auto status = agent_->finish(within, rest);
  ASSERT_TRUE(status) << "the agent is still running after SIGTERM";
  EXPECT_TRUE(testsupport::ExitedWith(*status, 0)) << "wait status " << *status;
}

bool HostileAgentTest::expectLine(const std::string& text, std::chrono::milliseconds within) {
  if (agent_->waitForLine(text, within)) return true;
  ADD_FAILURE() << "the agent logged no line with \"" << text << "\"";
  return false;
}

std::optional<PeerSocket> HostileAgentTest::acceptControl() {
  auto control = peer_->accept(prompt);
  if (!control) {
    ADD_FAILURE() << "no control connection";
    return std::nullopt;
  }
  // Any message counts, as its content is not examined. It is used up here, so a later receive on
  // this socket gets the one after it.
  if (!control->receive(prompt)) {
    ADD_FAILURE() << "no heartbeat on the control connection";
    return std::nullopt;
  }
  return control;
}

bool HostileAgentTest::sendOpen(PeerSocket& control, const std::string& sessionId) {
  link::Message open;
  open.Type = "open";
  open.SessionID = sessionId;
  open.TargetPort = echo_->port();
  // Derived from the session, so "kept" gets "nonce-kept" and forwards with different identifiers
  // have different nonces.
  open.Nonce = "nonce-" + sessionId;
  return control.sendText(link::EncodeJSON(open) + "\n");
}

std::optional<PeerSocket> HostileAgentTest::openRelay(PeerSocket& control,
                                                      const std::string& sessionId) {
  if (!sendOpen(control, sessionId)) {
    ADD_FAILURE() << "cannot send the open for " << sessionId;
    return std::nullopt;
  }
  auto channel = peer_->accept(prompt);
  // Takes whichever connection the peer accepts next, so a dial for another session fails here
  // instead of being taken for this one.
  if (!channel || channel->request().header("X-Session-Id") != sessionId) {
    ADD_FAILURE() << "no data channel for " << sessionId;
    return std::nullopt;
  }
  if (!echoes(*channel, "relayed by " + sessionId)) {
    ADD_FAILURE() << "the forward " << sessionId << " does not relay";
    return std::nullopt;
  }
  return channel;
}

std::optional<HostileAgentTest::relaying> HostileAgentTest::startRelaying() {
  startAgent();
  auto control = acceptControl();
  if (!control) return std::nullopt;
  auto kept = openRelay(*control, "kept");
  if (!kept) return std::nullopt;
  // Growth is measured from here, after the connection and the first relay, so their memory does
  // not count against the hostile case.
  return relaying{std::move(*control), std::move(*kept), testsupport::PeakGrowth(agent_->pid())};
}

bool HostileAgentTest::echoes(PeerSocket& channel, const std::string& text) {
  if (!channel.sendBinary(text)) return false;
  std::string back;
  // The echo may come back split over several messages, so they are joined until the length is
  // reached. The time bound applies to each message, not to the whole; surplus bytes make the
  // comparison fail.
  while (back.size() < text.size()) {
    auto m = channel.receive(prompt);
    if (!m || !m->binary) return false;
    back += m->payload;
  }
  return back == text;
}

void HostileAgentTest::expectPeakWithinLimit(const testsupport::PeakGrowth& growth,
                                             const std::string& what) {
  auto bytes = growth.bytes();
  ASSERT_TRUE(bytes) << "cannot read the agent's peak memory";
  std::printf("%s: peak resident memory grew by %.1f KiB%s\n", what.c_str(),
              static_cast<double>(*bytes) / 1024.0,
              growth.wasReset() ? "" : " (compared with the peak before; it could not be reset)");
  if (agentSanitized) {
    std::printf("%s: sanitizer build, memory figure not checked\n", what.c_str());
    return;
  }
  EXPECT_LE(*bytes, peakGrowthLimit) << what << ": the peak grew by " << *bytes << " bytes";
}

// The exchange index counts the peer's connections from 0 across all paths. With enrollment as 0
// and a refused control dial as 1, the second control dial is 2.
void HostileAgentTest::expectEndedWithin(std::size_t exchange, std::chrono::seconds limit,
                                         const std::string& what) {
  // Waits past the allowed time so that a late end is still measured. For a limit of 10 s, an end
  // by 11 s passes, one at 13 s fails with its time, and after 15 s of waiting the connection is
  // reported as still held.
  auto ended = peer_->waitGone(exchange, limit + 5s);
  ASSERT_TRUE(ended) << what << ": the agent still holds the connection after "
                     << (limit + 5s).count() << " s";
  // Counted from when the peer accepted the connection, not from this call, so time the test spent
  // elsewhere is included.
  auto took = *ended->gone - ended->accepted;
  std::printf("%s: the agent ended the attempt after %s (%zu bytes sent to it)\n", what.c_str(),
              seconds(took).c_str(), ended->bytesSent);
  EXPECT_LE(took, limit + 1s) << what << ": ended after " << seconds(took);
}

}  // namespace kestrel::hostile
