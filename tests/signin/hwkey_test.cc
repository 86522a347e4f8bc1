#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "crypto/nist.h"
#include "signin/devicekey/stores.h"
#include "signin/hwkey/hwkey.h"
#include "signin/hwkey/software.h"
#include "signin/hwkey/tpm.h"
#include "signin/support/tools.h"

namespace qo::hwkey {
namespace {

using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::HasSubstr;

std::string Text(crypto::ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

crypto::ByteView View(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(CheckDigest, OnlyA32ByteDigest) {
  const crypto::Bytes d20(20), d32(32), d48(48);
  EXPECT_EQ(CheckDigest(d20, keys::HashId::kNone).error().Text(),
            "a key signs a 32-byte digest, not 20 bytes");
  EXPECT_EQ(CheckDigest(d48, keys::HashId::kSha384).error().Text(),
            "a key signs a 32-byte digest, not 48 bytes");
  EXPECT_EQ(CheckDigest(d32, keys::HashId::kSha384).error().Text(),
            "a key signs a 32-byte digest, not a SHA-384 digest");
  EXPECT_TRUE(CheckDigest(d32, keys::HashId::kNone));
  EXPECT_TRUE(CheckDigest(d32, keys::HashId::kSha256));
  EXPECT_TRUE(CheckDigest(d32, keys::HashId::kSha3_256));
}

TEST(SoftwareStore, HandleIsPkcs8ThatOpensslReadsAndSignaturesVerify) {
  software::Adapter store;
  EXPECT_EQ(store.Name(), "software key");
  auto key = store.Generate();
  ASSERT_TRUE(key) << key.error().Text();
  auto handle = (*key)->Handle();
  ASSERT_TRUE(handle);
  TempDir tmp;
  std::string der = tmp.Write("key.der", Text(*handle));
  auto shown = RunTool("openssl pkey -inform DER -noout -text -in " + ShellQuote(der));
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("prime256v1"));
  ASSERT_EQ(RunTool("openssl pkey -inform DER -in " + ShellQuote(der) +
                    " -pubout -out " + ShellQuote(tmp / "pub.pem"))
                .status,
            0);

  auto digest = crypto::Sha256Sum(View("a message"));
  auto sig = (*key)->Sign(crypto::SystemRandom(), digest, keys::HashId::kSha256);
  ASSERT_TRUE(sig) << sig.error().Text();
  tmp.Write("digest", Text(digest));
  tmp.Write("sig", Text(*sig));
  auto verified = RunTool("openssl pkeyutl -verify -pubin -inkey " +
                          ShellQuote(tmp / "pub.pem") + " -in " +
                          ShellQuote(tmp / "digest") + " -sigfile " +
                          ShellQuote(tmp / "sig"));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("Signature Verified Successfully"));

  // A wrong-sized digest is refused before signing.
  EXPECT_EQ((*key)->Sign(crypto::SystemRandom(), crypto::Bytes(20), keys::HashId::kNone)
                .error()
                .Text(),
            "a key signs a 32-byte digest, not 20 bytes");

  // The handle opens the same key again.
  auto again = store.Load(*handle, &(*key)->PublicKey());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->PublicKey().x(), (*key)->PublicKey().x());
  EXPECT_TRUE(store.Delete(*handle));
}

TEST(SoftwareStore, LoadRefusals) {
  software::Adapter store;
  auto key = store.Generate();
  auto other = store.Generate();
  ASSERT_TRUE(key && other);
  auto handle = *(*key)->Handle();

  auto mismatch = store.Load(handle, &(*other)->PublicKey());
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), kErrKeyMismatch));
  EXPECT_EQ(mismatch.error().Text(), "the key store does not hold this key");

  auto none = store.Load(handle, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrKeyMismatch));
  EXPECT_EQ(none.error().Text(),
            "the key store does not hold this key: no expected P-256 public key");

  TempDir tmp;
  struct Case {
    std::string algorithm;
    std::string kind;
  };
  for (const Case& c : {Case{"ED25519", "Ed25519"}, Case{"RSA", "RSA"}}) {
    auto made = RunTool("openssl genpkey -algorithm " + c.algorithm +
                        " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " +
                        ShellQuote(tmp / "k.der"));
    ASSERT_EQ(made.status, 0) << made.err;
    std::string der = tmp.Read("k.der");
    auto got = store.Load(View(der), &(*key)->PublicKey());
    ASSERT_FALSE(got) << c.algorithm;
    EXPECT_EQ(got.error().Text(),
              "the software key is a PKCS #8 " + c.kind + " key, not an ECDSA key");
  }
  auto garbage = store.Load(View("not DER"), &(*key)->PublicKey());
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().Text(), HasSubstr("parsing the software key: "));
}

