// The agent's entry point.
#include "kestrel/startup.hpp"

int main(int argc, char** argv) {
  return kestrel::runAgent(argc, argv, kestrel::defaultSupervisorDeps());
}
