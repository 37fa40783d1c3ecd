/*
 * Tests how client builds are found by name: resolve_client accepts only an exact build id or
 * alias and returns null otherwise, and detection reports the id of the running host.
 */
#include "tosk_protocol/platform.h"

#include <gtest/gtest.h>

namespace tosk_protocol::platform {
namespace {

// Matching is exact, so a different case, a leading space, an extra suffix or a target triple all
// resolve to nothing.
TEST(Platform, ResolveByIdOrAliasOnly) {
  struct Case {
    std::string_view name;
    const char* want;  // id, or nullptr
  };
  for (const auto& c : std::initializer_list<Case>{{"cachyos-aarch64", "linux-aarch64"},
                                                   {"alpine-x86_64", "linux-x86_64-musl"},
                                                   {"linux-x86_64", "linux-x86_64"},
                                                   {"macos-aarch64", "macos-aarch64"},
                                                   {"Linux-x86_64", nullptr},
                                                   {"linux-x86_64-gnu", nullptr},
                                                   {"x86_64-apple-darwin", nullptr},
                                                   {" linux-x86_64", nullptr}}) {
    const ClientBuild* b = resolve_client(c.name);
    if (c.want) {
      ASSERT_NE(b, nullptr) << c.name;
      EXPECT_EQ(b->id, c.want);
    } else {
      EXPECT_EQ(b, nullptr) << c.name;
    }
  }
}

TEST(Platform, AssetNamesAndDetection) {
  // Asset names are not ids: "linux-x86_64-gnu" appears above as an unresolvable name.
  EXPECT_EQ(client_asset_name(client_builds()[0]), "tosk-linux-x86_64-gnu");
  EXPECT_EQ(client_asset_name(client_builds()[3]), "tosk-macos-x86_64");
  EXPECT_TRUE(client_builds()[1].description.starts_with("Linux x86_64 musl static (Alpine"));
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(detect_client_id(), "linux-x86_64");
#endif
  // On no host does detection pick the musl build.
  EXPECT_NE(detect_client_id(), "linux-x86_64-musl");
}

}  // namespace
}  // namespace tosk_protocol::platform
