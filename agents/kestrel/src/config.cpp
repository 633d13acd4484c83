// Loading the provisioning file.
#include "kestrel/config.hpp"

#include "link/files.hpp"

namespace kestrel {

// Reads and decodes the provisioning file and parses its proxy setting, passing errors on
// unchanged.
link::Result<config> loadConfig(const std::string& path) {
  auto content = link::ReadFile(path);
  if (!content) return content.error();
  return link::DecodeFile<config>(*content);
}

// An empty ProxyURL is a success holding no proxy, so callers must test the result and then the
// optional.
link::Result<std::optional<link::Proxy>> proxyOf(const config& cfg) {
  if (cfg.ProxyURL.empty()) return std::optional<link::Proxy>();
  auto proxy = link::ParseProxyURL(cfg.ProxyURL);
  if (!proxy) return proxy.error();
  return std::optional<link::Proxy>(std::move(*proxy));
}

}  // namespace kestrel
