/*
 * Declares, as constant data, one function that creates a wallet-bitcoin record holding a single
 * private key and one that signs with such records.
 */
#include "vault/manifests/bitcoinmanifest.h"

namespace qo::bitcoinmanifest {
namespace {

// One sign call takes from 1 to 16 wallets, so an empty list or a seventeenth wallet is out of
// range. With from_step, a wallet may be the output of an earlier step of the same batch.
constexpr manifest::RecordInput kSignInputs[] = {
    {.kind = "wallet-bitcoin", .min = 1, .max = 16, .from_step = true},
};

constexpr manifest::Transformation kTransformations[] = {
    {.usage = "quellora.bitcoin",
     .function = "create-wallet",
     .verb = manifest::kCreate,
     .kind = "wallet-bitcoin",
     .cap_kind = "crypto_wallet",
     .params_schema = "quellora.cryptowallet.bitcoin.v1.Specifics",
     .presentation_key = "bitcoin_wallet_create",
     .material_plan = {manifest::kSinglePrivateKey}},
    {.usage = "quellora.bitcoin",
     .function = "sign",
     .verb = manifest::kUse,
     .kind = "wallet-bitcoin",
     .record_inputs = kSignInputs,
     .params_schema = "quellora.enclaveservices.bitcoin.v2.SignParams",
     .presentation_key = "bitcoin_wallet_sign"},
};

}  // namespace

constinit const manifest::Bundle Manifest{.id = "quellora.bitcoin.v2",
                                          .fqn = "quellora.bitcoin.v2",
                                          .transformations = kTransformations};

}  // namespace qo::bitcoinmanifest
