#include "crypto/mldsa/mldsa.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace qo::crypto::mldsa {
namespace {

using Bytes = std::vector<uint8_t>;
using json = nlohmann::json;

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes HexField(const json& j, const char* name) {
  if (!j.contains(name) || j[name].is_null()) return {};
  return Hex(j[name].get<std::string>());
}

std::string ToHex(std::span<const uint8_t> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

json Load(const std::string& name) {
  std::string path = std::string(QO_VECTORS) + "/wycheproof/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing test vectors " << path;
    return json();
  }
  return json::parse(in);
}

struct Set {
  Params params;
  const char* stem;  // "mldsa_44"
};
constexpr Set kSets[] = {{Params::kMlDsa44, "mldsa_44"},
                         {Params::kMlDsa65, "mldsa_65"},
                         {Params::kMlDsa87, "mldsa_87"}};

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Runs the signing tests of one group against `key` (nullptr when the group's
// key was refused), counting them in `count`.
void RunSignTests(const json& group, const PrivateKey* key, int& count) {
  for (const json& t : group["tests"]) {
    ++count;
    SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " "
                                    << t["comment"].get<std::string>());
    const bool valid = t["result"] == "valid";
    if (key == nullptr) {
      EXPECT_FALSE(valid) << "the key was refused";
      continue;
    }
    Bytes ctx = HexField(t, "ctx");
    Bytes rnd = t.contains("rnd") ? HexField(t, "rnd") : Zeros(32);
    Bytes mu = HexField(t, "mu");
    Bytes want = HexField(t, "sig");
    Result<Bytes> sig = Failf("no input");
    if (t.contains("msg")) {
      Bytes msg = HexField(t, "msg");
      sig = key->SignWithRandomizer(msg, ctx, rnd);
      if (!mu.empty()) {
        auto got_mu = key->public_key().ComputeMu(msg, ctx);
        ASSERT_TRUE(got_mu.has_value()) << got_mu.error().Text();
        EXPECT_EQ(ToHex(*got_mu), ToHex(mu));
      }
      if (rnd == Zeros(32) && sig) {
        auto det = key->Sign(msg, ctx);
        ASSERT_TRUE(det.has_value());
        EXPECT_EQ(*det, *sig);
      }
      if (sig) {
        EXPECT_TRUE(key->public_key().Verify(msg, *sig, ctx).has_value());
      }
    } else {
      sig = key->SignMu(mu, rnd);
    }
    if (!valid) {
      EXPECT_FALSE(sig.has_value());
      continue;
    }
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    EXPECT_EQ(ToHex(*sig), ToHex(want));
    if (!mu.empty()) {
      auto via_mu = key->SignMu(mu, rnd);
      ASSERT_TRUE(via_mu.has_value());
      EXPECT_EQ(*via_mu, *sig);
      EXPECT_TRUE(key->public_key().VerifyMu(mu, *sig).has_value());
    }
  }
}

TEST(MlDsaWycheproof, SignWithSeed) {
  for (const Set& set : kSets) {
    SCOPED_TRACE(set.stem);
    json doc = Load(std::string(set.stem) + "_sign_seed_test.json");
    ASSERT_FALSE(doc.is_null());
    int count = 0;
    for (const json& group : doc["testGroups"]) {
      Bytes seed = HexField(group, "privateSeed");
      auto key = PrivateKey::FromSeed(set.params, seed);
      if (key) {
        EXPECT_EQ(ToHex(key->public_key().bytes()),
                  group["publicKey"].get<std::string>());
        ASSERT_TRUE(key->seed().has_value());
        EXPECT_EQ(Bytes(key->seed()->begin(), key->seed()->end()), seed);
        // The expanded encoding parses back to the same key.
        auto parsed = PrivateKey::Parse(set.params, key->bytes());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
        EXPECT_EQ(parsed->public_key(), key->public_key());
        EXPECT_TRUE(*parsed == *key);
      } else {
        EXPECT_EQ(key.error().Text(),
                  fmt::format("{} seed is {} bytes, want 32", Name(set.params),
                              seed.size()));
      }
      RunSignTests(group, key ? &*key : nullptr, count);
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<int>());
  }
}

TEST(MlDsaWycheproof, SignWithoutSeed) {
  for (const Set& set : kSets) {
    SCOPED_TRACE(set.stem);
    json doc = Load(std::string(set.stem) + "_sign_noseed_test.json");
    ASSERT_FALSE(doc.is_null());
    int count = 0;
    for (const json& group : doc["testGroups"]) {
      auto key = PrivateKey::Parse(set.params, HexField(group, "privateKey"));
      if (key) {
        EXPECT_FALSE(key->seed().has_value());
        if (!group["publicKey"].is_null()) {
          EXPECT_EQ(ToHex(key->public_key().bytes()),
                    group["publicKey"].get<std::string>());
        }
      }
      RunSignTests(group, key ? &*key : nullptr, count);
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<int>());
  }
}

TEST(MlDsaWycheproof, Verify) {
  for (const Set& set : kSets) {
    SCOPED_TRACE(set.stem);
    json doc = Load(std::string(set.stem) + "_verify_test.json");
    ASSERT_FALSE(doc.is_null());
    int count = 0;
    for (const json& group : doc["testGroups"]) {
      auto pk = PublicKey::Parse(set.params, HexField(group, "publicKey"));
      for (const json& t : group["tests"]) {
        ++count;
        SCOPED_TRACE(testing::Message() << "tcId " << t["tcId"] << " "
                                        << t["comment"].get<std::string>());
        const std::string result = t["result"];
        if (!pk) {
          EXPECT_EQ(result, "invalid");
          continue;
        }
        Status ok =
            pk->Verify(HexField(t, "msg"), HexField(t, "sig"), HexField(t, "ctx"));
        if (result == "valid") {
          EXPECT_TRUE(ok.has_value()) << ok.error().Text();
        } else if (result == "invalid") {
          EXPECT_FALSE(ok.has_value());
        }
      }
    }
    EXPECT_EQ(count, doc["numberOfTests"].get<int>());
  }
}

TEST(MlDsa, Sizes) {
  EXPECT_EQ(PublicKeySize(Params::kMlDsa44), 1312u);
  EXPECT_EQ(PublicKeySize(Params::kMlDsa65), 1952u);
  EXPECT_EQ(PublicKeySize(Params::kMlDsa87), 2592u);
  EXPECT_EQ(PrivateKeySize(Params::kMlDsa44), 2560u);
  EXPECT_EQ(PrivateKeySize(Params::kMlDsa65), 4032u);
  EXPECT_EQ(PrivateKeySize(Params::kMlDsa87), 4896u);
  EXPECT_EQ(SignatureSize(Params::kMlDsa44), 2420u);
  EXPECT_EQ(SignatureSize(Params::kMlDsa65), 3309u);
  EXPECT_EQ(SignatureSize(Params::kMlDsa87), 4627u);
}

TEST(MlDsa, ErrorTexts) {
  Bytes seed(32, 7);
  auto key = PrivateKey::FromSeed(Params::kMlDsa65, seed);
  ASSERT_TRUE(key.has_value());
  Bytes msg = {1, 2, 3};
  Bytes ctx255(255, 'c');
  Bytes ctx256(256, 'c');

  auto sig = key->Sign(msg, ctx255);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(key->public_key().Verify(msg, *sig, ctx255).has_value());

  auto too_long = key->Sign(msg, ctx256);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text(),
            "an ML-DSA context is at most 255 bytes, not 256");
  Status verify = key->public_key().Verify(msg, *sig, ctx256);
  ASSERT_FALSE(verify.has_value());
  EXPECT_EQ(verify.error().Text(),
            "an ML-DSA context is at most 255 bytes, not 256");

