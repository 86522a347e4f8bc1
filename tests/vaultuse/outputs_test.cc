#include "vaultuse/outputs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "crypto/nist.h"
#include "crypto/random.h"
#include "eif/signing.h"
#include "quellora/crx3/v1/crx3.pb.h"
#include "quellora/enclaveservices/bitcoin/v2/sign.pb.h"
#include "quellora/enclaveservices/crx3/v1/sign.pb.h"
#include "quellora/enclaveservices/ethereum/v2/sign.pb.h"
#include "quellora/enclaveservices/openpgp/v1/decrypt.pb.h"
#include "quellora/enclaveservices/rawsign/v1/sign.pb.h"
#include "quellora/enclaveservices/rawsign/v1/sign_multi.pb.h"
#include "quellora/enclaveservices/solana/v2/sign.pb.h"
#include "quellora/enclaveservices/ssh/v2/mint_certificate.pb.h"
#include "quellora/enclaveservices/x509/v1/sign_certificate.pb.h"
#include "quellora/totp/v1/mint_totp_code_result.pb.h"
#include "support/shell_files.h"

namespace qo::vaultuse {
namespace {

namespace fs = std::filesystem;
using qo::testing::ReadFile;
using qo::testing::Shell;
using qo::testing::WriteFile;
namespace es = ::quellora::enclaveservices;

const std::string kNoSignature = "the server released no signature";
const std::string kGarbage = "\xFF\xFF\xFF";

template <typename T>
std::string Error(const Result<T>& r) {
  EXPECT_FALSE(r);
  return r ? "" : r.error().Text();
}

TEST(RawSignature, BytesOrRefusal) {
  es::rawsign::v1::SignResult result;
  result.set_signature("sig");
  EXPECT_EQ(*RawSignature(result.SerializeAsString()), "sig");
  EXPECT_EQ(Error(RawSignature("")), kNoSignature);
  EXPECT_TRUE(HasPrefix(Error(RawSignature(kGarbage)), "decoding the signature: "));
}

TEST(MultiSignatures, InResultOrder) {
  es::rawsign::v1::SignMessageMultiResult result;
  auto* b = result.add_results();
  b->set_key_id("\x0b\xff");
  b->set_signature("\x01\x02");
  auto* a = result.add_results();
  a->set_key_id("\x0a");
  a->set_signature("\x03");
  auto read = MultiSignatures(result.SerializeAsString());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].key_id, "0bff");
  EXPECT_EQ((*read)[0].signature, "AQI=");
  EXPECT_EQ((*read)[1].key_id, "0a");
  EXPECT_EQ((*read)[1].signature, "Aw==");

  EXPECT_EQ(Error(MultiSignatures("")), kNoSignature);
  a->clear_signature();
  EXPECT_EQ(Error(MultiSignatures(result.SerializeAsString())), kNoSignature);
  EXPECT_TRUE(
      HasPrefix(Error(MultiSignatures(kGarbage)), "decoding the signatures: "));
}

