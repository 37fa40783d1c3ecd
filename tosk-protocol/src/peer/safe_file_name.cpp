#include "tosk_protocol/peer/safe_file_name.h"

#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/ids.h"

namespace tosk_protocol::peer {

namespace {

// C0 controls, DEL, and the C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Back from `end` to the start of a UTF-8 sequence, so a cut keeps whole
// characters.
std::size_t char_boundary(std::string_view s, std::size_t end) {
  while (end > 0 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return end;
}

// A name longer than file systems take is cut in its stem; a short
// extension stays, so the file still opens with the right program.
std::string shortened(std::string_view name) {
  if (name.size() <= max_file_name_bytes) return std::string(name);
  constexpr std::size_t longest_kept_extension = 32;
  std::string_view ext;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                        name.size() - dot <= longest_kept_extension) {
    ext = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string out(stem.substr(0, char_boundary(stem, max_file_name_bytes - ext.size())));
  out.append(ext);
  return out;
}

}  // namespace

std::optional<std::string> safe_file_name(std::string_view name) {
  // Checked on the whole name so that a cut can never land inside a broken
  // sequence and make it look whole.
  if (!valid_utf8(name)) return std::nullopt;
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  const std::string_view part = trim_unicode_space(name);
  if (part.empty() || part == "." || part == "..") return std::nullopt;
  if (has_control(part)) return std::nullopt;
  return shortened(part);
}

}  // namespace tosk_protocol::peer