  EXPECT_EQ(PrivateKey::FromSeed(Params::kMlDsa65, Bytes(31)).error().Text(),
            "ML-DSA-65 seed is 31 bytes, want 32");
  EXPECT_EQ(PublicKey::Parse(Params::kMlDsa44, Bytes(1311)).error().Text(),
            "ML-DSA-44 public key is 1311 bytes, want 1312");
  EXPECT_EQ(PrivateKey::Parse(Params::kMlDsa87, Bytes(4897)).error().Text(),
            "ML-DSA-87 private key is 4897 bytes, want 4896");
  EXPECT_EQ(key->public_key().Verify(msg, Bytes(3308)).error().Text(),
            "ML-DSA-65 signature is 3308 bytes, want 3309");
  Bytes other = {1, 2, 4};
  EXPECT_EQ(key->public_key().Verify(other, *sig, ctx255).error().Text(),
            "ML-DSA-65 signature does not verify");
  // The context is bound: another one of the same length fails.
  Bytes ctx255b(255, 'd');
  EXPECT_FALSE(key->public_key().Verify(msg, *sig, ctx255b).has_value());
}

TEST(MlDsa, ExpandedKeyChecks) {
  auto key = PrivateKey::FromSeed(Params::kMlDsa44, Bytes(32, 1));
  ASSERT_TRUE(key.has_value());
  Bytes sk(key->bytes().begin(), key->bytes().end());

  // A changed t0 (last byte) or tr (byte 64) no longer matches s1 and s2.
  for (size_t at : {sk.size() - 1, size_t{64}}) {
    Bytes bad = sk;
    bad[at] ^= 1;
    auto parsed = PrivateKey::Parse(Params::kMlDsa44, bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), "ML-DSA-44 private key is inconsistent");
  }
}

