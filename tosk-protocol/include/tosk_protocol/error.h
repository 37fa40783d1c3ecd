// Error values shared by every component: a snake_case code that clients see
// and a chain of context phrases, innermost first. Plain values; thread-safe to
// copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tosk_protocol {

class Error {
 public:
  // `code` is the snake_case text a client sees ("bad_frame"); `message` the
  // innermost sentence.
  Error(std::string code, std::string message);

  // An error with the generic code "internal".
  static Error internal(std::string message);

  // Wraps the error in one more phrase of what the caller was doing.
  Error&& context(std::string phrase) && {
    chain_.push_back(std::move(phrase));
    return std::move(*this);
  }
  Error& context(std::string phrase) & {
    chain_.push_back(std::move(phrase));
    return *this;
  }

  const std::string& code() const { return code_; }
  // Innermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost sentence alone.
  const std::string& innermost() const { return chain_.front(); }
  // The whole chain, outermost first, joined by ": ".
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string code_;
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message) {
  return std::unexpected(Error(std::move(code), std::move(message)));
}

}  // namespace tosk_protocol
