// The schema-driven codecs. A record declares its fields once, in declaration
// order, through a static `fields()` returning a tuple of `Field`s; a tagged
// union derives from `OneOf<Alts...>`; a plain unit enum specialises
// `EnumNames`. From that one declaration `Codec<T>` derives all three forms:
//
//   binary      compact binary encoding (`encode`, `decode`)
//   JSON text   compact JSON, members in declaration order (`to_json_text`)
//   JSON value  a document tree whose objects sort their members by key and
//               whose numbers hold at most 64 bits (`to_json_value`)
//
// Types with their own rules (a nick that validates, a key printed as hex)
// specialise `Codec<T>` with the same four static members. All functions are
// pure and thread-safe.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/decode_errc.h"
#include "tosk_protocol/codec/json_text.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/codec/writer.h"
#include "tosk_protocol/error.h"

namespace tosk_protocol {

using Json = nlohmann::json;

// "number out of range": the value form holds integers of at most 64 bits.
Error number_out_of_range();

// One declared field: its JSON name and where it lives in the record.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*ptr;
};
template <class T, class M>
Field(std::string_view, M T::*) -> Field<T, M>;

// Names of a unit enum's variants by index (their JSON strings).
template <class E>
struct EnumNames;

template <class T>
struct Codec;

template <class T>
concept Record = requires { T::fields(); };

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// A tagged union. Each alternative names itself with `wire_name` and has one
// of three shapes: a record (`fields()`; JSON {"name":{...}}), a unit
// (`static constexpr bool unit = true`; JSON "name"), or a newtype
// (`static constexpr bool newtype = true` and a member `value`; JSON
// {"name":value}). The binary form is the index as a u32 varint, then the
// content.
template <class... Alts>
struct OneOf {
  using variant_type = std::variant<Alts...>;
  variant_type value;

  OneOf() = default;
  // Built in place by type: the variant's converting constructor would weigh
  // every alternative as a candidate at each use.
  template <class A>
    requires(std::is_same_v<std::remove_cvref_t<A>, Alts> || ...)
  OneOf(A&& a)  // NOLINT: implicit by design
      : value(std::in_place_type<std::remove_cvref_t<A>>, std::forward<A>(a)) {}

  std::size_t index() const { return value.index(); }
  std::string_view wire_name() const {
    return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::wire_name; }, value);
  }
  template <class A>
  bool is() const { return std::holds_alternative<A>(value); }
  template <class A>
  const A* get_if() const { return std::get_if<A>(&value); }
  template <class A>
  A* get_if() { return std::get_if<A>(&value); }

  friend bool operator==(const OneOf&, const OneOf&) = default;
};

// A large tagged union declares its copy, move, destruction and equality with
// TOSK_ONE_OF_OUT_OF_LINE and defines them in its own source file with
// TOSK_ONE_OF_OUT_OF_LINE_DEFINE. libstdc++ builds a variant's special
// members from recursive templates whose cost grows with the square of the
// number of alternatives; this way they are compiled once rather than in
// every file that passes such a value around.
#define TOSK_ONE_OF_OUT_OF_LINE(T) \
  T();                             \
  T(const T&);                     \
  T(T&&) noexcept;                 \
  T& operator=(const T&);          \
  T& operator=(T&&) noexcept;      \
  ~T();                            \
  friend bool operator==(const T&, const T&)

#define TOSK_ONE_OF_OUT_OF_LINE_DEFINE(T)   \
  T::T() = default;                         \
  T::T(const T&) = default;                 \
  T::T(T&&) noexcept = default;             \
  T& T::operator=(const T&) = default;      \
  T& T::operator=(T&&) noexcept = default;  \
  T::~T() = default;                        \
  bool operator==(const T& a, const T& b) { return a.value == b.value; }

// ---- free entry points ------------------------------------------------------

template <class T>
void encode_into(Bytes& out, const T& v) {
  Writer w(out);
  Codec<T>::encode(w, v);
}

