/*
 * Translates protobuf key specs into the values the key code works with: curves, parameter sets
 * and the names that errors print. The member names come from protobuf reflection, while the curve
 * and parameter readers switch on the chosen value. The enum readers report an unsupported choice
 * as an error and the oneof readers as nullopt, so callers must test the result before they use
 * it.
 */
#include "keys/model/spec_util.h"

#include "keys/model/spec_params.h"

#include <fmt/format.h>

namespace qo::keys {

namespace {

// A oneof case has the same number as the field it stands for, so the case serves directly as the
// key for the descriptor lookup.
template <typename Message, typename Case>
std::string MemberName(const Message& message, Case chosen,
                       std::string_view type_name) {
  const auto* descriptor = message.GetDescriptor();
  const auto* field = descriptor->FindFieldByNumber(static_cast<int>(chosen));
  // An unset oneof has case 0, which is never a valid field number, so the lookup finds nothing.
  if (field == nullptr) return "<nil>";
  return fmt::format("{}.{}", type_name, field->name());
}

}  // namespace

std::string SpecMemberName(const keysv1::Spec& spec) {
  return MemberName(spec, spec.union_case(), "Spec");
}
std::string SpecMemberName(const keysv1::SignatureSpec& spec) {
  return MemberName(spec, spec.union_case(), "SignatureSpec");
}
std::string SpecMemberName(const keysv1::DiffieHellmanSpec& spec) {
  return MemberName(spec, spec.union_case(), "DiffieHellmanSpec");
}
std::string SpecMemberName(const keysv1::KeyEncapsulationSpec& spec) {
  return MemberName(spec, spec.union_case(), "KeyEncapsulationSpec");
}
std::string SpecMemberName(const keysv1::AsymmetricEncryptionSpec& spec) {
  return MemberName(spec, spec.union_case(), "AsymmetricEncryptionSpec");
}
std::string SpecMemberName(const keysv1::SymmetricEncryptionSpec& spec) {
  return MemberName(spec, spec.union_case(), "SymmetricEncryptionSpec");
}

std::string EcdsaText(keysv1::ECDSA value) {
  const std::string& name = keysv1::ECDSA_Name(value);
  // Protobuf's name function returns an empty string for a number the enum does not define;
  // printing the number keeps the value visible in the error.
  if (!name.empty()) return name;
  return std::to_string(static_cast<int>(value));
}

std::string SlhDsaText(keysv1::SLHDSA value) {
  const std::string& name = keysv1::SLHDSA_Name(value);
  if (!name.empty()) return name;
  return std::to_string(static_cast<int>(value));
}

Result<crypto::NistCurve> NistCurveFromEcdsa(keysv1::ECDSA value) {
  switch (value) {
    case keysv1::ECDSA_NIST_P256:
      return crypto::NistCurve::kP256;
    case keysv1::ECDSA_NIST_P384:
      return crypto::NistCurve::kP384;
    case keysv1::ECDSA_NIST_P521:
      return crypto::NistCurve::kP521;
    // P-224 also ends here, although HybridKeySetHashFromSpec has a hash for it.
    default:
      return Failf("unsupported NIST ECDSA curve: {}", EcdsaText(value));
  }
}

Result<crypto::SlhDsaParams> SlhDsaIdFromSpec(keysv1::SLHDSA value) {
  // Zero is tested before the lookup so that an unset field gets its own message.
  if (value == keysv1::SLHDSA_UNSPECIFIED) {
    return Fail(Error::New("slh-dsa parameter set is unspecified"));
  }
  // The enum number is passed on unchanged, so both numberings must agree; renumbering one side
  // would select another parameter set.
  auto params = crypto::SlhDsaParamsFromNumber(static_cast<int>(value));
  if (!params) {
    return Failf("unknown slh-dsa parameter set: {}", SlhDsaText(value));
  }
  return *params;
}

}  // namespace qo::keys

namespace qo::keys {

std::optional<crypto::NistCurve> EcdhCurve(const keysv1::ECDHSpec& spec) {
  switch (spec.union_case()) {
    case keysv1::ECDHSpec::kP256:
      return crypto::NistCurve::kP256;
    case keysv1::ECDHSpec::kP384:
      return crypto::NistCurve::kP384;
    case keysv1::ECDHSpec::kP521:
      return crypto::NistCurve::kP521;
    default:
      return std::nullopt;
  }
}

std::string_view CompactCurveName(crypto::NistCurve curve) {
  switch (curve) {
    case crypto::NistCurve::kP256:
      return "P256";
    case crypto::NistCurve::kP384:
      return "P384";
    case crypto::NistCurve::kP521:
      return "P521";
  }
  return "?";
}

std::optional<crypto::mldsa::Params> MlDsaParamsOf(const keysv1::MLDSA& spec) {
  switch (spec.union_case()) {
    case keysv1::MLDSA::kV44:
      return crypto::mldsa::Params::kMlDsa44;
    case keysv1::MLDSA::kV65:
      return crypto::mldsa::Params::kMlDsa65;
    case keysv1::MLDSA::kV87:
      return crypto::mldsa::Params::kMlDsa87;
    // An unset oneof lands here as well, so nullopt covers both no choice and an unknown one.
    default:
      return std::nullopt;
  }
}

std::optional<crypto::mlkem::ParameterSet> MlKemSetOf(
    const keysv1::MLKEM& spec) {
  switch (spec.union_case()) {
    case keysv1::MLKEM::kV512:
      return crypto::mlkem::ParameterSet::k512;
    case keysv1::MLKEM::kV768:
      return crypto::mlkem::ParameterSet::k768;
    case keysv1::MLKEM::kV1024:
      return crypto::mlkem::ParameterSet::k1024;
    default:
      return std::nullopt;
  }
}

namespace {
// Keeps what follows the last dash: "ML-DSA-65" gives "65", and a name without a dash comes back
// whole. The result is a view into the argument, so the callers copy it within the same
// expression.
std::string_view Digits(std::string_view name) {
  size_t dash = name.rfind('-');
  return dash == std::string_view::npos ? name : name.substr(dash + 1);
}
}  // namespace

std::string MlDsaPublicName(crypto::mldsa::Params params) {
  return std::string(crypto::mldsa::Name(params)) + " public key";
}
// With the digits "65" this gives "MLDSA65WithSeed", the form in which KindName prints such a key,
// so both sides of a wrong-kind error read alike.
std::string MlDsaWithSeedName(crypto::mldsa::Params params) {
  return "MLDSA" + std::string(Digits(crypto::mldsa::Name(params))) +
         "WithSeed";
}
std::string MlKemPublicName(crypto::mlkem::ParameterSet set) {
  return std::string(crypto::mlkem::Name(set)) + " public key";
}
std::string MlKemWithSeedName(crypto::mlkem::ParameterSet set) {
  return "MLKEM" + std::string(Digits(crypto::mlkem::Name(set))) + "WithSeed";
}

}  // namespace qo::keys
