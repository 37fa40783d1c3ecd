// The pure steps of inbound filing (see inbound.h).
#include "tosk_view/convo.h"
#include "tosk_daemon/state/inbound.h"
#include "tosk_protocol/ids.h"

namespace tosk_daemon::state::inbound {

namespace wire = tosk_protocol::wire;
namespace convo = tosk_protocol::convo;
using tosk_view::convo::convo_of;

std::optional<tosk_protocol::Convo> filing_convo(const wire::WireEvent& event,
                                                 const tosk_protocol::Provenance& prov) {
  // Events that name their own conversation keep it; file completions and errors name none, so
  // they are filed as a direct conversation with the sender.
  if (auto c = convo_of(event)) return c;
  if (event.is<wire::ev::FileDone>() || event.is<wire::ev::FileError>()) {
    return tosk_protocol::Convo(convo::Dm{prov.from});
  }
  return std::nullopt;
}

// Recognises a nick that is a shortened hex key: a trailing ellipsis is stripped and at least 8
// hex digits must remain, so "a1b2c3d4…" passes while "a1b2c3…", with 6, fails.
bool is_abbreviated_key(std::string_view nick) {
  constexpr std::string_view ellipsis = "\u2026";
  if (nick.ends_with(ellipsis)) nick.remove_suffix(ellipsis.size());
  if (nick.size() < 8) return false;
  for (char c : nick) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Keeps one direct conversation per peer key: a nick known for the key wins, else an abbreviated
// key label is widened to the full hex key, so short and full forms file together. A conversation
// without a key is returned unchanged.
tosk_protocol::Convo stable_convo(tosk_protocol::Convo c, const tosk_protocol::Provenance& prov,
                                  const std::optional<std::string>& known_nick) {
  auto* dm = c.get_if<convo::Dm>();
  if (dm == nullptr || !prov.key) return c;
  if (known_nick) {
    dm->value = *known_nick;
  } else if (is_abbreviated_key(dm->value)) {
    dm->value = prov.key->to_hex();
  }
  return c;
}

bool is_addressed(const tosk_protocol::Convo& c) {
  return c.is<convo::Dm>() || c.is<convo::CohortBoard>();
}

bool is_own(const tosk_protocol::Provenance& prov, const std::optional<std::string>& own_nick) {
  // An empty own nick or an empty sender never counts as own, so two blanks do not match.
  if (!own_nick || own_nick->empty() || prov.from.empty()) return false;
  if (prov.from == *own_nick) return true;
  // The sender as another daemon wrote it may differ in case or spacing.
  const auto from = tosk_protocol::Nick::try_new(prov.from);
  // A sender that fails the nick rules is never own.
  return from && from->str() == *own_nick;
}

}  // namespace tosk_daemon::state::inbound
