// The publisher manifest of "quellora": the usages it owns.
#pragma once

#include "vault/manifest.h"

namespace qo::quellorapublisher {

extern const manifest::PublisherManifest Manifest;

}  // namespace qo::quellorapublisher
