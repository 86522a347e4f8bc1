#include "openpgpkit/pkesk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "openpgpkit/keybody.h"
#include "openpgpkit/packet.h"

namespace qo::openpgpkit {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string KeyID(uint64_t id) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(id >> shift));
  }
  return out;
}

std::string Fixed(uint64_t key_id, uint8_t algo) {
  return B({3}) + KeyID(key_id) + B({algo});
}

std::string RSABody(uint64_t key_id) {
  return Fixed(key_id, kPubKeyAlgoRSA) + B({0x00, 0x10, 0xAB, 0xCD});
}

std::string ECDHBody(uint64_t key_id, std::string point, int length_delta = 0) {
  std::string wrapped(40, 'w');
  return Fixed(key_id, kPubKeyAlgoECDH) + EncodeMPI(point) +
         B({static_cast<int>(wrapped.size()) + length_delta}) + wrapped;
}

std::string MLKEMBody(uint8_t sym, size_t wrapped, int length_delta = 0) {
  std::string tail = B({sym}) + std::string(wrapped, 'w');
  return Fixed(7, kPubKeyAlgoMLKEM768X25519) + std::string(32, 'e') +
         std::string(kMLKEM768CiphertextSize, 'c') +
         B({static_cast<int>(tail.size()) + length_delta}) + tail;
}

std::string Packet(const std::string& body) {
  return EncodePacket(kTagPKESK, body);
}

TEST(ParsePKESK, TheThreeAlgorithms) {
  // The parsed fields are views into the packet.
  std::string rsa_packet = Packet(RSABody(0x0102030405060708));
  auto rsa = ParsePKESK(rsa_packet);
  ASSERT_TRUE(rsa) << rsa.error().Text();
  EXPECT_EQ(rsa->version, 3);
  EXPECT_EQ(rsa->recipient_key_id, 0x0102030405060708u);
  EXPECT_EQ(rsa->rsa_ciphertext, B({0xAB, 0xCD}));

  std::string x25519 = B({0x40}) + std::string(32, 'p');
  std::string ecdh_packet = Packet(ECDHBody(9, x25519));
  auto ecdh = ParsePKESK(ecdh_packet);
  ASSERT_TRUE(ecdh) << ecdh.error().Text();
  EXPECT_EQ(ecdh->ephemeral_public, std::string(32, 'p'));
  EXPECT_EQ(ecdh->wrapped_session_key, std::string(40, 'w'));

  std::string p384 = B({0x04}) + std::string(96, 'q');
  std::string nist_packet = Packet(ECDHBody(9, p384));
  auto nist = ParsePKESK(nist_packet);
  ASSERT_TRUE(nist) << nist.error().Text();
  EXPECT_EQ(nist->ephemeral_public, p384);

  // AES-256: 1122 + 32 + 8 bytes after the fixed part.
  std::string body = MLKEMBody(kSymAlgoAES256, 40);
  EXPECT_EQ(body.size() - 10, 1162u);
  std::string pq_packet = Packet(body);
  auto pq = ParsePKESK(pq_packet);
  ASSERT_TRUE(pq) << pq.error().Text();
  EXPECT_EQ(pq->sym_algo, kSymAlgoAES256);
  EXPECT_EQ(pq->ephemeral_public.size(), 32u);
  EXPECT_EQ(pq->mlkem_ciphertext.size(), kMLKEM768CiphertextSize);
  EXPECT_EQ(pq->wrapped_session_key.size(), 40u);
}

