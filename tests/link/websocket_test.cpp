/*
 * Dials TLS WebSocket servers on loopback and checks what both ends see: headers, certificates,
 * socket options, the reported status, time limits, cancellation and session reuse. Dials made
 * here run as coroutines on the fixture's io_, and Finish waits for their result. The dialer value
 * holds the TLS settings that sessions are tied to, so whether a test passes the same value again
 * or asks for a new one decides whether a later dial can resume.
 */
#include "link/websocket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "link/dial.hpp"
#include "testsupport/data_channel_fixture.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kestrel::link {
namespace {

// Gives -1 when the option cannot be read, which matches none of the values expected below, so a
// failed read fails the test.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// The port is taken by value so that the coroutine's frame owns it; a reference could dangle while
// the dial is suspended.
net::awaitable<std::optional<net::ip::tcp::socket>> dialLocal(std::string port) {
  auto dialed = co_await DialTCP(Context::root(), "127.0.0.1", std::move(port), 5s, Peer::local);
  if (!dialed) co_return std::nullopt;
  co_return std::move(dialed).value();
}

using WebSocketTest = testsupport::DataChannelTest;

TEST_F(WebSocketTest, UpgradeCarriesHeadersExactlyAndTheDeviceCertificate) {
  // The empty nonce checks that a header without a value is still sent and not left out.
  auto ws = dialCloud({{"X-Session-Id", "s-17"}, {"X-Session-Nonce", ""}});
  ASSERT_TRUE(ws);
  auto peer = acceptCloud();
  const auto& hs = peer.handshake();
  EXPECT_EQ(hs.target, "/agent/data");
  EXPECT_EQ(hs.clientCommonName, "device-1");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : hs.headers) {
    // rfind with position 0 is a prefix test. Only the "X-" headers are compared, since the
    // handshake adds others of its own, such as Host and Sec-WebSocket-Key.
    if (h.first.rfind("X-", 0) == 0) ours.push_back(h);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"X-Session-Id", "s-17"},
                                                                    {"X-Session-Nonce", ""}}));
  EXPECT_FALSE(hs.header("User-Agent"));
  EXPECT_FALSE(hs.header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(hs.header("Sec-WebSocket-Extensions"));
}

