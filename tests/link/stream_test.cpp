/*
 * Drives a Stream over a live WebSocket from both ends: coroutines do the agent's reads and writes
 * on the io thread, while the test's thread plays the cloud and blocks in Finish for the outcome.
 * The coroutines hand errors back as values, so the assertions stay on the test's thread. The
 * tests cover message boundaries, the size limit, closing and the two deadlines. A stream that has
 * failed is not used for further data, so a test that goes on after a failure must dial and accept
 * again.
 */
#include "link/stream.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/renegotiating_peer.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kestrel::link {
namespace {

using StreamPtr = std::shared_ptr<Stream>;

// Shared by three readers, but only readChunks fills elapsed; it stays zero in the others.
struct ReadOutcome {
  std::vector<std::string> chunks;
  boost::system::error_code error;  // of the read that stopped the loop, if any
  Clock::duration elapsed{};
};

// Up to count reads with a buffer of bufferSize; stops at the first error.
net::awaitable<ReadOutcome> readChunks(StreamPtr s, std::size_t bufferSize, int count) {
  ReadOutcome out;
  std::string buffer(bufferSize, '\0');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto [ec, n] = co_await s->Read(net::buffer(buffer));
    // An empty read adds no chunk yet uses up one of count, so a test sees it as a missing chunk.
    // Bytes that come together with an error are kept.
    if (n > 0) out.chunks.push_back(buffer.substr(0, n));
    if (ec) {
      out.error = ec;
      break;
    }
  }
  out.elapsed = Clock::now() - start;
  co_return out;
}

// Takes bytes by value: the coroutine's frame must own them while Write is suspended, since the
// caller's temporary is gone by then.
net::awaitable<IoResult> writeOnce(StreamPtr s, std::string bytes) {
  co_return co_await s->Write(net::buffer(bytes));
}

// Runs as a coroutine so that Close is called where the stream's reads run, not on the test's
// thread. The second call checks that closing again does no harm.
net::awaitable<void> closeStream(StreamPtr s) {
  s->Close();
  s->Close();
  co_return;
}

// Cycles through 26 characters from first. As 32 is no multiple of 26, the 32-byte chunks of
// pattern(100) start with a, g, m and s, so swapped or lost chunks change the joined text.
std::string pattern(std::size_t n, char first = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

class StreamTest : public testsupport::DataChannelTest {
 protected:
  void SetUp() override {
    DataChannelTest::SetUp();
    socket_ = dialCloud();
    // A failure here skips the test's body, which may therefore use socket_ and peer_ unchecked.
    ASSERT_TRUE(socket_);
    peer_.emplace(acceptCloud());
  }

  // Each call puts a new Stream over the current socket_, so one connection can serve several
  // streams in turn.
  StreamPtr stream(StreamTimeouts timeouts = {}) {
    return std::make_shared<Stream>(NewStream(socket_, timeouts));
  }

  std::shared_ptr<WebSocket> socket_;
  std::optional<testsupport::WssConnection> peer_;
};

TEST_F(StreamTest, ReadsNeverSpanMessagesNorReturnEmptyAndSkipEmptyMessages) {
  auto s = stream();
  // All four messages are sent before the first read, so a read that wrongly ran on into the next
  // message could find its bytes there.
  ASSERT_TRUE(peer_->sendBinary(pattern(100)));
  ASSERT_TRUE(peer_->sendBinary(""));
  ASSERT_TRUE(peer_->sendBinary(pattern(10, 'A')));
  ASSERT_TRUE(peer_->sendBinary(pattern(20, 'b')));

  // 100 bytes through a buffer of 32 make 32, 32, 32 and 4: the fourth read stops at the end of
  // the message with 28 bytes of room left.
  auto small = testsupport::Finish(io_.spawn(readChunks(s, 32, 4)));
  ASSERT_FALSE(small.error) << small.error.message();
  std::vector<std::size_t> sizes;
  std::string joined;
  for (const auto& c : small.chunks) {
    sizes.push_back(c.size());
    joined += c;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 32, 4}));
  EXPECT_TRUE(joined == pattern(100));

  // Both messages would fit in one buffer of 100, yet take a read each. The empty message comes
  // before them; were it returned, it would use up one of the two reads and the second message
  // would be missing.
  auto large = testsupport::Finish(io_.spawn(readChunks(s, 100, 2)));
  ASSERT_FALSE(large.error) << large.error.message();
  EXPECT_EQ(large.chunks, (std::vector<std::string>{pattern(10, 'A'), pattern(20, 'b')}));
}