TEST(WalletSignature, TextAndKeyByChainAndCase) {
  struct Case {
    Chain chain;
    std::string output;
    std::string key;
    std::string text;
    bool signed_transaction;
  };
  es::bitcoin::v2::SignResult psbt, btc_message, btc_raw;
  psbt.set_signed_psbt("\x01\x02");
  btc_message.mutable_message()->set_signature("H+signature/text=");
  btc_raw.mutable_raw()->set_signature("\x0a\xbc");
  es::ethereum::v2::SignResult envelope, eth_raw, eth_message;
  envelope.set_signed_envelope("\x01\x02");
  eth_raw.mutable_raw()->set_signature("\x01\x02");
  eth_message.mutable_message()->set_signature("\xff");
  es::solana::v2::SignResult sol_tx, sol_raw;
  sol_tx.set_signed_transaction("\x01\x02");
  sol_raw.mutable_raw()->set_signature(std::string("\0\0\xff", 3));
  const Case cases[] = {
      {Chain::kBitcoin, psbt.SerializeAsString(), "signed_psbt", "AQI=", true},
      {Chain::kBitcoin, btc_message.SerializeAsString(), "signature",
       "H+signature/text=", false},
      {Chain::kBitcoin, btc_raw.SerializeAsString(), "signature", "0abc", false},
      {Chain::kEthereum, envelope.SerializeAsString(), "signed_envelope",
       "0x0102", true},
      {Chain::kEthereum, eth_raw.SerializeAsString(), "signature", "0x0102",
       false},
      {Chain::kEthereum, eth_message.SerializeAsString(), "signature", "0xff",
       false},
      {Chain::kSolana, sol_tx.SerializeAsString(), "signed_transaction", "AQI=",
       true},
      {Chain::kSolana, sol_raw.SerializeAsString(), "signature", "115Q", false},
  };
  for (const Case& c : cases) {
    auto read = ReadWalletSignature(c.chain, c.output);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->key, c.key);
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->signed_transaction.has_value(), c.signed_transaction);
  }
  EXPECT_EQ(*ReadWalletSignature(Chain::kBitcoin, psbt.SerializeAsString())
                 ->signed_transaction,
            "\x01\x02");

  // Results that hold nothing are refused, whatever their case.
  es::bitcoin::v2::SignResult empty_psbt;
  empty_psbt.set_signed_psbt("");
  es::ethereum::v2::SignResult empty_raw;
  empty_raw.mutable_raw();
  for (Chain chain : {Chain::kBitcoin, Chain::kEthereum, Chain::kSolana}) {
    EXPECT_EQ(Error(ReadWalletSignature(chain, "")), kNoSignature);
    EXPECT_TRUE(HasPrefix(Error(ReadWalletSignature(chain, kGarbage)),
                          "decoding the signature: "));
  }
  EXPECT_EQ(Error(ReadWalletSignature(Chain::kBitcoin,
                                      empty_psbt.SerializeAsString())),
            kNoSignature);
  EXPECT_EQ(Error(ReadWalletSignature(Chain::kEthereum,
                                      empty_raw.SerializeAsString())),
            kNoSignature);

  EXPECT_EQ(ChainOfFunction("quellora.bitcoin/sign"), Chain::kBitcoin);
  EXPECT_EQ(ChainOfFunction("quellora.ethereum/sign"), Chain::kEthereum);
  EXPECT_EQ(ChainOfFunction("quellora.solana/sign"), Chain::kSolana);
}

TEST(Base58, MatchesTheBs58Package) {
  std::vector<std::string> inputs = {std::string("\0\0\xff", 3),
                                     std::string(3, '\0'), "\x01"};
  crypto::Random& random = crypto::SystemRandom();
  for (int i = 0; i < 64; ++i) {
    crypto::Bytes bytes(64);
    random.Fill(bytes);
    if (i % 8 == 0) bytes[0] = 0;  // leading zeros keep their ones
    inputs.emplace_back(bytes.begin(), bytes.end());
  }
  std::string hex;
  for (const std::string& in : inputs) hex += HexEncode(in) + "\n";
  char tmpl[] = "/tmp/qo-bs58-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  WriteFile(dir / "in", hex);
  std::vector<std::string> want =
      Split(Shell("node '" QO_SOURCE_DIR "/tests/interop/bs58_encode.mjs' < '" +
                  (dir / "in").string() + "'"),
            "\n");
  fs::remove_all(dir);
  ASSERT_GE(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Base58(inputs[i]), want[i]) << HexEncode(inputs[i]);
  }
  EXPECT_EQ(Base58(std::string("\0\0\xff", 3)), "115Q");
  EXPECT_EQ(Base58(""), "");
}

std::string Pem(const std::string& type, const std::string& base64) {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type +
         "-----\n";
}

TEST(CertificatePEM, DerChainOrBundle) {
  es::x509::v1::SignCertificateResult result;
  result.set_certificate_der("der1");
  result.add_chain_der("der2");
  result.set_pem_bundle(Pem("CERTIFICATE", "aWdub3JlZA=="));
  EXPECT_EQ(*CertificatePEM(result.SerializeAsString()),
            Pem("CERTIFICATE", "ZGVyMQ==") + Pem("CERTIFICATE", "ZGVyMg=="));

  // Without certificate_der: the bundle's CERTIFICATE blocks, not the chain.
  result.clear_certificate_der();
  result.set_pem_bundle(Pem("CERTIFICATE", "YQ==") + Pem("PRIVATE KEY", "Yg==") +
                        Pem("CERTIFICATE", "Yw=="));
  EXPECT_EQ(*CertificatePEM(result.SerializeAsString()),
            Pem("CERTIFICATE", "YQ==") + Pem("CERTIFICATE", "Yw=="));

  result.set_pem_bundle(Pem("CERTIFICATE REQUEST", "YQ=="));
  EXPECT_EQ(Error(CertificatePEM(result.SerializeAsString())),
            "the server returned no certificate");
  EXPECT_EQ(Error(CertificatePEM("")), "the server returned no certificate");
  EXPECT_TRUE(
      HasPrefix(Error(CertificatePEM(kGarbage)), "decoding the certificate: "));

  // A long certificate is written in lines of 64 characters.
  result.set_certificate_der(std::string(100, 'x'));
  std::string pem = *CertificatePEM(result.SerializeAsString());
  std::vector<std::string> lines = Split(pem, "\n");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 136u - 128u);
}

