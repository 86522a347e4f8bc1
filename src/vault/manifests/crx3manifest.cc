/*
 * Declares a chrome-extension-signer record backed by one private key, and the function that signs
 * opaque input with it.
 */
#include "vault/manifests/crx3manifest.h"

namespace qo::crx3manifest {
namespace {

// With min and max both 1, each signature uses exactly one stored signer; from_step is left false,
// so a signer created in the same batch does not qualify as a step output.
constexpr manifest::RecordInput kSignInputs[] = {
    {.kind = "chrome-extension-signer", .min = 1, .max = 1},
};

constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.crx3",
     .function = "create-signer",
     .verb = manifest::kCreate,
     .kind = "chrome-extension-signer",
     .cap_kind = "managed_key",
     .params_schema = "quellora.enclaveservices.crx3.v1.SignerParams",
     .presentation_key = "crx3_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.crx3",
     .function = "sign",
     .verb = manifest::kUse,
     .kind = "chrome-extension-signer",
     .record_inputs = kSignInputs,
     .params_schema = "quellora.enclaveservices.crx3.v1.SignParams",
     .presentation_key = "crx3_sign",
     .signs_opaque_input = true},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.crx3",
                                          .fqn = "quellora.crx3",
                                          .transformations = kTransformations};

}  // namespace qo::crx3manifest
