#include "crx3/crx3.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "quellora/crx3/v1/crx3.pb.h"
#include "support/shell_files.h"

namespace qo::crx3 {
namespace {

namespace fs = std::filesystem;
using qo::testing::ReadFile;
using qo::testing::Shell;
using qo::testing::WriteFile;
using TempDir = qo::testing::ScratchDir;

const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

std::string Hex(const Digest& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<Digest> DigestOf(std::string_view spki, std::string archive) {
  StringReader reader(std::move(archive));
  return DigestSignedData(spki, reader);
}

TEST(Crx3, KnownDigestAndExtensionID) {
  CRXID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
  std::string header = SignedHeaderData(id);
  ASSERT_EQ(header.size(), 18u);
  EXPECT_EQ(header.substr(0, 2), "\x0A\x10");
  StringReader archive(kEmptyZip);
  auto digest = DigestWithHeaderData(header, archive);
  ASSERT_TRUE(digest);
  EXPECT_EQ(Hex(*digest),
            "8696351ea745b0462767292e15201ded85417b486ffc943acd13233929d065e1");
  EXPECT_EQ(ExtensionID(id), "aaabacadaeafagahaiajakalamanaoap");
}

TEST(Crx3, HeldAndStreamedArchivesDigestAlike) {
  const std::string spki(91, '\x30');
  for (const std::string& archive : {std::string(), kEmptyZip, std::string(3 << 20, 'z')}) {
    StringReader reader(archive);
    auto streamed = DigestSignedData(spki, reader);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(Hex(DigestSignedData(spki, std::string_view(archive))), Hex(*streamed));
  }
}

TEST(Crx3, DigestMatchesOpenSSLOverTheSignedData) {
  TempDir dir;
  Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
      (dir.path() / "k.pem").string() + "' 2>/dev/null");
  Shell("openssl pkey -in '" + (dir.path() / "k.pem").string() +
      "' -pubout -outform DER -out '" + (dir.path() / "k.der").string() + "'");
  std::string spki = ReadFile(dir.path() / "k.der");
  std::string archive(100000, 'z');
  std::string id = Shell("openssl dgst -sha256 -binary '" +
                       (dir.path() / "k.der").string() + "'").substr(0, 16);
  WriteFile(dir.path() / "signed",
            std::string("CRX3 SignedData\0", 16) + std::string("\x12\0\0\0", 4) +
                "\x0A\x10" + id + archive);
  std::string want = Shell("openssl dgst -sha256 -r '" +
                         (dir.path() / "signed").string() + "'").substr(0, 64);
  auto digest = DigestOf(spki, archive);
  ASSERT_TRUE(digest);
  EXPECT_EQ(Hex(*digest), want);
}

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override {
    return Fail(Error::New("disk gone"));
  }
};

TEST(Crx3, ReadFailure) {
  FailingReader reader;
  auto digest = DigestSignedData("spki", reader);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().Text(), "hashing archive: disk gone");
}

// A package made by the npm crx3 package, split into prefix and archive.
struct Package {
  std::string spki;
  std::string prefix;
  std::string archive;
};

Package MakePackage(const fs::path& dir, const std::string& name) {
  fs::path key = dir / (name + ".pem");
  Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
      key.string() + "' 2>/dev/null");
  Shell("openssl pkey -in '" + key.string() + "' -pubout -outform DER -out '" +
      (dir / (name + ".der")).string() + "'");
  fs::path zip = dir / "ext.zip";
  WriteFile(zip, kEmptyZip);
  fs::path crx = dir / (name + ".crx");
  Shell("cd '" + dir.string() + "' && node '" QO_SOURCE_DIR
      "/tests/interop/node_modules/crx3/bin/crx3.js' -p '" + key.string() +
      "' -o '" + crx.string() + "' < '" + zip.string() + "' >/dev/null");
  std::string file = ReadFile(crx);
  EXPECT_GT(file.size(), 12u);
  uint32_t header = static_cast<uint8_t>(file[8]) |
                    static_cast<uint8_t>(file[9]) << 8 |
                    static_cast<uint8_t>(file[10]) << 16 |
                    static_cast<uint32_t>(static_cast<uint8_t>(file[11])) << 24;
  return Package{.spki = ReadFile(dir / (name + ".der")),
                 .prefix = file.substr(0, 12 + header),
                 .archive = file.substr(12 + header)};
}

