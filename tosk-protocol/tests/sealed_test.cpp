/*
 * Exercises the sealed message path end to end with freshly generated keys. sealed::forward_secret
 * turns a header, a body and the sender's secret into a version 2 SealedInner aimed at a recipient
 * grant, while sealed::plain builds a version 1 inner with no extra keys. seal_envelope boxes
 * either kind of inner to the recipient's static key, and open_envelope reverses it and checks the
 * version. open_forward_secret then recovers the body from a version 2 inner using the recipient's
 * signed prekey secrets and an optional one-time secret. The error code of every refusal is pinned
 * by name.
 */
#include "tosk_protocol/sealed.h"

#include <gtest/gtest.h>

#include "tosk_protocol/crypto/blake3.h"
#include "tosk_protocol/crypto/box.h"
#include "tosk_protocol/hex.h"
#include "tosk_protocol/prekey.h"

namespace tosk_protocol {
namespace {

using crypto::X25519Secret;

// A recipient device with its prekeys, and the grant the relay would hand out.
struct Device {
  // Every member is generated at construction, so each Device holds new keys.
  X25519Secret static_key = X25519Secret::generate();
  X25519Secret signed_prekey = X25519Secret::generate();
  X25519Secret one_time = X25519Secret::generate();
  crypto::Ed25519SigningKey sign = crypto::Ed25519SigningKey::generate();

