// The printers of what the key-bearing records release: raw signatures,
// signatures by key, TOTP codes, wallet signatures and certificate chains.
// The commands call them with their result's output, and the ticket commands
// reach them through PrintOutput; each reads --out and --output of the
// command that runs.
#pragma once

#include <string_view>

#include "base/result.h"
#include "frame/invocation.h"

namespace qo::commands {

// "quellora.rawsign/sign": the signature to --out (0600), as {"signature"},
// or in base64 on one line.
Status PrintSignature(frame::Invocation& inv, std::string_view output);
// "quellora.rawsign/sign-multi": "<key id>  <base64>" lines, or a list of
// {"key_id", "signature"}.
Status PrintSignatures(frame::Invocation& inv, std::string_view output);
// "quellora.totp/mint-code": the code valid now (its end on standard
// error), or every code under --output json.
Status PrintTOTPCodes(frame::Invocation& inv, std::string_view output);
// The wallet sign functions: a signed transaction's raw bytes to --out, else
// the text of the result (or {"<key>": text}).
Status PrintWalletSignature(frame::Invocation& inv, std::string_view function,
                            std::string_view output);
// "quellora.x509/sign-cert": the PEM chain to --out (0600), as {"pem"}, or
// on standard output unchanged.
Status PrintCertificate(frame::Invocation& inv, std::string_view output);

}  // namespace qo::commands
