// qo vault openpgp against keys that the fake makes and holds on
// OpenPGP.js: created keys as gpg lists them, signatures the fake makes,
// session keys it unwraps from the one packet qo sends (of gpg's messages,
// its own, and qo's), kept session keys under a terminal, and the key edits
// with the faults of the records they read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "fakeservice/support/fake_service.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/shell_files.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

std::string Sh(const std::string& command, int* status = nullptr) {
  return ShellAll(command, status);
}

// The lines of gpg's --with-colons listing of one kind, split at ":".
std::vector<std::vector<std::string>> ColonLines(const std::string& listing,
                                                 const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kind + ":")) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
      fields.push_back(line.substr(start, colon - start));
    }
    fields.push_back(line.substr(start));
    out.push_back(fields);
  }
  return out;
}

class OpenPGPFakeTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    gpg_dir_ = fs::path(tmp_.path()) / "gnupg";
    fs::create_directories(gpg_dir_);
    fs::permissions(gpg_dir_, fs::perms::owner_all);
  }
  void TearDown() override {
    Sh("gpgconf --homedir '" + gpg_dir_.string() + "' --kill all");
    SignedInTest::TearDown();
  }

  QoResult Run(std::vector<std::string> args) { return Dev(std::move(args), {{"TZ", "UTC"}}); }

  std::string Gpg(const std::string& args, int* status = nullptr) {
    int rc = 0;
    std::string out = Sh("gpg --batch --no-tty --quiet --trust-model always --homedir '" +
                             gpg_dir_.string() + "' " + args,
                         &rc);
    if (status) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << args << "\n" << out;
    }
    return out;
  }
  // A file in the person's home that the account running qo can read.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = home_.Join(name);
    std::ofstream(path, std::ios::binary).write(content.data(), content.size());
    chmod(path.c_str(), 0644);
    return path;
  }
  // A scratch file of the test's own (for gpg and sqop).
  std::string Scratch(const std::string& name, const std::string& content) {
    fs::path path = fs::path(tmp_.path()) / name;
    WriteFile(path, content);
    return path.string();
  }
  nlohmann::json Keys(nlohmann::json body) { return fake_.Control("POST", "/openpgp/keys", body); }
  nlohmann::json Message(nlohmann::json body) {
    return fake_.Control("POST", "/openpgp/message", body);
  }
  std::string Secret(const std::string& path) {
    return fake_.Control("GET", "/openpgp/secret?path=" + QueryEscape(V + "/" + path))["armored"];
  }
  nlohmann::json Last(const std::string& method) { return fake_.Calls(kUse + method).back(); }
  size_t Count(const std::string& method) { return fake_.Calls(kUse + method).size(); }
  // gpg's listing of the key qo exports.
  std::string ImportExport(const std::string& ref) {
    QoResult exported = Run({"vault", "openpgp", "export", V + "/" + ref});
    EXPECT_EQ(exported.code, 0) << exported.err;
    Gpg("--import '" + Scratch("export.asc", exported.out) + "'");
    return Gpg("--with-colons --with-subkey-fingerprints --list-keys");
  }
  // The ticket a gated call of `method` made, once qo follows it.
  std::string TicketOf(const std::string& method) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      nlohmann::json calls = fake_.Calls(kUse + method);
      if (!calls.empty() && calls.back().contains("ticket")) {
        std::string id = calls.back()["ticket"];
        if (fake_.Control("GET", "/tickets/" + id)["open_long_polls"].get<int>() >= 1) return id;
      }
      EXPECT_LT(std::chrono::steady_clock::now(), until) << method;
      if (std::chrono::steady_clock::now() > until) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The checks of qo's armor: no headers, 64 columns, gpg's checksum, one
  // final line feed.
  void CheckArmor(const std::string& text, const std::string& type) {
    SCOPED_TRACE(type);
    EXPECT_THAT(text, StartsWith("-----BEGIN PGP " + type + "-----\n\n"));
    EXPECT_TRUE(text.ends_with("\n-----END PGP " + type + "-----\n")) << text;
    EXPECT_FALSE(text.ends_with("\n\n"));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 5u);
    std::string body;
    size_t checksum = lines.size() - 2;
    ASSERT_THAT(lines[checksum], StartsWith("="));
    for (size_t i = 2; i < checksum; ++i) {
      if (i + 1 < checksum) EXPECT_EQ(lines[i].size(), 64u) << i;
      EXPECT_LE(lines[i].size(), 64u);
      body += lines[i];
    }
    std::string crc = Sh("/usr/bin/python3 -c 'import base64,sys\n"
                         "d=base64.b64decode(sys.argv[1]); c=0xB704CE\n"
                         "for b in d:\n"
                         "  c^=b<<16\n"
                         "  for _ in range(8):\n"
                         "    c<<=1\n"
                         "    if c&0x1000000: c^=0x1864CFB\n"
                         "print(\"=\"+base64.b64encode((c&0xFFFFFF).to_bytes(3,\"big\")).decode())' " +
                         body);
    EXPECT_EQ(crc, lines[checksum] + "\n");
    std::string dearmored = Sh("gpg --dearmor < '" + Scratch("armor.asc", text) + "' 2>&1 >/dev/null");
    EXPECT_EQ(dearmored.find("CRC error"), std::string::npos) << dearmored;
  }

  TempDir tmp_;
  fs::path gpg_dir_;
};

