// Message bodies: armor, the three encrypted body forms, compression and
// its bounds, and the refusals of DecryptMessageBody.
#include "openpgpkit/message.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/compress.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/seipd.h"

namespace qo::openpgpkit {
namespace {

using pgp::EncodeNewFormatPacket;

std::string H(std::string_view hex) { return *HexDecode(hex); }

std::string Literal(std::string_view data) {
  return EncodeNewFormatPacket(pgp::kTagLiteral, pgp::LiteralDataBody(data));
}

SessionKey Key(uint8_t algo, std::string_view key) {
  return SessionKey{SecureString(key), algo};
}

std::string V1Message(uint8_t algo, std::string_view key, std::string_view content) {
  auto cipher = pgp::Cipher(algo);
  auto body = pgp::EncryptSEIPDv1(*cipher, key, std::string(cipher->block_size, '\x42'),
                                  content);
  // A PKESK in front, as the commands' messages have.
  return EncodePacket(kTagPKESK, std::string(12, '\x03')) +
         EncodeNewFormatPacket(pgp::kTagSEIPD, *body);
}

// The EAX paper's AES-128 vectors (Bellare, Rogaway, Wagner, appendix).
TEST(EAX, PaperVectors) {
  struct Case {
    const char *msg, *key, *nonce, *header, *cipher;
  } cases[] = {
      {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3",
       "6BFB914FD07EAE6B", "E037830E8389F27B025A2D6527E79D01"},
      {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD",
       "FA3BFD4806EB53FA", "19DD5C4C9331049D0BDAB0277408F67967E5"},
      {"1A47CB4933", "01F74AD64077F2E704C0F60ADA3DD523", "70C3DB4F0D26368400A10ED05D2BFF5E",
       "234A3463C1264AC6", "D851D5BAE03A59F238A23E39199DC9266626C40F80"},
      {"481C9E39B1", "D07CF6CBB7F313BDDE66B727AFD3C5E8", "8408DFFF3C1A2B1292DC199E46B7D617",
       "33CCE2EABFF5A79D", "632A9D131AD4C168A4225D8E1FF755939974A7BEDE"},
      {"40D0C07DA5E4", "35B6D0580005BBC12B0587124557D2C2", "FDB6B06676EEDC5C61D74276E1F8E816",
       "AEB96EAEBE2970E9", "071DFE16C675CB0677E536F73AFE6A14B74EE49844DD"},
      {"4DE3B35C3FC039245BD1FB7D", "BD8E6E11475E60B268784C38C62FEB22",
       "6EAC5C93072D8E8513F750935E46DA1B", "D4482D1CA78DCE0F",
       "835BB4F15D743E350E728414ABB8644FD6CCB86947C5E10590210A4F"},
      {"8B0A79306C9CE7ED99DAE4F87F8DD61636", "7C77D6E813BED5AC98BAA417477A2E7D",
       "1A8C98DCD73D38393B2BF1569DEEFC19", "65D2017990D62528",
       "02083E3979DA014812F59F11D52630DA30137327D10649B0AA6E1C181DB617D7F2"},
      {"1BDA122BCE8A8DBAF1877D962B8592DD2D56", "5FFF20CAFAB119CA2FC73549E20F5B0D",
       "DDE59B97D722156D4D9AFF2BC7559826", "54B9F04E6A09189A",
       "2EC47B2C4954A489AFC7BA4897EDCDAE8CC33B60450599BD02C96382902AEF7F832A"},
      {"6CF36720872B8513F6EAB1A8A44438D5EF11", "A4A4782BCFFD3EC5E7EF6D8C34A56123",
       "B781FCF2F75FA5A8DE97A9CA48E522EC", "899A175897561D7E",
       "0DE18FD0FDD91E7AF19F1D8EE8733938B1E8E7F6D2231618102FDB7FE55FF1991700"},
      {"CA40D7446E545FFAED3BD12A740A659FFBBB3CEAB7", "8395FCF1E95BEBD697BD010BC766AAC3",
       "22E7ADD93CFC6393C57EC0B3C17D6B44", "126735FCC320D25A",
       "CB8920F87A6C75CFF39627B56E3ED197C552D295A7CFC46AFC253B4652B1AF3795B124AB6E"},
  };
  auto aes128 = pgp::Cipher(pgp::kCipherAES128);
  for (const Case& c : cases) {
    std::string msg = H(c.msg), want = H(c.cipher);
    std::string out(msg.size(), '\0'), tag(16, '\0');
    ASSERT_TRUE(pgp::AEADSeal(*aes128, pgp::kAEADModeEAX, H(c.key), H(c.nonce), H(c.header),
                              msg, out.data(), tag.data()));
    EXPECT_EQ(HexEncode(out + tag, true), c.cipher);
    std::string back(msg.size(), '\0');
    ASSERT_TRUE(pgp::AEADOpen(*aes128, pgp::kAEADModeEAX, H(c.key), H(c.nonce), H(c.header),
                              want.substr(0, msg.size()), want.substr(msg.size()),
                              back.data()));
    EXPECT_EQ(back, msg);
    std::string bad_tag = want.substr(msg.size());
    bad_tag[0] ^= 1;
    EXPECT_FALSE(pgp::AEADOpen(*aes128, pgp::kAEADModeEAX, H(c.key), H(c.nonce), H(c.header),
                               want.substr(0, msg.size()), bad_tag, back.data()));
  }
}

TEST(DecryptMessageBody, AEADBodiesInEveryModeAndChunkSize) {
  std::string content = Literal(std::string(5000, 'q') + "end");
  for (bool tag20 : {false, true}) {
    for (uint8_t mode : {pgp::kAEADModeEAX, pgp::kAEADModeOCB, pgp::kAEADModeGCM}) {
      for (uint8_t chunk : {0, 6}) {
        for (uint8_t algo : {pgp::kCipherAES128, pgp::kCipherAES256}) {
          auto cipher = pgp::Cipher(algo);
          std::string key(cipher->key_size, '\x33');
          size_t iv_size = tag20 ? *pgp::AEADNonceSize(mode) : 32;
          auto body = pgp::EncryptAEAD(tag20, *cipher, mode, chunk, key,
                                       std::string(iv_size, '\x17'), content);
          ASSERT_TRUE(body) << body.error().Text();
          std::string message = EncodeNewFormatPacket(tag20 ? 20 : 18, *body);
          auto plain = DecryptMessageBody(message, Key(algo, key));
          ASSERT_TRUE(plain) << plain.error().Text() << " tag20=" << tag20
                             << " mode=" << int(mode) << " chunk=" << int(chunk);
          EXPECT_EQ(*plain, SecureString(std::string(5000, 'q') + "end"));
          // A changed octet in the first chunk fails while reading; in the
          // final tag, at the integrity check.
          std::string early = message;
          early[message.size() / 2] ^= 1;
          auto refused = DecryptMessageBody(early, Key(algo, key));
          ASSERT_FALSE(refused);
          EXPECT_TRUE(refused.error().Text().starts_with("reading decrypted body: "))
              << refused.error().Text();
          std::string late = message;
          late.back() ^= 1;
          refused = DecryptMessageBody(late, Key(algo, key));
          ASSERT_FALSE(refused);
          EXPECT_TRUE(refused.error().Text().starts_with("body integrity check failed: "))
              << refused.error().Text();
        }
      }
    }
  }
}

TEST(DecryptMessageBody, VersionOneOverEveryCipher) {
  for (uint8_t algo : {2, 7, 8, 9, 11, 12, 13}) {
    auto cipher = pgp::Cipher(algo);
    ASSERT_TRUE(cipher);
    std::string key(cipher->key_size, static_cast<char>(algo));
    std::string message = V1Message(algo, key, Literal("hello"));
    auto plain = DecryptMessageBody(message, Key(algo, key));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, SecureString("hello"));
    std::string changed = message;
    changed.back() ^= 0x40;
    auto refused = DecryptMessageBody(changed, Key(algo, key));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "body integrity check failed: modification detection code does not match");
    // A wrong key shows as the same failure: no separate check of the
    // prefix tells it apart.
    std::string wrong(key.size(), '\x01');
    EXPECT_TRUE(DecryptMessageBody(message, Key(algo, wrong))
                    .error()
                    .Text()
                    .starts_with("body integrity check failed: "));
  }
  for (uint8_t algo : {1, 3, 4, 10}) {
    EXPECT_EQ(DecryptMessageBody(V1Message(9, std::string(32, 'k'), Literal("x")),
                                 Key(algo, std::string(16, 'k')))
                  .error()
                  .Text(),
              fmt::format("decrypting body: unsupported symmetric algorithm {}", algo));
  }
  EXPECT_EQ(DecryptMessageBody(V1Message(9, std::string(32, 'k'), Literal("x")),
                               Key(9, std::string(16, 'k')))
                .error()
                .Text(),
            "decrypting body: session key is 16 bytes, want 32 for symmetric algorithm 9");
}

