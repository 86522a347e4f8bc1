// The generic submission of any approval-gated vault use procedure that a
// command built: the request is decoded by reflection, checked, given its
// options (and a one-use recipient when the result is confidential) and
// sent over the account's authenticated client.

#include <google/protobuf/message.h>

#include "engine/engine.h"
#include "base/strings.h"
#include "rpc/client.h"
#include "vault/resourcekind.h"
#include "vaultuse/submission.h"

namespace qo::engine {
namespace {

namespace pb = ::google::protobuf;
namespace vuv1 = ::quellora::vaultuse::v1;

Error Refusal(std::string text) {
  return Error::Rpc(Code::kInvalidArgument, std::move(text));
}

// The function to record and whether its result is confidential.
Result<std::pair<std::string, bool>> SubmitFunction(
    const vaultuse::Prepared& prepared, const std::string& function) {
  if (prepared.method->name() == "Delete") {
    return std::pair<std::string, bool>("delete", false);
  }
  auto [row, found] = resourcekind::ByRef(function);
  if (!found) {
    return Fail(Refusal(fmt::format("{} is not a registered function",
                                    Quote(function))));
  }
  if (!row.sealed_outputs.empty()) {
    return Fail(Refusal(
        fmt::format("qo cannot collect the sealed outputs of {}", function)));
  }
  bool use = prepared.kind == vaultuse::OptionsKind::kUse;
  if (use != (row.verb == "USE")) {
    return Fail(Refusal(fmt::format("{} is not the kind of function {} submits",
                                    function, prepared.method->name())));
  }
  return std::pair<std::string, bool>(function, row.confidential_response);
}

}  // namespace

Result<Submitted> Engine::Submit(const Context& ctx,
                                 const v1::SubmitRequest& request) {
  QO_ASSIGN_OR_RETURN(
      vaultuse::Prepared prepared,
      vaultuse::PrepareSubmission(request.procedure(), request.request(),
                                  request.function()));
  QO_ASSIGN_OR_RETURN(auto chosen, SubmitFunction(prepared, prepared.function));
  auto [function, confidential] = std::move(chosen);

  Result<account::Record> picked = Pick(request.account(), request.env());
  if (!picked) {
    return Fail(
        Error::Rpc(Code::kFailedPrecondition, std::move(picked).error()));
  }
  QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(*picked));

  std::optional<recipient::Keys> keys;
  std::string warning;
  if (prepared.kind == vaultuse::OptionsKind::kWrite) {
    vuv1::WriteOptions options;
    options.set_justification(request.reason());
    QO_TRY(vaultuse::SetOptions(prepared, options));
  } else {
    vuv1::UseOptions options;
    options.set_justification(request.reason());
    if (confidential) {
      QO_ASSIGN_OR_RETURN(keys, recipient::New());
      auto [to, warned] =
          EnvelopeRecipientFor(ctx, client, *keys, prepared.vault_id);
      *options.mutable_envelope_recipient() = std::move(to);
      warning = std::move(warned);
    }
    QO_TRY(vaultuse::SetOptions(prepared, options));
  }

  // A unary POST of the encoded request to the server URL and the path.
  std::string base = client.rec.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string body;
  if (!prepared.request->SerializeToString(&body)) {
    return Failf("encoding the request: the message does not encode");
  }
  rpc::Client call(client.http, base);
  Result<std::string> answer = call.UnaryBytes(ctx, request.procedure(), body);
  if (!answer) return Fail(Explain(client.rec, std::move(answer).error()));
  const pb::Descriptor* output = prepared.method->output_type();
  std::unique_ptr<pb::Message> response(
      pb::MessageFactory::generated_factory()->GetPrototype(output)->New());
  if (!response->ParseFromString(*answer)) {
    return Failf("reading the outcome: the answer is not an encoded {}",
                 output->full_name());
  }
  QO_ASSIGN_OR_RETURN(vaultuse::Answer outcome,
                      vaultuse::OutcomeOfResponse(*response));

  tickets::Pending record =
      NewTicket(client.rec, keys ? &*keys : nullptr, prepared.vault_id,
                function, request.subject());
  record.output = true;
  Result<Submitted> submitted =
      std::holds_alternative<vuv1::Ticket>(outcome)
          ? SubmitRecord(ctx, std::move(record),
                         &std::get<vuv1::Ticket>(outcome), nullptr)
          : SubmitRecord(ctx, std::move(record), nullptr,
                         &std::get<Outcome>(outcome));
  if (!submitted) return submitted;
  submitted->warning = std::move(warning);
  return submitted;
}

}  // namespace qo::engine
