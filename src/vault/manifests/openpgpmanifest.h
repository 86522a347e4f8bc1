// The bundle manifest of quellora.openpgp: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::openpgpmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::openpgpmanifest
