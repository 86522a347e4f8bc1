#include "ssh/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "crypto/nist.h"
#include "ssh/cert.h"
#include "ssh/signature.h"
#include "ssh/support/shell.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

using sshtest::Quote;
using sshtest::ReadFile;
using sshtest::Sh;
using sshtest::TempDir;
using ::testing::HasSubstr;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A new key file made by ssh-keygen; returns the public line.
std::string Keygen(const TempDir& dir, const std::string& name,
                   const std::string& args) {
  std::string path = dir / name;
  sshtest::ShellResult made = Sh("ssh-keygen -q -N '' -C " + Quote(name) +
                                 " " + args + " -f " + Quote(path) + " 2>&1");
  EXPECT_EQ(made.exit_code, 0) << made.output;
  return Trim(ReadFile(path + ".pub"));
}

std::string KeygenFingerprint(const std::string& path) {
  sshtest::ShellResult out = Sh("ssh-keygen -lf " + Quote(path) + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  // "<bits> SHA256:... <comment> (<TYPE>)"
  size_t start = out.output.find(' ') + 1;
  return out.output.substr(start, out.output.find(' ', start) - start);
}

TEST(SshToolsTest, ToolsAreInstalled) {
  // scripts/setup installs openssh-client; these tests need it.
  ASSERT_TRUE(sshtest::Have("ssh-keygen"));
}

TEST(WireTest, MpintsAsRfc4251WritesThem) {
  struct Case {
    std::string magnitude;
    std::string wire;
  };
  const Case cases[] = {
      {"", std::string("\0\0\0\0", 4)},
      {std::string("\0\0", 2), std::string("\0\0\0\0", 4)},
      {"\x09\xa3\x78\xf9\xb2\xe3\x32\xa7",
       std::string("\0\0\0\x08\x09\xa3\x78\xf9\xb2\xe3\x32\xa7", 12)},
      {"\x80", std::string("\0\0\0\x02\0\x80", 6)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Writer().Mpint(c.magnitude).Bytes(), c.wire);
    ByteReader r(c.wire);
    std::string_view back;
    ASSERT_TRUE(ReadMpint(r, &back));
    std::string want = c.magnitude;
    while (!want.empty() && want[0] == '\0') want.erase(0, 1);
    EXPECT_EQ(back, want);
  }
  // Negative, padded without need, or cut short: refused.
  for (std::string bad : {std::string("\0\0\0\x01\x80", 5),
                          std::string("\0\0\0\x02\0\x01", 6),
                          std::string("\0\0\0\x01", 4),
                          std::string("\xff\xff\xff\xff\x01", 5)}) {
    ByteReader r(bad);
    std::string_view out;
    EXPECT_FALSE(ReadMpint(r, &out));
  }
}

TEST(KeysTest, KeyLinesAndFingerprintsMatchSshKeygen) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string args;
    std::string type;
  };
  const Case cases[] = {
      {"ed", "-t ed25519", "ssh-ed25519"},
      {"p256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
      {"p384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
      {"p521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
      {"rsa", "-t rsa -b 2048", "ssh-rsa"},
  };
  for (const Case& c : cases) {
    std::string line = Keygen(dir, c.name, c.args);
    Result<AuthorizedKey> parsed = ParseAuthorizedKey(line + "\n");
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->comment, c.name);
    ASSERT_TRUE(parsed->key);
    EXPECT_EQ(parsed->key->type, c.type);
    EXPECT_EQ(Fingerprint(parsed->blob),
              KeygenFingerprint(dir / (c.name + ".pub")))
        << c.name;
    EXPECT_EQ(AuthorizedKeyLine(parsed->blob, c.name), line);
    if (c.type.starts_with("ecdsa")) {
      EXPECT_EQ(parsed->key->point[0], 0x04);
      EXPECT_EQ(parsed->key->curve, c.type.substr(11));
    }
    if (c.type == "ssh-rsa") {
      EXPECT_EQ(parsed->key->rsa_n.size(), 256u);
    }
  }
}

TEST(KeysTest, LinesWithOptionsAndBadLines) {
  TempDir dir;
  std::string line = Keygen(dir, "ed", "-t ed25519");
  Result<AuthorizedKey> with_options = ParseAuthorizedKey(
      "command=\"echo a b\",no-pty " + line);
  ASSERT_TRUE(with_options) << with_options.error().Text();
  EXPECT_EQ(with_options->options, "command=\"echo a b\",no-pty");
  EXPECT_EQ(with_options->type, "ssh-ed25519");

  std::string blob64 = line.substr(line.find(' ') + 1);
  blob64 = blob64.substr(0, blob64.find(' '));
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"", "the line is empty"},
      {"ssh-ed25519", "no key type and key"},
      {"ssh-ed25519 !!!!", "not base64"},
      {"ecdsa-sha2-nistp256 " + blob64, "the key says it is ssh-ed25519"},
      {"ssh-ed25519 " + blob64.substr(0, 40), "parsing the key line"},
      {"ssh-ed25519-cert-v01@openssh.com " + blob64, "the key says it is"},
  };
  for (const Case& c : cases) {
    Result<AuthorizedKey> parsed = ParseAuthorizedKey(c.line);
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.error)) << c.line;
    EXPECT_THAT(parsed.error().Text(), HasSubstr("parsing the key line: "));
  }
}

