// The bundle manifest of quellora.bitcoin: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::bitcoinmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::bitcoinmanifest
