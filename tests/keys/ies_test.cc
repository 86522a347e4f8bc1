// Sealing values to exchange key sets and opening them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "keys/hybridkeyset/keyset.h"
#include "keys/ies/ies.h"
#include "keys/support/hybrid_support.h"
#include "keys/support/keymodel_support.h"

namespace qo::hybridies {
namespace {

namespace kt = keys::testing;
namespace ht = hybridkeyset::testing;
using ::testing::HasSubstr;

// Both overloads return views that own nothing, so the string passed in must outlive the use of
// the result. A bare literal converts equally well to either parameter type and would be
// ambiguous, which is why the calls below wrap literals in std::string_view.
ByteView V(const std::string& s) { return hybridkeyset::View(s); }
ByteView V(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Copies the bytes, so the result stays valid after the buffer behind the view is gone, as when a
// temporary from Unhex is passed in.
std::string S(ByteView b) { return std::string(hybridkeyset::AsString(b)); }

class IesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh key pair. The receiver functions are derived from the private half, so
  // keyset_ has to be filled first. A fatal failure here makes gtest skip the test body, so the
  // tests can rely on both fields.
  void SetUp() override {
    auto generated = GenerateGenericInMemoryExchangeKeyset();
    ASSERT_TRUE(generated) << generated.error().Text();
    keyset_ = std::move(*generated);
    auto fns =
        ExchangeReceiverFunctionsFromPrivateHybridKeyset(keyset_.private_half);
    ASSERT_TRUE(fns) << fns.error().Text();
    fns_ = std::move(*fns);
  }

  // Seals to the public half, the counterpart of fns_. ASSERT macros need a void function, so a
  // failure is recorded with EXPECT and an empty message is returned; the calling test then
  // carries on with that message.
  hksv1::IesCiphertext Seal(std::string_view plaintext, std::string_view aad) {
    auto ct = Encrypt(&keyset_.public_half, V(plaintext), V(aad),
                      DefaultMultiDigest);
    EXPECT_TRUE(ct) << ct.error().Text();
    return ct ? *ct : hksv1::IesCiphertext();
  }

  ExchangeKeyset keyset_;
  ExchangeThunks fns_;
};

TEST_F(IesTest, SealsAndOpens) {
  // The empty plaintext is a valid message too: it must still yield both exchange entries, a nonce
  // and a tag, and open to an empty string.
  for (std::string_view plaintext : {std::string_view("the released value"),
                                     std::string_view("")}) {
    hksv1::IesCiphertext ct = Seal(plaintext, "aad");
    // Fatal, because the accessors below index entries 0 and 1 and must not run on a shorter list.
    ASSERT_EQ(ct.exchange_ciphertext().ciphertexts_size(), 2);
    EXPECT_EQ(ct.exchange_ciphertext().ciphertexts(0).index(), 0u);
    // Slot 0 carries a 56-byte X448 public key and slot 1 a 1568-byte ML-KEM-1024 ciphertext. The
    // order of the entries follows the slots of the key set.
    EXPECT_EQ(ct.exchange_ciphertext().ciphertexts(0).key().size(), 56u);
    EXPECT_EQ(ct.exchange_ciphertext().ciphertexts(1).index(), 1u);
    EXPECT_EQ(ct.exchange_ciphertext().ciphertexts(1).key().size(), 1568u);
    // The overhead is a 12-byte nonce plus a 16-byte GCM tag. The 18-byte plaintext therefore
    // gives 46 bytes, and the empty one gives 28.
    EXPECT_EQ(ct.ciphertext().size(), plaintext.size() + 28);
    EXPECT_TRUE(ct.symmetric_spec().aes().block_mode().has_gcm());
    EXPECT_EQ(ct.symmetric_spec().aes().length(), keysv1::AES::LENGTH_256);
    auto opened = Decrypt(fns_, ct, V(std::string_view("aad")),
                          DefaultMultiDigest);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(S(*opened), plaintext);
  }
  // The private half travels as its encoding and still opens.
  std::string encoded;
  ASSERT_TRUE(keyset_.private_half.SerializeToString(&encoded));
  // Parsing the encoding and rebuilding the receiver functions shows that they depend on nothing
  // held in memory beside the serialized message.
  auto reread = hybridkeyset::ParseKeySet(V(encoded));
  ASSERT_TRUE(reread);
  auto fns = ExchangeReceiverFunctionsFromPrivateHybridKeyset(*reread);
  ASSERT_TRUE(fns);
  // Sealed with an empty string as associated data and opened with a default view: the two must
  // count as the same value.
  auto opened = Decrypt(*fns, Seal("x", ""), {}, DefaultMultiDigest);
  ASSERT_TRUE(opened) << opened.error().Text();
}

// Each case changes one thing about a good message and must fail to open. The texts of the errors
// are left unchecked, since the changes are noticed at different stages.
TEST_F(IesTest, TamperingMakesOpeningFail) {
  const hksv1::IesCiphertext good = Seal("secret", "bound");
  auto other = GenerateGenericInMemoryExchangeKeyset();
  ASSERT_TRUE(other);
  auto other_fns =
      ExchangeReceiverFunctionsFromPrivateHybridKeyset(other->private_half);
  ASSERT_TRUE(other_fns);

  struct Case {
    std::string name;
    hksv1::IesCiphertext ct;
    // The defaults describe the correct call: the associated data used for sealing, and a null fns
    // that stands for the fixture's receiver. A case overrides just the part it tests.
    std::string aad = "bound";
    const ExchangeThunks* fns = nullptr;
  };
  std::vector<Case> cases;
  {
    Case c{"swapped entries", good};
    auto* entries = c.ct.mutable_exchange_ciphertext()->mutable_ciphertexts();
    // Whole entries trade places, so each contribution keeps its own index field and just the
    // order in the list differs. That alone must stop the message from opening.
    entries->SwapElements(0, 1);
    cases.push_back(c);
  }
  cases.push_back({"other aad", good, ""});
  // The sealed value is a prefix of this one, so a comparison that stopped at the shorter length
  // would miss the difference.
  cases.push_back({"longer aad", good, "bound!"});
  {
    // Sealing the six bytes of "secret" gives 34 bytes: nonce at 0 to 11, encrypted text at 12 to
    // 17, tag at 18 to 33. Index 20 therefore changes a bit of the tag.
    Case c{"flipped ciphertext byte", good};
    (*c.ct.mutable_ciphertext())[20] ^= 1;
    cases.push_back(c);
  }
  {
    Case c{"flipped nonce byte", good};
    (*c.ct.mutable_ciphertext())[0] ^= 1;
    cases.push_back(c);
  }
  {
    Case c{"flipped x448 contribution", good};
    (*c.ct.mutable_exchange_ciphertext()->mutable_ciphertexts(0)->mutable_key())
        [3] ^= 1;
    cases.push_back(c);
  }
  {
    // The length stays right, and ML-KEM answers an altered ciphertext of the right length with a
    // different secret instead of an error. The refusal is then left to the GCM tag check under
    // the wrong key.
    Case c{"flipped ml-kem ciphertext", good};
    (*c.ct.mutable_exchange_ciphertext()->mutable_ciphertexts(1)->mutable_key())
        [100] ^= 1;
    cases.push_back(c);
  }
  // The pointer refers into other_fns, which is declared before the cases and so outlives them.
  cases.push_back({"other receiver", good, "bound", &*other_fns});
  for (const Case& c : cases) {
    const ExchangeThunks& fns = c.fns ? *c.fns : fns_;
    auto opened = Decrypt(fns, c.ct, V(c.aad), DefaultMultiDigest);
    EXPECT_FALSE(opened) << c.name;
  }
  // The control: the unmodified message still opens with the same receiver and associated data, so
  // the failures above come from the changes and not from a broken setup.
  EXPECT_TRUE(Decrypt(fns_, good, V(std::string_view("bound")),
                      DefaultMultiDigest));
}

// Compares whole error texts, so the prefixes are part of what is tested: "getting shared secret"
// marks the key exchange stage, "generating key from shared secret" the step after it.
TEST_F(IesTest, MalformedCiphertextsAreRefused) {
  const hksv1::IesCiphertext good = Seal("secret", "");
  struct Case {
    std::string name;
    // Edits a fresh copy of the good message in place, so no case sees the changes of another.
    std::function<void(hksv1::IesCiphertext&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"duplicate index",
       [](auto& ct) {
         // The indexes become 0 and 0. The count still matches the two keys, so the refusal has to
         // come from the check for duplicates.
         ct.mutable_exchange_ciphertext()->mutable_ciphertexts(1)->set_index(0);
       },
       "getting shared secret: exchange: duplicate ciphertext index 0"},
      {"index out of bounds",
       [](auto& ct) {
         // With two keys the valid indexes are 0 and 1, so 2 is the first one out of bounds.
         ct.mutable_exchange_ciphertext()->mutable_ciphertexts(1)->set_index(2);
       },
       "getting shared secret: exchange: index out of bounds"},
      {"three entries",
       [](auto& ct) {
         *ct.mutable_exchange_ciphertext()->add_ciphertexts() =
             ct.exchange_ciphertext().ciphertexts(0);
       },
       "getting shared secret: exchange: number of ciphertexts does not match "
       "number of keys"},
      {"no entries", [](auto& ct) { ct.clear_exchange_ciphertext(); },
       "getting shared secret: exchange: number of ciphertexts does not match "
       "number of keys"},
      {"11-byte ciphertext",
       [](auto& ct) { ct.mutable_ciphertext()->resize(11); },
       "ciphertext is shorter than the 12-byte nonce"},
      {"unspecified aes length",
       [](auto& ct) {
         // The exchange entries are intact here, so the shared secret is derived first and the
         // refusal comes when the cipher is chosen.
         ct.mutable_symmetric_spec()->mutable_aes()->set_length(
             keysv1::AES::LENGTH_UNSPECIFIED);
       },
       "generating key from shared secret: unsupported AES Key Length 0"},
      {"no symmetric spec", [](auto& ct) { ct.clear_symmetric_spec(); },
       "generating key from shared secret: unsupported algorithm: <nil>"},
  };
  for (const Case& c : cases) {
    hksv1::IesCiphertext ct = good;
    c.change(ct);
    // The empty view matches the associated data used for sealing, so it cannot be the reason for
    // a refusal.
    auto opened = Decrypt(fns_, ct, {}, DefaultMultiDigest);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().Text(), c.want) << c.name;
  }
}

TEST_F(IesTest, X448ContributionsOfOtherLengthsAreRefused) {
  const hksv1::IesCiphertext good = Seal("secret", "");
  // Lengths around the required 56: nothing, one byte, one too few, one too many and exactly
  // double. Shorter sizes truncate the real key, and longer ones pad it with 'x'.
  for (size_t size : {0, 1, 55, 57, 112}) {
    hksv1::IesCiphertext ct = good;
    ct.mutable_exchange_ciphertext()->mutable_ciphertexts(0)->mutable_key()->resize(
        size, 'x');
    auto opened = Decrypt(fns_, ct, {}, DefaultMultiDigest);
    ASSERT_FALSE(opened) << size;
    EXPECT_THAT(opened.error().Text(),
                HasSubstr("getting shared secret: decapsulating: x448 "
                          "contribution is"))
        << size;
  }
  // The all-zero point gives the all-zero secret, which is refused.
  hksv1::IesCiphertext ct = good;
  // 56 bytes is the right length, so this input passes the length check and reaches the derivation
  // itself.
  ct.mutable_exchange_ciphertext()->mutable_ciphertexts(0)->set_key(
      std::string(56, '\0'));
  auto opened = Decrypt(fns_, ct, {}, DefaultMultiDigest);
  ASSERT_FALSE(opened);
  // rfind with position 0 matches at the start of the text or nowhere, so this is a prefix test;
  // whatever follows the prefix is left open.
  EXPECT_EQ(opened.error().Text().rfind(
                "getting shared secret: decapsulating: failed to derive "
                "shared key",
                0),
            0u);
  // A short ML-KEM ciphertext fails too.
  ct = good;
  // The message was reset to the good one just before, so entry 0 is valid again and the cut from
  // 1568 to 100 bytes is the sole defect.
  ct.mutable_exchange_ciphertext()->mutable_ciphertexts(1)->mutable_key()->resize(
      100);
  EXPECT_FALSE(Decrypt(fns_, ct, {}, DefaultMultiDigest));
}

TEST_F(IesTest, Aes128TakesTheFirst16BytesOfTheDigest) {
  keysv1::SymmetricEncryptionSpec spec;
  spec.mutable_aes()->set_length(keysv1::AES::LENGTH_128);
  SecureBytes shared(64);
  // Distinct byte values 0 to 63 make the choice of bytes visible: a key taken from another offset
  // would differ from the expected 0 to 15.
  for (size_t i = 0; i < shared.size(); ++i) shared[i] = uint8_t(i);
  auto cipher = GenerateKeyFromSpecAndShared(spec, shared);
  ASSERT_TRUE(cipher) << cipher.error().Text();
  EXPECT_EQ(cipher->KeySize(), 16u);
  auto direct = crypto::AesGcm::New(ByteView(shared).first(16));
  ASSERT_TRUE(direct);
  // AES-GCM is deterministic for a given key, nonce and plaintext. Sealing the same message under
  // one fixed nonce thus shows whether both ciphers hold the same key, without reading the key
  // out.
  Bytes nonce(12, 7);
  auto a = cipher->Seal(nonce, V(std::string_view("m")));
  auto b = direct->Seal(nonce, V(std::string_view("m")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // A combined secret too short for the key is an error.
  EXPECT_FALSE(GenerateKeyFromSpecAndShared(spec, ByteView(shared).first(15)));
}

TEST(IesKeysets, EncapsulationRefusals) {
  // A key set of one X25519 key can be built, but sealing to it is refused, so the check on the
  // curve belongs to the encapsulation and not to hybridkeyset::New.
  std::vector<keysv1::SerializedKey> x25519 = {
      ht::PublicKey(kt::SpecX25519(), kt::MakeX25519())};
  auto set = hybridkeyset::New(x25519);
  ASSERT_TRUE(set);
  auto ct = Encrypt(&set->keyset, {}, {}, DefaultMultiDigest);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().Text(),
            "generating encryption context: unsupported ecdh spec");

  auto pair = GenerateGenericInMemoryExchangeKeyset();
  ASSERT_TRUE(pair);
  hksv1::HybridKeySetWithDetachedKeys one_key = pair->public_half;
  // Removes a key but leaves the description of the set alone, so it still declares two keys while
  // one is attached.
  one_key.mutable_keys()->RemoveLast();
  ct = Encrypt(&one_key, {}, {}, DefaultMultiDigest);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().Text(),
            "generating encryption context: hybrid key set declares 2 keys but "
            "1 are attached");

  hksv1::HybridKeySetWithDetachedKeys empty;
  ct = Encrypt(&empty, {}, {}, DefaultMultiDigest);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().Text(),
            "generating encryption context: no keys in hybrid key set");
  ct = Encrypt(nullptr, {}, {}, DefaultMultiDigest);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().Text(), "receiver key not provided");

  // A remote X448 key shorter than 56 bytes.
  hksv1::HybridKeySetWithDetachedKeys short_key = pair->public_half;
  // Cuts the 56-byte X448 key to 20 bytes. Both keys are still attached, so the count check passes
  // and the key itself is refused.
  short_key.mutable_keys(0)->mutable_key()->resize(20);
  ct = Encrypt(&short_key, {}, {}, DefaultMultiDigest);
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().Text(),
            "generating encryption context: remote key has invalid length");
}

