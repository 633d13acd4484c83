// activate against a local HTTPS cloud: the answers of the cloud, the request
// it receives, the state files left behind, and the local checks that stop
// the agent before any request.
#include "kestrel/enroll.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>

#include "devcloud/certificate_authority.hpp"
#include "kestrel/state_files.hpp"
#include "link/files.hpp"
#include "link/tls.hpp"
#include "testsupport/https_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel {
namespace {

namespace net = boost::asio;
using devcloud::CertificateAuthority;
using devcloud::KeyKind;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;

constexpr const char* serial = "SN-0001";
constexpr const char* token = "tok-1";

using testsupport::ModeOf;
using testsupport::WriteText;

// A file that cannot be read yields a marker text, so a comparison with its expected content fails
// and shows the marker.
std::string slurp(const std::string& path) {
  auto content = link::ReadFile(path);
  return content ? *content : std::string("<unreadable>");
}

std::string identityBody(const std::string& deviceId, const std::string& certificate) {
  return link::EncodeJSON(identity{deviceId, certificate});
}

std::string jsonString(const std::string& text) {
  link::json::Writer w;
  w.string(text);
  return w.take();
}

// Parameters are taken by value so that they live in the coroutine's frame for the whole exchange.
// The scene shares cfg because activate changes it, and the result goes through out because run
// reads it after the io_context has finished.
net::awaitable<void> activateInto(link::ContextPtr ctx, std::shared_ptr<config> cfg,
                                  std::string configPath, std::string stateDir,
                                  activationSettings settings,
                                  std::shared_ptr<std::optional<link::Result<identity>>> out) {
  *out =
      co_await activate(std::move(ctx), *cfg, std::move(configPath), std::move(stateDir), settings);
}

// One device with its own provisioning file, state directory, serial source
// and cloud.
class Scene {
 public:
  using Handler = std::function<HttpReply(Scene&, const HttpRequest&)>;

  // Sets up a device that can enroll: matching serial, CA file, token and a running cloud. A test
  // then changes what it needs before calling run. The provisioning file is saved last, since it
  // holds the server's URL.
  Scene(const devcloud::CertificateAuthority& ca, const devcloud::CertifiedKey& serverCert,
        Handler handler)
      : ca_(ca) {
    stateDir = root_.file("state");
    std::filesystem::create_directory(stateDir);
    configPath = root_.file("agent.json");
    // The line ending in the file is not part of the serial in cfg; activation has to match the
    // two all the same.
    WriteText(root_.file("serial"), std::string(serial) + "\n");
    WriteText(root_.file("ca.pem"), ca.certPem());
    // The handler keeps this, so a scene must stay at its address while the server runs. That
    // holds because EnrollTest::scene creates it on the heap.
    auto started = HttpsServer::start(
        {serverCert.certPem, serverCert.keyPem, ""},
        [this, handler = std::move(handler)](const HttpRequest& r) { return handler(*this, r); });
    EXPECT_TRUE(started) << started.error().message();
    if (started) server = std::move(started).value();
    cfg->SerialNumber = serial;
    cfg->SerialFile = root_.file("serial");
    cfg->BootstrapToken = token;
    cfg->CloudURL = server ? server->url() : "";
    cfg->CAFile = root_.file("ca.pem");
    cfg->Targets = link::json::IntMap{{"ssh", 22}};
    EXPECT_TRUE(link::saveJSON(configPath, *cfg).ok());
  }
  // Members are destroyed in reverse order of declaration, which would take root_ away before the
  // server. Resetting the server first ends it while the files and the scene its handler uses
  // still exist.
  ~Scene() { server.reset(); }

  // Runs one activation to its end on the calling thread, with a new io_context each time. The cfg
  // object and the state directory carry over, so a second call acts like a later attempt by the
  // same device.
  link::Result<identity> run(std::chrono::steady_clock::duration limit = std::chrono::seconds(10),
                             link::ContextPtr ctx = link::Context::root()) {
    net::io_context io;
    auto out = std::make_shared<std::optional<link::Result<identity>>>();
    net::co_spawn(io, activateInto(std::move(ctx), cfg, configPath, stateDir, {limit}, out),
                  [](std::exception_ptr e) {
                    // Rethrown out of io.run(), so an exception from the coroutine fails the test
                    // instead of being lost.
                    if (e) std::rethrow_exception(e);
                  });
    io.run();
    return out->has_value() ? std::move(**out) : link::Error::plain("activate did not finish");
  }

