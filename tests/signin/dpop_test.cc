#include "signin/cliauth/dpop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/nist.h"
#include "signin/hwkey/software.h"
#include "signin/support/tools.h"

namespace qo::cliauth {
namespace {

using signin::testing::Hex;
using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Decode(std::string_view part) {
  auto bytes = Base64Decode(part, Base64Alphabet::kUrl, false);
  EXPECT_TRUE(bytes) << part;
  return bytes ? *bytes : "";
}

std::vector<std::string> Parts(const std::string& proof) { return Split(proof, "."); }

std::shared_ptr<DPoPSigner> MakeSigner() {
  auto signer = NewDPoPSigner();
  EXPECT_TRUE(signer) << signer.error().Text();
  return *signer;
}

TEST(DPoP, TheProofsShape) {
  auto signer = MakeSigner();
  auto proof = signer->Proof("post", "https://h:8443/p?q=1#f", "");
  ASSERT_TRUE(proof) << proof.error().Text();
  auto parts = Parts(*proof);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 220u);
  EXPECT_THAT(parts[0], StartsWith("eyJ0eXAiOiJkcG9wK2p3dCIsImFsZyI6IkVTMjU2IiwiandrIjp7Imt0eSI6"
                                   "IkVDIiwiY3J2IjoiUC0yNTYiLCJ4Ijoi"));
  EXPECT_EQ(Decode(parts[0]), R"({"typ":"dpop+jwt","alg":"ES256","jwk":{"kty":"EC","crv":"P-256","x":")" +
                                  Base64Encode(std::string(signer->x().begin(), signer->x().end()),
                                               Base64Alphabet::kUrl, false) +
                                  R"(","y":")" +
                                  Base64Encode(std::string(signer->y().begin(), signer->y().end()),
                                               Base64Alphabet::kUrl, false) +
                                  R"("}})");
  EXPECT_EQ(parts[2].size(), 86u);

  Json claims = Json::parse(Decode(parts[1]));
  std::vector<std::string> names;
  for (const auto& [name, value] : claims.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"htm", "htu", "iat", "jti"}));
  EXPECT_EQ(claims["htm"], "POST");
  EXPECT_EQ(claims["htu"], "https://h:8443/p?q=1");
  EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LE(std::abs(claims["iat"].get<int64_t>() - now), 5);

  auto with_token = signer->Proof("GET", "https://h/api", "qost_abc");
  ASSERT_TRUE(with_token);
  EXPECT_THAT(Decode(Parts(*with_token)[1]),
              StartsWith(R"({"ath":"5LGG2d0uQjCpACeCTh9t1mERhEmaqckK4S58XIb7o1U","htm":")"));

  // Two proofs of one request differ.
  auto again = signer->Proof("post", "https://h:8443/p?q=1#f", "");
  EXPECT_NE(Parts(*again)[1], parts[1]);
  EXPECT_NE(Parts(*again)[2], parts[2]);
}

TEST(DPoP, WebCryptoVerifiesTheProofFromItsOwnHeader) {
  auto signer = MakeSigner();
  std::string input;
  for (int i = 0; i < 4; ++i) {
    input += *signer->Proof("POST", "https://127.0.0.1:1/authn/exchange", i % 2 ? "qost_x" : "");
    input += "\n";
  }
  const char* script = R"(
const lines = require('fs').readFileSync(0, 'utf8').trim().split('\n');
(async () => {
  for (const proof of lines) {
    const [h, c, s] = proof.split('.');
    const header = JSON.parse(Buffer.from(h, 'base64url'));
    const key = await crypto.subtle.importKey('jwk', header.jwk, {name: 'ECDSA', namedCurve: 'P-256'}, false, ['verify']);
    const ok = await crypto.subtle.verify({name: 'ECDSA', hash: 'SHA-256'}, key,
        Buffer.from(s, 'base64url'), Buffer.from(h + '.' + c));
    console.log(ok ? 'ok' : 'bad');
  }
})();
)";
  auto run = RunTool("node -e " + ShellQuote(script), input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "ok\nok\nok\nok\n");
}

