// Time windows and spans that vault use requests carry: a TOTP mint's span,
// the validity of SSH certificates, and an OpenPGP key's expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "base/result.h"
#include "base/time.h"

namespace qo::vaultuse {

// A TOTP span: whole minutes from 1 to 60, as whole seconds. Empty text
// means no span. Else "--span %q: want whole minutes from 1m to 1h".
Result<std::optional<google::protobuf::Duration>> Span(std::string_view text);

struct Window {
  Time start;
  Time end;
};

// A minted SSH certificate's window: from five minutes before now to now
// plus the validity, fractions of a second kept.
Window MintCertWindow(Time now, Duration validity);

// The window of a principal certificate for the agent: it starts at now cut
// to the second, less half the duration (cut to whole seconds) but no more
// than a minute, and lasts `d`. A duration of zero or less is
// invalid_argument "a certificate needs a duration".
Result<Window> PrincipalCertWindow(Time now, Duration d);

// An OpenPGP expiry from --expires: 0 for "never", else the Unix time of a
// date (midnight UTC) or of now plus a positive duration, which must lie
// after now and at most 4294967295 s.
Result<uint32_t> ExpiryTime(std::string_view text, Time now);

google::protobuf::Timestamp ToTimestamp(Time t);

}  // namespace qo::vaultuse
