/*
 * Resolves the per-user folder and the fixed file names inside it from an Env. TOSK_HOME is used
 * as the folder itself, without adding .tosk. Otherwise the folder is HOME with .tosk appended,
 * and with neither variable set it is a .tosk folder relative to the working directory. Every
 * other path is that folder joined with one fixed name.
 */
#include "tosk_config/paths.h"

namespace tosk_config::storage {

fs::path tosk_dir(const Env& env) {
  if (auto home = env.get("TOSK_HOME")) return fs::path(*home);
  if (auto home = env.get("HOME")) return fs::path(*home) / ".tosk";
  return fs::path(".") / ".tosk";
}

fs::path config_path(const Env& env) { return tosk_dir(env) / "config.dat"; }
fs::path contacts_path(const Env& env) { return tosk_dir(env) / "contacts.dat"; }
fs::path credentials_path(const Env& env) { return tosk_dir(env) / "credentials.dat"; }
fs::path identity_path(const Env& env) { return tosk_dir(env) / "identity.dat"; }
fs::path signed_prekey_path(const Env& env) { return tosk_dir(env) / "signed-prekey.dat"; }
fs::path policy_path(const Env& env) { return tosk_dir(env) / "policy.json"; }
fs::path inbox_dir(const Env& env) { return tosk_dir(env) / "inbox"; }
fs::path rooms_dir(const Env& env) { return tosk_dir(env) / "rooms"; }

}  // namespace tosk_config::storage
