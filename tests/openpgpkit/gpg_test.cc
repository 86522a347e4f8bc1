// The session-key packets that qo picks from messages that gpg wrote, read
// back by gpg, and the session-key text that gpg itself takes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/strings.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pkesk.h"
#include "quellora/enclaveservices/openpgp/v1/decrypt.pb.h"
#include "vaultuse/outputs.h"

namespace qo::openpgpkit {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
};

// Runs a shell command; `merge` adds its standard error to the output.
Ran ShellStatus(const std::string& command, bool merge = true) {
  FILE* p = popen((merge ? command + " 2>&1" : command).c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  return {pclose(p), out};
}

std::string Shell(const std::string& command, bool merge = false) {
  Ran ran = ShellStatus(command, merge);
  EXPECT_EQ(ran.status, 0) << command << "\n" << ran.out;
  return ran.out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), data.size());
}

// A throwaway GnuPG home with one key of each kind: a primary key and an
// encryption subkey.
class GpgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qo-gpg-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    fs::create_directory(Home());
    fs::permissions(Home(), fs::perms::owner_all);
    rsa_ = new std::string(MakeKey("rsa <rsa@example.com>", "rsa3072", "rsa3072"));
    cv_ = new std::string(MakeKey("cv <cv@example.com>", "ed25519", "cv25519"));
    WriteFile(*dir_ / "plain", "the message qo must not read\n");
  }
  static void TearDownTestSuite() {
    ShellStatus("gpgconf --homedir " + Home().string() + " --kill all");
    fs::remove_all(*dir_);
    delete dir_;
    delete rsa_;
    delete cv_;
  }

  static fs::path Home() { return *dir_ / "gnupg"; }
  static std::string Gpg() {
    return "gpg --batch --no-tty --quiet --homedir '" + Home().string() + "'";
  }
  // Makes a key and gives the fingerprint of its encryption subkey.
  static std::string MakeKey(const std::string& uid, const std::string& primary,
                             const std::string& subkey) {
    Shell(Gpg() + " --passphrase '' --quick-gen-key '" + uid + "' " + primary +
        " sign,cert never");
    std::string fpr = PrimaryFingerprint(uid);
    Shell(Gpg() + " --passphrase '' --quick-add-key " + fpr + " " + subkey +
        " encr never");
    return SubkeyFingerprint(uid);
  }
  static std::vector<std::string> ColonFields(const std::string& uid,
                                              const std::string& after) {
    std::string listing =
        Shell(Gpg() + " --with-colons --with-subkey-fingerprints --list-keys '" +
            uid + "'");
    std::vector<std::string> found;
    bool armed = false;
    for (const std::string& line : Split(listing, "\n")) {
      if (HasPrefix(line, after + ":")) armed = true;
      if (armed && HasPrefix(line, "fpr:")) {
        found.push_back(Split(line, ":")[9]);
        armed = false;
      }
    }
    return found;
  }
  static std::string PrimaryFingerprint(const std::string& uid) {
    return ColonFields(uid, "pub").at(0);
  }
  static std::string SubkeyFingerprint(const std::string& uid) {
    return ColonFields(uid, "sub").at(0);
  }

  static std::string Encrypt(const std::string& subkey_fpr,
                             const std::string& extra = "") {
    fs::path out = *dir_ / ("msg-" + subkey_fpr + extra.substr(0, 2) + ".gpg");
    fs::remove(out);
    Shell(Gpg() + " --trust-model always " + extra + " -r " + subkey_fpr +
        "! -o '" + out.string() + "' -e '" + (*dir_ / "plain").string() + "'");
    return ReadFile(out);
  }

  static std::string ListPackets(std::string_view packet) {
    fs::path file = *dir_ / "packet";
    WriteFile(file, packet);
    // gpg lists the packet and then fails to decrypt with no data after it.
    return ShellStatus(Gpg() + " --list-packets '" + file.string() + "'").out;
  }

  static std::string Raw(const std::string& hex_fpr) {
    return *HexDecode(hex_fpr);
  }

  static fs::path* dir_;
  static std::string* rsa_;
  static std::string* cv_;
};

fs::path* GpgTest::dir_;
std::string* GpgTest::rsa_;
std::string* GpgTest::cv_;

