// SecretText: a text secret (a pasted sign-in key) whose bytes are wiped when
// it goes away. Move-only like Secret<N>; a moved-from value is empty. Never
// log it or put it in an Error. Not thread-safe; a value type.
#pragma once

#include <string>
#include <string_view>

#include "tosk_protocol/crypto/secret.h"

namespace tosk_protocol::crypto {

class SecretText {
 public:
  SecretText() = default;
  // Copies the text in; the caller wipes its own copy.
  explicit SecretText(std::string_view text) : text_(text) {}

  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = std::move(o.text_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Zeroes the whole buffer, including bytes past the end a short string
  // keeps inline, then empties it.
  void wipe() noexcept {
    if (text_.capacity() > 0) secret_detail::wipe(text_.data(), text_.capacity());
    text_.clear();
  }

  // Constant-time comparison is not needed for this text's uses; plain
  // equality lets a parsed command line be compared in tests.
  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

}  // namespace tosk_protocol::crypto