TEST_F(StreamTest, EachWriteIsOneBinaryMessageOfExactlyItsBytes) {
  auto s = stream();
  for (std::size_t size :
       {std::size_t{1}, std::size_t{1000}, std::size_t{32768}, std::size_t{65536}}) {
    auto [ec, n] = testsupport::Finish(io_.spawn(writeOnce(s, pattern(size))));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, size);
    // One receive for each write: a write split into two messages would show here as a payload too
    // short.
    auto got = peer_->receive();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->binary);
    // Compared as a bool, so that a mismatch prints the size and not up to 64 KiB of text.
    EXPECT_TRUE(got->payload == pattern(size)) << got->payload.size() << " bytes";
  }
}

TEST_F(StreamTest, TextMessageFailsTheRead) {
  auto s = stream();
  ASSERT_TRUE(peer_->sendText("{\"type\":\"open\"}"));
  auto out = testsupport::Finish(io_.spawn(readChunks(s, 64, 1)));
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_EQ(out.error, Errc::binaryRequired);
  EXPECT_EQ(out.error.message(), "binary frames required");
}

// Reads until total bytes have arrived or a read fails.
net::awaitable<ReadOutcome> readTotal(StreamPtr s, std::size_t total) {
  ReadOutcome out;
  std::string buffer(32768, '\0');
  std::size_t got = 0;
  // The cap on rounds ends the loop even if reads keep returning no bytes and no error, when got
  // would never grow.
  for (int i = 0; i < 1000 && got < total; ++i) {
    auto [ec, n] = co_await s->Read(net::buffer(buffer));
    got += n;
    if (n > 0) out.chunks.push_back(buffer.substr(0, n));
    if (ec) {
      out.error = ec;
      break;
    }
  }
  co_return out;
}

struct LimitCase {
  std::size_t size;
  std::size_t frame;  // the cloud sends the message in frames of this size
  bool accepted;
};

class StreamLimitTest : public StreamTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(StreamLimitTest, IncomingMessageLimitCoversAllFramesOfAMessage) {
  const auto [size, frame, accepted] = GetParam();
  auto s = stream();
  const std::string message = pattern(size);
  // The reader starts first, so that the frames are drained as they are sent and need not fit in
  // the socket buffers.
  auto pending = io_.spawn(readTotal(s, size));
  for (std::size_t at = 0; at < size; at += frame) {
    // The last frame carries the final flag: 65537 bytes in frames of 4096 make 16 full ones and a
    // 17th of one byte, at offset 65536. The result is not asserted, as the agent may end a
    // refused connection while the cloud still sends.
    peer_->sendFrame(message.substr(at, frame), at + frame >= size);
  }
  auto out = testsupport::Finish(std::move(pending));
  if (accepted) {
    EXPECT_FALSE(out.error) << out.error.message();
    std::string joined;
    for (const auto& c : out.chunks) joined += c;
    EXPECT_TRUE(joined == message);
  } else {
    EXPECT_TRUE(out.error);
    // 1009 is WebSocket's code for a message too big. The chunks are not checked here, since reads
    // may deliver bytes before the limit is passed.
    EXPECT_EQ(peer_->receivedCloseCode(), std::optional<std::uint16_t>(1009));
  }
}

