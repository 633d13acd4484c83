// Carrying out the verified lifecycle commands: "disable" and "decommission"
// stop the agent for good and leave the command as the stop marker.
#pragma once

#include <string>

#include "kestrel/config.hpp"
#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel {

// Obeys a verified "lifecycle" command. Returns the stop error for "disable"
// and "decommission" once their files are written, "unknown control action"
// for any other action, or the file error that prevented it.
link::Error obeyLifecycle(const link::Command& command, config& cfg, const std::string& configPath,
                          const std::string& stateDir);

}  // namespace kestrel
