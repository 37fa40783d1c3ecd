// `tosk flash`: the whole disks that could take an operating-system image,
// and why each would be refused. Read-only: it writes to no device. Reads
// /sys/block and /proc/mounts (other roots for tests); unreadable files count
// as empty. Pure apart from those reads; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tosk_cli/ctx.h"
#include "tosk_cli/report/report.h"

namespace tosk_cli::flash {

struct Candidate {
  std::string name;    // "sda"
  std::string device;  // "/dev/sda"
  std::optional<std::string> model;
  std::uint64_t bytes = 0;
  bool removable = false;
  bool operator==(const Candidate&) const = default;
};

// (device, mount point) as written in /proc/mounts.
using Mount = std::pair<std::string, std::string>;

struct NotWholeDisk {
  std::string device;
};
struct Mounted {
  std::string device;  // the mount's own device, e.g. a partition
  std::string at;
};
struct HoldsRoot {
  std::string device;
};
struct RootUnknown {};
using Refusal = std::variant<NotWholeDisk, Mounted, HoldsRoot, RootUnknown>;

std::string refusal_text(const Refusal& r);

// sd[a-z]+, nvme\d+n\d+, mmcblk\d+.
bool is_whole_disk(std::string_view name);
std::vector<Mount> parse_mounts(std::string_view text);
// "/dev/<disk>" of the first mount at "/", none when it is not on a disk.
std::optional<std::string> root_disk(const std::vector<Mount>& mounts);
// Sorted by name; an unreadable folder gives none.
std::vector<Candidate> enumerate(const std::filesystem::path& sys_block);
std::optional<Refusal> refuse_reason(std::string_view device, const std::vector<Mount>& mounts,
                                     const std::optional<std::string>& root);
// Powers of 1000: "512 B", "256.0 kB", "2.0 TB".
std::string size_text(std::uint64_t bytes);

struct Roots {
  std::filesystem::path sys_block = "/sys/block";
  std::filesystem::path mounts = "/proc/mounts";
};

report::Report run(ctx::Format format, const Roots& roots = {});

}  // namespace tosk_cli::flash
