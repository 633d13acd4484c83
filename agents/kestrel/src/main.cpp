// The agent's entry point: the command line, the signal watch that turns the
// first SIGINT or SIGTERM into the end of the root context, the supervisor on
// one thread, and the exit status.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "kestrel/options.hpp"
#include "kestrel/supervisor.hpp"
#include "link/context.hpp"
#include "link/log.hpp"

namespace net = boost::asio;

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
void watchSignals(net::signal_set& signals, const kestrel::link::ContextPtr& root) {
  signals.async_wait([&signals, root](const boost::system::error_code& ec, int) {
    if (ec) return;
    root->cancel();
    watchSignals(signals, root);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = kestrel::parseOptions(argc > 0 ? argv[0] : "", args);
  if (!parsed.Options) {
    writeStderr(parsed.Output);
    return parsed.ExitStatus;
  }
  const kestrel::options opts = *parsed.Options;

  net::io_context io(1);
  auto root = kestrel::link::Context::root();
  net::signal_set signals(io, SIGINT, SIGTERM);
  watchSignals(signals, root);

  std::exception_ptr failure;
  net::co_spawn(
      io,
      kestrel::run(root, opts.Config, opts.State, opts.Resume, kestrel::defaultSupervisorDeps()),
      [&](std::exception_ptr e, kestrel::link::Error err) {
        if (e) {
          failure = e;
        } else if (err) {
          // The message is the last word; nothing else is cleaned up.
          kestrel::link::logLine(err.message());
          std::_Exit(1);
        }
        signals.cancel();
      });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return 0;
}
