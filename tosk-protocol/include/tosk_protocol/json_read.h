// Strict typed JSON reading, driven by the same declarations as the binary
// codec (`fields()`, `OneOf`, `EnumNames`). Rules:
//
//   record   an object (members in any order; unknown members are read and
//            dropped; a repeated field fails; every non-optional field must be
//            given) or an array of exactly one value per field, in order
//   option   `null`, absent (in an object), or the value; no other defaults
//   OneOf    externally tagged: "name" for a unit alternative, {"name": value}
//            for any alternative (a unit's value must be `null`)
//   enum     "Name" or {"Name": null}
//
// Error texts name what was found and what was expected ("invalid type: map,
// expected unit"), followed by the line and column. A record's expected text
// is "struct {Name}", or "struct variant {Union}::{Name}" inside a union;
// `JsonName<T>` supplies the name (default: `T::type_name`). Pure functions.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/json_reader.h"

namespace tosk_protocol {

template <class T>
struct JsonRead;

template <class T>
struct JsonName {
  static constexpr std::string_view value = T::type_name;
};

// Reads one complete document: one T, then nothing but whitespace.
template <class T>
JsonResult<T> from_json(std::string_view text) {
  JsonReader r(text);
  auto v = JsonRead<T>::read(r);
  if (!v) return v;
  if (r.peek() != JsonReader::end) return std::unexpected(r.peek_error("trailing characters"));
  return v;
}

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::string_view* names, std::size_t count);

// "unknown variant `{name}`, expected ...", placed after the name.
JsonError unknown_variant(const JsonReader& r, std::string_view name, const std::string_view* names,
                          std::size_t count);

// The value of a unit alternative or enum name in object form: `null` only.
JsonResult<void> read_unit(JsonReader& r);

template <class I>
JsonResult<I> read_integer(JsonReader& r, std::string_view expected) {
  const int c = r.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return std::unexpected(r.invalid_type(expected));
  auto n = r.number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::non_negative:
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n->u);
      break;
    case JsonNumber::Kind::negative:
      if (std::is_signed_v<I> && n->i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        return static_cast<I>(n->i);
      }
      break;
    case JsonNumber::Kind::floating:
      return std::unexpected(r.error(fmt::format("invalid type: {}, expected {}", n->describe(), expected)));
  }
  return std::unexpected(r.error(fmt::format("invalid value: {}, expected {}", n->describe(), expected)));
}

// Calls f(field, index) for the field named `key`; false when none is.
template <class T, class F>
bool with_field_named(std::string_view key, F&& f) {
  bool found = false;
  std::size_t i = 0;
  codec_detail::for_each_field<T>([&](const auto& field) {
    if (!found && field.name == key) {
      found = true;
      f(field, i);
    }
    ++i;
  });
  return found;
}

// What a record is called in errors: "struct IdCard", "struct variant Cmd::Login".
struct Expecting {
  std::string_view kind;   // "struct" or "struct variant"
  std::string_view owner;  // the union, empty for a plain record
  std::string_view name;
  std::string text() const {
    if (owner.empty()) return fmt::format("{} {}", kind, name);
    return fmt::format("{} {}::{}", kind, owner, name);
  }
};

template <class T>
using member_t = codec_detail::member_t<T>;

template <class T>
JsonResult<T> read_record_object(JsonReader& r) {
  constexpr std::size_t n = std::tuple_size_v<decltype(T::fields())>;
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  T out{};
  std::array<bool, n> seen{};
  bool first = true;
  while (true) {
    auto more = r.next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.string();
    if (!key) return std::unexpected(std::move(key.error()));
    std::optional<JsonError> err;
    bool read = false;
    with_field_named<T>(*key, [&](const auto& f, std::size_t i) {
      if (seen[i]) {
        err = r.error(fmt::format("duplicate field `{}`", f.name));
        return;
      }
      if (auto c = r.colon(); !c) {
        err = std::move(c.error());
        return;
      }
      using M = member_t<decltype(out.*(f.ptr))>;
      auto v = JsonRead<M>::read(r);
      if (!v) {
        err = std::move(v.error());
        return;
      }
      out.*(f.ptr) = std::move(*v);
      seen[i] = true;
      read = true;
    });
    if (err) return std::unexpected(std::move(*err));
    if (!read) {
      if (auto c = r.colon(); !c) return std::unexpected(std::move(c.error()));
      if (auto s = r.skip_value(); !s) return std::unexpected(std::move(s.error()));
    }
  }
  r.bump();  // closing brace
  r.leave();
  // Required fields, first missing one in declaration order.
  std::optional<std::string_view> missing;
  std::size_t i = 0;
  codec_detail::for_each_field<T>([&](const auto& f) {
    using M = member_t<decltype(out.*(f.ptr))>;
    if (!missing && !is_optional<M>::value && !seen[i]) missing = f.name;
    ++i;
  });
  if (missing) return std::unexpected(r.error(fmt::format("missing field `{}`", *missing)));
  return out;
}

