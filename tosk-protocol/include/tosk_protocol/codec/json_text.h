// The compact JSON text writer: escapes and numbers exactly as the local
// protocol prints them. Appends to a caller-owned string; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tosk_protocol/bytes.h"

namespace tosk_protocol {

// Appends `s` as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r as
// two-character escapes, other controls as \u00xx; everything else verbatim.
void json_escape(std::string& out, std::string_view s);

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void ch(char c) { out_.push_back(c); }
  void string(std::string_view s) { json_escape(out_, s); }
  void key(std::string_view k) {
    json_escape(out_, k);
    out_.push_back(':');
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(tosk_protocol::u128 v) { out_.append(u128_to_string(v)); }
  void boolean(bool v) { out_.append(v ? "true" : "false"); }
  void null() { out_.append("null"); }

  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

}  // namespace tosk_protocol