TEST(SessionKey, TheTextGnuPGTakes) {
  es::openpgp::v1::DecryptSessionKeyResult result;
  result.set_sym_algo(9);
  result.set_session_key(std::string("\x01\xab\xff", 3));
  auto key = ReadSessionKey(result.SerializeAsString());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->sym_algo, 9u);
  EXPECT_EQ(key->key, std::string("\x01\xab\xff", 3));
  EXPECT_EQ(key->text, "9:01ABFF");

  const std::string unusable = "the server released no usable session key";
  result.set_sym_algo(256);
  EXPECT_EQ(Error(ReadSessionKey(result.SerializeAsString())), unusable);
  result.set_sym_algo(7);
  result.clear_session_key();
  EXPECT_EQ(Error(ReadSessionKey(result.SerializeAsString())), unusable);
  EXPECT_TRUE(
      HasPrefix(Error(ReadSessionKey(kGarbage)), "decoding the session key: "));
}

TEST(SSHCertificate, TrimmedOrRefused) {
  es::ssh::v2::MintCertificateResult result;
  result.set_certificate("ssh-ed25519-cert-v01@openssh.com AAAA\n");
  result.set_authority_public_key("ssh-ed25519 BBBB");
  auto cert = ReadSSHCertificate(result.SerializeAsString());
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->certificate, "ssh-ed25519-cert-v01@openssh.com AAAA");
  EXPECT_EQ(cert->authority_public_key, "ssh-ed25519 BBBB");
  result.set_certificate(" \n");
  EXPECT_EQ(Error(ReadSSHCertificate(result.SerializeAsString())),
            "the server released no certificate");
  EXPECT_TRUE(HasPrefix(Error(ReadSSHCertificate(kGarbage)),
                        "decoding the certificate: "));
}

TEST(SignIn, TheResultCase) {
  es::connectedapp::v1::SignInAppResult result;
  result.mutable_oidc();
  auto read = ReadSignIn(result.SerializeAsString());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->has_oidc());
  EXPECT_TRUE(HasPrefix(Error(ReadSignIn(kGarbage)), "decoding the sign-in: "));
}

TEST(TOTPCodes, TheCodeValidNow) {
  ::quellora::totp::v1::MintTOTPCodeResult result;
  auto add = [&](const char* code, int64_t from, int64_t until) {
    auto* c = result.add_codes();
    c->set_code(code);
    if (from) c->mutable_valid_from()->set_seconds(from);
    c->mutable_valid_until()->set_seconds(until);
  };
  add("111111", 0, 100);
  add("222222", 100, 130);
  add("333333", 120, 150);
  auto codes = ReadTOTPCodes(result.SerializeAsString());
  ASSERT_TRUE(codes);
  ASSERT_EQ(codes->size(), 3u);
  EXPECT_EQ((*codes)[0].valid_from, Time());
  auto at = [](int64_t s) { return Time(std::chrono::seconds(s)); };
  EXPECT_EQ((*CurrentCode(*codes, at(99)))->code, "111111");
  EXPECT_EQ((*CurrentCode(*codes, at(100)))->code, "222222");  // from counts
  EXPECT_EQ((*CurrentCode(*codes, at(125)))->code, "222222");  // first wins
  EXPECT_EQ((*CurrentCode(*codes, at(130)))->code, "333333");  // until doesn't
  const std::string none =
      "none of the minted codes is valid now: the approval came after they "
      "expired";
  EXPECT_EQ(Error(CurrentCode(*codes, at(150))), none);
  EXPECT_EQ(Error(CurrentCode({}, at(1))), none);
  EXPECT_TRUE(ReadTOTPCodes("")->empty());
  EXPECT_TRUE(HasPrefix(Error(ReadTOTPCodes(kGarbage)), "decoding the codes: "));
}

