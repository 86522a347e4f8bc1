// qo vault ssh: the readers of its options (CA algorithm words, name and key
// id templates, permit words, export forms) and the printer of a minted
// certificate, which the ticket commands reach through PrintOutput too.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/ssh/v2/key_id_source.pb.h"
#include "quellora/enclaveservices/ssh/v2/template.pb.h"
#include "quellora/enclaveservices/ssh/v2/text_value.pb.h"
#include "quellora/enclaveservices/ssh/v2/user_extensions.pb.h"
#include "quellora/ssh/v1/ca_algorithm.pb.h"

namespace qo::commands {

namespace sshv2 = ::quellora::enclaveservices::ssh::v2;

// An --alg word in any case, "-" or "_" between its parts; the unspecified
// value is refused with the list of the words.
Result<::quellora::ssh::v1::CAAlgorithm> ParseCAAlgorithm(
    std::string_view word);

// Text with {email} and {user-id} as requester variables. No escape: a "}"
// outside a variable is text; "%q opens { with no }" and "{%s} is not a
// variable: use {email} or {user-id}" otherwise.
Result<sshv2::Template> SSHTemplate(std::string_view text);

// A fixed text, or a template when the text holds "{".
Result<sshv2::TextValue> SSHText(std::string_view text);

// "per-certificate", a fixed text (empty too), or a template.
Result<sshv2::KeyIdSource> SSHKeyID(std::string_view text);

// The user certificate extensions the --permit words turn on.
Result<sshv2::UserExtensions> SSHPermits(std::span<const std::string> words);

// The line prefix of the export form that the switches choose (empty: bare
// key lines); more than one switch is refused.
Result<std::string> SSHExportPrefix(bool authorized_keys, bool known_hosts,
                                    bool allowed_signers);

// "quellora.ssh/mint-cert": the certificate line to --out (0600, with a note
// on standard error, JSON mode too), as {"authority_public_key",
// "certificate"}, or on standard output.
Status PrintSSHCertificate(frame::Invocation& inv, std::string_view output);

}  // namespace qo::commands
