// The trust commands' parts that the sign-in enrolment reuses: the org
// selector, one TrustStatus call as its JSON record, the sentence of an
// org's standing, and following one TrustRequest stream; and the words the
// verifying commands print.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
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

// How long ago `then` was, in whole units: "just now" under a minute (and
// for a time in the future), then minutes, hours and days ("1 hour ago",
// "2 days ago").
std::string AgeWords(Time now, Time then);

// The org id and token of a verification link (a URL with a scheme whose
// path is orgs/<org>/verify/<token>); nullopt for anything else, which is
// taken as a request id.
struct VerifyLinkParts {
  std::string org;
  std::string token;
};
std::optional<VerifyLinkParts> VerifyLink(std::string_view arg);

// A device kind as a noun in a sentence ("mobile app", "Quellora CLI"), and
// with its article ("a mobile app", "an unknown device").
std::string KindNoun(std::string_view kind);
std::string KindPhrase(std::string_view kind);

// One line a word: the label on the first, as many spaces on the others.
Status PrintWords(Writer& out, std::string_view label,
                  const std::vector<std::string>& words);

}  // namespace qo::commands
