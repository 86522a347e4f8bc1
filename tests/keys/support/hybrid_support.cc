#include "keys/support/hybrid_support.h"

#include <gtest/gtest.h>

#include "keys/model/private_key.h"
#include "keys/model/public_key.h"
#include "keys/support/keymodel_support.h"

namespace qo::hybridkeyset::testing {

namespace kt = ::qo::keys::testing;

std::string Hex(crypto::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

crypto::Bytes Unhex(std::string_view hex) {
  crypto::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

crypto::ByteView ViewOf(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

keysv1::SerializedKey PublicKey(const keysv1::Spec& spec,
                                const keys::RuntimeKey& private_key) {
  auto pub = keys::PublicKeyOf(private_key);
  EXPECT_TRUE(pub.has_value()) << pub.error().Text();
  auto serialized = keys::PublicRuntimeToSerializedKey(spec, *pub);
  EXPECT_TRUE(serialized.has_value()) << serialized.error().Text();
  return *serialized;
}

keysv1::SerializedKey PrivateKey(const keysv1::Spec& spec,
                                 const keys::RuntimeKey& private_key) {
  auto serialized = keys::PrivateRuntimeToSerializedKey(spec, private_key);
  EXPECT_TRUE(serialized.has_value()) << serialized.error().Text();
  return *serialized;
}

namespace {

hksv1::HybridKeySetWithDetachedKeys SetOf(const std::vector<Member>& members,
                                          bool is_public) {
  std::vector<keysv1::SerializedKey> keys;
  for (const Member& m : members) {
    keys.push_back(is_public ? PublicKey(m.spec, m.key)
                             : PrivateKey(m.spec, m.key));
  }
  auto made = New(keys);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return made->keyset;
}

}  // namespace

hksv1::HybridKeySetWithDetachedKeys PublicSet(const std::vector<Member>& m) {
  return SetOf(m, true);
}
hksv1::HybridKeySetWithDetachedKeys PrivateSet(const std::vector<Member>& m) {
  return SetOf(m, false);
}

std::vector<Member> DeviceMembers() {
  return {
      {kt::SpecEcdsa(keysv1::ECDSA_NIST_P256),
       kt::MakeEcdsa(crypto::NistCurve::kP256)},
      {kt::SpecMlDsa(crypto::mldsa::Params::kMlDsa87),
       kt::MakeMlDsa(crypto::mldsa::Params::kMlDsa87)},
  };
}

std::vector<Member> OrgTrustMembers() {
  return {
      {kt::SpecEcdsa(keysv1::ECDSA_NIST_P256),
       kt::MakeEcdsa(crypto::NistCurve::kP256)},
      {kt::SpecEd25519(), kt::MakeEd25519()},
      {kt::SpecMlDsa(crypto::mldsa::Params::kMlDsa44),
       kt::MakeMlDsa(crypto::mldsa::Params::kMlDsa44)},
  };
}

Signer DefaultSigner(const std::vector<Member>& members) {
  Signer signer;
  signer.hybrid_key_set = PublicSet(members);
  for (size_t i = 0; i < members.size(); ++i) {
    auto opts = DefaultSignerOptsForSpec(members[i].spec);
    EXPECT_TRUE(opts.has_value()) << opts.error().Text();
    auto member = SignerFromKey(members[i].key);
    EXPECT_TRUE(member.has_value()) << member.error().Text();
    signer.signers.push_back(
        SignerConfig{static_cast<uint32_t>(i), *member, *opts});
  }
  return signer;
}

}  // namespace qo::hybridkeyset::testing
