/*
 * Reads variables from an injected map when one is held, otherwise from the process environment.
 * get also drops empty values, and text additionally drops non-UTF-8 ones, so each caller chooses
 * how strict to be.
 */
#include "tosk_config/env.h"

#include <cstdlib>

#include "tosk_protocol/codec/reader.h"

namespace tosk_config {

const Env& Env::process() {
  static const Env env;
  return env;
}

std::optional<std::string> Env::raw(std::string_view name) const {
  if (vars_) {
    auto it = vars_->find(name);
    if (it == vars_->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Env::get(std::string_view name) const {
  auto v = raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> Env::text(std::string_view name) const {
  auto v = get(name);
  if (!v || !tosk_protocol::valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace tosk_config
