// The kit against gpg 2.2: messages gpg writes decrypt with the session key
// gpg shows; messages the kit writes decrypt in gpg; the kit's inspection
// and fingerprints equal gpg's listing; signatures verify both ways.
#include <gtest/gtest.h>

#include <regex>

#include "base/hex.h"
#include "crypto/ossl.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/inspect.h"
#include "openpgpkit/keybody.h"
#include "openpgpkit/message.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pkesk.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/support/pgp_fixture.h"

namespace qo::openpgpkit {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class GpgKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new GpgHome();
    fpr_ = new std::string(home_->QuickKey(
        "Ana Lima <ana@example.com>", "ed25519",
        {"cv25519", "nistp256", "nistp384", "nistp521", "rsa4096"}));
    WriteFile(home_->Path("plain"), Plain());
  }
  static void TearDownTestSuite() {
    delete home_;
    delete fpr_;
  }
  static std::string Plain() {
    std::string p = "line one\nline two\r\n";
    for (int i = 0; i < 3000; ++i) p += static_cast<char>(i);
    return p;
  }
  static std::string Gpg() { return home_->Gpg(); }
  static std::string Export() { return Shell(Gpg() + " --armor --export " + *fpr_); }
  // One armored block holding this key and another.
  static std::string TwoKeys() {
    GpgHome other;
    other.QuickKey("Bo <bo@example.com>", "ed25519", {});
    other.Import(Export());
    return Shell(other.Gpg() + " --armor --export");
  }
  static std::vector<std::string> SubkeyFprs() {
    std::vector<std::string> out;
    auto fprs = home_->Colons(*fpr_, "fpr");
    for (size_t i = 1; i < fprs.size(); ++i) out.push_back(fprs[i][9]);
    return out;
  }
  // gpg's message and the session key it shows when decrypting it.
  static std::pair<std::string, SessionKey> GpgMessage(const std::string& options) {
    fs::path out = home_->Path("msg");
    fs::remove(out);
    Shell(Gpg() + " " + options + " -o '" + out.string() + "' -e '" +
          home_->Path("plain").string() + "'", true);
    std::string shown = Shell(Gpg() + " --show-session-key -o /dev/null -d '" +
                                  out.string() + "'", true);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(shown, m, std::regex("session key: '(\\d+):([0-9A-F]+)'")))
        << shown;
    SessionKey key{SecureString(*HexDecode(m[2].str())),
                   static_cast<uint8_t>(std::stoi(m[1].str()))};
    return {ReadFile(out), key};
  }

  static GpgHome* home_;
  static std::string* fpr_;
};
GpgHome* GpgKit::home_;
std::string* GpgKit::fpr_;

TEST_F(GpgKit, DecryptsGpgMessages) {
  std::vector<std::string> subs = SubkeyFprs();
  ASSERT_EQ(subs.size(), 5u);
  std::vector<std::string> options;
  for (const std::string& sub : subs) options.push_back("-r " + sub + "!");
  std::string cv = "-r " + subs[0] + "! ";
  for (const char* extra :
       {"--throw-keyids", "--compress-algo zip", "--compress-algo zlib",
        "--compress-algo bzip2", "--compress-algo none", "--cipher-algo AES",
        "--cipher-algo AES192", "--cipher-algo CAMELLIA256", "--cipher-algo 3DES", "--armor"}) {
    options.push_back(cv + extra);
  }
  for (const std::string& option : options) {
    auto [message, key] = GpgMessage(option);
    auto binary = DearmorMessage(message);
    ASSERT_TRUE(binary);
    auto plain = DecryptMessageBody(*binary, key);
    ASSERT_TRUE(plain) << option << ": " << plain.error().Text();
    EXPECT_TRUE(*plain == SecureString(Plain())) << option;
    // The session-key packet found for the subkey holds no body octet.
    auto fpr = HexDecode(option.substr(3, 40));
    if (option.find("throw") == std::string::npos) {
      auto packet = PKESKForRecipient(*binary, *KeyIDFromFingerprint(*fpr));
      ASSERT_TRUE(packet) << option;
      EXPECT_EQ(binary->find(*packet), 0u) << option;
    }
  }
  auto [cast5, key] = GpgMessage(cv + "--cipher-algo CAST5");
  EXPECT_EQ(DecryptMessageBody(cast5, key).error().Text(),
            "decrypting body: unsupported symmetric algorithm 3");
  auto [message, good] = GpgMessage(cv);
  message.back() ^= 1;
  auto changed = DecryptMessageBody(message, good);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Text().starts_with("body integrity check failed: "));
}