TEST(IesKeysets, PrivateSetIndexes) {
  auto pair = GenerateGenericInMemoryExchangeKeyset();
  ASSERT_TRUE(pair);
  struct Case {
    std::vector<uint32_t> indexes;
    std::string want;
  };
  // The set has two slots, so a complete private set needs indexes 0 and 1 once each. The cases
  // break this by repeating a slot, by naming slot 5, and by leaving slot 0 empty.
  const std::vector<Case> cases = {
      {{0, 0}, "duplicate private key index 0"},
      {{0, 5}, "private key index out of range: 5 >= 2"},
      {{1}, "no private key for keyset slot 0"},
  };
  for (const Case& c : cases) {
    hksv1::HybridKeySetWithDetachedKeys priv = pair->private_half;
    // Clears the attached keys but keeps the rest of the message, so the set still declares its
    // two slots.
    priv.clear_keys();
    for (uint32_t index : c.indexes) {
      // Index 5 has no key to copy, so key 0 is used and relabelled; the index is then the one
      // thing wrong with it.
      auto* key = priv.add_keys();
      *key = pair->private_half.keys(index < 2 ? index : 0);
      key->set_index(index);
    }
    auto fns = ExchangeReceiverFunctionsFromPrivateHybridKeyset(priv);
    ASSERT_FALSE(fns) << c.want;
    EXPECT_EQ(fns.error().Text(), c.want);
  }
  // The public half is no private set.
  auto fns = ExchangeReceiverFunctionsFromPrivateHybridKeyset(pair->public_half);
  ASSERT_FALSE(fns);
  EXPECT_THAT(fns.error().Text(),
              HasSubstr("unmarshalling private key from keyset: "));
}