TEST_F(WebSocketTest, CloudSocketHasNoDelayAndKeepAlive) {
  auto ws = dialCloud();
  ASSERT_TRUE(ws);
  int fd = link::TcpSocket(*ws).native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Both values are in seconds: the first probe goes out after 15 s of silence, and further ones
  // follow 15 s apart.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

TEST_F(WebSocketTest, LocalSocketHasNoDelayOnly) {
  net::io_context listenerIo;
  // Port 0 lets the kernel pick a free port. Nothing has to call accept, because the kernel
  // completes connections into the listen queue by itself.
  net::ip::tcp::acceptor listener(listenerIo, {net::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(listener.local_endpoint().port());
  auto dialed = testsupport::Finish(io_.spawn(dialLocal(port)));
  ASSERT_TRUE(dialed);
  int fd = dialed->native_handle();
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST_F(WebSocketTest, RefusedUpgradeReportsItsStatus) {
  for (unsigned status : {401u, 403u, 500u}) {
    startCloud(status);
    auto dial = testsupport::Finish(
        io_.spawn(DialWebSocket(Context::root(), dialer(), wssUrl() + "/agent/control", {})));
    EXPECT_FALSE(dial.ok());
    EXPECT_FALSE(dial.socket);
    // The status from the server's refusal is kept even though there is no socket to return.
    EXPECT_EQ(dial.status, status);
  }
}

struct NameCase {
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::string host;
  bool ok;
};

TEST_F(WebSocketTest, ServerCertificateMustNameTheDialledHost) {
  // An address must be listed among the certificate's IP addresses and a name among its DNS names.
  // The third and fourth cases list only the other kind, and the last lists both kinds with the
  // wrong values.
  const NameCase cases[] = {
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", true},
      {{"localhost"}, {"127.0.0.1"}, "localhost", true},
      {{"localhost"}, {}, "127.0.0.1", false},
      {{}, {"127.0.0.1"}, "localhost", false},
      {{"other.example"}, {"127.0.0.2"}, "127.0.0.1", false},
  };
  // The server and device certificates come from this same authority, which the client is also
  // told to trust, so the names are what varies between the cases.
  auto realCa = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(realCa);
  auto device = realCa->issueClient(devcloud::KeyKind::ecP256, "device-1");
  ASSERT_TRUE(device);
  for (const auto& c : cases) {
    auto cert = realCa->issueServer(devcloud::KeyKind::ecP256, c.dnsNames, c.ipAddresses);
    ASSERT_TRUE(cert) << cert.error().message();
    testsupport::WssServerOptions options;
    options.certificate = *cert;
    auto server = testsupport::WssServer::start(options);
    ASSERT_TRUE(server);
    auto tls = testsupport::ClientTLS(realCa->certPem(), &*device);
    ASSERT_TRUE(tls);
    std::string url = "wss://" + c.host + ":" + std::to_string((*server)->port()) + "/agent/data";
    auto dial =
        testsupport::Finish(io_.spawn(DialWebSocket(Context::root(), Dialer{*tls, 10s}, url, {})));
    EXPECT_EQ(dial.ok(), c.ok) << c.host << ": " << dial.error.message();
    // 101 is HTTP's Switching Protocols. 0 means the dial ended before any HTTP answer, as it does
    // when the TLS handshake fails.
    EXPECT_EQ(dial.status, c.ok ? 101u : 0u);
  }
}

TEST_F(WebSocketTest, SilentServerTimesOutAndCancellationAbandonsTheDial) {
  // This listener completes TCP connections but sends nothing, so a dial gets as far as the TLS
  // handshake and waits there.
  net::io_context listenerIo;
  net::ip::tcp::acceptor listener(listenerIo, {net::ip::make_address("127.0.0.1"), 0});
  std::string url = "wss://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/x";

  auto start = Clock::now();
  auto timedOut =
      testsupport::Finish(io_.spawn(DialWebSocket(Context::root(), dialer(300ms), url, {})));
  auto took = Clock::now() - start;
  EXPECT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.status, 0u);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // Takes the first dial's connection off the queue. Left there, it would satisfy the second
  // accept below before the second dial had connected.
  ASSERT_TRUE(testsupport::AcceptWithin(listener, listenerIo, 5s));

  auto ctx = Context::root();
  auto pending = io_.spawn(DialWebSocket(ctx, dialer(10s), url, {}));
  auto accepted = testsupport::AcceptWithin(listener, listenerIo, 5s);
  // An accepted connection shows that the dial is under way, so the cancellation strikes a running
  // dial and not one yet to start.
  ASSERT_TRUE(accepted);
  start = Clock::now();
  ctx->cancel();
  auto cancelled = testsupport::Finish(std::move(pending));
  EXPECT_FALSE(cancelled.ok());
  // Well under the dial's own limit of 10 s, so it was the cancellation that ended it.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(WebSocketTest, LaterDialsResumeTheSessionOfTheirConfigurationOnly) {
  // A null socket, from a dial that failed, counts as not resumed.
  auto reused = [](const std::shared_ptr<WebSocket>& ws) {
    return ws && SSL_session_reused(ws->next_layer().native_handle()) == 1;
  };
  auto settings = dialer();
  auto first = dialCloud(settings);
  auto second = dialCloud(settings);
  EXPECT_FALSE(reused(first));
  EXPECT_TRUE(reused(second));
  // The resumed session still identifies the device to the cloud.
  EXPECT_EQ(acceptCloud().handshake().clientCommonName, "device-1");
  EXPECT_EQ(acceptCloud().handshake().clientCommonName, "device-1");
  // New settings (a new control session) start without a session.
  EXPECT_FALSE(reused(dialCloud(dialer())));
}

TEST_F(WebSocketTest, DialsStillResumeAfterTheConnectionThatGaveTheSessionWasCutOff) {
  auto reused = [](const std::shared_ptr<WebSocket>& ws) {
    return ws && SSL_session_reused(ws->next_layer().native_handle()) == 1;
  };
  auto settings = dialer();
  auto control = dialCloud(settings);  // stays open, as the control channel does
  // Dial 0 can resume from the control connection's session. Dials 1 and 2 each follow a
  // connection that was cut off, so a session spoiled by the cut would show there.
  for (int i = 0; i < 3; ++i) {
    auto data = dialCloud(settings);
    EXPECT_TRUE(reused(data)) << "dial " << i;
    // Gone without close_notify, as a relay whose peer vanished; its
    // session is the newest one the cloud handed out.
    if (data) AbortSocket(*data);
    // Frees the connection before the next dial, so that dial cannot depend on it still existing.
    data.reset();
  }
}

TEST_F(WebSocketTest, ServerThatFailsResumedHandshakesGetsFullOnesFromThenOn) {
  // Such a server asks for client certificates without naming a session
  // context, so it fails every handshake that offers a session.
  testsupport::WssServerOptions options;
  options.certificate = pki_->server;
  options.clientCAPem = pki_->caPem;
  options.sessionContext = false;
  auto server = testsupport::WssServer::start(options);
  ASSERT_TRUE(server) << server.error().message();
  // One settings value serves all three dials, so what is learned about the server in one can
  // affect the next.
  auto settings = dialer();
  const std::string url = "wss://127.0.0.1:" + std::to_string((*server)->port()) + "/agent/data";
  for (int i = 0; i < 3; ++i) {
    auto dial = testsupport::Finish(io_.spawn(DialWebSocket(Context::root(), settings, url, {})));
    // The second and third dials must succeed too, although the first may have left a session to
    // offer. The zero below shows that each got through with a full handshake.
    ASSERT_TRUE(dial.ok()) << i << ": " << dial.error.message();
    EXPECT_EQ(SSL_session_reused(dial.socket->next_layer().native_handle()), 0);
  }
}

}  // namespace
}  // namespace kestrel::link