TEST(ParsePKESK, Refusals) {
  struct Case {
    std::string packet;
    std::string error;
  };
  std::string x25519 = B({0x40}) + std::string(32, 'p');
  const Case cases[] = {
      {B({0xC1}), "parsing PKESK packet header: packet too short: 1 bytes"},
      {EncodePacket(2, RSABody(1)), "packet is tag 2, want tag 1 (PKESK)"},
      {Packet(RSABody(1)) + "x", "1 trailing bytes after PKESK packet"},
      {Packet(B({3, 0, 0})), "PKESK body too short: 3 bytes"},
      {Packet(B({6}) + KeyID(1) + B({1, 0, 8, 1})),
       "unsupported PKESK version 6, want 3"},
      {Packet(Fixed(1, 22) + B({0, 8, 1})),
       "unsupported PKESK public key algorithm 22"},
      {Packet(Fixed(1, kPubKeyAlgoRSA)),
       "PKESK RSA ciphertext: MPI truncated before length header"},
      {Packet(RSABody(1) + "zz"), "2 trailing bytes after PKESK RSA ciphertext"},
      {Packet(ECDHBody(1, x25519, 1)),
       "wrapped session key length mismatch: header says 41, 40 bytes remain"},
      {Packet(ECDHBody(1, std::string(32, 'p'))),
       "ephemeral point is 32 bytes, not a recognized Curve25519 or NIST ECDH "
       "point encoding"},
      {Packet(Fixed(1, kPubKeyAlgoECDH) + EncodeMPI(x25519)),
       "PKESK truncated before wrapped session key"},
      {Packet(Fixed(1, kPubKeyAlgoMLKEM768X25519) + std::string(1120, 'x')),
       "ML-KEM-768+X25519 PKESK body is 1120 bytes, too short"},
      {Packet(MLKEMBody(kSymAlgoAES256, 40, 1)),
       "ML-KEM-768+X25519 PKESK length octet says 42, 41 bytes remain"},
      {Packet(Fixed(1, kPubKeyAlgoMLKEM768X25519) + std::string(1120, 'x') +
              B({0})),
       "ML-KEM-768+X25519 PKESK carries no symmetric algorithm"},
      {Packet(MLKEMBody(2, 32)),
       "ML-KEM-768+X25519 v3 PKESK: unsupported KDF cipher algorithm 2"},
      {Packet(MLKEMBody(kSymAlgoAES128, 40)),
       "wrapped session key is 40 bytes, want 24 for symmetric algorithm 7"},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePKESK(c.packet);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

TEST(FindPKESK, WalksTheMessage) {
  std::string literal = B({0xCB, 0x03, 'b', 'x', 'y'});
  std::string v6 = B({0xC1, 0x0C, 6}) + KeyID(1) + B({1, 0, 1});
  // New-format framing in the message; old format in the answer.
  std::string first = B({0xC1, 0x0E}) + RSABody(0x11);
  std::string second = Packet(RSABody(0x22));
  std::string message = v6 + first + second + literal;

  EXPECT_EQ(*PKESKForRecipient(message, 0x22), second);
  EXPECT_EQ(*PKESKForRecipient(message, 0x11), Packet(RSABody(0x11)));
  EXPECT_EQ(*FirstPKESK(message), Packet(RSABody(0x11)));
  EXPECT_EQ(PKESKForRecipient(message, 0).error().Text(),
            "message carries no PKESK for recipient key id 0000000000000000");
  EXPECT_EQ(FirstPKESK(v6 + literal).error().Text(),
            "message carries no v3 PKESK this key profile can decapsulate");
  EXPECT_EQ(FirstPKESK(literal).error().Text(),
            "message carries no PKESK packet");
  // A body with partial lengths stops the walk before the end.
  EXPECT_EQ(FirstPKESK(v6 + B({0xD2, 0xE0, 1})).error().Text(),
            "walking message packets: partial packet lengths not supported");
  // A match before the partial body is still found.
  EXPECT_EQ(*FirstPKESK(first + B({0xD2, 0xE0, 1})), Packet(RSABody(0x11)));
}

TEST(ChooseSessionKeyPacket, SubkeysInOrderThenTheWildcard) {
  std::string fp_a = std::string(12, 'a') + KeyID(0xA1);
  std::string fp_b = std::string(12, 'b') + KeyID(0xB2);
  std::string v5_fingerprint(32, 'z');
  std::string to_a = Packet(RSABody(0xA1));
  std::string to_b = Packet(RSABody(0xB2));
  std::string hidden = Packet(RSABody(0));
  std::string other = Packet(RSABody(0xFEDCBA9876543210));

  std::vector<std::string> keys = {v5_fingerprint, fp_a, fp_b};
  // The earlier subkey wins, wherever its packet stands.
  EXPECT_EQ(*ChooseSessionKeyPacket(to_b + to_a, keys, "k"), to_a);
  EXPECT_EQ(*ChooseSessionKeyPacket(other + hidden + to_b, keys, "k"), to_b);
  EXPECT_EQ(*ChooseSessionKeyPacket(other + hidden, keys, "k"), hidden);
  EXPECT_EQ(ChooseSessionKeyPacket(other, keys, "/v/key").error().Text(),
            "it is encrypted to key FEDCBA9876543210, not to /v/key");
  EXPECT_EQ(ChooseSessionKeyPacket(B({0xCB, 0x01, 'b'}), keys, "k")
                .error()
                .Text(),
            "it holds no session key that qo can decrypt");
  EXPECT_EQ(*KeyIDFromFingerprint(fp_b), 0xB2u);
}

}  // namespace
}  // namespace qo::openpgpkit