  std::string state(const char* name) const { return link::JoinPath(stateDir, name); }
  std::string file(const char* name) const { return slurp(state(name)); }
  bool has(const char* name) const { return std::filesystem::exists(state(name)); }

  // A certificate for the request the agent stored.
  std::string certifyStoredRequest() const {
    // Needs a request file in the state directory. The agent writes it before it asks the cloud,
    // so a handler can read it while making the answer.
    auto cert = ca_.signRequest(file(stateFiles::deviceCsr));
    EXPECT_TRUE(cert) << cert.error().message();
    return cert ? *cert : "";
  }
  HttpReply issue(const std::string& deviceId = "dev-1") const {
    HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = identityBody(deviceId, certifyStoredRequest());
    return r;
  }

  std::shared_ptr<config> cfg = std::make_shared<config>();
  std::string configPath;
  std::string stateDir;
  std::unique_ptr<HttpsServer> server;

 private:
  const devcloud::CertificateAuthority& ca_;
  testsupport::TempDir root_;
};

class EnrollTest : public ::testing::Test {
 protected:
  // One authority and one server certificate serve the whole suite. Scenes keep a reference to the
  // authority, so it must outlive them.
  static void SetUpTestSuite() {
    auto ca = devcloud::CertificateAuthority::create();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = new devcloud::CertificateAuthority(std::move(ca).value());
    auto cert = ca_->issueLocalServer(devcloud::KeyKind::ecP256);
    ASSERT_TRUE(cert) << cert.error().message();
    serverCert_ = new devcloud::CertifiedKey(std::move(cert).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete serverCert_;
  }
  static std::unique_ptr<Scene> scene(Scene::Handler handler) {
    return std::make_unique<Scene>(*ca_, *serverCert_, std::move(handler));
  }
  static HttpReply reply(int status, std::string body = "", testsupport::HttpHeaders headers = {}) {
    HttpReply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  }

  static devcloud::CertificateAuthority* ca_;
  static devcloud::CertifiedKey* serverCert_;
};

devcloud::CertificateAuthority* EnrollTest::ca_ = nullptr;
devcloud::CertifiedKey* EnrollTest::serverCert_ = nullptr;

TEST_F(EnrollTest, StoresTheIssuedIdentityAndDropsTheToken) {
  auto s = scene([](Scene& self, const HttpRequest&) { return self.issue(); });
  auto id = s->run();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->DeviceID, "dev-1");
  EXPECT_EQ(id->Certificate, s->file(stateFiles::deviceCert));
  EXPECT_EQ(s->file(stateFiles::identity), identityBody("dev-1", id->Certificate));
  for (const char* name : {stateFiles::deviceKey, stateFiles::deviceCsr, stateFiles::deviceCert,
                           stateFiles::identity}) {
    EXPECT_EQ(ModeOf(s->state(name)), 0600) << name;
  }
  EXPECT_TRUE(link::LoadKeyPair(s->state(stateFiles::deviceCert), s->state(stateFiles::deviceKey)));

  EXPECT_TRUE(s->cfg->BootstrapToken.empty());
  std::string provisioning = slurp(s->configPath);
  EXPECT_EQ(provisioning.find("bootstrapToken"), std::string::npos) << provisioning;
  // The targets must survive the rewrite. Finding them also shows that the token is absent from a
  // real file and not merely from slurp's marker.
  EXPECT_NE(provisioning.find(R"("targets":{"ssh":22})"), std::string::npos) << provisioning;
  EXPECT_EQ(ModeOf(s->configPath), 0600);

  // Every later call takes the stored identity without asking the cloud.
  auto again = s->run();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->DeviceID, "dev-1");
  EXPECT_EQ(s->server->requests().size(), 1u);
}

