// The bundle manifest of quellora.totp: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::totpmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::totpmanifest
