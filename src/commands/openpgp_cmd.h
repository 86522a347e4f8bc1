// qo vault openpgp: what the OpenPGP commands share (algorithm and expiry
// words, loading and inspecting a key record, fingerprints, re-armoring, the
// writer of results) and the printers of released signatures and session
// keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "openpgpkit/inspect.h"
#include "quellora/enclaveservices/openpgp/v1/create_key.pb.h"
#include "quellora/openpgp/v1/primary_algorithm.pb.h"
#include "quellora/openpgp/v1/subkey_algorithm.pb.h"
#include "vault/vault.h"

namespace qo::commands {

namespace pgpv1 = ::quellora::openpgp::v1;
namespace pgpsvc = ::quellora::enclaveservices::openpgp::v1;

inline constexpr std::string_view kOpenPGPKeyKind = "openpgp-key";

Result<pgpv1::PrimaryAlgorithm> ParsePrimaryAlgorithm(std::string_view word);
// `flag` is "subkey-alg" or "alg".
Result<pgpv1::SubkeyAlgorithm> ParseSubkeyAlgorithm(std::string_view flag,
                                                   std::string_view word);
// The subkeys of create: none for --sign-only, else the --subkey-alg words
// or cv25519.
Result<std::vector<pgpv1::SubkeyAlgorithm>> SubkeyAlgorithms(frame::Invocation& inv);
// --expires as Unix seconds (0: never), at the invocation's clock.
Result<uint32_t> ExpiryTime(frame::Invocation& inv);

struct OpenPGPKeyRecord {
  vault::Target target;
  pgpsvc::OpenPGPKeyParams params;
};
// The record of kind "openpgp-key" that `ref` names, with its params; one
// without a public key is refused ("%s holds no public key").
Result<OpenPGPKeyRecord> OpenPGPKey(frame::Invocation& inv, const vault::Browser& browser,
                                    std::string_view ref);
// The inspection of the record's public key ("reading the public key of %s:
// %w").
Result<openpgpkit::TransferableKeyInfo> InspectKey(const OpenPGPKeyRecord& key);
// Upper-case hexadecimal.
std::string FingerprintHex(std::string_view fingerprint);
// The key as a clean "PGP PUBLIC KEY BLOCK" ending in a line feed. The text
// must hold exactly one transferable public key.
Result<std::string> ArmorPublicKey(std::string_view armored);
// A command's result: to --out (mode 0600, "Wrote the <what> to <path>." on
// standard error), as {"<what>": value} under --output json, or raw.
Status WriteOutput(frame::Invocation& inv, std::string_view what, std::string_view data,
                   const Json& value);

// The printers of released outputs of sign-openpgp and decrypt-openpgp.
Status PrintOpenPGPSignature(frame::Invocation& inv, std::string_view function,
                             std::string_view output);
Status PrintSessionKey(frame::Invocation& inv, std::string_view function,
                       std::string_view output);

}  // namespace qo::commands