std::string WithHeader(const quellora::crx3::v1::CrxFileHeader& header) {
  std::string body = header.SerializeAsString();
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out = "Cr24";
  out += std::string("\x03\0\0\0", 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + body;
}

TEST(CheckPrefix, PackagesOfTheNpmCrx3Package) {
  TempDir dir;
  Package ours = MakePackage(dir.path(), "ours");
  Package theirs = MakePackage(dir.path(), "theirs");
  ASSERT_EQ(ours.archive, kEmptyZip);
  auto digest = DigestOf(ours.spki, ours.archive);
  ASSERT_TRUE(digest);
  auto ok = CheckPrefix(ours.prefix, ours.spki, *digest);
  EXPECT_TRUE(ok) << ok.error().Text();

  // Another key's package, for the same archive.
  EXPECT_FALSE(CheckPrefix(theirs.prefix, ours.spki, *digest));

  // One flipped byte of the signature.
  quellora::crx3::v1::CrxFileHeader header;
  ASSERT_TRUE(header.ParseFromString(ours.prefix.substr(12)));
  ASSERT_EQ(header.sha256_with_rsa_size(), 1);
  std::string* signature = header.mutable_sha256_with_rsa(0)->mutable_signature();
  (*signature)[10] ^= 0x01;
  EXPECT_FALSE(CheckPrefix(WithHeader(header), ours.spki, *digest));
  (*signature)[10] ^= 0x01;
  EXPECT_TRUE(CheckPrefix(WithHeader(header), ours.spki, *digest));

  // The digest of another archive.
  auto other = DigestOf(ours.spki, kEmptyZip + "x");
  EXPECT_FALSE(CheckPrefix(ours.prefix, ours.spki, *other));
}

TEST(CheckPrefix, RefusesMalformedPrefixes) {
  auto key = crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom());
  ASSERT_TRUE(key);
  auto spki_bytes = crypto::MarshalPkix(*key);
  std::string spki(spki_bytes->begin(), spki_bytes->end());
  std::string archive = kEmptyZip;
  auto digest = DigestOf(spki, archive);
  auto der = crypto::EcdsaSignDigest(*key, *digest);
  ASSERT_TRUE(der);

  quellora::crx3::v1::CrxFileHeader good;
  auto* proof = good.add_sha256_with_ecdsa();
  proof->set_public_key(spki);
  proof->set_signature(std::string(der->begin(), der->end()));
  good.set_signed_header_data(SignedHeaderData(IDOf(spki)));
  std::string prefix = WithHeader(good);
  EXPECT_TRUE(CheckPrefix(prefix, spki, *digest));

  auto with = [&](auto change) {
    quellora::crx3::v1::CrxFileHeader h = good;
    change(h);
    return WithHeader(h);
  };
  const std::string cases[] = {
      "",
      "Cr2",
      "Cr25" + prefix.substr(4),
      prefix.substr(0, 4) + std::string("\x02\0\0\0", 4) + prefix.substr(8),
      prefix + "x",
      prefix.substr(0, prefix.size() - 1),
      prefix.substr(0, 12) + std::string(prefix.size() - 12, '\xFF'),
      with([](auto& h) { h.set_signed_header_data("other"); }),
      with([](auto& h) { h.mutable_sha256_with_ecdsa(0)->set_public_key("k"); }),
      with([](auto& h) { h.clear_sha256_with_ecdsa(); }),
      with([&](auto& h) {
        *h.add_sha256_with_rsa() = h.sha256_with_ecdsa(0);
        h.clear_sha256_with_ecdsa();
      }),
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(CheckPrefix(bad, spki, *digest)) << HexEncode(bad);
  }

  // Beside the signer's good proof, every other proof must verify too.
  auto other_key = crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom());
  ASSERT_TRUE(other_key);
  auto other_spki_bytes = crypto::MarshalPkix(*other_key);
  std::string other_spki(other_spki_bytes->begin(), other_spki_bytes->end());
  auto other_der = crypto::EcdsaSignDigest(*other_key, *digest);
  ASSERT_TRUE(other_der);
  auto extra = [&](std::string key_der, std::string signature, bool rsa_list) {
    return with([&](auto& h) {
      auto* p = rsa_list ? h.add_sha256_with_rsa() : h.add_sha256_with_ecdsa();
      p->set_public_key(key_der);
      p->set_signature(signature);
    });
  };
  std::string other_signature(other_der->begin(), other_der->end());
  EXPECT_TRUE(CheckPrefix(extra(other_spki, other_signature, false), spki, *digest));
  std::string flipped = other_signature;
  flipped[flipped.size() - 2] ^= 0x01;
  for (const std::string& bad : {extra(other_spki, flipped, false),
                                 extra(other_spki, other_signature, true),
                                 extra("not a key", other_signature, false),
                                 extra(spki, "", false)}) {
    auto status = CheckPrefix(bad, spki, *digest);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(),
              "a proof in the header does not verify over the signed data");
  }
  // Without the signer's good proof, that comes first.
  auto none = with([&](auto& h) {
    h.mutable_sha256_with_ecdsa(0)->set_signature(flipped);
  });
  EXPECT_EQ(CheckPrefix(none, spki, *digest).error().Text(),
            "no proof by the signer's key verifies over the signed data");
}

}  // namespace
}  // namespace qo::crx3
