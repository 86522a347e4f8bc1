/*
 * Declares a wallet-solana record that holds a single private key, and the function that signs
 * with it.
 */
#include "vault/manifests/solanamanifest.h"

namespace qo::solanamanifest {
namespace {

// Exactly one wallet signs, and from_step lets it be the output of an earlier step, so a batch may
// create a wallet and sign with it.
constexpr manifest::RecordInput kSignInputs[] = {
    {.kind = "wallet-solana", .min = 1, .max = 1, .from_step = true},
};

constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.solana",
     .function = "create-wallet",
     .verb = manifest::kCreate,
     .kind = "wallet-solana",
     .cap_kind = "crypto_wallet",
     .params_schema = "quellora.cryptowallet.solana.v1.Specifics",
     .presentation_key = "solana_wallet_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.solana",
     .function = "sign",
     .verb = manifest::kUse,
     .kind = "wallet-solana",
     .record_inputs = kSignInputs,
     .params_schema = "quellora.enclaveservices.solana.v2.SignParams",
     .presentation_key = "solana_wallet_sign"},
};

}  // namespace

// The span refers to the table above without owning it; the table has static storage, so the view
// stays valid for the whole run.
constinit const manifest::Bundle Manifest{.id = "quellora.solana.v2",
                                          .fqn = "quellora.solana.v2",
                                          .transformations = kTransformations};

}  // namespace qo::solanamanifest
