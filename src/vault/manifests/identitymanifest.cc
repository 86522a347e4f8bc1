/*
 * Declares how a generic-secret record is created, replaced and released. Creating and updating
 * share one parameters message, and release answers with a confidential response.
 */
#include "vault/manifests/identitymanifest.h"

namespace qo::identitymanifest {
namespace {

constexpr manifest::RecordInput kUpdateSecretInputs[] = {
    {.kind = "generic-secret", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kReleaseInputs[] = {
    {.kind = "generic-secret", .min = 1, .max = 1},
};

// update-secret sets both supersedes_presented and replaces_material: the new record takes the
// place of the presented one and carries a new secret, which is why it has a material_plan
// although it is no genesis CREATE and has no cap_kind.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.identity",
     .function = "create-secret",
     .verb = manifest::kCreate,
     .kind = "generic-secret",
     .cap_kind = "generic_secret",
     .params_schema = "quellora.secrets.v1.SecretParams",
     .presentation_key = "secret_create",
     .material_plan = {manifest::kSecret},
     .listed_outside_vaults = true},
    {.usage = "quellora.identity",
     .function = "update-secret",
     .verb = manifest::kCreate,
     .kind = "generic-secret",
     .record_inputs = kUpdateSecretInputs,
     .params_schema = "quellora.secrets.v1.SecretParams",
     .presentation_key = "secret_update",
     .material_plan = {manifest::kSecret},
     .supersedes_presented = true,
     .replaces_material = true,
     .listed_outside_vaults = true},
    {.usage = "quellora.identity",
     .function = "release",
     .verb = manifest::kUse,
     .kind = "generic-secret",
     .record_inputs = kReleaseInputs,
     .params_schema = "google.protobuf.Empty",
     .presentation_key = "secret_release",
     .confidential_response = true,
     .listed_outside_vaults = true},
};

}  // namespace

// The id does not contain the usage, quellora.identity, so code must read the usage from the
// transformations and not from the bundle id.
constinit const manifest::Bundle Manifest{.id = "quellora.threshold",
                                          .fqn = "quellora.threshold",
                                          .transformations = kTransformations};

}  // namespace qo::identitymanifest
