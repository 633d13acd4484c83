// The system resolver's bounds: one lookup of a host at a time, shared by
// all who wait for it; at most its fixed number of threads; a waiter that
// gives up keeps no descriptor; a thread that cannot start fails the lookup
// as a value. The C library's lookup is replaced by a gate the test opens.
#include "link/resolve.hpp"

#include <dirent.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/dial.hpp"
#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/io_thread.hpp"

namespace beast = boost::beast;
namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel::link {
namespace {

// Stands in for the C library's lookup: every call blocks until the gate
// opens, then answers 127.0.0.1.
class gate {
 public:
  Result<Addresses> lookUp(const std::string& host) {
    std::unique_lock lock(mutex_);
    ++calls_[host];
    ++inside_;
    mostInside_ = std::max(mostInside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    return Addresses{net::ip::make_address("127.0.0.1")};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Until n calls are blocked in the gate at once.
  bool waitForInside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return inside_ >= n; });
  }
  std::map<std::string, int> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int mostInside() const {
    std::lock_guard lock(mutex_);
    return mostInside_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> calls_;
  int inside_ = 0;
  int mostInside_ = 0;
  bool open_ = false;
};

// The lookup threads of one resolver, counted as they start and end.
struct threadCount {
  std::atomic<int> live{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
};

LookupThreads gated(std::shared_ptr<gate> g, std::shared_ptr<threadCount> count,
                    std::size_t threads = 2) {
  LookupThreads out;
  out.count = threads;
  out.lookUp = [g](const std::string& host) { return g->lookUp(host); };
  out.start = [count](std::function<void()> body) {
    int now = ++count->live;
    ++count->started;
    for (int most = count->most; now > most && !count->most.compare_exchange_weak(most, now);) {
    }
    return StartThread([count, body = std::move(body)] {
      body();
      --count->live;
    });
  };
  return out;
}

// Until every lookup thread has ended, so nothing outlives the test's gate.
bool threadsEnded(const threadCount& count) {
  for (int i = 0; i < 500 && count.live > 0; ++i) std::this_thread::sleep_for(10ms);
  return count.live == 0;
}

// What resolve yields, as text: the endpoints, or the error's message.
net::awaitable<std::string> resolved(std::shared_ptr<const Resolver> resolver, std::string host,
                                     std::string port) {
  auto r = co_await Resolve(std::move(resolver), std::move(host), std::move(port));
  if (!r) co_return r.error().message();
  std::string out;
  for (const auto& ep : *r) out += ep.address().to_string() + ":" + std::to_string(ep.port()) + " ";
  co_return out;
}

// The error a dial by name ends with; none when it connected.
net::awaitable<Error> dialed(ContextPtr ctx, std::string port,
                             std::chrono::steady_clock::duration limit,
                             std::shared_ptr<const Resolver> resolver) {
  auto r = co_await DialTCP(std::move(ctx), "cloud.kestrel.test", std::move(port), limit,
                            Peer::cloud, std::move(resolver));
  co_return r ? Error{} : r.error();
}

TEST(SystemResolver, OneLookupOfAHostIsSharedByEveryoneWaitingForIt) {
  auto g = std::make_shared<gate>();
  auto count = std::make_shared<threadCount>();
  auto resolver = SystemResolver(gated(g, count));
  testsupport::IoThread io;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(io.spawn(resolved(resolver, "cloud.kestrel.test", std::to_string(1000 + i))));
  }
  // A name given as an address never reaches the resolver. Its answer also
  // says that every waiter above has asked: the agent's thread runs them in
  // order, and one that asked only after the lookup ended would rightly
  // start another.
  EXPECT_EQ(testsupport::Finish(io.spawn(resolved(resolver, "::1", "443"))), "::1:443 ");
  ASSERT_TRUE(g->waitForInside(1));
  g->open();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(testsupport::Finish(std::move(waiting[i])),
              "127.0.0.1:" + std::to_string(1000 + i) + " ");
  }
  EXPECT_EQ(g->calls(), (std::map<std::string, int>{{"cloud.kestrel.test", 1}}));
  EXPECT_EQ(count->started, 1);
  EXPECT_TRUE(threadsEnded(*count));
}

TEST(SystemResolver, AtMostItsThreadsLookUpAtOnceAndTheRestQueue) {
  auto g = std::make_shared<gate>();
  auto count = std::make_shared<threadCount>();
  auto resolver = SystemResolver(gated(g, count, 2));
  testsupport::IoThread io;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 6; ++i) {
    const std::string host = "host-" + std::to_string(i) + ".kestrel.test";
    waiting.push_back(io.spawn(resolved(resolver, host, "443")));
    waiting.push_back(io.spawn(resolved(resolver, host, "443")));
  }
  // Every waiter has asked before a lookup may end (see above).
  ASSERT_EQ(testsupport::Finish(io.spawn(resolved(resolver, "::1", "443"))), "::1:443 ");
  ASSERT_TRUE(g->waitForInside(2));
  g->open();
  for (auto& w : waiting) EXPECT_EQ(testsupport::Finish(std::move(w)), "127.0.0.1:443 ");
  EXPECT_EQ(g->calls().size(), 6u);
  for (const auto& [host, calls] : g->calls()) EXPECT_EQ(calls, 1) << host;
  EXPECT_EQ(g->mostInside(), 2);
  EXPECT_LE(count->most, 2);
  EXPECT_TRUE(threadsEnded(*count));
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

TEST(SystemResolver, AWaiterThatGivesUpKeepsNoDescriptorAndTheLookupGoesOnForTheOthers) {
  auto g = std::make_shared<gate>();
  auto count = std::make_shared<threadCount>();
  auto resolver = SystemResolver(gated(g, count));
  testsupport::IoThread io;
  net::ip::tcp::acceptor cloud(io.context(), {net::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(cloud.local_endpoint().port());
  const std::size_t before = openDescriptors();

  auto patient = io.spawn(dialed(Context::root(), port, 10s, resolver));
  ASSERT_TRUE(g->waitForInside(1));
  auto hasty = testsupport::Finish(io.spawn(dialed(Context::root(), port, 50ms, resolver)));
  EXPECT_EQ(hasty.code(), std::error_code(boost::system::error_code(beast::error::timeout)))
      << hasty.message();
  auto cancelled = Context::childOf(Context::root());
  auto given = io.spawn(dialed(cancelled, port, 10s, resolver));
  ASSERT_NE(given.wait_for(50ms), std::future_status::ready);
  cancelled->cancel();
  auto givenUp = testsupport::Finish(std::move(given));
  EXPECT_EQ(givenUp.code(), std::errc::operation_canceled) << givenUp.message();

  // Only the patient dial waits now: its own two descriptors, nothing of the others'.
  EXPECT_EQ(openDescriptors(), before + 2);
  g->open();
  auto connected = testsupport::Finish(std::move(patient));
  EXPECT_FALSE(connected) << connected.message();
  EXPECT_EQ(g->calls(), (std::map<std::string, int>{{"cloud.kestrel.test", 1}}));
  EXPECT_TRUE(threadsEnded(*count));
}

// Makes every thread started meanwhile ask for a stack larger than the
// address space, so that no thread can start; restores the default after.
class noThreadsCanStart {
 public:
  noThreadsCanStart() {
    pthread_attr_t attr;
    haveDefault_ = ::pthread_getattr_default_np(&default_) == 0;
    if (!haveDefault_ || ::pthread_getattr_default_np(&attr) != 0) return;
    set_ = ::pthread_attr_setstacksize(&attr, std::size_t{1} << 50) == 0 &&
           ::pthread_setattr_default_np(&attr) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~noThreadsCanStart() {
    if (set_) ::pthread_setattr_default_np(&default_);
    if (haveDefault_) ::pthread_attr_destroy(&default_);
  }
  bool active() const { return set_; }

 private:
  pthread_attr_t default_;
  bool haveDefault_ = false;
  bool set_ = false;
};

TEST(SystemResolver, ALookupThreadThatCannotStartFailsTheDialWithAnErrorValue) {
  testsupport::IoThread io;
  auto resolver = SystemResolver();
  Error failed;
  {
    noThreadsCanStart limit;
    if (!limit.active()) GTEST_SKIP() << "cannot change the default thread stack size here";
    failed = testsupport::Finish(io.spawn(dialed(Context::root(), "443", 5s, resolver)));
  }
  EXPECT_TRUE(failed.message().starts_with("start name lookup: ")) << failed.message();
}

TEST(SystemResolver, AThreadThatCannotStartLeavesTheQueueToTheThreadThatRuns) {
  auto g = std::make_shared<gate>();
  auto count = std::make_shared<threadCount>();
  LookupThreads threads = gated(g, count, 2);
  auto realStart = threads.start;
  threads.start = [realStart, count](std::function<void()> body) -> Error {
    if (count->started > 0) return Error::plain("start name lookup: no more threads");
    return realStart(std::move(body));
  };
  auto resolver = SystemResolver(threads);
  testsupport::IoThread io;
  auto first = io.spawn(resolved(resolver, "first.kestrel.test", "443"));
  ASSERT_TRUE(g->waitForInside(1));
  auto second = io.spawn(resolved(resolver, "second.kestrel.test", "443"));
  ASSERT_NE(second.wait_for(50ms), std::future_status::ready);
  g->open();
  EXPECT_EQ(testsupport::Finish(std::move(first)), "127.0.0.1:443 ");
  EXPECT_EQ(testsupport::Finish(std::move(second)), "127.0.0.1:443 ");
  EXPECT_EQ(count->started, 1);
  EXPECT_TRUE(threadsEnded(*count));
}

}  // namespace
}  // namespace kestrel::link
