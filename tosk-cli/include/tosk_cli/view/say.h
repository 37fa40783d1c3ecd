// The outcome of a sent message as the user sees it: one sentence under
// `human`, the structured value under `json` and `binary`. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosk_cli/view/view.h"
#include "tosk_protocol/response.h"

namespace tosk_cli::say {

struct SayView final : view::View {
  std::uint64_t delivered = 0;
  bool relayed = false;   // the relay carried it to the room's members
  bool queued = false;    // waiting behind a forming tunnel
  std::optional<std::int64_t> mailboxed;  // relay mailbox id, recipient offline
  bool unconfirmed = false;  // the relay took it, presence unknown
  // A direct message the relay pushed live: kept and sent again until its
  // recipient's daemon acknowledges it (false: it went once).
  bool kept = false;
  std::optional<std::string> target;  // as the user addressed it
  // A direct message the recipient's daemon acknowledged over a tunnel;
  // shown in the sentence only, not a member of the structured forms.
  bool acknowledged = false;
  // A direct message the relay carried, not a room line. Shown in the
  // sentence only.
  bool direct = false;

  SayView() = default;
  SayView(std::uint64_t d, bool r, bool q, std::optional<std::int64_t> m, bool u, std::optional<std::string> t)
      : delivered(d), relayed(r), queued(q), mailboxed(m), unconfirmed(u), target(std::move(t)) {}

  std::vector<std::string> human_lines() const override;
  // "target" left out when there is none.
  tosk_protocol::Result<tosk_protocol::Json> json() const override;
  // The members in field order: delivered, relayed, queued, mailboxed (null
  // when absent), unconfirmed, kept, target; what `--output json` prints.
  std::optional<std::string> record_json_text() const override;
  // delivered, relayed, queued, mailboxed, unconfirmed, target: `kept` is
  // not among them; nothing at all for an absent target.
  tosk_protocol::Bytes binary() const override;
};

// Never fails: an unexpected reply gives the all-zero outcome. `direct`: the
// reply answers a direct message, not a room line.
SayView project_say(const tosk_protocol::CmdResponse& reply, std::optional<std::string> target,
                    bool direct = false);

}  // namespace tosk_cli::say
