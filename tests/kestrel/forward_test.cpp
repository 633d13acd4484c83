/*
 * Runs forward() between a test cloud and a loopback listener that plays the local service, and
 * checks how a relay starts, carries bytes, ends and fails. A test calls start(), which spawns the
 * coroutine on io_ and returns a future for its link::Error, then takes the local connection
 * before the cloud one, because the local target is dialled first. The service side runs on
 * peerIo_, apart from io_. An empty error from the future means the relay ended normally.
 */
#include "kestrel/forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>

#include "testsupport/data_channel_fixture.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace kestrel {
namespace {

struct UrlCase {
  std::string cloud;
  std::string data;
};

TEST(DataChannelUrl, SchemeReplacedOnceAndPathAppended) {
  const UrlCase cases[] = {
      {"https://cloud.example", "wss://cloud.example/agent/data"},
      {"https://cloud.example:8443/relay", "wss://cloud.example:8443/relay/agent/data"},
      {"https://cloud.example/", "wss://cloud.example//agent/data"},
      {"https://cloud.example/to/https://x", "wss://cloud.example/to/https://x/agent/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataChannelURL(c.cloud), c.data) << c.cloud;
}

class ForwardTest : public testsupport::DataChannelTest {
 protected:
  void SetUp() override {
    DataChannelTest::SetUp();
    // Port 0 lets the system pick a free port, which start() reads back. The acceptor listens from
    // here on, so a forward that dials before acceptLocal() waits in the backlog instead of being
    // refused.
    listener_.emplace(peerIo_, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
    dialer_ = std::make_shared<const link::Dialer>(dialer());
  }

  // A port of 0 means the listener's own port; any other value is passed on as it stands, which
  // lets a test aim at a port nobody serves.
  std::future<link::Error> start(std::string cloudPath, std::string sessionID, std::string nonce,
                                 std::int64_t port = 0, forwardSettings settings = {}) {
    link::Message msg;
    msg.Type = "open";
    msg.SessionID = std::move(sessionID);
    msg.Nonce = std::move(nonce);
    msg.TargetPort = port != 0 ? port : listener_->local_endpoint().port();
    return io_.spawn(forward(ctx_, dialer_, dataChannelURL(cloud_->cloudUrl() + cloudPath),
                             std::move(msg), settings));
  }

  // Aborts on a timeout because a socket has to be returned, and GoogleTest's fatal assertions
  // work only in functions that return void.
  tcp::socket acceptLocal() {
    auto s = testsupport::AcceptWithin(*listener_, peerIo_, 5s);
    if (!s) {
      std::fprintf(stderr, "the local service got no connection\n");
      std::abort();
    }
    return std::move(*s);
  }

  // Declared before listener_ so that it is destroyed after it; the acceptor needs its io_context
  // until it is gone.
  net::io_context peerIo_;
  std::optional<tcp::acceptor> listener_;
  std::shared_ptr<const link::Dialer> dialer_;
  // A child of the root context, so the cancelled case can stop its forward without cancelling the
  // root.
  link::ContextPtr ctx_ = link::Context::childOf(link::Context::root());
};

TEST_F(ForwardTest, RelaysBothWaysOnAChannelNamedForTheSession) {
  auto pending = start("/relay", "sess-42", "");
  auto local = acceptLocal();
  auto cloud = acceptCloud();
  const auto& hs = cloud.handshake();
  EXPECT_EQ(hs.target, "/relay/agent/data");
  EXPECT_EQ(hs.header("X-Session-Id"), std::optional<std::string>("sess-42"));
  // An empty nonce is still sent as a header with an empty value; a missing header would compare
  // as nullopt and fail.
  EXPECT_EQ(hs.header("X-Session-Nonce"), std::optional<std::string>(""));
  EXPECT_EQ(hs.clientCommonName, "device-1");

  net::write(local, net::buffer(std::string("ping?")));
  auto up = cloud.receive();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->binary);
  EXPECT_EQ(up->payload, "ping?");
  ASSERT_TRUE(cloud.sendBinary("pong!"));
  EXPECT_EQ(testsupport::ReadBytes(local, 5), "pong!");

  // Closing the service side is what ends this forward, so it has to come before waiting for the
  // result.
  local.close();
  auto err = testsupport::Finish(std::move(pending));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(cloud.waitEnded());
}

enum class Ending { cloudSendsText, cloudCloses, localCloses, cancelled };

class ForwardEndingTest : public ForwardTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ForwardEndingTest, RelayEndsWithoutErrorAndBothConnectionsClose) {
  auto pending = start("", "sess-1", "nonce-1");
  auto local = acceptLocal();
  auto cloud = acceptCloud();
  // One message goes through first, which proves the relay is running; otherwise the ending could
  // hit the connection setup instead.
  net::write(local, net::buffer(std::string("up")));
  ASSERT_TRUE(cloud.receive());

  const auto at = Clock::now();
  switch (GetParam()) {
    case Ending::cloudSendsText: ASSERT_TRUE(cloud.sendText("{}")); break;
    case Ending::cloudCloses: ASSERT_TRUE(cloud.close(1000)); break;
    case Ending::localCloses: local.close(); break;
    case Ending::cancelled: ctx_->cancel(); break;
  }
  // In the localCloses case the test has closed its own socket, so there is nothing left to read
  // an end from.
  if (GetParam() != Ending::localCloses) {
    EXPECT_TRUE(testsupport::SeesEnd(local, 2s));
  }
  EXPECT_TRUE(cloud.waitEnded(2s));
  if (GetParam() == Ending::cancelled) {
    // Torn down by the cancel itself, long before any deadline (10 s, 120 s).
    EXPECT_LT(Clock::now() - at, 5s);
  }
  auto err = testsupport::Finish(std::move(pending));
  EXPECT_FALSE(err) << err.message();
}

INSTANTIATE_TEST_SUITE_P(Endings, ForwardEndingTest,
                         ::testing::Values(Ending::cloudSendsText, Ending::cloudCloses,
                                           Ending::localCloses, Ending::cancelled));

TEST_F(ForwardTest, LocalTargetDownFailsBeforeContactingTheCloud) {
  // The acceptor claims a free port and gives it up at the end of the block, leaving a port number
  // with no listener behind it.
  std::int64_t port = 0;
  {
    tcp::acceptor closed(peerIo_, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  auto err = testsupport::Finish(start("", "sess-2", "n", port));
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test. The text after the prefix comes from the cause and is
  // not pinned down.
  EXPECT_EQ(err.message().rfind("local target connection failed: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
  EXPECT_EQ(cloud_->connectionsAccepted(), 0u);
}

TEST_F(ForwardTest, RefusedDataChannelFailsAndClosesTheLocalConnection) {
  // The cloud answers the upgrade with 401. The local connection is already open by then, so
  // acceptLocal() succeeds and the forward has to close that socket itself.
  startCloud(401);
  auto pending = start("", "sess-3", "n-3");
  auto local = acceptLocal();
  auto err = testsupport::Finish(std::move(pending));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("relay data connection failed: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.cause());
  EXPECT_TRUE(testsupport::SeesEnd(local, 2s));
  auto seen = cloud_->handshakes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Session-Id"), std::optional<std::string>("sess-3"));
}

TEST_F(ForwardTest, SessionValuesThatWouldSplitTheRequestAreRefusedBeforeAnyDial) {
  // Covers CR LF, a lone LF, NUL and DEL. With the first value a raw header write would produce a
  // second line, "X-Injected: 1". The explicit length 5 keeps the NUL, since a string built from
  // the bare literal would end at "sess".
  const struct {
    std::string session;
    std::string nonce;
  } cases[] = {
      {"sess\r\nX-Injected: 1", "n"},
      {"sess", "nonce\n"},
      {std::string("sess\0", 5), "n"},
      {"sess\x7f", "n"},
  };
  for (const auto& c : cases) {
    auto err = testsupport::Finish(start("", c.session, c.nonce));
    EXPECT_EQ(err.message(), "relay data connection failed: invalid session header");
  }
  // A dial made by one of the cases would still be queued on the listener, so a short wait is
  // enough to show there was none.
  EXPECT_FALSE(testsupport::AcceptWithin(*listener_, peerIo_, 200ms));
  EXPECT_EQ(cloud_->connectionsAccepted(), 0u);
  // The check is not limited to printable ASCII: a tab and the two bytes of a UTF-8 letter pass.
  EXPECT_TRUE(validSessionHeader("tab\tis fine, and so is \xc3\xa9"));
}

TEST_F(ForwardTest, ServiceThatStopsReadingFreesTheForwardAtTheWriteLimit) {
  forwardSettings settings;
  settings.localWrite = 300ms;
  auto pending = start("", "sess-5", "n-5", 0, settings);
  auto local = acceptLocal();  // accepted, never read
  auto cloud = acceptCloud();
  const std::string chunk(65536, 'c');
  // Sends until the path backs up: the service's buffers, then the agent's
  // blocked write, then the data channel's buffers.
  auto backedUp = Clock::now();
  // The loop is capped at 10000 chunks of 64 KiB, about 655 MB, so it ends even if the path never
  // backs up.
  for (int i = 0; i < 10000; ++i) {
    // Stamped again before each send, so after the break it holds the start of the send that
    // failed.
    backedUp = Clock::now();
    if (!cloud.sendBinary(chunk, 500ms)) break;
  }
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the forward still holds its slot";
  // Counted from that send: 300 ms for the local write limit, 500 ms for the send's own timeout
  // and 1 s of slack, 1.8 s in total.
  EXPECT_LT(Clock::now() - backedUp, 300ms + 500ms + 1s);
  auto err = pending.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(testsupport::SeesEnd(local, 2s));
  EXPECT_TRUE(cloud.waitEnded(2s));
}

}  // namespace
}  // namespace kestrel
