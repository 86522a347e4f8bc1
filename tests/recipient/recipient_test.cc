/*
 * Checks that OpenResult recovers a secret sealed by an independent implementation, and that it
 * refuses mismatched results and keys with the expected error texts. The fixture makes a fresh
 * keyset, serializes a ReleaseResult message, has a Node script seal it to the public half, and
 * stores the envelope with the keyset's id. Tests then copy or replace that result and pass it
 * with either a view of the private keys or null, which stands for a request made in the clear.
 * Running them needs a shell, node, a writable /tmp and the source tree at QO_SOURCE_DIR.
 */
#include "recipient/recipient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "engine/release.h"
#include "keys/hybridkeyset/keyset.h"
#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"

namespace qo::recipient {
namespace {

namespace fs = std::filesystem;
namespace hksv1 = ::quellora::hybridkeyset::v1;
namespace vuv1 = ::quellora::vaultuse::v1;

std::string S(const crypto::SecureBytes& b) { return std::string(b.begin(), b.end()); }

// Seals `plaintext` to the public set with noble and WebCrypto, not with qo.
hksv1::IesCiphertext SealWithNoble(const hksv1::HybridKeySetWithDetachedKeys& keys,
                                   const std::string& plaintext) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/qo-recipient-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Keys are taken by position: the set must hold X448 first and ML-KEM second. Hex keeps raw
  // bytes valid inside JSON strings.
  nlohmann::json in = {{"x448_pub", HexEncode(keys.keys(0).key())},
                       {"mlkem_ek", HexEncode(keys.keys(1).key())},
                       {"plaintext", HexEncode(plaintext)},
                       {"aad", ""}};
  // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
  // the shell opens it.
  std::ofstream(dir / "in.json") << in.dump();
  std::string command = "cd '" QO_SOURCE_DIR "/tests/interop' && node ies_seal.mjs < '" +
                        (dir / "in.json").string() + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // pclose waits for the script and returns its exit status. ASSERT_EQ can't be used here because
  // it needs a function returning void.
  EXPECT_EQ(pclose(p), 0) << out;
  fs::remove_all(dir);
  nlohmann::json sealed = nlohmann::json::parse(out);
  hksv1::IesCiphertext ct;
  auto* aes = ct.mutable_symmetric_spec()->mutable_aes();
  // The call alone marks GCM as present; its result isn't needed.
  aes->mutable_block_mode()->mutable_gcm();
  aes->set_length(::quellora::keys::v1::AES::LENGTH_256);
  ct.set_ciphertext(*HexDecode(sealed["ciphertext"].get<std::string>()));
  // Indexes follow the key positions above: entry0 gets index 0, entry1 gets index 1.
  for (int i = 0; i < 2; ++i) {
    auto* entry = ct.mutable_exchange_ciphertext()->add_ciphertexts();
    entry->set_index(i);
    entry->set_key(*HexDecode(sealed[i == 0 ? "entry0" : "entry1"].get<std::string>()));
  }
  return ct;
}

class RecipientTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with empty keys.
  void SetUp() override {
    auto made = New();
    ASSERT_TRUE(made) << made.error().Text();
    keys_ = std::move(*made);
    ::quellora::enclaveservices::threshold::v2::ReleaseResult release;
    release.set_value("the scripted secret");
    // The plaintext is a serialized message, not the bare secret, so a test must decode it after
    // opening.
    sealed_.mutable_envelope()->CopyFrom(
        SealWithNoble(keys_.public_set, release.SerializeAsString()));
    sealed_.set_encryption_key_id(keys_.id);
  }
  // The private set is viewed, not copied, so keys_ must stay unchanged while the returned value
  // is in use.
  Sealed Mine() const {
    return Sealed{std::string_view(reinterpret_cast<const char*>(keys_.private_set.data()),
                                   keys_.private_set.size()),
                  keys_.id};
  }

  Keys keys_;
  vuv1::ReleaseResult sealed_;
};

TEST_F(RecipientTest, ANewSetAndItsID) {
  EXPECT_EQ(keys_.id.size(), kIDSize);
  // Recomputes the id from the public half alone, tying the two together.
  auto sum = hybridkeyset::KeySetSum(hybridkeyset::View(keys_.public_set.hybrid_key_set()));
  EXPECT_EQ(keys_.id, std::string(sum.begin(), sum.end()));
  EXPECT_EQ(keys_.public_set.keys_size(), 2);
  auto other = New();
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, keys_.id);
}

TEST_F(RecipientTest, OpensWhatNobleSealed) {
  Sealed mine = Mine();
  auto opened = OpenResult(&sealed_, &mine);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto secret = engine::DecodeReleasedSecret(S(*opened));
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, "the scripted secret");

  // An empty key id still opens with the request's keys.
  vuv1::ReleaseResult no_id = sealed_;
  no_id.clear_encryption_key_id();
  EXPECT_TRUE(OpenResult(&no_id, &mine));
}

TEST_F(RecipientTest, RefusalsWithKeys) {
  Sealed mine = Mine();
  vuv1::ReleaseResult other_id = sealed_;
  other_id.set_encryption_key_id(std::string(64, 'x'));
  // Refused before any decryption: even a broken envelope gives this text.
  other_id.mutable_envelope()->set_ciphertext("broken");
  EXPECT_EQ(OpenResult(&other_id, &mine).error().Text(),
            "the result is sealed to another keyset");

  vuv1::ReleaseResult clear;
  clear.set_clear_value("bytes");
  EXPECT_EQ(OpenResult(&clear, &mine).error().Text(),
            "the result is not sealed, and qo asked for a sealed one");
  // With keys, an entirely unset result gets the same text as a clear one; without keys it has its
  // own text.
  EXPECT_EQ(OpenResult(&vuv1::ReleaseResult::default_instance(), &mine).error().Text(),
            "the result is not sealed, and qo asked for a sealed one");

  auto other = New();
  ASSERT_TRUE(other);
  vuv1::ReleaseResult to_other;
  // No key id is set, so the id check can't refuse this one and the failure comes from opening the
  // envelope.
  to_other.mutable_envelope()->CopyFrom(SealWithNoble(other->public_set, "x"));
  auto opened = OpenResult(&to_other, &mine);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("opening the result: "))
      << opened.error().Text();

  // The id matches sealed_, so the call gets as far as the unreadable private set.
  Sealed garbage{"\xff\xff", keys_.id};
  EXPECT_TRUE(OpenResult(&sealed_, &garbage).error().Text().starts_with(
      "decoding the recipient keyset: "));
  EXPECT_EQ(OpenResult(nullptr, &mine).error().Text(),
            "the request ended with no result");
}

TEST_F(RecipientTest, WithoutKeys) {
  EXPECT_EQ(OpenResult(&sealed_, nullptr).error().Text(),
            "the result is sealed, and qo asked for one in the clear");
  vuv1::ReleaseResult clear;
  clear.set_clear_value("bytes");
  EXPECT_EQ(S(*OpenResult(&clear, nullptr)), "bytes");
  EXPECT_EQ(OpenResult(&vuv1::ReleaseResult::default_instance(), nullptr)
                .error()
                .Text(),
            "the server released no value");
  // Present but empty is a value; unset is none.
  clear.set_clear_value("");
  auto empty = OpenResult(&clear, nullptr);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(S(*empty), "");
  EXPECT_EQ(OpenResult(nullptr, nullptr).error().Text(),
            "the request ended with no result");
}

}  // namespace
}  // namespace qo::recipient
