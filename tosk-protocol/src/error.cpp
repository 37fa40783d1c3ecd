/*
 * Builds errors from a short code and a chain of messages. message() joins the chain from its last
 * entry back to its first with ": ", so the constructor's message is printed last.
 */
#include "tosk_protocol/error.h"

namespace tosk_protocol {

Error::Error(std::string code, std::string message) : code_(std::move(code)) {
  chain_.push_back(std::move(message));
}

Error Error::internal(std::string message) { return Error("internal", std::move(message)); }

std::string Error::message() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace tosk_protocol
