// The reference cloud against a stand-in agent: enrollment rules, the
// control channel and its signed commands, exposed ports bridged to data
// channels, the admin endpoint, and the demo setup on disk.
#include "devcloud/cloud.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>

#include "devcloud/admin.hpp"
#include "devcloud/certificate_authority.hpp"
#include "devcloud/provisioning.hpp"
#include "devcloud/setup.hpp"
#include "devcloud/test_hooks.hpp"
#include "link/files.hpp"
#include "link/records.hpp"
#include "test_client.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::devcloud {
namespace {

using namespace std::chrono_literals;
using testclient::ClientIdentity;
using testclient::TcpClient;
using testclient::WsClient;

// The CloudTest cases run a real Cloud with one provisioned device, SN-1 with "web" on 8080, and
// play both the agent and the user against it over loopback sockets. A test gets the device's
// identity by posting a certificate request or through certified(), dials /agent/control or
// /agent/data with it, and compares what arrives with what Cloud and TestHooks report. The cloud
// works on its own threads, so the wait hooks stand between a client's action and a check of the
// cloud's state. DemoSetup at the end needs no running cloud: it writes setups to a temporary
// directory and reads them back through LoadSetup and Registry.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.threads = 2;
    // The sink can be called from the cloud's threads, so it appends under logMutex. A string_view
    // does not own its text, so the line is copied into the vector.
    o.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    };
    auto started = Cloud::start(std::move(o));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // cloud or an empty deviceId.
    ASSERT_TRUE(started) << started.error().message();
    cloud = std::move(*started);
    auto id = cloud->provisionDevice("SN-1", "token-1", {{"web", 8080}});
    ASSERT_TRUE(id);
    deviceId = *id;
  }

  TestHooks& hooks() { return cloud->testHooks(); }

  // The device's identity without the enrollment exchange.
  ClientIdentity certified() {
    auto key = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
    // function that returns a value.
    EXPECT_TRUE(key);
    auto cert = hooks().certifyDevice(deviceId, *key);
    EXPECT_TRUE(cert) << cert.error().message();
    return ClientIdentity{*cert, *key};
  }

  // Turns a failed dial into nullptr and drops the error, so a test can compare with nullptr
  // whether it expects success or refusal. When the cloud declines the upgrade, refused receives
  // the HTTP status of its answer.
  std::unique_ptr<WsClient> dial(const std::string& target,
                                 const std::optional<ClientIdentity>& identity,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 int* refused = nullptr) {
    auto ws =
        WsClient::dial(cloud->port(), cloud->pki().caCertPem, target, identity, headers, refused);
    return ws ? std::move(*ws) : nullptr;
  }

  // Posts without a client certificate, since a device that enrolls has none yet. A refusal is
  // still a successful Result that carries a status such as 403, so callers check the Result first
  // and the status after it.
  link::Result<testclient::HttpsReply> activate(const std::string& token, const std::string& csr,
                                                const std::string& serial) {
    return testclient::httpsPost(cloud->port(), cloud->pki().caCertPem,
                                 "/api/v1/device-activations",
                                 link::EncodeJSON(ActivationRequest{token, csr, serial}));
  }

  // The stand-in agent on its control channel and a user of the device's
  // "web" port, with the "open" the cloud sent the agent for that user.
  struct UserWaiting {
    // Both ends stay open for as long as this struct lives: destroying a client closes its socket,
    // which would end the wait.
    std::unique_ptr<WsClient> agent;
    std::unique_ptr<TcpClient> user;
    link::Message open;
  };
  // The order matters: the agent is connected first, then the user, whose arrival makes the cloud
  // send the "open" that the agent reads as its first message. A failed ASSERT only leaves this
  // function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void connectUser(const ClientIdentity& identity, UserWaiting& out) {
    out.agent = dial("/agent/control", identity);
    ASSERT_NE(out.agent, nullptr);
    // The finished dial shows only the client's side. This confirms that the cloud has the
    // connection too before its port is looked up and a user arrives.
    ASSERT_TRUE(hooks().waitForConnection(deviceId, 1, 5s));
    auto port = cloud->exposedPort(deviceId, "web");
    ASSERT_TRUE(port);
    auto user = TcpClient::connect(*port);
    ASSERT_TRUE(user);
    out.user = std::move(*user);
    auto m = out.agent->read();
    ASSERT_TRUE(m) << m.error().message();
    auto open = link::DecodeMessage(m->payload);
    ASSERT_TRUE(open);
    out.open = std::move(*open);
  }

  // The log outlives the cloud that writes to it.
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::unique_ptr<Cloud> cloud;
  std::string deviceId;
};