// Both sides of the limit, 65536 and one byte more, each whole and in frames of 4096. A limit
// applied to single frames would wrongly let the last case through.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamLimitTest,
                         ::testing::Values(LimitCase{65536, 65536, true},
                                           LimitCase{65537, 65537, false},
                                           LimitCase{65536, 4096, true},
                                           LimitCase{65537, 4096, false}));

TEST_F(StreamTest, CloseFromCloudFailsTheReadAndIsAnswered) {
  auto s = stream();
  // The read must be under way: the WebSocket layer handles a close frame, and answers it, only
  // while reading.
  auto pending = io_.spawn(readChunks(s, 64, 1));
  ASSERT_TRUE(peer_->close(4000));
  auto out = testsupport::Finish(std::move(pending));
  EXPECT_EQ(out.error, beast::websocket::error::closed);
  EXPECT_EQ(peer_->receivedCloseCode(), std::optional<std::uint16_t>(4000));
}

TEST_F(StreamTest, CloseEndsPendingReadPromptlyWithoutCloseFrameAndRepeats) {
  auto s = stream();
  auto pending = io_.spawn(readChunks(s, 64, 1));
  auto start = Clock::now();
  testsupport::Finish(io_.spawn(closeStream(s)));
  auto out = testsupport::Finish(std::move(pending));
  // Ended by the close, not by the read deadline (120 s) or the bound of finish.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(out.error);
  EXPECT_NE(out.error, beast::error::timeout);
  auto [ec, n] = testsupport::Finish(io_.spawn(writeOnce(s, "late")));
  EXPECT_TRUE(ec);
  EXPECT_EQ(n, 0u);
  // Wait for the end first; before it, a missing close code could just mean that the frame had not
  // arrived yet.
  EXPECT_TRUE(peer_->waitEnded());
  EXPECT_EQ(peer_->receivedCloseCode(), std::nullopt);
}

// Deadlines, shortened.
constexpr auto shortRead = 300ms;

TEST_F(StreamTest, PingsDoNotKeepTheReadAlive) {
  auto s = stream({.read = shortRead, .write = 10s});
  auto pending = io_.spawn(readChunks(s, 64, 1));
  // Up to 100 pings 20 ms apart, about 2 s in all, against a deadline of 300 ms. If pings renewed
  // the deadline, the read would outlast them and break the upper bound below.
  for (int i = 0; i < 100 && pending.wait_for(20ms) != std::future_status::ready; ++i) {
    peer_->ping();
  }
  auto out = testsupport::Finish(std::move(pending));
  EXPECT_EQ(out.error, beast::error::timeout);
  EXPECT_GE(out.elapsed, shortRead);
  EXPECT_LT(out.elapsed, 2s);
}

// A Wait before each Read, as the relay does, until total bytes have come
// or a Wait or Read fails.
net::awaitable<ReadOutcome> waitThenRead(StreamPtr s, std::size_t total) {
  ReadOutcome out;
  std::string buffer(64, '\0');
  for (std::size_t got = 0; got < total;) {
    if (auto ec = co_await s->Wait()) {
      out.error = ec;
      break;
    }
    auto [ec, n] = co_await s->Read(net::buffer(buffer));
    // Kept even when empty, unlike in readChunks, so the caller can tell that a Read after a
    // successful Wait gave nothing. A failure that showed only in Read would also leave an empty
    // chunk, so the test requires Wait to report it.
    out.chunks.push_back(buffer.substr(0, n));
    got += n;
    if (ec) {
      out.error = ec;
      break;
    }
  }
  co_return out;
}

// The bytes are compared joined, so a case does not fix how they are split into chunks; a default
// error means none is expected.
struct WaitCase {
  const char* name;
  std::function<void(testsupport::WssConnection&)> cloud;
  std::string delivered;
  boost::system::error_code error;
};

