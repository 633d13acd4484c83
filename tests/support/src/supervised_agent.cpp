// The supervisor's production wiring with the tests' changes.
#include "testsupport/supervised_agent.hpp"

#include "testsupport/task_result.hpp"

namespace kestrel::testsupport {

using namespace std::chrono_literals;

// The run is spawned here, so it may already be going when the constructor returns. It uses the
// default dependencies with the policy factory, connector and wait replaced first.
SupervisedAgent::SupervisedAgent(link::ContextPtr root, std::string configPath,
                                 std::string stateDir, bool resume, Connect connect,
                                 std::shared_ptr<const link::Resolver> resolver) {
  supervisorDeps deps = defaultSupervisorDeps(std::move(resolver));
  deps.newTargetPolicy =
      [this](std::string id, std::string dir,
             config cfg) -> link::Result<std::shared_ptr<policy::targetPolicyState>> {
    auto built = buildPolicyState(id, dir, cfg);
    // Shares the state the run uses; a failed build leaves policy_ unchanged.
    if (built) policy_ = *built;
    return built;
  };
  deps.connect = std::move(connect);
  deps.wait = [](link::ContextPtr ctx, std::chrono::steady_clock::duration) {
    // Ignores the requested duration: a 10 s pause takes 20 ms, and ctx can still end it early.
    return link::SleepFor(std::move(ctx), 20ms);
  };
  run_ = io_.spawn(
      run(std::move(root), std::move(configPath), std::move(stateDir), resume, std::move(deps)));
}

link::Error SupervisedAgent::result(std::chrono::milliseconds limit) {
  // Moves run_ away, so call this once.
  return Finish(std::move(run_), limit);
}

}  // namespace kestrel::testsupport
