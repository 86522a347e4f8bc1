// Reading the records a vault command works on: the check of a target's
// kind, the creation params of a record decoded into its kind's message, and
// the facts that qo vault stat shows of a record.
#pragma once

#include <cstdint>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "quellora/issuance/v1/attested.pb.h"
#include "vault/vault.h"

namespace qo::commands {

// Refuses a target that is not a record of `kind`: "%s is a folder, not a
// %s" for the root or a folder, "%s is a %s record, not a %s" for a record
// of another kind (a record without facts has the empty kind).
Status RequireKind(const vault::Target& target, std::string_view kind);

// Reads the record and decodes its creation params into `params`, whose
// message the caller picked from the kind the listing shows for the node:
// the issuance must name that kind too, and a record not attested yet is
// refused ("decoding %s: the record is not attested yet").
Status RecordParams(frame::Invocation& inv, const vault::Browser& browser,
                    const vault::Target& target,
                    google::protobuf::Message& params);

// The record facts of qo vault stat, keys in alphabetical order: kind (as
// the issuance names it), revision, team_signatures (counted, never
// verified) and verified (always false). Fails with "decoding the record:
// %w".
Result<Json> RecordFacts(const ::quellora::issuance::v1::Attested* attested,
                         uint32_t revision);

}  // namespace qo::commands
