// Identity vertices and sums, the six words and their word list, the key set
// read back from a vertex, and unsigned delegation edges.
#include "keys/companion/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/nist.h"
#include "crypto/sha3.h"
#include "keys/bip39/wordlist.h"
#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/delegation.h"
#include "keys/hybridkeyset/vertex.h"
#include "keys/support/hybrid_support.h"
#include "keys/support/keymodel_support.h"

namespace qo {
namespace {

namespace kt = ::qo::keys::testing;
namespace hks = ::qo::hybridkeyset;
namespace dg = ::qo::delegationgraph;
namespace dgv1 = ::quellora::delegationgraph::v1;
using crypto::Bytes;
using hks::testing::Hex;
using hks::testing::Unhex;
using hks::testing::ViewOf;
using ::testing::StartsWith;

// Builds the smallest useful example by hand. The 98 filler bytes are no decodable header, which
// does not matter because GenerateIdentity wraps the set without reading its keys. Tag and length
// add two bytes, giving 100.
TEST(IdentityVertexTest, LayoutOfAHundredByteKeySet) {
  // A set whose encoding is 100 bytes: the header field with 98 bytes.
  hks::hksv1::HybridKeySetWithDetachedKeys keyset;
  keyset.set_hybrid_key_set(std::string(98, 'h'));
  std::string keyset_bytes = keyset.SerializeAsString();
  ASSERT_EQ(keyset_bytes.size(), 100u);

  auto identity = companion::GenerateIdentity(keyset);
  ASSERT_TRUE(identity.has_value()) << identity.error().Text();
  ASSERT_EQ(identity->id.size(), 117u);
  // From the inside out: 3264 is the bytes value with 0x64 = 100 bytes, 1266 wraps it as a value
  // of 102, and 0a09 plus the nine-letter name takes 11. Together 11 + 2 + 102 = 115 = 0x73, the
  // length after the outer 0a. The prefix is 2 + 2 + 9 + 2 + 2 = 17 bytes, and 17 + 100 gives the
  // 117 above.
  EXPECT_EQ(Hex(crypto::ByteView(identity->id).first(17)),
            "0a73"
            "0a09" +
                Hex(ViewOf("qo.hkswdk")) +
                "1266"
                "3264");
  EXPECT_EQ(std::string(identity->id.begin() + 17, identity->id.end()),
            keyset_bytes);

  // The identifier is one prefix byte, 0x0D, followed by the 64-byte SHA3-512 digest of the vertex
  // bytes. Any change to the encoding, even one with the same meaning, would therefore give
  // another identity.
  ASSERT_EQ(identity->identifier.size(), 65u);
  EXPECT_EQ(identity->identifier[0], 0x0D);
  auto digest = crypto::Sha3_512(identity->id);
  EXPECT_EQ(Bytes(identity->identifier.begin() + 1, identity->identifier.end()),
            Bytes(digest.begin(), digest.end()));

  // Generating twice must give the same bytes: nothing random or time-dependent may enter the
  // vertex, or one key set would have several identities.
  auto again = companion::GenerateIdentity(keyset);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, identity->id);
  EXPECT_EQ(again->identifier, identity->identifier);
}

// The hash function is a parameter, yet SHA3-256 is refused rather than used. The error prints the
// numeric value of the HashId, 11 here, so renumbering that enum would change the text.
TEST(IdentityHashTest, OnlySha3_512) {
  auto sum = dg::IdentityHash({}, keys::HashId::kSha3_512);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, dg::IdentityHashSHA3512({}));
  auto other = dg::IdentityHash({}, keys::HashId::kSha3_256);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "unsupported hash function 11");
}

// Builds a 65-byte sum whose bytes from index 2 on are the given hex. Nine bytes of hex fill
// indexes 2 to 10, and fill covers the rest except the prefix byte. The hex must not exceed 63
// bytes, since the copy does not check for room.
Bytes SumWithWordBytes(std::string_view hex, uint8_t fill = 0x5A) {
  Bytes sum(65, fill);
  sum[0] = 0x0D;
  Bytes words = Unhex(hex);
  std::copy(words.begin(), words.end(), sum.begin() + 2);
  return sum;
}

