/*
 * Describes the quellora.x509 functions as constant data, with x509-ca as the record kind
 * throughout. create-ca and create-pending-ca start from no record, while the other three take
 * exactly one. Of the four kCreate entries, three plan a single private key, and adopt-certificate
 * instead supersedes the record presented to it.
 */
#include "vault/manifests/x509manifest.h"

namespace qo::x509manifest {
namespace {

constexpr manifest::RecordInput kCreateSubCaInputs[] = {
    {.kind = "x509-ca", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kAdoptCertificateInputs[] = {
    {.kind = "x509-ca", .min = 1, .max = 1},
};
// The three input arrays hold equal values, but each belongs to one function, so a new bound here
// reaches sign-cert only.
constexpr manifest::RecordInput kSignCertInputs[] = {
    {.kind = "x509-ca", .min = 1, .max = 1},
};

constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.x509",
     .function = "create-ca",
     .verb = manifest::kCreate,
     .kind = "x509-ca",
     .cap_kind = "x509_ca",
     .params_schema = "quellora.enclaveservices.x509.v1.CreateCAParams",
     .presentation_key = "x509_ca_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.x509",
     .function = "create-pending-ca",
     .verb = manifest::kCreate,
     .kind = "x509-ca",
     .cap_kind = "x509_ca",
     .params_schema = "quellora.enclaveservices.x509.v1.CreatePendingCAParams",
     .presentation_key = "x509_pending_ca_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.x509",
     .function = "create-sub-ca",
     .verb = manifest::kCreate,
     .kind = "x509-ca",
     .cap_kind = "x509_ca",
     .record_inputs = kCreateSubCaInputs,
     .params_schema = "quellora.enclaveservices.x509.v1.CreateSubCAParams",
     .presentation_key = "x509_sub_ca_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.x509",
     .function = "adopt-certificate",
     .verb = manifest::kCreate,
     .kind = "x509-ca",
     .record_inputs = kAdoptCertificateInputs,
     .params_schema = "quellora.enclaveservices.x509.v1.AdoptCertificateParams",
     .presentation_key = "x509_adopt_certificate",
     .supersedes_presented = true},
    {.usage = "quellora.x509",
     .function = "sign-cert",
     .verb = manifest::kUse,
     .kind = "x509-ca",
     .record_inputs = kSignCertInputs,
     .params_schema = "quellora.enclaveservices.x509.v1.SignCertificateParams",
     .presentation_key = "x509_sign_cert"},
};

}  // namespace

// A const object at namespace scope has internal linkage by default; the extern declaration in the
// included header is what lets other sources link to it. constinit turns an initialiser that is
// not constant into a compile error.
constinit const manifest::Bundle Manifest{.id = "quellora.x509.v1",
                                          .fqn = "quellora.x509.v1",
                                          .transformations = kTransformations};

}  // namespace qo::x509manifest
