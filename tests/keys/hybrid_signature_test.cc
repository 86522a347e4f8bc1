// Hybrid signatures: the device's and the org trust key's signers, member
// signatures checked by openssl and @noble/post-quantum, tampering, the
// diversity policy and the refusals of verifier preparation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "crypto/sha3.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/support/hybrid_support.h"
#include "keys/support/keymodel_support.h"

namespace qo::hybridkeyset {
namespace {

namespace kt = ::qo::keys::testing;
using keys::HashId;
using ::testing::HasSubstr;
using testing::Hex;
using ::testing::StartsWith;
using testing::ViewOf;

const Bytes kMessage = {'h', 'e', 'l', 'l', 'o', ' ', 's', 'e', 't'};

hksv1::Signature MustSign(const Signer& signer, ByteView message) {
  auto signature = signer.SignToProto(kt::TestRandom(), message);
  EXPECT_TRUE(signature.has_value()) << signature.error().Text();
  return signature.value_or(hksv1::Signature());
}

Verifier MustPrepare(const hksv1::HybridKeySetWithDetachedKeys& keyset) {
  auto verifier = PrepareVerifier(keyset);
  EXPECT_TRUE(verifier.has_value()) << verifier.error().Text();
  return std::move(*verifier);
}

class DeviceSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    members_ = testing::DeviceMembers();
    signer_ = testing::DefaultSigner(members_);
  }
  std::vector<testing::Member> members_;
  Signer signer_;
};

TEST_F(DeviceSignerTest, SignsBothMembersOverTheirOwnMessages) {
  ASSERT_EQ(signer_.signers[0].opts, HashId::kSha3_256);
  ASSERT_EQ(signer_.signers[1].opts, HashId::kNone);
  hksv1::Signature signature = MustSign(signer_, kMessage);
  EXPECT_EQ(signature.keys_bitfield(), 3u);
  ASSERT_EQ(signature.signatures_size(), 2);
  EXPECT_EQ(signature.signatures(1).size(), 4627u);

  Verifier verifier = MustPrepare(signer_.hybrid_key_set);
  auto mask =
      verifier.VerifyWithPolicy(signature, kMessage, kDefaultDiversityPolicy);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  EXPECT_EQ(*mask, 3u);

  // Member 0 with openssl: ECDSA over SHA3-256(00 00 00 03 || m).
  kt::TempDir dir;
  keysv1::SerializedKey pub =
      testing::PublicKey(members_[0].spec, members_[0].key);
  std::string key_path = dir.Write("pub.der", ViewOf(pub.data()));
  std::string sig_path = dir.Write("sig.der", ViewOf(signature.signatures(0)));
  Bytes prefixed = {0, 0, 0, 3};
  prefixed.insert(prefixed.end(), kMessage.begin(), kMessage.end());
  auto digest = crypto::Sha3_256(prefixed);
  std::string digest_path = dir.Write("digest.bin", digest);
  std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                       key_path + " -sigfile " + sig_path + " -in ";
  auto ok = kt::RunShell(verify + digest_path);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_THAT(ok.output, HasSubstr("Signature Verified Successfully"));
  // The bit field leads for digested members: the other order fails.
  Bytes suffixed = SigningMessage(kMessage, 3, HashId::kNone);
  auto wrong = crypto::Sha3_256(suffixed);
  auto bad = kt::RunShell(verify + dir.Write("wrong.bin", wrong));
  EXPECT_NE(bad.status, 0) << bad.output;

  // Member 1 with @noble/post-quantum: ML-DSA-87 over m || 00 00 00 03 with
  // an empty context.
  std::filesystem::path interop = QO_INTEROP;
  ASSERT_TRUE(
      std::filesystem::exists(interop / "node_modules/@noble/post-quantum"))
      << "run npm ci in " << interop;
  keysv1::SerializedKey mldsa =
      testing::PublicKey(members_[1].spec, members_[1].key);
  std::string sig1 = Hex(ViewOf(signature.signatures(1)));
  std::string requests = "87 " + Hex(ViewOf(mldsa.data())) + " " +
                         Hex(suffixed) + " - " + sig1 + "\n" + "87 " +
                         Hex(ViewOf(mldsa.data())) + " " + Hex(prefixed) +
                         " - " + sig1 + "\n";
  std::string in =
      dir.Write("requests.txt", Bytes(requests.begin(), requests.end()));
  auto noble = kt::RunShell("cd '" + interop.string() +
                            "' && node hybrid_mldsa_verify.mjs < '" + in + "'");
  ASSERT_EQ(noble.status, 0) << noble.output;
  EXPECT_EQ(noble.output, "true\nfalse\n");
}