// Runs the exchange with another pair of algorithms. The public and private sets list the same two
// keys in the same order, so slot 0 is P-521 and slot 1 ML-KEM-768 on both sides.
TEST(IesKeysets, P521AndMlKem768Slots) {
  keys::NistEcdhPrivateKey p521 = kt::MakeEcdh(crypto::NistCurve::kP521);
  keys::MlKemWithSeed kem = kt::MakeMlKem(crypto::mlkem::ParameterSet::k768);
  const keysv1::Spec p521_spec = kt::SpecEcdh(crypto::NistCurve::kP521);
  const keysv1::Spec kem_spec = kt::SpecMlKem(crypto::mlkem::ParameterSet::k768);
  std::vector<keysv1::SerializedKey> pub_keys = {ht::PublicKey(p521_spec, p521),
                                                 ht::PublicKey(kem_spec, kem)};
  std::vector<keysv1::SerializedKey> priv_keys = {
      ht::PrivateKey(p521_spec, p521), ht::PrivateKey(kem_spec, kem)};
  auto pub = hybridkeyset::New(pub_keys);
  auto priv = hybridkeyset::New(priv_keys);
  ASSERT_TRUE(pub && priv);
  auto ct = Encrypt(&pub->keyset, V(std::string_view("p521")), {},
                    DefaultMultiDigest);
  ASSERT_TRUE(ct) << ct.error().Text();
  // An uncompressed P-521 point is one format byte and two 66-byte coordinates: 1 + 2 * 66 = 133.
  // An ML-KEM-768 ciphertext has 1088 bytes.
  EXPECT_EQ(ct->exchange_ciphertext().ciphertexts(0).key().size(), 133u);
  EXPECT_EQ(ct->exchange_ciphertext().ciphertexts(1).key().size(), 1088u);
  auto fns = ExchangeReceiverFunctionsFromPrivateHybridKeyset(priv->keyset);
  ASSERT_TRUE(fns) << fns.error().Text();
  auto opened = Decrypt(*fns, *ct, {}, DefaultMultiDigest);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(S(*opened), "p521");
  // A P-521 contribution that is no point.
  ct->mutable_exchange_ciphertext()->mutable_ciphertexts(0)->mutable_key()->resize(
      10);
  opened = Decrypt(*fns, *ct, {}, DefaultMultiDigest);
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().Text(),
              HasSubstr("decapsulating: parsing P521 public key: "));
}