TEST(Stores, ByOperatingSystemAndByName) {
  devicekey::Stores linux_stores("linux");
  auto hw = linux_stores.Hardware(devicekey::kDPoPPrefix);
  ASSERT_FALSE(hw);
  EXPECT_TRUE(Is(hw.error(), kErrUnavailable));
  EXPECT_EQ(hw.error().Text(), "no hardware key store: qo has no TPM key store on Linux");

  auto tpm = linux_stores.Named("TPM", devicekey::kDPoPPrefix);
  ASSERT_TRUE(tpm);
  EXPECT_EQ((*tpm)->Name(), "TPM");
  software::Adapter soft;
  auto some = *soft.Generate();
  auto loaded = (*tpm)->Load(View("com.quellora.qo.dpop.00"), &some->PublicKey());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), kErrUnavailable));
  EXPECT_THAT(loaded.error().Text(), HasSubstr("Linux"));
  EXPECT_FALSE((*tpm)->Generate());

  auto named = linux_stores.Named("x", devicekey::kDPoPPrefix);
  ASSERT_FALSE(named);
  EXPECT_TRUE(Is(named.error(), kErrUnavailable));
  EXPECT_EQ(named.error().Text(), R"(no hardware key store: qo knows no key store named "x")");
  EXPECT_EQ((*linux_stores.Named("software key", ""))->Name(), "software key");
  EXPECT_EQ((*linux_stores.Named("Secure Enclave", ""))->Name(), "Secure Enclave");

  auto mac = devicekey::Stores("darwin").Hardware(devicekey::kSSHPrefix);
  ASSERT_FALSE(mac);
  EXPECT_TRUE(Is(mac.error(), kErrUnavailable));
  EXPECT_EQ(mac.error().Text(), "no hardware key store: a Secure Enclave exists only on a Mac");
  auto sep = *linux_stores.Named("Secure Enclave", "");
  EXPECT_TRUE(Is(sep->Generate().error(), kErrUnavailable));
  EXPECT_TRUE(sep->Delete({}));

  auto plan9 = devicekey::Stores("plan9").Hardware("");
  ASSERT_FALSE(plan9);
  EXPECT_EQ(plan9.error().Text(), "no hardware key store: qo knows no hardware key store on plan9");
}

// A stand-in for the NCrypt and TBS calls: keys in memory, by name, with
// knobs for the answers the store must handle.
class FakePlatform final : public tpm::Platform {
 public:
  std::map<std::string, keys::EcdsaPrivateKey> keys;
  std::map<uintptr_t, std::string> open;  // open key handles and their names
  int provider_opens = 0;
  int frees = 0;
  int calls = 0;
  uint32_t open_provider_status = 0;
  uint32_t finalize_status = 0;
  uint32_t device_status = 0;
  uint32_t tpm_version = 2;
  // Changes the exported blob; changes the signature's size.
  std::function<void(std::vector<uint8_t>&)> edit_blob;
  std::optional<uint32_t> forced_signature_size;
  std::vector<std::string> deleted;