TEST_F(CloudTest, EnrollmentSignsOnceAndRepeatsOnlyTheSameRequest) {
  // Both requests name SN-1, but makeDeviceRequest generates a new key on every call, so the two
  // differ and other can stand for someone else who presents the same token.
  auto first = testclient::makeDeviceRequest("SN-1");
  auto other = testclient::makeDeviceRequest("SN-1");
  ASSERT_TRUE(first && other);

  auto reply = activate("token-1", first->csrPem, "SN-1");
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto identity = link::DecodeFile<Identity>(reply->body);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->DeviceID, deviceId);
  EXPECT_EQ(*devcloud::CertificateCommonName(identity->Certificate), "SN-1");

  // A retry after a lost answer gets the very same identity.
  auto again = activate("token-1", first->csrPem, "SN-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, reply->body);

  // Each row changes one thing against the accepted request (token-1, first, SN-1), so a 403
  // points at that one rule. The token is already used by now, so the third row also shows that
  // the known request is not repeated for another serial number.
  struct Case {
    const char* name;
    std::string token, csr, serial;
  } refused[] = {
      {"unknown token", "token-2", first->csrPem, "SN-1"},
      {"used token, other request", "token-1", other->csrPem, "SN-1"},
      {"wrong serial number", "token-1", first->csrPem, "SN-2"},
      {"empty token", "", first->csrPem, "SN-1"},
  };
  for (const auto& c : refused) {
    auto r = activate(c.token, c.csr, c.serial);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 403) << c.name;
  }
  // The four refusals leave the enrolled device as it was.
  EXPECT_EQ(cloud->device(deviceId)->state, "enrolled");
}

TEST_F(CloudTest, AgentPathsNeedAnEnrolledClientCertificate) {
  auto stranger = devcloud::CertificateAuthority::create("another CA");
  ASSERT_TRUE(stranger);
  // The foreign certificate carries the provisioned serial number as its name, so only its issuer
  // sets it apart.
  auto foreign = stranger->issueClient(devcloud::KeyKind::ecP256, "SN-1");
  ASSERT_TRUE(foreign);
  auto key = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  // This certificate has the cloud's own CA behind it and the provisioned name in it, yet nothing
  // in this test enrolls the device. A valid signature and a matching name together are therefore
  // not enough.
  auto unenrolled =
      devcloud::CertificateAuthority::load(cloud->pki().caCertPem, cloud->pki().caKeyPem)
          ->certifyKey(*key, "SN-1");  // the right CA, but not the device's
  ASSERT_TRUE(unenrolled);
  struct Case {
    const char* name;
    std::optional<ClientIdentity> identity;
  } cases[] = {
      {"no certificate", std::nullopt},
      {"certificate from another CA", ClientIdentity{foreign->certPem, foreign->keyPem}},
      {"certificate of no enrolled device", ClientIdentity{*unenrolled, *key}},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(dial("/agent/control", c.identity, {}, &status), nullptr) << c.name;
    // A 403 can only come from an HTTP answer, so the TLS handshake lets even a missing or foreign
    // certificate through and it is the upgrade that is refused.
    EXPECT_EQ(status, 403) << c.name;
  }
}