// Six words of 11 bits take 66 of the 72 bits in nine bytes, so the low six bits of sum byte 10
// are unused as well. In the first case the leading bits 00000001001 are 9, "acorn", and the next
// eleven, 00011010001, are 209, "boss". All zeros pick entry 0 and all ones entry 2047.
TEST(SixWordsTest, WordsOfSumBytesTwoToTen) {
  struct Case {
    const char* bytes;
    const char* words;
  } cases[] = {
      {"0123456789abcdef01", "acorn-boss-fly-battle-rubber-wasp"},
      {"000000000000000000", "abandon-abandon-abandon-abandon-abandon-abandon"},
      {"ffffffffffffffffff", "zoo-zoo-zoo-zoo-zoo-zoo"},
  };
  for (const Case& c : cases) {
    for (uint8_t fill : {0x00, 0xFF}) {
      // Bytes 0, 1 and 11 to 64 do not matter.
      auto words = dg::IdentityDisplayOnlyFingerprintFromSum(
          SumWithWordBytes(c.bytes, fill));
      ASSERT_TRUE(words.has_value()) << words.error().Text();
      EXPECT_EQ(*words, c.words) << c.bytes;
    }
  }
}

// The shortest usable sum is 11 bytes: two skipped plus nine for the words. The full 65 bytes are
// not demanded.
TEST(SixWordsTest, ShortSumsAreRefused) {
  Bytes sum = SumWithWordBytes("0123456789abcdef01");
  auto eleven = dg::IdentityDisplayOnlyFingerprintFromSum(
      crypto::ByteView(sum).first(11));
  ASSERT_TRUE(eleven.has_value());
  EXPECT_EQ(*eleven, "acorn-boss-fly-battle-rubber-wasp");
  // 10 is one byte short of enough, while 0, 1 and 2 cover sums that end before or right at the
  // first word byte, where skipping two bytes could run past the end.
  for (size_t n : {0, 1, 2, 10}) {
    auto words = dg::IdentityDisplayOnlyFingerprintFromSum(
        crypto::ByteView(sum).first(n));
    ASSERT_FALSE(words.has_value()) << n;
    EXPECT_EQ(
        words.error().Text(),
        fmt::format("identity sum too short for a fingerprint: {} bytes", n));
  }
}

// The digest pins spelling and order of the whole list, with a newline after each word including
// the last. A moved or edited word would change fingerprints that people have already compared.
// The entries checked by index make a failure easier to place.
TEST(WordlistTest, TheListItself) {
  auto words = bip39::WordlistEN().words();
  std::string joined;
  for (std::string_view w : words) {
    joined += w;
    joined += '\n';
  }
  EXPECT_EQ(Hex(crypto::Sha256Sum(ViewOf(joined))),
            "b7e7b6ccaaa337e85434cd0cf1aad4d83e919d2a96c9feefec6681a735ee9ba7");
  EXPECT_EQ(words[0], "abandon");
  EXPECT_EQ(words[9], "acorn");
  EXPECT_EQ(words[108], "aspen");
  EXPECT_EQ(words[1986], "weave");
  // Index 2047 is the largest value that 11 bits can hold, so no group of bits can point past the
  // list.
  EXPECT_EQ(words[2047], "zoo");
}