TEST_F(GpgKit, InspectionAndFingerprintsEqualGpgs) {
  std::string armored = Export();
  auto info = InspectTransferableKey(armored);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(HexEncode(info->primary_fingerprint, true), *fpr_);
  EXPECT_EQ(info->user_id, "Ana Lima <ana@example.com>");
  std::vector<std::string> subs = SubkeyFprs();
  ASSERT_EQ(info->subkeys.size(), subs.size());
  auto ring = pgp::ReadArmoredKeyRing(armored);
  ASSERT_TRUE(ring);
  for (size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(HexEncode(info->subkeys[i].fingerprint, true), subs[i]);
    // The fingerprint rebuilt from the subkey's raw material.
    const pgp::PublicKey& k = ring->front().subkeys[i].key;
    SubkeyAlgorithm algo;
    std::string material;
    if (k.algorithm == 1) {
      algo = kSubkeyAlgorithmRSA;
      auto der = crypto::MarshalPkix(k.pkey);
      material = std::string(der->begin(), der->end());
    } else if (k.oid == pgp::kOIDCurve25519) {
      algo = kSubkeyAlgorithmCv25519;
      material = k.point.substr(1);
    } else {
      algo = k.oid == pgp::kOIDP256   ? kSubkeyAlgorithmECDHP256
             : k.oid == pgp::kOIDP384 ? kSubkeyAlgorithmECDHP384
                                      : kSubkeyAlgorithmECDHP521;
      material = k.point;
    }
    auto fpr = SubkeyFingerprint(algo, material, info->subkeys[i].creation_time);
    ASSERT_TRUE(fpr) << fpr.error().Text();
    EXPECT_EQ(HexEncode(*fpr, true), subs[i]);
  }
  EXPECT_FALSE(info->primary_expiry);
  // Two keys in one text.
  std::string both = TwoKeys();
  auto refused = InspectTransferableKey(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "keyring has 2 keys, want 1");
  auto reason = CheckSetPrimaryUserID(both, "x");
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().Text(), "inspecting transferable key: keyring has 2 keys, want 1");
  // Secret key material refuses the ring.
  std::string secret = Shell(Gpg() + " --armor --pinentry-mode loopback --passphrase '' "
                                     "--export-secret-keys " + *fpr_);
  EXPECT_EQ(InspectTransferableKey(secret).error().Text(),
            "reading armored key: the key holds secret key material");
}

TEST_F(GpgKit, EncryptToKeyDecryptsInGpg) {
  std::string armored = Export();
  auto message = EncryptToKey(armored, Plain());
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_TRUE(message->ends_with("-----END PGP MESSAGE-----"));
  WriteFile(home_->Path("ours.asc"), *message + "\n");
  Shell(Gpg() + " -o '" + home_->Path("ours.out").string() + "' -d '" +
        home_->Path("ours.asc").string() + "'", true);
  EXPECT_EQ(ReadFile(home_->Path("ours.out")), Plain());
  std::string listing = Shell(Gpg() + " --list-packets '" +
                              home_->Path("ours.asc").string() + "' 2>&1", true);
  // The newest encryption subkey is the RSA-4096 one, made last.
  std::vector<std::string> subs = SubkeyFprs();
  EXPECT_NE(listing.find(":pubkey enc packet: version 3, algo 1, keyid " + subs[4].substr(24)),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("mdc_method: 2"), std::string::npos) << listing;
  // Binary literal data: gpg gives back every octet, carriage returns too.
  EXPECT_NE(listing.find("mode b"), std::string::npos);
  EXPECT_NE(listing.find("created 0"), std::string::npos);
  EXPECT_EQ(listing.find("compressed packet"), std::string::npos);
  std::string shown = Shell(Gpg() + " --show-session-key -o /dev/null -d '" +
                            home_->Path("ours.asc").string() + "'", true);
  EXPECT_NE(shown.find("session key: '9:"), std::string::npos) << shown;
  // The kit decrypts its own message with the key gpg shows.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("'9:([0-9A-F]+)'")));
  auto plain = DecryptMessageBody(*DearmorMessage(*message),
                                  SessionKey{SecureString(*HexDecode(m[1].str())), 9});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain == SecureString(Plain()));
  auto empty = EncryptToKey(armored, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(EncryptToKey(TwoKeys(), "x").error().Text(),
            "recipient keyring has 2 keys, want 1");
}

