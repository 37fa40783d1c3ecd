/*
 * Keeps each outgoing direct message as one file in a private folder, so it is still sent after a
 * restart. A file holds the magic line, a little-endian u64 time stamp, and the nick and text each
 * prefixed by a u64 length. Version 2 adds a count and, per device, its key plus a length-prefixed
 * sealed envelope. The first 16 bytes of a BLAKE3 hash over everything before them close the file.
 * put writes a new file without envelopes, rewrite stores the envelopes later, and load reads the
 * folder at start and sets damaged files aside. live_, guarded by mu_, holds the keys of messages
 * still on their way; remove and release take keys out of it.
 */
#include "tosk_daemon/relay/dm_spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "tosk_config/files.h"
#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/random.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/ids.h"
#include "tosk_protocol/log.h"

namespace tosk_daemon::dm_spool {

namespace log = tosk_protocol::log;
namespace storage = tosk_config::storage;
using tosk_protocol::Bytes;
using tosk_protocol::ByteView;

namespace {

constexpr std::string_view spool_magic_v1 = "tosk-outgoing-dm-1\n";
constexpr std::string_view spool_magic = "tosk-outgoing-dm-2\n";
// Both magics have the same length, so the body after either starts at spool_magic.size().
static_assert(spool_magic.size() == spool_magic_v1.size());
constexpr std::string_view spool_suffix = ".dm";
constexpr std::size_t spool_sum_len = 16;
// A direct message is one line of chat; anything far larger is not ours.
constexpr std::uint64_t spool_field_cap = 1 << 20;

// Low byte first: 258 is written as 02 01 00 00 00 00 00 00.
void spool_put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void spool_put_text(Bytes& out, const std::string& s) {
  spool_put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Reads the same order back: byte 7 is shifted in first, so byte 0 ends lowest.
std::optional<std::uint64_t> spool_take_u64(ByteView& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(8);
  return v;
}

// Refuses a length over 1 MiB or over what is left, before any bytes are copied.
std::optional<std::string> spool_take_text(ByteView& in) {
  auto len = spool_take_u64(in);
  if (!len || *len > spool_field_cap || *len > in.size()) return std::nullopt;
  std::string s(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*len));
  in = in.subspan(*len);
  return s;
}

tosk_protocol::crypto::Blake3Hash spool_sum(ByteView body) {
  return tosk_protocol::crypto::Blake3().update(body).finalize();
}

// Which format `bytes` begins with: 2, 1, or 0 for neither.
int spool_version(ByteView bytes) {
  const auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
  };
  if (starts(spool_magic)) return 2;
  if (starts(spool_magic_v1)) return 1;
  return 0;
}

// A device key and its envelope; one not read back whole is none.
std::optional<SpooledCopy> spool_take_copy(ByteView& in) {
  SpooledCopy c;
  if (in.size() < c.device.bytes.size()) return std::nullopt;
  std::copy_n(in.begin(), c.device.bytes.size(), c.device.bytes.begin());
  in = in.subspan(c.device.bytes.size());
  auto len = spool_take_u64(in);
  if (!len || *len > spool_field_cap || *len > in.size()) return std::nullopt;
  const ByteView enc = in.first(*len);
  in = in.subspan(*len);
  auto sealed = tosk_protocol::decode<tosk_protocol::SealedDm>(enc);
  if (!sealed || tosk_protocol::encode(*sealed).size() != enc.size()) return std::nullopt;
  c.sealed = std::move(*sealed);
  return c;
}

}  // namespace

