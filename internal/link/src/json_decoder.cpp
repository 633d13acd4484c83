// Decoding parsed values into record fields: type checks, integer range,
// null handling and key matching.
#include <charconv>

#include "link/json.hpp"

namespace kestrel::link::json {

namespace {

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "bool";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "object";
    case Value::Kind::number: break;
  }
  constexpr std::size_t shown = 32;
  if (v.text.size() <= shown) return "number " + v.text;
  return "number " + v.text.substr(0, shown) + "...";
}

}  // namespace

void Decoder::typeError(const Value& v, std::string_view wanted) {
  if (error_) return;
  std::string message = "json: cannot unmarshal " + describe(v) + " into ";
  message += field_.empty() ? "value" : "field " + field_;
  message += " of type ";
  message += wanted;
  error_ = Error::plain(std::move(message));
}

void Decoder::text(const Value& v, std::string& field) {
  if (v.kind == Value::Kind::null) return;
  if (v.kind != Value::Kind::string) {
    typeError(v, "string");
    return;
  }
  field = v.text;
}

void Decoder::integer(const Value& v, std::int64_t& field) {
  if (v.kind == Value::Kind::null) return;
  if (v.kind != Value::Kind::number) {
    typeError(v, "int64");
    return;
  }
  // A fraction or exponent stops the conversion early, and a value outside
  // the range is refused by it, so only a whole int64 literal gets through.
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  std::int64_t parsed = 0;
  auto [stop, ec] = std::from_chars(begin, end, parsed);
  if (ec != std::errc() || stop != end) {
    typeError(v, "int64");
    return;
  }
  field = parsed;
}

void Decoder::intMap(const Value& v, std::optional<IntMap>& field) {
  if (v.kind == Value::Kind::null) {
    field.reset();
    return;
  }
  if (v.kind != Value::Kind::object) {
    typeError(v, "map of int64");
    return;
  }
  if (!field) field.emplace();
  // Each member is decoded into a fresh integer, so a null member reads as 0.
  for (const auto& [name, value] : v.members) {
    std::int64_t entry = 0;
    integer(value, entry);
    (*field)[name] = entry;
  }
}

void Decoder::textList(const Value& v, std::optional<std::vector<std::string>>& field) {
  if (v.kind == Value::Kind::null) {
    field.reset();
    return;
  }
  if (v.kind != Value::Kind::array) {
    typeError(v, "array of string");
    return;
  }
  if (!field) field.emplace();
  // Elements are decoded into the list already there, index by index, so a
  // null element of a repeated key keeps what the earlier one set.
  field->resize(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) text(v.items[i], (*field)[i]);
}

int Decoder::matchField(std::string_view key, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  std::string folded = FoldCase(key);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (FoldCase(names[i]) == folded) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestrel::link::json
