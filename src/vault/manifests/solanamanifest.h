// The bundle manifest of quellora.solana: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::solanamanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::solanamanifest
