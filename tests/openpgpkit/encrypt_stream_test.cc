// The armored message written piece by piece is the armor of the message
// written whole: the same packets after the session-key packet, the same
// lines and checksum, for every cipher and around every piece boundary.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "openpgpkit/message.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/cipher.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/packets.h"
#include "support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

std::string Data(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 89 + 3) % 256);
  return out;
}

// The message without its first packet (the session-key packet, random in
// each run).
std::string AfterPKESK(std::string_view message) {
  pgp::PacketReader reader(message);
  EXPECT_TRUE(reader.Next());
  return std::string(reader.Rest());
}

TEST(EncryptArmoredMessage, EqualsTheArmorOfTheWholeMessage) {
  const testing::TestKey key = testing::MakeECDH("X25519", 1700000000);
  const uint8_t algos[] = {pgp::kCipherAES128, pgp::kCipherAES256, pgp::kCipherTripleDES,
                           pgp::kCipherCamellia192};
  const size_t sizes[] = {0, 1, 47, 48, 49, 65536 - 30, 65536, 200001};
  for (uint8_t algo : algos) {
    auto cipher = pgp::Cipher(algo);
    std::string session_key(cipher->key_size, 'k');
    std::string prefix(cipher->block_size, 'p');
    for (size_t size : sizes) {
      std::string plaintext = Data(size);
      auto streamed = pgp::EncryptArmoredMessageWith(key.pub, algo, session_key, prefix, plaintext);
      auto whole = pgp::EncryptMessageWith(key.pub, algo, session_key, prefix, plaintext);
      ASSERT_TRUE(streamed && whole) << int(algo) << " " << size;
      auto binary = pgp::Dearmor(*streamed);
      ASSERT_TRUE(binary) << int(algo) << " " << size;
      EXPECT_EQ(AfterPKESK(binary->data), AfterPKESK(*whole)) << int(algo) << " " << size;
      auto plain = DecryptMessageBody(binary->data, SessionKey{SecureString(session_key), algo});
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_TRUE(*plain == SecureString(plaintext)) << int(algo) << " " << size;
    }
  }
}

// Armor written in pieces of any size: lines of 64 characters of the
// data's base64, then the checksum line.
TEST(ArmorWriter, PiecesMakeTheSameArmor) {
  std::string data = Data(5000);
  std::string b64 = Base64Encode(data);
  std::string whole = "-----BEGIN PGP MESSAGE-----\n\n";
  for (size_t i = 0; i < b64.size(); i += 64) whole += b64.substr(i, 64) + "\n";
  uint32_t crc = pgp::Crc24(data);
  whole += "=" + Base64Encode(std::string{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                                          static_cast<char>(crc)}) +
           "\n-----END PGP MESSAGE-----";
  EXPECT_EQ(pgp::Armor("PGP MESSAGE", data, false), whole);
  for (size_t piece : {1, 5, 47, 48, 49, 1000}) {
    std::string out;
    pgp::ArmorWriter writer(out, "PGP MESSAGE");
    for (size_t at = 0; at < data.size(); at += piece) {
      writer.Write(std::string_view(data).substr(at, piece));
    }
    writer.Finish(false);
    EXPECT_EQ(out, whole) << piece;
  }
}

}  // namespace
}  // namespace qo::openpgpkit
