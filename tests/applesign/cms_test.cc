#include "applesign/cms.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/der.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign {
namespace {

using testing::PkiFile;
using testing::Python;
using testing::Read;
using testing::Shell;
using testing::TempDir;
using testing::Write;

const int64_t kSigningTime = 1767607200;  // 2026-01-05T10:00:00Z

std::string Cdhash() { return Sha256("a CodeDirectory"); }

TEST(CmsTest, ThePropertyListIsPlistlibsText) {
  std::string cdhash = Cdhash();
  std::string plist = CdhashesPlist(cdhash.substr(0, 20));
  std::string python = Shell(Python() + " -c 'import plistlib,sys; sys.stdout.buffer.write("
                             "plistlib.dumps({\"cdhashes\": [bytes.fromhex(\"" +
                             HexEncode(cdhash.substr(0, 20)) + "\")]}))'");
  EXPECT_EQ(plist, python);
  EXPECT_EQ(plist.size(), 212u + 28u + 38u);
}

TEST(CmsTest, CodeAttributesAreReproducibleAndOrdered) {
  auto a = CodeAttributes(Cdhash(), kSigningTime);
  auto b = CodeAttributes(Cdhash(), kSigningTime);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->DER(), b->DER());
  EXPECT_EQ(a->Digest(), Sha256(a->DER()));
  auto later = CodeAttributes(Cdhash(), kSigningTime + 1);
  auto earlier = CodeAttributes(Cdhash(), kSigningTime - 1);
  EXPECT_NE(later->Digest(), a->Digest());
  EXPECT_NE(earlier->Digest(), a->Digest());

  // Outside DER readers see the five attributes in DER order.
  TempDir dir;
  Write(dir / "attrs.der", a->DER());
  std::string parsed = Shell("openssl asn1parse -inform DER -in " + (dir / "attrs.der"));
  size_t ct = parsed.find("contentType");
  size_t st = parsed.find("signingTime");
  size_t md = parsed.find("messageDigest");
  size_t h2 = parsed.find("1.2.840.113635.100.9.2");
  size_t h1 = parsed.find("1.2.840.113635.100.9.1");
  ASSERT_NE(h1, std::string::npos) << parsed;
  EXPECT_TRUE(ct < st && st < md && md < h2 && h2 < h1) << parsed;
  EXPECT_NE(parsed.find("UTCTIME           :260105100000Z"), std::string::npos) << parsed;

  auto installer = InstallerAttributes(std::string(20, 'c'), kSigningTime);
  ASSERT_TRUE(installer);
  Write(dir / "pkg.der", installer->DER());
  parsed = Shell("openssl asn1parse -inform DER -in " + (dir / "pkg.der"));
  EXPECT_EQ(parsed.find("1.2.840.113635"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find(HexEncode(Sha256(std::string(20, 'c')), true)), std::string::npos)
      << parsed;
}

TEST(CmsTest, SigningTimesPickTheirForm) {
  struct Case {
    int64_t year, month, day, hour, minute, second;
    std::string want;
  };
  const Case cases[] = {
      {1949, 12, 31, 23, 59, 59, "18 0f 19491231235959Z"},
      {1950, 1, 1, 0, 0, 0, "17 0d 500101000000Z"},
      {2049, 12, 31, 23, 59, 59, "17 0d 491231235959Z"},
      {2050, 1, 1, 0, 0, 0, "18 0f 20500101000000Z"},
      {9999, 12, 31, 23, 59, 59, "18 0f 99991231235959Z"},
  };
  for (const Case& c : cases) {
    int64_t t = crypto::der::UnixFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second);
    auto encoded = crypto::der::EncodeTime(t);
    ASSERT_TRUE(encoded);
    std::string got = HexEncode(encoded->substr(0, 1)) + " " + HexEncode(encoded->substr(1, 1)) +
                      " " + encoded->substr(2);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(CodeAttributes(Cdhash(), t));
  }
}

TEST(CmsTest, RefusalsComeBeforeAnyUseOfTheSignature) {
  auto short_hash = CodeAttributes(std::string(20, 'x'), kSigningTime);
  ASSERT_FALSE(short_hash);
  EXPECT_EQ(short_hash.error().Text(), "a SHA-256 cdhash is 32 bytes, got 20");
  auto empty = InstallerAttributes("", kSigningTime);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "the table of contents checksum is empty");

  auto attrs = CodeAttributes(Cdhash(), kSigningTime);
  ASSERT_TRUE(attrs);
  auto none = SignedData(*attrs, "sig", {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the certificate chain is empty");

  Chain ec = testing::LoadChain(PkiFile("ec.pem"));
  auto ecdsa = SignedData(*attrs, "not even a signature", ec, nullptr);
  ASSERT_FALSE(ecdsa);
  EXPECT_EQ(ecdsa.error().Text(), "the signing certificate has a ECDSA key, not RSA");

  Chain chain = testing::LoadChain(PkiFile("chain.pem"));
  std::string other = testing::SignDigest(PkiFile("other.key"), attrs->Digest());
  auto wrong = SignedData(*attrs, other, chain, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("the signature does not match the signing "
                                               "certificate: "))
      << wrong.error().Text();

  std::string good = testing::SignDigest(PkiFile("leaf.key"), attrs->Digest());
  Chain twice = chain;
  twice.push_back(chain[1]);
  auto repeated = SignedData(*attrs, good, twice, nullptr);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Text(), "certificate already added");
}

TEST(CmsTest, SignedDataVerifiesWithOpenssl) {
  TempDir dir;
  std::string cd = "a CodeDirectory";
  auto attrs = CodeAttributes(Sha256(cd), kSigningTime);
  ASSERT_TRUE(attrs);
  Chain chain = testing::LoadChain(PkiFile("chain.pem"));
  std::string signature = testing::SignDigest(PkiFile("leaf.key"), attrs->Digest());
  Write(dir / "cd.bin", cd);

  auto bare = SignedData(*attrs, signature, chain, nullptr);
  ASSERT_TRUE(bare) << bare.error().Text();
  Write(dir / "bare.der", *bare);
  std::string out = Shell("openssl cms -verify -inform DER -in " + (dir / "bare.der") +
                              " -binary -content " + (dir / "cd.bin") + " -CAfile " +
                              PkiFile("root.pem") + " -purpose any -out /dev/null",
                          true);
  EXPECT_NE(out.find("CMS Verification successful"), std::string::npos) << out;
  std::string printed =
      Shell("openssl cms -cmsout -print -inform DER -in " + (dir / "bare.der"));
  EXPECT_NE(printed.find("Jan  5 10:00:00 2026 GMT"), std::string::npos) << printed;
  // No token: no unsigned attributes at all.
  EXPECT_NE(printed.find("unsignedAttrs:\n          <ABSENT>"), std::string::npos) << printed;

  // With a token, it rides in the unsigned attributes exactly as given.
  Token token{crypto::der::Sequence({crypto::der::Null()}), kSigningTime};
  auto stamped = SignedData(*attrs, signature, chain, &token);
  ASSERT_TRUE(stamped);
  EXPECT_NE(stamped->find(token.content_info), std::string::npos);
  EXPECT_NE(stamped->find(crypto::der::Oid("1.2.840.113549.1.9.16.2.14")), std::string::npos);
}

}  // namespace
}  // namespace qo::applesign