TEST_F(GpgTest, RsaPacketReframedFromTheNewFormat) {
  std::string message = Encrypt(*rsa_);
  std::vector<std::string> keys = {Raw(*cv_), Raw(*rsa_)};
  auto chosen = ChooseSessionKeyPacket(message, keys, "/v/rsa");
  ASSERT_TRUE(chosen) << chosen.error().Text();
  auto first = SplitPacket(message);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body.size(), 396u);  // RSA-3072
  EXPECT_EQ(HexEncode(chosen->substr(0, 3)), "85018c");
  EXPECT_EQ(chosen->substr(3), first->body);

  // The same packet written in the new format by hand.
  std::string rewritten = std::string("\xC1\xC0\xCC", 3) +
                          std::string(first->body) + std::string(first->rest);
  auto again = ChooseSessionKeyPacket(rewritten, keys, "/v/rsa");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *chosen);

  std::string listed = ListPackets(*again);
  std::string keyid = rsa_->substr(rsa_->size() - 16);
  EXPECT_NE(listed.find(":pubkey enc packet: version 3, algo 1, keyid " + keyid),
            std::string::npos)
      << listed;
}

TEST_F(GpgTest, Curve25519PacketAndOtherRecipients) {
  std::string message = Encrypt(*cv_);
  std::vector<std::string> keys = {Raw(*cv_)};
  auto chosen = ChooseSessionKeyPacket(message, keys, "/v/cv");
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(static_cast<uint8_t>((*chosen)[0]), 0x84);
  auto parsed = ParsePKESK(*chosen);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->pub_key_algo, kPubKeyAlgoECDH);
  EXPECT_EQ(parsed->ephemeral_public.size(), 32u);
  std::string listed = ListPackets(*chosen);
  EXPECT_NE(listed.find(":pubkey enc packet: version 3, algo 18, keyid " +
                        cv_->substr(cv_->size() - 16)),
            std::string::npos)
      << listed;

  // Encrypted to the RSA key only: named in the refusal.
  std::vector<std::string> only_cv = {Raw(*cv_)};
  auto refused = ChooseSessionKeyPacket(Encrypt(*rsa_), only_cv, "/v/cv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "it is encrypted to key " + rsa_->substr(rsa_->size() - 16) +
                ", not to /v/cv");
}

TEST_F(GpgTest, HiddenRecipientIsChosen) {
  std::string message = Encrypt(*rsa_, "--throw-keyids");
  std::vector<std::string> keys = {Raw(*cv_)};
  auto chosen = ChooseSessionKeyPacket(message, keys, "/v/cv");
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(ParsePKESK(*chosen)->recipient_key_id, 0u);
}

TEST_F(GpgTest, SessionKeyTextIsWhatGpgTakesBack) {
  std::string message = Encrypt(*cv_);
  fs::path file = *dir_ / "for-session-key.gpg";
  WriteFile(file, message);
  std::string shown = Shell(Gpg() + " --show-session-key -o /dev/null -d '" +
                              file.string() + "'",
                          /*merge=*/true);
  const std::string marker = "session key: '";
  size_t at = shown.find(marker);
  ASSERT_NE(at, std::string::npos) << shown;
  std::string text = shown.substr(at + marker.size());
  text = text.substr(0, text.find('\''));
  size_t colon = text.find(':');
  ASSERT_NE(colon, std::string::npos);

  // The service's release of that key.
  quellora::enclaveservices::openpgp::v1::DecryptSessionKeyResult released;
  released.set_sym_algo(std::stoul(text.substr(0, colon)));
  released.set_session_key(*HexDecode(text.substr(colon + 1)));
  auto key = vaultuse::ReadSessionKey(released.SerializeAsString());
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->text, text);

  // A home without the secret key decrypts with the text alone.
  fs::path bare = *dir_ / "bare";
  fs::create_directory(bare);
  fs::permissions(bare, fs::perms::owner_all);
  std::string plain =
      Shell("gpg --batch --no-tty --quiet --homedir '" + bare.string() +
          "' --override-session-key " + key->text + " -d '" + file.string() +
          "' 2>/dev/null");
  EXPECT_EQ(plain, "the message qo must not read\n");
  ShellStatus("gpgconf --homedir '" + bare.string() + "' --kill all");
}

}  // namespace
}  // namespace qo::openpgpkit
