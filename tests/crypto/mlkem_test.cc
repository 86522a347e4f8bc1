#include "crypto/mlkem/mlkem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/mlkem/poly.h"

namespace qo::crypto::mlkem {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

nlohmann::json Load(const std::string& name) {
  const std::string path = std::string(QO_VECTORS) + "/wycheproof/" + name;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing test vectors: " << path;
    return nullptr;
  }
  return nlohmann::json::parse(in);
}

ParameterSet SetOf(const std::string& name) {
  if (name == "ML-KEM-512") return ParameterSet::k512;
  if (name == "ML-KEM-768") return ParameterSet::k768;
  EXPECT_EQ(name, "ML-KEM-1024");
  return ParameterSet::k1024;
}

class Wycheproof : public testing::TestWithParam<const char*> {
 protected:
  // Runs `check` on every test of the file, and checks that all ran.
  template <typename F>
  void ForEach(const std::string& kind, F check) {
    const nlohmann::json doc =
        Load(std::string("mlkem_") + GetParam() + "_" + kind + ".json");
    if (doc.is_null()) return;
    int n = 0;
    for (const auto& group : doc["testGroups"]) {
      const ParameterSet set = SetOf(group["parameterSet"]);
      for (const auto& t : group["tests"]) {
        SCOPED_TRACE(testing::Message()
                     << kind << " tcId " << t["tcId"].get<int>() << " "
                     << t.value("comment", ""));
        const std::string result = t["result"];
        EXPECT_TRUE(result == "valid" || result == "invalid") << result;
        check(set, t, result == "valid");
        ++n;
      }
    }
    EXPECT_EQ(n, doc["numberOfTests"].get<int>());
  }
};

TEST_P(Wycheproof, KeyGenFromSeed) {
  ForEach("keygen_seed_test", [](ParameterSet set, const nlohmann::json& t,
                                  bool valid) {
    auto kp = KeyGenFromSeed(set, Hex(t["seed"]));
    ASSERT_EQ(kp.has_value(), valid);
    if (!valid) return;
    EXPECT_EQ(kp->encapsulation_key, Hex(t["ek"]));
    EXPECT_EQ(ToBytes(kp->decapsulation_key.span()), Hex(t["dk"]));
  });
}

TEST_P(Wycheproof, Encaps) {
  ForEach("encaps_test", [](ParameterSet set, const nlohmann::json& t,
                             bool valid) {
    const Bytes m = Hex(t["m"]);
    ASSERT_EQ(m.size(), 32u);
    auto enc = Encaps(set, Hex(t["ek"]), std::span<const uint8_t, 32>(m));
    ASSERT_EQ(enc.has_value(), valid)
        << (enc ? "" : enc.error().Text());
    if (!valid) return;
    EXPECT_EQ(enc->ciphertext, Hex(t["c"]));
    EXPECT_EQ(ToBytes(enc->shared_secret.span()), Hex(t["K"]));
  });
}

// Key generation from the seed, then decapsulation (implicit rejection
// included).
TEST_P(Wycheproof, Decaps) {
  ForEach("test", [](ParameterSet set, const nlohmann::json& t, bool valid) {
    auto kp = KeyGenFromSeed(set, Hex(t["seed"]));
    if (!kp) {
      EXPECT_FALSE(valid) << kp.error().Text();
      return;
    }
    if (t.contains("ek")) {
      EXPECT_EQ(kp->encapsulation_key, Hex(t["ek"]));
    }
    auto k = Decaps(set, kp->decapsulation_key.span(), Hex(t["c"]));
    ASSERT_EQ(k.has_value(), valid) << (k ? "" : k.error().Text());
    if (valid) {
      EXPECT_EQ(ToBytes(k->span()), Hex(t["K"]));
    }
  });
}

