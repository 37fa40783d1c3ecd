/*
 * Checks how the home folder and its files are resolved from an environment. Table cases go
 * through an injected Env, fixed file names sit under a given TOSK_HOME, and one test reads the
 * real process environment. The last test shows how Env reports set, empty and non-text values.
 */
#include "tosk_config/paths.h"

#include <gtest/gtest.h>

namespace tosk_config::storage {
namespace {

TEST(Paths, HomeFolderFollowsTheEnvironment) {
  struct Case {
    Env::Vars vars;
    std::string want;
  };
  // TOSK_HOME wins when it is set and non-empty, and it is taken verbatim, trailing slash
  // included. Otherwise the folder is HOME plus "/.tosk". With HOME empty or absent it falls back
  // to the relative "./.tosk".
  const Case cases[] = {
      {{{"TOSK_HOME", "/t/custom"}, {"HOME", "/h"}}, "/t/custom"},
      {{{"TOSK_HOME", "/t/custom/"}, {"HOME", "/h"}}, "/t/custom/"},  // used unchanged
      {{{"TOSK_HOME", ""}, {"HOME", "/h"}}, "/h/.tosk"},              // empty counts as unset
      {{{"HOME", "/h"}}, "/h/.tosk"},
      {{{"HOME", ""}}, "./.tosk"},
      {{}, "./.tosk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tosk_dir(Env(c.vars)).string(), c.want);
  }
}

TEST(Paths, FilesSitDirectlyInTheHomeFolder) {
  const Env env = Env::fixed({{"TOSK_HOME", "/t"}});
  EXPECT_EQ(config_path(env), "/t/config.dat");
  EXPECT_EQ(contacts_path(env), "/t/contacts.dat");
  EXPECT_EQ(credentials_path(env), "/t/credentials.dat");
  EXPECT_EQ(identity_path(env), "/t/identity.dat");
  EXPECT_EQ(signed_prekey_path(env), "/t/signed-prekey.dat");
  EXPECT_EQ(policy_path(env), "/t/policy.json");
  EXPECT_EQ(inbox_dir(env), "/t/inbox");
  EXPECT_EQ(rooms_dir(env), "/t/rooms");
}

TEST(Paths, ProcessEnvironmentIsReadAtEachCall) {
  // Only this test touches the real environment; it restores it.
  const char* old = std::getenv("TOSK_HOME");
  // setenv may replace the string that getenv's pointer refers to, so the old value is copied
  // first and the restore uses the copy.
  const std::string saved = old ? old : "";
  ::setenv("TOSK_HOME", "/first", 1);
  // tosk_dir() with no Env reads the process environment at each call, so the second setenv must
  // show at once.
  EXPECT_EQ(tosk_dir(), "/first");
  ::setenv("TOSK_HOME", "/second", 1);
  EXPECT_EQ(tosk_dir(), "/second");
  if (old) ::setenv("TOSK_HOME", saved.c_str(), 1);
  else ::unsetenv("TOSK_HOME");
}

TEST(Env, SetEmptyAndInvalidUnicode) {
  const Env env = Env::fixed({{"A", "x"}, {"E", ""}, {"BAD", "\xff\xfe"}});
  // raw keeps an empty value as set, while get treats it as absent. get still returns bytes that
  // text refuses as non-text. raw of an unset name is nullopt.
  EXPECT_EQ(env.raw("E"), "");
  EXPECT_EQ(env.get("E"), std::nullopt);
  EXPECT_EQ(env.get("A"), "x");
  EXPECT_EQ(env.get("BAD"), "\xff\xfe");
  EXPECT_EQ(env.text("BAD"), std::nullopt);
  EXPECT_EQ(env.raw("MISSING"), std::nullopt);
}

}  // namespace
}  // namespace tosk_config::storage
