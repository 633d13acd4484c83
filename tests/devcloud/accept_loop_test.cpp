// The cloud's accept loop: it pauses on a failing listener instead of
// spinning, with the pause doubling to its cap and starting over after an
// accept succeeds, logs once per run of failures, and retries at once on an
// error that belongs to a single queued connection.
#include "devcloud/accept_loop.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace kestrel::devcloud {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using Pauses = std::vector<std::chrono::steady_clock::duration>;

net::awaitable<AcceptResult> acceptResult(boost::system::error_code ec, tcp::socket socket) {
  co_return AcceptResult{ec, std::move(socket)};
}

net::awaitable<bool> noWait() { co_return true; }

// Runs the loop on io until it ends, at most a few seconds; whether it ended.
bool runLoop(net::io_context& io, net::awaitable<void> loop,
             std::chrono::steady_clock::duration limit = 5s) {
  bool ended = false;
  net::co_spawn(io, std::move(loop), [&ended](std::exception_ptr) { ended = true; });
  io.run_for(limit);
  return ended;
}

TEST(CloudAcceptLoop, ListenerErrorsPauseDoublingToTheCapAndLogOncePerRun) {
  struct Case {
    const char* name;
    std::vector<int> script;  // errno of each accept; 0 accepts a connection
    Pauses pauses;
    std::size_t lines;
  } cases[] = {
      {"out of descriptors until the cap",
       {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, 0},
       {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s},
       1},
      {"a success starts the pauses over", {ENFILE, ENOBUFS, 0, ENOMEM, 0}, {10ms, 20ms, 10ms}, 2},
      {"an error of the listener not foreseen pauses too", {EBADF, EBADF}, {10ms, 20ms}, 1},
      {"a queued connection's own failure is retried at once", {ECONNABORTED, EPROTO, 0}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto ctx = link::Context::root();
    std::deque<int> script(c.script.begin(), c.script.end());
    Pauses pauses;
    std::vector<std::string> lines;
    std::size_t served = 0;
    AcceptOne accept = [&] {
      if (script.empty()) {
        ctx->cancel();
        return acceptResult(net::error::operation_aborted, tcp::socket(io));
      }
      int e = script.front();
      script.pop_front();
      return acceptResult({e, boost::system::system_category()}, tcp::socket(io));
    };
    AcceptBackoff backoff;
    backoff.wait = [&pauses](link::ContextPtr, std::chrono::steady_clock::duration d) {
      pauses.push_back(d);
      return noWait();
    };
    ASSERT_TRUE(runLoop(io, AcceptLoop(
                                ctx, "127.0.0.1:1", accept, [&served](tcp::socket) { ++served; },
                                [&lines](std::string_view l) { lines.emplace_back(l); }, backoff)));
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(lines.size(), c.lines);
    for (const auto& l : lines)
      EXPECT_TRUE(l.starts_with("Accepting on 127.0.0.1:1 failed: ")) << l;
    EXPECT_EQ(served, static_cast<std::size_t>(std::count(c.script.begin(), c.script.end(), 0)));
  }
}

TEST(CloudAcceptLoop, EndsDuringAPauseWhenItsContextEnds) {
  net::io_context io;
  auto ctx = link::Context::root();
  AcceptOne accept = [&io] {
    return acceptResult({EMFILE, boost::system::system_category()}, tcp::socket(io));
  };
  net::co_spawn(io, link::SleepFor(link::Context::root(), 50ms),
                [ctx](std::exception_ptr, bool) { ctx->cancel(); });
  // The pauses alone would take far longer than the bound.
  AcceptBackoff backoff;
  backoff.first = 1h;
  EXPECT_TRUE(runLoop(io,
                      AcceptLoop(
                          ctx, "l", accept, [](tcp::socket) {}, [](std::string_view) {}, backoff),
                      2s));
}

// The soft limit on open descriptors, lowered for the life of the object so
// that the next descriptor the process opens fails with EMFILE.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) return;
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    active_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorsExhausted() { restore(); }
  void restore() {
    if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(CloudAcceptLoop, RealListenerOutOfDescriptorsWaitsAndRecovers) {
#ifdef KESTREL_UBSAN
  // The type checks of UndefinedBehaviorSanitizer probe memory through a
  // pipe; with no descriptor left they fail and report a bad object where
  // there is none. The plain and ThreadSanitizer builds run this case.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself";
#endif
  net::io_context io;
  auto listener = OpenListener(io, ListenOptions{});
  ASSERT_TRUE(listener) << listener.error().message();
  auto acceptor = *listener;
  // Queued by the kernel before the limit falls: accepting it needs a descriptor.
  tcp::socket client(io);
  client.connect(acceptor->local_endpoint());

  auto ctx = link::Context::root();
  std::size_t attempts = 0;
  std::vector<std::string> lines;
  bool served = false;
  AcceptOne accept = [&attempts, acceptor] {
    ++attempts;
    return acceptor->async_accept(net::as_tuple(net::use_awaitable));
  };
  auto serve = [&served, ctx](tcp::socket) {
    served = true;
    ctx->cancel();
  };
  net::co_spawn(io,
                AcceptLoop(ctx, "listener", accept, serve,
                           [&lines](std::string_view l) { lines.emplace_back(l); }),
                [](std::exception_ptr) {});

  DescriptorsExhausted exhausted;
  ASSERT_TRUE(exhausted.active());
  io.run_for(200ms);
  exhausted.restore();
  // Pauses of 10, 20, 40 and 80 ms fit five attempts into 200 ms; a loop
  // that spins makes thousands.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 6u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];

  // The next attempt, at most one pause later, takes the queued connection.
  io.run_for(2s);
  EXPECT_TRUE(served);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace kestrel::devcloud