TEST_F(EnrollTest, SendsOneJsonPostUnderTheCloudUrl) {
  auto s = scene([](Scene&, const HttpRequest&) { return reply(500); });
  // The request path is appended to the URL as it stands, so the trailing slash here produces the
  // double slash expected in the target.
  s->cfg->CloudURL += "/base/";
  s->cfg->BootstrapToken.clear();
  ASSERT_FALSE(s->run());
  ASSERT_EQ(s->server->requests().size(), 1u);
  const HttpRequest r = s->server->requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/base//api/v1/device-activations");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(s->server->port()));
  std::string csr = s->file(stateFiles::deviceCsr);
  ASSERT_NE(csr.find("-----BEGIN CERTIFICATE REQUEST-----\n"), std::string::npos);
  // An empty token is still sent as a member. The comparison is of the exact text, so member order
  // and the lack of spaces count too.
  EXPECT_EQ(r.body,
            R"({"bootstrapToken":"","csr":)" + jsonString(csr) + R"(,"serialNumber":"SN-0001"})");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(EnrollTest, ActsOnTheCloudsAnswer) {
  const std::string rejected = "activation rejected; new authorized material required";
  auto certified = [](Scene& self) { return identityBody("dev-1", self.certifyStoredRequest()); };
  struct Case {
    const char* name;
    std::function<HttpReply(Scene&)> answer;
    enum { ok, stop, plain } outcome;
    std::string message;  // for stop and plain; empty: any plain error
    bool pemWritten = false;
  } cases[] = {
      {"302 is not followed",
       [](Scene&) {
         return reply(302, "", {{"Location", "/moved"}});
       },
       Case::plain, "activation returned 302"},
      {"401", [](Scene&) { return reply(401); }, Case::stop, rejected},
      {"403", [](Scene&) { return reply(403); }, Case::stop, rejected},
      {"409", [](Scene&) { return reply(409); }, Case::stop, rejected},
      {"400", [](Scene&) { return reply(400); }, Case::plain, "activation returned 400"},
      {"500", [](Scene&) { return reply(500); }, Case::plain, "activation returned 500"},
      {"503", [](Scene&) { return reply(503); }, Case::plain, "activation returned 503"},
      {"empty object", [](Scene&) { return reply(200, "{}"); }, Case::plain,
       "empty identity response"},
      {"null device id",
       [](Scene& self) {
         // A null leaves the id empty, so the answer is refused like one without an id, although
         // its certificate matches the request.
         return reply(200, R"({"deviceId":null,"certificate":)" +
                               jsonString(self.certifyStoredRequest()) + "}");
       },
       Case::plain, "empty identity response"},
      {"empty certificate",
       [](Scene&) { return reply(200, R"({"deviceId":"dev-1","certificate":""})"); }, Case::plain,
       "empty identity response"},
      {"empty body", [](Scene&) { return reply(200); }, Case::plain, ""},
      {"not an object", [](Scene&) { return reply(200, "[]"); }, Case::plain, ""},
      {"object followed by text",
       [certified](Scene& self) { return reply(201, certified(self) + " and more"); }, Case::ok,
       ""},
      {"40000 bytes, object closes within 32768",
       [certified](Scene& self) {
         // The agent takes in at most 32768 bytes of the body. The object ends far earlier, so the
         // cut drops only trailing spaces and the answer still decodes.
         std::string body = certified(self);
         body.resize(40000, ' ');
         return reply(200, body);
       },
       Case::ok, ""},
      {"40000 bytes, object closes after 32768",
       [certified](Scene& self) {
         std::string body = certified(self);
         // Inserted right behind the opening brace, 11 + 33000 + 2 = 33013 characters push the
         // closing brace past byte 32768, so the agent is left with an unfinished object.
         body.insert(1, R"("padding":")" + std::string(33000, 'x') + R"(",)");
         body.resize(40000, ' ');
         return reply(200, body);
       },
       Case::plain, ""},
      {"certificate for another key",
       [](Scene&) {
         // Same authority and same serial, but a key the device does not hold. The mismatch is
         // found only after the certificate file is written, and no identity file follows.
         auto other = ca_->issueClient(devcloud::KeyKind::ecP256, serial);
         return reply(200, identityBody("dev-1", other ? other->certPem : ""));
       },
       Case::plain, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scene([&c](Scene& self, const HttpRequest&) { return c.answer(self); });
    auto id = s->run();
    // One request whatever the outcome: activate neither follows the redirect nor repeats a failed
    // call itself.
    EXPECT_EQ(s->server->requests().size(), 1u);
    if (c.outcome == Case::ok) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->DeviceID, "dev-1");
      EXPECT_TRUE(s->has(stateFiles::identity));
      EXPECT_TRUE(s->cfg->BootstrapToken.empty());
      continue;
    }
    ASSERT_FALSE(id);
    EXPECT_EQ(link::FindStopped(id.error()).has_value(), c.outcome == Case::stop)
        << id.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(id.error().message(), c.message);
    }
    EXPECT_EQ(s->has(stateFiles::deviceCert), c.pemWritten);
    EXPECT_FALSE(s->has(stateFiles::identity));
    // After a failure the token stays in cfg and in the provisioning file, so a later attempt can
    // present it again.
    EXPECT_EQ(s->cfg->BootstrapToken, token);
    EXPECT_NE(slurp(s->configPath).find(token), std::string::npos);
  }
}

