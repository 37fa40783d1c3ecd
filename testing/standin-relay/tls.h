// A throw-away certificate authority for the stand-in's wss: one CA and one
// leaf for the given names, made fresh at every start with OpenSSL. The CA
// goes to a file that clients trust through SSL_CERT_FILE.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tosk_protocol/error.h"

namespace tosk_standin {

struct TestPki {
  std::string leaf_pem;  // the leaf certificate, then the CA
  std::string key_pem;   // the leaf's private key
};

// Writes `dir`/ca.pem and returns the leaf for `names` (IP literals become
// IP entries, anything else a DNS name).
tosk_protocol::Result<TestPki> make_test_pki(const std::filesystem::path& dir,
                                             const std::vector<std::string>& names);

}  // namespace tosk_standin
