// One OpenPGP operation of the kit per run, for bench/openpgp.sh to time
// beside gpg doing the same (hyperfine, /usr/bin/time):
//   decrypt <message> <session key text "9:HEX">   DecryptMessageBody
//   encrypt <armored key> <file>                   EncryptToKey
//   inspect <armored key>                          InspectTransferableKey
//   certified <count>   prints a key whose user ID carries <count>
//                       certifications by another key
// The output goes to standard output (the plaintext, the armored message,
// the number of user IDs).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/hex.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/inspect.h"
#include "openpgpkit/message.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/buffers.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/keys.h"
#include "openpgpkit/pgp/signature.h"
#include "openpgpkit/sigalgos.h"

namespace {

namespace kit = qo::openpgpkit;
namespace pgp = qo::openpgpkit::pgp;

// The whole file in one read into a buffer of its size.
std::string Slurp(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data;
  data.resize_and_overwrite(static_cast<size_t>(in.tellg()), [&](char* p, size_t n) {
    pgp::AdviseHugePages(p, n);
    in.seekg(0);
    in.read(p, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount());
  });
  return data;
}

// A file mapped read-only.
class Mapped {
 public:
  explicit Mapped(const char* path) {
    int fd = open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    }
    close(fd);
    ok_ = size_ == 0 || data_ != nullptr;
  }
  ~Mapped() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  bool ok() const { return ok_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

int Fail(const std::string& text) {
  std::cerr << "openpgp_bench: " << text << "\n";
  return 1;
}

struct Signer {
  EVP_PKEY* key;
  pgp::PublicKey pub;
};

Signer NewEd25519(uint32_t created) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &n);
  std::string body = {4, static_cast<char>(created >> 24), static_cast<char>(created >> 16),
                      static_cast<char>(created >> 8), static_cast<char>(created), 22,
                      static_cast<char>(pgp::kOIDEd25519.size())};
  body += pgp::kOIDEd25519;
  body += kit::EncodeMPI("\x40" + std::string(reinterpret_cast<char*>(raw), 32));
  return Signer{key, *pgp::ParsePublicKey(body)};
}

std::string Sub(uint8_t type, const std::string& data) {
  return std::string(1, static_cast<char>(data.size() + 1)) + static_cast<char>(type) + data;
}

std::string Certify(const Signer& by, uint8_t type, const std::string& prefix, uint32_t at) {
  std::string t = {static_cast<char>(at >> 24), static_cast<char>(at >> 16),
                   static_cast<char>(at >> 8), static_cast<char>(at)};
  std::string area = Sub(33, "\x04" + by.pub.fingerprint) + Sub(2, t);
  std::string body = {4, static_cast<char>(type), 22, 8, 0, static_cast<char>(area.size())};
  body += area;
  pgp::Signature sig;
  sig.hash_algo = 8;
  sig.hashed = body;
  std::string digest = *pgp::SignatureDigest(sig, prefix, false);
  body += std::string("\x00\x0a", 2) + Sub(16, by.pub.fingerprint.substr(12));
  body += digest.substr(0, 2);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  size_t n = sizeof out;
  EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, by.key, nullptr);
  EVP_DigestSign(ctx, out, &n, reinterpret_cast<const unsigned char*>(digest.data()),
                 digest.size());
  EVP_MD_CTX_free(ctx);
  body += *kit::EncodeEdDSASignature(std::string(reinterpret_cast<char*>(out), 64));
  return pgp::EncodeNewFormatPacket(2, body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: decrypt|encrypt|inspect|certified ...");
  std::string mode = argv[1];
  if (mode == "decrypt" && argc == 4) {
    std::string text = argv[3];
    size_t colon = text.find(':');
    auto key = qo::HexDecode(text.substr(colon + 1));
    if (colon == std::string::npos || !key) return Fail("bad session key text");
    kit::SessionKey session{kit::SecureString(*key), static_cast<uint8_t>(std::stoi(text))};
    // The file mapped as it lies in the page cache, as gpg reads it without
    // a copy of its own; an armored one is decoded first.
    Mapped file(argv[2]);
    if (!file.ok()) return Fail("cannot map " + std::string(argv[2]));
    std::string dearmored;
    std::string_view message = file.view();
    std::string_view start = message.substr(0, 64);
    if (start.find("-----BEGIN PGP") != std::string_view::npos) {
      auto decoded = kit::DearmorMessage(message);
      if (!decoded) return Fail(decoded.error().Text());
      dearmored = std::move(*decoded);
      message = dearmored;
    }
    auto plain = kit::DecryptMessageBody(message, session);
    if (!plain) return Fail(plain.error().Text());
    fwrite(plain->data(), 1, plain->size(), stdout);
    return 0;
  }
  if (mode == "encrypt" && argc == 4) {
    auto message = kit::EncryptToKey(Slurp(argv[2]), Slurp(argv[3]));
    if (!message) return Fail(message.error().Text());
    fwrite(message->data(), 1, message->size(), stdout);
    fputc('\n', stdout);
    return 0;
  }
  if (mode == "inspect") {
    auto info = kit::InspectTransferableKey(Slurp(argv[2]));
    if (!info) return Fail(info.error().Text());
    printf("%zu\n", info->identities.size());
    return 0;
  }
  if (mode == "certified") {
    int count = std::stoi(argv[2]);
    uint32_t now = static_cast<uint32_t>(time(nullptr)) - 86400;
    Signer key = NewEd25519(now - 10);
    Signer other = NewEd25519(now - 10);
    std::string uid = "Ana Lima <ana@example.com>";
    std::string prefix = pgp::UserIDPrefix(key.pub, uid);
    std::string out = pgp::EncodeNewFormatPacket(6, key.pub.body) +
                      pgp::EncodeNewFormatPacket(13, uid) + Certify(key, 0x13, prefix, now);
    for (int i = 0; i < count; ++i) out += Certify(other, 0x10, prefix, now + 1 + i % 3600);
    fputs(kit::ArmorBlock("PGP PUBLIC KEY BLOCK", out)->c_str(), stdout);
    return 0;
  }
  return Fail("unknown mode " + mode);
}