TEST_F(CloudTest, ControlChannelKeepsHeartbeatsAndCarriesSignedCommands) {
  auto identity = certified();
  auto agent = dial("/agent/control", identity);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(hooks().waitForConnection(deviceId, 1, 5s));
  EXPECT_EQ(hooks().controlClientCertificate(deviceId), identity.certPem);

  // The literals join into one line of JSON that ends in a newline. It describes a device that
  // holds version 3 and reports an error for its attempt at version 4, so the two numbers cannot
  // be mixed up unnoticed.
  const std::string beat =
      R"({"type":"heartbeat","agentVersion":"0.2.0","capabilities":["target-policy-v1"],)"
      R"("targetPolicyVersion":3,"targetPolicyAttemptedVersion":4,)"
      R"("targetPolicyError":"stale-target-policy"})"
      "\n";
  // write() returns an Error that is true on failure, so ASSERT_FALSE means that the bytes went
  // out. The false argument asks for a text message.
  ASSERT_FALSE(agent->write(beat, false));
  auto h = hooks().waitForHeartbeat(deviceId, 1, 5s);
  ASSERT_TRUE(h) << h.error().message();
  // raw includes the trailing newline, so the report is compared byte for byte with what was sent.
  EXPECT_EQ(h->raw, beat);
  EXPECT_EQ(h->TargetPolicyAttemptedVersion, 4);
  EXPECT_EQ(h->TargetPolicyError, "stale-target-policy");
  EXPECT_EQ(h->Capabilities, std::vector<std::string>{"target-policy-v1"});

  struct Case {
    std::string type;
    // Holds a callable rather than a finished command, so each command is sent only in its own
    // round of the loop, just before the agent reads it, and its expiry is checked while it is
    // fresh.
    std::function<link::Result<link::Command>()> send;
  } cases[] = {
      {"target-policy",
       [&] {
         return cloud->updateTargets(deviceId, 2, {{"ssh", 22}});
       }},
      {"lifecycle", [&] { return cloud->disable(deviceId); }},
  };
  for (const auto& c : cases) {
    auto sent = c.send();
    ASSERT_TRUE(sent) << sent.error().message();
    auto m = agent->read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(m->payload.back(), '\n');
    auto message = link::DecodeMessage(m->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Type, c.type);
    ASSERT_TRUE(message->Command);
    // Compares encodings: the command has been through the wire and must encode again to the same
    // bytes. The signature check below depends on this too, because it runs over the re-encoded
    // command.
    EXPECT_EQ(link::EncodeJSON(*message->Command), link::EncodeJSON(*sent));
    EXPECT_EQ(message->Command->DeviceID, deviceId);
    // Read after the command has arrived, so now is no earlier than the moment of sending and the
    // upper bound leaves room for the delivery. A command made at 1000 ms to last 60000 ms would
    // expire at 61000; read at 1005, the bound is 61005.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_GT(message->Command->ExpiresAt, now);
    EXPECT_LE(message->Command->ExpiresAt, now + 60000);
    // The signature covers the JSON of the command alone, not the message around it, and is
    // checked with the public key in the cloud's server certificate.
    EXPECT_TRUE(testclient::verifySignature(
        cloud->pki().serverCertPem, link::EncodeJSON(*message->Command), message->Signature));
  }

  // A scripted wrong signature fails the same check.
  auto bad =
      hooks().signedMessage("lifecycle", hooks().command(deviceId, "disable"), Signing::wrongKey);
  ASSERT_TRUE(bad);
  auto decoded = link::DecodeMessage(*bad);
  // The same check as in the loop must be able to fail. Without this a verifySignature that
  // accepted everything would go unnoticed.
  EXPECT_FALSE(testclient::verifySignature(
      cloud->pki().serverCertPem, link::EncodeJSON(*decoded->Command), decoded->Signature));

  // A code other than the normal 1000 shows that the cloud records the code it received instead of
  // a default.
  ASSERT_FALSE(agent->close(1009));
  ASSERT_TRUE(hooks().waitForDisconnect(deviceId, 5s));
  EXPECT_EQ(hooks().lastCloseCode(deviceId), 1009);
}

