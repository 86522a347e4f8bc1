#include "openpgpkit/support/pgp_fixture.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/sigalgos.h"

namespace qo::openpgpkit::testing {

namespace fs = std::filesystem;

namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

crypto::Pkey Generate(const char* name, const char* group = nullptr, int bits = 0) {
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1);
  if (group) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(group), 0),
        OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params), 1);
  }
  if (bits) EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
  return crypto::Pkey(key);
}

std::string RawPublic(const crypto::Pkey& key) {
  unsigned char buf[64];
  size_t n = sizeof buf;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), buf, &n), 1);
  return std::string(reinterpret_cast<char*>(buf), n);
}

std::string EncodedPoint(const crypto::Pkey& key) {
  size_t n = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr,
                                  0, &n);
  std::string out(n, '\0');
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                  reinterpret_cast<unsigned char*>(out.data()), n, &n);
  return out;
}

std::string BN(const crypto::Pkey& key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), name, &bn), 1);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string_view OIDOf(std::string_view curve) {
  if (curve == "P-256") return pgp::kOIDP256;
  if (curve == "P-384") return pgp::kOIDP384;
  if (curve == "P-521") return pgp::kOIDP521;
  return pgp::kOIDCurve25519;
}

const char* GroupOf(std::string_view curve) {
  if (curve == "P-256") return "P-256";
  if (curve == "P-384") return "P-384";
  return "P-521";
}

TestKey Finish(crypto::Pkey secret, std::string body) {
  auto pub = pgp::ParsePublicKey(body);
  if (!pub) {
    ADD_FAILURE() << pub.error().Text();
    return TestKey{};
  }
  return TestKey{std::move(secret), std::move(*pub)};
}

std::string Head(uint32_t created, uint8_t algorithm) {
  std::string body(1, 4);
  PutU32(body, created);
  body.push_back(static_cast<char>(algorithm));
  return body;
}

std::string CurveFields(std::string_view oid, std::string_view point) {
  std::string out(1, static_cast<char>(oid.size()));
  out.append(oid);
  out.append(EncodeMPI(point));
  return out;
}

std::string SignRaw(const TestKey& signer, uint8_t hash, const std::string& digest) {
  const unsigned char* d = reinterpret_cast<const unsigned char*>(digest.data());
  std::string out;
  if (signer.pub.algorithm == pgp::kAlgoEdDSALegacy) {
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t n = 64;
    out.resize(64);
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                    signer.secret.get(), nullptr),
              1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, d,
                             digest.size()),
              1);
    return out;
  }
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(signer.secret.get(), nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  if (signer.pub.algorithm == pgp::kAlgoRSA || signer.pub.algorithm == pgp::kAlgoRSASignOnly) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(
        ctx.get(), EVP_get_digestbyname(std::string(pgp::HashName(hash)).c_str()));
  }
  size_t n = 0;
  EVP_PKEY_sign(ctx.get(), nullptr, &n, d, digest.size());
  out.resize(n);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, d,
                          digest.size()),
            1);
  out.resize(n);
  return out;
}

}  // namespace

TestKey MakeEd25519(uint32_t created) {
  crypto::Pkey key = Generate("ED25519");
  return Finish(key, Head(created, pgp::kAlgoEdDSALegacy) +
                         CurveFields(pgp::kOIDEd25519, "\x40" + RawPublic(key)));
}

TestKey MakeECDSA(std::string_view curve, uint32_t created) {
  crypto::Pkey key = Generate("EC", GroupOf(curve));
  return Finish(key, Head(created, pgp::kAlgoECDSA) + CurveFields(OIDOf(curve), EncodedPoint(key)));
}

TestKey MakeRSA(int bits, uint32_t created, uint8_t algorithm) {
  crypto::Pkey key = Generate("RSA", nullptr, bits);
  return Finish(key, Head(created, algorithm) + EncodeMPI(BN(key, OSSL_PKEY_PARAM_RSA_N)) +
                         EncodeMPI(BN(key, OSSL_PKEY_PARAM_RSA_E)));
}

TestKey MakeECDH(std::string_view curve, uint32_t created) {
  std::string body = Head(created, pgp::kAlgoECDH);
  crypto::Pkey key;
  std::string kdf;
  if (curve == "X25519") {
    key = Generate("X25519");
    body += CurveFields(pgp::kOIDCurve25519, "\x40" + RawPublic(key));
    kdf = {3, 1, 8, 7};
  } else {
    key = Generate("EC", GroupOf(curve));
    body += CurveFields(OIDOf(curve), EncodedPoint(key));
    kdf = curve == "P-256" ? std::string{3, 1, 8, 7}
          : curve == "P-384" ? std::string{3, 1, 9, 8}
                             : std::string{3, 1, 10, 9};
  }
  return Finish(key, body + kdf);
}

std::string Subpacket(uint8_t type, std::string_view data, bool critical) {
  std::string out;
  size_t n = data.size() + 1;
  if (n < 192) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(((n - 192) >> 8) + 192));
    out.push_back(static_cast<char>((n - 192) & 0xFF));
  }
  out.push_back(static_cast<char>(type | (critical ? 0x80 : 0)));
  out.append(data);
  return out;
}

std::string TimeSubpacket(uint8_t type, uint32_t value) {
  std::string v;
  PutU32(v, value);
  return Subpacket(type, v);
}

std::string IssuerSubpackets(const pgp::PublicKey& key) {
  return Subpacket(33, "\x04" + key.fingerprint);
}

