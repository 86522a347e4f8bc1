// The bundle manifest of quellora.saml2: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::saml2manifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::saml2manifest
