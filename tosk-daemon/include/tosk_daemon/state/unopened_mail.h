// Which direct messages that did not open the user was told of. A relay can
// send envelopes that do not open without end, in any nick's name, and
// offers a mailboxed one again at every sign-in; so each conversation gets
// at most a line or two: the first `named_per_nick` envelopes named (by
// their tag), then one line saying that more are only counted. Strangers'
// nicks get such lines up to `max_stranger_nicks` of them (contacts always
// do); everything past that is counted, and the count told at 1, 2, 4, 8...
// An envelope named before is quiet when it comes again. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tosk_daemon::state {

class UnopenedMail {
 public:
  static constexpr std::size_t named_per_nick = 1;
  static constexpr std::size_t max_stranger_nicks = 32;

  struct Step {
    enum class Kind : std::uint8_t {
      quiet,  // named before, or counted between two counts
      name,   // the envelope's own line in the nick's conversation
      more,   // the nick's one line saying further ones are only counted
      count,  // tell `counted`, the number not named so far
    };
    Kind kind = Kind::quiet;
    std::uint64_t counted = 0;
  };

  // One envelope tagged `envelope`, claimed to be from `nick` (a contact of
  // the user's or not), did not open.
  Step note(std::string_view nick, std::string_view envelope, bool contact);

 private:
  struct Told {
    std::vector<std::string> named;
    bool more = false;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Told> nicks_;  // under mu_
  std::size_t strangers_ = 0;                    // under mu_: strangers' nicks in `nicks_`
  std::uint64_t counted_ = 0;                    // under mu_
};

}  // namespace tosk_daemon::state