TEST_F(CloudTest, ExposedPortBridgesToTheMatchingDataChannel) {
  auto identity = certified();
  UserWaiting w;
  ASSERT_NO_FATAL_FAILURE(connectUser(identity, w));
  // These are references into w, which keeps owning both connections until the test ends.
  auto& agent = w.agent;
  auto& user = w.user;
  const auto* open = &w.open;
  EXPECT_EQ(open->Type, "open");
  EXPECT_EQ(open->TargetPort, 8080);
  ASSERT_FALSE(open->SessionID.empty());
  ASSERT_FALSE(open->Nonce.empty());

  // Appending "0" keeps the right value as a prefix, so a comparison that stopped at the shorter
  // length would be caught. The attempts run before the real one, which then uses the same session
  // and nonce and must still succeed: a refused attempt does not use up the session.
  struct Case {
    const char* name;
    std::optional<ClientIdentity> identity;
    std::string sessionId, nonce;
  } refused[] = {
      {"wrong nonce", identity, open->SessionID, open->Nonce + "0"},
      {"unknown session", identity, open->SessionID + "0", open->Nonce},
      {"no client certificate", std::nullopt, open->SessionID, open->Nonce},
  };
  for (const auto& c : refused) {
    int status = 0;
    EXPECT_EQ(dial("/agent/data", c.identity,
                   {{"X-Session-Id", c.sessionId}, {"X-Session-Nonce", c.nonce}}, &status),
              nullptr)
        << c.name;
    EXPECT_EQ(status, 403) << c.name;
  }
  // One for each row above. The refused second join comes later and is not part of this count.
  EXPECT_EQ(hooks().refusedDataChannels(), 3u);

  auto data = dial("/agent/data", identity,
                   {{"X-Session-Id", open->SessionID}, {"X-Session-Nonce", open->Nonce}});
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(hooks().lastDataRequest()->nonce, open->Nonce);
  // The dial returns as soon as the upgrade is answered. The wait makes sure that the bridge
  // itself is running before bytes are sent through it.
  ASSERT_TRUE(hooks().waitForActiveRelays(1, 5s));

  // Towards the device every chunk is one binary message of at most 32 KiB.
  const std::string big(100000, 'x');
  ASSERT_FALSE(user->write(big));
  std::size_t received = 0;
  // The cloud may cut the stream into chunks of any size up to the limit, so the loop counts bytes
  // rather than messages. read() is bounded in time, so a lost byte ends in a failed assertion and
  // not in a hang.
  while (received < big.size()) {
    auto chunk = data->read();
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_TRUE(chunk->binary);
    EXPECT_LE(chunk->payload.size(), 32768u);
    received += chunk->payload.size();
  }
  EXPECT_EQ(received, big.size());
  ASSERT_FALSE(data->write("hello from the device", true));
  // The text is 21 bytes long. TCP keeps no message boundaries, so the reader has to say how many
  // bytes it waits for.
  auto back = user->read(21);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "hello from the device");

  // The same session cannot be joined twice.
  int status = 0;
  // Certificate, session and nonce are all the right ones here, so the join that already took
  // place is the only reason left for a refusal.
  EXPECT_EQ(dial("/agent/data", identity,
                 {{"X-Session-Id", open->SessionID}, {"X-Session-Nonce", open->Nonce}}, &status),
            nullptr);
  EXPECT_EQ(status, 403);

  // A table without the port closes its listener and cuts its relay, once
  // the device reports it applied; a refusal leaves everything as it was.
  auto heartbeat = [](int version, int attempted, const char* error) {
    return R"({"type":"heartbeat","agentVersion":"0.2.0","capabilities":["target-policy-v1"],)"
           R"("targetPolicyVersion":)" +
           std::to_string(version) + R"(,"targetPolicyAttemptedVersion":)" +
           std::to_string(attempted) + R"(,"targetPolicyError":")" + error + "\"}\n";
  };
  ASSERT_TRUE(cloud->updateTargets(deviceId, 1, {{"ssh", 22}}));
  ASSERT_TRUE(agent->read());  // the command
  ASSERT_FALSE(agent->write(heartbeat(0, 1, "target-outside-local-permission"), false));
  // Without this wait the two checks below could pass merely because the cloud had not read the
  // refusal yet.
  ASSERT_TRUE(hooks().waitForHeartbeat(deviceId, 1, 5s));
  EXPECT_TRUE(cloud->exposedPort(deviceId, "web"));
  EXPECT_EQ(hooks().activeRelays(), 1u);

  // The very same update is accepted again after the refusal, so a failed attempt does not block a
  // later one.
  ASSERT_TRUE(cloud->updateTargets(deviceId, 1, {{"ssh", 22}}));
  ASSERT_TRUE(agent->read());
  ASSERT_FALSE(agent->write(heartbeat(1, 1, ""), false));
  EXPECT_TRUE(user->waitForEnd());
  EXPECT_TRUE(hooks().waitForActiveRelays(0, 5s));
  EXPECT_FALSE(cloud->exposedPort(deviceId, "web"));
  // The table that took "web" away brings its own entry, which now has a listener of its own.
  EXPECT_TRUE(cloud->exposedPort(deviceId, "ssh"));
}

