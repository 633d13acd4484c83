// The agent's JSON writer and reader. Hand-written because no library on the
// stack can be held to our exact rules: a byte-exact writer (the signature on
// a command covers its re-encoding), invalid UTF-8 and lone surrogates read as
// U+FFFD, integers only within the signed 64-bit range, keys matched exactly
// and then by Unicode simple case folding, duplicate keys decoded into the
// same field, and a bounded nesting depth.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/error.hpp"

namespace kestrel::link::json {

// A target table and every other name-to-integer map: std::string orders by
// unsigned bytes, which is the writer's key order.
using IntMap = std::map<std::string, std::int64_t>;

// Compact output, built token by token. Commas and colons are placed by the
// writer; callers only open, name and fill. One writer holds one top-level value.
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void null();
  // An absent map is null; a present one is an object in byte order of its keys.
  void intMap(const std::optional<IntMap>& map);

  const std::string& bytes() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
};

// Appends text as a JSON string with the writer's escapes.
void AppendQuoted(std::string& out, std::string_view text);

// A parsed value. Objects keep every member in order, duplicates included,
// because duplicate keys are decoded into the same field one after another.
struct Value {
  enum class Kind { null, boolean, number, string, array, object };

  // Declared here and defaulted in the reader: clang (with libstdc++) cannot
  // make them inline while the member pairs still refer to an incomplete Value.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // a string's decoded UTF-8, or a number's literal text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// The deepest nesting the reader accepts before failing.
inline constexpr int maxDepth = 1000;

// Control message rule: the first value of the payload after white space;
// whatever follows it is ignored unread. Empty input: "unexpected EOF".
Result<Value> ParseFirst(std::string_view payload);
// File rule: exactly one value with nothing but white space around it.
Result<Value> ParseWhole(std::string_view content);

// Decodes values into record fields by the reader rules. The first type
// error is kept and decoding goes on; the caller fails if error() is set.
class Decoder {
 public:
  // A text field: string sets it, null leaves it, anything else is a type error.
  void text(const Value& v, std::string& field);
  // An integer field: an integer literal within int64 sets it, null leaves it.
  void integer(const Value& v, std::int64_t& field);
  // A map of integers: null makes it absent; an object is decoded into the
  // map already there (made empty if absent).
  void intMap(const Value& v, std::optional<IntMap>& field);
  // A list of texts: null makes it absent, an array of strings sets it.
  void textList(const Value& v, std::optional<std::vector<std::string>>& field);

  // An object's members matched against names: for each member in order,
  // onField(index into names, value) for the exact match, else for the case-folded match;
  // members matching no name are skipped. Null is accepted as an empty object.
  // Any other kind is a type error and onField is not called.
  template <class F>
  void object(const Value& v, const std::vector<std::string_view>& names, F&& onField) {
    if (v.kind == Value::Kind::null) return;
    if (v.kind != Value::Kind::object) {
      typeError(v, "object");
      return;
    }
    std::string outer = field_;
    for (const auto& [key, value] : v.members) {
      int i = matchField(key, names);
      if (i < 0) continue;
      field_ = names[static_cast<std::size_t>(i)];
      onField(static_cast<std::size_t>(i), value);
    }
    field_ = std::move(outer);
  }

  // A nested record: null makes it absent; an object is decoded (by decodeFields)
  // into the record already there, made fresh if absent.
  template <class T, class F>
  void record(const Value& v, std::optional<T>& field, F&& decodeFields) {
    if (v.kind == Value::Kind::null) {
      field.reset();
      return;
    }
    if (v.kind != Value::Kind::object) {
      typeError(v, "object");
      return;
    }
    if (!field) field.emplace();
    decodeFields(*this, v, *field);
  }

  // Keeps the first type error, naming the field being decoded when there is one.
  void typeError(const Value& v, std::string_view wanted);
  const Error& error() const noexcept { return error_; }

  // Index of the field the key names: exact first, then Unicode simple case folding; -1 if none.
  static int matchField(std::string_view key, const std::vector<std::string_view>& names);

 private:
  Error error_;
  std::string field_;  // the field being decoded, for the type error's text
};

// Unicode simple case folding of UTF-8 text, for key matching.
std::string FoldCase(std::string_view text);

}  // namespace kestrel::link::json
