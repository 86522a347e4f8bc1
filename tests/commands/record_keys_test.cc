// The keys of key-bearing records, the algorithm and enum words, the PEM
// helpers and the raw writer.
#include "commands/record_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/hex.h"
#include "base/io.h"
#include "commands/enum_words.h"
#include "commands/vault_ref.h"
#include "crypto/pem.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "quellora/cryptowallet/bitcoin/v1/wallet.pb.h"
#include "quellora/cryptowallet/solana/v1/wallet.pb.h"
#include "quellora/issuance/v1/issuance.pb.h"
#include "vault/support/doubles.h"

namespace qo::commands {
namespace {

namespace issuancev1 = ::quellora::issuance::v1;
namespace keysv1 = ::quellora::keys::v1;
namespace rawsign = ::quellora::rawsign::v1;
namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaulttypes = ::quellora::vaulttypes::v1;

const std::string V = "7HdeF3kQm9WxLp2Z";

TEST(PEMTest, BlocksOfOneTypeInOrder) {
  std::string der(100, '\x5a');
  std::string block = crypto::PEMBlock("CERTIFICATE", der);
  // 100 bytes are 136 base64 characters: lines of 64, 64 and 8.
  std::vector<std::string> lines;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    lines.push_back(block.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");

  std::string bundle = "leading text\n" + crypto::PEMBlock("CERTIFICATE", "one") +
                       crypto::PEMBlock("PRIVATE KEY", "key") + "between\n" +
                       crypto::PEMBlock("NEW CERTIFICATE", "other") +
                       crypto::PEMBlock("CERTIFICATE", "two");
  EXPECT_THAT(crypto::PEMBlocks(bundle, "CERTIFICATE"), ::testing::ElementsAre("one", "two"));
  EXPECT_THAT(crypto::PEMBlocks(bundle, "PRIVATE KEY"), ::testing::ElementsAre("key"));
  EXPECT_TRUE(crypto::PEMBlocks(bundle, "CERTIFICATE REQUEST").empty());
  EXPECT_TRUE(crypto::PEMBlocks("", "CERTIFICATE").empty());
  EXPECT_TRUE(crypto::PEMBlocks("-----BEGIN CERTIFICATE-----\n!!\n", "CERTIFICATE").empty());
}

TEST(EnumWordTest, WordsFromTheDescriptor) {
  const auto& networks = *::quellora::cryptowallet::solana::v1::WellKnownNetwork_descriptor();
  EXPECT_THAT(EnumWords("WELL_KNOWN_NETWORK_", networks),
              ::testing::ElementsAre("mainnet-beta", "devnet", "testnet"));
  for (std::string word : {"mainnet-beta", "MAINNET-BETA", "mainnet_beta"}) {
    EXPECT_EQ(EnumWord("network", word, "WELL_KNOWN_NETWORK_", networks).value(), 1) << word;
  }
  for (std::string word : {"mainnet", "unspecified", ""}) {
    auto got = EnumWord("network", word, "WELL_KNOWN_NETWORK_", networks);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().Text(),
              "--network \"" + word + "\": want mainnet-beta, devnet, testnet");
  }
  const auto& types = *::quellora::cryptowallet::bitcoin::v1::AddressType_descriptor();
  EXPECT_THAT(EnumWords("ADDRESS_TYPE_", types), ::testing::ElementsAre("p2pkh", "p2wpkh"));
}

TEST(ParseAlgorithmTest, AllTwentyThreeWords) {
  EXPECT_EQ(ParseAlgorithm("ed25519").value(), rawsign::SIGNING_KEY_ALGORITHM_ED25519);
  EXPECT_EQ(ParseAlgorithm("ECDSA_P256").value(), rawsign::SIGNING_KEY_ALGORITHM_ECDSA_P256);
  EXPECT_EQ(ParseAlgorithm("ecdsa-p256").value(), rawsign::SIGNING_KEY_ALGORITHM_ECDSA_P256);
  EXPECT_EQ(ParseAlgorithm("Ecdsa-P384").value(), rawsign::SIGNING_KEY_ALGORITHM_ECDSA_P384);
  EXPECT_EQ(ParseAlgorithm("slhdsa-sha2-128s").value(),
            rawsign::SIGNING_KEY_ALGORITHM_SLHDSA_SHA2_128S);
  const std::string all =
      "ed25519, ecdsa-p256, rsa-4096, ed448, ecdsa-p384, ecdsa-p521, rsa-2048, rsa-3072, "
      "mldsa-44, mldsa-65, mldsa-87, slhdsa-sha2-128s, slhdsa-shake-128s, slhdsa-sha2-128f, "
      "slhdsa-shake-128f, slhdsa-sha2-192s, slhdsa-shake-192s, slhdsa-sha2-192f, "
      "slhdsa-shake-192f, slhdsa-sha2-256s, slhdsa-shake-256s, slhdsa-sha2-256f, "
      "slhdsa-shake-256f";
  for (std::string word : {"dsa", "unspecified", "", "ed 25519"}) {
    auto got = ParseAlgorithm(word);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().Text(), "--alg \"" + word + "\": want " + all);
  }
}

TEST(SpecNameTest, WalksTheFirstPopulatedField) {
  keysv1::Spec spec;
  EXPECT_EQ(SpecName(spec), "");
  spec.mutable_signature()->mutable_eddsa()->mutable_ed25519();
  EXPECT_EQ(SpecName(spec), "signature/eddsa/ed25519");
  spec.mutable_signature()->set_ecdsa(keysv1::ECDSA_NIST_P256);
  EXPECT_EQ(SpecName(spec), "signature/ecdsa/ecdsa_nist_p256");
  spec.mutable_signature()->mutable_mldsa()->mutable_v65();
  EXPECT_EQ(SpecName(spec), "signature/mldsa/v65");
  spec.mutable_signature()->set_slhdsa(keysv1::SLHDSA_SHAKE_128F);
  EXPECT_EQ(SpecName(spec), "signature/slhdsa/slhdsa_shake_128f");
  spec.mutable_signature()->mutable_rsa()->set_bits(2048);
  spec.mutable_signature()->mutable_rsa()->set_signature_scheme(keysv1::RSA::SIGNATURE_SCHEME_PSS);
  EXPECT_EQ(SpecName(spec), "signature/rsa/bits");
  spec.mutable_signature()->mutable_rsa()->set_bits(0);
  EXPECT_EQ(SpecName(spec), "signature/rsa/signature_scheme/signature_scheme_pss");
  spec.mutable_signature()->mutable_rsa()->Clear();
  EXPECT_EQ(SpecName(spec), "signature/rsa");
}

// The DER SubjectPublicKeyInfo of a fresh OpenSSL key, and its raw public
// bytes where the key type has them.
struct Made {
  std::string spki;
  std::string raw;
};
Made MakeKey(const char* type, const char* param = nullptr) {
  EVP_PKEY* key = param == nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type)
                  : std::string_view(type) == "RSA"
                      ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{2048})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  EXPECT_NE(key, nullptr);
  Made made;
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  made.spki.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key, nullptr, &len) == 1) {
    made.raw.resize(len);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(made.raw.data()), &len);
  }
  EVP_PKEY_free(key);
  return made;
}

