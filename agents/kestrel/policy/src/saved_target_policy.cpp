// The JSON form of a saved target policy.
#include "kestrel/policy/saved_target_policy.hpp"

namespace kestrel::policy {

// Writes and reads the saved policy as one flat object, with version and targets lifted out of the
// embedded policy.
void writeJSON(link::json::Writer& w, const savedTargetPolicy& p) {
  w.beginObject();
  w.key("deviceId");
  w.string(p.DeviceID);
  w.key("version");
  w.integer(p.TargetPolicy.Version);
  w.key("targets");
  w.intMap(p.TargetPolicy.Targets);
  w.endObject();
}

// Each case number is a position in the name list, so the two must change together. The version
// range and table rules are left to newTargetPolicy.
void readJSON(link::json::Decoder& d, const link::json::Value& v, savedTargetPolicy& p) {
  d.object(v, {"deviceId", "version", "targets"},
           [&](std::size_t field, const link::json::Value& value) {
             switch (field) {
               case 0: d.text(value, p.DeviceID); break;
               case 1: d.integer(value, p.TargetPolicy.Version); break;
               case 2: d.intMap(value, p.TargetPolicy.Targets); break;
             }
           });
}

}  // namespace kestrel::policy
