/*
 * Lists the host's whole disks and says for each one whether it may be flashed. run reads the
 * mount table and the block-device directory from the paths in Roots, then finds the disk holding
 * "/". It enumerates whole disks with their sizes, removable flags and models, and asks
 * refuse_reason about each one. A disk is refused when its name is not a whole-disk name, when the
 * root disk is unknown, when it is or contains the root, or when it or one of its partitions is
 * mounted. Machine formats get a JSON device list and the human format gets aligned text lines.
 */
#include "tosk_cli/flash.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "tosk_protocol/display.h"

namespace tosk_cli::flash {

namespace {

namespace fs = std::filesystem;

// Empty strings fail, so "sd" alone is not a whole disk.
bool all_of_set(std::string_view s, char lo, char hi) {
  return !s.empty() && std::ranges::all_of(s, [&](char c) { return c >= lo && c <= hi; });
}

// Returns nullopt only when the file cannot be opened. A file of only whitespace gives an empty
// string.
std::optional<std::string> read_trimmed(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::string();
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// `part` is `disk` followed by digits, optionally after one "p".
bool is_partition_of(std::string_view part, std::string_view disk) {
  if (!part.starts_with(disk)) return false;
  auto rest = part.substr(disk.size());
  if (rest.starts_with('p')) rest.remove_prefix(1);
  return all_of_set(rest, '0', '9');
}

}  // namespace

std::string refusal_text(const Refusal& r) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NotWholeDisk>)
          return v.device + " is not a whole disk (want /dev/sdX, /dev/nvmeXnY, /dev/mmcblkX)";
        else if constexpr (std::is_same_v<V, Mounted>)
          return v.device + " is mounted at " + v.at + " \xE2\x80\x94 unmount it first";
        else if constexpr (std::is_same_v<V, HoldsRoot>)
          return v.device + " holds the host root filesystem";
        else
          return "cannot determine which disk holds the host root \xE2\x80\x94 refusing rather than guessing";
      },
      r);
}

// Accepted names are "sd" plus letters (sda, sdab), "mmcblk" plus digits (mmcblk0), and "nvme"
// digits "n" digits (nvme0n1). Partition names such as sda1, mmcblk0p1 or nvme0n1p1 fail.
bool is_whole_disk(std::string_view name) {
  if (name.starts_with("sd")) return all_of_set(name.substr(2), 'a', 'z');
  if (name.starts_with("mmcblk")) return all_of_set(name.substr(6), '0', '9');
  if (name.starts_with("nvme")) {
    const auto rest = name.substr(4);
    const auto n = rest.find('n');
    return n != std::string_view::npos && all_of_set(rest.substr(0, n), '0', '9') &&
           all_of_set(rest.substr(n + 1), '0', '9');
  }
  return false;
}

// The first two whitespace-separated fields of each line are the device and the mount point, as in
// a table like /proc/mounts. Lines with fewer fields, or with a source outside /dev/ or equal to
// "/dev/" alone, are skipped.
std::vector<Mount> parse_mounts(std::string_view text) {
  std::vector<Mount> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, at;
    if (!(fields >> dev >> at)) continue;
    if (dev.starts_with("/dev/") && dev.size() > 5) out.emplace_back(std::move(dev), std::move(at));
  }
  return out;
}

// Uses the first entry mounted at "/". Trailing digits are stripped, then one 'p'. Example:
// "/dev/nvme0n1p2" becomes "nvme0n1p", then "nvme0n1", which is a whole disk. "/dev/sda3" gives
// "/dev/sda". A name that does not reduce to a whole disk gives nullopt.
std::optional<std::string> root_disk(const std::vector<Mount>& mounts) {
  const auto it = std::ranges::find(mounts, std::string("/"), &Mount::second);
  if (it == mounts.end()) return std::nullopt;
  std::string_view dev = it->first;
  if (!dev.starts_with("/dev/") || dev.size() <= 5) return std::nullopt;
  std::string_view name = dev.substr(5);
  if (is_whole_disk(name)) return "/dev/" + std::string(name);
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  if (name.ends_with('p')) name.remove_suffix(1);
  if (is_whole_disk(name)) return "/dev/" + std::string(name);
  return std::nullopt;
}

