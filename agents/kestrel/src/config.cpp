// Loading the provisioning file.
#include "kestrel/config.hpp"

#include "link/files.hpp"

namespace kestrel {

link::Result<config> loadConfig(const std::string& path) {
  auto content = link::ReadFile(path);
  if (!content) return content.error();
  return link::DecodeFile<config>(*content);
}

}  // namespace kestrel