template <class T>
JsonResult<T> read_record_array(JsonReader& r, const Expecting& expected) {
  constexpr std::size_t n = std::tuple_size_v<decltype(T::fields())>;
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  T out{};
  bool first = true;
  std::size_t count = 0;
  std::optional<JsonError> err;
  codec_detail::for_each_field<T>([&](const auto& f) {
    if (err) return;
    auto more = r.next_element(first);
    if (!more) {
      err = std::move(more.error());
      return;
    }
    if (!*more) {
      r.bump();  // closing bracket
      err = r.error(fmt::format("invalid length {}, expected {} with {} element{}", count, expected.text(), n,
                                n == 1 ? "" : "s"));
      return;
    }
    using M = member_t<decltype(out.*(f.ptr))>;
    auto v = JsonRead<M>::read(r);
    if (!v) {
      err = std::move(v.error());
      return;
    }
    out.*(f.ptr) = std::move(*v);
    ++count;
  });
  if (err) return std::unexpected(std::move(*err));
  if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
  r.leave();
  return out;
}

// A record in either form; `expected` names it in errors.
template <class T>
JsonResult<T> read_record(JsonReader& r, const Expecting& expected) {
  switch (r.peek()) {
    case '{': return read_record_object<T>(r);
    case '[': return read_record_array<T>(r, expected);
    default: return std::unexpected(r.invalid_type(expected.text()));
  }
}

template <class U>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<U, std::uint8_t>) return "u8";
  else if constexpr (std::same_as<U, std::uint16_t>) return "u16";
  else if constexpr (std::same_as<U, std::uint32_t>) return "u32";
  else if constexpr (std::same_as<U, std::uint64_t>) return "u64";
  else if constexpr (std::same_as<U, std::int32_t>) return "i32";
  else return "i64";
}

template <class V, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> alt_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, V>::wire_name...};
}

// Reads the content of alternative I of union T, its name already read.
// `bare` is true for the string form, which only a unit alternative allows.
template <class T, std::size_t I>
JsonResult<T> read_alt(JsonReader& r, bool bare) {
  using A = std::variant_alternative_t<I, typename T::variant_type>;
  T out{};
  if constexpr (codec_detail::UnitAlt<A>) {
    if (!bare) {
      if (auto u = read_unit(r); !u) return std::unexpected(std::move(u.error()));
    }
    out.value.template emplace<I>();
  } else if constexpr (codec_detail::NewtypeAlt<A>) {
    if (bare) return std::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    auto v = JsonRead<member_t<decltype(std::declval<A&>().value)>>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    A a{};
    a.value = std::move(*v);
    out.value.template emplace<I>(std::move(a));
  } else {
    if (bare) return std::unexpected(r.error("invalid type: unit variant, expected struct variant"));
    auto v = read_record<A>(r, Expecting{"struct variant", JsonName<T>::value, JsonName<A>::value});
    if (!v) return std::unexpected(std::move(v.error()));
    out.value.template emplace<I>(std::move(*v));
  }
  return out;
}

template <class T, std::size_t... I>
constexpr auto alt_readers(std::index_sequence<I...>) {
  return std::array<JsonResult<T> (*)(JsonReader&, bool), sizeof...(I)>{&read_alt<T, I>...};
}

// Shared by unions and unit enums: "name" or {"name": content}. `content`
// reads what follows the colon (or, with bare = true, nothing).
template <class R, class Lookup, class Content>
JsonResult<R> read_tagged(JsonReader& r, Lookup&& lookup, Content&& content) {
  const int c = r.peek();
  if (c == '"') {
    auto name = r.string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = lookup(*name);
    if (!index) return std::unexpected(std::move(index.error()));
    return content(*index, true);
  }
  if (c == JsonReader::end) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (c != '{') return std::unexpected(r.peek_error("expected value"));
  if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
  const int k = r.peek();
  if (k == JsonReader::end) return std::unexpected(r.peek_error("EOF while parsing a value"));
  if (k == '}') return std::unexpected(r.peek_error("expected value"));
  if (k != '"') return std::unexpected(r.peek_error("key must be a string"));
  auto name = r.string();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = lookup(*name);
  if (!index) return std::unexpected(std::move(index.error()));
  if (auto col = r.colon(); !col) return std::unexpected(std::move(col.error()));
  auto out = content(*index, false);
  if (!out) return out;
  const int close = r.peek();
  if (close == JsonReader::end) return std::unexpected(r.error("EOF while parsing an object"));
  // Exactly one member: a second one is refused like any other stray byte.
  if (close != '}') return std::unexpected(r.error("expected value"));
  r.bump();
  r.leave();
  return out;
}

}  // namespace json_detail

