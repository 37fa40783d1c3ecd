/*
 * Checks the discovery file that tells readers where the daemon's cockpit listens. It covers where
 * the file lives under the tosk home, the compact JSON that write_discovery produces with
 * owner-only permissions, and the strict parsing rules of from_json. It also covers the
 * bind-failure record that shares the same file. Each test works in a fresh TempHome and
 * round-trips through the write_* functions and either storage::read_file or the read_* functions.
 * A discovery record and a bind-failure record overwrite one another, and each reader refuses the
 * other's form.
 */
#include "tosk_platform/discovery.h"

#include <gtest/gtest.h>

#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_config/testing/temp_home.h"

namespace tosk_platform::discovery {
namespace {

using tosk_config::testing::mode_of;
using tosk_config::testing::TempHome;
namespace storage = tosk_config::storage;

TEST(Discovery, PathIsBesideTheSettings) {
  // TOSK_HOME is used as the folder itself, while HOME gets ".tosk" appended. So "/t" gives
  // "/t/http.json" and "/h" gives "/h/.tosk/http.json".
  EXPECT_EQ(discovery_path(Env::fixed({{"TOSK_HOME", "/t"}})), "/t/http.json");
  EXPECT_EQ(discovery_path(Env::fixed({{"HOME", "/h"}})), "/h/.tosk/http.json");
}

TEST(Discovery, WrittenCompactWithPortFirst) {
  TempHome home;
  const Env env = home.env();
  // The token holds a quote and a backslash so the expected bytes below show that they are escaped
  // as \" and \\.
  ASSERT_TRUE(write_discovery(7737, "tok\"en\\", env));
  const auto bytes = storage::read_file(discovery_path(env));
  ASSERT_TRUE(bytes);
  // The expected bytes have no whitespace and no trailing newline, and the port key comes before
  // the token key.
  EXPECT_EQ(tosk_protocol::as_chars(*bytes), R"({"port":7737,"token":"tok\"en\\"})");
  // The file is readable only by its owner, and the home folder it was created in is owner-only
  // too.
  EXPECT_EQ(mode_of(discovery_path(env)), 0600u);
  EXPECT_EQ(mode_of(storage::tosk_dir(env)), 0700u);
  EXPECT_EQ(read_discovery(env), (Discovery{7737, "tok\"en\\"}));
}

TEST(Discovery, ReadingRules) {
  struct Case {
    std::string_view text;
    std::optional<Discovery> want;
    std::string_view error = {};
  };
  const Case cases[] = {
      {R"({"port":1,"token":"t"})", Discovery{1, "t"}},
      {R"({"token":"t","port":65535})", Discovery{65535, "t"}},
      {R"({"port":0,"token":"t","extra":{"port":9,"token":[1]}})", Discovery{0, "t"}},
      {" {\"port\":1,\"token\":\"t\"}\n", Discovery{1, "t"}},
      {R"([5,"t"])", Discovery{5, "t"}},
      {R"({"port":1,"token":"\u00e9\n"})", Discovery{1, "\xc3\xa9\n"}},
      {R"({"port":1})", std::nullopt, "missing field `token`"},
      {R"({"token":"t"})", std::nullopt, "missing field `port`"},
      {R"({"port":1,"port":2,"token":"t"})", std::nullopt, "duplicate field `port`"},
      {R"({"port":1,"token":"a","token":"b"})", std::nullopt, "duplicate field `token`"},
      {R"({"port":65536,"token":"t"})", std::nullopt},
      {R"({"port":-1,"token":"t"})", std::nullopt},
      {R"({"port":1.0,"token":"t"})", std::nullopt},
      {R"({"port":"1","token":"t"})", std::nullopt},
      {R"({"port":1,"token":null})", std::nullopt},
      {R"({"port":1,"token":"t"} x)", std::nullopt},
      {R"({"port":1,"token":"t"}{})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"([5,"t",1])", std::nullopt},
      {R"("x")", std::nullopt},
      {"", std::nullopt},
      {"{\"port\":1,\"token\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      // A case with an empty error only has to fail; its message is compared only when one is
      // given.
      if (!got && !c.error.empty()) {
        EXPECT_EQ(got.error().message(), c.error) << c.text;
      }
    }
  }
}

TEST(Discovery, MissingOrInvalidFileReadsAsNothing) {
  TempHome home;
  const Env env = home.env();
  EXPECT_EQ(read_discovery(env), std::nullopt);
  // A file that lacks the token reads as nothing, exactly like a missing file, rather than as an
  // error.
  ASSERT_TRUE(storage::write_file(discovery_path(env), std::string_view(R"({"port":1})"), env));
  EXPECT_EQ(read_discovery(env), std::nullopt);
  // A trailing newline after the object is accepted when reading from disk.
  ASSERT_TRUE(storage::write_file(discovery_path(env), std::string_view("{\"port\":1,\"token\":\"t\"}\n"), env));
  EXPECT_EQ(read_discovery(env), (Discovery{1, "t"}));
}

// A daemon whose cockpit could not listen says so in the same file, in a
// form no reader of the discovery takes for a cockpit.
TEST(Discovery, ABindFailureIsNoCockpitAndSaysWhy) {
  TempHome home;
  const Env env = home.env();
  // The fields are the port that was wanted, whether it was already taken, and the system's error
  // text.
  const BindFailure failed{7737, true, "Address already in use"};
  ASSERT_TRUE(write_bind_failure(failed, env));
  const auto bytes = storage::read_file(discovery_path(env));
  ASSERT_TRUE(bytes);
  // This form has no token key, which is what keeps read_discovery from taking it for a cockpit.
  EXPECT_EQ(tosk_protocol::as_chars(*bytes), R"({"port":7737,"port_taken":true,"bind_error":"Address already in use"})");
  EXPECT_EQ(mode_of(discovery_path(env)), 0600u);
  EXPECT_EQ(read_bind_failure(env), failed);
  EXPECT_EQ(read_discovery(env), std::nullopt);
  // A later discovery write replaces the failure record, so the failure no longer reads back.
  ASSERT_TRUE(write_discovery(7737, "t", env));
  EXPECT_EQ(read_bind_failure(env), std::nullopt);

  struct Case {
    std::string_view text;
    std::optional<BindFailure> want;
  };
  // Key order is free and unknown keys such as pid are ignored. A token key turns the record into
  // a discovery rather than a failure. A missing bind_error, a non-boolean port_taken, a port
  // above 65535, trailing text and the array form are all refused, so unlike from_json there is no
  // positional form.
  const Case cases[] = {
      {R"({"bind_error":"x","port":80,"port_taken":false,"pid":1})", BindFailure{80, false, "x"}},
      {R"({"port":1,"port_taken":true,"bind_error":"x","token":"t"})", std::nullopt},
      {R"({"port":1,"port_taken":true})", std::nullopt},
      {R"({"port":1,"port_taken":"yes","bind_error":"x"})", std::nullopt},
      {R"({"port":65536,"port_taken":true,"bind_error":"x"})", std::nullopt},
      {R"({"port":1,"port_taken":true,"bind_error":"x"} x)", std::nullopt},
      {R"([1,true,"x"])", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage::write_file(discovery_path(env), c.text, env));
    EXPECT_EQ(read_bind_failure(env), c.want) << c.text;
  }
  // Once the file is gone the failure reader gives nullopt, not an error.
  std::filesystem::remove(discovery_path(env));
  EXPECT_EQ(read_bind_failure(env), std::nullopt);
}

}  // namespace
}  // namespace tosk_platform::discovery
