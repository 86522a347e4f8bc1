// The bundle manifest of quellora.x509: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::x509manifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::x509manifest