// Always written as version 2; the hash covers the magic too.
Bytes encode(const SpooledDm& dm) {
  Bytes out(spool_magic.begin(), spool_magic.end());
  spool_put_u64(out, dm.ts);
  spool_put_text(out, dm.nick);
  spool_put_text(out, dm.text);
  spool_put_u64(out, dm.copies.size());
  for (const auto& c : dm.copies) {
    out.insert(out.end(), c.device.bytes.begin(), c.device.bytes.end());
    const Bytes sealed = tosk_protocol::encode(c.sealed);
    spool_put_u64(out, sealed.size());
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  const auto sum = spool_sum(out);
  out.insert(out.end(), sum.begin(), sum.begin() + spool_sum_len);
  return out;
}

// A file is refused as a whole: bad magic or hash, an empty nick, a short field or bytes left over
// all give nothing. Version 1 files end after the text and give no copies.
std::optional<SpooledDm> decode(ByteView bytes) {
  if (bytes.size() < spool_magic.size() + spool_sum_len) return std::nullopt;
  const int version = spool_version(bytes);
  if (version == 0) return std::nullopt;
  const ByteView body = bytes.first(bytes.size() - spool_sum_len);
  const auto sum = spool_sum(body);
  if (!std::equal(sum.begin(), sum.begin() + spool_sum_len, bytes.end() - spool_sum_len)) return std::nullopt;
  ByteView in = body.subspan(spool_magic.size());
  SpooledDm dm;
  auto ts = spool_take_u64(in);
  auto nick = ts ? spool_take_text(in) : std::nullopt;
  auto text = nick ? spool_take_text(in) : std::nullopt;
  if (!text || nick->empty()) return std::nullopt;
  if (version == 2) {
    auto count = spool_take_u64(in);
    if (!count) return std::nullopt;
    // Each envelope takes more than its key: a count beyond what is left
    // is not a file this daemon wrote.
    constexpr std::size_t least_copy = 32 + 8;
    // Each copy needs at least 40 bytes, so with 400 bytes left a count above 10 is refused before
    // any copy is read.
    if (*count > in.size() / least_copy) return std::nullopt;
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto copy = spool_take_copy(in);
      if (!copy) return std::nullopt;
      dm.copies.push_back(std::move(*copy));
    }
  }
  if (!in.empty()) return std::nullopt;
  dm.ts = *ts;
  dm.nick = std::move(*nick);
  dm.text = std::move(*text);
  return dm;
}

// Reads only the time stamp and nick, without the hash check, so a damaged file can still name its
// recipient when the nick passes Nick::try_new.
std::optional<std::string> damaged_recipient(ByteView bytes) {
  if (spool_version(bytes) == 0) return std::nullopt;
  ByteView in = bytes.subspan(spool_magic.size());
  if (!spool_take_u64(in)) return std::nullopt;
  auto nick = spool_take_text(in);
  if (!nick || nick->empty()) return std::nullopt;
  // Only a well-formed nick is worth naming: the bytes may be anything.
  auto checked = tosk_protocol::Nick::try_new(*nick);
  if (!checked) return std::nullopt;
  return checked->str();
}

// The first 16 hex digits are the time stamp, big-endian: "00000000000003e8-..." gives 1000. Names
// that are too short, or that lack the dash, give nothing.
std::optional<tosk_protocol::TimestampMs> written_at(std::string_view name) {
  constexpr std::size_t digits = 16;
  if (name.size() <= digits || name[digits] != '-') return std::nullopt;
  auto bytes = tosk_protocol::hex::decode<8>(name.substr(0, digits));
  if (!bytes) return std::nullopt;
  tosk_protocol::TimestampMs ts = 0;
  for (const std::uint8_t b : *bytes) ts = (ts << 8) | b;
  return ts;
}

// The directory's mode is set to owner-only, and a failure there does not stop the write. The
// random salt keeps two messages with the same time stamp apart.
tosk_protocol::Result<std::string> Spool::put(const std::string& nick, const std::string& text,
                                              tosk_protocol::TimestampMs ts) {
  const fs::path& dir = dir_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(tosk_protocol::Error::internal(fmt::format("create {}: {}", dir.string(), ec.message())));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  std::uint64_t salt = 0;
  tosk_protocol::crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&salt), sizeof salt));
  // Names sort by time stamp, so a reload sends in the order the user wrote.
  std::string key = fmt::format("{:016x}-{:016x}{}", ts, salt, spool_suffix);
  // The key is left empty in the file; load sets it from the file name.
  const Bytes bytes = encode(SpooledDm{std::string(), nick, text, ts});
  auto written = storage::replace_file(dir / key, bytes, 0600, storage::ModeRule::exact);
  if (!written) return std::unexpected(std::move(written.error()).context("keep outgoing direct message"));
  {
    std::lock_guard guard(mu_);
    live_.insert(key);
  }
  return key;
}