TEST_F(DeviceSignerTest, PartsComeInAscendingBitOrder) {
  Signer reversed = signer_;
  std::swap(reversed.signers[0], reversed.signers[1]);
  hksv1::Signature signature = MustSign(reversed, kMessage);
  ASSERT_EQ(signature.signatures_size(), 2);
  EXPECT_EQ(signature.signatures(1).size(), 4627u);
  Verifier verifier = MustPrepare(signer_.hybrid_key_set);
  EXPECT_TRUE(verifier.Verify(signature, kMessage).has_value());
}

TEST_F(DeviceSignerTest, TamperedSignaturesFail) {
  Verifier verifier = MustPrepare(signer_.hybrid_key_set);
  hksv1::Signature good = MustSign(signer_, kMessage);

  // A signature of key 0 alone, re-labelled as one of both keys.
  Signer only_first = signer_;
  only_first.signers.pop_back();
  hksv1::Signature first = MustSign(only_first, kMessage);
  ASSERT_EQ(first.keys_bitfield(), 1u);
  hksv1::Signature relabelled = first;
  relabelled.set_keys_bitfield(3);
  relabelled.add_signatures(good.signatures(1));

  hksv1::Signature no_bits = good;
  no_bits.set_keys_bitfield(0);
  hksv1::Signature none = good;
  none.clear_signatures();
  hksv1::Signature flipped = good;
  (*flipped.mutable_signatures(1))[100] ^= 1;
  // Signed for a third key that the set does not have.
  Signer wider = signer_;
  auto ed = SignerFromKey(kt::MakeEd25519());
  ASSERT_TRUE(ed.has_value());
  wider.signers.push_back(SignerConfig{2, *ed, HashId::kNone});
  hksv1::Signature extra_bit = MustSign(wider, kMessage);
  ASSERT_EQ(extra_bit.keys_bitfield(), 7u);

  struct Case {
    const char* name;
    const hksv1::Signature* signature;
    Bytes message;
    const char* text;
  } cases[] = {
      {"relabelled", &relabelled, kMessage,
       "failed to verify signature for key 0: invalid ecdsa signature"},
      {"no bits", &no_bits, kMessage, "no valid signatures found"},
      {"no signatures", &none, kMessage, "no signatures in hybrid signature"},
      {"flipped", &flipped, kMessage,
       "failed to verify signature for key 1: invalid mldsa87 signature"},
      {"other message", &good, Bytes{'x'},
       "failed to verify signature for key 0: invalid ecdsa signature"},
      {"bit without a key", &extra_bit, kMessage,
       "keys bitfield bit 2 has no verifier"},
  };
  for (const Case& c : cases) {
    auto mask = verifier.Verify(*c.signature, c.message);
    ASSERT_FALSE(mask.has_value()) << c.name;
    EXPECT_EQ(mask.error().Text(), c.text) << c.name;
  }
  // Only key 0, as signed, verifies on its own.
  auto alone = verifier.Verify(first, kMessage);
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  EXPECT_EQ(*alone, 1u);
  // ...but fails the default policy (one family, no post-quantum key).
  auto policy =
      verifier.VerifyWithPolicy(first, kMessage, kDefaultDiversityPolicy);
  ASSERT_FALSE(policy.has_value());
  EXPECT_TRUE(Is(policy.error(), kErrInsufficientDiversity));
}

