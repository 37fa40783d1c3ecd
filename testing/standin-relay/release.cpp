/*
 * Plays the release site for self-update tests. It serves a `/version` manifest that names the
 * BLAKE3 of an asset file for this platform, and serves that file under `/releases/`. `control`
 * sets the asset, the sequence of versions `/version` reports, and a failure mode. `answer` builds
 * each response from that state, and each mode changes one part of the manifest or the download.
 * The digest is cached under a key of path, size and modification time.
 */
#include "release.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/platform.h"

namespace tosk_standin {

namespace {

// The mode names `control` accepts; any other name is refused and the current mode is kept.
const char* const modes[] = {"ok",    "bad-digest", "upper",         "no-platform", "no-blake3",
                             "empty", "oversize",   "redirect-http", "stall",       "status-500"};

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  // Splits on any whitespace, so repeated spaces produce no empty words.
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::string ReleaseSite::control(const std::string& rest) {
  auto w = words(rest);
  // Every form needs a keyword and at least one value, so `latest_` is never left empty.
  if (w.size() < 2) return "release asset FILE | latest V... | mode M";
  if (w[0] == "asset") {
    asset_ = w[1];
    (void)asset_digest();  // now, before any daemon asks
    return {};
  }
  if (w[0] == "latest") {
    latest_.assign(w.begin() + 1, w.end());
    // A new list restarts the sequence from its first version.
    served_ = 0;
    return {};
  }
  if (w[0] == "mode") {
    for (const char* m : modes) {
      if (w[1] == m) {
        mode_ = w[1];
        return {};
      }
    }
    return "unknown release mode";
  }
  return "unknown release line";
}

std::string ReleaseSite::asset_digest() {
  struct stat st {};
  std::string key;
  if (::stat(asset_.c_str(), &st) == 0) {
    key = asset_ + '\n' + std::to_string(st.st_size) + '\n' + std::to_string(st.st_mtim.tv_sec) + '.' +
          std::to_string(st.st_mtim.tv_nsec);
  }
  // Rehashes when the file cannot be stat'ed or when its path, size or modification time changed.
  // A file that cannot be read is hashed as empty content.
  if (key.empty() || key != digest_key_) {
    auto bytes = asset_bytes();
    digest_ = tosk_protocol::hex::encode(tosk_protocol::crypto::Blake3().update(bytes.value_or("")).finalize());
    digest_key_ = key;
  }
  return digest_;
}

std::optional<std::string> ReleaseSite::asset_bytes() const {
  std::ifstream in(asset_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<ReleaseAnswer> ReleaseSite::answer(const std::string& path, std::uint16_t port) {
  if (path == "/version") {
    // The index stops at the last entry. With latest_ ["1.0","1.1"], successive calls give 1.0,
    // 1.1, 1.1, and so on.
    const std::string latest = latest_[std::min(served_, latest_.size() - 1)];
    ++served_;
    std::string digest = asset_digest();
    // Sixty-four zeros have the length of a hex BLAKE3 digest, so only the value is wrong.
    if (mode_ == "bad-digest") digest = std::string(64, '0');
    if (mode_ == "upper") {
      for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The digest is keyed by this machine's client id, with a fixed fallback when detection fails.
    const std::string id(tosk_protocol::platform::detect_client_id().value_or("linux-x86_64"));
    nlohmann::json m{{"latest", latest}};
    if (mode_ == "no-platform") {
      // Only another platform's key is present, so the client finds no digest under its own id.
      m["blake3"] = nlohmann::json{{"linux-riscv64-not-built", digest}};
    } else if (mode_ != "no-blake3") {
      m["blake3"] = nlohmann::json{{id, digest}};
    }
    return ReleaseAnswer{200, m.dump(), std::nullopt, false};
  }
  if (!path.starts_with("/releases/")) return std::nullopt;
  if (mode_ == "stall") return ReleaseAnswer{200, {}, std::nullopt, true};
  if (mode_ == "status-500") return ReleaseAnswer{500, "broken", std::nullopt, false};
  if (mode_ == "empty") return ReleaseAnswer{200, {}, std::nullopt, false};
  // One byte over 64 MiB.
  if (mode_ == "oversize") return ReleaseAnswer{200, std::string((64u << 20) + 1, 'x'), std::nullopt, false};
  if (mode_ == "redirect-http") {
    // Points at plain http on the loopback address and this port, with the same path.
    return ReleaseAnswer{302, {}, "http://127.0.0.1:" + std::to_string(port) + path, false};
  }
  auto bytes = asset_bytes();
  if (!bytes) return ReleaseAnswer{404, "no asset", std::nullopt, false};
  return ReleaseAnswer{200, std::move(*bytes), std::nullopt, false};
}

}  // namespace tosk_standin
