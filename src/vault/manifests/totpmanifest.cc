/*
 * Describes the functions of the quellora.totp usage as constant data: the input arrays come
 * first, the table entries name them, and Manifest, the one name visible outside, carries the
 * table.
 */
#include "vault/manifests/totpmanifest.h"

namespace qo::totpmanifest {
namespace {

// Equal bounds of 1 ask for exactly one totp record, so neither an empty nor a double input fits.
constexpr manifest::RecordInput kUpdateTotpInputs[] = {
    {.kind = "totp", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kMintCodeInputs[] = {
    {.kind = "totp", .min = 1, .max = 1},
};

// A field that an entry leaves out keeps the default of manifest::Transformation: update-totp has
// the verb kCreate yet states neither cap_kind nor material_plan.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.totp",
     .function = "create-totp",
     .verb = manifest::kCreate,
     .kind = "totp",
     .cap_kind = "totp",
     .params_schema = "quellora.totp.v1.TOTPParams",
     .presentation_key = "totp_create",
     .material_plan = {manifest::kSecret},
     .listed_outside_vaults = true},
    {.usage = "quellora.totp",
     .function = "update-totp",
     .verb = manifest::kCreate,
     .kind = "totp",
     .record_inputs = kUpdateTotpInputs,
     .params_schema = "quellora.totp.v1.TOTPParams",
     .presentation_key = "totp_update",
     .supersedes_presented = true,
     .listed_outside_vaults = true},
    {.usage = "quellora.totp",
     .function = "mint-code",
     .verb = manifest::kUse,
     .kind = "totp",
     .record_inputs = kMintCodeInputs,
     .params_schema = "quellora.totp.v1.MintTOTPCodeParams",
     .presentation_key = "totp_mint_code",
     .confidential_response = true,
     .listed_outside_vaults = true},
};

}  // namespace

// fqn differs from id here, so neither can be derived from the other.
constinit const manifest::Bundle Manifest{.id = "quellora.totp.v1",
                                          .fqn = "quellora.threshold",
                                          .transformations = kTransformations};

}  // namespace qo::totpmanifest
