// The enrollment request's reading of the cloud's answer, byte for byte:
// interim 1xx answers before the final one.
#include "kestrel/activation_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "devcloud/certificate_authority.hpp"
#include "link/tls.hpp"
#include "testsupport/hostile_peer.hpp"
#include "testsupport/temp_dir.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// The final answer's status and kept body, or -1 and the error's text.
net::awaitable<std::pair<int, std::string>> statusAndBody(
    net::awaitable<link::Result<activationReply>> exchange) {
  auto reply = co_await std::move(exchange);
  if (!reply) co_return std::pair{-1, reply.error().message()};
  co_return std::pair{reply->status, reply->body};
}

TEST(ActivationClient, PassesOverInterimAnswers) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = ca->issueLocalServer(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(server) << server.error().message();
  testsupport::TempDir dir;
  const std::string caFile = dir.file("ca.pem");
  testsupport::WriteText(caFile, ca->certPem());

  const std::string final = testsupport::HttpResponse(200, R"({"deviceId":"d"})");
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + final, 200,
       R"({"deviceId":"d"})"},
      {"two continues, then a refusal",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
           testsupport::HttpResponse(401, "no"),
       401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = testsupport::HostilePeer::start(*server, [&c](const testsupport::PeerRequest&) {
      return testsupport::PeerReply::bytes({c.answer, "", 0, 16384, 0ms, true});
    });
    ASSERT_TRUE(peer) << peer.error().message();
    auto tls = link::TLS(caFile, "", "");
    ASSERT_TRUE(tls) << tls.error().message();
    net::io_context io;
    auto outcome = net::co_spawn(
        io,
        statusAndBody(postActivation(link::Context::root(), *tls,
                                     (*peer)->url() + "/api/v1/device-activations", "{}", 10s)),
        net::use_future);
    io.run_for(15s);
    auto [status, body] = outcome.get();
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(body, c.body);
  }
}

}  // namespace
}  // namespace kestrel
