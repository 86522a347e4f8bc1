/*
 * Declares two kinds of signing record and the functions that sign opaque input with them. A
 * signing-key record serves both sign and sign-multi, while a nitro-eif-signer record serves only
 * sign-nitro-eif. The two kinds share parameters messages, so the record kind and the presentation
 * key are what set their functions apart.
 */
#include "vault/manifests/rawsignmanifest.h"

namespace qo::rawsignmanifest {
namespace {

constexpr manifest::RecordInput kSignInputs[] = {
    {.kind = "signing-key", .min = 1, .max = 1},
};
// Even sign-multi takes exactly one key record; the range here counts records, not messages or the
// private keys inside the record.
constexpr manifest::RecordInput kSignMultiInputs[] = {
    {.kind = "signing-key", .min = 1, .max = 1},
};
// A different kind from the lists above, so an ordinary signing-key does not match this input.
constexpr manifest::RecordInput kSignNitroEifInputs[] = {
    {.kind = "nitro-eif-signer", .min = 1, .max = 1},
};

// The plans differ although both CREATEs use SigningKeyParams: create-key makes a record with 1 to
// 23 private keys, create-nitro-eif-signer one with a single key. Each USE sets
// signs_opaque_input, which has to be set by hand since it defaults to false.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.rawsign",
     .function = "create-key",
     .verb = manifest::kCreate,
     .kind = "signing-key",
     .cap_kind = "managed_key",
     .params_schema = "quellora.enclaveservices.rawsign.v1.SigningKeyParams",
     .presentation_key = "rawsign_key_create",
     .material_plan = {manifest::kMultiPrivateKey, 1, 23}},
    {.usage = "quellora.rawsign",
     .function = "sign",
     .verb = manifest::kUse,
     .kind = "signing-key",
     .record_inputs = kSignInputs,
     .params_schema = "quellora.enclaveservices.rawsign.v1.SignParams",
     .presentation_key = "rawsign_sign",
     .signs_opaque_input = true},
    {.usage = "quellora.rawsign",
     .function = "sign-multi",
     .verb = manifest::kUse,
     .kind = "signing-key",
     .record_inputs = kSignMultiInputs,
     .params_schema =
         "quellora.enclaveservices.rawsign.v1.SignMessageMultiParams",
     .presentation_key = "rawsign_sign_multi",
     .signs_opaque_input = true},
    {.usage = "quellora.rawsign",
     .function = "create-nitro-eif-signer",
     .verb = manifest::kCreate,
     .kind = "nitro-eif-signer",
     .cap_kind = "managed_key",
     .params_schema = "quellora.enclaveservices.rawsign.v1.SigningKeyParams",
     .presentation_key = "rawsign_nitro_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.rawsign",
     .function = "sign-nitro-eif",
     .verb = manifest::kUse,
     .kind = "nitro-eif-signer",
     .record_inputs = kSignNitroEifInputs,
     .params_schema = "quellora.enclaveservices.rawsign.v1.SignParams",
     .presentation_key = "rawsign_nitro_sign",
     .signs_opaque_input = true},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.rawsign",
                                          .fqn = "quellora.rawsign",
                                          .transformations = kTransformations};

}  // namespace qo::rawsignmanifest
