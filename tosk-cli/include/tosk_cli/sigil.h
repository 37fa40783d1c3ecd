// The shorthand check over the raw arguments: a pasted sign-in key alone
// (`tosk <key>`), a paste that begins as a key but is not a whole one, or a
// direct message (`tosk @nick words...`); everything else goes to the
// grammar. Builds no grammar and reports no error. Pure; thread-safe.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tosk_protocol/crypto/secret.h"

namespace tosk_cli::sigil {

// The key text is "tosk_" and 64 hex digits.
inline constexpr std::size_t sign_in_key_size = 69;

struct Parse {};

struct Dm {
  // The first argument without its "@", byte for byte; checked later.
  std::string nick;
  std::vector<std::string> words;
};

// A copy of the key argument, wiped when dropped.
struct SignInKey {
  tosk_protocol::crypto::Secret<sign_in_key_size> key;
};

// A lone argument that begins with "tosk_" and is no whole key: a key
// pasted short or long, which the grammar would call an unknown verb. No
// copy is kept: it may be most of a key.
struct NotWholeKey {};

using Sigil = std::variant<Parse, Dm, SignInKey, NotWholeKey>;

// The verdict for args (args[0] is the program name). The caller wipes its
// own copy of a key argument once it holds the verdict.
Sigil classify(std::span<const std::string> args);

}  // namespace tosk_cli::sigil
