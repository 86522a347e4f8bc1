// What the X.509 commands share with others: the certificate validity of
// --validity, and the readers of the subject, the CA key algorithm and PEM
// files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "base/duration.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "quellora/x509/v1/ca_key_algorithm.pb.h"
#include "quellora/x509/v1/name_params.pb.h"

namespace qo::commands {

// Now and now plus `span`, from one clock reading, added in whole seconds
// and nanoseconds so that a span past what a Time holds still lands after
// now.
std::pair<google::protobuf::Timestamp, google::protobuf::Timestamp> ValidityFrom(
    Time now, Duration span);

// --validity of the running command as (not before, not after): a positive
// duration, else "--validity %q: want a duration such as 8760h".
Result<std::pair<google::protobuf::Timestamp, google::protobuf::Timestamp>>
Validity(frame::Invocation& inv);

// KEY=VALUE pairs separated by commas (CN, O, OU, C, L, ST in any case).
Result<::quellora::x509::v1::NameParams> ParseSubject(std::string_view text);

Result<::quellora::x509::v1::CAKeyAlgorithm> ParseCAKeyAlgorithm(std::string_view word);

// The DER of every block of exactly `type` in the file, in order; "%s holds
// no PEM %s" when there is none, "reading %s: %w" when it cannot be read.
Result<std::vector<std::string>> ReadPEM(std::string_view path, std::string_view type);

}  // namespace qo::commands