TEST_F(CloudTest, DeviceResumesItsSessionAfterConnectionsCutWithoutCloseNotify) {
  auto identity = certified();
  // Carries the TLS session from one dial to the next. It starts empty, so the first dial has
  // nothing to offer, and each successful dial replaces it with the session of its own connection.
  testclient::Resumption carried;
  for (int i = 0; i < 3; ++i) {
    // Goes to WsClient directly, because the fixture's dial() has no parameter for a resumption.
    auto agent = WsClient::dial(cloud->port(), cloud->pki().caCertPem, "/agent/control", identity,
                                {}, nullptr, &carried);
    ASSERT_TRUE(agent) << "dial " << i << ": " << agent.error().message();
    // Dial 0 is a full handshake, dial 1 resumes the session from it, and dial 2 resumes one that
    // was itself resumed, so the chain has to hold for more than one step.
    EXPECT_EQ(carried.resumed, i > 0) << "dial " << i;
    // The resumed session still names the device.
    ASSERT_TRUE(hooks().waitForConnection(deviceId, static_cast<std::uint64_t>(i) + 1, 5s));
    EXPECT_EQ(hooks().controlClientCertificate(deviceId), identity.certPem) << "dial " << i;
    // Only the newest session is kept: the device offers no other.
    EXPECT_EQ(hooks().storedSessions(), 1u) << "dial " << i;
    agent->reset();  // cut, as a relay whose peer vanished
    // The next round must find the old connection gone, or it would test the replacement of a live
    // connection instead of a reconnect.
    ASSERT_TRUE(hooks().waitForDisconnect(deviceId, 5s)) << "dial " << i;
  }
}

TEST_F(CloudTest, ScriptingHooksReachTheControlConnection) {
  auto identity = certified();
  // Set once, this refuses one upgrade here: the following dial uses the same identity and gets
  // through without the hook being reset.
  hooks().refuseControlUpgrades(401);
  int status = 0;
  EXPECT_EQ(dial("/agent/control", identity, {}, &status), nullptr);
  EXPECT_EQ(status, 401);

  auto first = dial("/agent/control", identity);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(hooks().waitForConnection(deviceId, 1, 5s));
  // A device has one control connection: a new one replaces the old.
  auto second = dial("/agent/control", identity);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(hooks().waitForConnection(deviceId, 2, 5s));
  EXPECT_FALSE(first->read());

  const std::string raw = R"({"type":"open","targetPort":1})";
  // The text reaches the agent unchanged, with no newline added, and in a binary message, whereas
  // the cloud's own commands travel as text.
  ASSERT_FALSE(hooks().sendBinary(deviceId, raw));
  auto m = second->read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->payload, raw);

  // An extra exposed port asks for any port, in the table or not.
  auto extra = hooks().exposePort(deviceId, 4444);
  ASSERT_TRUE(extra);
  // The connection itself is the trigger: the cloud sends the "open" to the agent when a user
  // arrives on the port.
  auto user = TcpClient::connect(*extra);
  ASSERT_TRUE(user);
  auto open = second->read();
  ASSERT_TRUE(open);
  EXPECT_EQ(link::DecodeMessage(open->payload)->TargetPort, 4444);

  // Losing the device ends the connections that wait for it.
  hooks().dropControl(deviceId);
  EXPECT_TRUE(hooks().waitForDisconnect(deviceId, 5s));
  EXPECT_FALSE(second->read());
  EXPECT_TRUE((*user)->waitForEnd());
  // "web" is still among the device's targets, but a port is exposed only while the device is
  // connected.
  EXPECT_FALSE(cloud->exposedPort(deviceId, "web"));
}