template <class T>
Bytes encode(const T& v) {
  Bytes out;
  encode_into(out, v);
  return out;
}

// Decodes one T from the front of `in`; trailing bytes are ignored.
template <class T>
Decoded<T> decode(ByteView in) {
  Reader r(in);
  return Codec<T>::decode(r);
}

template <class T>
void write_json_text(std::string& out, const T& v) {
  JsonText j(out);
  Codec<T>::json(j, v);
}

template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  write_json_text(out, v);
  return out;
}

template <class T>
Result<Json> to_json_value(const T& v) {
  return Codec<T>::value(v);
}

// Prints a JSON value compactly (members as the tree orders them). Invalid
// UTF-8 is replaced rather than thrown on.
std::string dump_json(const Json& v);

// ---- scalars ---------------------------------------------------------------

template <>
struct Codec<bool> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, bool v) { w.boolean(v); }
  static Decoded<bool> decode(Reader& r) { return r.boolean(); }
  static void json(JsonText& j, bool v) { j.boolean(v); }
  static Result<Json> value(bool v) { return Json(v); }
};

template <>
struct Codec<std::uint8_t> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, std::uint8_t v) { w.u8(v); }
  static Decoded<std::uint8_t> decode(Reader& r) { return r.u8(); }
  static void json(JsonText& j, std::uint8_t v) { j.u64(v); }
  static Result<Json> value(std::uint8_t v) { return Json(v); }
};

template <class U>
  requires(std::same_as<U, std::uint16_t> || std::same_as<U, std::uint32_t> ||
           std::same_as<U, std::uint64_t>)
struct Codec<U> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, U v) { w.varint(v); }
  static Decoded<U> decode(Reader& r) {
    auto v = r.varint(sizeof(U) * 8);
    if (!v) return std::unexpected(v.error());
    return static_cast<U>(*v);
  }
  static void json(JsonText& j, U v) { j.u64(v); }
  static Result<Json> value(U v) { return Json(static_cast<std::uint64_t>(v)); }
};

template <class S>
  requires(std::same_as<S, std::int32_t> || std::same_as<S, std::int64_t>)
struct Codec<S> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, S v) { w.zigzag(v); }
  static Decoded<S> decode(Reader& r) {
    auto v = r.zigzag(sizeof(S) * 8);
    if (!v) return std::unexpected(v.error());
    return static_cast<S>(*v);
  }
  static void json(JsonText& j, S v) { j.i64(v); }
  static Result<Json> value(S v) { return Json(static_cast<std::int64_t>(v)); }
};

template <>
struct Codec<u128> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, u128 v) { w.varint128(v); }
  static Decoded<u128> decode(Reader& r) { return r.varint128(); }
  static void json(JsonText& j, u128 v) { j.u128(v); }
  static Result<Json> value(u128 v) {
    if (v > std::numeric_limits<std::uint64_t>::max()) return std::unexpected(number_out_of_range());
    return Json(static_cast<std::uint64_t>(v));
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const std::string& v) { w.text(v); }
  static Decoded<std::string> decode(Reader& r) { return r.text(); }
  static void json(JsonText& j, const std::string& v) { j.string(v); }
  static Result<Json> value(const std::string& v) { return Json(v); }
};

