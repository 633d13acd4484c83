// Raising the descriptor limit.
#include "devcloud/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

namespace kestrel::devcloud {

// Raises the process's soft limit on open files to its hard limit, which needs no privilege, and
// returns the soft limit then in force. A soft limit already at the hard one is left alone; a
// failing call returns its errno as an error.
link::Result<std::uint64_t> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return link::Error::fromCode(std::error_code(errno, std::generic_category()), "getrlimit");
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return link::Error::fromCode(std::error_code(errno, std::generic_category()), "setrlimit");
    }
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace kestrel::devcloud
