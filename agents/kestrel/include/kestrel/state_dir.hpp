// Preparing the protected state directory at start.
#pragma once

#include <string>

#include "link/error.hpp"

namespace kestrel {

// Creates dir and any missing parents with mode 0700 (less the process's
// file-creation mask), then sets dir's own mode to exactly 0700.
link::Error prepareStateDir(const std::string& dir);

}  // namespace kestrel
