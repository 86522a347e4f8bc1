/*
 * Describes the quellora.wif functions as constant data over two record kinds, wif-authority and
 * connected-app. The two functions that create an authority need no record, mint-jwt and
 * create-app need one authority, and sign-in-app needs an authority together with an app. The
 * entries refer to their input arrays by name, and Manifest carries the finished table.
 */
#include "vault/manifests/wifmanifest.h"

namespace qo::wifmanifest {
namespace {

constexpr manifest::RecordInput kMintJwtInputs[] = {
    {.kind = "wif-authority", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kCreateAppInputs[] = {
    {.kind = "wif-authority", .min = 1, .max = 1},
};
// Both entries have a minimum of 1, so two records are needed in all and an app without its
// authority is not enough.
constexpr manifest::RecordInput kSignInAppInputs[] = {
    {.kind = "wif-authority", .min = 1, .max = 1},
    {.kind = "connected-app", .min = 1, .max = 1},
};

// create-authority and create-issuer differ in the function name alone, so a change to one has to
// be weighed for the other. cap_kind can't be derived from kind: wif-authority goes with idp, and
// connected-app with connected_app.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.wif",
     .function = "create-authority",
     .verb = manifest::kCreate,
     .kind = "wif-authority",
     .cap_kind = "idp",
     .params_schema =
         "quellora.enclaveservices.wif.v2.WorkloadIdentityAuthorityState",
     .presentation_key = "wif_authority_create",
     .material_plan = {manifest::kMultiPrivateKey, 1, 7}},
    {.usage = "quellora.wif",
     .function = "create-issuer",
     .verb = manifest::kCreate,
     .kind = "wif-authority",
     .cap_kind = "idp",
     .params_schema =
         "quellora.enclaveservices.wif.v2.WorkloadIdentityAuthorityState",
     .presentation_key = "wif_authority_create",
     .material_plan = {manifest::kMultiPrivateKey, 1, 7}},
    {.usage = "quellora.wif",
     .function = "mint-jwt",
     .verb = manifest::kUse,
     .kind = "wif-authority",
     .record_inputs = kMintJwtInputs,
     .params_schema = "quellora.enclaveservices.wif.v2.MintJWTParams",
     .presentation_key = "wif_mint_jwt",
     .confidential_response = true},
    {.usage = "quellora.wif",
     .function = "create-app",
     .verb = manifest::kCreate,
     .kind = "connected-app",
     .cap_kind = "connected_app",
     .record_inputs = kCreateAppInputs,
     .params_schema =
         "quellora.enclaveservices.connectedapp.v1.CreateAppParams",
     .presentation_key = "oidc_app_create",
     .listed_outside_vaults = true},
    {.usage = "quellora.wif",
     .function = "sign-in-app",
     .verb = manifest::kUse,
     .kind = "connected-app",
     .record_inputs = kSignInAppInputs,
     .params_schema =
         "quellora.enclaveservices.connectedapp.v1.SignInAppParams",
     .presentation_key = "oidc_app_mint_token",
     .confidential_response = true},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.wif.v2",
                                          .fqn = "quellora.wif.v2",
                                          .transformations = kTransformations};

}  // namespace qo::wifmanifest