TEST_F(EnrollTest, KeyAndRequestAreMadeOnceAndReused) {
  int answers = 0;
  auto s = scene([&answers](Scene& self, const HttpRequest&) {
    // The first two requests get a 500; the third, made after the key file is removed, gets a
    // certificate.
    return ++answers < 3 ? reply(500) : self.issue();
  });
  ASSERT_FALSE(s->run());
  std::string key = s->file(stateFiles::deviceKey);
  std::string csr = s->file(stateFiles::deviceCsr);
  ASSERT_FALSE(s->run());
  EXPECT_EQ(s->file(stateFiles::deviceKey), key);
  EXPECT_EQ(s->file(stateFiles::deviceCsr), csr);
  auto requests = s->server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Equal bodies show that the stored request was sent again, since a newly signed ECDSA request
  // would normally differ.
  EXPECT_EQ(requests[0].body, requests[1].body);

  // A new key with the old request: the certificate can never match.
  std::filesystem::remove(s->state(stateFiles::deviceKey));
  // The missing key is made anew, while the stored request is kept because its file still exists.
  // The cloud certifies the old public key, so the certificate is saved, the pair does not match
  // and no identity is stored.
  auto id = s->run();
  ASSERT_FALSE(id);
  EXPECT_FALSE(link::FindStopped(id.error()));
  EXPECT_NE(s->file(stateFiles::deviceKey), key);
  EXPECT_EQ(s->file(stateFiles::deviceCsr), csr);
  EXPECT_TRUE(s->has(stateFiles::deviceCert));
  EXPECT_FALSE(s->has(stateFiles::identity));
}