TEST_F(CloudTest, StopEndsEveryConnectionListenerAndRelayPromptly) {
  auto identity = certified();
  // Before stopping, the test builds up one of each: a control channel, a data channel with a
  // running relay, and below it a user who still waits for a data channel.
  UserWaiting relayed;
  ASSERT_NO_FATAL_FAILURE(connectUser(identity, relayed));
  auto data =
      dial("/agent/data", identity,
           {{"X-Session-Id", relayed.open.SessionID}, {"X-Session-Nonce", relayed.open.Nonce}});
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(hooks().waitForActiveRelays(1, 5s));
  // Kept in a variable because the same number is tried again after the stop.
  const auto port = cloud->exposedPort(deviceId, "web");
  auto waiting = TcpClient::connect(*port);  // its data channel never comes
  ASSERT_TRUE(waiting);
  // This takes the "open" for the second user off the channel. It proves that the cloud has
  // already accepted that user, so stop() has to deal with a waiting connection and not with one
  // still in the listen queue.
  ASSERT_TRUE(relayed.agent->read());

  const auto started = std::chrono::steady_clock::now();
  cloud->stop();
  // Far below the bound stop() gives a task that ignores it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(relayed.user->waitForEnd(1s));
  EXPECT_TRUE((*waiting)->waitForEnd(1s));
  EXPECT_FALSE(relayed.agent->read(1s));
  EXPECT_FALSE(data->read(1s));
  // Neither the exposed port nor the cloud's main port may accept a new connection after stop()
  // has returned.
  EXPECT_FALSE(TcpClient::connect(*port));
  EXPECT_FALSE(TcpClient::connect(cloud->port()));
}

TEST_F(CloudTest, AdminEndpointRequiresTheToken) {
  // A local of the test body, so it is destroyed before the cloud it works on, which belongs to
  // the fixture.
  auto admin = AdminServer::start(*cloud, "admin-secret");
  ASSERT_TRUE(admin) << admin.error().message();
  // The second token differs from the right one only in the case of its last letter, so the
  // comparison has to be exact to the end.
  struct Case {
    std::string token;
    int status;
  } cases[] = {{"admin-secret", 200}, {"admin-secreT", 401}, {"", 401}};
  for (const auto& c : cases) {
    auto reply = SendAdminRequest((*admin)->port(), c.token, "GET", "/admin/status");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.token;
    // One comparison covers both directions: the body names the device when the token is right and
    // must not mention it when the token is wrong.
    EXPECT_EQ(reply->body.find(deviceId) != std::string::npos, c.status == 200);
  }
  // The token is right here, but no agent has dialed in during this test, so the 409 speaks about
  // the state of the device and not about access.
  auto offline = SendAdminRequest((*admin)->port(), "admin-secret", "POST", "/admin/disable", "{}");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->status, 409);
  EXPECT_NE(offline->body.find("not connected"), std::string::npos);
}

// A file that cannot be read and one that cannot be decoded both come back as the Result's error,
// so callers need a single check.
link::Result<ProvisioningFile> loadProvisioning(const std::string& path) {
  auto content = link::ReadFile(path);
  if (!content) return content.error();
  return link::DecodeFile<ProvisioningFile>(*content);
}

// GoogleTest builds a new fixture object for every test, so each one has its own temporary
// directory and does not meet the files of another.
class DemoSetup : public ::testing::Test {
 protected:
  // init's options for a setup in the folder name of a temporary directory,
  // with the cloud on port.
  InitOptions initOptions(const std::string& name, std::uint16_t port) {
    InitOptions o;
    o.dir = tmp_.file(name);
    o.port = port;
    return o;
  }

  testsupport::TempDir tmp_;
};