// Fixed-size byte arrays: the bytes alone, no length.
template <std::size_t N>
struct Codec<ByteArray<N>> {
  static constexpr std::size_t min_size = N;
  static void encode(Writer& w, const ByteArray<N>& v) { w.raw(v); }
  static Decoded<ByteArray<N>> decode(Reader& r) {
    auto b = r.raw(N);
    if (!b) return std::unexpected(b.error());
    ByteArray<N> out;
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  static void json(JsonText& j, const ByteArray<N>& v) {
    j.ch('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i) j.ch(',');
      j.u64(v[i]);
    }
    j.ch(']');
  }
  static Result<Json> value(const ByteArray<N>& v) {
    Json a = Json::array();
    for (auto b : v) a.push_back(b);
    return a;
  }
};

// ---- containers ------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::encode(w, *v);
  }
  static Decoded<std::optional<T>> decode(Reader& r) {
    auto tag = r.option_tag();
    if (!tag) return std::unexpected(tag.error());
    if (!*tag) return std::optional<T>{};
    auto v = Codec<T>::decode(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }
  static void json(JsonText& j, const std::optional<T>& v) {
    if (v) Codec<T>::json(j, *v);
    else j.null();
  }
  static Result<Json> value(const std::optional<T>& v) {
    if (!v) return Json(nullptr);
    return Codec<T>::value(*v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const std::vector<T>& v) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      w.bytes(v);
    } else {
      w.varint(v.size());
      for (const auto& e : v) Codec<T>::encode(w, e);
    }
  }
  static Decoded<std::vector<T>> decode(Reader& r) {
    if constexpr (std::same_as<T, std::uint8_t>) {
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      return std::vector<T>(b->begin(), b->end());
    } else {
      auto n = r.count(Codec<T>::min_size);
      if (!n) return std::unexpected(n.error());
      std::vector<T> out;
      out.reserve(Reader::reserve_hint(*n, sizeof(T)));
      for (std::size_t i = 0; i < *n; ++i) {
        auto e = Codec<T>::decode(r);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
      }
      return out;
    }
  }
  static void json(JsonText& j, const std::vector<T>& v) {
    j.ch('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) j.ch(',');
      first = false;
      Codec<T>::json(j, e);
    }
    j.ch(']');
  }
  static Result<Json> value(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& e : v) {
      auto x = Codec<T>::value(e);
      if (!x) return std::unexpected(std::move(x.error()));
      a.push_back(std::move(*x));
    }
    return a;
  }
};

// Ordered maps with text keys: entries ascending by key; JSON objects.
template <class V>
struct Codec<std::map<std::string, V>> {
  using M = std::map<std::string, V>;
  static constexpr std::size_t min_size = 1;
  static void encode(Writer& w, const M& m) {
    w.varint(m.size());
    for (const auto& [k, v] : m) {
      w.text(k);
      Codec<V>::encode(w, v);
    }
  }
  static Decoded<M> decode(Reader& r) {
    auto n = r.count(1 + Codec<V>::min_size);
    if (!n) return std::unexpected(n.error());
    M out;
    for (std::size_t i = 0; i < *n; ++i) {
      auto k = r.text();
      if (!k) return std::unexpected(k.error());
      auto v = Codec<V>::decode(r);
      if (!v) return std::unexpected(v.error());
      out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
  }
  static void json(JsonText& j, const M& m) {
    j.ch('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) j.ch(',');
      first = false;
      j.key(k);
      Codec<V>::json(j, v);
    }
    j.ch('}');
  }
  static Result<Json> value(const M& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) {
      auto x = Codec<V>::value(v);
      if (!x) return std::unexpected(std::move(x.error()));
      o[k] = std::move(*x);
    }
    return o;
  }
};

// ---- unit enums ------------------------------------------------------------

template <NamedEnum E>
struct Codec<E> {
  static constexpr std::size_t min_size = 1;
  static constexpr std::size_t count = EnumNames<E>::names.size();
  static void encode(Writer& w, E v) { w.varint(static_cast<std::uint32_t>(v)); }
  static Decoded<E> decode(Reader& r) {
    auto i = r.varint(32);
    if (!i) return std::unexpected(i.error());
    if (*i >= count) return std::unexpected(DecodeErrc::invalid_value);
    return static_cast<E>(*i);
  }
  static std::string_view name(E v) { return EnumNames<E>::names[static_cast<std::size_t>(v)]; }
  static void json(JsonText& j, E v) { j.string(name(v)); }
  static Result<Json> value(E v) { return Json(std::string(name(v))); }
};

// ---- records ---------------------------------------------------------------