TEST_F(EnrollTest, TheLimitCoversTheBody) {
  auto s = scene([](Scene&, const HttpRequest&) {
    // The body is held back after the headers, so a limit that covered only the wait for the
    // headers would not end this run.
    HttpReply r = reply(200, std::string(100, ' '));
    r.stallBody = true;
    return r;
  });
  auto started = std::chrono::steady_clock::now();
  auto id = s->run(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(id);
  EXPECT_FALSE(link::FindStopped(id.error()));
  // The lower bound shows that the limit ended the run and not an earlier failure; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(EnrollTest, CancellationEndsAStalledExchangeAtOnce) {
  auto ctx = link::Context::root();
  auto s = scene([ctx](Scene&, const HttpRequest&) {
    HttpReply r = reply(200, std::string(100, ' '));
    r.stallBody = true;
    r.afterHeaders = [ctx] { ctx->cancel(); };
    return r;
  });
  auto started = std::chrono::steady_clock::now();
  // With a limit of 60 seconds, an end within 5 cannot be the limit's doing, so it has to come
  // from the cancel.
  auto id = s->run(std::chrono::seconds(60), ctx);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(id);
  EXPECT_EQ(s->server->requests().size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(EnrollTest, LocalChecksStopBeforeAnyRequest) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca);
  // A serial that differs or cannot be read, and a key file with no PEM block, stop the agent. A
  // key file that begins with a certificate and a CA bundle without certificates give ordinary
  // errors.
  struct Case {
    const char* name;
    std::function<void(Scene&)> prepare;
    std::string message;
    bool stop;
  } cases[] = {
      {"serial differs in case", [](Scene& s) { WriteText(s.cfg->SerialFile, "sn-0001\n"); },
       "hardware serial does not match provisioning", true},
      {"serial with an inner space", [](Scene& s) { WriteText(s.cfg->SerialFile, "SN -0001\n"); },
       "hardware serial does not match provisioning", true},
      {"serial source missing", [](Scene& s) { s.cfg->SerialFile += ".missing"; },
       "cannot read hardware serial source", true},
      {"device key without a PEM block",
       [](Scene& s) { WriteText(s.state(stateFiles::deviceKey), "no key here\n"); },
       "invalid device key", true},
      {"device key whose first block is a certificate",
       [&ca](Scene& s) { WriteText(s.state(stateFiles::deviceKey), ca->certPem()); }, "", false},
      {"CA bundle without certificates", [](Scene& s) { WriteText(s.cfg->CAFile, "nothing\n"); },
       "invalid CA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cloud would issue a certificate if asked, so a failure here has to come from the local
    // check.
    auto s = scene([](Scene& self, const HttpRequest&) { return self.issue(); });
    c.prepare(*s);
    auto id = s->run();
    ASSERT_FALSE(id);
    EXPECT_EQ(link::FindStopped(id.error()).has_value(), c.stop) << id.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(id.error().message(), c.message);
    }
    EXPECT_TRUE(s->server->requests().empty());
    EXPECT_EQ(s->cfg->BootstrapToken, token);
  }
}

TEST_F(EnrollTest, StoredIdentityIsUsedAsItStands) {
  auto s = scene([](Scene& self, const HttpRequest&) { return self.issue(); });
  // The text PEM is no certificate, so success shows that a stored identity is taken without
  // parsing its certificate or matching it to a key.
  ASSERT_TRUE(
      link::save(s->state(stateFiles::identity), R"({"deviceId":"dev-9","certificate":"PEM"})")
          .ok());
  auto id = s->run();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->DeviceID, "dev-9");
  EXPECT_EQ(id->Certificate, "PEM");
  EXPECT_TRUE(s->cfg->BootstrapToken.empty());
  EXPECT_EQ(slurp(s->configPath).find("bootstrapToken"), std::string::npos);
  EXPECT_FALSE(s->has(stateFiles::deviceKey));

  // The token is gone, so the provisioning file is not written again.
  std::filesystem::remove(s->configPath);
  ASSERT_TRUE(s->run());
  EXPECT_FALSE(std::filesystem::exists(s->configPath));

  // The same empty object from the cloud is refused as an empty identity response; in the state
  // file it is accepted and yields an empty DeviceID.
  ASSERT_TRUE(link::save(s->state(stateFiles::identity), "{}").ok());
  auto empty = s->run();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->DeviceID.empty());
  EXPECT_TRUE(s->server->requests().empty());
}

// A broken identity file is an error, not a reason to enroll again. The second pass shows that the
// first neither removed nor repaired the file, and the token is kept because no identity was
// accepted.
TEST_F(EnrollTest, MalformedStoredIdentityFailsEveryPassWithoutEnrolling) {
  auto s = scene([](Scene& self, const HttpRequest&) { return self.issue(); });
  ASSERT_TRUE(link::save(s->state(stateFiles::identity), R"({"deviceId":"dev-9",)").ok());
  for (int pass = 0; pass < 2; ++pass) {
    auto id = s->run();
    ASSERT_FALSE(id);
    EXPECT_FALSE(link::FindStopped(id.error()));
  }
  EXPECT_TRUE(s->server->requests().empty());
  EXPECT_FALSE(s->has(stateFiles::deviceKey));
  EXPECT_EQ(s->cfg->BootstrapToken, token);
}

}  // namespace
}  // namespace kestrel
