// The program's version and the relay wire version it speaks.
#pragma once

#include <string_view>

namespace tosk_protocol {

inline constexpr std::string_view version = "0.42.28";
inline constexpr unsigned wire_version = 17;

}  // namespace tosk_protocol
