// Name lookups that never answer, through an injected resolver: every dial
// to the cloud gives up at its deadline or its cancellation, and a forward
// to 127.0.0.1 started meanwhile connects at once, never asking the resolver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "kestrel/activation_client.hpp"
#include "kestrel/forward.hpp"
#include "link/dial.hpp"
#include "link/websocket.hpp"
#include "testsupport/client_tls.hpp"
#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/hostile_peer.hpp"
#include "testsupport/io_thread.hpp"
#include "testsupport/local_service.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kestrel {
namespace {

// Takes every lookup and answers none; the callbacks are kept, as a lookup
// stuck in the C library keeps its own.
class silentResolver final : public link::Resolver {
 public:
  void lookup(const std::string&,
              std::function<void(link::Result<link::Addresses>)> done) const override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(done));
  }
  std::size_t lookups() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::function<void(link::Result<link::Addresses>)>> pending_;
};

// A dial to the cloud by name, ending in an error or none.
using Dial = std::function<net::awaitable<link::Error>(
    link::ContextPtr, std::chrono::steady_clock::duration, std::shared_ptr<const link::Resolver>)>;

net::awaitable<link::Error> dialTcp(link::ContextPtr ctx, Clock::duration limit,
                                    std::shared_ptr<const link::Resolver> resolver) {
  auto dialed = co_await link::DialTCP(std::move(ctx), "cloud.kestrel.test", "443", limit,
                                       link::Peer::cloud, std::move(resolver));
  co_return dialed ? link::Error{} : dialed.error();
}

net::awaitable<link::Error> dialWebSocket(link::ContextPtr ctx, Clock::duration limit,
                                          std::shared_ptr<const link::Resolver> resolver) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
  link::Dialer dialer{tls, limit, resolver};
  auto dialed = co_await link::DialWebSocket(std::move(ctx), dialer,
                                             "wss://cloud.kestrel.test/agent/control");
  co_return dialed.error;
}

net::awaitable<link::Error> postEnrollment(link::ContextPtr ctx, Clock::duration limit,
                                           std::shared_ptr<const link::Resolver> resolver) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  auto posted = co_await postActivation(std::move(ctx), tls,
                                        "https://cloud.kestrel.test/api/v1/device-activations",
                                        "{}", limit, std::move(resolver));
  co_return posted ? link::Error{} : posted.error();
}

struct dialCase {
  const char* name;
  Dial dial;
};

void PrintTo(const dialCase& c, std::ostream* out) { *out << c.name; }

class NeverAnsweredLookup : public ::testing::TestWithParam<dialCase> {
 protected:
  testsupport::IoThread io_;
};

TEST_P(NeverAnsweredLookup, DialFailsAtItsDeadline) {
  auto resolver = std::make_shared<silentResolver>();
  const auto from = Clock::now();
  auto err =
      testsupport::Finish(io_.spawn(GetParam().dial(link::Context::root(), 300ms, resolver)));
  const auto took = Clock::now() - from;
  EXPECT_TRUE(err);
  EXPECT_EQ(resolver->lookups(), 1u);
  EXPECT_GE(took, 300ms);
  EXPECT_LE(took, 300ms + 1s) << "ended after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
}

TEST_P(NeverAnsweredLookup, DialEndsAtItsCancellation) {
  auto resolver = std::make_shared<silentResolver>();
  auto ctx = link::Context::childOf(link::Context::root());
  auto pending = io_.spawn(GetParam().dial(ctx, 30s, resolver));
  ASSERT_NE(pending.wait_for(300ms), std::future_status::ready) << "the dial did not wait";
  const auto from = Clock::now();
  ctx->cancel();
  auto err = testsupport::Finish(std::move(pending));
  EXPECT_TRUE(err);
  EXPECT_LE(Clock::now() - from, 1s);
}

INSTANTIATE_TEST_SUITE_P(Dials, NeverAnsweredLookup,
                         ::testing::Values(dialCase{"Tcp", dialTcp},
                                           dialCase{"WebSocket", dialWebSocket},
                                           dialCase{"Enrollment", postEnrollment}),
                         [](const ::testing::TestParamInfo<dialCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NeverAnsweredLookupBesideAForward, ForwardToTheLoopbackConnectsAtOnceAndRelays) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = ca->issueLocalServer(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(server) << server.error().message();
  auto tls = testsupport::ClientTLS(ca->certPem());
  ASSERT_TRUE(tls) << tls.error().message();
  auto peer = testsupport::HostilePeer::start(
      *server, [](const testsupport::PeerRequest&) { return testsupport::PeerReply::upgrade(); });
  ASSERT_TRUE(peer) << peer.error().message();
  testsupport::LocalService service(testsupport::LocalService::Mode::echo);
  auto resolver = std::make_shared<silentResolver>();
  testsupport::IoThread io;
  auto ctx = link::Context::childOf(link::Context::root());

  // One dial of the session waits on a lookup of the cloud's name...
  auto hung = io.spawn(dialWebSocket(ctx, 30s, resolver));
  ASSERT_NE(hung.wait_for(100ms), std::future_status::ready);
  ASSERT_EQ(resolver->lookups(), 1u);

  // ... while a forward dials the local service and a cloud given by address.
  link::Message open;
  open.Type = "open";
  open.SessionID = "during-the-lookup";
  open.TargetPort = service.port();
  auto dialer = std::make_shared<const link::Dialer>(link::Dialer{*tls, 10s, resolver});
  const auto from = Clock::now();
  auto forwarded = io.spawn(forward(ctx, dialer, dataChannelURL((*peer)->url()), open));
  ASSERT_TRUE(service.waitAccepted(1, 5s)) << "the forward never reached the local service";
  const auto took = Clock::now() - from;
  std::printf("local connect during a hung lookup: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  EXPECT_LE(took, 100ms);

  auto channel = (*peer)->accept(5s);
  ASSERT_TRUE(channel) << "no data channel";
  ASSERT_TRUE(channel->sendBinary("relayed"));
  auto back = channel->receive(5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "relayed");
  EXPECT_EQ(resolver->lookups(), 1u) << "a numeric host went to the resolver";

  ctx->cancel();
  EXPECT_FALSE(testsupport::Finish(std::move(forwarded)));
  EXPECT_TRUE(testsupport::Finish(std::move(hung)));
}

}  // namespace
}  // namespace kestrel
