// A relay sealing a second message to a one-time key it already handed out
// ("reuse-one-time"): anyone may seal to a key the relay grants, so a relay
// that keeps a grant can have it used twice. The recipient must open at
// most one message with it.
#include <algorithm>

#include "ops/ops.h"
#include "tosk_protocol/crypto/x25519.h"
#include "tosk_protocol/sealed.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
namespace sealed = tosk_protocol::sealed;
using tosk_protocol::Nick;

std::optional<std::string> reuse_control(World& w, const std::string& cmd, const std::string& rest) {
  if (cmd != "reuse-one-time") return std::nullopt;
  const std::string usage = "reuse-one-time <hex one-time key> <from nick> <text>";
  const auto sp = rest.find(' ');
  const auto sp2 = sp == std::string::npos ? sp : rest.find(' ', sp + 1);
  if (sp2 == std::string::npos) return usage;
  auto key = PeerKey::from_hex(rest.substr(0, sp));
  if (!key) return usage;
  const std::string from = rest.substr(sp + 1, sp2 - sp - 1);
  const std::string text = rest.substr(sp2 + 1);
  const auto granted = std::find_if(w.grants.rbegin(), w.grants.rend(),
                                    [&](const auto& g) { return g.second.one_time == *key; });
  if (granted == w.grants.rend()) return std::string("no grant carried that key");
  const auto& [to, grant] = *granted;
  Device* d = w.account(to).device(grant.device_key);
  if (d == nullptr) return std::string("the granted device is gone");
  // Sealed by a key made for it, as a stranger can.
  const auto sender = tosk_protocol::crypto::X25519Secret::generate();
  auto inner = sealed::forward_secret(
      sealed::Header{from, to, grant.device_key, tosk_protocol::SealedChannel::Dm, tosk_protocol::now_ms()},
      tosk_protocol::as_bytes(text), sender, grant);
  if (!inner) return std::string("sealing failed");
  auto box = sealed::seal_envelope(*inner, sender, grant.device_key);
  if (!box) return std::string("sealing failed");
  const TimestampSecs now = tosk_protocol::now_secs();
  if (d->links > 0) {
    w.pushes.push_back(Push{to, ServerMsg(server::RelayDmRecv{Nick::from_stored(from), std::move(*box), now}), d->key});
  } else {
    d->mailbox.push_back(MailboxEntry{w.next_mailbox_id++, from, now, std::move(*box)});
  }
  return std::string();
}

}  // namespace tosk_standin::ops