// --- Against an independent implementation (noble, WebCrypto) ---

std::filesystem::path Interop() {
  std::filesystem::path interop = QO_INTEROP;
  // A missing package is reported with the command that installs it, but the path is returned all
  // the same, so the caller still goes on to start node.
  EXPECT_TRUE(std::filesystem::exists(interop /
                                      "node_modules/@noble/post-quantum"))
      << "run npm ci in " << interop;
  return interop;
}

// Hands the input to a node script as JSON on standard input and parses the script's output, which
// must be a single JSON document.
nlohmann::json RunNode(const std::string& script, const nlohmann::json& in) {
  kt::TempDir dir;
  std::string text = in.dump();
  std::string path = dir.Write("in.json", Bytes(text.begin(), text.end()));
  // Changing into the interop directory first lets node find the script by its bare name.
  auto run = kt::RunShell("cd '" + Interop().string() + "' && node " + script +
                          " < '" + path + "'");
  EXPECT_EQ(run.status, 0) << run.output;
  try {
    return nlohmann::json::parse(run.output);
  } catch (const std::exception&) {
    // Output that is not JSON fails the test and shows the raw text. The empty object lets callers
    // go on to look up members without an exception.
    ADD_FAILURE() << run.output;
    return nlohmann::json::object();
  }
}