TEST_F(DemoSetup, InitWritesTheAgentsProvisioningAndRefusesToOverwrite) {
  InitOptions o = initOptions("demo", 18443);
  // This becomes the port of the agent's "web" target below, while "ssh" stays at 22.
  o.servicePort = 9090;
  auto first = InitSetup(o);
  ASSERT_TRUE(first) << first.error().message();

  auto agent = loadProvisioning(SetupFile(o.dir, "agent.json"));
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(agent->CloudURL, "https://127.0.0.1:18443");
  EXPECT_EQ(agent->CAFile, o.dir + "/ca.pem");
  EXPECT_EQ(agent->Targets, (link::json::IntMap{{"ssh", 22}, {"web", 9090}}));
  EXPECT_FALSE(agent->BootstrapToken.empty());
  EXPECT_EQ(testsupport::ReadText(agent->SerialFile), agent->SerialNumber + "\n");
  for (auto name : {"ca.key", "server.key", "admin-token", "agent.json", "cloud.json"}) {
    // 0600 is octal: the owner may read and write, and nobody else has access.
    EXPECT_EQ(testsupport::ModeOf(SetupFile(o.dir, name)), 0600) << name;
  }

  // The cloud read back from the setup knows the agent's token and serial number.
  auto setup = LoadSetup(o.dir);
  ASSERT_TRUE(setup) << setup.error().message();
  // Enrollment is tried without a server: the registry starts from the state on disk, and the CA
  // that signs is loaded from the same setup.
  Registry registry(setup->state);
  auto request = testclient::makeDeviceRequest(agent->SerialNumber);
  auto ca = devcloud::CertificateAuthority::load(setup->pki.caCertPem, setup->pki.caKeyPem);
  ASSERT_TRUE(request && ca);
  EXPECT_EQ(
      registry.activate({agent->BootstrapToken, request->csrPem, agent->SerialNumber}, *ca).status,
      200);

  auto again = InitSetup(o);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("--force"), std::string::npos);
  // The unchanged token shows that the refusal left the existing agent.json alone.
  EXPECT_EQ(loadProvisioning(SetupFile(o.dir, "agent.json"))->BootstrapToken,
            agent->BootstrapToken);

  o.force = true;
  ASSERT_TRUE(InitSetup(o));
  // Forcing generates a new token, so an agent that still holds the earlier agent.json no longer
  // has the one written here.
  EXPECT_NE(loadProvisioning(SetupFile(o.dir, "agent.json"))->BootstrapToken,
            agent->BootstrapToken);
}

TEST_F(DemoSetup, InitForAFleetGivesEachDeviceItsOwnProvisioning) {
  InitOptions o = initOptions("fleet", 18444);
  o.devices = 3;
  ASSERT_TRUE(InitSetup(o));
  // A fleet setup has no agent.json at the top: each device has one in its own numbered folder
  // under devices.
  EXPECT_FALSE(*link::FileExists(SetupFile(o.dir, "agent.json")));

  auto setup = LoadSetup(o.dir);
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_EQ(setup->state.Devices.size(), 3u);
  // One registry serves all three devices, so the enrollment of one must not disturb the next.
  Registry registry(setup->state);
  auto ca = devcloud::CertificateAuthority::load(setup->pki.caCertPem, setup->pki.caKeyPem);
  ASSERT_TRUE(ca);
  // Sets drop duplicates, so a size of 3 at the end means that all three values differ; two equal
  // ones would leave 2.
  std::set<std::string> serialNumbers, deviceIds;
  for (auto name : {"0001", "0002", "0003"}) {
    SCOPED_TRACE(name);
    const std::string deviceDir = o.dir + "/devices/" + name;
    auto agent = loadProvisioning(deviceDir + "/agent.json");
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(agent->CloudURL, "https://127.0.0.1:18444");
    EXPECT_EQ(agent->CAFile, o.dir + "/ca.pem");
    EXPECT_EQ(agent->SerialFile, deviceDir + "/serial");
    EXPECT_EQ(testsupport::ReadText(agent->SerialFile), agent->SerialNumber + "\n");
    EXPECT_EQ(testsupport::ModeOf(deviceDir + "/agent.json"), 0600);
    serialNumbers.insert(agent->SerialNumber);
    // Each token enrolls its own device, and only with its own serial number.
    auto request = testclient::makeDeviceRequest(agent->SerialNumber);
    ASSERT_TRUE(request);
    auto outcome =
        registry.activate({agent->BootstrapToken, request->csrPem, agent->SerialNumber}, *ca);
    EXPECT_EQ(outcome.status, 200);
    deviceIds.insert(outcome.identity.DeviceID);
  }
  EXPECT_EQ(serialNumbers.size(), 3u);
  EXPECT_EQ(deviceIds.size(), 3u);
  // The numbering starts at 0001 and stops at the requested count, with no folder beyond it.
  EXPECT_FALSE(*link::FileExists(o.dir + "/devices/0004"));
}

}  // namespace
}  // namespace kestrel::devcloud