namespace codec_detail {

template <class T, class F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, T::fields());
}

template <class T>
using member_t = std::remove_cvref_t<decltype(std::declval<T>())>;

}  // namespace codec_detail

namespace codec_detail {

// The fewest bytes a record can take: the sum over its fields. Lists of
// records check hostile counts against it before reserving anything.
template <class T>
constexpr std::size_t record_min_size() {
  return std::apply(
      [](const auto&... f) {
        return (std::size_t{0} + ... +
                Codec<member_t<decltype(std::declval<const T&>().*(f.ptr))>>::min_size);
      },
      T::fields());
}

}  // namespace codec_detail

template <Record T>
struct Codec<T> {
  static constexpr std::size_t min_size = codec_detail::record_min_size<T>();

  static void encode(Writer& w, const T& v) {
    codec_detail::for_each_field<T>([&](const auto& f) {
      using M = codec_detail::member_t<decltype(v.*(f.ptr))>;
      Codec<M>::encode(w, v.*(f.ptr));
    });
  }

  static Decoded<T> decode(Reader& r) {
    T out{};
    DecodeErrc err{};
    bool ok = true;
    codec_detail::for_each_field<T>([&](const auto& f) {
      if (!ok) return;
      using M = codec_detail::member_t<decltype(out.*(f.ptr))>;
      auto x = Codec<M>::decode(r);
      if (!x) {
        ok = false;
        err = x.error();
        return;
      }
      out.*(f.ptr) = std::move(*x);
    });
    if (!ok) return std::unexpected(err);
    return out;
  }

  // The fields as JSON object members, without braces.
  static void json_members(JsonText& j, const T& v) {
    bool first = true;
    codec_detail::for_each_field<T>([&](const auto& f) {
      using M = codec_detail::member_t<decltype(v.*(f.ptr))>;
      if (!first) j.ch(',');
      first = false;
      j.key(f.name);
      Codec<M>::json(j, v.*(f.ptr));
    });
  }

  static void json(JsonText& j, const T& v) {
    j.ch('{');
    json_members(j, v);
    j.ch('}');
  }

  static Result<Json> value(const T& v) {
    Json o = Json::object();
    std::optional<Error> err;
    codec_detail::for_each_field<T>([&](const auto& f) {
      if (err) return;
      using M = codec_detail::member_t<decltype(v.*(f.ptr))>;
      auto x = Codec<M>::value(v.*(f.ptr));
      if (!x) {
        err = std::move(x.error());
        return;
      }
      o[std::string(f.name)] = std::move(*x);
    });
    if (err) return std::unexpected(std::move(*err));
    return o;
  }
};

// ---- tagged unions ---------------------------------------------------------

namespace codec_detail {

template <class A>
concept UnitAlt = requires { A::unit; } && A::unit;
template <class A>
concept NewtypeAlt = requires { A::newtype; } && A::newtype;

template <class A>
void encode_alt(Writer& w, const A& a) {
  if constexpr (UnitAlt<A>) {
  } else if constexpr (NewtypeAlt<A>) {
    Codec<member_t<decltype(a.value)>>::encode(w, a.value);
  } else {
    Codec<A>::encode(w, a);
  }
}

template <class A>
Decoded<A> decode_alt(Reader& r) {
  if constexpr (UnitAlt<A>) {
    return A{};
  } else if constexpr (NewtypeAlt<A>) {
    auto v = Codec<member_t<decltype(std::declval<A&>().value)>>::decode(r);
    if (!v) return std::unexpected(v.error());
    A a{};
    a.value = std::move(*v);
    return a;
  } else {
    return Codec<A>::decode(r);
  }
}

template <class A>
void json_alt(JsonText& j, const A& a) {
  if constexpr (UnitAlt<A>) {
    j.string(A::wire_name);
  } else {
    j.ch('{');
    j.key(A::wire_name);
    if constexpr (NewtypeAlt<A>) Codec<member_t<decltype(a.value)>>::json(j, a.value);
    else Codec<A>::json(j, a);
    j.ch('}');
  }
}

template <class A>
Result<Json> value_alt(const A& a) {
  if constexpr (UnitAlt<A>) {
    return Json(std::string(A::wire_name));
  } else {
    Result<Json> inner = [&] {
      if constexpr (NewtypeAlt<A>) return Codec<member_t<decltype(a.value)>>::value(a.value);
      else return Codec<A>::value(a);
    }();
    if (!inner) return inner;
    Json o = Json::object();
    o[std::string(A::wire_name)] = std::move(*inner);
    return o;
  }
}

template <class V, std::size_t I = 0>
Decoded<V> decode_variant(Reader& r, std::size_t index) {
  if constexpr (I == std::variant_size_v<V>) {
    return std::unexpected(DecodeErrc::invalid_value);
  } else {
    if (index != I) return decode_variant<V, I + 1>(r, index);
    auto a = decode_alt<std::variant_alternative_t<I, V>>(r);
    if (!a) return std::unexpected(a.error());
    return V(std::in_place_index<I>, std::move(*a));
  }
}

}  // namespace codec_detail

