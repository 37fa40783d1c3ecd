/*
 * Holds a fixed table of five downloadable client builds, each with an id, asset suffix, target
 * triple, label and aliases. The host OS and architecture are fixed at compile time.
 * `resolve_client` looks a name up by id or alias, and `detect_client_id` joins os-arch and
 * matches it against ids only.
 */
#include "tosk_protocol/platform.h"

#include <array>

namespace tosk_protocol::platform {

namespace {

constexpr std::array<std::string_view, 2> gnu_x86_aliases = {"arch-x86_64", "cachyos-x86_64"};
constexpr std::array<std::string_view, 1> musl_aliases = {"alpine-x86_64"};
constexpr std::array<std::string_view, 2> gnu_arm_aliases = {"arch-aarch64", "cachyos-aarch64"};

// Detection builds "linux-x86_64", so on x86_64 Linux it picks the glibc entry; the musl entry is
// reached only by its id or alias.
constexpr std::array<ClientBuild, 5> builds = {{
    {"linux-x86_64", "linux-x86_64-gnu", "x86_64-unknown-linux-gnu",
     "Linux x86_64 glibc (Arch, CachyOS, Ubuntu, \u2026)", gnu_x86_aliases},
    {"linux-x86_64-musl", "linux-x86_64-musl", "x86_64-unknown-linux-musl",
     "Linux x86_64 musl static (Alpine, Void musl, distroless, any distribution)", musl_aliases},
    {"linux-aarch64", "linux-aarch64-gnu", "aarch64-unknown-linux-gnu", "Linux aarch64 glibc",
     gnu_arm_aliases},
    {"macos-x86_64", "macos-x86_64", "x86_64-apple-darwin", "macOS x86_64 (Intel)", {}},
    {"macos-aarch64", "macos-aarch64", "aarch64-apple-darwin", "macOS aarch64 (Apple Silicon)", {}},
}};

#if defined(__APPLE__)
constexpr std::string_view os_name = "macos";
#elif defined(__linux__)
constexpr std::string_view os_name = "linux";
#else
constexpr std::string_view os_name = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view arch_name = "aarch64";
#else
constexpr std::string_view arch_name = "unknown";
#endif

}  // namespace

std::span<const ClientBuild> client_builds() { return builds; }
std::string_view host_os() { return os_name; }
std::string_view host_arch() { return arch_name; }

// Table order decides which entry is returned first. The pointer refers to the static table and
// stays valid for the life of the process.
const ClientBuild* resolve_client(std::string_view name) {
  for (const auto& b : builds) {
    if (b.id == name) return &b;
    for (auto a : b.aliases) {
      if (a == name) return &b;
    }
  }
  return nullptr;
}

// Example: a Linux aarch64 host gives "linux-aarch64", while an unknown OS gives "unknown-…",
// which matches no entry.
std::optional<std::string_view> detect_client_id() {
  const std::string joined = std::string(os_name) + "-" + std::string(arch_name);
  for (const auto& b : builds) {
    if (b.id == joined) return b.id;
  }
  return std::nullopt;
}

// Example: the glibc x86_64 build gives "tosk-linux-x86_64-gnu".
std::string client_asset_name(const ClientBuild& build) { return "tosk-" + std::string(build.asset); }

}  // namespace tosk_protocol::platform
