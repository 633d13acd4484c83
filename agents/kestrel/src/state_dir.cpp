// Creation of the state directory tree and its mode.
#include "kestrel/state_dir.hpp"

#include <sys/stat.h>

#include "link/files.hpp"

namespace kestrel {
namespace {

constexpr mode_t stateDirMode = 0700;

}  // namespace

link::Error prepareStateDir(const std::string& dir) {
  if (auto err = link::MakeDirectories(dir, stateDirMode)) return err;
  if (::chmod(dir.c_str(), stateDirMode) != 0) return link::SystemError("chmod", dir);
  return {};
}

}  // namespace kestrel
