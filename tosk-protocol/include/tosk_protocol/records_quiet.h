// The door policy of one nick (who may reach its owner), and how it is read
// from the relay's answer to the quiet query. Plain values.
#pragma once

#include <string>
#include <vector>

#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol {

struct NickQuiet {
  std::string nick;
  std::string dm = "open";         // "open", "contacts" or "off"
  std::string invites = "open";    // "open", "contacts" or "off"
  std::string contacts = "open";   // "open" or "off"
  std::string presence = "public"; // "public", "contacts" or "hidden"

  static constexpr auto fields() {
    return std::tuple{Field{"nick", &NickQuiet::nick}, Field{"dm", &NickQuiet::dm},
                      Field{"invites", &NickQuiet::invites},
                      Field{"contacts", &NickQuiet::contacts},
                      Field{"presence", &NickQuiet::presence}};
  }
  friend bool operator==(const NickQuiet&, const NickQuiet&) = default;
};

// One record per member of the answer's "quiet" object, ascending by nick
// bytes. A setting that is not a JSON string takes its default; a missing or
// malformed "quiet" gives no records. The relay's texts are not checked.
std::vector<NickQuiet> nick_quiet_from_relay(const Json& answer);

}  // namespace tosk_protocol