  Status Load() override { return Ok(); }
  uint32_t OpenStorageProvider(uintptr_t* provider, const char16_t* name,
                               uint32_t) override {
    ++calls;
    EXPECT_EQ(std::u16string(name), tpm::kProvider);
    if (open_provider_status != 0) return open_provider_status;
    ++provider_opens;
    *provider = 1;
    return 0;
  }
  uint32_t CreatePersistedKey(uintptr_t, uintptr_t* key, const char16_t* alg,
                              const char16_t* name, uint32_t, uint32_t) override {
    ++calls;
    EXPECT_EQ(std::u16string(alg), u"ECDSA_P256");
    std::string n = Narrow(name);
    keys.emplace(n, *keys::EcdsaPrivateKey::Generate(crypto::NistCurve::kP256,
                                                     crypto::SystemRandom()));
    *key = next_++;
    open[*key] = n;
    return 0;
  }
  uint32_t FinalizeKey(uintptr_t, uint32_t) override { ++calls; return finalize_status; }
  uint32_t OpenKey(uintptr_t, uintptr_t* key, const char16_t* name, uint32_t,
                   uint32_t flags) override {
    ++calls;
    EXPECT_EQ(flags, tpm::kSilentFlag);
    std::string n = Narrow(name);
    if (!keys.contains(n)) return tpm::kNteBadKeyset;
    *key = next_++;
    open[*key] = n;
    return 0;
  }
  uint32_t ExportKey(uintptr_t key, const char16_t* type, uint8_t* out,
                     uint32_t out_size, uint32_t* result, uint32_t) override {
    ++calls;
    EXPECT_EQ(std::u16string(type), u"ECCPUBLICBLOB");
    auto point = *crypto::EcPublicPoint(keys.at(open.at(key)).pkey());
    std::vector<uint8_t> blob = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    blob.insert(blob.end(), point.begin() + 1, point.end());
    if (edit_blob) edit_blob(blob);
    *result = static_cast<uint32_t>(blob.size());
    if (out != nullptr) std::copy_n(blob.begin(), std::min<size_t>(out_size, blob.size()), out);
    return 0;
  }
  uint32_t SignHash(uintptr_t key, const uint8_t* hash, uint32_t hash_size,
                    uint8_t* signature, uint32_t signature_size, uint32_t* result,
                    uint32_t) override {
    ++calls;
    auto raw = *crypto::EcdsaSignDigestRaw(keys.at(open.at(key)).pkey(),
                                           crypto::ByteView(hash, hash_size));
    if (forced_signature_size) raw.resize(*forced_signature_size);
    *result = static_cast<uint32_t>(raw.size());
    if (signature != nullptr) std::copy_n(raw.begin(), std::min<size_t>(signature_size, raw.size()), signature);
    return 0;
  }
  uint32_t DeleteKey(uintptr_t key, uint32_t) override {
    ++calls;
    std::string n = open.at(key);
    keys.erase(n);
    open.erase(key);
    deleted.push_back(n);
    return 0;
  }
  uint32_t FreeObject(uintptr_t object) override {
    ++frees;
    open.erase(object);
    return 0;
  }
  uint32_t GetDeviceInfo(tpm::DeviceInfo* info) override {
    ++calls;
    info->tpm_version = tpm_version;
    return device_status;
  }

 private:
  static std::string Narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += static_cast<char>(*s);
    return out;
  }
  uintptr_t next_ = 100;
};

TEST(TpmStore, MakesNamedKeysThatSignAndLoad) {
  auto platform = std::make_shared<FakePlatform>();
  tpm::Adapter store(std::string(devicekey::kDPoPPrefix), platform);
  auto key = store.Generate();
  ASSERT_TRUE(key) << key.error().Text();
  std::string name = Text(*(*key)->Handle());
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(^com\.quellora\.qo\.dpop\.[0-9a-f]{32}$)")))
      << name;
  EXPECT_TRUE(platform->open.empty()) << "a handle was left open";

  auto digest = crypto::Sha256Sum(View("m"));
  auto sig = (*key)->Sign(crypto::SystemRandom(), digest, keys::HashId::kSha256);
  ASSERT_TRUE(sig) << sig.error().Text();
  EXPECT_TRUE(crypto::EcdsaVerifyDigest((*key)->PublicKey().pkey(), digest, *sig));
  EXPECT_TRUE(platform->open.empty());

  auto loaded = store.Load(View(name), &(*key)->PublicKey());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)->PublicKey().x(), (*key)->PublicKey().x());

  // A key of an empty prefix is the hex alone.
  tpm::Adapter bare("", platform);
  std::string bare_name = Text(*(*bare.Generate())->Handle());
  EXPECT_TRUE(std::regex_match(bare_name, std::regex("^[0-9a-f]{32}$"))) << bare_name;

  ASSERT_TRUE(store.Delete(View(name)));
  EXPECT_EQ(platform->deleted, std::vector<std::string>{name});
  // Deleting a key that is not there is no error.
  EXPECT_TRUE(store.Delete(View(name)));
  auto gone = store.Load(View(name), &(*key)->PublicKey());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrKeyMismatch));
  EXPECT_EQ(gone.error().Text(), "loading a TPM key: the key store does not hold this key: "
                                 "the provider has no key " + name);
}