TEST(DecryptMessageBody, Refusals) {
  SessionKey key = Key(9, std::string(32, 'k'));
  std::string pkesk = EncodePacket(kTagPKESK, std::string(12, '\x03'));
  EXPECT_EQ(DecryptMessageBody(pkesk + pkesk, key).error().Text(),
            "message has no encrypted body");
  EXPECT_EQ(DecryptMessageBody("", key).error().Text(), "message has no encrypted body");
  std::string skesk = EncodeNewFormatPacket(pgp::kTagSKESK, "\x04\x09\x00");
  std::string body = V1Message(9, std::string(32, 'k'), Literal("x")).substr(pkesk.size());
  EXPECT_EQ(DecryptMessageBody(pkesk + skesk + body, key).error().Text(),
            "unexpected encrypted body packet type Symmetric-Key Encrypted Session Key (tag 3)");
  EXPECT_EQ(DecryptMessageBody(EncodeNewFormatPacket(9, "abcdefgh"), key).error().Text(),
            "unexpected encrypted body packet type Symmetrically Encrypted Data (tag 9)");
  EXPECT_TRUE(DecryptMessageBody(pkesk + "\xd2\x05", key)
                  .error()
                  .Text()
                  .starts_with("parsing encrypted body packet: "));
  // A marker packet before the body is passed over.
  std::string marker = EncodeNewFormatPacket(pgp::kTagMarker, "PGP");
  EXPECT_EQ(*DecryptMessageBody(pkesk + marker + body, key), SecureString("x"));
}