TEST_F(StreamTest, WaitPassesOverEmptyMessagesAndFailsAsAReadWould) {
  const WaitCase cases[] = {
      {"empty messages, then one with bytes",
       [](auto& c) {
         c.sendBinary("");
         c.sendBinary("");
         c.sendBinary("abc");
       },
       "abc",
       {}},
      {"a message in two frames",
       [](auto& c) {
         c.sendFrame("012", false);
         c.sendFrame("345", true);
       },
       "012345",
       {}},
      {"a text message", [](auto& c) { c.sendText("{}"); }, "", Errc::binaryRequired},
      {"nothing within the read deadline", [](auto&) {}, "", beast::error::timeout},
  };
  // A case without an error leaves its connection to the next one, so it must consume all that its
  // cloud sends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream({.read = shortRead, .write = 10s});
    c.cloud(*peer_);
    // At least one byte is asked for: with a total of 0, the cases that deliver nothing would end
    // before their first Wait.
    auto out = testsupport::Finish(
        io_.spawn(waitThenRead(s, std::max<std::size_t>(1, c.delivered.size()))));
    std::string joined;
    for (const auto& chunk : out.chunks) {
      EXPECT_FALSE(chunk.empty());
      joined += chunk;
    }
    EXPECT_EQ(joined, c.delivered);
    EXPECT_EQ(out.error, c.error) << out.error.message();
    if (out.error) {
      // A stream is not used after a failure: the next case gets a new connection.
      socket_ = dialCloud();
      ASSERT_TRUE(socket_);
      peer_.emplace(acceptCloud());
    }
  }
}

TEST_F(StreamTest, UnfinishedMessageDoesNotKeepTheReadAlive) {
  auto s = stream({.read = shortRead, .write = 10s});
  ASSERT_TRUE(peer_->sendFrame("0123456789", false));
  // The first read returns the 10 bytes without waiting for the final frame; the second waits for
  // the rest of the message and runs into the deadline.
  auto out = testsupport::Finish(io_.spawn(readChunks(s, 64, 2)));
  EXPECT_EQ(out.chunks, std::vector<std::string>{"0123456789"});
  EXPECT_EQ(out.error, beast::error::timeout);
  EXPECT_GE(out.elapsed, shortRead);
  EXPECT_LT(out.elapsed, 2s);
}

TEST_F(StreamTest, ReadDeadlineStartsAfreshForEachMessage) {
  // Messages 100 ms apart stay well within 600 ms each, while a deadline counted once from the
  // start would expire at about the sixth.
  auto s = stream({.read = 600ms, .write = 10s});
  auto pending = io_.spawn(readChunks(s, 64, 8));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);  // paces the messages: 800 ms in all, past one deadline
    ASSERT_TRUE(peer_->sendBinary(pattern(5)));
  }
  auto out = testsupport::Finish(std::move(pending));
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.chunks.size(), 8u);
}

// Shared by the two branches below, which take turns on one io thread, so plain fields need no
// lock.
struct ReadWhileWriting {
  boost::system::error_code readError;
  Clock::duration readAfter{};
  int writesBeforeReadEnded = 0;
  bool readDone = false;
};

net::awaitable<void> readPart(StreamPtr s, std::shared_ptr<ReadWhileWriting> st) {
  std::string buffer(64, '\0');
  auto start = Clock::now();
  auto [ec, n] = co_await s->Read(net::buffer(buffer));
  st->readError = ec;
  st->readAfter = Clock::now() - start;
  st->readDone = true;
}

