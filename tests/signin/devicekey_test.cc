#include "signin/devicekey/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "base/classic_json.h"
#include "base/timefmt.h"
#include "crypto/sha3.h"
#include "signin/hwkey/software.h"
#include "signin/support/tools.h"

namespace qo::devicekey {
namespace {

using signin::testing::Hex;
using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Text(crypto::ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Time Now() { return *ParseRFC3339("2026-12-01T10:00:00Z"); }

Identity MakeIdentity(hwkey::Adapter& store) {
  auto id = Identity::New(store, "usr_1", Now());
  EXPECT_TRUE(id) << id.error().Text();
  return std::move(*id);
}

Json Stored(const Identity& id) { return *id.ToClassic(); }

TEST(DeviceIdentity, StoredFormAndOutsideChecks) {
  hwkey::software::Adapter store;
  Identity id = MakeIdentity(store);
  Json stored = Stored(id);
  std::vector<std::string> names;
  for (const auto& [name, value] : stored.items()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("adapter", "handle", "mldsa87_seed", "vertex",
                                 "self_delegation"));
  EXPECT_EQ(stored["adapter"], "software key");
  EXPECT_EQ(stored["mldsa87_seed"].get<std::string>().size(), 44u);

  TempDir tmp;
  // Key 0 is the handle's public key as openssl derives it.
  std::string handle = tmp.Write("handle.der", Text(id.handle()));
  auto spki = RunTool("openssl pkey -inform DER -in " + ShellQuote(handle) +
                      " -pubout -outform DER");
  ASSERT_EQ(spki.status, 0) << spki.err;
  ASSERT_EQ(id.keyset().keys_size(), 2);
  EXPECT_EQ(id.keyset().keys(0).key(), spki.out);
  EXPECT_EQ(id.keyset().keys(1).key().size(), 2592u);

  // Key 1 is noble's ML-DSA-87 key of the stored seed.
  auto noble = RunTool(
      "cd " + ShellQuote(QO_INTEROP) +
      " && node --input-type=module -e " +
      ShellQuote("import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';"
                 "const seed = Buffer.from(process.argv[1], 'base64');"
                 "process.stdout.write(Buffer.from(ml_dsa87.keygen(seed).publicKey).toString('hex'));") +
      " " + ShellQuote(stored["mldsa87_seed"].get<std::string>()));
  ASSERT_EQ(noble.status, 0) << noble.err;
  EXPECT_EQ(noble.out, Hex(id.keyset().keys(1).key()));

  // The sum is 0x0D and SHA3-512 of the vertex, as hashlib has it.
  std::string vertex = tmp.Write("vertex", Text(id.vertex()));
  auto sum = RunTool("python3 -c " +
                     ShellQuote("import hashlib,sys;"
                                "print('0d'+hashlib.sha3_512(open(sys.argv[1],'rb').read()).hexdigest())") +
                     " " + ShellQuote(vertex));
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(sum.out, Hex(Text(id.Sum())) + "\n");
  EXPECT_EQ(id.Words().size(), 6u);

  // The signer's two parts verify with openssl and noble.
  auto signer = id.Signer(store);
  ASSERT_TRUE(signer) << signer.error().Text();
  const std::string message = "sign this";
  auto sig = signer->signer.SignToProto(
      crypto::SystemRandom(),
      crypto::ByteView(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  ASSERT_TRUE(sig) << sig.error().Text();
  ASSERT_EQ(sig->signatures_size(), 2);
  const std::string prefixed = std::string("\0\0\0\x03", 4) + message;
  tmp.Write("pub.der", id.keyset().keys(0).key());
  tmp.Write("digest", Text(crypto::Sha3_256(crypto::ByteView(
                          reinterpret_cast<const uint8_t*>(prefixed.data()), prefixed.size()))));
  tmp.Write("sig0", sig->signatures(0));
  auto verified = RunTool("openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                          ShellQuote(tmp / "pub.der") + " -in " + ShellQuote(tmp / "digest") +
                          " -sigfile " + ShellQuote(tmp / "sig0"));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  const std::string suffixed = message + std::string("\0\0\0\x03", 4);
  auto pq = RunTool("cd " + ShellQuote(QO_INTEROP) +
                    " && node hybrid_mldsa_verify.mjs",
                    "87 " + Hex(id.keyset().keys(1).key()) + " " + Hex(suffixed) +
                        " - " + Hex(sig->signatures(1)) + "\n");
  ASSERT_EQ(pq.status, 0) << pq.err;
  EXPECT_EQ(pq.out, "true\n");
}

TEST(DeviceIdentity, RoundTripsThroughTheStoredForm) {
  hwkey::software::Adapter store;
  Identity id = MakeIdentity(store);
  auto text = classicjson::Marshal(id);
  ASSERT_TRUE(text);
  Identity back;
  ASSERT_TRUE(classicjson::Unmarshal(*text, back));
  EXPECT_EQ(back.Sum(), id.Sum());
  EXPECT_EQ(back.Words(), id.Words());
  EXPECT_TRUE(back.Signer(store));
  EXPECT_EQ(back.DeviceIdentity().identity(), Text(id.vertex()));

  Identity other = MakeIdentity(store);
  EXPECT_NE(other.handle(), id.handle());
  EXPECT_NE(other.seed(), id.seed());
  EXPECT_NE(other.Sum(), id.Sum());
}

TEST(DeviceIdentity, RefusalsOfTheStoredFormAndTheSigner) {
  hwkey::software::Adapter store;
  Identity id = MakeIdentity(store);
  Identity other = MakeIdentity(store);
  const Json good = Stored(id);
  const std::string seed31 = Base64Encode(std::string(31, 'x'));
  const std::string seed33 = Base64Encode(std::string(33, 'x'));

  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"handle empty", [](Json& j) { j["handle"] = ""; },
       "the device identity names no key store or key handle"},
      {"handle missing", [](Json& j) { j.erase("handle"); },
       "the device identity names no key store or key handle"},
      {"adapter empty", [](Json& j) { j["adapter"] = ""; },
       "the device identity names no key store or key handle"},
      {"seed 31", [&](Json& j) { j["mldsa87_seed"] = seed31; },
       "the device identity's seed has the wrong size"},
      {"seed 33", [&](Json& j) { j["mldsa87_seed"] = seed33; },
       "the device identity's seed has the wrong size"},
      {"seed number", [](Json& j) { j["mldsa87_seed"] = 5; },
       "cannot unmarshal number into value.mldsa87_seed of type bytes"},
      {"vertex garbage", [](Json& j) { j["vertex"] = Base64Encode("\xff\xff"); },
       "decoding the identity vertex: "},
      {"vertex empty", [](Json& j) { j["vertex"] = ""; },
       "reading the identity's keyset: "},
      {"self-delegation garbage", [](Json& j) { j["self_delegation"] = Base64Encode("\xff"); },
       "decoding the self-delegation: "},
      {"self-delegation of another", [&](Json& j) { j["self_delegation"] = Stored(other)["self_delegation"]; },
       "the device identity's self-delegation does not check: "},
  };
  for (const Case& c : cases) {
    Json edited = good;
    c.edit(edited);
    Identity target = other;
    auto status = target.FromClassic(edited);
    ASSERT_FALSE(status) << c.name;
    EXPECT_THAT(status.error().Text(), HasSubstr(c.want)) << c.name;
    EXPECT_EQ(target.Sum(), other.Sum()) << c.name << ": the identity changed";
  }

  // The seed is compared with the key set only by the signer.
  Json flipped = good;
  std::string seed = *Base64Decode(good["mldsa87_seed"].get<std::string>());
  seed[0] ^= 1;
  flipped["mldsa87_seed"] = Base64Encode(seed);
  Identity bad;
  ASSERT_TRUE(bad.FromClassic(flipped));
  EXPECT_EQ(bad.Signer(store).error().Text(), "the device key and seed are not the identity's");

  // The identity's key in another store.
  Json tpm = good;
  tpm["adapter"] = "TPM";
  Identity in_tpm;
  ASSERT_TRUE(in_tpm.FromClassic(tpm));
  EXPECT_EQ(in_tpm.Signer(store).error().Text(),
            "the device key is in the TPM, not in the software key");

  // A handle of another key does not load against the identity's public key.
  Json swapped = good;
  swapped["handle"] = Stored(other)["handle"];
  Identity wrong_key;
  ASSERT_TRUE(wrong_key.FromClassic(swapped));
  auto refused = wrong_key.Signer(store);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), hwkey::kErrKeyMismatch));
  EXPECT_EQ(refused.error().Text(),
            "loading the device key from the software key: the key store does not hold this key");
}