std::string SignPacket(const TestKey& signer, uint8_t type, uint8_t hash,
                       std::string_view prefix, std::string_view hashed,
                       std::string_view unhashed) {
  std::string area = IssuerSubpackets(signer.pub) + std::string(hashed);
  std::string body = {4, static_cast<char>(type), static_cast<char>(signer.pub.algorithm),
                      static_cast<char>(hash), static_cast<char>(area.size() >> 8),
                      static_cast<char>(area.size())};
  body += area;
  pgp::Signature sig;
  sig.hash_algo = hash;
  sig.hashed = body;
  auto digest = pgp::SignatureDigest(sig, prefix, true);
  EXPECT_TRUE(digest.has_value());
  std::string issuer;
  for (int i = 12; i < 20; ++i) issuer.push_back(signer.pub.fingerprint[i]);
  std::string un = Subpacket(16, issuer) + std::string(unhashed);
  body.push_back(static_cast<char>(un.size() >> 8));
  body.push_back(static_cast<char>(un.size()));
  body += un;
  body += digest->substr(0, 2);
  std::string raw = SignRaw(signer, hash, *digest);
  auto fields = SignatureAlgos().at(signer.pub.algorithm == 3 ? 1 : signer.pub.algorithm)
                    .encode_sig(raw);
  EXPECT_TRUE(fields.has_value());
  body += *fields;
  return pgp::EncodeNewFormatPacket(pgp::kTagSignature, body);
}

std::string PublicKeyPacket(const TestKey& key) {
  return pgp::EncodeNewFormatPacket(pgp::kTagPublicKey, key.pub.body);
}
std::string PublicSubkeyPacket(const TestKey& key) {
  return pgp::EncodeNewFormatPacket(pgp::kTagPublicSubkey, key.pub.body);
}
std::string UserIDPacket(std::string_view uid) {
  return pgp::EncodeNewFormatPacket(pgp::kTagUserID, uid);
}

// The hash gpg asks of a key: at least as long as an ECDSA curve's order.
uint8_t HashFor(const TestKey& key) {
  if (key.pub.oid == pgp::kOIDP384) return pgp::kHashSHA384;
  if (key.pub.oid == pgp::kOIDP521) return pgp::kHashSHA512;
  return pgp::kHashSHA256;
}

std::string CertifiedUserID(const TestKey& primary, std::string_view uid, uint32_t at,
                            std::string_view extra_hashed) {
  std::string hashed = TimeSubpacket(2, at) + Subpacket(27, "\x03") +
                       Subpacket(11, "\x09\x08\x07") + std::string(extra_hashed);
  return UserIDPacket(uid) + SignPacket(primary, pgp::kSigPositiveCert, HashFor(primary),
                                        pgp::UserIDPrefix(primary.pub, uid), hashed);
}

std::string BoundSubkey(const TestKey& primary, const TestKey& subkey, uint32_t at,
                        uint8_t flags, std::string_view extra_hashed) {
  std::string prefix = pgp::SubkeyPrefix(primary.pub, subkey.pub);
  std::string hashed = TimeSubpacket(2, at) + Subpacket(27, std::string(1, flags)) +
                       std::string(extra_hashed);
  if (flags & pgp::kKeyFlagSign) {
    std::string back = SignPacket(subkey, pgp::kSigPrimaryKeyBinding, HashFor(subkey),
                                  prefix, TimeSubpacket(2, at));
    auto split = pgp::PacketReader(back).Next();
    hashed += Subpacket(32, split->body);
  }
  return PublicSubkeyPacket(subkey) +
         SignPacket(primary, pgp::kSigSubkeyBinding, HashFor(primary), prefix, hashed);
}

Ran ShellStatus(const std::string& command, bool merge) {
  FILE* p = popen((merge ? command + " 2>&1" : command).c_str(), "r");
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  return {pclose(p), out};
}

std::string Shell(const std::string& command, bool merge) {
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

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

GpgHome::GpgHome() {
  char tmpl[] = "/tmp/qo-pgp-XXXXXX";
  dir_ = fs::path(mkdtemp(tmpl));
  fs::create_directory(dir_ / "gnupg");
  fs::permissions(dir_ / "gnupg", fs::perms::owner_all);
}

GpgHome::~GpgHome() {
  ShellStatus("gpgconf --homedir '" + (dir_ / "gnupg").string() + "' --kill all");
  fs::remove_all(dir_);
}

std::string GpgHome::Gpg() const {
  return "gpg --batch --no-tty --quiet --trust-model always --homedir '" +
         (dir_ / "gnupg").string() + "'";
}

void GpgHome::Import(std::string_view key_data) {
  fs::path file = dir_ / "import.key";
  WriteFile(file, key_data);
  Shell(Gpg() + " --import '" + file.string() + "'", true);
}

std::vector<std::vector<std::string>> GpgHome::Colons(const std::string& who,
                                                      const std::string& kind) const {
  std::string listing = Shell(Gpg() + " --with-colons --with-subkey-fingerprints "
                                      "--fixed-list-mode --list-keys '" + who + "'");
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (!fields.empty() && fields[0] == kind) out.push_back(fields);
  }
  return out;
}

std::string GpgHome::QuickKey(const std::string& uid, const std::string& primary,
                              const std::vector<std::string>& subkeys) {
  Shell(Gpg() + " --passphrase '' --quick-gen-key '" + uid + "' " + primary +
        " sign,cert never", true);
  std::string fpr = Colons(uid, "fpr").at(0).at(9);
  for (const std::string& sub : subkeys) {
    std::string usage = sub.starts_with("ed") || sub.starts_with("nistp") && sub.ends_with("-sign")
                            ? "sign"
                            : "encr";
    std::string algo = sub.ends_with("-sign") ? sub.substr(0, sub.size() - 5) : sub;
    Shell(Gpg() + " --passphrase '' --quick-add-key " + fpr + " " + algo + " " + usage +
          " never", true);
  }
  return fpr;
}

}  // namespace qo::openpgpkit::testing