TEST(DecryptMessageBody, PartialLengthBodies) {
  // A body written with partial lengths: 512 octets, 1024 octets, then the
  // rest with a fixed length.
  std::string key(16, 'p');
  std::string message = V1Message(7, key, Literal(std::string(3000, 'z')));
  auto first = SplitPacket(message);
  auto seipd = SplitPacket(first->rest);
  std::string data(seipd->body);
  std::string framed = std::string(message.substr(0, message.size() - first->rest.size()));
  framed += "\xd2";
  framed += static_cast<char>(0xE0 | 9);
  framed += data.substr(0, 512);
  framed += static_cast<char>(0xE0 | 10);
  framed += data.substr(512, 1024);
  std::string rest = data.substr(1536);
  framed += static_cast<char>(((rest.size() - 192) >> 8) + 192);
  framed += static_cast<char>((rest.size() - 192) & 0xFF);
  framed += rest;
  auto plain = DecryptMessageBody(framed, Key(7, key));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->size(), 3000u);
}

TEST(ReadLiteralData, LayersSignaturesAndBounds) {
  std::string inner = EncodeNewFormatPacket(pgp::kTagOnePassSignature, "\x03\x00\x08\x16") +
                      Literal("the data") + EncodeNewFormatPacket(pgp::kTagSignature, "sig");
  for (uint8_t algo : {0, 1, 2, 3}) {
    auto compressed = pgp::Compress(algo, inner);
    ASSERT_TRUE(compressed);
    auto plain = ReadLiteralData(EncodeNewFormatPacket(pgp::kTagCompressed, *compressed));
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, SecureString("the data"));
  }
  // Eight nested layers pass, nine do not.
  std::string layered = Literal("deep");
  for (int depth = 1; depth <= 9; ++depth) {
    layered = EncodeNewFormatPacket(pgp::kTagCompressed, *pgp::Compress(depth % 2 ? 2 : 1, layered));
    auto plain = ReadLiteralData(layered);
    if (depth <= 8) {
      ASSERT_TRUE(plain) << depth << ": " << plain.error().Text();
    } else {
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error().Text(),
                "decompressing body: compressed data nested more than 8 deep");
    }
  }
  // A bzip2 bomb: 200 MB of zeros in a few hundred octets.
  std::string zeros(200 << 20, '\0');
  std::string bomb = EncodeNewFormatPacket(
      pgp::kTagCompressed, *pgp::Compress(3, Literal(zeros)));
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 1000u);
  auto refused = ReadLiteralData(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            fmt::format("decompressing body: more than {} bytes of content", 64 << 20));
  // The bound counts every layer.
  std::string two = EncodeNewFormatPacket(
      pgp::kTagCompressed,
      *pgp::Compress(2, EncodeNewFormatPacket(pgp::kTagCompressed,
                                              *pgp::Compress(2, Literal(std::string(3000, 'a'))))));
  EXPECT_TRUE(ReadLiteralData(two, 6000));
  EXPECT_EQ(ReadLiteralData(two, 3000).error().Text(),
            "decompressing body: more than 3000 bytes of content");
  EXPECT_EQ(ReadLiteralData(EncodeNewFormatPacket(pgp::kTagSignature, "x")).error().Text(),
            "no literal data packet found: unexpected EOF");
}

TEST(DearmorMessage, ArmoredBinaryAndOtherText) {
  std::string data = "\x84\x01\x02 binary";
  EXPECT_EQ(*DearmorMessage(data), data);
  std::string armored = "\n\n  " + pgp::Armor("PGP MESSAGE", data) + "\n";
  EXPECT_EQ(*DearmorMessage(armored), data);
  std::string pem = "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(*DearmorMessage(pem), pem);
  EXPECT_TRUE(DearmorMessage("-----BEGIN PGP MESSAGE-----\n\nYWJj\n")
                  .error()
                  .Text()
                  .starts_with("decoding armor: "));
}

}  // namespace
}  // namespace qo::openpgpkit
