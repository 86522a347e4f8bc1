// The bundle manifest of quellora.identity: its functions, in declaration
// order.
#pragma once

#include "vault/manifest.h"

namespace qo::identitymanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::identitymanifest