TEST(OrgTrustSignerTest, SignsFromThePrivateSetAndVerifiesWithThePublicOne) {
  auto members = testing::OrgTrustMembers();
  auto configs = SignersFromPrivateHybridKeyset(testing::PrivateSet(members));
  ASSERT_TRUE(configs.has_value()) << configs.error().Text();
  ASSERT_EQ(configs->size(), 3u);
  EXPECT_EQ((*configs)[0].opts, HashId::kSha3_256);
  EXPECT_EQ((*configs)[1].opts, HashId::kNone);
  EXPECT_EQ((*configs)[2].opts, HashId::kNone);
  Signer signer{testing::PublicSet(members), *configs};
  hksv1::Signature signature = MustSign(signer, kMessage);
  EXPECT_EQ(signature.keys_bitfield(), 7u);
  Verifier verifier = MustPrepare(signer.hybrid_key_set);
  auto mask =
      verifier.VerifyWithPolicy(signature, kMessage, kDefaultDiversityPolicy);
  ASSERT_TRUE(mask.has_value()) << mask.error().Text();
  EXPECT_EQ(*mask, 7u);

  // Bits 0 and 2 with a single member signature: the queue runs dry at 2.
  hksv1::Signature short_sig;
  short_sig.set_keys_bitfield(5);
  Signer first{signer.hybrid_key_set, {(*configs)[0], (*configs)[2]}};
  hksv1::Signature both = MustSign(first, kMessage);
  short_sig.add_signatures(both.signatures(0));
  auto dry = verifier.Verify(short_sig, kMessage);
  ASSERT_FALSE(dry.has_value());
  EXPECT_EQ(dry.error().Text(), "not enough signatures");

  // Extra member signatures after the last set bit change nothing.
  hksv1::Signature extra = signature;
  extra.add_signatures("junk");
  auto with_extra = verifier.Verify(extra, kMessage);
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error().Text();
  EXPECT_EQ(*with_extra, 7u);
}

TEST(DiversityTest, PolicyRefusals) {
  using P = crypto::mldsa::Params;
  auto mldsa_only = std::vector<testing::Member>{
      {kt::SpecMlDsa(P::kMlDsa65), kt::MakeMlDsa(P::kMlDsa65)}};
  auto classic =
      std::vector<testing::Member>{{kt::SpecEcdsa(keysv1::ECDSA_NIST_P384),
                                    kt::MakeEcdsa(crypto::NistCurve::kP384)},
                                   {kt::SpecEd448(), kt::MakeEd448()}};
  struct Case {
    const char* name;
    std::vector<testing::Member> members;
    const char* text;
  } cases[] = {
      {"one family", mldsa_only,
       "hybrid signature lacks algorithm diversity: 1 distinct families "
       "verified, policy requires 2"},
      {"no post-quantum", classic,
       "hybrid signature lacks algorithm diversity: no post-quantum family "
       "verified"},
  };
  for (const Case& c : cases) {
    Signer signer = testing::DefaultSigner(c.members);
    hksv1::Signature signature = MustSign(signer, kMessage);
    Verifier verifier = MustPrepare(signer.hybrid_key_set);
    EXPECT_TRUE(verifier.Verify(signature, kMessage).has_value()) << c.name;
    auto refused =
        verifier.VerifyWithPolicy(signature, kMessage, kDefaultDiversityPolicy);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().Text(), c.text) << c.name;
    EXPECT_TRUE(Is(refused.error(), kErrInsufficientDiversity)) << c.name;
    auto open = verifier.VerifyWithPolicy(signature, kMessage, {0, false});
    EXPECT_TRUE(open.has_value()) << c.name;
    // Two families suffice for the classic pair when PQ is not required.
    auto two = verifier.VerifyWithPolicy(signature, kMessage, {2, false});
    EXPECT_EQ(two.has_value(), c.members.size() == 2) << c.name;
  }
}