// A store whose keys cannot sign and whose deletion may fail too.
class BrokenStore final : public hwkey::Adapter {
 public:
  class BrokenKey final : public hwkey::Key {
   public:
    explicit BrokenKey(std::shared_ptr<hwkey::Key> inner) : inner_(std::move(inner)) {}
    Status Close() override { return Ok(); }
    Result<crypto::SecureBytes> Handle() const override { return inner_->Handle(); }
    const keys::EcdsaPublicKey& PublicKey() const override { return inner_->PublicKey(); }
    Result<crypto::Bytes> Sign(crypto::Random&, crypto::ByteView, keys::HashId) const override {
      return Failf("the key is broken");
    }

   private:
    std::shared_ptr<hwkey::Key> inner_;
  };
  bool delete_fails = false;
  int generated = 0;
  int deletes = 0;
  Status Delete(crypto::ByteView) override {
    ++deletes;
    if (delete_fails) return Failf("the store is broken too");
    return Ok();
  }
  Result<std::shared_ptr<hwkey::Key>> Generate() override {
    ++generated;
    return std::make_shared<BrokenKey>(*soft_.Generate());
  }
  Result<std::shared_ptr<hwkey::Key>> Load(crypto::ByteView h,
                                           const keys::EcdsaPublicKey* e) override {
    return soft_.Load(h, e);
  }
  std::string Name() const override { return "broken store"; }

