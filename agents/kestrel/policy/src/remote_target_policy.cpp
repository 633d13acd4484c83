// The local permission and its JSON form inside the provisioning file.
#include "kestrel/policy/remote_target_policy.hpp"

namespace kestrel::policy {

bool remoteTargetPolicy::permits(std::int64_t port) const {
  if (!AllowedPortRanges) return false;
  for (const auto& r : *AllowedPortRanges) {
    if (r.Min <= port && port <= r.Max) return true;
  }
  return false;
}

void writeJSON(link::json::Writer& w, const portRange& r) {
  w.beginObject();
  w.key("min");
  w.integer(r.Min);
  w.key("max");
  w.integer(r.Max);
  w.endObject();
}

void writeJSON(link::json::Writer& w, const remoteTargetPolicy& p) {
  w.beginObject();
  w.key("allowedPortRanges");
  if (!p.AllowedPortRanges) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : *p.AllowedPortRanges) writeJSON(w, r);
    w.endArray();
  }
  w.endObject();
}

void readJSON(link::json::Decoder& d, const link::json::Value& v, portRange& r) {
  d.object(v, {"min", "max"}, [&](std::size_t field, const link::json::Value& value) {
    d.integer(value, field == 0 ? r.Min : r.Max);
  });
}

void readJSON(link::json::Decoder& d, const link::json::Value& v, remoteTargetPolicy& p) {
  d.object(v, {"allowedPortRanges"}, [&](std::size_t, const link::json::Value& value) {
    using Kind = link::json::Value::Kind;
    if (value.kind == Kind::null) {
      p.AllowedPortRanges.reset();
      return;
    }
    if (value.kind != Kind::array) {
      d.typeError(value, "array");
      return;
    }
    // A repeated key decodes into the list again; a JSON array replaces it.
    std::vector<portRange> ranges(value.items.size());
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      const auto& item = value.items[i];
      if (item.kind == Kind::null) continue;
      if (item.kind != Kind::object) {
        d.typeError(item, "object");
        continue;
      }
      readJSON(d, item, ranges[i]);
    }
    p.AllowedPortRanges = std::move(ranges);
  });
}

}  // namespace kestrel::policy