TEST(PrepareVerifierTest, Refusals) {
  auto device = testing::PublicSet(testing::DeviceMembers());
  auto rsa = testing::PublicSet({{kt::SpecRsaSignature(), kt::TestRsa()}});
  auto secp = testing::PublicSet(
      {{kt::SpecEcdsa(keysv1::ECDSA_SEC_P256K1), kt::MakeSecp256k1()}});
  auto slh = testing::PublicSet(
      {{kt::SpecSlhDsa(1), kt::MakeSlhDsa(crypto::SlhDsaParams::kSha2_128s)}});
  auto duplicate = device;
  duplicate.mutable_keys(1)->set_index(0);
  auto out_of_bounds = device;
  out_of_bounds.mutable_keys(1)->set_index(5);
  auto wrong_key = device;
  wrong_key.mutable_keys(0)->set_key(device.keys(1).key());
  auto swapped = device;
  swapped.mutable_keys()->SwapElements(0, 1);
  auto broken = device;
  broken.set_hybrid_key_set("\x0a");
  struct Case {
    const char* name;
    const hksv1::HybridKeySetWithDetachedKeys* keyset;
    const char* text;  // empty: accepted
  } cases[] = {
      {"rsa", &rsa,
       "error determining the default configurations: determining options "
       "for spec for key @ 0: unsupported signature spec SignatureSpec.rsa"},
      {"secp256k1", &secp,
       "error determining the default configurations: determining options "
       "for spec for key @ 0: unknown ecdsa variant 15"},
      {"slh-dsa", &slh,
       "error determining the default configurations: determining options "
       "for spec for key @ 0: unsupported signature spec SignatureSpec.slhdsa"},
      {"duplicate", &duplicate, "detached key index 0 is already used"},
      {"out of bounds", &out_of_bounds,
       "detached key index 5 is out of bounds"},
      {"wrong key", &wrong_key,
       "detached key hash does not match provided key hash"},
      {"swapped order", &swapped, ""},
      {"broken header", &broken,
       "proto: cannot parse invalid wire-format data"},
  };
  for (const Case& c : cases) {
    auto verifier = PrepareVerifier(*c.keyset);
    if (*c.text == '\0') {
      EXPECT_TRUE(verifier.has_value())
          << c.name << ": " << verifier.error().Text();
      continue;
    }
    ASSERT_FALSE(verifier.has_value()) << c.name;
    EXPECT_EQ(verifier.error().Text(), c.text) << c.name;
  }
}

TEST(PrepareVerifierTest, ExplicitConfigurations) {
  auto device = testing::PublicSet(testing::DeviceMembers());
  using Configs = std::vector<std::optional<VerifierConfig>>;
  struct Case {
    const char* name;
    Configs configs;
    const char* text;
  } cases[] = {
      {"nil", Configs{VerifierConfig{0, {}, HashId::kSha3_256}, std::nullopt},
       "verifier config at position 1 is nil"},
      {"too large", Configs{VerifierConfig{32, {}, HashId::kNone}},
       "verifier config index 32 is too large"},
      {"no key", Configs{VerifierConfig{2, {}, HashId::kNone}},
       "verifier config index 2 has no detached key"},
  };
  for (const Case& c : cases) {
    auto verifier = PrepareVerifier(device, c.configs);
    ASSERT_FALSE(verifier.has_value()) << c.name;
    EXPECT_EQ(verifier.error().Text(), c.text) << c.name;
  }
  // A configuration for key 0 only: key 1's bit has no configuration.
  auto members = testing::DeviceMembers();
  Signer own = testing::DefaultSigner(members);
  auto own_partial = PrepareVerifier(
      own.hybrid_key_set, Configs{VerifierConfig{0, {}, HashId::kSha3_256}});
  ASSERT_TRUE(own_partial.has_value());
  auto missing = own_partial->Verify(MustSign(own, kMessage), kMessage);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "keys bitfield bit 1 has no verifier config");
}

class CountingSigner final : public MemberSigner {
 public:
  explicit CountingSigner(std::atomic<int>* calls) : calls_(calls) {}
  Result<keys::RuntimeKey> Public() const override {
    return Fail(Error::New("no key"));
  }
  Result<Bytes> Sign(crypto::Random&, ByteView, HashId) const override {
    ++*calls_;
    return Fail(Error::New("member refused"));
  }

 private:
  std::atomic<int>* calls_;
};

