// Points qo-develop at the local fake for a person's sign-in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "qo_run.h"

namespace qo::testing {

// The person the fake signs in: dev@example.test (subject "usr_dev").
inline constexpr const char* kDevSubject = "usr_dev";

// Makes the fake sign that person in, approving device sign-ins at once and
// polled every second, and writes the settings server.url, server.ca_file
// and server.env ("local") with `run` (qo-develop with the test's
// environment). Fails the test when a setting is refused.
void PrepareFakeSignIn(
    FakeService& fake,
    const std::function<QoResult(std::vector<std::string>)>& run);

}  // namespace qo::testing