net::awaitable<void> writePart(StreamPtr s, std::shared_ptr<ReadWhileWriting> st) {
  net::steady_timer pause(co_await net::this_coro::executor);
  std::string bytes = pattern(100);
  for (int i = 0; i < 500 && !st->readDone; ++i) {
    auto [ec, n] = co_await s->Write(net::buffer(bytes));
    if (ec) break;
    // Checked again because the read may have ended while this write was suspended.
    if (!st->readDone) ++st->writesBeforeReadEnded;
    pause.expires_after(20ms);
    co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<std::shared_ptr<ReadWhileWriting>> readWhileWriting(StreamPtr s) {
  using namespace net::experimental::awaitable_operators;
  auto st = std::make_shared<ReadWhileWriting>();
  // Completes when both branches have; readDone is what stops the writer once the read is over.
  co_await (readPart(s, st) && writePart(s, st));
  co_return st;
}

TEST_F(StreamTest, ReadFailsAtItsDeadlineEvenWhileWritesGoOn) {
  auto s = stream({.read = shortRead, .write = 10s});
  auto st = testsupport::Finish(io_.spawn(readWhileWriting(s)));
  EXPECT_EQ(st->readError, beast::error::timeout);
  EXPECT_GE(st->readAfter, shortRead);
  EXPECT_LT(st->readAfter, 2s);
  // About 15 writes fit into 300 ms at one per 20 ms; asking for 5 allows for a slow machine and
  // still proves the overlap.
  EXPECT_GE(st->writesBeforeReadEnded, 5);
}

struct BlockedWrite {
  boost::system::error_code error;
  Clock::duration lastWrite{};
  int written = 0;
};

// Writes succeed as long as the buffers on the way have room, then one blocks. The cap of 2000
// writes is about 131 MB; lastWrite times the latest write alone, which after an error is the
// failed one.
net::awaitable<BlockedWrite> writeUntilFailure(StreamPtr s) {
  BlockedWrite out;
  std::string bytes = pattern(65536);
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    auto [ec, n] = co_await s->Write(net::buffer(bytes));
    out.lastWrite = Clock::now() - start;
    if (ec) {
      out.error = ec;
      break;
    }
    ++out.written;
  }
  co_return out;
}

TEST_F(StreamTest, WriteBlockedPastItsDeadlineFails) {
  constexpr auto shortWrite = 300ms;
  auto s = stream({.read = 120s, .write = shortWrite});
  // With the cloud no longer reading, the buffers fill up. The read deadline of 120 s is far off,
  // so the timeout can only be the write's.
  peer_->pauseReading();
  auto out = testsupport::Finish(io_.spawn(writeUntilFailure(s)), 30s);
  EXPECT_EQ(out.error, beast::error::timeout);
  EXPECT_GE(out.lastWrite, shortWrite);
  EXPECT_LT(out.lastWrite, 2s);
  EXPECT_GT(out.written, 0);
}

// A TLS 1.2 cloud may ask to renegotiate on a data channel on which the
// agent has nothing to send, and wait for the answer: the refusal leaves at
// once rather than with a write that may never come, and the channel ends
// instead of stalling until its read deadline.
TEST(StreamRenegotiation, ARequestOnAQuietChannelIsRefusedAtOnce) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = ca->issueLocalServer(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(server) << server.error().message();
  auto peer = testsupport::RenegotiatingPeer::start(*server);
  ASSERT_TRUE(peer) << peer.error().message();
  auto tls = testsupport::ClientTLS(ca->certPem());
  ASSERT_TRUE(tls) << tls.error().message();
  testsupport::IoThread io;
  auto dial = testsupport::Finish(io.spawn(
      DialWebSocket(Context::root(), Dialer{*tls},
                    "wss://127.0.0.1:" + std::to_string((*peer)->port()) + "/agent/data")));
  ASSERT_TRUE(dial.ok()) << dial.error.message();
  ASSERT_TRUE((*peer)->waitUpgraded(5s));
  // This pending read is all the agent does on the channel, so the answer cannot ride along with a
  // write of application data.
  auto reading = io.spawn(readChunks(std::make_shared<Stream>(NewStream(dial.socket)), 64, 1));

  auto answer = (*peer)->askToRenegotiate(1s);
  ASSERT_TRUE(answer) << "no answer within 1 s";
  EXPECT_EQ(answer->kind, testsupport::RenegotiationAnswer::Kind::alert);
  EXPECT_EQ(answer->alert, SSL_AD_NO_RENEGOTIATION);
  EXPECT_TRUE(testsupport::Finish(std::move(reading)).error);
}

}  // namespace
}  // namespace kestrel::link
