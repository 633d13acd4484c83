// The one check of the cloud's name against its certificate, run through both
// ways the agent reaches the cloud: enrollment's HTTPS request and the
// WebSocket dial of the control and data channels.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "kestrel/activation_client.hpp"
#include "link/tls.hpp"
#include "link/websocket.hpp"
#include "testsupport/https_server.hpp"
#include "testsupport/task_result.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/wss_server.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// Every name is this machine's loopback address.
class loopbackResolver final : public link::Resolver {
 public:
  // Ignores the name and calls done before returning. A made-up host thus reaches the test server
  // without DNS, while the certificate is still checked against the name in the URL.
  void lookup(const std::string&,
              std::function<void(link::Result<link::Addresses>)> done) const override {
    done(link::Addresses{net::ip::make_address("127.0.0.1")});
  }
};

struct hostCase {
  const char* what;
  std::string host;  // as the cloud URL names it
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  bool accepted;
};

// A wildcard counts only as a whole label and covers exactly one: *.example.test takes
// a.example.test but not a.b.example.test, and a*.example.test does not take ab.example.test. An
// address has to appear in an IP entry; the same text as a DNS name is refused.
const hostCase hostCases[] = {
    {"exact name", "cloud.example.test", {"cloud.example.test"}, {}, true},
    {"name in other letter case", "Cloud.Example.TEST", {"cloud.example.test"}, {}, true},
    {"whole-label wildcard", "a.example.test", {"*.example.test"}, {}, true},
    {"partial wildcard", "ab.example.test", {"a*.example.test"}, {}, false},
    {"wildcard over two labels", "a.b.example.test", {"*.example.test"}, {}, false},
    {"another name", "other.example.test", {"cloud.example.test"}, {}, false},
    {"address in an IP entry", "127.0.0.1", {}, {"127.0.0.1"}, true},
    {"address only as a DNS name", "127.0.0.1", {"127.0.0.1"}, {}, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description in place of
// the struct's raw bytes.
void PrintTo(const hostCase& c, std::ostream* out) { *out << c.what; }

// Whether the task's result is a success, with the error's text when not.
template <class T>
net::awaitable<std::string> outcome(net::awaitable<T> task) {
  // The two tasks return different result types: one has error as a data member, the other as a
  // function. The requires test picks the form at compile time, and the branch not taken is never
  // instantiated, so each type needs to support only its own.
  auto result = co_await std::move(task);
  if constexpr (requires { result.error.message(); }) {
    co_return result.ok() ? "accepted" : result.error.message();
  } else {
    co_return result.ok() ? "accepted" : result.error().message();
  }
}

// Each call drives its task on a fresh io_context. The 15 s bound is longer than the 10 s limits
// given to the operations, so their own timeout can report first.
template <class T>
std::string run(net::awaitable<T> task) {
  net::io_context io;
  return testsupport::RunFor(io, outcome(std::move(task)), 15s);
}

// Each case gets its own authority, which the client is told to trust, and a certificate issued by
// it for the names listed. A refusal then turns on the host name and not on an unknown issuer.
class HostNameCheck : public ::testing::TestWithParam<hostCase> {
 protected:
  void SetUp() override {
    auto ca = devcloud::CertificateAuthority::create();
    ASSERT_TRUE(ca) << ca.error().message();
    auto server =
        ca->issueServer(devcloud::KeyKind::ecP256, GetParam().dnsNames, GetParam().ipAddresses);
    ASSERT_TRUE(server) << server.error().message();
    server_ = *server;
    caFile_ = dir_.file("ca.pem");
    // link::TLS takes the authority as a file path, so the PEM has to be on disk before the
    // context is built.
    testsupport::WriteText(caFile_, ca->certPem());
    auto tls = link::TLS(caFile_, "", "");
    ASSERT_TRUE(tls) << tls.error().message();
    tls_ = *tls;
  }

  // Puts the case's host in the URL unchanged, letter case included, with the port the server was
  // given.
  std::string url(const char* scheme, std::uint16_t port, const char* path) const {
    return std::string(scheme) + "://" + GetParam().host + ":" + std::to_string(port) + path;
  }

  testsupport::TempDir dir_;
  std::string caFile_;
  devcloud::CertifiedKey server_;
  std::shared_ptr<net::ssl::context> tls_;
  std::shared_ptr<const link::Resolver> resolver_ = std::make_shared<loopbackResolver>();
};

TEST_P(HostNameCheck, Enrollment) {
  // The server answers every request with an empty JSON object, enough for an accepted host to end
  // in success.
  auto https = testsupport::HttpsServer::start({server_.certPem, server_.keyPem, ""},
                                               [](const testsupport::HttpRequest&) {
                                                 testsupport::HttpReply reply;
                                                 reply.body = "{}";
                                                 return reply;
                                               });
  ASSERT_TRUE(https) << https.error().message();
  auto seen = run(postActivation(link::Context::root(), tls_,
                                 url("https", (*https)->port(), "/api/v1/device-activations"), "{}",
                                 10s, resolver_));
  // Compares two truth values: any error text counts as a refusal, so "another name" passes as
  // false == false. The text itself is printed only on failure.
  EXPECT_EQ(seen == "accepted", GetParam().accepted) << seen;
}

// The same cases through the WebSocket dial, so both ways to the cloud must give the same verdict
// on a name.
TEST_P(HostNameCheck, WebSocketDial) {
  testsupport::WssServerOptions options;
  options.certificate = server_;
  auto wss = testsupport::WssServer::start(options);
  ASSERT_TRUE(wss) << wss.error().message();
  auto seen = run(link::DialWebSocket(link::Context::root(), link::Dialer{tls_, 10s, resolver_},
                                      url("wss", (*wss)->port(), "/agent/control")));
  EXPECT_EQ(seen == "accepted", GetParam().accepted) << seen;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostNameCheck, ::testing::ValuesIn(hostCases),
                         [](const ::testing::TestParamInfo<hostCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "exact name" becomes "exactname". Descriptions must still
                           // differ once stripped, because duplicate names are rejected.
                           std::string name;
                           for (char c : std::string(info.param.what)) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
                           }
                           return name;
                         });

}  // namespace
}  // namespace kestrel