// ---- scalars ---------------------------------------------------------------

template <>
struct JsonRead<bool> {
  static JsonResult<bool> read(JsonReader& r) {
    const int c = r.peek();
    if (c == 't' || c == 'f') {
      auto l = r.literal(c == 't' ? "true" : "false");
      if (!l) return std::unexpected(std::move(l.error()));
      return c == 't';
    }
    return std::unexpected(r.invalid_type("a boolean"));
  }
};

template <class I>
  requires(std::same_as<I, std::uint8_t> || std::same_as<I, std::uint16_t> || std::same_as<I, std::uint32_t> ||
           std::same_as<I, std::uint64_t> || std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t>)
struct JsonRead<I> {
  static JsonResult<I> read(JsonReader& r) {
    return json_detail::read_integer<I>(r, json_detail::integer_name<I>());
  }
};

template <>
struct JsonRead<std::string> {
  static JsonResult<std::string> read(JsonReader& r) {
    if (r.peek() == '"') return r.string();
    return std::unexpected(r.invalid_type("a string"));
  }
};

// ---- containers ------------------------------------------------------------

template <class T>
struct JsonRead<std::optional<T>> {
  static JsonResult<std::optional<T>> read(JsonReader& r) {
    if (r.peek() == 'n') {
      if (auto l = r.literal("null"); !l) return std::unexpected(std::move(l.error()));
      return std::optional<T>{};
    }
    auto v = JsonRead<T>::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// An object of string keys; a repeated key fails rather than letting the
// last one win.
template <class V>
struct JsonRead<std::map<std::string, V>> {
  static JsonResult<std::map<std::string, V>> read(JsonReader& r) {
    if (r.peek() != '{') return std::unexpected(r.invalid_type("a map"));
    if (auto e = r.enter(); !e) return std::unexpected(std::move(e.error()));
    std::map<std::string, V> out;
    bool first = true;
    while (true) {
      auto more = r.next_key(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto key = r.string();
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto c = r.colon(); !c) return std::unexpected(std::move(c.error()));
      auto v = JsonRead<V>::read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      if (out.contains(*key)) return std::unexpected(r.error(fmt::format("duplicate key `{}`", *key)));
      out.emplace(std::move(*key), std::move(*v));
    }
    r.bump();  // closing brace
    r.leave();
    return out;
  }
};

// ---- records ---------------------------------------------------------------

template <Record T>
struct JsonRead<T> {
  static JsonResult<T> read(JsonReader& r) {
    return json_detail::read_record<T>(r, json_detail::Expecting{"struct", {}, JsonName<T>::value});
  }
};

// ---- unit enums ------------------------------------------------------------

template <NamedEnum E>
struct JsonRead<E> {
  static JsonResult<E> read(JsonReader& r) {
    constexpr auto& names = EnumNames<E>::names;
    auto lookup = [&](std::string_view name) -> JsonResult<std::size_t> {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      return std::unexpected(json_detail::unknown_variant(r, name, names.data(), names.size()));
    };
    auto content = [&](std::size_t index, bool bare) -> JsonResult<E> {
      if (!bare) {
        if (auto u = json_detail::read_unit(r); !u) return std::unexpected(std::move(u.error()));
      }
      return static_cast<E>(index);
    };
    return json_detail::read_tagged<E>(r, lookup, content);
  }
};

// ---- tagged unions ---------------------------------------------------------

template <class T>
  requires requires { typename T::variant_type; }
struct JsonRead<T> {
  using V = typename T::variant_type;
  static constexpr auto names = json_detail::alt_names<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  static constexpr auto readers = json_detail::alt_readers<T>(std::make_index_sequence<std::variant_size_v<V>>{});

  static JsonResult<T> read(JsonReader& r) {
    auto lookup = [&](std::string_view name) -> JsonResult<std::size_t> {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
      }
      return std::unexpected(json_detail::unknown_variant(r, name, names.data(), names.size()));
    };
    auto content = [&](std::size_t index, bool bare) { return readers[index](r, bare); };
    return json_detail::read_tagged<T>(r, lookup, content);
  }
};

}  // namespace tosk_protocol
