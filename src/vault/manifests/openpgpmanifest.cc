/*
 * Declares the life of an openpgp-key record: one genesis CREATE, two USE functions that sign and
 * decrypt, and a group of CREATE functions that edit the key. An edit does not change a record in
 * place; it takes one stored key and makes a record that supersedes it. Only the genesis and
 * add-subkey declare new key material.
 */
#include "vault/manifests/openpgpmanifest.h"

namespace qo::openpgpmanifest {
namespace {

// Signing is the one function here whose key may be the output of an earlier batch step, so a
// batch can create a key and sign with it.
constexpr manifest::RecordInput kSignOpenpgpInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1, .from_step = true},
};
// Decryption needs a stored key: from_step is false, unlike for signing.
constexpr manifest::RecordInput kDecryptOpenpgpInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
// This and the input lists for the other edits ask for exactly one key, the record that the edit
// supersedes. Allowing more would leave it unclear which record the new one replaces.
constexpr manifest::RecordInput kRevokeSubkeyInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kSetExpiryInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kAddUidInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kRevokeUidInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kSetPrimaryUidInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};
// The existing key is presented even though new material is made, because the subkey is added to
// that key's record.
constexpr manifest::RecordInput kAddSubkeyInputs[] = {
    {.kind = "openpgp-key", .min = 1, .max = 1},
};

// A material plan reads kind, min_entries, max_entries: creation makes 1 to 16 private keys and
// add-subkey makes 1 or 2. add-subkey leaves replaces_material false, unlike update-secret in the
// identity bundle. The other five edits have no plan, so theirs defaults to kNoMaterial with 0
// entries. No edit sets cap_kind, which belongs to genesis CREATEs.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.openpgp",
     .function = "create-openpgp-key",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .cap_kind = "managed_key",
     .params_schema = "quellora.enclaveservices.openpgp.v1.OpenPGPKeyParams",
     .presentation_key = "openpgp_create",
     .material_plan = {manifest::kMultiPrivateKey, 1, 16}},
    {.usage = "quellora.openpgp",
     .function = "sign-openpgp",
     .verb = manifest::kUse,
     .kind = "openpgp-key",
     .record_inputs = kSignOpenpgpInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.SignParams",
     .presentation_key = "openpgp_sign"},
    {.usage = "quellora.openpgp",
     .function = "decrypt-openpgp",
     .verb = manifest::kUse,
     .kind = "openpgp-key",
     .record_inputs = kDecryptOpenpgpInputs,
     .params_schema =
         "quellora.enclaveservices.openpgp.v1.DecryptSessionKeyParams",
     .presentation_key = "openpgp_decrypt",
     .confidential_response = true},
    {.usage = "quellora.openpgp",
     .function = "revoke-subkey",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kRevokeSubkeyInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.RevokeSubkeyParams",
     .presentation_key = "openpgp_revoke_subkey",
     .supersedes_presented = true},
    {.usage = "quellora.openpgp",
     .function = "set-expiry",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kSetExpiryInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.SetExpiryParams",
     .presentation_key = "openpgp_set_expiry",
     .supersedes_presented = true},
    {.usage = "quellora.openpgp",
     .function = "add-uid",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kAddUidInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.AddUIDParams",
     .presentation_key = "openpgp_add_uid",
     .supersedes_presented = true},
    {.usage = "quellora.openpgp",
     .function = "revoke-uid",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kRevokeUidInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.RevokeUIDParams",
     .presentation_key = "openpgp_revoke_uid",
     .supersedes_presented = true},
    {.usage = "quellora.openpgp",
     .function = "set-primary-uid",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kSetPrimaryUidInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.SetPrimaryUIDParams",
     .presentation_key = "openpgp_set_primary_uid",
     .supersedes_presented = true},
    {.usage = "quellora.openpgp",
     .function = "add-subkey",
     .verb = manifest::kCreate,
     .kind = "openpgp-key",
     .record_inputs = kAddSubkeyInputs,
     .params_schema = "quellora.enclaveservices.openpgp.v1.AddSubkeyParams",
     .presentation_key = "openpgp_add_subkey",
     .material_plan = {manifest::kMultiPrivateKey, 1, 2},
     .supersedes_presented = true},
};

}  // namespace

// The bundle id equals the usage here, with no version label; two labels are enough for the bundle
// id pattern.
constinit const manifest::Bundle Manifest{.id = "quellora.openpgp",
                                          .fqn = "quellora.openpgp",
                                          .transformations = kTransformations};

}  // namespace qo::openpgpmanifest
