// The bundle manifest of quellora.cluster: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::clustermanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::clustermanifest