TEST(SignToProtoTest, CallOptionsAndMemberErrors) {
  std::atomic<int> calls{0};
  Signer signer;
  signer.signers.push_back(
      SignerConfig{0, std::make_shared<CountingSigner>(&calls), HashId::kNone});
  keys::SignerOptions options;
  auto refused = signer.SignToProto(kt::TestRandom(), kMessage, &options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported options");
  EXPECT_EQ(calls.load(), 0);

  auto failed = signer.SignToProto(kt::TestRandom(), kMessage);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "member refused");
  EXPECT_EQ(calls.load(), 1);

  // A part for index 32 cannot be placed in the bit field.
  auto ed = SignerFromKey(kt::MakeEd25519());
  ASSERT_TRUE(ed.has_value());
  Signer wide;
  wide.signers.push_back(SignerConfig{0, *ed, HashId::kNone});
  wide.signers.push_back(SignerConfig{32, *ed, HashId::kNone});
  auto too_wide = wide.SignToProto(kt::TestRandom(), kMessage);
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().Text(), "a part has a key index of 32 or more");
}

TEST(SignersFromPrivateTest, KindsAndIndexes) {
  auto rsa_slh = testing::PrivateSet(
      {{kt::SpecRsaSignature(), kt::TestRsa()},
       {kt::SpecSlhDsa(1), kt::MakeSlhDsa(crypto::SlhDsaParams::kSha2_128s)}});
  auto configs = SignersFromPrivateHybridKeyset(rsa_slh);
  ASSERT_TRUE(configs.has_value()) << configs.error().Text();
  EXPECT_EQ((*configs)[0].opts, HashId::kSha3_256);
  EXPECT_EQ((*configs)[1].opts, HashId::kNone);

  auto x25519 = testing::PrivateSet({{kt::SpecX25519(), kt::MakeX25519()}});
  auto not_signer = SignersFromPrivateHybridKeyset(x25519);
  ASSERT_FALSE(not_signer.has_value());
  EXPECT_EQ(not_signer.error().Text(),
            "key does not conform to signer (X25519 key)");

  auto device = testing::PrivateSet(testing::DeviceMembers());
  auto out_of_range = device;
  out_of_range.mutable_keys(1)->set_index(2);
  auto bad = SignersFromPrivateHybridKeyset(out_of_range);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "private key index out of range: 2 >= 2");

  auto truncated = device;
  truncated.mutable_keys(1)->mutable_key()->resize(5);
  auto short_key = SignersFromPrivateHybridKeyset(truncated);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_THAT(short_key.error().Text(),
              StartsWith("unmarshalling private key from keyset: "));
}

TEST(DefaultSignerOptsTest, Table) {
  keysv1::Spec eddsa_unset;
  eddsa_unset.mutable_signature()->mutable_eddsa();
  keysv1::Spec signature_unset;
  signature_unset.mutable_signature();
  struct Case {
    const char* name;
    keysv1::Spec spec;
    std::optional<HashId> want;
    const char* text;
  } cases[] = {
      {"ed25519", kt::SpecEd25519(), HashId::kNone, ""},
      {"ed448", kt::SpecEd448(), HashId::kNone, ""},
      {"mldsa", kt::SpecMlDsa(crypto::mldsa::Params::kMlDsa87), HashId::kNone,
       ""},
      {"p224", kt::SpecEcdsa(keysv1::ECDSA_NIST_P224), HashId::kSha3_224, ""},
      {"p521", kt::SpecEcdsa(keysv1::ECDSA_NIST_P521), HashId::kSha3_512, ""},
      {"eddsa unset", eddsa_unset, std::nullopt, "unknown eddsa variant <nil>"},
      {"b233", kt::SpecEcdsa(keysv1::ECDSA_NIST_B233), std::nullopt,
       "unknown ecdsa variant 5"},
      {"unset", signature_unset, std::nullopt,
       "unsupported signature spec <nil>"},
      {"x25519", kt::SpecX25519(), std::nullopt, "not a signature spec"},
  };
  for (const Case& c : cases) {
    auto opts = DefaultSignerOptsForSpec(c.spec);
    if (c.want) {
      ASSERT_TRUE(opts.has_value()) << c.name;
      EXPECT_EQ(*opts, *c.want) << c.name;
    } else {
      ASSERT_FALSE(opts.has_value()) << c.name;
      EXPECT_EQ(opts.error().Text(), c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace qo::hybridkeyset
