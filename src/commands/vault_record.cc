#include "commands/vault_record.h"

#include "keys/foundation/issuance.h"

namespace qo::commands {

Status RequireKind(const vault::Target& target, std::string_view kind) {
  if (target.IsDir()) {
    return Failf("{} is a folder, not a {}", target.Display(), kind);
  }
  const std::string& have = target.node->record().kind();
  if (have != kind) {
    return Failf("{} is a {} record, not a {}", target.Display(), have, kind);
  }
  return Ok();
}

Status RecordParams(frame::Invocation& inv, const vault::Browser& browser,
                    const vault::Target& target,
                    google::protobuf::Message& params) {
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  return issuance::ReadRecordParams(
      record.has_attested() ? &record.attested() : nullptr, target.Display(),
      target.node->record().kind(), params);
}

Result<Json> RecordFacts(const ::quellora::issuance::v1::Attested* attested,
                         uint32_t revision) {
  QO_ASSIGN_OR_RETURN(issuance::RecordFacts facts,
                      issuance::ReadRecordFacts(attested));
  Json out = Json::object();
  out["kind"] = facts.kind;
  out["revision"] = revision;
  out["team_signatures"] = facts.team_signatures;
  out["verified"] = false;
  return out;
}

}  // namespace qo::commands