void AddKey(issuancev1::Issuance& issuance, std::string key_id, const keysv1::Spec& spec,
            std::string public_key) {
  issuancev1::MaterialBinding* binding = issuance.mutable_use()->add_materials();
  binding->set_key_id(std::move(key_id));
  binding->mutable_form()->mutable_private_key()->set_public_key(std::move(public_key));
  *binding->mutable_form()->mutable_private_key()->mutable_spec() = spec;
}

keysv1::Spec Ed25519Spec() {
  keysv1::Spec spec;
  spec.mutable_signature()->mutable_eddsa()->mutable_ed25519();
  return spec;
}
keysv1::Spec EcdsaSpec(keysv1::ECDSA curve) {
  keysv1::Spec spec;
  spec.mutable_signature()->set_ecdsa(curve);
  return spec;
}

TEST(PublicKeysTest, PEMForTheKeysX509Encodes) {
  Made ed25519 = MakeKey("ED25519");
  Made ed448 = MakeKey("ED448");
  Made p384 = MakeKey("EC", "P-384");
  Made rsa = MakeKey("RSA", "");
  keysv1::Spec ed448_spec;
  ed448_spec.mutable_signature()->mutable_eddsa()->mutable_ed448();
  keysv1::Spec rsa_spec;
  rsa_spec.mutable_signature()->mutable_rsa()->set_bits(2048);
  // The generator point of secp256k1, compressed.
  std::string secp = *HexDecode(
      "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

  issuancev1::Issuance issuance;
  AddKey(issuance, "\x01\xab", Ed25519Spec(), ed25519.raw);
  issuance.mutable_use()->add_materials()->mutable_form()->mutable_secret();
  issuance.mutable_use()->add_materials();
  AddKey(issuance, "\x02", ed448_spec, ed448.raw);
  AddKey(issuance, "\x03", EcdsaSpec(keysv1::ECDSA_NIST_P384), p384.spki);
  AddKey(issuance, "\x04", rsa_spec, rsa.spki);
  AddKey(issuance, "\x05", EcdsaSpec(keysv1::ECDSA_SEC_P256K1), secp);
  AddKey(issuance, "\x06", Ed25519Spec(), "short");  // does not convert
  issuancev1::Attested attested;
  attested.set_issuance(issuance.SerializeAsString());

  Result<std::vector<PublicKey>> keys = PublicKeys(&attested);
  ASSERT_TRUE(keys) << keys.error().Text();
  ASSERT_EQ(keys->size(), 6u);
  struct Want {
    std::string id, algorithm, spki;
  };
  std::vector<Want> want = {
      {"01ab", "signature/eddsa/ed25519", ed25519.spki},
      {"02", "signature/eddsa/ed448", ""},
      {"03", "signature/ecdsa/ecdsa_nist_p384", p384.spki},
      {"04", "signature/rsa/bits", rsa.spki},
      {"05", "signature/ecdsa/ecdsa_sec_p256k1", ""},
      {"06", "signature/eddsa/ed25519", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const PublicKey& got = (*keys)[i];
    EXPECT_EQ(got.key_id, want[i].id);
    EXPECT_EQ(got.algorithm, want[i].algorithm);
    if (want[i].spki.empty()) {
      EXPECT_EQ(got.pem, "") << got.key_id;
    } else {
      EXPECT_EQ(got.pem, crypto::PEMBlock("PUBLIC KEY", want[i].spki)) << got.key_id;
    }
  }
  EXPECT_EQ((*keys)[0].public_key, ed25519.raw);
  EXPECT_EQ(FormatJSONInline(PublicKeyJSON((*keys)[1])).find("pem"), std::string::npos);
  EXPECT_THAT(FormatJSONInline(PublicKeyJSON((*keys)[0])),
              ::testing::StartsWith(R"({"key_id": "01ab", "algorithm": "signature/eddsa/ed25519", "public_key": ")"));

  EXPECT_TRUE(PublicKeys(nullptr).value().empty());
  attested.set_issuance("\xff\xff");
  EXPECT_THAT(PublicKeys(&attested).error().Text(), ::testing::StartsWith("decoding the record: "));
}

class RecordKeyIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    inv_.sys = &sys_;
    cli::Flag key;
    key.name = "key";
    cmd_.AddFlag(key, false);
    inv_.cmd = &cmd_;
    target_.vault_id = V;
    target_.labels = {"open", "k2"};
    vaulttypes::Node node;
    node.set_node_id("n-k2");
    node.mutable_record()->set_kind("signing-key");
    target_.node = node;
  }

  void Key(std::string value) {
    cli::Flag* flag = cmd_.LookupFlag("key");
    flag->value = std::move(value);
    flag->changed = true;
  }

  vault::Browser BrowserWith(int keys) {
    issuancev1::Issuance issuance;
    Made ed = MakeKey("ED25519");
    if (keys >= 1) AddKey(issuance, "\xaa\x01", Ed25519Spec(), ed.raw);
    if (keys >= 2) AddKey(issuance, "\xbb\x02", Ed25519Spec(), ed.raw);
    issuancev1::Attested attested;
    attested.set_issuance(issuance.SerializeAsString());
    doubles_->On<vaultbrowse::GetRecordRequest, vaultbrowse::GetRecordResponse>(
        "GetRecord", [attested](const auto&, int) {
          vaultbrowse::GetRecordResponse r;
          *r.mutable_attested() = attested;
          return Result<vaultbrowse::GetRecordResponse>(r);
        });
    return vault::Browser(doubles_, doubles_, doubles_);
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  std::shared_ptr<vault::testing::Doubles> doubles_ =
      std::make_shared<vault::testing::Doubles>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
  vault::Target target_;
};

TEST_F(RecordKeyIDTest, PicksByIdOrTheOnlyKey) {
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(1), target_, "key").value(), "\xaa\x01");
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(2), target_, "key").error().Text(),
            V + "/open/k2 holds 2 keys: pick one with --key (aa01, bb02)");
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(0), target_, "ca-key").error().Text(),
            V + "/open/k2 holds 0 keys: pick one with --ca-key ()");
  Key("bb02");
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(2), target_, "key").value(), "\xbb\x02");
  Key("BB02");
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(2), target_, "key").error().Text(),
            V + "/open/k2 holds no key BB02. Its keys: aa01, bb02");
  // A named key must exist even when the record holds only one.
  Key("nope");
  EXPECT_EQ(RecordKeyID(inv_, BrowserWith(1), target_, "key").error().Text(),
            V + "/open/k2 holds no key nope. Its keys: aa01");
}

TEST(WriteRawTest, WritesTheBytesUnchanged) {
  frame::System sys;
  auto out = std::make_shared<StringWriter>();
  sys.out = out;
  frame::Invocation inv;
  inv.sys = &sys;
  ASSERT_TRUE(WriteRaw(inv, std::string("a\0b", 3)));
  EXPECT_EQ(out->str(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace qo::commands
