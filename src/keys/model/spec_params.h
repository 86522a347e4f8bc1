// The parameter sets that the inner choices of key types (`Spec`) name, for
// the conversions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/mldsa/mldsa.h"
#include "crypto/mlkem/mlkem.h"
#include "crypto/nist.h"
#include "keys/model/spec_util.h"

namespace qo::keys {

// P-256, P-384 or P-521 of an ECDH spec; nullopt for the other choices.
std::optional<crypto::NistCurve> EcdhCurve(const keysv1::ECDHSpec& spec);
// "P256", "P384", "P521".
std::string_view CompactCurveName(crypto::NistCurve curve);
std::optional<crypto::mldsa::Params> MlDsaParamsOf(const keysv1::MLDSA& spec);
std::optional<crypto::mlkem::ParameterSet> MlKemSetOf(
    const keysv1::MLKEM& spec);

// The kind names that the wrong-kind errors expect.
std::string MlDsaPublicName(crypto::mldsa::Params params);
std::string MlDsaWithSeedName(crypto::mldsa::Params params);
std::string MlKemPublicName(crypto::mlkem::ParameterSet set);
std::string MlKemWithSeedName(crypto::mlkem::ParameterSet set);

}  // namespace qo::keys
