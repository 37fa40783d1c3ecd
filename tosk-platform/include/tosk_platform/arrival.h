// How a received file came, kept on the file itself in the extended
// attribute "user.tosk.arrival" ("tunnel" or "relay"): it outlives the
// daemon and goes with the file when it is renamed in its folder. A file
// system without user attributes keeps no record, and such a file, like one
// from elsewhere, reads as unknown. Blocking; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tosk_platform::arrival {

enum class Arrival : std::uint8_t { tunnel = 0, relay = 1 };

inline constexpr const char* attribute = "user.tosk.arrival";

// Records `how` on the file at `path`, never through a final symbolic link;
// false when it could not be recorded.
bool mark(const std::filesystem::path& path, Arrival how);

// The record on the file at `path`, never through a final symbolic link;
// none when there is none, it is not one of ours, or it cannot be read.
std::optional<Arrival> read(const std::filesystem::path& path);

}  // namespace tosk_platform::arrival
