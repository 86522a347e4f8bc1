// Readers of the values that use functions release: each decodes the output
// bytes of a request and gives what the commands and the ticket printers
// show. The printers only format what these give. A result that holds
// nothing is refused rather than shown as an empty signature or certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "crx3/crx3.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::vaultuse {

// A signing result that holds no signature.
inline constexpr std::string_view kNoSignature = "the server released no signature";

// "quellora.rawsign/sign": the signature bytes.
Result<std::string> RawSignature(std::string_view output);

struct KeySignature {
  std::string key_id;     // lower-case hex
  std::string signature;  // standard base64
};
// "quellora.rawsign/sign-multi": one entry per result, in result order.
Result<std::vector<KeySignature>> MultiSignatures(std::string_view output);

enum class Chain { kBitcoin, kEthereum, kSolana };
// The chain of a wallet sign function: "quellora.bitcoin/sign" Bitcoin,
// "quellora.ethereum/sign" Ethereum, any other Solana.
Chain ChainOfFunction(std::string_view function);

struct WalletSignature {
  std::string key;   // "signed_psbt", "signed_envelope", "signed_transaction"
                     // or "signature"
  std::string text;  // what is printed
  std::optional<std::string> signed_transaction;  // its raw bytes
};
Result<WalletSignature> ReadWalletSignature(Chain chain,
                                            std::string_view output);

// Base58 with the Bitcoin alphabet.
std::string Base58(std::string_view bytes);

// A signing result's certificates as concatenated "CERTIFICATE" PEM blocks:
// certificate_der and chain_der, or, without certificate_der, the
// CERTIFICATE blocks of pem_bundle.
Result<std::string> CertificatePEM(std::string_view output);

// A released OpenPGP session key. Its key and text are wiped when it goes.
struct SessionKey {
  uint32_t sym_algo = 0;
  std::string key;
  std::string text;  // decimal algorithm, ":", upper-case hex of the key

  SessionKey() = default;
  SessionKey(SessionKey&&) noexcept = default;
  SessionKey& operator=(SessionKey&&) noexcept = default;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();
};
Result<SessionKey> ReadSessionKey(std::string_view output);

struct SSHCertificate {
  std::string certificate;  // trimmed of surrounding white space
  std::string authority_public_key;
};
Result<SSHCertificate> ReadSSHCertificate(std::string_view output);

Result<::quellora::enclaveservices::connectedapp::v1::SignInAppResult>
ReadSignIn(std::string_view output);

struct TOTPCode {
  std::string code;
  Time valid_from;
  Time valid_until;
};
Result<std::vector<TOTPCode>> ReadTOTPCodes(std::string_view output);
// The first code whose window holds now: from valid_from, before
// valid_until.
Result<const TOTPCode*> CurrentCode(const std::vector<TOTPCode>& codes,
                                    Time now);

struct CRXResult {
  std::string prefix;
  std::string extension_id;
};
// A CRX3 signing result, checked against the signer's key and the digest
// that was sent: its prefix must be a header that signs this archive with
// that key, and its extension id that of the key. `display` names the
// signer in the refusal.
Result<CRXResult> ReadCRXResult(std::string_view output,
                                std::string_view spki_der,
                                const crx3::Digest& signed_data_digest,
                                std::string_view display);

// An enclave image signature as r||s, checked as ES384 over `tbs` with the
// key of the record's signing certificate (DER).
Result<std::string> ReadEIFSignature(std::string_view output,
                                     std::string_view certificate_der,
                                     std::string_view tbs,
                                     std::string_view display);

}  // namespace qo::vaultuse