TEST(MlDsa, PrivateKeyCoefficientOutOfRange) {
  // Fields of s1 (first) and s2 (last) above 2 eta: 3-bit fields set to 7
  // are outside [-2, 2], 4-bit fields set to 15 outside [-4, 4].
  struct Case {
    Params params;
    size_t at;
    uint8_t bits;
    const char* text;
  } cases[] = {
      {Params::kMlDsa44, 128, 0x07,
       "ML-DSA-44 private key has a coefficient out of range"},
      {Params::kMlDsa44, 895, 0xe0,
       "ML-DSA-44 private key has a coefficient out of range"},
      {Params::kMlDsa65, 128, 0x0f,
       "ML-DSA-65 private key has a coefficient out of range"},
      {Params::kMlDsa65, 1535, 0xf0,
       "ML-DSA-65 private key has a coefficient out of range"},
  };
  for (const Case& c : cases) {
    auto key = PrivateKey::FromSeed(c.params, Bytes(32, 1));
    ASSERT_TRUE(key.has_value());
    Bytes bad(key->bytes().begin(), key->bytes().end());
    bad[c.at] |= c.bits;
    auto parsed = PrivateKey::Parse(c.params, bad);
    ASSERT_FALSE(parsed.has_value()) << c.at;
    EXPECT_EQ(parsed.error().Text(), c.text);
  }
}

TEST(MlDsa, HedgedSigning) {
  auto key = PrivateKey::FromSeed(Params::kMlDsa87, Bytes(32, 9));
  ASSERT_TRUE(key.has_value());
  Bytes msg = {'h', 'i'};
  uint8_t next = 1;
  RandomFill counter = [&](std::span<uint8_t> out) -> Status {
    for (uint8_t& b : out) b = next;
    ++next;
    return Ok();
  };
  auto a = key->SignHedged(msg, {}, counter);
  auto b = key->SignHedged(msg, {}, counter);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(key->public_key().Verify(msg, *a).has_value());
  EXPECT_TRUE(key->public_key().Verify(msg, *b).has_value());
  // The randomizer is what the source gave.
  auto again = key->SignWithRandomizer(msg, {}, Bytes(32, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *a);
  // Deterministic signing is the all-zero randomizer and differs from both.
  auto det = key->Sign(msg);
  ASSERT_TRUE(det.has_value());
  EXPECT_NE(*det, *a);

  RandomFill broken = [](std::span<uint8_t>) -> Status {
    return Failf("entropy exhausted");
  };
  auto failed = key->SignHedged(msg, {}, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "reading randomness for ML-DSA signing: entropy exhausted");
}

}  // namespace
}  // namespace qo::crypto::mldsa
