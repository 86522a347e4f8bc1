// The bundle manifest of quellora.webauthn: its functions, in declaration
// order.
#pragma once

#include "vault/manifest.h"

namespace qo::webauthnmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::webauthnmanifest
