// The provisioning file's exact written form and its decoding.
#include "kestrel/config.hpp"

#include "kestrel/save.hpp"
#include "link/records.hpp"

namespace kestrel {

void writeJSON(link::json::Writer& w, const config& c) {
  w.beginObject();
  w.key("serialNumber");
  w.string(c.SerialNumber);
  w.key("serialFile");
  w.string(c.SerialFile);
  if (!c.BootstrapToken.empty()) {
    w.key("bootstrapToken");
    w.string(c.BootstrapToken);
  }
  w.key("cloudUrl");
  w.string(c.CloudURL);
  w.key("caFile");
  w.string(c.CAFile);
  w.key("targets");
  w.intMap(c.Targets);
  if (c.RemoteTargetPolicy) {
    w.key("remoteTargetPolicy");
    policy::writeJSON(w, *c.RemoteTargetPolicy);
  }
  if (c.MaxConnections != 0) {
    w.key("maxConnections");
    w.integer(c.MaxConnections);
  }
  w.endObject();
}

void readJSON(link::json::Decoder& d, const link::json::Value& v, config& c) {
  d.object(v,
           {"serialNumber", "serialFile", "bootstrapToken", "cloudUrl", "caFile", "targets",
            "remoteTargetPolicy", "maxConnections"},
           [&](std::size_t field, const link::json::Value& value) {
             switch (field) {
               case 0: d.text(value, c.SerialNumber); break;
               case 1: d.text(value, c.SerialFile); break;
               case 2: d.text(value, c.BootstrapToken); break;
               case 3: d.text(value, c.CloudURL); break;
               case 4: d.text(value, c.CAFile); break;
               case 5: d.intMap(value, c.Targets); break;
               case 6:
                 d.record(value, c.RemoteTargetPolicy,
                          [](link::json::Decoder& dd, const link::json::Value& vv,
                             policy::remoteTargetPolicy& p) { policy::readJSON(dd, vv, p); });
                 break;
               case 7: d.integer(value, c.MaxConnections); break;
             }
           });
}

link::Result<config> loadConfig(const std::string& path) {
  auto content = readFile(path);
  if (!content) return content.error();
  return link::decodeFile<config>(*content);
}

}  // namespace kestrel