TEST(KeysTest, MalformedBlobs) {
  auto key = [](std::string type, std::string body) {
    return Writer().String(type).Raw(body).Take();
  };
  const std::string cases[] = {
      "",
      std::string("\0\0\0\0", 4),
      key("ssh-ed25519", Writer().String(std::string(31, 'k')).Take()),
      key("ssh-ed25519", Writer().String(std::string(32, 'k')).Take() + "x"),
      key("ecdsa-sha2-nistp256",
          Writer().String("nistp384").String(std::string(65, '\x04')).Take()),
      key("ecdsa-sha2-nistp256",
          Writer().String("nistp256").String(std::string(64, '\x04')).Take()),
      key("ssh-rsa", Writer().Mpint("\x01").Take()),
      key("ssh-ed25519-cert-v01@openssh.com", ""),
  };
  for (const std::string& blob : cases) {
    EXPECT_FALSE(ParsePublicKey(blob)) << blob.size();
  }
  // Other types are kept as opaque blobs.
  Result<PublicKey> other = ParsePublicKey(key("ssh-foo", "anything"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->type, "ssh-foo");
}

// The DN fields of `ssh-keygen -L` for a certificate file.
std::string KeygenList(const std::string& path) {
  sshtest::ShellResult out = Sh("TZ=UTC ssh-keygen -L -f " + Quote(path) + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  return out.output;
}

TEST(CertTest, ReadsSshKeygenCertificates) {
  TempDir dir;
  Keygen(dir, "ca", "-t ed25519");
  Keygen(dir, "user", "-t ecdsa -b 256");
  sshtest::ShellResult signed_ = Sh(
      "TZ=UTC ssh-keygen -q -s " + Quote(dir / "ca") +
      " -I 'key id' -n alice,bob -z 42 -V 20260101000000:20260102000000"
      " -O force-command=ls -O no-pty " +
      Quote(dir / "user.pub") + " 2>&1");
  ASSERT_EQ(signed_.exit_code, 0) << signed_.output;
  std::string line = Trim(ReadFile(dir / "user-cert.pub"));
  Result<AuthorizedKey> parsed = ParseAuthorizedKey(line);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_FALSE(parsed->key);
  Result<Certificate> cert = ParseCertificate(parsed->blob);
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_EQ(cert->type, "ecdsa-sha2-nistp256-cert-v01@openssh.com");
  EXPECT_EQ(cert->serial, 42u);
  EXPECT_EQ(cert->cert_type, kUserCert);
  EXPECT_EQ(cert->key_id, "key id");
  EXPECT_THAT(cert->principals, ::testing::ElementsAre("alice", "bob"));
  EXPECT_EQ(cert->valid_after, 1767225600u);
  EXPECT_EQ(cert->valid_before, 1767312000u);
  ASSERT_EQ(cert->critical_options.size(), 1u);
  EXPECT_EQ(cert->critical_options[0].first, "force-command");
  EXPECT_EQ(cert->critical_options[0].second, Writer().String("ls").Bytes());
  std::vector<std::string> extensions;
  for (const auto& [name, data] : cert->extensions) extensions.push_back(name);
  EXPECT_THAT(extensions, ::testing::Contains("permit-port-forwarding"));
  EXPECT_THAT(extensions, ::testing::Not(::testing::Contains("permit-pty")));
  // The certified key is the user's key; the CA is the ca key.
  std::string user = Trim(ReadFile(dir / "user.pub"));
  EXPECT_EQ(Fingerprint(cert->key.blob), KeygenFingerprint(dir / "user.pub"));
  EXPECT_EQ(Fingerprint(cert->signature_key), KeygenFingerprint(dir / "ca.pub"));
  std::string listed = KeygenList(dir / "user-cert.pub");
  EXPECT_THAT(listed, HasSubstr("Signing CA: ED25519 " +
                                Fingerprint(cert->signature_key)));
  // The signature checks over the signed part; any change breaks it.
  Result<PublicKey> ca = ParsePublicKey(cert->signature_key);
  ASSERT_TRUE(ca);
  std::string signed_part = CertSignedPart(*cert);
  EXPECT_EQ(parsed->blob.substr(0, signed_part.size()), signed_part);
  EXPECT_TRUE(Verify(*ca, signed_part, cert->signature));
  signed_part[signed_part.size() / 2] ^= 1;
  EXPECT_FALSE(Verify(*ca, signed_part, cert->signature));
  // Encoding the parsed fields gives the same blob.
  Certificate copy = *cert;
  copy.blob.clear();
  EncodeCertificate(copy);
  EXPECT_EQ(copy.blob, parsed->blob);

  // A host certificate of an RSA key.
  Keygen(dir, "host", "-t rsa -b 2048");
  ASSERT_EQ(Sh("ssh-keygen -q -s " + Quote(dir / "ca") +
               " -h -I h -n 127.0.0.1 " + Quote(dir / "host.pub"))
                .exit_code,
            0);
  Result<AuthorizedKey> host =
      ParseAuthorizedKey(ReadFile(dir / "host-cert.pub"));
  ASSERT_TRUE(host) << host.error().Text();
  Result<Certificate> host_cert = ParseCertificate(host->blob);
  ASSERT_TRUE(host_cert);
  EXPECT_EQ(host_cert->cert_type, kHostCert);
  EXPECT_EQ(host_cert->valid_before, kCertForever);
  EXPECT_EQ(host_cert->key.type, "ssh-rsa");
}

crypto::Pkey NewKey(std::string_view type) {
  if (type == "ed25519") {
    return crypto::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  crypto::NistCurve curve = type == "p256"   ? crypto::NistCurve::kP256
                            : type == "p384" ? crypto::NistCurve::kP384
                                             : crypto::NistCurve::kP521;
  return *crypto::EcGenerateKey(curve, crypto::SystemRandom());
}

TEST(CertTest, SshKeygenReadsOurCertificates) {
  TempDir dir;
  for (std::string_view ca_type : {"ed25519", "p256", "p521"}) {
    Result<std::shared_ptr<Signer>> ca = NewPkeySigner(NewKey(ca_type));
    Result<std::shared_ptr<Signer>> user = NewPkeySigner(NewKey("p256"));
    ASSERT_TRUE(ca && user);
    Certificate cert;
    cert.type = CertTypeFor(BlobType((*user)->PublicBlob()));
    cert.nonce = std::string(32, 'n');
    cert.key = *ParsePublicKey((*user)->PublicBlob());
    cert.serial = 7;
    cert.key_id = "qo test";
    cert.principals = {"dev@example.test"};
    cert.valid_after = 1767225600;
    cert.valid_before = 1767225600 + 8 * 3600;
    cert.extensions = {{"permit-pty", ""}};
    cert.signature_key = (*ca)->PublicBlob();
    Result<std::string> sig = (*ca)->Sign(CertSignedPart(cert), 0);
    ASSERT_TRUE(sig) << sig.error().Text();
    cert.signature = *sig;
    EncodeCertificate(cert);
    std::string path = dir / "cert.pub";
    sshtest::WriteFile(path, AuthorizedKeyLine(cert.blob, "c") + "\n");
    std::string listed = KeygenList(path);
    EXPECT_THAT(listed, HasSubstr("user certificate"));
    EXPECT_THAT(listed, HasSubstr("Key ID: \"qo test\""));
    EXPECT_THAT(listed, HasSubstr("dev@example.test"));
    EXPECT_THAT(listed, HasSubstr("from 2026-01-01T00:00:00 to 2026-01-01T08:00:00"));
    EXPECT_THAT(listed, HasSubstr(Fingerprint(cert.signature_key)));
    EXPECT_THAT(listed, HasSubstr("permit-pty"));
    Result<Certificate> back = ParseCertificate(cert.blob);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->principals, cert.principals);
  }
}

TEST(CertTest, MalformedCertificates) {
  Result<std::shared_ptr<Signer>> user = NewPkeySigner(NewKey("p256"));
  ASSERT_TRUE(user);
  Certificate cert;
  cert.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
  cert.key = *ParsePublicKey((*user)->PublicBlob());
  cert.signature_key = (*user)->PublicBlob();
  cert.signature = "s";
  EncodeCertificate(cert);
  ASSERT_TRUE(ParseCertificate(cert.blob));
  struct Case {
    std::string blob;
    std::string error;
  };
  Certificate bad_type = cert;
  bad_type.cert_type = 3;
  EncodeCertificate(bad_type);
  Certificate bad_names = cert;
  bad_names.principals = {"a"};
  EncodeCertificate(bad_names);
  std::string names_cut = bad_names.blob;
  // The principals field holds string("a"): make its inner length too long.
  size_t at = names_cut.find(std::string("\0\0\0\x01" "a", 5));
  ASSERT_NE(at, std::string::npos);
  names_cut[at + 3] = 2;
  const Case cases[] = {
      {cert.blob + "x", "bytes after its signature"},
      {cert.blob.substr(0, cert.blob.size() - 3), "cut short"},
      {Writer().String("ssh-ed25519").Take(), "not a certificate type"},
      {Writer().String("ssh-dss-cert-v01@openssh.com").String("n").Take(),
       "which qo does not read"},
      {bad_type.blob, "unknown type 3"},
      {names_cut, "principals are malformed"},
  };
  for (const Case& c : cases) {
    Result<Certificate> parsed = ParseCertificate(c.blob);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.error));
  }
}

TEST(SignatureTest, SignersMakeSignaturesThatVerify) {
  for (std::string_view type : {"ed25519", "p256", "p384", "p521"}) {
    Result<std::shared_ptr<Signer>> signer = NewPkeySigner(NewKey(type));
    ASSERT_TRUE(signer) << type;
    Result<PublicKey> key = ParsePublicKey((*signer)->PublicBlob());
    ASSERT_TRUE(key);
    Result<std::string> sig = (*signer)->Sign("data", 0);
    ASSERT_TRUE(sig);
    EXPECT_EQ(BlobType(*sig), key->type);
    EXPECT_TRUE(Verify(*key, "data", *sig)) << type;
    EXPECT_FALSE(Verify(*key, "datA", *sig)) << type;
  }
  EXPECT_FALSE(EcdsaSignatureFromDer("ssh-ed25519", "x"));
  EXPECT_FALSE(EcdsaSignatureFromDer("ecdsa-sha2-nistp256", "not der"));
}

}  // namespace
}  // namespace qo::ssh