TEST_P(Wycheproof, SemiExpandedDecaps) {
  ForEach("semi_expanded_decaps_test", [](ParameterSet set,
                                          const nlohmann::json& t,
                                          bool valid) {
    auto k = Decaps(set, Hex(t["dk"]), Hex(t["c"]));
    ASSERT_EQ(k.has_value(), valid) << (k ? "" : k.error().Text());
    if (valid) {
      EXPECT_EQ(ToBytes(k->span()), Hex(t["K"]));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Sets, Wycheproof,
                         testing::Values("512", "768", "1024"));

TEST(MlKem, Sizes) {
  struct Case {
    ParameterSet set;
    size_t ek, dk, ct;
  };
  for (const Case& c : {Case{ParameterSet::k512, 800, 1632, 768},
                        Case{ParameterSet::k768, 1184, 2400, 1088},
                        Case{ParameterSet::k1024, 1568, 3168, 1568}}) {
    EXPECT_EQ(EncapsulationKeySize(c.set), c.ek);
    EXPECT_EQ(DecapsulationKeySize(c.set), c.dk);
    EXPECT_EQ(CiphertextSize(c.set), c.ct);
  }
}

// Compress and Decompress against the exact rational formulas, for every
// value and every width in use.
TEST(MlKem, CompressIsExactRounding) {
  for (int d : {1, 4, 5, 10, 11}) {
    for (int x = 0; x < internal::kQ; ++x) {
      const uint32_t want = ((uint32_t(x) << (d + 1)) + internal::kQ) /
                            (2 * internal::kQ) % (1u << d);
      ASSERT_EQ(internal::Compress(static_cast<int16_t>(x), d), want)
          << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      const int want = static_cast<int>(
          (2 * y * internal::kQ + (1u << d)) / (1u << (d + 1)));
      ASSERT_EQ(internal::Decompress(static_cast<uint16_t>(y), d), want);
    }
  }
}

// The polynomial byte codecs against the one-value forms and a plain bit
// packer: every coefficient in (-q, q) through EncodeCompressed, every d-bit
// value through DecodeDecompressed and every 12-bit one through Decode12
// (with its modulus check), for every width in use. The values are
// scrambled so that each lane of a group meets all bit patterns.
TEST(MlKem, PolynomialCodecsMatchTheOneValueForms) {
  using internal::kN;
  using internal::kQ;
  const auto pack = [](const std::vector<uint16_t>& v, int d) {
    Bytes out(v.size() * d / 8);
    for (size_t i = 0; i < v.size(); ++i) {
      for (int b = 0; b < d; ++b) {
        const size_t bit = i * d + b;
        out[bit / 8] |= static_cast<uint8_t>(((v[i] >> b) & 1) << (bit % 8));
      }
    }
    return out;
  };
  for (int d : {1, 4, 5, 10, 11, 12}) {
    SCOPED_TRACE(testing::Message() << "d=" << d);
    // 2q - 1 coefficient values; 1237 is prime to 2q - 1.
    for (int first = 0; first < 2 * kQ - 1; first += kN) {
      internal::Poly p;
      std::vector<uint16_t> want(kN);
      for (int i = 0; i < kN; ++i) {
        const int x = (first + i) * 1237 % (2 * kQ - 1) - (kQ - 1);
        p.c[i] = static_cast<int16_t>(x);
        const int16_t canonical = static_cast<int16_t>(x < 0 ? x + kQ : x);
        want[i] = d == 12 ? canonical : internal::Compress(canonical, d);
      }
      Bytes got(32 * d);
      internal::EncodeCompressed(p, d, got);
      ASSERT_EQ(got, pack(want, d)) << "from " << first;
    }
    const int values = d == 12 ? 1 << 12 : std::max(1 << d, kN);
    for (int first = 0; first < values; first += kN) {
      std::vector<uint16_t> v(kN);
      for (int i = 0; i < kN; ++i) {
        v[i] = static_cast<uint16_t>(((first + i) * 1235 + 77) % (1 << d));
      }
      const Bytes bytes = pack(v, d);
      internal::Poly p;
      if (d == 12) {
        bool reduced = true;
        for (uint16_t x : v) reduced &= x < kQ;
        ASSERT_EQ(internal::Decode12(
                      p, std::span<const uint8_t, 384>(bytes.data(), 384)),
                  reduced);
        for (int i = 0; i < kN; ++i) ASSERT_EQ(p.c[i], v[i] % kQ) << i;
      } else {
        internal::DecodeDecompressed(p, d, bytes);
        for (int i = 0; i < kN; ++i) {
          ASSERT_EQ(p.c[i], internal::Decompress(v[i], d)) << i;
        }
      }
    }
  }
}

TEST(MlKem, ErrorTexts) {
  const Bytes seed(64, 7);
  auto kp = KeyGenFromSeed(ParameterSet::k768, seed);
  ASSERT_TRUE(kp);

  EXPECT_EQ(KeyGenFromSeed(ParameterSet::k768, Bytes(63)).error().Text(),
            "ML-KEM-768 seed is 63 bytes, expected 64");

  Bytes ek = kp->encapsulation_key;
  const std::array<uint8_t, 32> m{};
  EXPECT_EQ(Encaps(ParameterSet::k1024, ek, m).error().Text(),
            "ML-KEM-1024 encapsulation key is 1184 bytes, expected 1568");
  ek[0] = 0xff;
  ek[1] |= 0x0f;  // first coefficient 4095
  EXPECT_EQ(CheckEncapsulationKey(ParameterSet::k768, ek).error().Text(),
            "ML-KEM-768 encapsulation key fails the modulus check");
  // q itself is not reduced either; q - 1 is.
  ek[0] = 0x01;
  ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | 0x0d);  // 0xd01 = 3329
  EXPECT_FALSE(CheckEncapsulationKey(ParameterSet::k768, ek));
  ek[0] = 0x00;  // 3328
  EXPECT_TRUE(CheckEncapsulationKey(ParameterSet::k768, ek));

  auto enc = Encaps(ParameterSet::k768, kp->encapsulation_key, m);
  ASSERT_TRUE(enc);
  Bytes dk = ToBytes(kp->decapsulation_key.span());
  EXPECT_EQ(Decaps(ParameterSet::k768, dk, Bytes(1087)).error().Text(),
            "ML-KEM-768 ciphertext is 1087 bytes, expected 1088");
  EXPECT_EQ(Decaps(ParameterSet::k768, Bytes(dk.begin(), dk.end() - 1),
                   enc->ciphertext)
                .error()
                .Text(),
            "ML-KEM-768 decapsulation key is 2399 bytes, expected 2400");
  dk[384 * 3 + 5] ^= 1;  // inside the embedded encapsulation key
  EXPECT_EQ(Decaps(ParameterSet::k768, dk, enc->ciphertext).error().Text(),
            "ML-KEM-768 decapsulation key fails the hash check");
}

TEST(MlKem, RandomEncapsulationRoundTripsAndRejects) {
  for (ParameterSet set :
       {ParameterSet::k512, ParameterSet::k768, ParameterSet::k1024}) {
    Bytes seed(64);
    crypto::SystemRandom().Fill(seed);
    auto kp = KeyGenFromSeed(set, seed);
    ASSERT_TRUE(kp);
    auto enc = Encaps(set, kp->encapsulation_key, FillFrom(crypto::SystemRandom()));
    ASSERT_TRUE(enc);
    auto k = Decaps(set, kp->decapsulation_key.span(), enc->ciphertext);
    ASSERT_TRUE(k);
    EXPECT_TRUE(*k == enc->shared_secret);

    // A changed ciphertext gives a different key, not an error, and the
    // same one each time (implicit rejection is deterministic).
    Bytes c = enc->ciphertext;
    c.back() ^= 0x80;
    auto r1 = Decaps(set, kp->decapsulation_key.span(), c);
    auto r2 = Decaps(set, kp->decapsulation_key.span(), c);
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(*r1 == enc->shared_secret);
    EXPECT_TRUE(*r1 == *r2);
  }
}

TEST(MlKem, RandomSourceFailureIsWrapped) {
  const Bytes seed(64, 1);
  auto kp = KeyGenFromSeed(ParameterSet::k512, seed);
  ASSERT_TRUE(kp);
  const Error cause = Error::New("no entropy");
  auto enc = Encaps(ParameterSet::k512, kp->encapsulation_key,
                    [&](std::span<uint8_t>) -> Status { return Fail(cause); });
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().Text(),
            "drawing the ML-KEM-512 encapsulation randomness: no entropy");
  EXPECT_TRUE(Holds(enc.error(), cause));
}

}  // namespace
}  // namespace qo::crypto::mlkem
