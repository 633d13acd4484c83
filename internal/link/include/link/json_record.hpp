// Records and their JSON forms, said once: each record type lists its fields
// in one table (JSON key, member, whether it is left out when empty, and
// records embedded flat), and that table drives both the writer's exact
// bytes and the reader's decoding rules.
//
//   constexpr auto jsonFields(json::Tag<identity>) {
//     return std::tuple{json::Field("deviceId", &identity::DeviceID),
//                       json::Field("certificate", &identity::Certificate)};
//   }
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "link/error.hpp"
#include "link/json.hpp"

namespace kestrel::link::json {

// Whether a field is written when it holds the empty text, 0, no record, or
// an empty or absent list or map. Left-out fields may also be missing on input.
enum class Omit { never, whenEmpty };

// One field of a record: its JSON name, its member and whether it is left
// out when empty. Its template arguments come from the member pointer.
template <class R, class T>
struct Field {
  constexpr Field(std::string_view n, T R::*m, Omit o = Omit::never)
      : name(n), member(m), omit(o) {}
  std::string_view name;
  T R::*member;
  Omit omit;
};

// A record whose fields stand directly in the enclosing object.
template <class R, class Inner>
struct Embedded {
  constexpr explicit Embedded(Inner R::*m) : member(m) {}
  Inner R::*member;
};

// Names a record type to its jsonFields, which is found beside the record.
template <class T>
struct Tag {};

template <class T>
concept Record = requires {
  jsonFields(Tag<T>{});
};

namespace detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v == 0;
  } else if constexpr (isOptional<T>::value) {
    if (!v) return true;
    using Inner = typename T::value_type;
    if constexpr (isVector<Inner>::value || std::is_same_v<Inner, IntMap>) return v->empty();
    return false;
  } else {
    return v.empty();  // a list or map
  }
}

}  // namespace detail

template <Record R>
void WriteRecord(Writer& w, const R& r);
template <Record R>
void WriteMembers(Writer& w, const R& r);

template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, IntMap>) {
    w.intMap(v);
  } else if constexpr (detail::isOptional<T>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::isVector<T>::value) {
    w.beginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.endArray();
  } else {
    static_assert(Record<T>, "a field type the JSON writer does not know");
    WriteRecord(w, v);
  }
}

template <class R, class T>
void WriteMember(Writer& w, const R& r, const Field<R, T>& f) {
  const T& v = r.*f.member;
  if (f.omit == Omit::whenEmpty && detail::isEmpty(v)) return;
  w.key(f.name);
  WriteValue(w, v);
}

template <class R, class Inner>
void WriteMember(Writer& w, const R& r, const Embedded<R, Inner>& e) {
  WriteMembers(w, r.*e.member);
}

// The record's members, in table order, into an object the caller opened.
template <Record R>
void WriteMembers(Writer& w, const R& r) {
  std::apply([&](const auto&... f) { (WriteMember(w, r, f), ...); }, jsonFields(Tag<R>{}));
}

template <Record R>
void WriteRecord(Writer& w, const R& r) {
  w.beginObject();
  WriteMembers(w, r);
  w.endObject();
}

template <Record R>
void ReadRecord(Decoder& d, const Value& v, R& r);

// Decodes one value into a field by the reader rules for the field's type.
template <class T>
void ReadValue(Decoder& d, const Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    d.text(v, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    d.integer(v, out);
  } else if constexpr (std::is_same_v<T, std::optional<IntMap>>) {
    d.intMap(v, out);
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    d.textList(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::optional<std::vector<std::string>> list = std::move(out);
    d.textList(v, list);
    out = list ? std::move(*list) : std::vector<std::string>{};
  } else if constexpr (detail::isOptional<T>::value &&
                       detail::isVector<typename T::value_type>::value) {
    // A list of records: null makes it absent; an array replaces it with
    // fresh records, a null element staying empty.
    using Item = typename T::value_type::value_type;
    if (v.kind == Value::Kind::null) {
      out.reset();
      return;
    }
    if (v.kind != Value::Kind::array) {
      d.typeError(v, "array");
      return;
    }
    std::vector<Item> items(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      const Value& item = v.items[i];
      if (item.kind == Value::Kind::null) continue;
      if (item.kind != Value::Kind::object) {
        d.typeError(item, "object");
        continue;
      }
      ReadRecord(d, item, items[i]);
    }
    out = std::move(items);
  } else if constexpr (detail::isVector<T>::value) {
    std::optional<T> list = std::move(out);
    ReadValue(d, v, list);
    out = list ? std::move(*list) : T{};
  } else if constexpr (detail::isOptional<T>::value) {
    using Inner = typename T::value_type;
    d.record(v, out, [](Decoder& dd, const Value& vv, Inner& rr) { ReadRecord(dd, vv, rr); });
  } else {
    static_assert(Record<T>, "a field type the JSON reader does not know");
    ReadRecord(d, v, out);
  }
}

namespace detail {

template <Record R>
void collectNames(std::vector<std::string_view>& names) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& entry) {
          if constexpr (requires { entry.name; }) {
            names.push_back(entry.name);
          } else {
            using Inner = std::remove_cvref_t<decltype(std::declval<R&>().*entry.member)>;
            collectNames<Inner>(names);
          }
        };
        (one(f), ...);
      },
      jsonFields(Tag<R>{}));
}

// Decodes v into the index-th field of the flattened table; index counts down.
template <Record R>
bool readNth(Decoder& d, const Value& v, R& r, std::size_t& index) {
  return std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& entry) {
          if constexpr (requires { entry.name; }) {
            if (index-- != 0) return false;
            ReadValue(d, v, r.*entry.member);
            return true;
          } else {
            return readNth(d, v, r.*entry.member, index);
          }
        };
        return (one(f) || ...);
      },
      jsonFields(Tag<R>{}));
}

}  // namespace detail

// Decodes an object into r by its field table: keys matched exactly, then
// by case folding; other keys skipped; a repeated key decoded again into the
// same field.
template <Record R>
void ReadRecord(Decoder& d, const Value& v, R& r) {
  std::vector<std::string_view> names;
  detail::collectNames<R>(names);
  d.object(v, names, [&](std::size_t i, const Value& value) { detail::readNth(d, value, r, i); });
}

}  // namespace kestrel::link::json

namespace kestrel::link {

// The compact encoding of a record; no trailing line break.
template <json::Record T>
std::string EncodeJSON(const T& record) {
  json::Writer w;
  json::WriteRecord(w, record);
  return w.take();
}

// Decodes an already parsed top-level value into a fresh record. The top
// value must be an object or null.
template <json::Record T>
Result<T> DecodeValue(const json::Value& v) {
  json::Decoder d;
  T record{};
  if (v.kind != json::Value::Kind::null && v.kind != json::Value::Kind::object) {
    d.typeError(v, "object");
  } else {
    json::ReadRecord(d, v, record);
  }
  if (d.error()) return d.error();
  return record;
}

// Decodes a whole file's content (one value, only white space around it).
template <json::Record T>
Result<T> DecodeFile(std::string_view content) {
  auto parsed = json::ParseWhole(content);
  if (!parsed) return parsed.error();
  return DecodeValue<T>(*parsed);
}

}  // namespace kestrel::link
