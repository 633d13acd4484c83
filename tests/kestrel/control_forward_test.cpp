// "open" messages on the control channel: refusals and failures that are only
// logged while the session reads on, a shutdown with relays running, and
// forwards that relay while the cloud's name goes unanswered.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "control_fixture.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/ports.hpp"

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel::controltest {
namespace {

class ControlForwards : public ControlTest {
 protected:
  void SetUp() override { startCloud(); }

  // A user of the exposed target whose bytes reach the local service: the
  // relay runs end to end.
  struct relay {
    tcp::socket user;
    tcp::socket local;
  };
  std::optional<relay> openRelay(localService& service, std::uint16_t exposed) {
    auto user = connectTo(clientIo_, exposed);
    if (!user) return std::nullopt;
    auto local = service.accept();
    if (!local) return std::nullopt;
    const std::string hello = "hello";
    net::write(*user, net::buffer(hello));
    if (testsupport::ReadBytes(*local, hello.size(), bound) != hello) return std::nullopt;
    return relay{std::move(*user), std::move(*local)};
  }

  // The session goes on: a later heartbeat arrives on the first connection.
  void expectSessionReadsOn() {
    const std::uint64_t beats = device().heartbeatCount;
    EXPECT_TRUE(hooks().waitForHeartbeat(deviceId_, beats + 2, bound));
    EXPECT_EQ(device().connections, 1u);
    EXPECT_EQ(sessionsEnded(), 0u);
  }

  net::io_context clientIo_;
};

TEST_F(ControlForwards, OpenForAPortNoTargetHasIsRejected) {
  provision();
  startConnected();
  auto exposed = hooks().exposePort(deviceId_, 9);
  ASSERT_TRUE(exposed) << exposed.error().message();
  auto user = connectTo(clientIo_, *exposed);
  ASSERT_TRUE(user);
  ASSERT_TRUE(waitForMessage("Forward rejected: "));
  EXPECT_EQ(messages().back(), "Forward rejected: target-not-authorized");

  // A binary message is read like a text one.
  sendOpen(0, /*binary=*/true);
  ASSERT_TRUE(waitForMessage("Forward rejected: ", 2));
  EXPECT_EQ(countMessages("Forward rejected: "), 2u);
  EXPECT_EQ(messages().back(), "Forward rejected: target-not-authorized");
  expectSessionReadsOn();
}

TEST_F(ControlForwards, OpenBeyondTheLimitIsRejectedWhileTheRelayGoesOn) {
  localService service;
  provision({{"web", service.port()}}, [](config& cfg) { cfg.MaxConnections = 1; });
  startConnected();
  auto exposed = cloud_->exposedPort(deviceId_, "web");
  ASSERT_TRUE(exposed);
  auto first = openRelay(service, *exposed);
  ASSERT_TRUE(first);

  sendOpen(service.port());
  ASSERT_TRUE(waitForMessage("Forward rejected: "));
  EXPECT_EQ(messages().back(), "Forward rejected: connection-limit-reached");
  net::write(first->local, net::buffer(std::string("still here")));
  EXPECT_EQ(testsupport::ReadBytes(first->user, 10, bound), "still here");
  expectSessionReadsOn();
}

TEST_F(ControlForwards, LocalTargetThatRefusesIsLoggedAsAFailedForward) {
  const std::int64_t port = testsupport::UnusedLoopbackPort();
  provision({{"web", port}});
  startConnected();
  sendOpen(port);
  ASSERT_TRUE(waitForMessage("Forward failed: "));
  const std::string line = messages().back();
  EXPECT_TRUE(line.starts_with("Forward failed: local target connection failed: ")) << line;
  EXPECT_GT(line.size(), std::string("Forward failed: local target connection failed: ").size());
  EXPECT_EQ(hooks().dataChannels(), 0u);
  expectSessionReadsOn();
}

// Whether the peer of the socket has ended the connection, without waiting.
bool endedNow(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(ControlForwards, ShutdownClosesAndReleasesEveryForwardBeforeRunReturns) {
  localService service;
  provision({{"web", service.port()}}, [](config& cfg) { cfg.MaxConnections = 3; });
  std::vector<relay> relays;
  // Checked on the agent's thread as the session returns, before the
  // supervisor moves on: every slot is free and every local connection ended.
  std::optional<bool> released;
  std::size_t endedLocals = 0;
  // Every count of open forwards the status line is told, with the slots
  // the policy holds at that moment: a forward gives its slot back before it
  // leaves the count, so the two agree at every change.
  std::mutex countsMutex;
  std::vector<std::pair<int, std::size_t>> counts;
  settings_.status = [&](const std::string&, int open) {
    std::lock_guard lock(countsMutex);
    counts.emplace_back(open, policyState()->admittedForwards());
  };
  afterSession_ = [&] {
    auto probe = policyState()->begin(link::Context::root(), service.port());
    released = probe.ok();
    for (auto& r : relays) endedLocals += endedNow(r.local) ? 1 : 0;
  };
  startConnected();
  auto exposed = cloud_->exposedPort(deviceId_, "web");
  ASSERT_TRUE(exposed);
  for (int i = 0; i < 3; ++i) {
    auto r = openRelay(service, *exposed);
    ASSERT_TRUE(r) << "relay " << i;
    relays.push_back(std::move(*r));
  }
  ASSERT_TRUE(hooks().waitForActiveRelays(3, bound));

  // A second cancel while the first is being carried out changes nothing.
  root_->cancel();
  root_->cancel();
  EXPECT_FALSE(agentResult());
  EXPECT_EQ(released, std::optional<bool>(true));
  EXPECT_EQ(endedLocals, 3u);
  {
    std::lock_guard lock(countsMutex);
    const std::vector<std::pair<int, std::size_t>> expected{{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                            {2, 2}, {1, 1}, {0, 0}};
    EXPECT_EQ(counts, expected);
  }
  for (auto& r : relays) EXPECT_TRUE(testsupport::SeesEnd(r.user, bound));
  EXPECT_EQ(countMessages("Connection interrupted; retrying in 1s"), 1u);
  EXPECT_EQ(messages().back(), "Connection interrupted; retrying in 1s");
  EXPECT_EQ(countMessages("Forward failed"), 0u);
  EXPECT_EQ(sessionsEnded(), 1u);
}

// Answers lookups of the cloud's name until told to stop, then holds every
// later one unanswered, as a DNS server that went away would.
class answeredOnlyAtFirst final : public link::Resolver {
 public:
  void lookup(const std::string&,
              std::function<void(link::Result<link::Addresses>)> done) const override {
    std::unique_lock lock(mutex_);
    ++lookups_;
    if (!answering_) {
      held_.push_back(std::move(done));
      return;
    }
    lock.unlock();
    done(link::Addresses{net::ip::make_address("127.0.0.1")});
  }
  void stopAnswering() {
    std::lock_guard lock(mutex_);
    answering_ = false;
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  mutable bool answering_ = true;
  mutable int lookups_ = 0;
  mutable std::vector<std::function<void(link::Result<link::Addresses>)>> held_;
};

// Each forward's data channel goes to the address the control connection
// reached, so forwards relay while the cloud's name goes unanswered.
TEST_F(ControlForwards, FortyForwardsRelayWhileTheCloudsNameIsNoLongerAnswered) {
  constexpr int forwards = 40;
  localService service;
  auto resolver = std::make_shared<answeredOnlyAtFirst>();
  settings_.resolver = resolver;
  provision({{"web", service.port()}}, [this](config& cfg) {
    cfg.CloudURL = "https://localhost:" + std::to_string(cloud_->port());
    cfg.MaxConnections = forwards;
  });
  startConnected();
  resolver->stopAnswering();
  const int lookupsWhenConnected = resolver->lookups();
  auto exposed = cloud_->exposedPort(deviceId_, "web");
  ASSERT_TRUE(exposed);

  std::vector<tcp::socket> users;
  for (int i = 0; i < forwards; ++i) {
    auto user = connectTo(clientIo_, *exposed);
    ASSERT_TRUE(user) << "user " << i;
    char tag[8];
    std::snprintf(tag, sizeof tag, "user-%02d", i);
    net::write(*user, net::buffer(tag, 7));
    users.push_back(std::move(*user));
  }
  for (int i = 0; i < forwards; ++i) {
    auto local = service.accept(10s);
    ASSERT_TRUE(local) << "only " << i << " forwards reached the local service";
    std::string tag = testsupport::ReadBytes(*local, 7, bound);
    ASSERT_EQ(tag.size(), 7u) << "forward " << i << " relayed no bytes";
    net::write(*local, net::buffer(tag));
  }
  for (int i = 0; i < forwards; ++i) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "user-%02d", i);
    EXPECT_EQ(testsupport::ReadBytes(users[i], 7, bound), tag);
  }
  EXPECT_EQ(resolver->lookups(), lookupsWhenConnected)
      << "a data channel looked the cloud's name up";
  EXPECT_EQ(countMessages("Forward failed"), 0u);
  EXPECT_EQ(sessionsEnded(), 0u);
}

}  // namespace
}  // namespace kestrel::controltest
