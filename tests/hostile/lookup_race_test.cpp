// Name lookups whose answer lands in the very turn a dial ends, by its
// deadline or by its context's cancellation: the dial ends with an error
// value and never with an exception, however the answer and the end are
// ordered in the event loop; and a shutdown that lands with the answer
// during enrollment ends the supervisor without error.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "kestrel/activation_client.hpp"
#include "kestrel/config.hpp"
#include "kestrel/startup.hpp"
#include "kestrel/supervisor.hpp"
#include "link/dial.hpp"
#include "link/files.hpp"
#include "link/log.hpp"
#include "link/websocket.hpp"
#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/io_thread.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

// How many event-loop turns after the end of the dial the answer may land;
// the tries cycle through 0 to this, so every ordering of the two is met.
constexpr int maxHops = 7;

// KESTREL_RACE_TRIES=10000 runs the full count on demand; CI runs fewer,
// which still meets every ordering a few hundred times.
int tries() {
  const char* set = std::getenv("KESTREL_RACE_TRIES");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 2000;
}
// Each runs the supervisor's preparation and enrollment up to the lookup.
int supervisorTries() { return tries() / 10; }

// Runs f after `hops` posts to ex, so it lands that many turns later.
void afterHops(const net::any_io_executor& ex, int hops, std::function<void()> f) {
  if (hops == 0) {
    f();
    return;
  }
  net::post(ex, [ex, hops, f = std::move(f)]() mutable { afterHops(ex, hops - 1, std::move(f)); });
}

enum class Ending { deadline, cancellation };

// Answers every lookup with the loopback address, in the turn the dial ends: for the deadline, from
// a timer set for the dial's own limit; for the cancellation, from inside the cancellation of the
// dial's context, which the resolver itself carries out. `hops` further
// turns may be added to either.
class answerAtTheEnd final : public link::Resolver {
 public:
  answerAtTheEnd(net::any_io_executor ex, Ending ending, link::ContextPtr ctx,
                 std::chrono::milliseconds limit, int hops)
      : ex_(std::move(ex)), ending_(ending), ctx_(std::move(ctx)), limit_(limit), hops_(hops) {}

  void lookup(const std::string&,
              std::function<void(link::Result<link::Addresses>)> done) const override {
    ++lookups_;
    auto answer = [done = std::move(done)] {
      done(link::Addresses{net::ip::make_address("127.0.0.1")});
    };
    if (ending_ == Ending::deadline) {
      auto timer = std::make_shared<net::steady_timer>(ex_, limit_);
      timer->async_wait([timer, ex = ex_, hops = hops_, answer](boost::system::error_code) {
        afterHops(ex, hops, answer);
      });
      return;
    }
    net::post(ex_, [ctx = ctx_, ex = ex_, hops = hops_, answer] {
      std::stop_callback deliver(ctx->token(), [&] { afterHops(ex, hops, answer); });
      ctx->cancel();
    });
  }

  int lookups() const { return lookups_; }

 private:
  net::any_io_executor ex_;
  Ending ending_;
  link::ContextPtr ctx_;
  std::chrono::milliseconds limit_;
  int hops_;
  mutable int lookups_ = 0;
};

using Dial = std::function<net::awaitable<link::Error>(link::ContextPtr, std::chrono::milliseconds,
                                                       std::shared_ptr<const link::Resolver>)>;

// A loopback port that refuses connections, where every answer points.
const std::string& refused() {
  static const std::string port = std::to_string(testsupport::UnusedLoopbackPort());
  return port;
}

net::awaitable<link::Error> dialTcp(link::ContextPtr ctx, std::chrono::milliseconds limit,
                                    std::shared_ptr<const link::Resolver> resolver) {
  auto dialed = co_await link::DialTCP(std::move(ctx), "cloud.kestrel.test", refused(), limit,
                                       link::Peer::cloud, std::move(resolver));
  co_return dialed ? link::Error{} : dialed.error();
}

net::awaitable<link::Error> dialWebSocket(link::ContextPtr ctx, std::chrono::milliseconds limit,
                                          std::shared_ptr<const link::Resolver> resolver) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
  link::Dialer dialer{tls, limit, resolver};
  auto dialed = co_await link::DialWebSocket(
      std::move(ctx), dialer, "wss://cloud.kestrel.test:" + refused() + "/agent/data");
  co_return dialed.error;
}

net::awaitable<link::Error> postEnrollment(link::ContextPtr ctx, std::chrono::milliseconds limit,
                                           std::shared_ptr<const link::Resolver> resolver) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  auto posted = co_await postActivation(
      std::move(ctx), tls, "https://cloud.kestrel.test:" + refused() + "/api/v1/device-activations",
      "{}", limit, std::move(resolver));
  co_return posted ? link::Error{} : posted.error();
}

struct tally {
  int exceptions = 0;
  int wrongOutcomes = 0;  // a dial that connected, a supervisor that returned an error
  int unasked = 0;        // tries that never asked the resolver
  std::string first;      // the first exception or wrong outcome
};

// The tries of one dial and one ending, all on the agent's thread.
net::awaitable<tally> runTries(Dial dial, Ending ending) {
  auto ex = co_await net::this_coro::executor;
  tally t;
  for (int i = 0; i < tries(); ++i) {
    auto ctx = link::Context::childOf(link::Context::root());
    // The deadline's case ends by a limit of 1 ms; the cancellation's has 10 s.
    const auto limit = ending == Ending::deadline ? 1ms : std::chrono::milliseconds(10s);
    auto resolver = std::make_shared<answerAtTheEnd>(ex, ending, ctx, limit, i % (maxHops + 1));
    try {
      // Named: see dialWebSocket.
      auto attempt = dial(ctx, limit, resolver);
      link::Error err = co_await std::move(attempt);
      if (!err) ++t.wrongOutcomes;
    } catch (const std::exception& e) {
      if (t.exceptions++ == 0) t.first = e.what();
    }
    if (resolver->lookups() != 1) ++t.unasked;
  }
  co_return t;
}

