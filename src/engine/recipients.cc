// The recipient that a confidential request names for its result: the
// public half of the request's one-use exchange keys.

#include "engine/engine.h"

namespace qo::engine {

std::pair<::quellora::vaultuse::v1::EnvelopeRecipient, std::string>
Engine::EnvelopeRecipientFor(const Context&, const AccountClient&,
                             const recipient::Keys& keys, std::string_view) {
  // This device holds no signing identity entry yet, so the release names
  // the bare key set, with nothing to warn about.
  ::quellora::vaultuse::v1::EnvelopeRecipient to;
  *to.mutable_public_keyset() = keys.public_set;
  return {std::move(to), ""};
}

}  // namespace qo::engine
