// The agent program with two changes for the soak. The supervisor's back-off
// wait is cut to 20 ms: the shipped program waits 1 s doubling to 30 s
// between attempts and starts again from 1 s only after a session that
// lasted 30 s, so a hundred drops in a row would take most of an hour. And
// on SIGUSR2 a thread of its own hands freed heap back, as the in-process
// soak does before each reading, then prints malloc's count of bytes in use
// ("Soak heap in use: N"): the reading from outside then sees what the agent
// holds, not which pages the last relays happened to leave dirty. Everything else is the shipped
// code, run as a process of its own.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kestrel/memory_policy.hpp"
#include "kestrel/startup.hpp"
#include "kestrel/supervisor.hpp"
#include "link/context.hpp"

namespace {

// Blocks SIGUSR2 in this thread and every thread started after it, and
// answers it on a detached thread of its own for the life of the process.
void answerUsageRequests() {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  if (pthread_sigmask(SIG_BLOCK, &usr2, nullptr) != 0) return;
  std::thread([usr2] {
    for (;;) {
      int sig = 0;
      if (sigwait(&usr2, &sig) != 0) return;
      kestrel::releaseFreeHeap();
      long long inUse = -1;
#if defined(__GLIBC__)
      inUse = static_cast<long long>(::mallinfo2().uordblks);
#endif
      char line[64];
      int n = std::snprintf(line, sizeof line, "Soak heap in use: %lld\n", inUse);
      if (n > 0) (void)::write(STDERR_FILENO, line, static_cast<size_t>(n));
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  answerUsageRequests();
  kestrel::supervisorDeps deps = kestrel::defaultSupervisorDeps();
  deps.wait = [](kestrel::link::ContextPtr ctx, std::chrono::steady_clock::duration) {
    return kestrel::link::SleepFor(std::move(ctx), std::chrono::milliseconds(20));
  };
  return kestrel::runAgent(argc, argv, std::move(deps));
}
