// The trust commands' parts that the sign-in enrolment reuses: the org
// selector, one TrustStatus call as its JSON record, the sentence of an
// org's standing, and following one TrustRequest stream.
#pragma once

#include <string>

#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "daemon/client.h"
#include "frame/invocation.h"

namespace qo::commands {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

// {account: --account, env: the environment name, org: --org}.
Result<v1::TrustOrgSelector> TrustSelector(frame::Invocation& inv);

// {"device_key": {...}, "orgs": [...]} of one TrustStatus call.
Result<Json> TrustStatus(frame::Invocation& inv, daemon::Client& client,
                         const v1::TrustOrgSelector& selector, bool register_device);

// The sentence for an org's standing (an element of "orgs").
std::string StandingWords(const Json& org);

// Follows one TrustRequest stream, printing to `out`; the outcome record
// {"org", "org_name", "words", "request", "state", "verifier"}.
Result<Json> FollowTrustRequest(frame::Invocation& inv, daemon::Client& client,
                                const v1::TrustOrgSelector& selector, Writer& out);

// One line a word: the label on the first, as many spaces on the others.
Status PrintWords(Writer& out, std::string_view label,
                  const std::vector<std::string>& words);

}  // namespace qo::commands