TEST_F(OpenPGPFakeTest, CreatedKeysAsGpgListsThem) {
  QoResult made = Run({"vault", "openpgp", "create", V + "/open/k", "--uid",
                       "Ana Lima <ana@example.com>"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + V + "/open/k.\n");
  nlohmann::json base = Last("CreateOpenPGPKey")["request"]["base"];
  EXPECT_EQ(base["primaryAlgorithm"], "PRIMARY_ALGORITHM_ED25519");
  EXPECT_EQ(base["subkeyAlgorithms"], nlohmann::json::array({"SUBKEY_ALGORITHM_CV25519"}));

  QoResult exported = Run({"vault", "openpgp", "export", V + "/open/k"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  CheckArmor(exported.out, "PUBLIC KEY BLOCK");
  std::string imported = Sh("gpg --batch --no-tty --homedir '" + gpg_dir_.string() +
                            "' --import '" + Scratch("k.asc", exported.out) + "'");
  EXPECT_THAT(imported, HasSubstr("imported: 1"));
  std::string listing = Gpg("--with-colons --with-subkey-fingerprints --list-keys");
  auto pub = ColonLines(listing, "pub");
  auto sub = ColonLines(listing, "sub");
  auto fpr = ColonLines(listing, "fpr");
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0][3], "22");
  EXPECT_EQ(pub[0][16], "ed25519");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0][3], "18");
  EXPECT_EQ(sub[0][16], "cv25519");
  QoResult json = Run({"vault", "openpgp", "export", V + "/open/k", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(fpr.size(), 2u);
  EXPECT_EQ(doc["fingerprint"], fpr[0][9]);
  EXPECT_EQ(doc["subkeys"][0]["fingerprint"], fpr[1][9]);
  EXPECT_TRUE(doc["expires"].is_null());

  // The other algorithms, a sign-only key and an expiry.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> keys;  // algorithm, curve or bits
  } cases[] = {
      {"p384",
       {"--alg", "ecdsa-p384", "--subkey-alg", "ecdh-p384", "--subkey-alg", "rsa-3072"},
       {{"19", "nistp384"}, {"18", "nistp384"}, {"1", "3072"}}},
      {"signonly", {"--sign-only"}, {{"22", "ed25519"}}},
      {"expiring", {"--expires", "2028-01-31"}, {{"22", "ed25519"}, {"18", "cv25519"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"vault", "openpgp", "create", V + "/open/" + c.name, "--uid",
                                     "Ana Lima <ana@example.com>"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    QoResult r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    QoResult e = Run({"vault", "openpgp", "export", V + "/open/" + c.name});
    ASSERT_EQ(e.code, 0) << e.err;
    fs::path home = fs::path(tmp_.path()) / ("gpg-" + c.name);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    std::string gpg = "gpg --batch --no-tty --quiet --homedir '" + home.string() + "' ";
    Sh(gpg + "--import '" + Scratch(c.name + ".asc", e.out) + "'");
    std::string list = Sh(gpg + "--with-colons --list-keys");
    auto pubs = ColonLines(list, "pub");
    auto subs = ColonLines(list, "sub");
    ASSERT_EQ(pubs.size(), 1u) << list;
    ASSERT_EQ(subs.size() + 1, c.keys.size()) << list;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      const auto& line = i == 0 ? pubs[0] : subs[i - 1];
      EXPECT_EQ(line[3], c.keys[i].first) << i;
      if (c.keys[i].first == "1") {
        EXPECT_EQ(line[2], c.keys[i].second);
      } else {
        EXPECT_EQ(line[16], c.keys[i].second);
      }
    }
    if (c.name == "expiring") {
      EXPECT_EQ(pubs[0][6], "1832889600");
      QoResult j = Run({"vault", "openpgp", "export", V + "/open/" + c.name, "--output", "json"});
      EXPECT_EQ(nlohmann::json::parse(j.out)["expires"], "2028-01-31T00:00:00Z");
    }
    Sh("gpgconf --homedir '" + home.string() + "' --kill all");
  }
}

TEST_F(OpenPGPFakeTest, MLKEMSubkeysBindAndDecrypt) {
  QoResult made = Run({"vault", "openpgp", "create", V + "/open/pq", "--uid", "Ana <ana@example.com>",
                       "--subkey-alg", "mlkem768-x25519", "--subkey-alg", "cv25519"});
  ASSERT_EQ(made.code, 0) << made.err;
  QoResult json = Run({"vault", "openpgp", "export", V + "/open/pq", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["subkeys"].size(), 2u);
  // The ML-KEM subkey is the one gpg 2.2 does not list.
  QoResult plain = Run({"vault", "openpgp", "export", V + "/open/pq"});
  Gpg("--import '" + Scratch("pq.asc", plain.out) + "' 2>&1", nullptr);
  std::string listing = Gpg("--with-colons --with-subkey-fingerprints --list-keys");
  std::string classical = ColonLines(listing, "fpr").at(1)[9];
  std::string pq;
  for (const auto& s : doc["subkeys"]) {
    if (s["fingerprint"] != classical) pq = s["fingerprint"];
  }
  ASSERT_EQ(pq.size(), 40u);

  QoResult expiry = Run({"vault", "openpgp", "set-expiry", V + "/open/pq", "--expires",
                         "2030-01-01", "--subkey", pq});
  ASSERT_EQ(expiry.code, 0) << expiry.err;
  EXPECT_EQ(expiry.out.rfind("The subkey " + pq + " of " + V + "/open/pq expires ", 0), 0u)
      << expiry.out;

  std::string content = "post-quantum\n";
  nlohmann::json message = Message({{"path", V + "/open/pq"},
                                    {"plaintext_b64", Base64Encode(content)},
                                    {"to", pq}});
  std::string m = File("pq.msg", *Base64Decode(message["message_b64"].get<std::string>()));
  QoResult out = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/open/pq"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, content);
  auto pkesk = Base64Decode(Last("DecryptOpenPGP")["pkesk_b64"].get<std::string>());
  ASSERT_TRUE(pkesk);
  // Old format, two length octets: a version 3 packet of algorithm 35.
  EXPECT_EQ(static_cast<uint8_t>((*pkesk)[0]), 0x85);
  EXPECT_EQ(static_cast<uint8_t>((*pkesk)[3]), 3);
  EXPECT_EQ(static_cast<uint8_t>((*pkesk)[12]), 35);
  EXPECT_EQ(Last("DecryptOpenPGP")["subkey"], pq);
}

TEST_F(OpenPGPFakeTest, SignaturesTheFakeMakes) {
  nlohmann::json key = Keys({{"path", V + "/open/k"}});
  nlohmann::json gated = Keys({{"path", V + "/demo/k"}});
  Gpg("--import '" + Scratch("cert.asc", Secret("open/k")) + "'");
  Gpg("--import '" + Scratch("gcert.asc", Secret("demo/k")) + "'");
  std::string fpr = key["fingerprint"];
  std::string doc = File("doc", "signed at the fake\n");
  QoResult made = Run({"vault", "openpgp", "sign", V + "/open/k", doc});
  ASSERT_EQ(made.code, 0) << made.err;
  CheckArmor(made.out, "SIGNATURE");
  std::string sig = Scratch("doc.asc", made.out);
  std::string verified = Gpg("--status-fd 1 --verify '" + sig + "' '" + doc + "' 2>&1");
  EXPECT_THAT(verified, HasSubstr("Good signature from \"Ana Lima <ana@example.com>\""));
  EXPECT_THAT(verified, HasSubstr("[GNUPG:] VALIDSIG " + fpr));
  // sqop reads the certificate and the signature as they are.
  std::string cert = Scratch("cert.pub", Gpg("--armor --export " + fpr));
  int status = 0;
  std::string sqop = Sh("sqop verify '" + sig + "' '" + cert + "' < '" + doc + "'", &status);
  EXPECT_EQ(status, 0) << sqop;

  // A text signature covers LF and CRLF files alike.
  QoResult text = Run({"vault", "openpgp", "sign", V + "/open/k", doc, "--text"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(Last("SignOpenPGP")["request"]["base"]["sigType"], 1);
  std::string tsig = Scratch("text.asc", text.out);
  Gpg("--verify '" + tsig + "' '" + doc + "'");
  Gpg("--verify '" + tsig + "' '" + Scratch("doc-crlf", "signed at the fake\r\n") + "'");
  QoResult crlf = Run({"vault", "openpgp", "sign", V + "/open/k", File("crlf", "a\r\nb\r\n"), "--text"});
  ASSERT_EQ(crlf.code, 0) << crlf.err;
  Gpg("--verify '" + Scratch("crlf.asc", crlf.out) + "' '" + Scratch("lf", "a\nb\n") + "'");

  // A gated signature: left waiting, approved, printed by ticket watch.
  QoResult waiting = Run({"vault", "openpgp", "sign", V + "/demo/k", doc, "--no-wait"});
  EXPECT_EQ(waiting.code, 75) << waiting.err;
  std::string id = waiting.out.substr(0, waiting.out.find('\n'));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watched = Run({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_THAT(watched.out, StartsWith("-----BEGIN PGP SIGNATURE-----\n"));
  std::string wverified = Gpg("--status-fd 1 --verify '" + Scratch("w.asc", watched.out) + "' '" +
                              doc + "' 2>&1");
  EXPECT_THAT(wverified, HasSubstr("[GNUPG:] VALIDSIG " + std::string(gated["fingerprint"])));

  // qo verifies the fake's signatures with the record's public key.
  QoResult good = Run({"vault", "openpgp", "verify", File("doc.asc", made.out), doc, "--key",
                       V + "/open/k"});
  ASSERT_EQ(good.code, 0) << good.err;
  EXPECT_THAT(good.out, StartsWith("Good signature from Ana Lima <ana@example.com>, made "));
  EXPECT_THAT(good.out, HasSubstr("\nKey fingerprint " + fpr + "\n"));
}

TEST_F(OpenPGPFakeTest, VerifyRefusesRevokedExpiredAndOtherKeys) {
  std::string content = "the document\n";
  std::string doc = File("doc", content);
  Keys({{"path", V + "/open/ok"}});
  // Made while each key was still good: before the revocation, before the
  // expiry.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  struct Case {
    std::string fault;
    int64_t at;
  } cases[] = {{"revoked", now - 30}, {"expired", now - 36 * 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Keys({{"path", V + "/open/" + c.fault}, {"fault", c.fault}});
    std::string sig = *Base64Decode(fake_.Control("POST", "/openpgp/signature",
                                                  {{"path", V + "/open/" + c.fault},
                                                   {"document_b64", Base64Encode(content)},
                                                   {"at", c.at}})["signature_b64"]
                                        .get<std::string>());
    std::string path = File(c.fault + ".sig", sig);
    QoResult r = Run({"vault", "openpgp", "verify", path, doc, "--key", V + "/open/" + c.fault});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("qo: " + path + " is not a good signature of " + doc + " by " +
                                  V + "/open/" + c.fault + ": "));
    EXPECT_THAT(r.err, HasSubstr(c.fault == "revoked" ? "the key is revoked" : "the key expired on"));
    // Encryption to such a key finds no subkey.
    QoResult enc = Run({"vault", "openpgp", "encrypt", doc, "--to", V + "/open/" + c.fault});
    EXPECT_EQ(enc.err, "qo: encrypting to " + V + "/open/" + c.fault +
                           ": starting encryption: the key has no valid encryption subkey\n");
    // Another key's signature is no signature of this one.
    QoResult other = Run({"vault", "openpgp", "verify", path, doc, "--key", V + "/open/ok"});
    EXPECT_EQ(other.code, 1);
    EXPECT_THAT(other.err, StartsWith("qo: " + path + " is not a good signature of "));
  }
  QoResult made = Run({"vault", "openpgp", "create", V + "/open/s", "--uid", "S", "--sign-only"});
  ASSERT_EQ(made.code, 0) << made.err;
  QoResult enc = Run({"vault", "openpgp", "encrypt", doc, "--to", V + "/open/s"});
  EXPECT_EQ(enc.err, "qo: encrypting to " + V +
                         "/open/s: starting encryption: the key has no valid encryption subkey\n");
}

TEST_F(OpenPGPFakeTest, DecryptsGpgMessagesThroughTheUnwrappedSessionKey) {
  Gpg("--passphrase '' --quick-gen-key 'Ana Lima <ana@example.com>' ed25519 sign,cert never");
  std::string fpr = ColonLines(Gpg("--with-colons --list-keys"), "fpr").at(0)[9];
  for (const char* algo : {"cv25519", "nistp256", "nistp384", "nistp521", "rsa4096"}) {
    Gpg(std::string("--passphrase '' --quick-add-key ") + fpr + " " + algo + " encr never");
  }
  std::vector<std::string> subs;
  for (const auto& f : ColonLines(Gpg("--with-colons --with-subkey-fingerprints --list-keys"), "fpr")) {
    subs.push_back(f[9]);
  }
  ASSERT_EQ(subs.size(), 6u);
  std::string secret = Gpg("--armor --pinentry-mode loopback --passphrase '' --export-secret-keys " + fpr);
  nlohmann::json key = Keys({{"path", V + "/open/g"}, {"import", secret}});
  ASSERT_EQ(key["fingerprint"], fpr);
  std::string content = "gpg's message\r\nwith\x01 bytes\n";
  std::string plain = Scratch("plain", content);

  struct Case {
    std::string name, options;
    size_t sub;
  } cases[] = {
      {"cv25519", "", 1},
      {"p256", "", 2},
      {"p384", "", 3},
      {"p521", "", 4},
      {"rsa4096", "", 5},
      {"throw", "--throw-keyids", 1},
      {"zip", "--compress-algo zip", 1},
      {"zlib", "--compress-algo zlib", 1},
      {"bzip2", "--compress-algo bzip2", 1},
      {"aes128", "--cipher-algo AES", 1},
      {"aes192", "--cipher-algo AES192", 1},
      {"3des", "--cipher-algo 3DES", 1},
      {"armored", "--armor", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path msg = fs::path(tmp_.path()) / (c.name + ".gpg");
    Gpg(c.options + " -r " + subs[c.sub] + "! -o '" + msg.string() + "' -e '" + plain + "'");
    std::string bytes = ReadFile(msg);
    std::string m = File(c.name + ".gpg", bytes);
    QoResult out = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/open/g"});
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, content);
    nlohmann::json call = Last("DecryptOpenPGP");
    auto pkesk = Base64Decode(call["pkesk_b64"].get<std::string>());
    ASSERT_TRUE(pkesk);
    if (c.name == "rsa4096") {
      // A body of 256 octets or more: two length octets.
      ASSERT_GT(pkesk->size(), 259u);
      EXPECT_EQ(static_cast<uint8_t>((*pkesk)[0]), 0x85);
      EXPECT_EQ(static_cast<uint8_t>((*pkesk)[1]) << 8 | static_cast<uint8_t>((*pkesk)[2]),
                static_cast<int>(pkesk->size() - 3));
    } else {
      EXPECT_EQ(static_cast<uint8_t>((*pkesk)[0]), 0x84);
    }
    EXPECT_EQ(call["subkey"], subs[c.sub]);
    EXPECT_EQ(call["trailing"], 0);
    // Only the session-key packet went, no octet of the body: its body
    // is the message's first packet's.
    if (c.name != "armored") {
      size_t header = static_cast<uint8_t>((*pkesk)[0]) == 0x85 ? 3 : 2;
      EXPECT_NE(bytes.find(pkesk->substr(header)), std::string::npos);
      EXPECT_LT(bytes.find(pkesk->substr(header)), 4u);
    }
  }

  // To two subkeys in either order: the packet of the first subkey.
  for (std::string order : {"-r " + subs[2] + "! -r " + subs[1] + "!",
                            "-r " + subs[1] + "! -r " + subs[2] + "!"}) {
    fs::path msg = fs::path(tmp_.path()) / "two.gpg";
    fs::remove(msg);
    Gpg(order + " -o '" + msg.string() + "' -e '" + plain + "'");
    QoResult out = Run({"vault", "openpgp", "decrypt", File("two.gpg", ReadFile(msg)), "--key",
                        V + "/open/g"});
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(Last("DecryptOpenPGP")["subkey"], subs[1]);
  }

  // CAST5 is read by no default provider.
  fs::path cast = fs::path(tmp_.path()) / "cast.gpg";
  Gpg("--cipher-algo CAST5 -r " + subs[1] + "! -o '" + cast.string() + "' -e '" + plain + "'");
  std::string m = File("cast.gpg", ReadFile(cast));
  QoResult refused = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/open/g"});
  EXPECT_EQ(refused.err, "qo: decrypting " + m + ": decrypting body: unsupported symmetric algorithm 3\n");
  EXPECT_EQ(refused.out, "");

  // OpenPGP.js reads no Camellia session key: the service's answer is the
  // one gpg shows.
  fs::path camellia = fs::path(tmp_.path()) / "camellia.gpg";
  Gpg("--cipher-algo CAMELLIA256 -r " + subs[1] + "! -o '" + camellia.string() + "' -e '" + plain + "'");
  std::string shown = Gpg("--show-session-key -o /dev/null -d '" + camellia.string() + "' 2>&1");
  std::smatch sk;
  ASSERT_TRUE(std::regex_search(shown, sk, std::regex("session key: '(\\d+):([0-9A-F]+)'"))) << shown;
  EXPECT_EQ(sk[1].str(), "13");
  std::string result = std::string(1, 0x0a) + static_cast<char>(32) + *HexDecode(sk[2].str()) +
                       std::string(1, 0x10) + static_cast<char>(13);
  fake_.Control("POST", "/output", {{"procedure", kUse + "DecryptOpenPGP"},
                                    {"output", Base64Encode(result)}});
  QoResult out = Run({"vault", "openpgp", "decrypt", File("camellia.gpg", ReadFile(camellia)),
                      "--key", V + "/open/g"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, content);
}

TEST_F(OpenPGPFakeTest, SqopKeysImportedIntoTheFake) {
  std::string secret = Sh("sqop generate-key 'Ana Lima <ana@example.com>'");
  ASSERT_THAT(secret, StartsWith("-----BEGIN PGP PRIVATE KEY BLOCK-----\nComment: "));
  std::string key = Scratch("sq.key", secret);
  std::string cert = Scratch("sq.cert", Sh("sqop extract-cert < '" + key + "'"));
  // Kept with sqop's header lines.
  nlohmann::json made = Keys({{"path", V + "/open/sq"}, {"import", secret},
                              {"armor_headers", {"Comment: made by sqop"}}});
  QoResult plain = Run({"vault", "openpgp", "export", V + "/open/sq"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Comment"), std::string::npos);
  QoResult json = Run({"vault", "openpgp", "export", V + "/open/sq", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_THAT(doc["public_key"].get<std::string>(), HasSubstr("\nComment: made by sqop\n"));
  EXPECT_EQ(doc["fingerprint"], made["fingerprint"]);

  // sqop's signing subkey made the signature; qo names the primary key.
  std::string content = "signed by sqop\n";
  std::string file = File("doc", content);
  std::string sig = File("doc.sig", Sh("sqop sign '" + key + "' < '" + file + "'"));
  QoResult good = Run({"vault", "openpgp", "verify", sig, file, "--key", V + "/open/sq"});
  ASSERT_EQ(good.code, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("\nKey fingerprint " + std::string(made["fingerprint"]) + "\n"));

  // sqop's message to the key: the fake unwraps its session-key packet.
  std::string message = File("m.asc", Sh("sqop encrypt '" + cert + "' < '" + file + "'"));
  QoResult out = Run({"vault", "openpgp", "decrypt", message, "--key", V + "/open/sq"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, content);
}

TEST_F(OpenPGPFakeTest, DecryptsTheFakesAEADBodiesAndQosOwnMessages) {
  Keys({{"path", V + "/open/k"}});
  std::string content = "the fake's message\n";
  for (const char* body : {"seipd2", "aead"}) {
    for (const char* mode : {"eax", "ocb", "gcm"}) {
      for (int chunk : {0, 6}) {
        SCOPED_TRACE(std::string(body) + " " + mode + " " + std::to_string(chunk));
        nlohmann::json message = Message({{"path", V + "/open/k"},
                                          {"plaintext_b64", Base64Encode(content)},
                                          {"body", body},
                                          {"mode", mode},
                                          {"chunk", chunk}});
        std::string m = File("m", *Base64Decode(message["message_b64"].get<std::string>()));
        QoResult out = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/open/k"});
        ASSERT_EQ(out.code, 0) << out.err;
        EXPECT_EQ(out.out, content);
      }
    }
  }
  // qo's message to the fake's key: the fake unwraps qo's session-key packet.
  std::string file = File("doc", "to the fake and back\n");
  QoResult enc = Run({"vault", "openpgp", "encrypt", file, "--to", V + "/open/k"});
  ASSERT_EQ(enc.code, 0) << enc.err;
  CheckArmor(enc.out, "MESSAGE");
  QoResult back = Run({"vault", "openpgp", "decrypt", File("enc.asc", enc.out), "--key", V + "/open/k"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "to the fake and back\n");
}

TEST_F(OpenPGPFakeTest, KeptSessionKeysForGpgSqopAndTheTerminal) {
  Keys({{"path", V + "/demo/k"}});
  std::string content = "kept\n";
  nlohmann::json message = Message({{"path", V + "/demo/k"}, {"plaintext_b64", Base64Encode(content)}});
  std::string bytes = *Base64Decode(message["message_b64"].get<std::string>());
  std::string m = File("m", bytes);
  QoResult waiting = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/demo/k", "--no-wait"});
  ASSERT_EQ(waiting.code, 75) << waiting.err;
  std::string id = waiting.out.substr(0, waiting.out.find('\n'));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watched = Run({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(watched.err,
            "This is the message's session key. gpg --override-session-key-fd decrypts the "
            "message with it.\n");
  ASSERT_TRUE(std::regex_match(watched.out, std::regex("9:[0-9A-F]{64}\n"))) << watched.out;
  std::string key_text = watched.out.substr(0, watched.out.size() - 1);
  EXPECT_EQ(key_text, message["session_key"]);
  std::string msg = Scratch("m.gpg", bytes);
  EXPECT_EQ(Gpg("--override-session-key " + key_text + " -d '" + msg + "' 2>/dev/null"), content);
  int status = 0;
  std::string sqop = Sh("sqop decrypt --with-session-key '" + Scratch("sk", key_text) + "' < '" + msg +
                            "' 2>&1",
                        &status);
  EXPECT_EQ(status, 0) << sqop;
  EXPECT_EQ(sqop, content);

  // A plaintext with control characters, under a terminal, is refused and
  // kept; the retry line writes it with no second request.
  nlohmann::json escaped = Message({{"path", V + "/demo/k"},
                                    {"plaintext_b64", Base64Encode("\x1b[31mred\n")}});
  std::string e = File("e", *Base64Decode(escaped["message_b64"].get<std::string>()));
  size_t before = Count("DecryptOpenPGP");
  auto run = PtyRun::Develop({"vault", "openpgp", "decrypt", e, "--key", V + "/demo/k"},
                             {{"HOME", home_.path()}, {"USER", "dev"}, {"QO_STATE_DIR", state_.path()},
                              {"TZ", "UTC"}});
  std::string ticket = TicketOf("DecryptOpenPGP");
  ASSERT_FALSE(ticket.empty());
  fake_.Control("POST", "/tickets/" + ticket + "/approve");
  EXPECT_EQ(run->Wait(), 1);
  std::string screen = run->Screen();
  // An id that begins with "-" is joined to its flag.
  std::string retry = "qo vault openpgp decrypt " + e + " --key " + V + "/demo/k --ticket" +
                      (ticket[0] == '-' ? "=" : " ") + ticket + " --out <file>";
  EXPECT_THAT(screen, HasSubstr("qo: the message holds control characters, so qo does not print "
                                "it on a terminal. The daemon keeps the value: run " +
                                retry + ", or pipe that command"))
      << screen;
  EXPECT_EQ(Count("DecryptOpenPGP"), before + 1);
  QoResult kept = Run({"vault", "openpgp", "decrypt", e, "--key", V + "/demo/k", "--ticket", ticket,
                       "--out", home_.Join("red")});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(ReadFile(home_.Join("red")), "\x1b[31mred\n");
  EXPECT_EQ(Count("DecryptOpenPGP"), before + 1);
  QoResult again = Run({"vault", "openpgp", "decrypt", e, "--key", V + "/demo/k", "--ticket", ticket});
  EXPECT_NE(again.code, 0);
  EXPECT_EQ(again.err, "qo: qo holds no ticket " + ticket +
                          ": it ended and was collected, or another device submitted it\n");

  // The ticket of a denied secret release is no session key.
  QoResult secret = Run({"vault", "secret", "get", V + "/demo/db", "--no-wait"});
  ASSERT_EQ(secret.code, 75) << secret.err;
  std::string denied = secret.out.substr(0, secret.out.find('\n'));
  fake_.Control("POST", "/tickets/" + denied + "/deny", {{"reason", "not today"}});
  QoResult refused = Run({"vault", "openpgp", "decrypt", m, "--key", V + "/demo/k", "--ticket", denied});
  EXPECT_EQ(refused.code, 77) << refused.err;
  EXPECT_THAT(refused.err, StartsWith("qo: request " + denied + " was denied: "));
}

TEST_F(OpenPGPFakeTest, EditsOfTheFakesKeysAsGpgSeesThem) {
  Keys({{"path", V + "/open/k"}});
  QoResult added = Run({"vault", "openpgp", "add-subkey", V + "/open/k", "--alg", "ecdh-p256"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, V + "/open/k has a new ecdh-p256 subkey.\n");
  std::string listing = ImportExport("open/k");
  auto subs = ColonLines(listing, "sub");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1][16], "nistp256");
  std::vector<std::string> fprs;
  for (const auto& f : ColonLines(listing, "fpr")) fprs.push_back(f[9]);
  ASSERT_EQ(fprs.size(), 3u);

  QoResult two = Run({"vault", "openpgp", "revoke-subkey", V + "/open/k"});
  EXPECT_EQ(two.err, "qo: " + V + "/open/k has 2 live subkeys: pick one with --subkey (" + fprs[1] +
                         ", " + fprs[2] + ")\n");
  std::string id = fprs[1].substr(24);
  std::string typed = "0x" + id.substr(0, 8) + " " + id.substr(8);
  for (char& ch : typed) ch = static_cast<char>(tolower(ch));
  QoResult chosen = Run({"vault", "openpgp", "revoke-subkey", V + "/open/k", "--subkey", typed});
  ASSERT_EQ(chosen.code, 0) << chosen.err;
  EXPECT_EQ(chosen.out, "Revoked a subkey of " + V + "/open/k.\n");
  QoResult one = Run({"vault", "openpgp", "revoke-subkey", V + "/open/k", "--cause", "retired"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_FALSE(Last("RevokeOpenPGPSubkey")["request"]["base"].contains("subkeyKeyId"));
  Gpg("--yes --delete-keys " + fprs[0]);
  listing = ImportExport("open/k");
  subs = ColonLines(listing, "sub");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0][1], "r");
  EXPECT_EQ(subs[1][1], "r");

  // User IDs: the last one is kept, another one is revoked.
  QoResult last = Run({"vault", "openpgp", "revoke-uid", V + "/open/k", "Ana Lima <ana@example.com>"});
  EXPECT_EQ(last.err, "qo: " + V + "/open/k: cannot revoke the last valid user ID\n");
  QoResult uid = Run({"vault", "openpgp", "add-uid", V + "/open/k", "Bo <bo@example.com>"});
  ASSERT_EQ(uid.code, 0) << uid.err;
  QoResult primary = Run({"vault", "openpgp", "set-primary-uid", V + "/open/k", "Bo <bo@example.com>"});
  EXPECT_EQ(primary.err, "qo: " + V + "/open/k: the user ID is already the primary\n");
  QoResult revoked = Run({"vault", "openpgp", "revoke-uid", V + "/open/k",
                          "Ana Lima <ana@example.com>", "--cause", "invalid"});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked the user id Ana Lima <ana@example.com> of " + V + "/open/k.\n");
  Gpg("--yes --delete-keys " + fprs[0]);
  listing = ImportExport("open/k");
  bool ana_revoked = false;
  for (const auto& u : ColonLines(listing, "uid")) {
    if (u[9] == "Ana Lima <ana@example.com>") ana_revoked = u[1] == "r";
  }
  EXPECT_TRUE(ana_revoked) << listing;

  // Expiry of the primary key and of a subkey, as gpg reads it.
  QoResult never = Run({"vault", "openpgp", "set-expiry", V + "/open/k", "--expires", "never"});
  ASSERT_EQ(never.code, 0) << never.err;
  EXPECT_EQ(never.out, "The primary key of " + V + "/open/k never expires now.\n");
  Keys({{"path", V + "/open/x"}, {"subkeys", {"cv25519", "rsa-2048"}}});
  QoResult json = Run({"vault", "openpgp", "export", V + "/open/x", "--output", "json"});
  std::string sub = nlohmann::json::parse(json.out)["subkeys"][1]["fingerprint"];
  QoResult expiry = Run({"vault", "openpgp", "set-expiry", V + "/open/x", "--expires", "2030-01-01",
                         "--subkey", sub});
  ASSERT_EQ(expiry.code, 0) << expiry.err;
  EXPECT_EQ(expiry.out.rfind("The subkey " + sub + " of " + V + "/open/x expires ", 0), 0u);
  Gpg("--yes --delete-keys " + fprs[0]);
  listing = ImportExport("open/x");
  subs = ColonLines(listing, "sub");
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1][6], "1893456000");
  EXPECT_EQ(subs[0][6], "");
  QoResult edit_json = Run({"vault", "openpgp", "add-uid", V + "/open/x", "C", "--output", "json"});
  EXPECT_EQ(nlohmann::json::parse(edit_json.out),
            nlohmann::json({{"ref", V + "/open/x"}, {"revision", 3}}));
}

TEST_F(OpenPGPFakeTest, RecordsThatDoNotHoldWhatTheyList) {
  struct Case {
    std::string fault;
    std::vector<std::string> subkeys;
    std::string err;  // after "qo: V/open/<fault>"
  } cases[] = {
      {"swap-binding", {"cv25519", "cv25519"}, ": its subkey binding "},
      {"count", {"cv25519", "cv25519", "cv25519"}, " lists 2 subkeys, and its public key 3\n"},
      {"no-mlkem-material", {"mlkem768-x25519", "cv25519"}, " holds no ML-KEM key for its subkey binding "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    nlohmann::json key = Keys({{"path", V + "/open/" + c.fault}, {"subkeys", c.subkeys},
                               {"fault", c.fault}});
    // The subkey the record's first entry stands for (the ML-KEM one is
    // listed after the classical ones).
    std::string wanted = c.fault == "no-mlkem-material" ? key["subkeys"][1]["fingerprint"]
                                                        : key["subkeys"][0]["fingerprint"];
    size_t before = Count("SetOpenPGPExpiry");
    QoResult r = Run({"vault", "openpgp", "set-expiry", V + "/open/" + c.fault, "--expires", "never",
                      "--subkey", wanted});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("qo: " + V + "/open/" + c.fault + c.err));
    if (c.fault == "swap-binding") {
      EXPECT_THAT(r.err, HasSubstr(" holds subkey " + std::string(key["subkeys"][1]["fingerprint"]) +
                                   ", not " + wanted + ". qo sent no request\n"));
    }
    if (c.fault == "no-mlkem-material") EXPECT_THAT(r.err, HasSubstr(". qo sent no request\n"));
    EXPECT_EQ(Count("SetOpenPGPExpiry"), before);
  }

  Keys({{"path", V + "/open/e"}, {"fault", "empty-public-key"}});
  std::string f = File("f", "x");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"vault", "openpgp", "export", V + "/open/e"},
        {"vault", "openpgp", "encrypt", f, "--to", V + "/open/e"},
        {"vault", "openpgp", "verify", f, f, "--key", V + "/open/e"},
        {"vault", "openpgp", "decrypt", f, "--key", V + "/open/e"},
        {"vault", "openpgp", "revoke-uid", V + "/open/e", "A"}}) {
    QoResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qo: " + V + "/open/e holds no public key\n") << args[2];
  }
  Keys({{"path", V + "/open/x"}, {"fault", "secret-in-public-key"}});
  Keys({{"path", V + "/open/two"}, {"fault", "two-keys"}});
  for (std::vector<std::string> args :
       {std::vector<std::string>{"vault", "openpgp", "export", V + "/open/x"},
        {"vault", "openpgp", "export", V + "/open/x", "--output", "json"}}) {
    QoResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("qo: reading the public key of " + V + "/open/x: "));
    EXPECT_EQ(r.out, "");
  }
  QoResult two = Run({"vault", "openpgp", "export", V + "/open/two", "--output", "json"});
  EXPECT_EQ(two.code, 1);
  EXPECT_THAT(two.err, HasSubstr(": keyring has 2 keys, want 1\n"));
}

}  // namespace
}  // namespace qo::testing
