// The published builds, one per platform, and the lookups the self-update uses
// to pick one. A fixed table; pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tosk_protocol::platform {

struct ClientBuild {
  std::string_view id;
  std::string_view asset;
  std::string_view triple;
  std::string_view description;
  std::span<const std::string_view> aliases;
};

std::span<const ClientBuild> client_builds();

// The row whose id or alias equals `name` exactly (case-sensitive).
const ClientBuild* resolve_client(std::string_view name);
// The operating system ("linux") and processor ("x86_64") this was built for.
std::string_view host_os();
std::string_view host_arch();
// "<os>-<arch>" of this build, if it names a row.
std::optional<std::string_view> detect_client_id();
// "tosk-<asset>".
std::string client_asset_name(const ClientBuild& build);

}  // namespace tosk_protocol::platform