// Keeps the name the message was loaded or put under, replacing the file in place.
tosk_protocol::Status Spool::rewrite(const SpooledDm& dm) {
  const Bytes bytes = encode(dm);
  // Never a file a load would not read back: one too large keeps its old
  // form, and its envelopes are sealed again after a restart.
  if (bytes.size() > storage::default_read_limit) {
    return std::unexpected(tosk_protocol::Error::internal("the envelopes do not fit a message file"));
  }
  auto written = storage::replace_file(dir_ / dm.key, bytes, 0600, storage::ModeRule::exact);
  if (!written) return std::unexpected(std::move(written.error()).context("keep outgoing direct message"));
  return {};
}

// Scans every name with a readable time stamp prefix, files set aside as ".bad" included. Gives 0
// for an empty or unreadable folder.
tosk_protocol::TimestampMs Spool::latest_ts() const {
  tosk_protocol::TimestampMs latest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto ts = written_at(it->path().filename().string())) latest = std::max(latest, *ts);
  }
  return latest;
}

// The key leaves the live set even when the file cannot be deleted.
void Spool::remove(const std::string& key) {
  if (key.empty()) return;
  {
    std::lock_guard guard(mu_);
    live_.erase(key);
  }
  std::error_code ec;
  fs::remove(dir_ / key, ec);
  if (ec) {
    log::warn("could not remove a sent direct message from the outgoing folder; it will be sent again at the next "
              "start",
              {{"file", key}, {"error", ec.message()}});
  }
}

// Unlike remove, the file stays on disk and is loaded again at the next start.
void Spool::release(const std::string& key) {
  std::lock_guard guard(mu_);
  live_.erase(key);
}

std::vector<SpooledDm> Spool::load() {
  const fs::path& dir = dir_;
  std::vector<SpooledDm> out;
  std::vector<DamagedDm> damaged;
  std::error_code ec;
  (void)storage::remove_stale_temporaries(dir);
  // Only regular, non-link files ending in ".dm" are read. A damaged one is renamed to
  // "<name>.bad", so it no longer ends in ".dm" and is not read again.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!name.ends_with(spool_suffix) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    auto bytes = storage::read_file(it->path());
    std::optional<SpooledDm> dm = bytes ? decode(*bytes) : std::nullopt;
    if (!dm) {
      DamagedDm found{name, bytes ? damaged_recipient(*bytes) : std::nullopt, dir / (name + ".bad"), written_at(name)};
      std::error_code mv_ec;
      fs::rename(it->path(), found.aside, mv_ec);
      // Not moved: it stays where it is, and is found again at the next start.
      if (mv_ec) found.aside = it->path();
      log::error("an outgoing direct message on disk is damaged; kept aside, not sent",
                 {{"file", name}, {"to", found.nick.value_or("(unreadable)")}});
      damaged.push_back(std::move(found));
      continue;
    }
    dm->key = name;
    out.push_back(std::move(*dm));
  }
  // Fixed-width hex names sort by time stamp, so messages are returned in the order they were
  // written.
  std::sort(out.begin(), out.end(), [](const SpooledDm& a, const SpooledDm& b) { return a.key < b.key; });
  std::sort(damaged.begin(), damaged.end(), [](const DamagedDm& a, const DamagedDm& b) { return a.file < b.file; });
  std::lock_guard guard(mu_);
  for (const auto& dm : out) live_.insert(dm.key);
  // Appended to any damaged entries not yet taken, not replacing them.
  for (auto& d : damaged) damaged_.push_back(std::move(d));
  return out;
}

// Each damaged entry is handed out once; the list is empty afterwards.
std::vector<DamagedDm> Spool::take_damaged() {
  std::lock_guard guard(mu_);
  return std::exchange(damaged_, {});
}

// Counts keys put or loaded and not yet removed or released.
std::size_t Spool::on_their_way() const {
  std::lock_guard guard(mu_);
  return live_.size();
}

}  // namespace tosk_daemon::dm_spool
