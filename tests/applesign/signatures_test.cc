#include "applesign/signatures.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign {
namespace {

using testing::PkiFile;
using testing::TempDir;
using testing::Write;

class SignaturesTest : public ::testing::Test {
 protected:
  Chain chain = testing::LoadChain(PkiFile("chain.pem"));
  std::vector<Digest> digests = {{"x86_64", Sha256("x")}, {"arm64", Sha256("a")}};
};

TEST_F(SignaturesTest, EveryFormIsACandidate) {
  std::string sig = testing::SignDigest(PkiFile("leaf.key"), digests[1].value);
  std::string hex = HexEncode(sig);
  std::string wrapped;
  for (size_t i = 0; i < hex.size(); i += 60) wrapped += hex.substr(i, 60) + "\n";
  const std::string forms[] = {
      sig,
      hex,
      HexEncode(sig, true),
      wrapped,
      Base64Encode(sig),
      Base64Encode(sig, Base64Alphabet::kStandard, false),
      Base64Encode(sig, Base64Alphabet::kUrl),
      Base64Encode(sig, Base64Alphabet::kUrl, false) + "\n",
  };
  for (const std::string& form : forms) {
    SignatureMatch m = MatchSignature(chain[0], digests, form);
    EXPECT_EQ(m.index, 1) << form;
    EXPECT_EQ(m.signature, sig);
  }
  EXPECT_EQ(MatchSignature(chain[0], digests, "").index, -1);
  EXPECT_EQ(MatchSignature(chain[0], digests, "not a signature").index, -1);
  EXPECT_EQ(CheckDigestSignature(chain[0], digests[0].value, sig).error().Text(),
            "the signature does not match the signing certificate");
  EXPECT_EQ(CheckDigestSignature(chain[0], digests[0].value, "").error().Text(),
            "no RSA signature");
  Chain ec = testing::LoadChain(PkiFile("ec.pem"));
  EXPECT_EQ(CheckDigestSignature(ec[0], digests[0].value, sig).error().Text(), "no RSA signature");
}

TEST_F(SignaturesTest, FilesLandOnTheirDigestOrSayWhatIsMissing) {
  TempDir dir;
  Write(dir / "a.sig", testing::SignDigest(PkiFile("leaf.key"), digests[1].value));
  Write(dir / "x.sig", Base64Encode(testing::SignDigest(PkiFile("leaf.key"), digests[0].value)));
  auto both = MatchSignatureFiles({dir / "a.sig", dir / "x.sig"}, chain[0], digests);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_TRUE(CheckDigestSignature(chain[0], digests[0].value, (*both)[0]));
  EXPECT_TRUE(CheckDigestSignature(chain[0], digests[1].value, (*both)[1]));

  auto none = MatchSignatureFiles({}, chain[0], digests);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "no --signature file signs the x86_64 digest: hex " + HexEncode(digests[0].value) +
                ", base64 " + Base64Encode(digests[0].value) +
                "\nno --signature file signs the arm64 digest: hex " +
                HexEncode(digests[1].value) + ", base64 " + Base64Encode(digests[1].value));
  auto twice = MatchSignatureFiles({dir / "a.sig", dir / "a.sig"}, chain[0], digests);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(),
            dir / "a.sig" + " signs the arm64 digest, and " + dir / "a.sig" + " signs it too");
  auto missing = MatchSignatureFiles({dir / "nope.sig", dir / "a.sig"}, chain[0], digests);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open " + dir / "nope.sig"));
}

}  // namespace
}  // namespace qo::applesign
