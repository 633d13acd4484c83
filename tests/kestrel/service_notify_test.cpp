// The notification socket and its messages: datagrams to a path and to an
// abstract name, addresses it refuses, a receiver that does not read, the
// status line's escaping and bound, and the watchdog's variables.
#include "kestrel/service_notify.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "testsupport/notify_socket.hpp"
#include "testsupport/temp_dir.hpp"

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using testsupport::NotifySocket;

TEST(ServiceNotify, StatusLineIsEscapedLikeALogLineAndBounded) {
  const std::string a510(510, 'a');
  const std::string a511(511, 'a');
  const std::string a512(512, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"plain", "Retrying in 4s; last attempt: proxy returned 401",
       "STATUS=Retrying in 4s; last attempt: proxy returned 401"},
      {"a line break cannot start another key", "x\nREADY=1\r", "STATUS=x\\x0aREADY=1\\x0d"},
      {"invisible and bidirectional characters", "a\u202eb\u200bc",
       "STATUS=a\\xe2\\x80\\xaeb\\xe2\\x80\\x8bc"},
      {"bytes that are not UTF-8", "\xff\xc3", "STATUS=\\xff\\xc3"},
      {"printable UTF-8 stays", "caf\u00e9", "STATUS=caf\u00e9"},
      {"long text cut at the bound", a512 + "tail", "STATUS=" + a512},
      {"never inside a character", a511 + "\u00e9", "STATUS=" + a511},
      {"never inside an escape", a510 + "\n", "STATUS=" + a510},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusMessage(c.text), c.message);
  }
}

TEST(ServiceNotify, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  testsupport::TempDir dir;
  for (auto kind : {NotifySocket::kind::path, NotifySocket::kind::abstract}) {
    NotifySocket manager(kind, dir.path());
    SCOPED_TRACE(manager.address());
    serviceNotifier notifier(manager.address().c_str());
    ASSERT_TRUE(notifier);
    notifier.send("READY=1");
    notifier.send("STOPPING=1\nSTATUS=Stopping");
    auto first = manager.receive(5s);
    auto second = manager.receive(5s);
    ASSERT_TRUE(first && second) << manager.transcript();
    EXPECT_EQ(first->text, "READY=1");
    EXPECT_EQ(second->text, "STOPPING=1\nSTATUS=Stopping");
  }
}

TEST(ServiceNotify, AddressesItCannotUseTellNobody) {
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path), 'p');
  const std::string longName = "@" + std::string(sizeof(sockaddr_un::sun_path), 'n');
  const char* cases[] = {
      nullptr, "", "relative/notify", "@", "vsock:2:1234", longPath.c_str(), longName.c_str()};
  for (const char* address : cases) {
    SCOPED_TRACE(address ? address : "(unset)");
    serviceNotifier notifier(address);
    EXPECT_FALSE(notifier);
    notifier.send("READY=1");
  }
}

// A manager that has stopped reading must not stall the agent's event
// loop: once its queue is full, sends fail at once instead of waiting.
TEST(ServiceNotify, SendsNeverWaitForAReceiverThatDoesNotRead) {
  testsupport::TempDir dir;
  NotifySocket manager(NotifySocket::kind::path, dir.path());
  serviceNotifier notifier(manager.address().c_str());
  ASSERT_TRUE(notifier);
  const std::string message = "STATUS=" + std::string(400, 's');
  for (int i = 0; i < 5000; ++i) notifier.send(message);
  // What was queued before it filled is still whole.
  auto first = manager.receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, message);
}

TEST(ServiceNotify, WatchdogIntervalOnlyForThisProcess) {
  const pid_t self = ::getpid();
  const std::string me = std::to_string(self);
  const std::string other = std::to_string(self + 1);
  const struct {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  } cases[] = {
      {"400000", nullptr, 400ms},
      {"60000000", me.c_str(), 60s},
      {"400000", other.c_str(), std::nullopt},
      {"400000", "", std::nullopt},
      {"400000", "12x", std::nullopt},
      {nullptr, me.c_str(), std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-400000", nullptr, std::nullopt},
      {"+400000", nullptr, std::nullopt},
      {"400000 ", nullptr, std::nullopt},
      {"4e5", nullptr, std::nullopt},
      {"99999999999999999999", nullptr, std::nullopt},
      // Longer than two days is fed as if it were two days.
      {"9223372036854775807", nullptr, std::chrono::hours(48)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(watchdogInterval(c.usec, c.pid, self), c.interval);
  }
}

}  // namespace
}  // namespace kestrel
