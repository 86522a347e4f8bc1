/*
 * Declares the usages that the publisher "quellora" owns, which the bundles' transformations name
 * in their usage fields.
 */
#include "vault/manifests/quellorapublisher.h"

namespace qo::quellorapublisher {
namespace {

// No usage grants another publisher's bundles.
constexpr manifest::UsageDeclaration kUsages[] = {
    {.usage = "quellora.webauthn"}, {.usage = "quellora.identity"},
    {.usage = "quellora.saml2"},    {.usage = "quellora.bitcoin"},
    {.usage = "quellora.ethereum"}, {.usage = "quellora.solana"},
    {.usage = "quellora.ssh"},      {.usage = "quellora.rawsign"},
    {.usage = "quellora.openpgp"},  {.usage = "quellora.wif"},
    {.usage = "quellora.x509"},     {.usage = "quellora.cluster"},
    {.usage = "quellora.totp"},     {.usage = "quellora.crx3"},
};

}  // namespace

// The publisher name is the text before the first dot of each usage above: "quellora.ssh" gives
// "quellora".
constinit const manifest::PublisherManifest Manifest{.publisher = "quellora",
                                                     .usages = kUsages};

}  // namespace qo::quellorapublisher
