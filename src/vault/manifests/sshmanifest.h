// The bundle manifest of quellora.ssh: its functions, in declaration order.
#pragma once

#include "vault/manifest.h"

namespace qo::sshmanifest {

extern const manifest::Bundle Manifest;

}  // namespace qo::sshmanifest
