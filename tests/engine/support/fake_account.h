// An account's connection to the local fake of the service over a plain
// sender (no service token: the fake's bearer check must be off).
#pragma once

#include "engine/engine.h"
#include "fakeservice/support/fake_service.h"

namespace qo::testing {

// The record, pointed at the fake, with a sender that trusts the fake's CA
// and the vault use client over it.
Result<engine::AccountClient> FakeAccountClient(const FakeService& fake,
                                                const account::Record& record);

}  // namespace qo::testing
