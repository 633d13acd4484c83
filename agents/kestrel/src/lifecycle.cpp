// The lifecycle commands and their files.
#include "kestrel/lifecycle.hpp"

#include "kestrel/state_files.hpp"
#include "link/files.hpp"

namespace kestrel {
namespace {

// Identity first, so a failure part-way never leaves a usable identity with
// the policy gone.
constexpr const char* decommissionedFiles[] = {
    stateFiles::deviceKey, stateFiles::deviceCert,   stateFiles::deviceCsr,
    stateFiles::identity,  stateFiles::targetPolicy,
};

link::Error decommission(config& cfg, const std::string& configPath, const std::string& stateDir) {
  for (const char* name : decommissionedFiles) {
    const std::string path = link::JoinPath(stateDir, name);
    if (auto err = link::RemoveIfExists(path)) return err;
    // A save that was cut short may have left its temporary file, which
    // for the key holds private key bytes.
    if (auto err = link::RemoveIfExists(path + ".tmp")) return err;
  }
  cfg.CloudURL.clear();
  cfg.BootstrapToken.clear();
  return link::saveJSON(configPath, cfg);
}

}  // namespace

link::Error obeyLifecycle(const link::Command& command, config& cfg, const std::string& configPath,
                          const std::string& stateDir) {
  if (command.Action != "disable" && command.Action != "decommission") {
    return link::Error::plain("unknown control action");
  }
  if (command.Action == "decommission") {
    if (auto err = decommission(cfg, configPath, stateDir)) return err;
  }
  if (auto err = link::saveJSON(link::JoinPath(stateDir, stateFiles::stopMarker), command))
    return err;
  return link::Error::stopped(command.Action);
}

}  // namespace kestrel
