// The signing keys bound through POST /nick/bind, and the check of a signed
// board write against them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tosk_protocol/crypto/ed25519.h"

namespace tosk_standin {

class BoundKeys {
 public:
  // The bind body's "signing_pubkey" (64 hex); false when it has none.
  bool bind(std::string_view body);
  // True when one bound key signed the request's signing bytes.
  bool verifies(std::string_view path, std::string_view nick, std::string_view ts, std::string_view nonce,
                std::string_view sig_hex, std::string_view body) const;

 private:
  std::vector<tosk_protocol::crypto::Ed25519Public> keys_;
};

}  // namespace tosk_standin