TEST(CRXResult, CheckedAgainstTheKeyAndDigest) {
  auto key = crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom());
  auto spki_bytes = crypto::MarshalPkix(*key);
  std::string spki(spki_bytes->begin(), spki_bytes->end());
  StringReader archive("PK archive");
  auto digest = crx3::DigestSignedData(spki, archive);
  ASSERT_TRUE(digest);
  auto der = crypto::EcdsaSignDigest(*key, *digest);
  quellora::crx3::v1::CrxFileHeader header;
  auto* proof = header.add_sha256_with_ecdsa();
  proof->set_public_key(spki);
  proof->set_signature(std::string(der->begin(), der->end()));
  header.set_signed_header_data(crx3::SignedHeaderData(crx3::IDOf(spki)));
  std::string body = header.SerializeAsString();
  std::string prefix = "Cr24" + std::string("\x03\0\0\0", 4);
  for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<char>(body.size() >> (8 * i)));
  prefix += body;

  es::crx3::v1::SignResult result;
  result.set_crx_file_prefix(prefix);
  result.set_extension_id(crx3::ExtensionID(crx3::IDOf(spki)));
  auto read = ReadCRXResult(result.SerializeAsString(), spki, *digest, "/v/crx");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->prefix, prefix);
  EXPECT_EQ(read->extension_id, result.extension_id());

  const std::string refused =
      "the server's CRX header does not sign this archive with the key of "
      "/v/crx";
  es::crx3::v1::SignResult other_id = result;
  other_id.set_extension_id("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(Error(ReadCRXResult(other_id.SerializeAsString(), spki, *digest,
                                "/v/crx")),
            refused + ": the result names the extension \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", "
                      "not " + result.extension_id());
  es::crx3::v1::SignResult bad_prefix = result;
  bad_prefix.set_crx_file_prefix(prefix.substr(1));
  EXPECT_EQ(Error(ReadCRXResult(bad_prefix.SerializeAsString(), spki, *digest,
                                "/v/crx")),
            refused + ": the prefix does not begin with Cr24");
  EXPECT_EQ(Error(ReadCRXResult("", spki, *digest, "/v/crx")),
            refused + ": the prefix does not begin with Cr24");
  EXPECT_TRUE(HasPrefix(Error(ReadCRXResult(kGarbage, spki, *digest, "/v/crx")),
                        "decoding the signature: "));
}

TEST(EIFSignature, VerifiedWithTheSigningCertificate) {
  char tmpl[] = "/tmp/qo-eifout-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto at = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  std::string pcr0(48, '\x42');
  std::string tbs = *eif::SigningPreHash(pcr0);
  WriteFile(dir / "tbs", tbs);
  Shell("openssl ecparam -name secp384r1 -genkey -noout -out " + at("k.pem"));
  Shell("openssl req -x509 -new -key " + at("k.pem") +
        " -subj /CN=eif -days 1 -outform DER -out " + at("cert.der"));
  Shell("openssl dgst -sha384 -sign " + at("k.pem") + " -out " + at("sig") +
        " " + at("tbs"));
  std::string cert = ReadFile(dir / "cert.der");
  es::rawsign::v1::SignResult result;
  result.set_signature(ReadFile(dir / "sig"));
  fs::remove_all(dir);

  auto rs = ReadEIFSignature(result.SerializeAsString(), cert, tbs, "/v/eif");
  ASSERT_TRUE(rs) << rs.error().Text();
  EXPECT_EQ(rs->size(), 96u);
  EXPECT_EQ(Error(ReadEIFSignature(result.SerializeAsString(), cert,
                                   *eif::SigningPreHash(std::string(48, '\x43')),
                                   "/v/eif")),
            "the server's signature does not verify with the signing "
            "certificate of /v/eif: the signature does not verify with the "
            "certificate's key");
  EXPECT_TRUE(HasPrefix(Error(ReadEIFSignature("", cert, tbs, "/v/eif")),
                        "the signature is neither"));
}

}  // namespace
}  // namespace qo::vaultuse
