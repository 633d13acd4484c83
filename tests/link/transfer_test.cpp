/*
 * Runs a relay between a loopback TCP socket and a cloud connection, and checks message sizes,
 * content, byte counts, endings and buffer use. The fixture starts the relay on io_ and keeps its
 * future, while the test plays both outer peers with blocking calls. Counts exist only once the
 * relay has ended, so a test first ends one side and then collects them, with aToB meaning local
 * to cloud. Work on the relay's own ends or buffers is spawned on io_, where the relay runs.
 */
#include "link/transfer.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "testsupport/data_channel_fixture.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;

namespace kestrel::link {
namespace {

using StreamPtr = std::shared_ptr<Stream>;
using SocketPtr = std::shared_ptr<tcp::socket>;

using BuffersPtr = std::shared_ptr<RelayBuffers>;

// Transfer takes plain references, so the shared pointers are held by value in the coroutine frame
// and keep all three objects alive until it returns.
net::awaitable<TransferCounts> relay(SocketPtr local, StreamPtr channel, BuffersPtr buffers) {
  co_return co_await Transfer(*local, *channel, *buffers);
}

// The buffers lent and idle once the relay has gone quiet: the relay's
// executor may still be finishing the last chunk when a peer sees it, so
// this looks again behind whatever that executor has queued, a bounded
// number of times.
net::awaitable<std::pair<std::size_t, std::size_t>> buffersOnceQuiet(BuffersPtr buffers) {
  // Each post goes behind the work already queued, which gives the relay a chance to return its
  // buffer. If it never does, the loop gives up after 1000 rounds and the caller sees a lent count
  // above zero instead of hanging.
  for (int i = 0; i < 1000 && buffers->lent() > 0; ++i) {
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  }
  co_return std::pair{buffers->lent(), buffers->idle()};
}

// A coroutine only so that Close runs on the relay's executor and not on the test's thread, where
// it could race with the relay. closeSocket does the same for the TCP end.
net::awaitable<void> closeStream(StreamPtr s) {
  s->Close();
  co_return;
}

net::awaitable<void> closeSocket(SocketPtr s) {
  RelayClose(*s);
  co_return;
}

// The same seed gives the same bytes. Each 64-bit draw fills eight bytes, lowest first, and the
// inner bound cuts the last draw short: for n = 10 the second draw supplies two bytes.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Returns the raw 32 bytes, not hex. Comparing digests keeps a failure message short where the
// data itself is megabytes long.
std::string sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A relay between a local TCP peer, driven from the test's thread, and the cloud.
class TransferTest : public testsupport::DataChannelTest {
 protected:
  void SetUp() override {
    DataChannelTest::SetUp();
    auto ws = dialCloud();
    ASSERT_TRUE(ws);
    cloudPeer_.emplace(acceptCloud());
    channel_ = std::make_shared<Stream>(NewStream(ws));

    // Port 0 lets the system pick a free port. One thread can connect and then accept, because the
    // kernel completes the connection from the listen queue. The accepted socket is bound to io_,
    // unlike its peer, so that the relay can use it there.
    tcp::acceptor listener(peerIo_, {net::ip::make_address("127.0.0.1"), 0});
    localPeer_.emplace(peerIo_);
    localPeer_->connect(listener.local_endpoint());
    local_ = std::make_shared<tcp::socket>(listener.accept(io_.context()));
    relay_ = io_.spawn(relay(local_, channel_, buffers_));
  }

  // Moves the future out, so it can be called only once in a test, and only after something has
  // made the relay end.
  TransferCounts relayEnds() { return testsupport::Finish(std::move(relay_), 5s); }

