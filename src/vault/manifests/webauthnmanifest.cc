/*
 * Holds the quellora.webauthn functions as constant data: create yields a passkey from no record,
 * while assert and lease each use exactly one, and Manifest binds the table to its id.
 */
#include "vault/manifests/webauthnmanifest.h"

namespace qo::webauthnmanifest {
namespace {

constexpr manifest::RecordInput kAssertInputs[] = {
    {.kind = "passkey", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kLeaseInputs[] = {
    {.kind = "passkey", .min = 1, .max = 1},
};
// lease is the one entry here that sets sealed_outputs, and this is the only name it lists.
constexpr std::string_view kLeaseSealed[] = {"device_part"};

// Designated initialisers must follow the order in which manifest::Transformation declares its
// fields, so an added field goes in at its declared place, not simply at the end.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.webauthn",
     .function = "create",
     .verb = manifest::kCreate,
     .kind = "passkey",
     .cap_kind = "passkey",
     .params_schema =
         "quellora.enclaveservices.webauthn.v2.AuthenticatorParams",
     .presentation_key = "passkey_create",
     .material_plan = {manifest::kSinglePrivateKey},
     .listed_outside_vaults = true},
    {.usage = "quellora.webauthn",
     .function = "assert",
     .verb = manifest::kUse,
     .kind = "passkey",
     .record_inputs = kAssertInputs,
     .params_schema =
         "quellora.enclaveservices.webauthn.v2.SignAssertionParams",
     .presentation_key = "passkey_assert"},
    {.usage = "quellora.webauthn",
     .function = "lease",
     .verb = manifest::kUse,
     .kind = "passkey",
     .record_inputs = kLeaseInputs,
     .params_schema = "quellora.enclaveservices.webauthn.v2.LeasePasskeyParams",
     .presentation_key = "passkey_lease",
     .sealed_outputs = kLeaseSealed},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.webauthn.v2",
                                          .fqn = "quellora.webauthn.v2",
                                          .transformations = kTransformations};

}  // namespace qo::webauthnmanifest
