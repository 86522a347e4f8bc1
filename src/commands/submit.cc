#include "commands/submit.h"

#include "base/strings.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "daemon/client.h"
#include "frame/waiting.h"

namespace qo::commands {

namespace vuv1 = ::quellora::vaultuse::v1;

namespace {

// Refuses a string field, at any depth, whose text is not UTF-8: protobuf
// would encode it with a complaint on stderr, and the receiver refuses the
// bytes. The error names the field by its path from the message.
Status CheckText(const google::protobuf::Message& message, const std::string& path) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    std::string name = path.empty() ? field->name() : path + "." + field->name();
    bool text = field->type() == FieldDescriptor::TYPE_STRING;
    bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
    if (!text && !nested) continue;
    int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      if (text) {
        std::string scratch;
        const std::string& value =
            field->is_repeated()
                ? reflection->GetRepeatedStringReference(message, field, i, &scratch)
                : reflection->GetStringReference(message, field, &scratch);
        if (!IsValidUtf8(value)) {
          return Fail(Wrap(Errorf("{} holds text that is not UTF-8", name),
                           "encoding the request"));
        }
      } else {
        QO_TRY(CheckText(field->is_repeated()
                             ? reflection->GetRepeatedMessage(message, field, i)
                             : reflection->GetMessage(message, field),
                         name));
      }
    }
  }
  return Ok();
}

}  // namespace

Result<qodaemon::TicketResult> Submit(frame::Invocation& inv,
                                      std::string_view procedure,
                                      const google::protobuf::Message& request,
                                      std::string_view function,
                                      std::string_view subject) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_TRY(CheckText(request, ""));
  std::string encoded;
  if (!request.SerializeToString(&encoded)) {
    return Fail(Wrap(Errorf("{} does not encode", request.GetTypeName()),
                     "encoding the request"));
  }
  qodaemon::SubmitRequest submit;
  submit.set_account(inv.account);
  submit.set_env(env);
  submit.set_procedure(std::string(procedure));
  submit.set_request(std::move(encoded));
  submit.set_function(std::string(function));
  submit.set_subject(std::string(subject));
  submit.set_reason(inv.reason);
  submit.set_no_wait(inv.no_wait);
  QO_TRY(CheckText(submit, ""));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(rpc::Stream<qodaemon::SubmitResponse> stream,
                      client->API().CallStream<qodaemon::SubmitResponse>(
                          inv.ctx, "Submit", submit));
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      frame::AwaitTicket(inv, stream,
                         [](const qodaemon::SubmitResponse& m) { return m.event(); }));
  if (result.has_ended()) return Fail(frame::Ended(result.ended()));
  return result;
}

Result<std::pair<vault::Target, vuv1::CreateCommon>> NewRecordCommon(
    frame::Invocation& inv, const vault::Browser& browser, std::string_view raw) {
  QO_ASSIGN_OR_RETURN(ref::Ref path, NewNodePath(raw, "record"));
  std::string name = path.path.back();
  ref::Ref parent_ref = path;
  parent_ref.path.pop_back();
  QO_ASSIGN_OR_RETURN(vault::Target parent, browser.Resolve(inv.ctx, parent_ref));
  if (!parent.IsDir()) {
    return Failf("{} is a record, not a folder", parent.Display());
  }
  QO_ASSIGN_OR_RETURN(std::vector<vault::vaulttypes::Node> children,
                      browser.Children(inv.ctx, parent));
  for (const vault::vaulttypes::Node& child : children) {
    if (child.label() == name) {
      return Failf("{} already holds {}", parent.Display(), Quote(name));
    }
  }
  vuv1::CreateCommon common;
  common.set_name(name);
  if (!parent.IsRoot()) common.set_requested_parent_node_id(parent.node->node_id());
  return std::pair(std::move(parent), std::move(common));
}

Status PrintNewRecord(frame::Invocation& inv, const vault::Browser& browser,
                      const vault::Target& parent, std::string_view name,
                      const qodaemon::CreatedRecord* created) {
  std::string address = parent.Display() + "/" + std::string(name);
  std::string id = created != nullptr ? created->record_id() : "";
  // Without an id the reference would name the vault root: only a record
  // the answer names can replace the fallback.
  if (!id.empty()) {
    Result<vault::Target> made =
        browser.Resolve(inv.ctx, ref::ByNode(parent.vault_id, id));
    if (made) address = Address(LinkBase(inv, browser, *made), *made);
  }
  Json doc = Json::object();
  doc["id"] = id;
  doc["ref"] = address;
  doc["revision"] = created != nullptr ? created->revision() : 0;
  return Changed(inv, doc, fmt::format("Created {}.", address));
}

}  // namespace qo::commands