// The codec of any tagged union; `Codec<T>` of a union is this, unless the
// union compiles it once out of line (TOSK_CODEC_OUT_OF_LINE below).
template <class T>
struct OneOfCodec {
  using V = typename T::variant_type;
  static constexpr std::size_t min_size = 1;
  static constexpr std::size_t count = std::variant_size_v<V>;

  static void encode(Writer& w, const T& t) {
    w.varint(static_cast<std::uint32_t>(t.value.index()));
    std::visit([&](const auto& a) { codec_detail::encode_alt(w, a); }, t.value);
  }
  static Decoded<T> decode(Reader& r) {
    auto i = r.varint(32);
    if (!i) return std::unexpected(i.error());
    if (*i >= count) return std::unexpected(DecodeErrc::invalid_value);
    auto v = codec_detail::decode_variant<V>(r, static_cast<std::size_t>(*i));
    if (!v) return std::unexpected(v.error());
    T out{};
    out.value = std::move(*v);
    return out;
  }
  static void json(JsonText& j, const T& t) {
    std::visit([&](const auto& a) { codec_detail::json_alt(j, a); }, t.value);
  }
  static Result<Json> value(const T& t) {
    return std::visit([&](const auto& a) { return codec_detail::value_alt(a); }, t.value);
  }
};

template <class T>
  requires requires { typename T::variant_type; }
struct Codec<T> : OneOfCodec<T> {};

// A large tagged union declares its codec with TOSK_CODEC_OUT_OF_LINE right
// after its definition and defines it in its own source file with
// TOSK_CODEC_OUT_OF_LINE_DEFINE. Instantiating the codec of every alternative
// is the costliest template work in the tree; this way each file that
// encodes or decodes such a union calls four compiled functions instead.
#define TOSK_CODEC_OUT_OF_LINE(T)                                    \
  template <>                                                        \
  struct Codec<T> {                                                  \
    static constexpr std::size_t min_size = 1;                       \
    static void encode(Writer& w, const T& v);                       \
    static Decoded<T> decode(Reader& r);                             \
    static void json(JsonText& j, const T& v);                       \
    static Result<Json> value(const T& v);                           \
  }

#define TOSK_CODEC_OUT_OF_LINE_DEFINE(T)                                                 \
  void Codec<T>::encode(Writer& w, const T& v) { OneOfCodec<T>::encode(w, v); }          \
  Decoded<T> Codec<T>::decode(Reader& r) { return OneOfCodec<T>::decode(r); }            \
  void Codec<T>::json(JsonText& j, const T& v) { OneOfCodec<T>::json(j, v); }            \
  Result<Json> Codec<T>::value(const T& v) { return OneOfCodec<T>::value(v); }

}  // namespace tosk_protocol
