// The agent's supervisor run in process, as the control and soak tests run
// it: the production pieces on an agent thread of its own, with back-off
// waits cut to 20 ms, the control session of the test's choosing, and the
// policy state the supervisor builds kept for the test to read.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "kestrel/supervisor.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "link/resolve.hpp"
#include "testsupport/io_thread.hpp"

namespace kestrel::testsupport {

class SupervisedAgent {
 public:
  using Connect = decltype(supervisorDeps::connect);

  // Starts run(root, configPath, stateDir, resume) with connect as the
  // control session; enrollment looks names up through resolver, as the
  // sessions the test makes should.
  SupervisedAgent(link::ContextPtr root, std::string configPath, std::string stateDir, bool resume,
                  Connect connect,
                  std::shared_ptr<const link::Resolver> resolver = link::SystemResolver());
  // Stops the agent's thread; a supervisor still running is destroyed
  // unfinished, so cancel its root and wait for the result first.
  ~SupervisedAgent() = default;
  SupervisedAgent(const SupervisedAgent&) = delete;
  SupervisedAgent& operator=(const SupervisedAgent&) = delete;

  // Whether the result has not been taken yet.
  bool pending() const { return run_.valid(); }
  // What run returned, once it has within limit (else the test binary
  // aborts); taken once.
  link::Error result(std::chrono::milliseconds limit);

  // The policy state; null until the supervisor built it on the agent's
  // thread after the first enrollment.
  const std::shared_ptr<policy::targetPolicyState>& policyState() const { return policy_; }

 private:
  std::shared_ptr<policy::targetPolicyState> policy_;  // before io_: outlives the thread
  IoThread io_;
  std::future<link::Error> run_;
};

}  // namespace kestrel::testsupport