TEST_F(IesTest, OpensWhatNobleSealed) {
  const std::string plaintext = "sealed by an independent implementation";
  const std::string aad = "quellora.orgtrust/sealed-key/v1";
  // The script receives just the two public keys, as hex of their raw bytes, so it seals as any
  // outside sender would.
  nlohmann::json out = RunNode(
      "ies_seal.mjs",
      {{"x448_pub", ht::Hex(V(keyset_.public_half.keys(0).key()))},
       {"mlkem_ek", ht::Hex(V(keyset_.public_half.keys(1).key()))},
       {"plaintext", ht::Hex(V(plaintext))},
       {"aad", ht::Hex(V(aad))}});
  ASSERT_TRUE(out.contains("ciphertext")) << out.dump();
  hksv1::IesCiphertext ct;
  auto* aes = ct.mutable_symmetric_spec()->mutable_aes();
  // Calling the mutable accessor selects GCM even though no field in it is set. The script returns
  // bare bytes, so the test has to supply the cipher description itself.
  aes->mutable_block_mode()->mutable_gcm();
  aes->set_length(keysv1::AES::LENGTH_256);
  ct.set_ciphertext(S(ht::Unhex(out["ciphertext"].get<std::string>())));
  // The entry number doubles as the slot index: entry0 answers the X448 key in slot 0, entry1 the
  // ML-KEM key in slot 1.
  for (int i = 0; i < 2; ++i) {
    auto* entry = ct.mutable_exchange_ciphertext()->add_ciphertexts();
    entry->set_index(i);
    entry->set_key(
        S(ht::Unhex(out[i == 0 ? "entry0" : "entry1"].get<std::string>())));
  }
  auto opened = Decrypt(fns_, ct, V(aad), DefaultMultiDigest);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(S(*opened), plaintext);
  EXPECT_FALSE(Decrypt(fns_, ct, {}, DefaultMultiDigest));
}

