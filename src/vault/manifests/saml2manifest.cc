/*
 * Declares an identity provider record, which holds the private key, and two kinds of record made
 * against it: saml2-sp and connected-app. Each of those is created by presenting one provider, and
 * each has a signing function that takes the provider together with that record. The signing
 * functions mark their responses confidential.
 */
#include "vault/manifests/saml2manifest.h"

namespace qo::saml2manifest {
namespace {

// from_step lets one batch create a provider and then a service provider that refers to it.
constexpr manifest::RecordInput kCreateSpInputs[] = {
    {.kind = "saml2-idp", .min = 1, .max = 1, .from_step = true},
};
// Two entries with a range of 1 each mean one record of both kinds, two records in all, not a
// choice between them.
constexpr manifest::RecordInput kSignResponseInputs[] = {
    {.kind = "saml2-idp", .min = 1, .max = 1},
    {.kind = "saml2-sp", .min = 1, .max = 1},
};
// Unlike for create-sp, the provider must already be a stored record.
constexpr manifest::RecordInput kCreateAppInputs[] = {
    {.kind = "saml2-idp", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kSignInAppInputs[] = {
    {.kind = "saml2-idp", .min = 1, .max = 1},
    {.kind = "connected-app", .min = 1, .max = 1},
};

// create-sp and create-app take a record input yet still set cap_kind: they supersede nothing, so
// each starts a new record. They share a presentation key, as do the two signing functions, so
// that key does not identify a function; usage and function name do.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.saml2",
     .function = "create-idp",
     .verb = manifest::kCreate,
     .kind = "saml2-idp",
     .cap_kind = "idp",
     .params_schema =
         "quellora.enclaveservices.saml2.v3.CreateIdentityProviderParams",
     .presentation_key = "saml2_idp_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.saml2",
     .function = "create-sp",
     .verb = manifest::kCreate,
     .kind = "saml2-sp",
     .cap_kind = "connected_app",
     .record_inputs = kCreateSpInputs,
     .params_schema =
         "quellora.enclaveservices.saml2.v3.CreateServiceProviderParams",
     .presentation_key = "saml2_sp_create",
     .listed_outside_vaults = true},
    {.usage = "quellora.saml2",
     .function = "sign-response",
     .verb = manifest::kUse,
     .kind = "saml2-sp",
     .record_inputs = kSignResponseInputs,
     .params_schema = "quellora.enclaveservices.saml2.v3.SignResponseParams",
     .presentation_key = "saml2_sign_response",
     .confidential_response = true},
    {.usage = "quellora.saml2",
     .function = "create-app",
     .verb = manifest::kCreate,
     .kind = "connected-app",
     .cap_kind = "connected_app",
     .record_inputs = kCreateAppInputs,
     .params_schema =
         "quellora.enclaveservices.connectedapp.v1.CreateAppParams",
     .presentation_key = "saml2_sp_create",
     .listed_outside_vaults = true},
    {.usage = "quellora.saml2",
     .function = "sign-in-app",
     .verb = manifest::kUse,
     .kind = "connected-app",
     .record_inputs = kSignInAppInputs,
     .params_schema =
         "quellora.enclaveservices.connectedapp.v1.SignInAppParams",
     .presentation_key = "saml2_sign_response",
     .confidential_response = true},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.saml2.v3",
                                          .fqn = "quellora.saml2.v3",
                                          .transformations = kTransformations};

}  // namespace qo::saml2manifest
