// The agent's start-up and shutdown: the command line, the signal watch
// that turns the first SIGINT or SIGTERM into the end of the root context,
// the supervisor on one thread, and the exit status.
#pragma once

#include "kestrel/supervisor.hpp"

namespace kestrel {

// Runs the agent with the supervisor's dependencies and returns the exit
// status; a supervisor error ends the process at once with status 1, an
// exception that escapes anywhere with status 70 (link::dieOfException).
int runAgent(int argc, char** argv, supervisorDeps deps);

}  // namespace kestrel
