/*
 * Builds the text lines for the recv listing. Transfers the daemon reports are split into pending
 * offers, active transfers and failed sends, and each group gets its own heading. The lines for
 * sealed files already on disk are appended after them. sealed_arrivals scans a directory without
 * following links and sorts its regular files newest first. It then groups at most ten of them
 * under one heading for each way they arrived. Every outside value passes through esc before it
 * enters a line.
 */
#include "tosk_cli/render/file_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "render/text.h"
#include "tosk_platform/arrival.h"
#include "tosk_platform/sys.h"

namespace tosk_cli::files {

namespace {

using render_text::esc;
using tosk_protocol::wire::payloads::TransferDirection;
using tosk_protocol::wire::payloads::TransferSummary;

// Whole percent done, truncated: done 37 of size 200 gives 3700 / 200 = 18. A zero size, or a done
// * 100 that overflows 64 bits, yields 0 instead of dividing by zero or wrapping around.
std::uint64_t percent(std::uint64_t done, std::uint64_t size) {
  std::uint64_t scaled = 0;
  if (size == 0 || __builtin_mul_overflow(done, std::uint64_t{100}, &scaled)) return 0;
  return scaled / size;
}

// Ten-cell bar with one '=' per full ten percent: 18 gives one '=' and nine spaces. pct / 10 is
// capped at 10, so any value from 100 up fills exactly ten cells.
std::string bar(std::uint64_t pct) {
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(pct / 10, 10)), '=');
  out.resize(10, ' ');
  return out;
}

// The first eight code points of the id, escaped, serve as the bracketed tag; lines that need the
// whole id for a command print it separately.
std::string short_id(const std::string& id) { return esc(render_text::head_chars(id, 8)); }

// One regular file found on disk. mtime drives the sort, and name and size are shown. how is
// whatever tosk_platform::arrival::read gave back; when it is empty, the file goes under the plain
// "files in" heading.
struct Arrival {
  struct timespec mtime {};
  std::string name;
  std::uint64_t size = 0;
  std::optional<tosk_platform::arrival::Arrival> how;
};

// The leading newline puts a blank line before each group's heading. With no way recorded, the
// heading names only the directory.
std::string heading(const std::optional<tosk_platform::arrival::Arrival>& how, const std::string& dir) {
  if (!how) return "\nfiles in " + dir + ":";
  if (*how == tosk_platform::arrival::Arrival::tunnel) return "\nreceived over a direct tunnel, in " + dir + ":";
  return "\nreceived over the relay, in " + dir + ":";
}

}  // namespace

std::vector<std::string> recv_list_lines(std::span<const TransferSummary> transfers,
                                         const std::vector<std::string>& arrival_lines) {
  std::vector<std::string> out;
  std::vector<const TransferSummary*> offers;
  std::vector<const TransferSummary*> active;
  std::vector<const TransferSummary*> failed;
  // Any state other than "pending" or "failed" counts as active. The daemon's order is kept within
  // each group, and the pointers refer into transfers, which outlives this call.
  for (const auto& t : transfers) {
    (t.state == "pending" ? offers : t.state == "failed" ? failed : active).push_back(&t);
  }
  // The explanatory note appears only when there are no transfers at all. Its last line depends on
  // whether arrival_lines has anything to follow it.
  if (transfers.empty()) {
    // The files already on disk follow when there are any: the note says so.
    out = {"no pending offers or active transfers",
           "  (this lists peer-to-peer offers; files sealed over the relay are",
           arrival_lines.empty() ? "   written straight to disk, and none is there yet)"
                                 : "   written straight to disk, and the newest there are listed below)"};
  }
  if (!offers.empty()) {
    out.emplace_back("pending offers:");
    for (const auto* t : offers) {
      out.push_back(fmt::format("  [{}] {} → {} ({} bytes)   tosk recv accept {}", short_id(t->transfer_id),
                                esc(t->peer), esc(t->name), t->size_bytes, esc(t->transfer_id)));
    }
  }
  if (!active.empty()) {
    // A blank separator line is added only when an earlier group was printed; the same check is
    // made for the failed group below.
    if (!offers.empty()) out.emplace_back();
    out.emplace_back("active transfers:");
    for (const auto* t : active) {
      const std::string direction = t->direction == TransferDirection::Receiving
                                        ? fmt::format("↓ {} ← {}", esc(t->name), esc(t->peer))
                                        : fmt::format("↑ {} → {}", esc(t->name), esc(t->peer));
      // done_bytes and size_bytes give the shown percent. A transfer with size 0 shows 0% and an
      // empty bar.
      const std::uint64_t pct = percent(t->done_bytes, t->size_bytes);
      out.push_back(fmt::format("  [{}] {}   [{}] {}%", short_id(t->transfer_id), direction, bar(pct), pct));
    }
  }
  if (!failed.empty()) {
    if (!offers.empty() || !active.empty()) out.emplace_back();
    out.emplace_back("not sent (why is in the conversation with the peer):");
    for (const auto* t : failed) {
      out.push_back(fmt::format("  [{}] ↑ {} → {}   tosk inbox @{}   (clear: tosk recv cancel {})",
                                short_id(t->transfer_id), esc(t->name), esc(t->peer), esc(t->peer),
                                esc(t->transfer_id)));
    }
  }
  // The on-disk lines always come last, so with no transfers and no arrivals only the three note
  // lines remain.
  out.insert(out.end(), arrival_lines.begin(), arrival_lines.end());
  return out;
}

std::vector<std::string> sealed_arrivals(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Any error opening the directory, a missing directory included, gives no lines at all.
  if (ec) return {};
  std::vector<Arrival> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while advancing stops the scan but keeps the files found so far.
    if (ec) break;
    struct stat st {};
    // lstat: a link is never followed, so it never lists what it points at.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(Arrival{st.st_mtim, it->path().filename().string(), static_cast<std::uint64_t>(st.st_size),
                            tosk_platform::arrival::read(it->path())});
  }
  if (found.empty()) return {};
  // Newest first, by seconds and then nanoseconds; stable_sort keeps directory order among files
  // with identical mtimes.
  std::ranges::stable_sort(found, [](const Arrival& a, const Arrival& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  constexpr std::size_t shown = 10;
  const std::size_t listed = std::min(found.size(), shown);
  // The newest ten, under a heading for each way they came, in this order;
  // newest first under each.
  const std::optional<tosk_platform::arrival::Arrival> ways[] = {tosk_platform::arrival::Arrival::tunnel,
                                                                 tosk_platform::arrival::Arrival::relay, std::nullopt};
  std::vector<std::string> out;
  const std::string where = esc(dir.string());
  // The ten newest are scanned once per way, so each file appears only under the heading matching
  // its arrival. A way with no file among those ten gets no heading.
  for (const auto& how : ways) {
    bool titled = false;
    for (std::size_t i = 0; i < listed; ++i) {
      if (found[i].how != how) continue;
      if (!titled) out.push_back(heading(how, where));
      titled = true;
      out.push_back(fmt::format("  {}  ({} bytes)", esc(found[i].name), found[i].size));
    }
  }
  // Files beyond the ten are counted, not listed: 13 files give "... and 3 more".
  if (found.size() > shown) out.push_back(fmt::format("  ... and {} more", found.size() - shown));
  return out;
}

// Same listing for the platform's sealed-file directory.
std::vector<std::string> sealed_arrivals() { return sealed_arrivals(tosk_platform::sys::sealed_file_dir()); }

}  // namespace tosk_cli::files
