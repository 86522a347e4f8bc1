// The bundle manifest of quellora.crx3: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::crx3manifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::crx3manifest