TEST_F(IesTest, NobleOpensWhatQoSealed) {
  const std::string plaintext = "sealed by qo";
  const std::string aad = "request 7";
  hksv1::IesCiphertext ct = Seal(plaintext, aad);
  // Builds the script's input from a message and its associated data, so both calls below differ
  // in the associated data alone. The private half gives the X448 key and the ML-KEM seed as
  // stored.
  auto request = [&](const hksv1::IesCiphertext& c, const std::string& a) {
    return nlohmann::json{
        {"x448_priv", ht::Hex(V(keyset_.private_half.keys(0).key()))},
        {"mlkem_seed", ht::Hex(V(keyset_.private_half.keys(1).key()))},
        {"entry0", ht::Hex(V(c.exchange_ciphertext().ciphertexts(0).key()))},
        {"entry1", ht::Hex(V(c.exchange_ciphertext().ciphertexts(1).key()))},
        {"ciphertext", ht::Hex(V(c.ciphertext()))},
        {"aad", ht::Hex(V(a))}};
  };
  nlohmann::json out = RunNode("ies_open.mjs", request(ct, aad));
  EXPECT_EQ(out.value("plaintext", ""), ht::Hex(V(plaintext))) << out.dump();
  out = RunNode("ies_open.mjs", request(ct, "request 8"));
  // The script has to report the refusal as an "error" member and still exit with status 0,
  // because RunNode counts any other status as a test failure.
  EXPECT_TRUE(out.contains("error")) << out.dump();
}

}  // namespace
}  // namespace qo::hybridies
