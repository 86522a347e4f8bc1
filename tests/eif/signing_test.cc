#include "eif/signing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "crypto/nist.h"
#include "support/shell_files.h"

namespace qo::eif {
namespace {

namespace fs = std::filesystem;
using qo::testing::ReadFile;
using qo::testing::Shell;
using qo::testing::WriteFile;

std::string PCR0() {
  std::string pcr0;
  for (int i = 0; i < 48; ++i) pcr0.push_back(static_cast<char>(i));
  return pcr0;
}

std::string Sha256Hex(std::string_view data) {
  auto sum = crypto::Sha256Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 32));
}

TEST(SigningPreHash, TheSigStructureOfPCR0) {
  auto tbs = SigningPreHash(PCR0());
  ASSERT_TRUE(tbs);
  EXPECT_EQ(tbs->size(), 126u);
  EXPECT_EQ(HexEncode(tbs->substr(0, 22)),
            "846a5369676e61747572653144a101382240586aa26e");
  EXPECT_EQ(Sha256Hex(*tbs),
            "b95a6018c47299ebf6eefd5bfee972e4eafdd073526cdb88fc0586a517c81f51");

  // What an independent CBOR decoder reads in it.
  auto decoded = nlohmann::json::parse(Shell(
      "echo " + HexEncode(*tbs) + " | node '" QO_SOURCE_DIR
      "/tests/interop/cbor_decode.mjs'"));
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0], "Signature1");
  EXPECT_EQ(decoded[1]["bytes"], "a1013822");
  EXPECT_EQ(decoded[1]["cbor"], nlohmann::json({{"1", -35}}));
  EXPECT_EQ(decoded[2]["bytes"], "");
  nlohmann::json values = nlohmann::json::array();
  for (int i = 0; i < 48; ++i) values.push_back(i);
  EXPECT_EQ(decoded[3]["cbor"],
            nlohmann::json({{"register_index", 0}, {"register_value", values}}));
}

std::string Integer(std::string magnitude) {
  return std::string("\x02", 1) + static_cast<char>(magnitude.size()) + magnitude;
}

std::string Sequence(std::string contents) {
  return std::string("\x30", 1) + static_cast<char>(contents.size()) + contents;
}

TEST(RawES384, FormsOfTheServiceSignature) {
  std::string r(48, '\x11'), s(48, '\x22');
  // 96 bytes are r||s, even when they would parse as DER.
  std::string der_like = Sequence(Integer(std::string(45, '\x01')) +
                                  Integer(std::string(45, '\x02')));
  ASSERT_EQ(der_like.size(), 96u);
  EXPECT_EQ(*RawES384(der_like), der_like);
  EXPECT_EQ(*RawES384(r + s), r + s);

  // DER: short numbers padded on the left, a leading zero byte dropped, bytes
  // after the sequence ignored.
  std::string high(48, '\x80');
  EXPECT_EQ(*RawES384(Sequence(Integer("\x05") + Integer(std::string(1, '\0') + high)) + "junk"),
            std::string(47, '\0') + "\x05" + high);

  const std::string neither = "the signature is neither r\xE2\x80\x96s nor ASN.1: ";
  const std::string fit = "the signature's r or s is missing or does not fit P-384";
  struct Case {
    std::string signature;
    std::string error;  // a prefix of the error
  };
  std::string bits385 = std::string(1, '\x01') + std::string(48, '\xFF');
  const Case cases[] = {
      {"", neither},
      {std::string("\x04\x02", 2) + "ab", neither},
      {Sequence(Integer("\x05")).substr(0, 4), neither},
      {Sequence(Integer("\x05") + "\x04\x01x"), neither},
      {Sequence(Integer("\x05") + Integer("\x06") + Integer("\x07")), neither},
      {Sequence(Integer("\x05")), fit},
      {Sequence(Integer(bits385) + Integer("\x06")), fit},
      {Sequence(Integer("\x05") + Integer(std::string(1, '\0'))), fit},
      {Sequence(Integer("\x85") + Integer("\x06")), fit},
      {Sequence(Integer("") + Integer("\x06")), fit},
  };
  for (const Case& c : cases) {
    auto rs = RawES384(c.signature);
    ASSERT_FALSE(rs) << HexEncode(c.signature);
    EXPECT_EQ(rs.error().Text().substr(0, c.error.size()), c.error)
        << HexEncode(c.signature);
  }
}

TEST(RawES384, OpenSSLSignatureVerifiesWithNobleAndTheCertificate) {
  char tmpl[] = "/tmp/qo-eif-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto at = [&](const char* name) { return "'" + (dir / name).string() + "'"; };
  std::string tbs = *SigningPreHash(PCR0());
  WriteFile(dir / "tbs", tbs);
  WriteFile(dir / "other", tbs + "x");
  Shell("openssl ecparam -name secp384r1 -genkey -noout -out " + at("k.pem"));
  Shell("openssl req -x509 -new -key " + at("k.pem") +
      " -subj /CN=signer -days 1 -outform DER -out " + at("cert.der"));
  Shell("openssl dgst -sha384 -sign " + at("k.pem") + " -out " + at("sig") + " " +
      at("tbs"));
  Shell("openssl dgst -sha384 -sign " + at("k.pem") + " -out " + at("othersig") +
      " " + at("other"));
  Shell("openssl ec -in " + at("k.pem") +
      " -pubout -outform DER -conv_form uncompressed -out " + at("pub.der") +
      " 2>/dev/null");
  std::string der = ReadFile(dir / "sig");
  std::string cert = ReadFile(dir / "cert.der");
  std::string spki = ReadFile(dir / "pub.der");
  std::string point = spki.substr(spki.size() - 97);

  auto rs = RawES384(der);
  ASSERT_TRUE(rs) << rs.error().Text();
  ASSERT_EQ(rs->size(), 96u);
  nlohmann::json input = {{"sig", HexEncode(*rs)}, {"msg", HexEncode(tbs)},
                          {"pub", HexEncode(point)}};
  WriteFile(dir / "in.json", input.dump());
  EXPECT_EQ(Shell("node '" QO_SOURCE_DIR "/tests/interop/es384_verify.mjs' < " +
                at("in.json")),
            "valid\n");

  auto ok = VerifyES384(cert, tbs, *rs);
  EXPECT_TRUE(ok) << ok.error().Text();
  auto over_other = RawES384(ReadFile(dir / "othersig"));
  ASSERT_TRUE(over_other);
  EXPECT_FALSE(VerifyES384(cert, tbs, *over_other));
  EXPECT_FALSE(VerifyES384(cert, tbs + "x", *rs));
  EXPECT_FALSE(VerifyES384("not a certificate", tbs, *rs));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qo::eif
