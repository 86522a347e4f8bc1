// What the sign-in commands of the AWS, Azure and SSH groups share: the
// account a profile is bound to, the checks that pin a command to that
// account, and the duration and reason of a sign-in.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"

namespace qo::integrations {

// The limits of a sign-in's duration, as a connected app or a principal
// gives them. Zero where none is given; a fixed duration holds its value in
// min, max and fallback alike.
struct DurationLimits {
  std::string field;
  Duration min{};
  Duration max{};
  Duration fallback{};  // the default
  bool fixed = false;
};

// The account a configure command binds a profile to: the service account
// under QO_SERVICE_ACCOUNT, else the default account of the environment, or
// the one --account names (by name, or by e-mail ignoring case).
Result<::dadovizorevorire::qodaemon::v1::Account> SelectedAccount(
    frame::Invocation& inv);

// Refuses --account or --env that differ from the profile's, then
// ProfileAccount.
Status LoginAccount(frame::Invocation& inv, std::string_view group,
                    std::string_view profile, std::string_view account,
                    std::string_view env);

// Refuses a profile of another account than the configured service
// account; else the invocation speaks for the profile's account and
// environment from here on.
Status ProfileAccount(frame::Invocation& inv, std::string_view group,
                      std::string_view profile, std::string_view account,
                      std::string_view env);

struct LoginChoice {
  Duration duration{};
  std::string reason;
};

// The duration (--duration within the limits' default, or the fixed one) and
// the reason of a sign-in; on a terminal without --reason or --no-input the
// system's form asks for them.
Result<LoginChoice> LoginChoices(frame::Invocation& inv, std::string_view title,
                                 std::string_view detail,
                                 const DurationLimits& limits);

// The value of the command's duration option `name`; empty gives `fallback`.
Result<Duration> DurationFlag(const frame::Invocation& inv,
                              std::string_view name, Duration fallback);

}  // namespace qo::integrations