 private:
  hwkey::software::Adapter soft_;
};

TEST(DeviceIdentity, AFailedNewDeletesItsKey) {
  BrokenStore store;
  auto none = Identity::New(store, "", Now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "a device identity needs its user's id");
  EXPECT_EQ(store.generated, 0);

  auto failed = Identity::New(store, "usr_1", Now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "signing the self-delegation: signing: the key is broken");
  EXPECT_EQ(store.deletes, 1);

  store.delete_fails = true;
  failed = Identity::New(store, "usr_1", Now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "signing the self-delegation: signing: the key is broken\n"
            "deleting the device key: the store is broken too");
}

class FixedStores final : public HardwareStores, public NamedStores {
 public:
  Result<std::shared_ptr<hwkey::Adapter>> Hardware(std::string_view prefix) const override {
    prefixes.push_back(std::string(prefix));
    if (!hardware_error) return std::make_shared<hwkey::software::Adapter>();
    return Fail(*hardware_error);
  }
  Result<std::shared_ptr<hwkey::Adapter>> Named(std::string_view name,
                                                std::string_view prefix) const override {
    prefixes.push_back(std::string(name) + " " + std::string(prefix));
    return std::shared_ptr<hwkey::Adapter>(store);
  }
  std::optional<Error> hardware_error;
  std::shared_ptr<BrokenStore> store = std::make_shared<BrokenStore>();
  mutable std::vector<std::string> prefixes;
};

TEST(DeviceIdentity, StoreForAndDeleteKey) {
  FixedStores stores;
  stores.hardware_error = hwkey::Unavailable("this computer has no TPM");
  auto strict = StoreFor(stores, false);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(Is(strict.error(), hwkey::kErrUnavailable));
  auto relaxed = StoreFor(stores, true);
  ASSERT_TRUE(relaxed);
  EXPECT_EQ((*relaxed)->Name(), "software key");
  EXPECT_EQ(stores.prefixes.front(), "com.quellora.qo.identity");
  // Only an unavailable store falls back.
  stores.hardware_error = Error::New("the TPM is on fire");
  EXPECT_EQ(StoreFor(stores, true).error().Text(), "the TPM is on fire");
  EXPECT_FALSE(StoreFor(devicekey::Stores("linux"), false));
  EXPECT_EQ((*StoreFor(devicekey::Stores("linux"), true))->Name(), "software key");

  hwkey::software::Adapter soft;
  Identity id = MakeIdentity(soft);
  stores.prefixes.clear();
  ASSERT_TRUE(id.DeleteKey(stores));
  EXPECT_THAT(stores.prefixes, ElementsAre("software key com.quellora.qo.identity"));
  EXPECT_EQ(stores.store->deletes, 1);
}

}  // namespace
}  // namespace qo::devicekey
