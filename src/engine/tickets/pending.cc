#include "engine/tickets/pending.h"

#include "base/base64.h"
#include "base/timefmt.h"
#include "crypto/wipe.h"
#include "tickets/ticket_id.h"

namespace qo::tickets {
namespace {

void WipeString(std::string& s) {
  if (!s.empty()) crypto::Wipe(s.data(), s.size());
  s.clear();
}

bool IsZeroTime(Time t) { return t == Time{}; }

Result<std::string> TextAt(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("{} is not a text", key);
  return it->get<std::string>();
}

Result<std::string> BytesAt(const Json& json, std::string_view key) {
  QO_ASSIGN_OR_RETURN(std::string text, TextAt(json, key));
  Result<std::string> bytes = Base64Decode(text);
  if (!bytes) return Fail(Wrapf(std::move(bytes).error(), "{}", key));
  return *bytes;
}

Result<Time> TimeAt(const Json& json, std::string_view key) {
  QO_ASSIGN_OR_RETURN(std::string text, TextAt(json, key));
  if (text.empty()) return Time{};
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Fail(Wrapf(std::move(t).error(), "{}", key));
  return *t;
}

Result<bool> FlagAt(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Failf("{} is not a flag", key);
  return it->get<bool>();
}

Result<const Json*> ObjectAt(const Json& json, std::string_view key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_object()) return Failf("{} is not an object", key);
  return &*it;
}

Result<AWSAction> AWSFrom(const Json& j) {
  AWSAction a;
  QO_ASSIGN_OR_RETURN(a.profile, TextAt(j, "profile"));
  QO_ASSIGN_OR_RETURN(a.app_id, TextAt(j, "app_id"));
  QO_ASSIGN_OR_RETURN(a.region, TextAt(j, "region"));
  QO_ASSIGN_OR_RETURN(a.role_arn, TextAt(j, "role_arn"));
  QO_ASSIGN_OR_RETURN(a.saml_provider_arn, TextAt(j, "saml_provider_arn"));
  auto it = j.find("duration");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Failf("duration is not a number");
    a.duration = Duration(it->get<int64_t>());
  }
  return a;
}

}  // namespace

Pending::~Pending() { WipeString(recipient_key); }

void Pending::DropRecipientKey() { WipeString(recipient_key); }

std::string EncodeID(std::string_view ticket_id) { return TicketID(ticket_id); }

Json ToJSON(const Pending& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["ticket_id"] = Base64Encode(p.ticket_id);
  j["account_id"] = p.account_id;
  j["account_name"] = p.account_name;
  j["vault_id"] = p.vault_id;
  j["function"] = p.function;
  j["subject"] = p.subject;
  if (!p.flow_id.empty()) j["flow_id"] = p.flow_id;
  j["submitted_at"] = FormatRFC3339(p.submitted_at);
  if (!p.recipient_key.empty()) j["recipient_key"] = Base64Encode(p.recipient_key);
  if (p.recipient_key_id.empty()) {
    j["recipient_key_id"] = nullptr;
  } else {
    j["recipient_key_id"] = Base64Encode(p.recipient_key_id);
  }
  j["state"] = p.state;
  if (!p.reason.empty()) j["reason"] = p.reason;
  if (!IsZeroTime(p.ended_at)) j["ended_at"] = FormatRFC3339(p.ended_at);
  if (!p.outcome.empty()) j["outcome"] = Base64Encode(p.outcome);
  if (p.output) j["output"] = true;
  if (p.aws) {
    Json a = Json::object();
    a["profile"] = p.aws->profile;
    a["app_id"] = p.aws->app_id;
    a["region"] = p.aws->region;
    a["role_arn"] = p.aws->role_arn;
    if (!p.aws->saml_provider_arn.empty()) {
      a["saml_provider_arn"] = p.aws->saml_provider_arn;
    }
    a["duration"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.aws->duration)
            .count());
    j["aws"] = std::move(a);
  }
  if (p.ssh) {
    Json s = Json::object();
    s["principal_id"] = p.ssh->principal_id;
    s["principal"] = p.ssh->principal;
    j["ssh"] = std::move(s);
  }
  if (p.azure) {
    Json z = Json::object();
    z["profile"] = p.azure->profile;
    z["app_id"] = p.azure->app_id;
    z["tenant_id"] = p.azure->tenant_id;
    z["client_id"] = p.azure->client_id;
    j["azure"] = std::move(z);
  }
  return j;
}

Result<Pending> FromJSON(const Json& j) {
  if (!j.is_object()) return Failf("a ticket record is a JSON object");
  Pending p;
  QO_ASSIGN_OR_RETURN(p.id, TextAt(j, "id"));
  QO_ASSIGN_OR_RETURN(p.ticket_id, BytesAt(j, "ticket_id"));
  QO_ASSIGN_OR_RETURN(p.account_id, TextAt(j, "account_id"));
  QO_ASSIGN_OR_RETURN(p.account_name, TextAt(j, "account_name"));
  QO_ASSIGN_OR_RETURN(p.vault_id, TextAt(j, "vault_id"));
  QO_ASSIGN_OR_RETURN(p.function, TextAt(j, "function"));
  QO_ASSIGN_OR_RETURN(p.subject, TextAt(j, "subject"));
  QO_ASSIGN_OR_RETURN(p.flow_id, TextAt(j, "flow_id"));
  QO_ASSIGN_OR_RETURN(p.submitted_at, TimeAt(j, "submitted_at"));
  QO_ASSIGN_OR_RETURN(p.recipient_key, BytesAt(j, "recipient_key"));
  QO_ASSIGN_OR_RETURN(p.recipient_key_id, BytesAt(j, "recipient_key_id"));
  QO_ASSIGN_OR_RETURN(p.state, TextAt(j, "state"));
  QO_ASSIGN_OR_RETURN(p.reason, TextAt(j, "reason"));
  QO_ASSIGN_OR_RETURN(p.ended_at, TimeAt(j, "ended_at"));
  QO_ASSIGN_OR_RETURN(p.outcome, BytesAt(j, "outcome"));
  QO_ASSIGN_OR_RETURN(p.output, FlagAt(j, "output"));
  QO_ASSIGN_OR_RETURN(const Json* aws, ObjectAt(j, "aws"));
  if (aws) {
    QO_ASSIGN_OR_RETURN(AWSAction a, AWSFrom(*aws));
    p.aws = std::move(a);
  }
  QO_ASSIGN_OR_RETURN(const Json* ssh, ObjectAt(j, "ssh"));
  if (ssh) {
    SSHAction s;
    QO_ASSIGN_OR_RETURN(s.principal_id, TextAt(*ssh, "principal_id"));
    QO_ASSIGN_OR_RETURN(s.principal, TextAt(*ssh, "principal"));
    p.ssh = std::move(s);
  }
  QO_ASSIGN_OR_RETURN(const Json* azure, ObjectAt(j, "azure"));
  if (azure) {
    AzureAction z;
    QO_ASSIGN_OR_RETURN(z.profile, TextAt(*azure, "profile"));
    QO_ASSIGN_OR_RETURN(z.app_id, TextAt(*azure, "app_id"));
    QO_ASSIGN_OR_RETURN(z.tenant_id, TextAt(*azure, "tenant_id"));
    QO_ASSIGN_OR_RETURN(z.client_id, TextAt(*azure, "client_id"));
    p.azure = std::move(z);
  }
  if (p.ticket_id.empty() || p.id != EncodeID(p.ticket_id)) {
    return Failf("the ticket record's id does not match its ticket id");
  }
  return p;
}

}  // namespace qo::tickets