TEST(TpmStore, RefusesWhatTheProviderGives) {
  auto platform = std::make_shared<FakePlatform>();
  tpm::Adapter store("p", platform);
  software::Adapter soft;
  auto expected = *soft.Generate();

  auto empty = store.Load({}, &expected->PublicKey());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "loading a TPM key: empty handle");
  EXPECT_EQ(platform->calls, 0);

  struct Case {
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](auto& b) { b.resize(71); }, "making a TPM key: the public key blob has 71 bytes"},
      {[](auto& b) { b[0] = 0x45; b[1] = 0x43; b[2] = 0x53; b[3] = 0x33; },
       "making a TPM key: the public key blob has magic 0x33534345, not a P-256 ECDSA key"},
      {[](auto& b) { b[4] = 48; b.resize(8 + 96); },
       "making a TPM key: the public key has 48-byte coordinates"},
      {[](auto& b) { b[40] ^= 1; }, "making a TPM key: parsing the public key: "},
  };
  for (const Case& c : cases) {
    platform->edit_blob = c.edit;
    auto got = store.Generate();
    ASSERT_FALSE(got) << c.want;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
  }
  platform->edit_blob = nullptr;
  EXPECT_TRUE(platform->keys.empty()) << "a half-made key was left behind";

  auto key = *store.Generate();
  platform->forced_signature_size = 63;
  auto sig = key->Sign(crypto::SystemRandom(), crypto::Bytes(32), keys::HashId::kNone);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "signing with the TPM: the signature has 63 bytes, not 64");
  platform->forced_signature_size.reset();

  platform->finalize_status = 0x80090009;
  auto unfinished = store.Generate();
  ASSERT_FALSE(unfinished);
  EXPECT_THAT(unfinished.error().Text(),
              testing::MatchesRegex("making a TPM key: finalizing key p\\.[0-9a-f]{32}: "
                                    "NCrypt status 0x80090009"));
  EXPECT_EQ(platform->keys.size(), 1u);
  platform->finalize_status = 0;

  platform->open_provider_status = 0x80090030;
  auto no_provider = store.Load(*key->Handle(), &key->PublicKey());
  ASSERT_FALSE(no_provider);
  EXPECT_TRUE(Is(no_provider.error(), kErrUnavailable));
  EXPECT_EQ(no_provider.error().Text(),
            "loading a TPM key: no hardware key store: opening the Microsoft Platform "
            "Crypto Provider: NCrypt status 0x80090030");
}

TEST(TpmStore, Probe) {
  struct Case {
    uint32_t status;
    uint32_t version;
    std::string want;  // empty: available
  };
  const Case cases[] = {
      {0, 2, ""},
      {tpm::kTbsTpmNotFound, 2, "no hardware key store: this computer has no TPM"},
      {tpm::kTbsServiceNotRunning, 2, "no hardware key store: the TPM Base Services are not running"},
      {tpm::kTbsServiceDisabled, 2, "no hardware key store: the TPM Base Services are not running"},
      {0x80284001, 2, "no hardware key store: reading the TPM: TBS status 0x80284001"},
      {0, 1, "no hardware key store: the TPM is not a TPM 2.0"},
  };
  for (const Case& c : cases) {
    auto platform = std::make_shared<FakePlatform>();
    platform->device_status = c.status;
    platform->tpm_version = c.version;
    auto got = devicekey::Stores("windows", platform).Hardware(devicekey::kIdentityPrefix);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ((*got)->Name(), "TPM");
      EXPECT_EQ(platform->provider_opens, 1);
      EXPECT_EQ(platform->frees, 1);
    } else {
      ASSERT_FALSE(got) << c.want;
      EXPECT_TRUE(Is(got.error(), kErrUnavailable));
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace qo::hwkey