TEST(WordlistTest, FixlenEncode) {
  const auto& list = bip39::WordlistEN();
  // Six words need 66 bits, rounded up to nine bytes. Eight bytes hold 64 bits, two too few, and
  // the input is refused rather than padded.
  auto too_short = list.FixlenEncode(Bytes(8, 0), 6);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().Text(),
            "need 9 bytes for 6 words, but input only has 8 bytes");
  // One word from two bytes: their top 11 bits (0x0123 >> 5 = 9).
  auto one = list.FixlenEncode(Unhex("0123"), 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_THAT(*one, ::testing::ElementsAre("acorn"));
  // Zero words from no input is a valid request with an empty result, unlike the negative count
  // below, which fails however much input there is.
  auto none = list.FixlenEncode({}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(list.FixlenEncode(Bytes(100, 0), -1).has_value());
}

// ASSERT cannot be used here because it returns void, so a parse failure is recorded with EXPECT
// and an empty vertex is returned. The caller can then go on without touching a failed result.
dgv1::IdentityVertex VertexOf(const std::string& bytes) {
  auto vertex = hks::ParseVertex(ViewOf(bytes));
  EXPECT_TRUE(vertex.has_value());
  return vertex.value_or(dgv1::IdentityVertex());
}

// Follows a key set all the way round: the signer's set becomes identity bytes, those are parsed
// to a vertex, and the set read back must serialize to the same bytes. The vertex alone must then
// suffice to verify a signature.
TEST(VertexKeySetTest, ReadsTheFirstKeySetAttribute) {
  auto members = hks::testing::DeviceMembers();
  hks::Signer signer = hks::testing::DefaultSigner(members);
  auto identity = companion::GenerateIdentity(signer.hybrid_key_set);
  ASSERT_TRUE(identity.has_value());
  dgv1::IdentityVertex vertex =
      VertexOf(std::string(identity->id.begin(), identity->id.end()));
  auto keyset = hks::GetHybridKeySetFromVertex(vertex);
  ASSERT_TRUE(keyset.has_value()) << keyset.error().Text();
  EXPECT_EQ(keyset->SerializeAsString(),
            signer.hybrid_key_set.SerializeAsString());

  // The vertex verifies what its set signed, under the default policy.
  Bytes message = {'m'};
  auto signature = signer.SignToProto(kt::TestRandom(), message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(
      hks::VerifyVertexSignatureWithDefaultPolicy(vertex, *signature, message)
          .has_value());
  // Same vertex and signature with another message, so the failure must come from the signature
  // check of key 0 and not from reading the set.
  auto wrong = hks::VerifyVertexSignatureWithDefaultPolicy(vertex, *signature,
                                                           Bytes{'n'});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().Text(),
              StartsWith("failed to verify signature for key 0: "));

  // A second attribute of the same name is not read.
  dgv1::IdentityVertex two = vertex;
  auto* second = two.add_attributes();
  second->set_name("qo.hkswdk");
  // 0xff is an unfinished varint and cannot be decoded as a key set, so success here shows that
  // the second value is never parsed.
  second->mutable_value()->set_bytesv("\xff");
  EXPECT_TRUE(hks::GetHybridKeySetFromVertex(two).has_value());
}

// Four vertices fail while the set is being read. The fifth, with an RSA key, holds a well-formed
// set and fails only when a verifier is prepared for it.
TEST(VertexKeySetTest, Refusals) {
  dgv1::IdentityVertex no_attribute;
  no_attribute.add_attributes()->set_name("qo.other");
  dgv1::IdentityVertex string_value;
  auto* attr = string_value.add_attributes();
  attr->set_name("qo.hkswdk");
  attr->mutable_value()->set_stringv("keys");
  dgv1::IdentityVertex no_value;
  // The attribute is named but its value is never set. It has to be told apart from an empty byte
  // string, and it gets the same error as a value of the wrong type.
  no_value.add_attributes()->set_name("qo.hkswdk");
  dgv1::IdentityVertex garbage;
  auto* bad = garbage.add_attributes();
  bad->set_name("qo.hkswdk");
  // Field 1 announces 16 bytes and none follow, so the attribute has the right type but its
  // content does not decode.
  bad->mutable_value()->set_bytesv("\x0a\x10");
  dgv1::IdentityVertex rsa;
  auto* rsa_attr = rsa.add_attributes();
  rsa_attr->set_name("qo.hkswdk");
  rsa_attr->mutable_value()->set_bytesv(
      hks::testing::PublicSet({{kt::SpecRsaSignature(), kt::TestRsa()}})
          .SerializeAsString());
  struct Case {
    const char* name;
    const dgv1::IdentityVertex* vertex;
    const char* text;
  } cases[] = {
      {"none", &no_attribute, "invalid delegation edge"},
      {"string", &string_value, "invalid hybrid key set attribute"},
      {"no value", &no_value, "invalid hybrid key set attribute"},
      {"garbage", &garbage,
       "failed to unmarshal hybrid key set with detached keys: proto: cannot "
       "parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    auto keyset = hks::GetHybridKeySetFromVertex(*c.vertex);
    ASSERT_FALSE(keyset.has_value()) << c.name;
    EXPECT_EQ(keyset.error().Text(), c.text) << c.name;
    // The same vertex one layer up: GetVertexVerifier must keep the inner text whole and only put
    // its own prefix before it.
    auto verifier = hks::GetVertexVerifier(*c.vertex);
    ASSERT_FALSE(verifier.has_value());
    EXPECT_EQ(
        verifier.error().Text(),
        std::string("failed to get hybrid key set from identity vertex: ") +
            c.text);
  }
  // The signature and message are empty, but the error is about the key set: no default
  // configuration can be determined for RSA, and that is found while preparing the verifier.
  auto verified = hks::VerifyVertexSignatureWithDefaultPolicy(
      rsa, hks::hksv1::Signature(), {});
  ASSERT_FALSE(verified.has_value());
  EXPECT_THAT(verified.error().Text(),
              StartsWith("getting vertex verifier: failed to prepare verifier: "
                         "error determining the default configurations: "));
}

// UnsignedDelegation writes a new nonce into the caller's auth and then encodes it, so auth is
// both input and output. The edge stores those encoded bytes, with the signature left empty.
TEST(DelegationTest, UnsignedDelegationDrawsANonceAndEncodesOnce) {
  Bytes issuer(65, 0x0D);
  dgv1::DelegationEdge::Authenticated auth;
  // A nonce already present must be replaced. This one has nine bytes and a drawn one four, so the
  // size check below would notice if it were kept.
  auth.set_nonce("old nonce");
  auth.set_subject_node_sum(std::string(65, 's'));
  auth.mutable_lifetime_info()->mutable_not_before()->set_seconds(1700000000);
  auto* attr = auth.add_attributes();
  attr->set_name(std::string(dg::kAttrOrgTrust));
  *attr->mutable_value() = dg::NilDelegationValue();

  // Seeded sources make the run repeatable: seeds a and b stand for two separate draws.
  crypto::DeterministicRandom random_a(Bytes{'a'});
  auto edge = hks::UnsignedDelegation(issuer, auth, crypto::FillFrom(random_a));
  ASSERT_TRUE(edge.has_value()) << edge.error().Text();
  ASSERT_EQ(auth.nonce().size(), hks::kNonceLengthInBytes);
  // Holds only if the nonce is set before encoding. The order matters because the edge keeps the
  // bytes and not the message.
  EXPECT_EQ(edge->authenticated(), auth.SerializeAsString());
  EXPECT_EQ(edge->issuer_node_sum(), std::string(issuer.begin(), issuer.end()));
  EXPECT_TRUE(edge->signature().empty());
  EXPECT_EQ(edge->unauthenticated_attributes_size(), 0);
  // Field 1 (the attributes) comes first: "qo.orgtrust" with the null value.
  EXPECT_THAT(Hex(ViewOf(edge->authenticated())),
              StartsWith("0a11"
                         "0a0b" +
                         Hex(ViewOf("qo.orgtrust")) +
                         "12020800"
                         "1241"));
  // The value is zero but still written as field 1, so it takes two bytes. With its own header
  // that is 4, plus 13 for the name, which gives the 0x11 = 17 at the start of the encoding above.
  // The 1241 after it opens the 65-byte subject sum.
  EXPECT_EQ(Hex(ViewOf(dg::NilDelegationValue().SerializeAsString())), "0800");

  // Only the nonce differs between the two calls, so unequal bytes show that it was drawn afresh.
  // The first edge is unaffected by the change to auth because it holds its own encoding.
  crypto::DeterministicRandom random_b(Bytes{'b'});
  auto other =
      hks::UnsignedDelegation(issuer, auth, crypto::FillFrom(random_b));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->authenticated(), edge->authenticated());
  // Without a fill function the default random source is used, and the nonce length must stay the
  // same.
  auto system = hks::UnsignedDelegation(issuer, auth);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(auth.nonce().size(), 4u);

  // A failing random source must stop the call: no edge is returned, and the cause stays readable
  // after the prefix.
  auto failed =
      hks::UnsignedDelegation(issuer, auth, [](std::span<uint8_t>) -> Status {
        return Fail(Error::New("no entropy"));
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "failed to generate delegation edge nonce: no entropy");
}

}  // namespace
}  // namespace qo
