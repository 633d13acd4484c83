// The agent's state as told to the service manager: the texts of each
// state, the count of forwards deferred within its window, and nothing
// after the shutdown began.
#include "kestrel/service_status.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace kestrel {
namespace {

class ServiceStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    status_->sendTo(
        io_.get_executor(), [this](std::string_view m) { sent_.emplace_back(m); }, window_);
  }

  // The messages sent since the last call.
  std::vector<std::string> take() { return std::exchange(sent_, {}); }

  // Runs what the status left on the event loop; a deferred count runs out
  // its window.
  void settle() {
    io_.restart();
    io_.run_for(5s);
  }

  const std::chrono::milliseconds window_ = 100ms;
  boost::asio::io_context io_;
  std::shared_ptr<serviceStatus> status_ = std::make_shared<serviceStatus>();
  std::vector<std::string> sent_;
};

TEST_F(ServiceStatus, TellsEachStateInAFewWords) {
  status_->ready();
  status_->enrolling();
  status_->connecting("dev-1\nREADY=1");
  status_->connected("dev-1", 0);
  status_->retrying(30s, link::Error::wrap("proxy", link::Error::plain("returned 401")));
  status_->retrying(1s, link::Error{});
  status_->stopped(link::Error::stopped("disable"));
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "READY=1",
                        "STATUS=Enrolling",
                        "STATUS=Connecting as dev-1\\x0aREADY=1",
                        "STATUS=Connected as dev-1; 0 forwards open",
                        "STATUS=Retrying in 30s; last attempt: proxy: returned 401",
                        "STATUS=Retrying in 1s",
                        "STATUS=Stopped for good: disable",
                    }));
}

TEST_F(ServiceStatus, ForwardCountsWithinTheWindowAreShownOnceWhenItEnds) {
  status_->connected("dev-1", 0);
  status_->connected("dev-1", 1);
  status_->connected("dev-1", 2);
  status_->connected("dev-1", 1);
  EXPECT_EQ(take(), std::vector<std::string>{"STATUS=Connected as dev-1; 0 forwards open"});
  const auto deferredAt = std::chrono::steady_clock::now();
  settle();
  EXPECT_GE(std::chrono::steady_clock::now() - deferredAt, window_ - 10ms);
  EXPECT_EQ(take(), std::vector<std::string>{"STATUS=Connected as dev-1; 1 forward open"});

  // Back where it was shown last: nothing new to show.
  status_->connected("dev-1", 3);
  status_->connected("dev-1", 1);
  settle();
  EXPECT_TRUE(take().empty());
}

TEST_F(ServiceStatus, AnotherStateDropsTheDeferredCountAndTheNextCountIsShownAtOnce) {
  status_->connected("dev-1", 0);
  status_->connected("dev-1", 4);
  status_->retrying(1s, link::Error::plain("control channel closed"));
  settle();
  status_->connected("dev-1", 0);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "STATUS=Connected as dev-1; 0 forwards open",
                        "STATUS=Retrying in 1s; last attempt: control channel closed",
                        "STATUS=Connected as dev-1; 0 forwards open",
                    }));
}

TEST_F(ServiceStatus, NothingFollowsStoppingAndNoTimerOutlivesIt) {
  status_->connected("dev-1", 0);
  status_->connected("dev-1", 1);  // deferred
  status_->stopping();
  status_->stopping();
  status_->retrying(1s, link::Error::plain("control channel closed"));
  status_->connected("dev-1", 0);
  status_->ready();
  status_->stopped(link::Error::stopped("disable"));
  const auto before = std::chrono::steady_clock::now();
  settle();
  // The deferred count's timer went with the shutdown; it holds nothing up.
  EXPECT_LT(std::chrono::steady_clock::now() - before, window_);
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "STATUS=Connected as dev-1; 0 forwards open",
                        "STOPPING=1\nSTATUS=Stopping",
                    }));
}

TEST(ServiceStatusSilent, TellsNobodyBeforeItIsGivenWhereToSend) {
  auto status = std::make_shared<serviceStatus>();
  status->ready();
  status->connected("dev-1", 1);
  status->connected("dev-1", 2);
  status->retrying(1s, link::Error::plain("x"));
  status->stopping();
}

}  // namespace
}  // namespace kestrel