// Reads each entry's "size" file as a count of 512-byte sectors. Entries that are not whole-disk
// names, or whose size is missing or not a plain number, are skipped. A directory error ends the
// scan and keeps what was found. The result is sorted by name so the output order is stable.
std::vector<Candidate> enumerate(const fs::path& sys_block) {
  std::vector<Candidate> out;
  std::error_code ec;
  for (fs::directory_iterator it(sys_block, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_whole_disk(name)) continue;
    auto size = read_trimmed(it->path() / "size");
    if (!size) continue;
    std::string_view digits = *size;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t sectors = 0;
    const auto [end_ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), sectors);
    if (digits.empty() || err != std::errc() || end_ptr != digits.data() + digits.size()) continue;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    Candidate c;
    c.name = name;
    c.device = "/dev/" + name;
    // Saturates at the largest uint64 rather than overflowing. Example: 1,000,000 sectors give
    // 512,000,000 bytes.
    c.bytes = sectors > max / 512 ? max : sectors * 512;
    // A disk is removable only when the file holds exactly "1" after trimming; an unreadable file
    // counts as fixed.
    c.removable = read_trimmed(it->path() / "removable") == std::optional<std::string>("1");
    if (auto model = read_trimmed(it->path() / "device/model"); model && !model->empty()) c.model = *model;
    out.push_back(std::move(c));
  }
  std::ranges::sort(out, {}, &Candidate::name);
  return out;
}

// The checks run in order. A device that is not a whole disk is reported as such even when the
// root is unknown, and HoldsRoot wins over Mounted.
std::optional<Refusal> refuse_reason(std::string_view device, const std::vector<Mount>& mounts,
                                     const std::optional<std::string>& root) {
  std::string_view name = device;
  if (name.starts_with("/dev/")) name.remove_prefix(5);
  if (!is_whole_disk(name)) return NotWholeDisk{std::string(device)};
  // With no known root, every whole disk is refused.
  if (!root) return RootUnknown{};
  if (*root == device || is_partition_of(*root, device)) return HoldsRoot{std::string(device)};
  for (const auto& [dev, at] : mounts)
    if (dev == device || is_partition_of(dev, device)) return Mounted{dev, at};
  return std::nullopt;
}

// Uses decimal units. Example: 512,000,000 gives "512.0 MB" and 999 gives "999 B". Values past TB
// stay in TB, so 5,000,000,000,000,000 gives "5000.0 TB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  std::size_t u = 0;
  while (v >= 1000.0 && u + 1 < std::size(units)) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

report::Report run(ctx::Format format, const Roots& roots) {
  std::string mounts_text;
  // A missing or unreadable mount table leaves the text empty. No mounts are then known and the
  // root disk does not resolve, so every disk is refused.
  if (std::ifstream in(roots.mounts, std::ios::binary); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    mounts_text = ss.str();
  }
  const auto mounts = parse_mounts(mounts_text);
  const auto root = root_disk(mounts);
  const auto candidates = enumerate(roots.sys_block);

  // Any non-human format gets JSON, where flashable is true exactly when refuse_reason finds
  // nothing.
  if (format != ctx::Format::human) {
    auto devices = tosk_protocol::Json::array();
    for (const auto& c : candidates) {
      const auto refusal = refuse_reason(c.device, mounts, root);
      devices.push_back({{"bytes", c.bytes},
                         {"device", c.device},
                         {"flashable", !refusal},
                         {"model", c.model ? tosk_protocol::Json(*c.model) : tosk_protocol::Json(nullptr)},
                         {"refused_because", refusal ? tosk_protocol::Json(refusal_text(*refusal)) : tosk_protocol::Json(nullptr)},
                         {"removable", c.removable},
                         {"size", size_text(c.bytes)}});
    }
    return report::JsonValue{tosk_protocol::Json{{"devices", std::move(devices)}}};
  }
  if (candidates.empty()) return report::lines_report({"no whole disks found under /sys/block"});
  std::vector<std::string> lines;
  // Each disk takes one line. A refused disk gets a second line, padded by an empty 16-wide field
  // so the reason starts under the size column.
  for (const auto& c : candidates) {
    // A model string comes from the device's firmware.
    lines.push_back(fmt::format("{:<16} {:>10}  {:<9} {}", c.device, size_text(c.bytes),
                                c.removable ? "removable" : "fixed",
                                c.model ? tosk_protocol::escape_display(*c.model) : std::string("-")));
    if (auto refusal = refuse_reason(c.device, mounts, root))
      lines.push_back(fmt::format("{:<16} refusing: {}", "", tosk_protocol::escape_display(refusal_text(*refusal))));
  }
  if (!root) {
    lines.emplace_back();
    lines.emplace_back(
        "note: the disk holding / could not be resolved (tmpfs root?), so every device is refused rather than "
        "guessed at.");
  }
  return report::lines_report(std::move(lines));
}

}  // namespace tosk_cli::flash
