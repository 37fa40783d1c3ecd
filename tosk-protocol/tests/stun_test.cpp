/*
 * Exercises the STUN helpers. encode_binding_request builds a 20-byte Binding request.
 * parse_binding_response pulls the XOR-MAPPED-ADDRESS out of a success response, and is_stun
 * classifies datagrams by their header alone. The RFC 5769 samples fix real-world decoding, while
 * response() assembles synthetic datagrams from hex attribute parts to probe how the parser walks,
 * pads and bounds attributes.
 */
#include "tosk_protocol/stun.h"

#include <gtest/gtest.h>

#include "tosk_protocol/hex.h"
#include "tosk_protocol/testing/hex.h"

namespace tosk_protocol::stun {
namespace {

using tosk_protocol::testing::from_hex;

// The transaction ID carried in bytes 8 to 19 of both sample responses below.
const TxId sample_txid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// The published sample responses (RFC 5769, sections 2.2 and 2.3): SOFTWARE,
// XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes rfc_ipv4_response = from_hex(
    "0101 003c 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
    "8022 000b 7465 7374 2076 6563 746f 7220"
    "0020 0008 0001 a147 e112 a643"
    "0008 0014 2b91 f599 fd9e 90c3 8c74 89f9 2af9 ba53 f06b e7d7"
    "8028 0004 c07d 4c96");
const Bytes rfc_ipv6_response = from_hex(
    "0101 0048 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
    "8022 000b 7465 7374 2076 6563 746f 7220"
    "0020 0014 0002 a147 0113 a9fa a5d3 f179 bc25 f4b5 bed2 b9d9"
    "0008 0014 a382 954e 4be6 7bf1 1784 c97c 8292 c275 bfe3 ed41"
    "8028 0004 c8fb 0b4c");

// A success response (or another `type`) with a txid of 0x11 bytes whose
// attributes are the concatenated hex `parts`.
Bytes response(std::initializer_list<std::string_view> parts, std::string_view type = "0101") {
  std::string attrs_hex;
  for (auto p : parts) attrs_hex.append(p);
  const Bytes attrs = from_hex(attrs_hex);
  Bytes out = from_hex(type);
  // The 16-bit attribute length goes big-endian into bytes 2 and 3, so the header always matches
  // the parts given.
  out.push_back(static_cast<std::uint8_t>(attrs.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(attrs.size()));
  // The magic cookie, then twelve 0x11 bytes of transaction ID.
  const Bytes rest = from_hex("2112a442 111111111111111111111111");
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// Port 0x2113 xor 0x2112 gives 1, and e112a643 xor the cookie 2112a442 gives c0000201, which is
// 192.0.2.1.
constexpr std::string_view xma_port1_ip4 = "0020 0008 0001 2113 e112a643";  // 192.0.2.1:1

TEST(Stun, BindingRequest) {
  TxId txid;
  txid.fill(0xaa);
  // Type 0001, length 0, the cookie, then the twelve 0xaa txid bytes written as 24 'a' digits.
  EXPECT_EQ(hex::encode(encode_binding_request(txid)), "000100002112a442" + std::string(24, 'a'));
  EXPECT_TRUE(is_stun(encode_binding_request(txid)));
}

TEST(Stun, RfcSampleResponses) {
  auto v4 = parse_binding_response(rfc_ipv4_response);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->txid, sample_txid);
  EXPECT_EQ(to_string(v4->mapped), "192.0.2.1:32853");

  auto v6 = parse_binding_response(rfc_ipv6_response);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->txid, sample_txid);
  EXPECT_EQ(to_string(v6->mapped), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  const auto& ep = std::get<Ipv6Endpoint>(v6->mapped);
  EXPECT_EQ(hex::encode(ep.addr), "20010db8123456780011223344556677");
}

TEST(Stun, ResponseTable) {
  struct Case {
    const char* what;
    Bytes datagram;
    std::optional<std::string> want;
  };
  // Each case isolates one parser rule. Only type 0101 is accepted. Attributes are padded to four
  // bytes. Address values of an unknown family or the wrong size are skipped, and a plain
  // MAPPED-ADDRESS (0001) is ignored. Parsing stops at the first usable address. An incomplete
  // header or padding past the end fails the parse. In the overrun case the 16-byte value reaches
  // the end of the attributes and swallows the address bytes.
  const std::vector<Case> cases = {
      {"port xor", response({xma_port1_ip4}), "192.0.2.1:1"},
      {"error response type", response({xma_port1_ip4}, "0111"), std::nullopt},
      {"binding request type", response({xma_port1_ip4}, "0001"), std::nullopt},
      {"message length 0", response({""}), std::nullopt},
      {"unknown 3-byte attribute padded, then the address",
       response({"8022 0003 616263 00", xma_port1_ip4}), "192.0.2.1:1"},
      {"unknown family skipped", response({"0020 0008 0003 2113 e112a643", xma_port1_ip4}),
       "192.0.2.1:1"},
      {"short value skipped", response({"0020 0004 0001 2113", xma_port1_ip4}), "192.0.2.1:1"},
      {"ipv6 family with an ipv4-sized value skipped",
       response({"0020 0008 0002 2113 e112a643", xma_port1_ip4}), "192.0.2.1:1"},
      {"plain mapped address ignored", response({"0001 0008 0001 0001 c0000201"}), std::nullopt},
      {"the first usable address wins",
       response({xma_port1_ip4, "0020 0008 0001 2110 e112a643"}), "192.0.2.1:1"},
      {"attributes after the address are never examined",
       response({xma_port1_ip4, "8022 00ff 00000000"}), "192.0.2.1:1"},
      {"an attribute before it overruns the length", response({"8022 0010 00000000", xma_port1_ip4}),
       std::nullopt},
      {"a short attribute header at the end", response({"8022 0000 0020"}), std::nullopt},
      {"padding runs past the end", response({"8022 0001 00"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_binding_response(c.datagram);
    if (c.want) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(to_string(r->mapped), *c.want) << c.what;
    } else {
      EXPECT_FALSE(r) << c.what;
    }
  }
}

TEST(Stun, TruncatedDatagramsNeverParse) {
  // The message length claims more than arrived: refused at every cut.
  for (std::size_t n = 0; n < rfc_ipv4_response.size(); ++n) {
    EXPECT_FALSE(parse_binding_response(ByteView(rfc_ipv4_response).first(n))) << n;
  }
}

TEST(Stun, IsStun) {
  const auto request = encode_binding_request({});
  Bytes d(request.begin(), request.end());
  EXPECT_TRUE(is_stun(d));
  // 19 bytes is one short of a STUN header.
  EXPECT_FALSE(is_stun(ByteView(d).first(19)));
  // 0x40 sets the second-highest bit of the first byte, which STUN requires to be clear; 0x3f
  // keeps both top bits clear and passes.
  d[0] = 0x40;
  EXPECT_FALSE(is_stun(d));
  d[0] = 0x3f;
  EXPECT_TRUE(is_stun(d));
  // Flipping one bit in the cookie's last byte makes the check fail.
  d[7] ^= 1;
  EXPECT_FALSE(is_stun(d));
  // A tunnel packet whose connection id happens to hold the cookie.
  const Bytes tunnel = from_hex("0102 00002112a442 0000 0000000000000000 0000");
  // The check looks only at header bits, so these 20 bytes with the cookie at offset 4 are
  // classified as STUN.
  EXPECT_TRUE(is_stun(tunnel));
}

}  // namespace
}  // namespace tosk_protocol::stun
