// The release site and the relay's /version route, as the self-update
// tests need them: a manifest naming the asset file's BLAKE3, the asset
// itself, and a mode per test case that breaks one thing.
//
// Control lines (after "release "):
//   asset FILE            serve FILE at /releases/<any name>
//   latest V1 [V2 ...]    /version answers V1, then V2, …; the last repeats
//   mode M                ok | bad-digest | upper | no-platform | no-blake3 |
//                         empty | oversize | redirect-http | stall | status-500
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tosk_standin {

struct ReleaseAnswer {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> location;
  bool stall = false;  // never answer
};

class ReleaseSite {
 public:
  // Handles a control line's rest; the error text, or empty.
  std::string control(const std::string& rest);
  // None when `path` is not one of ours.
  std::optional<ReleaseAnswer> answer(const std::string& path, std::uint16_t port);

 private:
  std::optional<std::string> asset_bytes() const;
  // The asset's BLAKE3 in hex, hashed again only when the file changed:
  // hashing a whole test build at every /version held the relay up for
  // seconds on a loaded machine.
  std::string asset_digest();
  std::string asset_;
  std::string digest_key_;  // path, size and modification time hashed
  std::string digest_;
  std::vector<std::string> latest_{"0.42.29"};
  std::size_t served_ = 0;
  std::string mode_ = "ok";
};

}  // namespace tosk_standin
