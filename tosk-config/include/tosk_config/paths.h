// Where the per-user files live. Every path is computed afresh from the
// environment at each call; nothing is cached and nothing is created here.
// Pure functions of their `Env`; thread-safe.
#pragma once

#include <filesystem>

#include "tosk_config/env.h"

namespace tosk_config::storage {

namespace fs = std::filesystem;

// TOSK_HOME when set (used unchanged), else $HOME/.tosk, else ./.tosk.
fs::path tosk_dir(const Env& env = Env::process());

// Files and folders directly inside the home folder.
fs::path config_path(const Env& env = Env::process());          // config.dat
fs::path contacts_path(const Env& env = Env::process());        // contacts.dat
fs::path credentials_path(const Env& env = Env::process());     // credentials.dat
fs::path identity_path(const Env& env = Env::process());        // identity.dat
fs::path signed_prekey_path(const Env& env = Env::process());   // signed-prekey.dat
fs::path policy_path(const Env& env = Env::process());          // policy.json
fs::path inbox_dir(const Env& env = Env::process());            // inbox
fs::path rooms_dir(const Env& env = Env::process());            // rooms

}  // namespace tosk_config::storage
