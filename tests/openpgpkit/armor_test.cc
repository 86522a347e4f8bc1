// The kit's armor, the listing of a key's packets and the signature
// encoders.
#include "openpgpkit/armor.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/sigalgos.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

using testing::Lines;
using testing::Shell;

TEST(ArmorBlock, FormAndLineWidths) {
  for (auto [size, body_lines] : {std::pair{48, 1}, {49, 2}, {0, 0}, {96, 2}}) {
    std::string data(size, '\x5a');
    auto armored = ArmorBlock("PGP SIGNATURE", data);
    ASSERT_TRUE(armored);
    std::vector<std::string> lines = Lines(*armored);
    ASSERT_EQ(lines.size(), 4u + body_lines) << *armored;
    EXPECT_EQ(lines.front(), "-----BEGIN PGP SIGNATURE-----");
    EXPECT_EQ(lines[1], "");
    for (int i = 0; i < body_lines; ++i) EXPECT_LE(lines[2 + i].size(), 64u);
    if (size == 48) {
      EXPECT_EQ(lines[2].size(), 64u);
    }
    EXPECT_EQ(lines[lines.size() - 2].size(), 5u);
    EXPECT_EQ(lines.back(), "-----END PGP SIGNATURE-----");
    EXPECT_EQ(armored->back(), '\n');
    auto back = pgp::Dearmor(*armored);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, data);
    EXPECT_EQ(back->type, "PGP SIGNATURE");
  }
}

TEST(ArmorBlock, ChecksumIsTheCRC24OfRFC4880) {
  // The checksum computed by an independent implementation in python3.
  std::string data = "the quick brown fox jumps over the lazy dog \x01\x02\xff";
  std::string b64 = Base64Encode(data);
  std::string py = Shell(
      "python3 -c 'import base64,sys\n"
      "d=base64.b64decode(sys.argv[1]); c=0xB704CE\n"
      "for b in d:\n"
      "  c^=b<<16\n"
      "  for i in range(8):\n"
      "    c<<=1\n"
      "    if c&0x1000000: c^=0x1864CFB\n"
      "print(base64.b64encode((c&0xFFFFFF).to_bytes(3,\"big\")).decode())' " + b64);
  auto armored = ArmorSignature(data);
  ASSERT_TRUE(armored);
  EXPECT_NE(armored->find("\n=" + py.substr(0, 4) + "\n"), std::string::npos) << py;
}

TEST(Dearmor, HeadersBlankLinesAndAnyBlockType) {
  std::string text =
      "\n\nsome preamble\n-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"
      "Comment: made by someone\r\nVersion: 1\r\n\r\n" + Base64Encode("abc") +
      "\r\n=AAAA\r\n-----END PGP PUBLIC KEY BLOCK-----\r\n";
  auto block = pgp::Dearmor(text);
  ASSERT_TRUE(block) << block.error().Text();
  EXPECT_EQ(block->data, "abc");
  EXPECT_EQ(block->type, "PGP PUBLIC KEY BLOCK");
  // No blank line after the BEGIN line, and a wrong checksum: still read.
  auto loose = pgp::Dearmor("-----BEGIN PGP MESSAGE-----\n" + Base64Encode("xyz") +
                            "\n=zzzz\n-----END PGP MESSAGE-----");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->data, "xyz");
  EXPECT_FALSE(pgp::Dearmor("-----BEGIN PGP MESSAGE-----\n\nYWJj\n"));
  EXPECT_FALSE(pgp::Dearmor("-----BEGIN CERTIFICATE-----\n\nYWJj\n-----END CERTIFICATE-----\n"));
}

TEST(ParseTransferableKeyPackets, OrderAndTheIndexOfABrokenPacket) {
  std::string packets = EncodePacket(6, "key") + EncodePacket(13, "uid") +
                        EncodePacket(2, "sig");
  auto listed = ParseTransferableKeyPackets(*ArmorBlock("PGP PUBLIC KEY BLOCK", packets));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].tag, 13);
  EXPECT_EQ((*listed)[1].body, "uid");
  std::string cut = packets.substr(0, packets.size() - 1);
  auto broken = ParseTransferableKeyPackets(*ArmorBlock("PGP PUBLIC KEY BLOCK", cut));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(),
            "parsing transferable key packet 2: packet body truncated: need 3 bytes, have 2");
  auto not_armor = ParseTransferableKeyPackets("plain");
  ASSERT_FALSE(not_armor);
  EXPECT_TRUE(not_armor.error().Text().starts_with("dearmoring transferable key: "));
}

TEST(SignatureEncoders, ECDSAAndEdDSA) {
  // SEQUENCE { INTEGER 1, INTEGER 0x0100 }
  std::string der = {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01, 0x00};
  EXPECT_EQ(*EncodeECDSASignature(der), std::string("\x00\x01\x01\x00\x09\x01\x00", 7));
  auto trailing = EncodeECDSASignature(der + "zz");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(), "trailing bytes after DER ECDSA signature: 2");
  auto bad = EncodeECDSASignature("\x30\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parsing DER ECDSA signature: "));

  std::string raw(64, '\x11');
  raw[0] = 0;  // R begins with a zero octet
  auto mpis = EncodeEdDSASignature(raw);
  ASSERT_TRUE(mpis);
  auto r = DecodeMPI(*mpis);
  ASSERT_TRUE(r);
  EXPECT_LE(r->value.size(), 31u);
  EXPECT_LT((static_cast<uint8_t>((*mpis)[0]) << 8) | static_cast<uint8_t>((*mpis)[1]), 256);
  auto s = DecodeMPI(r->rest);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, raw.substr(32));
  EXPECT_EQ(EncodeEdDSASignature("short").error().Text(),
            "signer returned 5 bytes, want 64-byte ed25519 signature");
  // The table: EdDSA signs the octets as given, the others name the hash.
  EXPECT_EQ(SignatureAlgos().size(), 3u);
  EXPECT_FALSE(SignatureAlgos().at(22).signer_opts(8).has_value());
  EXPECT_EQ(SignatureAlgos().at(19).signer_opts(10), 10);
  EXPECT_EQ(SignatureAlgos().at(1).signer_opts(8), 8);
}

}  // namespace
}  // namespace qo::openpgpkit
