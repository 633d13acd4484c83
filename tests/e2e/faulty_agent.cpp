// The agent with one of its tasks made to throw, for the tests of how the
// process ends when an exception escapes a task:
//   kestrel-faulty-agent heartbeat|forward [agent options...]
#include <new>
#include <stdexcept>
#include <string>

#include "kestrel/control_session.hpp"
#include "kestrel/startup.hpp"

namespace net = boost::asio;

namespace {

// Stands in for the session's reporter, so the signature has to match that setting even though no
// argument is used.
net::awaitable<void> throwingReporter(std::shared_ptr<kestrel::link::WebSocket>,
                                      std::shared_ptr<kestrel::policy::targetPolicyState>,
                                      kestrel::link::ContextPtr, kestrel::heartbeatSettings) {
  throw std::runtime_error("injected heartbeat failure");
  // Never reached, but it makes the function a coroutine: the exception then surfaces where the
  // task is awaited, not at the call that creates it.
  co_return;
}

net::awaitable<kestrel::link::Error> throwingForwarder(kestrel::link::ContextPtr,
                                                       std::shared_ptr<const kestrel::link::Dialer>,
                                                       std::string, kestrel::link::Message,
                                                       kestrel::forwardSettings) {
  // Unlike the reporter's error, this one carries no text of its own, so the logged message
  // repeats the type's name.
  throw std::bad_alloc();
  co_return kestrel::link::Error{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string task = argv[1];
  kestrel::sessionSettings settings;
  if (task == "heartbeat") {
    settings.reporter = throwingReporter;
  } else if (task == "forward") {
    settings.forwarder = throwingForwarder;
  } else {
    return 2;
  }
  kestrel::supervisorDeps deps = kestrel::defaultSupervisorDeps();
  // Only the connect step is replaced. The settings are captured by value, so every connection
  // attempt gets the same fault.
  deps.connect = [settings](kestrel::link::ContextPtr ctx, std::string deviceId,
                            std::shared_ptr<kestrel::policy::targetPolicyState> policy,
                            std::string configPath, kestrel::config cfg, std::string stateDir) {
    return kestrel::connect(std::move(ctx), std::move(deviceId), std::move(policy),
                            std::move(configPath), std::move(cfg), std::move(stateDir), settings);
  };
  // Drops the task name by moving the program name over it: "prog heartbeat -resume" with argc 3
  // becomes "prog -resume" with 2.
  argv[1] = argv[0];
  return kestrel::runAgent(argc - 1, argv + 1, std::move(deps));
}
