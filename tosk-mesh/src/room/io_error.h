// The error a failed file step reports: the step, the path and the cause.
#pragma once

#include <fmt/core.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "tosk_protocol/error.h"

namespace tosk_mesh::log {

inline tosk_protocol::Error io_error(std::string_view step, const std::filesystem::path& path, std::error_code ec) {
  return tosk_protocol::Error("io", fmt::format("{} {}: {}", step, path.string(), ec.message()));
}

inline tosk_protocol::Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return io_error(step, path, std::error_code(err, std::generic_category()));
}

}  // namespace tosk_mesh::log
