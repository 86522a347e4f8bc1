/*
 * Declares a wallet-ethereum record that holds a single private key, and the function that signs
 * with it.
 */
#include "vault/manifests/ethereummanifest.h"

namespace qo::ethereummanifest {
namespace {

// Exactly one wallet signs, where the Bitcoin bundle takes up to 16. With from_step, that wallet
// may come from an earlier step of the same batch.
constexpr manifest::RecordInput kSignInputs[] = {
    {.kind = "wallet-ethereum", .min = 1, .max = 1, .from_step = true},
};

constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.ethereum",
     .function = "create-wallet",
     .verb = manifest::kCreate,
     .kind = "wallet-ethereum",
     .cap_kind = "crypto_wallet",
     .params_schema = "quellora.cryptowallet.ethereum.v1.Specifics",
     .presentation_key = "ethereum_wallet_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.ethereum",
     .function = "sign",
     .verb = manifest::kUse,
     .kind = "wallet-ethereum",
     .record_inputs = kSignInputs,
     .params_schema = "quellora.enclaveservices.ethereum.v2.SignParams",
     .presentation_key = "ethereum_wallet_sign"},
};

}  // namespace

// The version label belongs to the id and fqn only; the usage in the table stays
// quellora.ethereum, the name that the publisher declares.
constinit const manifest::Bundle Manifest{.id = "quellora.ethereum.v2",
                                          .fqn = "quellora.ethereum.v2",
                                          .transformations = kTransformations};

}  // namespace qo::ethereummanifest
