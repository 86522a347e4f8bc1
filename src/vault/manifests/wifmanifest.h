// The bundle manifest of quellora.wif: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::wifmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::wifmanifest
