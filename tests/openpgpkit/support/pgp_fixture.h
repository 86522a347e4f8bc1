// Test keys made with OpenSSL and signed through the kit's signature
// encoders, so that tests can build keys with any user IDs, times and flags;
// and small helpers to run gpg, sqop and node in a throwaway home.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "openpgpkit/pgp/keys.h"

namespace qo::openpgpkit::testing {

struct TestKey {
  crypto::Pkey secret;
  pgp::PublicKey pub;
};

// Signing keys (algorithms 22, 19 on P-256/384/521, 1) and encryption
// subkeys (ECDH on X25519 or a NIST curve, RSA), made at `created`.
TestKey MakeEd25519(uint32_t created);
TestKey MakeECDSA(std::string_view curve, uint32_t created);  // "P-256", ...
TestKey MakeRSA(int bits, uint32_t created, uint8_t algorithm = 1);
TestKey MakeECDH(std::string_view curve, uint32_t created);  // "X25519", "P-256", ...

// A signature subpacket (hashed or not, by where it is put).
std::string Subpacket(uint8_t type, std::string_view data, bool critical = false);
std::string TimeSubpacket(uint8_t type, uint32_t value);  // 2, 3 or 9
std::string IssuerSubpackets(const pgp::PublicKey& key);   // 33 (hashed)

// A whole signature packet by `signer` over `prefix` (what the type covers).
// `hashed` holds the subpackets besides the issuer fingerprint.
std::string SignPacket(const TestKey& signer, uint8_t type, uint8_t hash,
                       std::string_view prefix, std::string_view hashed,
                       std::string_view unhashed = {});

// Framed packets.
std::string PublicKeyPacket(const TestKey& key);
std::string PublicSubkeyPacket(const TestKey& key);
std::string UserIDPacket(std::string_view uid);

// A user ID with a positive self-certification made at `at`.
std::string CertifiedUserID(const TestKey& primary, std::string_view uid, uint32_t at,
                            std::string_view extra_hashed = {});
// A subkey with its binding (key flags `flags`) made at `at`; a signing
// subkey gets its back-signature.
std::string BoundSubkey(const TestKey& primary, const TestKey& subkey, uint32_t at,
                        uint8_t flags, std::string_view extra_hashed = {});

// ---- outside tools ----
struct Ran {
  int status;
  std::string out;
};
Ran ShellStatus(const std::string& command, bool merge = true);
std::string Shell(const std::string& command, bool merge = false);
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view data);
std::vector<std::string> Lines(std::string_view text);

// A throwaway directory with a private GnuPG home.
class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  const std::filesystem::path& Dir() const { return dir_; }
  std::string Gpg() const;  // the command prefix
  // Imports a key and trusts every key.
  void Import(std::string_view key_data);
  // --with-colons listing lines of one kind ("pub", "sub", "fpr", "uid").
  std::vector<std::vector<std::string>> Colons(const std::string& who,
                                               const std::string& kind) const;
  // Makes a key by gpg's quick commands; returns the primary fingerprint.
  std::string QuickKey(const std::string& uid, const std::string& primary,
                       const std::vector<std::string>& subkeys);
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

}  // namespace qo::openpgpkit::testing
