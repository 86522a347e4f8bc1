// The submission of vault use requests that a command built: which
// procedures may be submitted, where their options go, which functions each
// may run, and how a submitted procedure's answer is read. Everything works
// on the registered schema by reflection, with no knowledge of the request
// types at build time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/result.h"
#include "quellora/vaultuse/v1/release_outcome.pb.h"
#include "quellora/vaultuse/v1/ticket.pb.h"
#include "quellora/vaultuse/v1/ticket_outcome.pb.h"
#include "quellora/vaultuse/v1/use_options.pb.h"
#include "quellora/vaultuse/v1/write_options.pb.h"

namespace qo::vaultuse {

inline constexpr std::string_view kServicePath =
    "/quellora.vaultuse.v1.VaultUseService/";

enum class OptionsKind { kUse, kWrite };

struct Submittable {
  const google::protobuf::MethodDescriptor* method;
  OptionsKind kind;
};

// The `options` field of a request's `base` when its message is UseOptions
// or WriteOptions; else null.
const google::protobuf::FieldDescriptor* OptionsField(
    const google::protobuf::Descriptor* input);

// Every procedure that a command may submit, by path: the service's methods
// but LeasePasskey, CreateClusterIssuance and UpdateClusterIssuance whose
// request has options and whose response has a release, create or delete
// outcome. Built once, on first use, from any thread.
const std::map<std::string, Submittable, std::less<>>& SubmittableProcedures();

// The functions that a request of this procedure may run. The generic
// Create and Release run the function that their request names; Delete runs
// "delete"; each typed procedure runs the functions of its kind of record,
// chosen by its request where it has a choice.
std::vector<std::string> FunctionsOf(
    const google::protobuf::MethodDescriptor* method,
    const google::protobuf::Message& base);

// A request decoded and checked for submission.
struct Prepared {
  const google::protobuf::MethodDescriptor* method = nullptr;
  OptionsKind kind = OptionsKind::kWrite;
  std::unique_ptr<google::protobuf::Message> request;
  google::protobuf::Message* base = nullptr;  // inside request
  const google::protobuf::FieldDescriptor* options = nullptr;  // of base
  std::string function;  // what the request runs; "delete" for Delete
  std::string vault_id;
};

// Decodes and checks a request as the daemon receives it, in this order:
// the procedure must be submittable, the bytes must decode as its input, the
// request may carry neither an envelope nor options (a field present on the
// wire counts as set, even when empty), and a request that names its
// function must name the submitted one. Refusals are invalid_argument.
Result<Prepared> PrepareSubmission(std::string_view procedure,
                                   std::string_view request,
                                   std::string_view function);

// Sets the base's options to `options`, which must be a UseOptions or a
// WriteOptions of the field's own type. The field is present afterwards,
// even when every option is empty.
Status SetOptions(Prepared& prepared, const google::protobuf::Message& options);

// What a gated call answered: a result at once (as the ticket outcome that
// stands for it), or a ticket to follow.
using Answer = std::variant<::quellora::vaultuse::v1::TicketOutcome,
                            ::quellora::vaultuse::v1::Ticket>;

// Reads an outcome message: a ReleaseOutcome's result is a release_result,
// a CreateOutcome's a create_result, any other's a delete_result. An outcome
// with neither a result nor a ticket with an id, or with a ticket id longer
// than qo can keep, is refused.
Result<Answer> OutcomeOf(const google::protobuf::Message& outcome);
Result<Answer> OutcomeOf(const ::quellora::vaultuse::v1::ReleaseOutcome& outcome);
// The same for a response whose field `outcome` holds the outcome.
Result<Answer> OutcomeOfResponse(const google::protobuf::Message& response);

}  // namespace qo::vaultuse
