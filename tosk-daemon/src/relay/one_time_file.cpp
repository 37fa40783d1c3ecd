#include "tosk_daemon/relay/one_time_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tosk_config/files.h"

namespace tosk_daemon::prekeys {

using tosk_protocol::ByteView;
using tosk_protocol::Bytes;

namespace {

std::uint64_t u64_from_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void u64_to_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool opens_with(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

std::optional<std::vector<OneTimeRecord>> read_one_time_file(ByteView bytes) {
  const bool v1 = opens_with(bytes, one_time_magic_v1);
  if (!v1 && !opens_with(bytes, one_time_magic)) return std::nullopt;
  const std::size_t head = one_time_magic.size();
  const std::size_t len = v1 ? one_time_entry_len_v1 : one_time_entry_len;
  if ((bytes.size() - head) % len != 0) return std::nullopt;
  std::vector<OneTimeRecord> out;
  out.reserve((bytes.size() - head) / len);
  for (std::size_t at = head; at < bytes.size(); at += len) {
    const std::uint8_t* e = bytes.data() + at;
    OneTimeRecord r{u64_from_le(e), u64_from_le(e + 8),
                    tosk_protocol::crypto::Secret<32>(std::span<const std::uint8_t, 32>(e + 16, 32)), std::nullopt};
    if (!v1) {
      tosk_protocol::PeerKey pub;
      std::memcpy(pub.bytes.data(), e + 48, 32);
      r.public_key = pub;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Bytes encode_one_time_file(const std::vector<OneTimeEntryView>& entries) {
  Bytes out(one_time_magic.begin(), one_time_magic.end());
  out.resize(one_time_magic.size() + entries.size() * one_time_entry_len);
  std::uint8_t* at = out.data() + one_time_magic.size();
  for (const auto& e : entries) {
    u64_to_le(at, e.id);
    u64_to_le(at + 8, e.published);
    std::memcpy(at + 16, e.secret->data(), 32);
    std::memcpy(at + 48, e.public_key.bytes.data(), 32);
    at += one_time_entry_len;
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> read_retired_file(ByteView bytes) {
  if (bytes.empty()) return std::vector<std::uint64_t>{};
  if (!opens_with(bytes, retired_magic)) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (std::size_t at = retired_magic.size(); at + retired_entry_len <= bytes.size(); at += retired_entry_len) {
    out.push_back(u64_from_le(bytes.data() + at));
  }
  return out;
}

Bytes empty_retired_file() { return Bytes(retired_magic.begin(), retired_magic.end()); }

tosk_protocol::Status append_retired(const std::filesystem::path& path, std::uint64_t id) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(tosk_config::storage::os_error(errno));
  auto fail = [fd](int err) -> tosk_protocol::Status {
    ::close(fd);
    return std::unexpected(tosk_config::storage::os_error(err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  Bytes out;
  if (size < retired_magic.size()) {
    // New, or torn before its magic was whole: start it over.
    if (::ftruncate(fd, 0) != 0) return fail(errno);
    size = 0;
    out.assign(retired_magic.begin(), retired_magic.end());
  } else if (const auto torn = (size - retired_magic.size()) % retired_entry_len; torn != 0) {
    size -= torn;
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(errno);
  }
  const std::size_t at = out.size();
  out.resize(at + retired_entry_len);
  u64_to_le(out.data() + at, id);
  if (::pwrite(fd, out.data(), out.size(), static_cast<off_t>(size)) != static_cast<ssize_t>(out.size())) {
    return fail(errno == 0 ? EIO : errno);
  }
  // A retirement lost to a crash would let the spent key be published again.
  if (::fdatasync(fd) != 0) return fail(errno);
  ::close(fd);
  return {};
}

}  // namespace tosk_daemon::prekeys
