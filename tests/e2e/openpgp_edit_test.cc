// The six OpenPGP key edits against the fake: the request each sends, its
// line, and the checks on the device that send nothing when they fail (the
// subkey choice, the binding of a subkey to its material, the user-id
// plans).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "openpgpkit/pgp/keyring.h"
#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/shell_files.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

std::string Sh(const std::string& command, int* status = nullptr) {
  return ShellAll(command, status);
}

class OpenPGPEditTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    gpg_dir_ = fs::path(tmp_.path()) / "gnupg";
    fs::create_directories(gpg_dir_);
    fs::permissions(gpg_dir_, fs::perms::owner_all);
    Gpg("--passphrase '' --quick-gen-key 'Ana Lima <ana@example.com>' ed25519 sign,cert never");
    std::string fpr = Fprs()[0];
    Gpg("--passphrase '' --quick-add-key " + fpr + " cv25519 encr never");
    Gpg("--passphrase '' --quick-add-key " + fpr + " cv25519 encr never");
    Gpg("--passphrase '' --quick-set-primary-uid " + fpr + " 'Ana Lima <ana@example.com>'");
    armored_ = Gpg("--armor --export " + fpr);
    auto ring = openpgpkit::pgp::ReadArmoredKeyRing(armored_);
    ASSERT_TRUE(ring);
    for (const auto& sub : ring->front().subkeys) {
      subs_.push_back({HexEncode(sub.key.fingerprint, true), sub.key.point.substr(1),
                       sub.key.created});
    }
    ASSERT_EQ(subs_.size(), 2u);
  }
  void TearDown() override {
    Sh("gpgconf --homedir '" + gpg_dir_.string() + "' --kill all");
    SignedInTest::TearDown();
  }
  std::string Gpg(const std::string& args) {
    int rc = 0;
    std::string out = Sh("gpg --batch --no-tty --quiet --trust-model always --homedir '" +
                             gpg_dir_.string() + "' " + args,
                         &rc);
    EXPECT_EQ(rc, 0) << args << "\n" << out;
    return out;
  }
  std::vector<std::string> Fprs() {
    std::string listing = Gpg("--with-colons --with-subkey-fingerprints --list-keys");
    std::vector<std::string> out;
    std::regex line("^fpr:(?:[^:]*:){8}([^:]*):", std::regex::multiline);
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }
  struct Sub {
    std::string fpr, material;
    uint32_t created;
  };
  // The record: the key, `entries` subkeys in the params (key ids 01, 02),
  // and the materials under those ids (swapped when asked).
  void Seed(const std::string& path, size_t entries, bool swap = false) {
    nlohmann::json subkeys = nlohmann::json::array();
    nlohmann::json materials = nlohmann::json::array();
    for (size_t i = 0; i < entries; ++i) {
      std::string id(1, static_cast<char>(i + 1));
      // A swapped binding holds the other subkey whole: its material and its
      // creation time, which its fingerprint covers (gpg may make the two in
      // different seconds).
      const Sub& held = subs_[swap ? (i + 1) % entries : i];
      subkeys.push_back({{"keyId", Base64Encode(id)},
                         {"algorithm", "SUBKEY_ALGORITHM_CV25519"},
                         {"kdfHashId", 8},
                         {"kdfCipherId", 7},
                         {"creationTime", std::to_string(held.created)}});
      materials.push_back(
          {{"keyId", Base64Encode(id)},
           {"form", {{"privateKey", {{"publicKey", Base64Encode(held.material)}}}}}});
    }
    fake_.Control("POST", "/records",
                  {{"path", V + "/" + path},
                   {"kind", "openpgp-key"},
                   {"params", {{"transferablePublicKey", armored_}, {"subkeys", subkeys}}},
                   {"materials", materials}});
  }
  nlohmann::json Last(const std::string& method) {
    return fake_.Calls(kUse + method).back()["request"]["base"];
  }
  size_t Count(const std::string& method) { return fake_.Calls(kUse + method).size(); }

  TempDir tmp_;
  fs::path gpg_dir_;
  std::string armored_;
  std::vector<Sub> subs_;
};

