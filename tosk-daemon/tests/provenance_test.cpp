// The trust table: every transport against a key that equals the contact's
// verified key, one that differs, no contact, and no key given.
#include "tosk_daemon/state/provenance.h"

#include <gtest/gtest.h>

#include "tosk_protocol/testing/keys.h"

namespace tosk_daemon::state::provenance {
namespace {

using tosk_protocol::PeerKey;
using tosk_protocol::TransportKind;
using tosk_protocol::Trust;

using tosk_protocol::testing::key_of;

// How the key that comes with a message relates to the contact's verified key; no_contact passes a
// key but no stored contact key.
enum class Keys { equal, differs, no_contact, no_key_given };

// One expected outcome: the trust level, and whether the key counts as pinned.
struct Row {
  TransportKind transport;
  Keys keys;
  Trust trust;
  bool pinned;
};

// p2p and relay_sealed give verified and pinned for an equal key, known when there is no contact,
// and unverified otherwise. relay_plain is always unverified, even when pinned. local is always
// verified, and every transport pins only an equal key.
TEST(ResolveProvenance, TrustTable) {
  const PeerKey verified = key_of(1);
  const PeerKey other = key_of(2);
  const Row rows[] = {
      {TransportKind::p2p, Keys::equal, Trust::verified, true},
      {TransportKind::p2p, Keys::differs, Trust::unverified, false},
      {TransportKind::p2p, Keys::no_contact, Trust::known, false},
      {TransportKind::p2p, Keys::no_key_given, Trust::unverified, false},
      {TransportKind::relay_sealed, Keys::equal, Trust::verified, true},
      {TransportKind::relay_sealed, Keys::differs, Trust::unverified, false},
      {TransportKind::relay_sealed, Keys::no_contact, Trust::known, false},
      {TransportKind::relay_sealed, Keys::no_key_given, Trust::unverified, false},
      {TransportKind::relay_plain, Keys::equal, Trust::unverified, true},
      {TransportKind::relay_plain, Keys::differs, Trust::unverified, false},
      {TransportKind::relay_plain, Keys::no_contact, Trust::unverified, false},
      {TransportKind::relay_plain, Keys::no_key_given, Trust::unverified, false},
      {TransportKind::local, Keys::equal, Trust::verified, true},
      {TransportKind::local, Keys::differs, Trust::verified, false},
      {TransportKind::local, Keys::no_contact, Trust::verified, false},
      {TransportKind::local, Keys::no_key_given, Trust::verified, false},
  };
  for (const auto& r : rows) {
    // Only differs passes the other key. no_contact passes the verified key with no contact key
    // beside it, and no_key_given passes no key but keeps the contact key.
    std::optional<PeerKey> given = r.keys == Keys::differs ? other : verified;
    if (r.keys == Keys::no_key_given) given.reset();
    std::optional<PeerKey> contact_key = verified;
    if (r.keys == Keys::no_contact) contact_key.reset();

    auto p = resolve("alice", r.transport, given, contact_key);
    // The label joins the transport's text with the Keys index, so for example 1 stands for
    // differs.
    const auto label = std::string(tosk_protocol::text(r.transport)) + "/" +
                       std::to_string(static_cast<int>(r.keys));
    EXPECT_EQ(p.from, "alice") << label;
    EXPECT_EQ(p.transport, r.transport) << label;
    EXPECT_EQ(p.trust, r.trust) << label;
    EXPECT_EQ(p.key_pinned, r.pinned) << label;
    // resolve never sets a note in any of these cases.
    EXPECT_FALSE(p.note) << label;
    // The given key travels; without one only a local message carries the
    // contact's verified key.
    if (given) {
      EXPECT_EQ(p.key, given) << label;
    } else if (r.transport == TransportKind::local) {
      EXPECT_EQ(p.key, contact_key) << label;
    } else {
      EXPECT_FALSE(p.key) << label;
    }
  }
}

// Even a matching key on any transport never produces the signed_ trust level.
TEST(ResolveProvenance, NeverSigned) {
  for (auto t : {TransportKind::p2p, TransportKind::relay_sealed, TransportKind::relay_plain,
                 TransportKind::local}) {
    EXPECT_NE(resolve("x", t, key_of(1), key_of(1)).trust, Trust::signed_);
  }
}

}  // namespace
}  // namespace tosk_daemon::state::provenance