  // Builds the grant a sender needs. It holds the static key, the signed prekey with an Ed25519
  // signature over both public keys, and the signing key's public bytes. The one-time key is
  // included only on request.
  PrekeyGrant grant(bool with_one_time) const {
    PrekeyGrant g{static_key.public_key(), signed_prekey.public_key(),
                  prekey::sign_signed_prekey(static_key.public_key(), signed_prekey.public_key(), sign),
                  sign.public_key().bytes, std::nullopt};
    if (with_one_time) g.one_time = one_time.public_key();
    return g;
  }
};

// Names, recipient device and timestamp are fixed; only the channel varies between tests.
sealed::Header header(const Device& to, SealedChannel ch = SealedChannel::Dm) {
  return {"alice", "bob", to.static_key.public_key(), ch, 1700000000000};
}

TEST(Sealed, ForwardSecretRoundTripWithAndWithoutOneTimeKey) {
  const Device bob;
  const X25519Secret alice = X25519Secret::generate();
  for (bool with_one_time : {false, true}) {
    SCOPED_TRACE(with_one_time);
    auto inner = sealed::forward_secret(header(bob), as_bytes("hi bob"), alice, bob.grant(with_one_time));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->version, 2);
    EXPECT_EQ(inner->to_device, bob.static_key.public_key());
    ASSERT_TRUE(inner->ephemeral_key);
    EXPECT_EQ(inner->one_time_key.has_value(), with_one_time);
    // A 24-byte nonce, the 6 bytes of "hi bob" and 16 bytes of box overhead.
    EXPECT_EQ(inner->body.size(), 24u + 6 + 16);

    // Through the envelope and back.
    auto env = sealed::seal_envelope(*inner, alice, bob.static_key.public_key());
    ASSERT_TRUE(env);
    // The envelope carries the sender's public key in the clear, and that key is what
    // open_forward_secret is given as the sender.
    EXPECT_EQ(env->sender_key, alice.public_key());
    auto opened = sealed::open_envelope(*env, bob.static_key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *inner);

    // The signed prekey secrets the recipient still holds; here just the current one.
    const X25519Secret* spks[] = {&bob.signed_prekey};
    auto body = sealed::open_forward_secret(*opened, env->sender_key, spks,
                                            with_one_time ? &bob.one_time : nullptr);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(as_chars(*body), "hi bob");
  }
}

TEST(Sealed, ForwardSecretRefusals) {
  const Device bob;
  const X25519Secret alice = X25519Secret::generate();
  const X25519Secret stranger = X25519Secret::generate();
  const X25519Secret other_prekey = X25519Secret::generate();
  const SealedInner good =
      *sealed::forward_secret(header(bob), as_bytes("secret"), alice, bob.grant(true));
  const X25519Secret* spks[] = {&bob.signed_prekey};

  struct Case {
    std::string name;
    std::function<void(SealedInner&)> change;
    const X25519Secret* one_time;
    const PeerKey* sender;
    std::string code;
  };
  const PeerKey alice_pub = alice.public_key();
  const PeerKey stranger_pub = stranger.public_key();
  // Bodies shorter than the 24-byte nonce give bad_body, while a bare nonce reaches decryption and
  // fails there. bad_body also covers a missing ephemeral key, version 1, and an inner naming a
  // one-time key whose secret is not supplied. decrypt_failed covers a dropped one-time key that
  // was used in sealing, a wrong secret, and any change to the nonce, ciphertext, ephemeral key or
  // claimed sender.
  std::vector<Case> cases = {
      {"body of 23 bytes", [](SealedInner& i) { i.body.resize(23); }, &bob.one_time, &alice_pub, "bad_body"},
      {"empty body", [](SealedInner& i) { i.body.clear(); }, &bob.one_time, &alice_pub, "bad_body"},
      {"nonce only", [](SealedInner& i) { i.body.resize(24); }, &bob.one_time, &alice_pub, "decrypt_failed"},
      {"flipped ciphertext byte", [](SealedInner& i) { i.body[30] ^= 1; }, &bob.one_time, &alice_pub, "decrypt_failed"},
      {"flipped nonce byte", [](SealedInner& i) { i.body[0] ^= 1; }, &bob.one_time, &alice_pub, "decrypt_failed"},
      {"other ephemeral key", [&](SealedInner& i) { i.ephemeral_key = stranger_pub; }, &bob.one_time, &alice_pub, "decrypt_failed"},
      {"no ephemeral key", [](SealedInner& i) { i.ephemeral_key.reset(); }, &bob.one_time, &alice_pub, "bad_body"},
      {"one-time key dropped", [](SealedInner& i) { i.one_time_key.reset(); }, nullptr, &alice_pub, "decrypt_failed"},
      {"one-time secret unknown", [](SealedInner&) {}, nullptr, &alice_pub, "bad_body"},
      {"wrong one-time secret", [](SealedInner&) {}, &other_prekey, &alice_pub, "decrypt_failed"},
      {"claimed sender differs", [](SealedInner&) {}, &bob.one_time, &stranger_pub, "decrypt_failed"},
      {"version 1", [](SealedInner& i) { i.version = 1; }, &bob.one_time, &alice_pub, "bad_body"},
      {"small-order ephemeral key", [](SealedInner& i) { i.ephemeral_key = PeerKey{}; }, &bob.one_time, &alice_pub, "bad_key"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the good inner, so changes never accumulate.
    SealedInner in = good;
    c.change(in);
    auto r = sealed::open_forward_secret(in, *c.sender, spks, c.one_time);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().message();
  }
}

TEST(Sealed, PreviousSignedPrekeyStillOpens) {
  Device bob;
  const X25519Secret alice = X25519Secret::generate();
  const SealedInner in = *sealed::forward_secret(header(bob), as_bytes("x"), alice, bob.grant(false));
  const X25519Secret rotated = X25519Secret::generate();
  // Every signed prekey secret in the list is tried, so a message sealed before rotation still
  // opens while the previous secret is kept after the current one.
  const X25519Secret* current_then_previous[] = {&rotated, &bob.signed_prekey};
  EXPECT_TRUE(sealed::open_forward_secret(in, alice.public_key(), current_then_previous, nullptr));
  const X25519Secret* only_rotated[] = {&rotated};
  // With no matching secret, or with no secrets at all, the result is decrypt_failed and not a
  // shape error.
  EXPECT_EQ(sealed::open_forward_secret(in, alice.public_key(), only_rotated, nullptr).error().code(),
            "decrypt_failed");
  EXPECT_EQ(sealed::open_forward_secret(in, alice.public_key(), {}, nullptr).error().code(),
            "decrypt_failed");
}

TEST(Sealed, WeakGrantKeysAreRefusedWhenSealing) {
  const Device bob;
  const X25519Secret alice = X25519Secret::generate();
  PrekeyGrant weak_spk = bob.grant(false);
  weak_spk.signed_prekey = PeerKey{};
  // Grant keys are checked when sealing too, and the empty body does not change the bad_key
  // outcome.
  EXPECT_EQ(sealed::forward_secret(header(bob), {}, alice, weak_spk).error().code(), "bad_key");
  PrekeyGrant weak_otk = bob.grant(true);
  weak_otk.one_time = PeerKey{};
  EXPECT_EQ(sealed::forward_secret(header(bob), {}, alice, weak_otk).error().code(), "bad_key");
}

TEST(Sealed, PlainEnvelopeAndItsRefusals) {
  const Device bob;
  const X25519Secret alice = X25519Secret::generate();
  // plain builds a version 1 inner for the Cast channel, whose body has no forward-secret layer.
  const SealedInner in = sealed::plain(header(bob, SealedChannel::Cast), Bytes{1, 2, 3});
  EXPECT_EQ(in.version, 1);
  EXPECT_FALSE(in.ephemeral_key);
  EXPECT_FALSE(in.one_time_key);
  // The envelope alone still protects it, and the recipient's static secret opens it.
  const SealedDm env = *sealed::seal_envelope(in, alice, bob.static_key.public_key());
  EXPECT_EQ(sealed::open_envelope(env, bob.static_key), in);

  SealedDm flipped = env;
  flipped.ciphertext[5] ^= 1;
  EXPECT_EQ(sealed::open_envelope(flipped, bob.static_key).error().code(), "decrypt_failed");
  // Opening with the sender's own secret fails like a flipped byte, and so does a swapped sender
  // key, because the box binds both keys.
  EXPECT_EQ(sealed::open_envelope(env, alice).error().code(), "decrypt_failed");
  SealedDm lying = env;
  lying.sender_key = X25519Secret::generate().public_key();
  EXPECT_EQ(sealed::open_envelope(lying, bob.static_key).error().code(), "decrypt_failed");

  // Versions 0, 3 and 255 decrypt but are then refused with bad_version.
  for (std::uint8_t version : {0, 3, 255}) {
    SealedInner odd = in;
    odd.version = version;
    auto r = sealed::open_envelope(*sealed::seal_envelope(odd, alice, bob.static_key.public_key()),
                                   bob.static_key);
    ASSERT_FALSE(r) << int(version);
    EXPECT_EQ(r.error().code(), "bad_version");
  }
  // A box around bytes that are not an inner record.
  const Bytes junk = *crypto::box_seal(Bytes{1, 0xff}, env.nonce, bob.static_key.public_key(), alice);
  EXPECT_EQ(sealed::open_envelope(SealedDm{alice.public_key(), env.nonce, junk}, bob.static_key)
                .error()
                .code(),
            "bad_body");
}

TEST(SealedInner, BinaryLayout) {
  SealedInner in;
  in.version = 2;
  in.from = "al";
  in.to = "bo";
  in.to_device.bytes.fill(0xdd);
  in.channel = SealedChannel::Invite;
  in.ts = 300;
  in.body = {9, 8};
  in.ephemeral_key = PeerKey{};
  in.ephemeral_key->bytes.fill(0xee);
  // Field order: version, from, to, the 32-byte device, channel index 02 for Invite, and ts 300 as
  // the unsigned varint ac02. Then come the body length and bytes, the ephemeral tag 01 with its
  // 32 bytes, and the one-time tag 00.
  const std::string want = "02" "02616c" "02626f" + std::string(64, 'd') + "02" "ac02" "020908" "01" +
                           std::string(64, 'e') + "00";
  EXPECT_EQ(hex::encode(encode(in)), want);
  EXPECT_EQ(decode<SealedInner>(encode(in)), in);

  Bytes bad = encode(in);
  // 1 version byte + 3 for "al" + 3 for "bo" + 32 device bytes = 39, the offset of the channel
  // index.
  bad[1 + 3 + 3 + 32] = 4;  // channel index past File
  EXPECT_EQ(decode<SealedInner>(bad), std::unexpected(DecodeErrc::invalid_value));
}

TEST(SealedBodies, InviteAndFileLayouts) {
  RoomInviteBody invite;
  invite.hash.bytes.fill(0x33);
  // The hash is 16 bytes (32 hex digits), followed by a mode byte and the name's absent tag.
  EXPECT_EQ(hex::encode(encode(invite)), std::string(32, '3') + "0000");
  invite.name = "ops";
  EXPECT_EQ(decode<RoomInviteBody>(encode(invite)), invite);
  Bytes bad_mode = encode(invite);
  // Byte 16 follows the hash directly, and a mode index of 1 is refused with invalid_value.
  bad_mode[16] = 1;
  EXPECT_EQ(decode<RoomInviteBody>(bad_mode), std::unexpected(DecodeErrc::invalid_value));

  // of fills size and the BLAKE3 hash from the data, and check later compares both against it.
  const SealedFileBody file = SealedFileBody::of("a.txt", Bytes{'h', 'i'});
  EXPECT_EQ(file.size, 2u);
  EXPECT_EQ(file.hash, crypto::blake3(as_bytes("hi")));
  EXPECT_EQ(decode<SealedFileBody>(encode(file)), file);

  SealedDm empty;
  EXPECT_EQ(encode(empty).size(), 57u);
}

TEST(SealedFileBody, SizeAndHashRules) {
  struct Case {
    std::string name;
    std::function<SealedFileBody()> make;
    std::string code;  // empty: accepted
  };
  // check returns the reduced file name or an error code. 102400 bytes is allowed, one more is
  // file_too_large, and empty data is allowed. ../../etc/f reduces to f, while a name with no
  // reduced form, an empty name or one with a control character is bad_file_name. A size or hash
  // that no longer matches the data is bad_file.
  std::vector<Case> cases = {
      {"102400 bytes", [] { return SealedFileBody::of("f", Bytes(102400, 7)); }, ""},
      {"name reduced", [] { return SealedFileBody::of("../../etc/f", Bytes(1, 7)); }, ""},
      {"name with no safe form", [] { return SealedFileBody::of("a/..", Bytes(1, 7)); }, "bad_file_name"},
      {"empty name", [] { return SealedFileBody::of("", Bytes(1, 7)); }, "bad_file_name"},
      {"control character", [] { return SealedFileBody::of("a\x01b", Bytes(1, 7)); }, "bad_file_name"},
      {"no data", [] { return SealedFileBody::of("f", {}); }, ""},
      {"102401 bytes", [] { return SealedFileBody::of("f", Bytes(102401, 7)); }, "file_too_large"},
      {"size says more",
       [] {
         auto f = SealedFileBody::of("f", Bytes(10, 1));
         f.size = 11;
         return f;
       },
       "bad_file"},
      {"data altered",
       [] {
         auto f = SealedFileBody::of("f", Bytes(10, 1));
         f.data[3] = 2;
         return f;
       },
       "bad_file"},
  };
  for (const auto& c : cases) {
    auto r = c.make().check();
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // Every accepted case uses a name that reduces to "f".
      EXPECT_EQ(*r, "f") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
  }
}

}  // namespace
}  // namespace tosk_protocol