TEST_F(GpgKit, SignOnlyKeyHasNoEncryptionKey) {
  GpgHome other;
  std::string fpr = other.QuickKey("Sign Only <s@example.com>", "ed25519", {});
  std::string armored = Shell(other.Gpg() + " --armor --export " + fpr);
  EXPECT_EQ(EncryptToKey(armored, "x").error().Text(),
            "starting encryption: the key has no valid encryption subkey");
  // A revoked subkey is passed over for the older one.
  std::string older_fpr = other.QuickKey("Two <two@example.com>", "ed25519", {"cv25519"});
  Shell(other.Gpg() + " --passphrase '' --quick-add-key " + older_fpr + " nistp256 encr never",
        true);
  auto subs = other.Colons(older_fpr, "fpr");
  ASSERT_EQ(subs.size(), 3u);
  auto to = [&]() {
    std::string key = Shell(other.Gpg() + " --armor --export " + older_fpr);
    WriteFile(other.Path("m.asc"), *EncryptToKey(key, "x") + "\n");
    return Shell(other.Gpg() + " --list-packets '" + other.Path("m.asc").string() + "' 2>&1",
                 true);
  };
  EXPECT_NE(to().find("keyid " + subs[2][9].substr(24)), std::string::npos);
  // Revoke the newer subkey with gpg's edit (key 2, revkey, yes, reason 0).
  Shell("printf 'key 2\\nrevkey\\ny\\n0\\n\\ny\\nsave\\n' | " + other.Gpg() +
        " --pinentry-mode loopback --passphrase '' --command-fd 0 --edit-key " + older_fpr,
        true);
  EXPECT_NE(to().find("keyid " + subs[1][9].substr(24)), std::string::npos);
}

TEST_F(GpgKit, VerifiesGpgSignatures) {
  std::string armored = Export();
  auto ring = pgp::ReadArmoredKeyRing(armored);
  ASSERT_TRUE(ring);
  const pgp::PublicKey& primary = ring->front().primary;
  // Text without trailing white space (gpg's text filter drops it).
  std::string doc = "first line\nsecond line\r\nthird\rstill third\n";
  WriteFile(home_->Path("text"), doc);
  for (const char* options : {"", "--textmode", "--digest-algo SHA512", "--digest-algo SHA256",
                              "--digest-algo SHA1"}) {
    fs::path sig = home_->Path("doc.sig");
    fs::remove(sig);
    Shell(Gpg() + " " + options + " -u " + *fpr_ + " -o '" + sig.string() +
          "' --detach-sign '" + home_->Path("text").string() + "'", true);
    std::string sig_bytes = ReadFile(sig);
    auto packet = pgp::PacketReader(sig_bytes).Next();
    ASSERT_TRUE(packet);
    auto parsed = pgp::ParseSignature(packet->body);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    bool text = parsed->type == pgp::kSigText;
    EXPECT_EQ(text, std::string_view(options) == "--textmode");
    std::string covered = text ? pgp::CanonicalText(doc) : doc;
    bool sha1 = parsed->hash_algo == pgp::kHashSHA1;
    EXPECT_EQ(pgp::VerifySignature(*parsed, primary, covered, false).has_value(), !sha1)
        << options;
    // A changed document fails.
    EXPECT_FALSE(pgp::VerifySignature(*parsed, primary, covered + "x", true)) << options;
  }
}

TEST(KitSignatures, KeysAndSignaturesBuiltWithTheEncodersPassGpg) {
  GpgHome home;
  std::string doc = "a document\nsigned by the kit\n";
  WriteFile(home.Path("doc"), doc);
  struct Case {
    const char* name;
    TestKey key;
    uint8_t hash;
  } cases[] = {
      {"ed25519", MakeEd25519(1700000000), pgp::kHashSHA256},
      {"p256", MakeECDSA("P-256", 1700000000), pgp::kHashSHA256},
      {"p384", MakeECDSA("P-384", 1700000000), pgp::kHashSHA384},
      {"p521", MakeECDSA("P-521", 1700000000), pgp::kHashSHA512},
      {"rsa", MakeRSA(2048, 1700000000), pgp::kHashSHA256},
  };
  for (const Case& c : cases) {
    std::string uid = std::string("Kit ") + c.name + " <kit@example.com>";
    TestKey sub = MakeECDH("X25519", 1700000001);
    std::string key = PublicKeyPacket(c.key) + CertifiedUserID(c.key, uid, 1700000002) +
                      BoundSubkey(c.key, sub, 1700000003, 0x0C);
    home.Import(*ArmorBlock("PGP PUBLIC KEY BLOCK", key));
    auto info = InspectTransferableKey(*ArmorBlock("PGP PUBLIC KEY BLOCK", key));
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->subkeys.size(), 1u);
    std::string sig = SignPacket(c.key, pgp::kSigBinary, c.hash, doc,
                                 TimeSubpacket(2, 1700000100));
    WriteFile(home.Path("doc.sig"), *ArmorSignature(sig));
    Ran ran = ShellStatus(home.Gpg() + " --status-fd 1 --verify '" +
                          home.Path("doc.sig").string() + "' '" + home.Path("doc").string() +
                          "'");
    EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.out;
    EXPECT_NE(ran.out.find("Good signature from \"" + uid + "\""), std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find("[GNUPG:] VALIDSIG " + HexEncode(c.key.pub.fingerprint, true)),
              std::string::npos)
        << ran.out;
  }
}

}  // namespace
}  // namespace qo::openpgpkit
