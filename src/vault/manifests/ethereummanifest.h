// The bundle manifest of quellora.ethereum: its functions, in declaration
// order.
#pragma once

#include "vault/manifest.h"

namespace qo::ethereummanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::ethereummanifest