  // Declared before localPeer_, so that it is destroyed after the socket that depends on it.
  net::io_context peerIo_;
  std::optional<tcp::socket> localPeer_;
  std::optional<testsupport::WssConnection> cloudPeer_;
  SocketPtr local_;
  StreamPtr channel_;
  BuffersPtr buffers_ = std::make_shared<RelayBuffers>(8);
  std::future<TransferCounts> relay_;
};

TEST_F(TransferTest, LocalBurstBecomesMessagesOfAtMostOneBuffer) {
  const std::string burst = randomBytes(100000, 1);
  net::write(*localPeer_, net::buffer(burst));
  std::string got;
  int messages = 0;
  // TCP does not keep write boundaries, so the number and sizes of the messages are not fixed. The
  // test checks limits on each message and joins the payloads.
  for (int i = 0; i < 200 && got.size() < burst.size(); ++i) {
    auto m = cloudPeer_->receive();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
    EXPECT_LE(m->payload.size(), transferBufferSize);
    EXPECT_FALSE(m->payload.empty());
    got += m->payload;
    ++messages;
  }
  EXPECT_TRUE(got == burst);
  // Three messages or fewer would mean that one of them carried more than 33,333 of the 100,000
  // bytes.
  EXPECT_GE(messages, 4);
  localPeer_->close();
  auto counts = relayEnds();
  EXPECT_EQ(counts.aToB, 100000);
  EXPECT_EQ(counts.bToA, 0);
}

TEST_F(TransferTest, BulkDataBothWaysArrivesIntact) {
  constexpr std::size_t size = 8 << 20;
  const std::string up = randomBytes(size, 2);
  const std::string down = randomBytes(size, 3);
  // Both writers need their own threads. With 8 MiB each way, writing everything before reading
  // would fill the socket buffers and stall.
  std::thread localWriter([&] { net::write(*localPeer_, net::buffer(up)); });
  std::thread cloudWriter([&] {
    for (std::size_t at = 0; at < size; at += maxIncomingMessage) {
      if (!cloudPeer_->sendBinary(down.substr(at, maxIncomingMessage), 30s)) return;
    }
  });
  // Both peers keep their side open until they have everything.
  std::string gotDown = testsupport::ReadBytes(*localPeer_, size);
  std::string gotUp;
  for (int i = 0; i < 100000 && gotUp.size() < size; ++i) {
    auto m = cloudPeer_->receive(10s);
    // Leaves the loop instead of asserting, because returning from the test with unjoined threads
    // would terminate the program. The size checks after the joins report the shortfall.
    if (!m) break;
    gotUp += m->payload;
  }
  localWriter.join();
  cloudWriter.join();
  EXPECT_EQ(gotUp.size(), size);
  EXPECT_EQ(gotDown.size(), size);
  EXPECT_EQ(sha256(gotUp), sha256(up));
  EXPECT_EQ(sha256(gotDown), sha256(down));

  localPeer_->close();
  auto counts = relayEnds();
  EXPECT_EQ(counts.aToB, static_cast<std::int64_t>(size));
  EXPECT_EQ(counts.bToA, static_cast<std::int64_t>(size));
  EXPECT_TRUE(cloudPeer_->waitEnded());
}

// The first three endings come from the outer peers; the last two close one of the relay's own
// ends underneath it.
enum class Ending {
  localPeerCloses,
  cloudCloses,
  cloudAborts,
  channelClosedOutside,
  localClosedOutside
};

class TransferEndingTest : public TransferTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(TransferEndingTest, EitherSideEndingClosesBoth) {
  // One message each way first proves that both directions work and fixes the expected counts: 5
  // bytes of "hello" up and 4 of "back" down.
  const std::string greeting = "hello";
  net::write(*localPeer_, net::buffer(greeting));
  auto first = cloudPeer_->receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, greeting);
  ASSERT_TRUE(cloudPeer_->sendBinary("back"));
  EXPECT_EQ(testsupport::ReadBytes(*localPeer_, 4), "back");

  switch (GetParam()) {
    case Ending::localPeerCloses: localPeer_->close(); break;
    case Ending::cloudCloses: ASSERT_TRUE(cloudPeer_->close(1000)); break;
    case Ending::cloudAborts: cloudPeer_->abort(); break;
    case Ending::channelClosedOutside: testsupport::Finish(io_.spawn(closeStream(channel_))); break;
    case Ending::localClosedOutside: testsupport::Finish(io_.spawn(closeSocket(local_))); break;
  }
  auto counts = relayEnds();
  EXPECT_EQ(counts.aToB, 5);
  EXPECT_EQ(counts.bToA, 4);
  // When the local peer closed its own socket there is nothing left to read an end from.
  if (GetParam() != Ending::localPeerCloses) {
    EXPECT_TRUE(testsupport::SeesEnd(*localPeer_, 2s));
  }
  EXPECT_TRUE(cloudPeer_->waitEnded());
}

INSTANTIATE_TEST_SUITE_P(Endings, TransferEndingTest,
                         ::testing::Values(Ending::localPeerCloses, Ending::cloudCloses,
                                           Ending::cloudAborts, Ending::channelClosedOutside,
                                           Ending::localClosedOutside));

// Strict turns, with the pong sent only after the ping has arrived, let one buffer serve both
// directions, so the idle count stays at 1 in every round. Three rounds of four bytes give 12 each
// way.
TEST_F(TransferTest, DirectionsBorrowABufferOnlyWhileBytesMove) {
  for (int turn = 0; turn < 3; ++turn) {
    net::write(*localPeer_, net::buffer("ping", 4));
    auto up = cloudPeer_->receive();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->payload, "ping");
    ASSERT_TRUE(cloudPeer_->sendBinary("pong"));
    EXPECT_EQ(testsupport::ReadBytes(*localPeer_, 4), "pong");
    // Quiet both ways: nothing lent, and the directions took turns with one
    // buffer rather than one each.
    auto [lent, idle] = testsupport::Finish(io_.spawn(buffersOnceQuiet(buffers_)));
    EXPECT_EQ(lent, 0u);
    EXPECT_EQ(idle, 1u);
  }
  localPeer_->close();
  auto counts = relayEnds();
  EXPECT_EQ(counts.aToB, 12);
  EXPECT_EQ(counts.bToA, 12);
}

TEST_F(TransferTest, LocalPeerClosingAtOnceGivesZeroFirstCount) {
  localPeer_->close();
  auto counts = relayEnds();
  EXPECT_EQ(counts.aToB, 0);
  EXPECT_EQ(counts.bToA, 0);
  // Waiting for the end comes first, so that a missing close code is final and not just late.
  EXPECT_TRUE(cloudPeer_->waitEnded());
  EXPECT_EQ(cloudPeer_->receivedCloseCode(), std::nullopt);
}

}  // namespace
}  // namespace kestrel::link