struct raceCase {
  const char* name;
  Dial dial;
  Ending ending;
};

void PrintTo(const raceCase& c, std::ostream* out) { *out << c.name; }

class AnswerAsTheDialEnds : public ::testing::TestWithParam<raceCase> {};

TEST_P(AnswerAsTheDialEnds, EndsWithAnErrorValueEveryTime) {
  testsupport::IoThread io;
  auto t = testsupport::Finish(io.spawn(runTries(GetParam().dial, GetParam().ending)), 120s);
  std::printf("%s: %d exceptions in %d tries\n", GetParam().name, t.exceptions, tries());
  EXPECT_EQ(t.exceptions, 0) << "the first: " << t.first;
  EXPECT_EQ(t.wrongOutcomes, 0) << "dials that connected";
  EXPECT_EQ(t.unasked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Dials, AnswerAsTheDialEnds,
    ::testing::Values(raceCase{"TcpAtTheDeadline", dialTcp, Ending::deadline},
                      raceCase{"TcpAtTheCancellation", dialTcp, Ending::cancellation},
                      raceCase{"WebSocketAtTheDeadline", dialWebSocket, Ending::deadline},
                      raceCase{"WebSocketAtTheCancellation", dialWebSocket, Ending::cancellation},
                      raceCase{"EnrollmentAtTheDeadline", postEnrollment, Ending::deadline},
                      raceCase{"EnrollmentAtTheCancellation", postEnrollment,
                               Ending::cancellation}),
    [](const ::testing::TestParamInfo<raceCase>& info) { return std::string(info.param.name); });

// A device that has yet to enroll, with the cloud given by name.
class UnenrolledDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = devcloud::CertificateAuthority::create();
    ASSERT_TRUE(ca) << ca.error().message();
    testsupport::WriteText(dir_.file("serial"), "SN-RACE-1\n");
    testsupport::WriteText(dir_.file("ca.pem"), ca->certPem());
    config cfg;
    cfg.SerialNumber = "SN-RACE-1";
    cfg.SerialFile = dir_.file("serial");
    cfg.BootstrapToken = "bootstrap-race";
    cfg.CloudURL = "https://cloud.kestrel.test:" + refused();
    cfg.CAFile = dir_.file("ca.pem");
    cfg.Targets = link::json::IntMap{{"web", 8080}};
    ASSERT_FALSE(link::saveJSON(configPath_, cfg));
    link::SetLogSink([](std::string_view) {});
  }
  void TearDown() override { link::SetLogSink(nullptr); }

  testsupport::TempDir dir_;
  std::string configPath_ = dir_.file("agent.json");
  std::string stateDir_ = dir_.file("state");
};

// The root context is what SIGTERM cancels (startup's signal watch).
net::awaitable<tally> shutDownAtTheAnswer(std::string configPath, std::string stateDir) {
  auto ex = co_await net::this_coro::executor;
  tally t;
  for (int i = 0; i < supervisorTries(); ++i) {
    auto root = link::Context::root();
    auto resolver =
        std::make_shared<answerAtTheEnd>(ex, Ending::cancellation, root, 10s, i % (maxHops + 1));
    try {
      link::Error err =
          co_await run(root, configPath, stateDir, false, defaultSupervisorDeps(resolver));
      if (err && t.wrongOutcomes++ == 0) t.first = err.message();
    } catch (const std::exception& e) {
      if (t.exceptions++ == 0) t.first = e.what();
    }
    if (resolver->lookups() != 1) ++t.unasked;
  }
  co_return t;
}

TEST_F(UnenrolledDevice, ShutdownInTheTurnOfTheAnswerEndsTheSupervisorWithoutError) {
  testsupport::IoThread io;
  auto t = testsupport::Finish(io.spawn(shutDownAtTheAnswer(configPath_, stateDir_)), 120s);
  std::printf("supervisor: %d exceptions, %d errors in %d shutdowns during enrollment\n",
              t.exceptions, t.wrongOutcomes, supervisorTries());
  EXPECT_EQ(t.exceptions, 0) << t.first;
  EXPECT_EQ(t.wrongOutcomes, 0) << "the supervisor returned: " << t.first;
  EXPECT_EQ(t.unasked, 0);
}

// SIGTERM itself, raised as the lookup answers: both wake the event loop in
// the same turn, and the agent exits with status 0.
class sigtermAtTheAnswer final : public link::Resolver {
 public:
  void lookup(const std::string&,
              std::function<void(link::Result<link::Addresses>)> done) const override {
    ::raise(SIGTERM);
    done(link::Addresses{net::ip::make_address("127.0.0.1")});
  }
};

TEST_F(UnenrolledDevice, SigtermInTheTurnOfTheAnswerExitsWithStatusZero) {
  std::vector<std::string> args{"kestrel", "-config", configPath_, "-state", stateDir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_EXIT(std::exit(runAgent(static_cast<int>(argv.size()), argv.data(),
                                 defaultSupervisorDeps(std::make_shared<sigtermAtTheAnswer>()))),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrel
