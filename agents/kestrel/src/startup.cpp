// Start-up and shutdown of the agent process.
#include "kestrel/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "kestrel/options.hpp"
#include "kestrel/policy/targets.hpp"
#include "kestrel/service_notify.hpp"
#include "link/context.hpp"
#include "link/log.hpp"
#include "link/task.hpp"

namespace net = boost::asio;

namespace kestrel {
namespace {

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps waiting after the first signal so later ones are absorbed rather
// than left to their default action, which would cut the shutdown short.
void watchSignals(net::signal_set& signals, const link::ContextPtr& root,
                  const std::shared_ptr<serviceStatus>& status) {
  signals.async_wait([&signals, root, status](const boost::system::error_code& ec, int) {
    if (ec) return;
    root->cancel();
    status->stopping();
    watchSignals(signals, root, status);
  });
}

}  // namespace

int runAgent(int argc, char** argv, supervisorDeps deps) try {
  policy::prepareTargetNamePattern();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parseOptions(argc > 0 ? argv[0] : "", args);
  if (!parsed.Options) {
    writeStderr(parsed.Output);
    return parsed.ExitStatus;
  }
  const options opts = *parsed.Options;

  net::io_context io(1);
  auto root = link::Context::root();
  // After io, so that its timer goes before the event loop does.
  const std::shared_ptr<serviceStatus> status = deps.status;
  const serviceManager manager = serviceManagerFromEnvironment();
  if (*manager.notifier) {
    status->sendTo(io.get_executor(),
                   [notifier = manager.notifier](std::string_view m) { notifier->send(m); });
  }
  // The watchdog is fed until the supervisor has returned, through the
  // whole shutdown: a shutdown that hangs is a loop that stopped turning.
  auto watchdog = link::Context::root();
  if (manager.watchdog) {
    link::Spawn(io.get_executor(), feedWatchdog(watchdog, manager.notifier, *manager.watchdog / 2));
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  watchSignals(signals, root, status);

  net::co_spawn(
      io, link::CancelAsValue(run(root, opts.Config, opts.State, opts.Resume, std::move(deps))),
      [&](std::exception_ptr e, link::Error err) {
        if (e) link::DieOfException(e);
        if (err) {
          // The message is the last word; nothing else is cleaned up.
          link::LogLine(err.message());
          std::_Exit(1);
        }
        signals.cancel();
        watchdog->cancel();
      });
  // Caught here, where the tasks' frames are still alive; unwinding past io
  // would destroy them on the way to the outer handler.
  try {
    io.run();
  } catch (...) {
    link::DieOfException(std::current_exception());
  }
  // The shutdown is complete and the signal set, when it goes, restores the
  // default actions. A signal that arrives from here to the exit (a second
  // SIGTERM sent right after the first, say) stays pending instead of
  // turning the orderly end into a death by signal.
  sigset_t late;
  sigemptyset(&late);
  sigaddset(&late, SIGINT);
  sigaddset(&late, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &late, nullptr);
  return 0;
} catch (...) {
  // Out of memory, or a signal watch the system refuses: the same end as
  // an exception that escapes a task, never the status of a stop for good.
  link::DieOfException(std::current_exception());
}

}  // namespace kestrel
