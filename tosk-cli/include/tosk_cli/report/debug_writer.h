// The debug form of any value the codecs describe (records with `fields()`,
// tagged unions, unit enums, lists, options, maps, keys): a type name beside
// each record, field names, strings quoted with escapes. Two layouts: one
// line ("SendResult { delivered: 1, queued: false, msg_id: 7 }") and the
// multi-line form with four spaces per level and a comma after every item.
//
// The templates are heavy for the large unions: instantiate them in one
// source file and expose plain functions (debug_form.h). Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "tosk_config/quote.h"
#include "tosk_protocol/bytes.h"
#include "tosk_protocol/codec/codec.h"
#include "tosk_protocol/flux.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/signaling/op_id.h"

namespace tosk_cli::report::debug {

// "attach_result" → "AttachResult".
std::string camel_name(std::string_view snake);

// The unqualified name of a type from the compiler's own spelling of it.
std::string_view unqualified(std::string_view qualified);

template <class T>
std::string_view compiler_type_name() {
  // g++: "... compiler_type_name() [with T = ns::Name; std::string_view = ...]"
  constexpr std::string_view sig = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  const auto from = sig.find(key) + key.size();
  const auto to = sig.find_first_of(";]", from);
  return unqualified(sig.substr(from, to - from));
}

// Output under construction: the text and the current nesting depth.
class Out {
 public:
  explicit Out(bool multi_line) : multi_line_(multi_line) {}

  std::string& text() { return text_; }
  std::string take() && { return std::move(text_); }

  // A bracketed group of items: `head` (a name, or empty), then `open`,
  // the items, `close`. `spaced` puts blanks inside the brackets on one
  // line, as a record does.
  class Group {
   public:
    Group(Out& out, std::string_view head, char open, char close, bool spaced)
        : out_(out), close_(close), spaced_(spaced) {
      out_.text_ += head;
      if (!head.empty() && spaced) out_.text_ += ' ';
      out_.text_ += open;
      ++out_.depth_;
    }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Starts one item; write it right after, then call `item_end`.
    void item_begin() {
      if (out_.multi_line_) {
        out_.newline();
      } else {
        out_.text_ += any_ ? ", " : (spaced_ ? " " : "");
      }
      any_ = true;
    }
    void item_end() {
      if (out_.multi_line_) out_.text_ += ',';
    }
    void finish() {
      --out_.depth_;
      if (any_) {
        if (out_.multi_line_) out_.newline();
        else if (spaced_) out_.text_ += ' ';
      }
      out_.text_ += close_;
    }

   private:
    Out& out_;
    char close_;
    bool spaced_;
    bool any_ = false;
  };

 private:
  void newline() {
    text_ += '\n';
    text_.append(static_cast<std::size_t>(depth_) * 4, ' ');
  }

  bool multi_line_;
  int depth_ = 0;
  std::string text_;
};

template <class T>
void write(Out& out, const T& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V>
struct IsTextMap<std::map<std::string, V>> : std::true_type {};
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
concept HasWireName = requires { T::wire_name; };

// `Name(value)`: a newtype, `Some`, a key.
template <class F>
void write_tuple(Out& out, std::string_view name, F&& inner) {
  Out::Group g(out, name, '(', ')', false);
  g.item_begin();
  inner();
  g.item_end();
  g.finish();
}

template <class Range>
void write_list(Out& out, const Range& items) {
  Out::Group g(out, "", '[', ']', false);
  for (const auto& e : items) {
    g.item_begin();
    debug::write(out, e);
    g.item_end();
  }
  g.finish();
}

template <tosk_protocol::Record T>
void write_record(Out& out, std::string_view name, const T& v) {
  if constexpr (std::tuple_size_v<decltype(T::fields())> == 0) {
    out.text() += name;
  } else {
    Out::Group g(out, name, '{', '}', true);
    std::apply(
        [&](const auto&... field) {
          ((g.item_begin(), out.text() += field.name, out.text() += ": ", debug::write(out, v.*(field.ptr)),
            g.item_end()),
           ...);
        },
        T::fields());
    g.finish();
  }
}

template <class A>
void write_alternative(Out& out, const A& a) {
  const std::string name = camel_name(A::wire_name);
  if constexpr (tosk_protocol::codec_detail::UnitAlt<A>) {
    out.text() += name;
  } else if constexpr (tosk_protocol::codec_detail::NewtypeAlt<A>) {
    write_tuple(out, name, [&] { debug::write(out, a.value); });
  } else {
    write_record(out, name, a);
  }
}

}  // namespace detail

template <class T>
void write(Out& out, const T& v) {
  using namespace detail;
  namespace tp = tosk_protocol;
  if constexpr (std::is_same_v<T, bool>) {
    out.text() += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, tp::u128>) {
    out.text() += tp::u128_to_string(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.text() += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.text() += tosk_config::quote(v);
  } else if constexpr (tp::NamedEnum<T>) {
    out.text() += camel_name(tp::Codec<T>::name(v));
  } else if constexpr (std::is_same_v<T, tp::Nick>) {
    write_tuple(out, "Nick", [&] { out.text() += tosk_config::quote(v.str()); });
  } else if constexpr (std::is_same_v<T, tp::Flux>) {
    write_tuple(out, "Flux", [&] { out.text() += tosk_config::quote(v.text); });
  } else if constexpr (std::is_same_v<T, tp::signaling::OpId>) {
    write_tuple(out, "OpId", [&] { out.text() += std::to_string(v.value); });
  } else if constexpr (std::is_same_v<T, tp::PeerKey> || std::is_same_v<T, tp::RendezvousHash> ||
                       std::is_same_v<T, tp::Sig64>) {
    write_tuple(out, compiler_type_name<T>(), [&] { out.text() += tosk_config::quote(tp::hex::encode(v.bytes)); });
  } else if constexpr (IsByteArray<T>::value || IsVector<T>::value) {
    write_list(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out.text() += "None";
    } else {
      write_tuple(out, "Some", [&] { debug::write(out, *v); });
    }
  } else if constexpr (IsTextMap<T>::value) {
    Out::Group g(out, "", '{', '}', false);
    for (const auto& [key, value] : v) {
      g.item_begin();
      out.text() += tosk_config::quote(key);
      out.text() += ": ";
      debug::write(out, value);
      g.item_end();
    }
    g.finish();
  } else if constexpr (requires { typename T::variant_type; }) {
    std::visit([&](const auto& a) { write_alternative(out, a); }, v.value);
  } else if constexpr (tp::Record<T>) {
    if constexpr (HasWireName<T>) {
      write_record(out, camel_name(T::wire_name), v);
    } else if constexpr (requires { T::type_name; }) {
      write_record(out, T::type_name, v);
    } else {
      write_record(out, compiler_type_name<T>(), v);
    }
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

// The whole debug text of `v`.
template <class T>
std::string text_of(const T& v, bool multi_line) {
  Out out(multi_line);
  debug::write(out, v);
  return std::move(out).take();
}

}  // namespace tosk_cli::report::debug
