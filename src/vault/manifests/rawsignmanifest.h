// The bundle manifest of quellora.rawsign: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::rawsignmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::rawsignmanifest