TEST_F(OpenPGPEditTest, AddSubkeyAndUserID) {
  Seed("open/k", 2);
  QoResult added = Dev({"vault", "openpgp", "add-subkey", V + "/open/k", "--alg", "ecdh-p256"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, V + "/open/k has a new ecdh-p256 subkey.\n");
  EXPECT_EQ(Last("AddOpenPGPSubkey")["subkeyAlgorithm"], "SUBKEY_ALGORITHM_ECDH_P256");
  QoResult none = Dev({"vault", "openpgp", "add-subkey", V + "/open/k", "--alg", "none"});
  EXPECT_THAT(none.err, StartsWith("qo: --alg \"none\": want cv25519, "));
  QoResult uid = Dev({"vault", "openpgp", "add-uid", V + "/open/k", "Bo <bo@example.com>",
                      "--output", "json"});
  ASSERT_EQ(uid.code, 0) << uid.err;
  nlohmann::json doc = nlohmann::json::parse(uid.out);
  EXPECT_EQ(doc["ref"], V + "/open/k");
  EXPECT_EQ(doc["revision"], 2);
  EXPECT_EQ(Last("AddOpenPGPUID")["userId"], "Bo <bo@example.com>");
}

TEST_F(OpenPGPEditTest, RevokeSubkeyChoosesAndChecksTheBinding) {
  Seed("open/k", 2);
  size_t before = Count("RevokeOpenPGPSubkey");
  QoResult two = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/k"});
  EXPECT_EQ(two.err, "qo: " + V + "/open/k has 2 live subkeys: pick one with --subkey (" +
                         subs_[0].fpr + ", " + subs_[1].fpr + ")\n");
  // The key id gpg shows, in lower case with "0x" and spaces.
  std::string id = subs_[1].fpr.substr(24);
  std::string typed = "0x" + id.substr(0, 8) + " " + id.substr(8);
  for (char& c : typed) c = static_cast<char>(tolower(c));
  QoResult chosen = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/k", "--subkey", typed,
                         "--cause", "superseded", "--cause-text", "replaced"});
  ASSERT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "Revoked a subkey of " + V + "/open/k.\n");
  nlohmann::json base = Last("RevokeOpenPGPSubkey");
  EXPECT_EQ(base["subkeyKeyId"], Base64Encode(std::string(1, '\x02')));
  EXPECT_EQ(base["reasonCode"], 1);
  EXPECT_EQ(base["reasonText"], "replaced");
  QoResult short_id = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/k", "--subkey",
                           id.substr(1)});
  EXPECT_EQ(short_id.err, "qo: " + V + "/open/k has no subkey " + id.substr(1) +
                              ". Its subkeys: " + subs_[0].fpr + ", " + subs_[1].fpr + "\n");
  QoResult cause = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/k", "--cause", "revoked"});
  EXPECT_EQ(cause.err,
            "qo: --cause \"revoked\": want compromised, retired, superseded, unspecified\n");

  Seed("open/swapped", 2, true);
  QoResult swapped = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/swapped", "--subkey",
                          subs_[0].fpr});
  EXPECT_EQ(swapped.err, "qo: " + V + "/open/swapped: its subkey binding 01 holds subkey " +
                             subs_[1].fpr + ", not " + subs_[0].fpr +
                             ". qo sent no request\n");
  Seed("open/count", 1);
  QoResult count = Dev({"vault", "openpgp", "revoke-subkey", V + "/open/count", "--subkey",
                        subs_[0].fpr});
  EXPECT_EQ(count.err, "qo: " + V + "/open/count lists 1 subkeys, and its public key 2\n");
  EXPECT_EQ(Count("RevokeOpenPGPSubkey"), before + 1);
}

TEST_F(OpenPGPEditTest, UserIDChecksAndExpiry) {
  Seed("open/k", 2);
  QoResult last = Dev({"vault", "openpgp", "revoke-uid", V + "/open/k",
                       "Ana Lima <ana@example.com>"});
  EXPECT_EQ(last.err, "qo: " + V + "/open/k: cannot revoke the last valid user ID\n");
  QoResult primary = Dev({"vault", "openpgp", "set-primary-uid", V + "/open/k",
                          "Ana Lima <ana@example.com>"});
  EXPECT_EQ(primary.err, "qo: " + V + "/open/k: the user ID is already the primary\n");
  QoResult cause = Dev({"vault", "openpgp", "revoke-uid", V + "/open/k", "x", "--cause",
                        "superseded"});
  EXPECT_EQ(cause.err, "qo: --cause \"superseded\": want invalid, unspecified\n");
  EXPECT_EQ(Count("RevokeOpenPGPUID"), 0u);
  EXPECT_EQ(Count("SetOpenPGPPrimaryUID"), 0u);

  QoResult never = Dev({"vault", "openpgp", "set-expiry", V + "/open/k", "--expires", "never"});
  ASSERT_EQ(never.code, 0) << never.err;
  EXPECT_EQ(never.out, "The primary key of " + V + "/open/k never expires now.\n");
  nlohmann::json base = Last("SetOpenPGPExpiry");
  EXPECT_EQ(base["target"], "OPENPGP_EXPIRY_TARGET_PRIMARY");
  EXPECT_FALSE(base.contains("expiryTime"));
  QoResult sub = Dev({"vault", "openpgp", "set-expiry", V + "/open/k", "--expires", "2030-01-01",
                      "--subkey", subs_[0].fpr});
  ASSERT_EQ(sub.code, 0) << sub.err;
  EXPECT_THAT(sub.out, StartsWith("The subkey " + subs_[0].fpr + " of " + V + "/open/k expires "));
  base = Last("SetOpenPGPExpiry");
  EXPECT_EQ(base["target"], "OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY");
  EXPECT_EQ(base["expiryTime"], 1893456000);
  EXPECT_EQ(base["subkeyKeyId"], Base64Encode(std::string(1, '\x01')));
  QoResult missing = Dev({"vault", "openpgp", "set-expiry", V + "/open/k"});
  EXPECT_THAT(missing.err, StartsWith("qo: --expires is required: "));
}

}  // namespace
}  // namespace qo::testing