TEST(DPoP, CanonicalURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://h:8443/p?q=1#f", "https://h:8443/p?q=1"},
      {"https://h/p", "https://h/p"},
      {"HTTPS://Host/P", "https://Host/P"},
      {"https://h/p?#frag", "https://h/p?"},
      {"https://user@h/a%2Fb?x=%20", "https://user@h/a%2Fb?x=%20"},
      {"https://h", "https://h"},
      {"%zz", "%zz"},
      {"https://h:port/x", "https://h:port/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHTU(c.in), c.want) << c.in;
}

std::string Der(const std::string& r, const std::string& s, const std::string& tail = "") {
  std::string ri = "\x02" + std::string(1, static_cast<char>(r.size())) + r;
  std::string si = "\x02" + std::string(1, static_cast<char>(s.size())) + s;
  std::string body = ri + si + tail;
  return "\x30" + std::string(1, static_cast<char>(body.size())) + body;
}

crypto::ByteView View(const std::string& s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(DPoP, JoseSignatureEdgeCases) {
  const std::string r32(32, '\x11');
  const std::string high = std::string(1, '\0') + std::string(32, '\x80');
  struct Case {
    std::string name;
    std::string der;
    std::string want_hex;  // empty: refused with `want_error`
    std::string want_error;
  };
  const Case cases[] = {
      {"plain", Der(r32, r32), Hex(r32 + r32), ""},
      {"short r", Der("\x05", r32), Hex(std::string(31, '\0') + "\x05" + r32), ""},
      {"leading zero", Der(high, r32), Hex(high.substr(1) + r32), ""},
      {"zero r", Der(std::string(1, '\0'), r32), "", "out of range"},
      {"negative s", Der(r32, "\x80"), "", "out of range"},
      {"257 bits", Der("\x01" + r32, r32), "", "out of range"},
      {"redundant zero", Der(std::string("\x00\x05", 2), r32), "", "malformed"},
      {"trailing in the sequence", Der(r32, r32, std::string("\x05\x00", 2)), "", "malformed"},
      {"trailing after it", Der(r32, r32) + "x", "", "malformed"},
      {"one integer", "\x30\x03\x02\x01\x05", "", "malformed"},
      {"empty", "", "", "malformed"},
      {"raw r||s", r32 + r32, "", "malformed"},
  };
  for (const Case& c : cases) {
    auto got = JoseSignature(View(c.der));
    if (c.want_hex.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "DPoP sign: the key returned a " +
                                        std::string(c.want_error == "malformed"
                                                        ? "malformed signature"
                                                        : "signature out of range"))
          << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->size(), 64u);
      EXPECT_EQ(Hex(std::string(got->begin(), got->end())), c.want_hex) << c.name;
    }
  }
}

// A P-256 key that answers with a fixed signature or a failure.
class FixedKey final : public hybridkeyset::MemberSigner {
 public:
  explicit FixedKey(Result<crypto::Bytes> answer) : answer_(std::move(answer)) {}
  Result<keys::RuntimeKey> Public() const override { return inner_->Public(); }
  Result<crypto::Bytes> Sign(crypto::Random&, crypto::ByteView, keys::HashId) const override {
    return answer_;
  }

 private:
  std::shared_ptr<hwkey::Key> inner_ = *hwkey::software::Adapter().Generate();
  Result<crypto::Bytes> answer_;
};

TEST(DPoP, KeysAndSigningFailures) {
  TempDir tmp;
  struct Case {
    std::string command;
    std::string want;
  };
  const Case cases[] = {
      {"openssl genpkey -algorithm ED25519", "DPoP key is not an ECDSA key"},
      {"openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024", "DPoP key is not an ECDSA key"},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "DPoP key is not an ECDSA P-256 key"},
  };
  for (const Case& c : cases) {
    auto made = RunTool(c.command + " | openssl pkcs8 -topk8 -nocrypt -outform DER -out " +
                        ShellQuote(tmp / "k.der"));
    ASSERT_EQ(made.status, 0) << made.err;
    auto got = LoadDPoPSigner(View(tmp.Read("k.der")));
    ASSERT_FALSE(got) << c.command;
    EXPECT_EQ(got.error().Text(), c.want) << c.command;
  }
  auto garbage = LoadDPoPSigner(View("junk"));
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().Text(), StartsWith("parsing DPoP key: "));

  ASSERT_EQ(RunTool("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | "
                    "openssl pkcs8 -topk8 -nocrypt -outform DER -out " +
                    ShellQuote(tmp / "p256.der"))
                .status,
            0);
  auto loaded = LoadDPoPSigner(View(tmp.Read("p256.der")));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE((*loaded)->Proof("POST", "https://h/x", ""));

  // A store's key serves as is.
  auto store_key = *hwkey::software::Adapter().Generate();
  auto from_store = NewDPoPSignerFromKey(store_key);
  ASSERT_TRUE(from_store);
  EXPECT_EQ((*from_store)->x(), store_key->PublicKey().x());

  auto failing = NewDPoPSignerFromKey(std::make_shared<FixedKey>(Fail(Error::New("the TPM is gone"))));
  ASSERT_TRUE(failing);
  EXPECT_EQ((*failing)->Proof("POST", "https://h/x", "").error().Text(), "DPoP sign: the TPM is gone");
  auto zero = NewDPoPSignerFromKey(std::make_shared<FixedKey>(
      crypto::Bytes{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}));
  EXPECT_EQ((*zero)->Proof("POST", "https://h/x", "").error().Text(),
            "DPoP sign: the key returned a signature out of range");
}

}  // namespace
}  // namespace qo::cliauth
