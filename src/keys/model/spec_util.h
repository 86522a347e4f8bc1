// Small readers of key types (`Spec`): the names errors print for the
// members chosen in a spec, enum values as text, and the curve and
// parameter set a spec value names.
#pragma once

#include <string>

#include "base/result.h"
#include "crypto/nist.h"
#include "crypto/slhdsa.h"
#include "quellora/keys/v1/serialized_key.pb.h"
#include "quellora/keys/v1/spec.pb.h"

namespace qo::keys {

namespace keysv1 = ::quellora::keys::v1;

// The name of the member chosen in each kind of spec ("Spec.signature",
// "SignatureSpec.eddsa", ...), or "<nil>" when none is chosen.
std::string SpecMemberName(const keysv1::Spec& spec);
std::string SpecMemberName(const keysv1::SignatureSpec& spec);
std::string SpecMemberName(const keysv1::DiffieHellmanSpec& spec);
std::string SpecMemberName(const keysv1::KeyEncapsulationSpec& spec);
std::string SpecMemberName(const keysv1::AsymmetricEncryptionSpec& spec);
std::string SpecMemberName(const keysv1::SymmetricEncryptionSpec& spec);

// An enum value's name, or its number when it has none.
std::string EcdsaText(keysv1::ECDSA value);
std::string SlhDsaText(keysv1::SLHDSA value);

// The NIST curve of an ECDSA value: P-256, P-384 or P-521; any other value
// fails with "unsupported NIST ECDSA curve: %v".
Result<crypto::NistCurve> NistCurveFromEcdsa(keysv1::ECDSA value);

// The SLH-DSA parameter set of a spec value 1 to 12. 0 fails with
// "slh-dsa parameter set is unspecified", others with
// "unknown slh-dsa parameter set: %v".
Result<crypto::SlhDsaParams> SlhDsaIdFromSpec(keysv1::SLHDSA value);

}  // namespace qo::keys
