// The agent program with one change: the supervisor's back-off wait is cut
// to 20 ms. The shipped program waits 1 s doubling to 30 s between attempts
// and starts again from 1 s only after a session that lasted 30 s, so a
// hundred drops in a row would take most of an hour; everything else is the
// shipped code, run as a process of its own.
#include "kestrel/startup.hpp"
#include "kestrel/supervisor.hpp"
#include "link/context.hpp"

int main(int argc, char** argv) {
  kestrel::supervisorDeps deps = kestrel::defaultSupervisorDeps();
  deps.wait = [](kestrel::link::ContextPtr ctx, std::chrono::steady_clock::duration) {
    return kestrel::link::sleepFor(std::move(ctx), std::chrono::milliseconds(20));
  };
  return kestrel::runAgent(argc, argv, std::move(deps));
}
