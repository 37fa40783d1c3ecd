// The environment as the per-user file code sees it. Every function that
// reads a variable takes an `Env`, so tests pass a fixed set of variables
// instead of changing the process environment. Immutable after construction;
// safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tosk_config {

class Env {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  // The real process environment, read afresh at every lookup.
  static const Env& process();

  // Exactly these variables; every other name reads as unset.
  explicit Env(Vars vars) : vars_(std::move(vars)) {}
  static Env fixed(Vars vars) { return Env(std::move(vars)); }

  // The value when the variable is set, an empty one included.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when set and non-empty: the usual meaning of "set".
  std::optional<std::string> get(std::string_view name) const;
  // Set, non-empty and valid UTF-8; anything else counts as unset.
  std::optional<std::string> text(std::string_view name) const;

 private:
  Env() = default;
  std::optional<Vars> vars_;  // none: the process environment
};

}  // namespace tosk_config
