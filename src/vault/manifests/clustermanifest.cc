/*
 * Declares two record kinds backed by minted secrets, cluster-issuance and vault-issuance, and the
 * functions that work on them. A create function makes the record and its secret; the matching
 * pull function then takes that one record and marks its response confidential. Cluster issuances
 * can also be updated, which supersedes the presented record, or released.
 */
#include "vault/manifests/clustermanifest.h"

namespace qo::clustermanifest {
namespace {

// Exactly one issuance is presented, because the update supersedes the record it is given.
constexpr manifest::RecordInput kUpdateIssuanceInputs[] = {
    {.kind = "cluster-issuance", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kPullClusterSeedInputs[] = {
    {.kind = "cluster-issuance", .min = 1, .max = 1},
};
// from_step stays false, so the issuance must be a stored record and not the output of an earlier
// batch step.
constexpr manifest::RecordInput kReleaseIssuanceInputs[] = {
    {.kind = "cluster-issuance", .min = 1, .max = 1},
};
constexpr manifest::RecordInput kPullVaultSeedInputs[] = {
    {.kind = "vault-issuance", .min = 1, .max = 1},
};

// update-issuance is a CREATE without cap_kind, since it is no genesis, and without material_plan,
// which therefore defaults to kNoMaterial: it declares no new secret.
constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.cluster",
     .function = "create-issuance",
     .verb = manifest::kCreate,
     .kind = "cluster-issuance",
     .cap_kind = "cluster_issuance",
     .params_schema = "quellora.clusterissuance.v1.ClusterIssuance",
     .presentation_key = "cluster_issuance_create",
     .material_plan = {manifest::kMintedSecret}},
    {.usage = "quellora.cluster",
     .function = "update-issuance",
     .verb = manifest::kCreate,
     .kind = "cluster-issuance",
     .record_inputs = kUpdateIssuanceInputs,
     .params_schema = "quellora.clusterissuance.v1.ClusterIssuance",
     .presentation_key = "cluster_issuance_update",
     .supersedes_presented = true},
    {.usage = "quellora.cluster",
     .function = "pull-cluster-seed",
     .verb = manifest::kUse,
     .kind = "cluster-issuance",
     .record_inputs = kPullClusterSeedInputs,
     .params_schema = "google.protobuf.Empty",
     .presentation_key = "cluster_seed_pull",
     .confidential_response = true},
    {.usage = "quellora.cluster",
     .function = "release-issuance",
     .verb = manifest::kUse,
     .kind = "cluster-issuance",
     .record_inputs = kReleaseIssuanceInputs,
     .params_schema = "google.protobuf.Empty",
     .presentation_key = "cluster_issuance_release"},
    {.usage = "quellora.cluster",
     .function = "create-vault-issuance",
     .verb = manifest::kCreate,
     .kind = "vault-issuance",
     .cap_kind = "vault_issuance",
     .params_schema = "quellora.vaultissuance.v1.VaultIssuance",
     .presentation_key = "vault_issuance_create",
     .material_plan = {manifest::kMintedSecret}},
    {.usage = "quellora.cluster",
     .function = "pull-vault-seed",
     .verb = manifest::kUse,
     .kind = "vault-issuance",
     .record_inputs = kPullVaultSeedInputs,
     .params_schema = "quellora.onlinevault.v1.VaultSeedPullParams",
     .presentation_key = "vault_seed_pull",
     .confidential_response = true},
};

}  // namespace

// The id and fqn differ here: the functions run in quellora.threshold, which the identity bundle
// names too, so neither value can be derived from the other.
constinit const manifest::Bundle Manifest{.id = "quellora.cluster.v1",
                                          .fqn = "quellora.threshold",
                                          .transformations = kTransformations};

}  // namespace qo::clustermanifest
