/*
 * Declares two ways to mint SSH certificates. In the first, an ssh-ca record alone is enough to
 * mint. In the second, an ssh-authority record holds the key, user and host principals are created
 * against it, and minting takes the authority together with one principal. The principals declare
 * no key material of their own.
 */
#include "vault/manifests/sshmanifest.h"

namespace qo::sshmanifest {
namespace {

// Only an ssh-ca record fits here; an ssh-authority is a separate kind and goes through the
// principal functions.
constexpr manifest::RecordInput kMintCertInputs[] = {
    {.kind = "ssh-ca", .min = 1, .max = 1},
};
// The authority has to be stored already: from_step is false, so one batch cannot feed a new
// authority into this step.
constexpr manifest::RecordInput kCreateUserPrincipalInputs[] = {
    {.kind = "ssh-authority", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kCreateHostPrincipalInputs[] = {
    {.kind = "ssh-authority", .min = 1, .max = 1},
};
// Both entries are required, one record each. The principal kind separates this list from the host
// one below, so a host principal does not match a user certificate.
constexpr manifest::RecordInput kMintUserCertInputs[] = {
    {.kind = "ssh-authority", .min = 1, .max = 1},
    {.kind = "ssh-user-principal", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kMintHostCertInputs[] = {
    {.kind = "ssh-authority", .min = 1, .max = 1},
    {.kind = "ssh-host-principal", .min = 1, .max = 1},
};

// The ssh-ca plan allows 1 to 7 private keys, while an authority has exactly one kind of plan, a
// single private key. Both principal CREATEs set cap_kind because they start new records, though
// they take an authority as input. For the two principal mint functions, kind names the principal
// and not the authority, and since they share one parameters message, kind and presentation key
// tell user from host.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.ssh",
     .function = "create-ca",
     .verb = manifest::kCreate,
     .kind = "ssh-ca",
     .cap_kind = "ssh_ca",
     .params_schema = "quellora.enclaveservices.ssh.v2.CAParams",
     .presentation_key = "ssh_ca_create",
     .material_plan = {manifest::kMultiPrivateKey, 1, 7}},
    {.usage = "quellora.ssh",
     .function = "mint-cert",
     .verb = manifest::kUse,
     .kind = "ssh-ca",
     .record_inputs = kMintCertInputs,
     .params_schema = "quellora.enclaveservices.ssh.v2.MintCertificateParams",
     .presentation_key = "ssh_mint_cert"},
    {.usage = "quellora.ssh",
     .function = "create-authority",
     .verb = manifest::kCreate,
     .kind = "ssh-authority",
     .cap_kind = "ssh_authority",
     .params_schema = "quellora.enclaveservices.ssh.v2.CreateAuthorityParams",
     .presentation_key = "ssh_authority_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.ssh",
     .function = "create-user-principal",
     .verb = manifest::kCreate,
     .kind = "ssh-user-principal",
     .cap_kind = "ssh_principal",
     .record_inputs = kCreateUserPrincipalInputs,
     .params_schema =
         "quellora.enclaveservices.ssh.v2.CreateUserPrincipalParams",
     .presentation_key = "ssh_user_principal_create",
     .listed_outside_vaults = true},
    {.usage = "quellora.ssh",
     .function = "create-host-principal",
     .verb = manifest::kCreate,
     .kind = "ssh-host-principal",
     .cap_kind = "ssh_principal",
     .record_inputs = kCreateHostPrincipalInputs,
     .params_schema =
         "quellora.enclaveservices.ssh.v2.CreateHostPrincipalParams",
     .presentation_key = "ssh_host_principal_create",
     .listed_outside_vaults = true},
    {.usage = "quellora.ssh",
     .function = "mint-user-cert",
     .verb = manifest::kUse,
     .kind = "ssh-user-principal",
     .record_inputs = kMintUserCertInputs,
     .params_schema = "quellora.enclaveservices.ssh.v2.MintPrincipalCertParams",
     .presentation_key = "ssh_mint_user_cert"},
    {.usage = "quellora.ssh",
     .function = "mint-host-cert",
     .verb = manifest::kUse,
     .kind = "ssh-host-principal",
     .record_inputs = kMintHostCertInputs,
     .params_schema = "quellora.enclaveservices.ssh.v2.MintPrincipalCertParams",
     .presentation_key = "ssh_mint_host_cert"},
};

}  // namespace

// This id passes the bundle id pattern but not the usage one, which allows just two labels;
// "quellora.ssh" is the usage.
constinit const manifest::Bundle Manifest{.id = "quellora.ssh.v2",
                                          .fqn = "quellora.ssh.v2",
                                          .transformations = kTransformations};

}  // namespace qo::sshmanifest
