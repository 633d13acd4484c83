// The cloud holds a descriptor per connected device for its control
// connection and one per target it exposes, so a fleet of a thousand devices
// needs more than the soft limit of 1024 many systems start with.
#pragma once

#include <cstdint>

#include "link/error.hpp"

namespace kestrel::devcloud {

// Raises this process's soft RLIMIT_NOFILE to its hard limit; returns the
// soft limit in force afterwards.
link::Result<std::uint64_t> RaiseDescriptorLimit();

}  // namespace kestrel::devcloud
