#include "commands/vault_ref.h"

#include "base/form.h"
#include "base/strings.h"
#include "frame/env.h"
#include "frame/envsettings.h"
#include "frame/http.h"
#include "frame/termtext.h"
#include "keys/foundation/tier.h"
#include "vault/qorid.h"

#include <google/protobuf/descriptor.h>

#include "base/timefmt.h"
#include "quellora/vaulttypes/v1/custody_class.pb.h"
#include "quellora/vaulttypes/v1/resource_category.pb.h"
#include "quellora/vaulttypes/v1/vault_status.pb.h"

namespace qo::commands {
namespace {

// A reference argument is text: bytes that are not UTF-8 are refused before
// anything is looked up.
Result<ref::Ref> ParseRefArg(std::string_view raw) {
  if (!IsValidUtf8(raw)) {
    return Failf("the reference is not valid UTF-8: give it as UTF-8 text");
  }
  return ref::Parse(raw);
}

}  // namespace

Result<std::string> AppURL(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string name, inv.EnvName());
  QO_TRY(inv.LoadConfig());
  const env::Resolver* envs = inv.sys->envs ? inv.sys->envs : &env::Builtin();
  QO_ASSIGN_OR_RETURN(env::Env env,
                      envs->Resolve(name, frame::ResolverSettings(inv)));
  return env.app_url;
}

Result<vault::Target> ResolveRef(frame::Invocation& inv,
                                 const vault::Browser& browser,
                                 std::string_view raw) {
  QO_ASSIGN_OR_RETURN(ref::Ref r, ParseRefArg(raw));
  if (!r.host.empty()) {
    QO_ASSIGN_OR_RETURN(std::string app, AppURL(inv));
    Result<http::URL> url = http::ParseURL(app);
    // Host names compare without regard to letter case.
    if (url && !url->host.empty() && !EqualFoldAscii(url->host, r.host)) {
      QO_ASSIGN_OR_RETURN(std::string name, inv.EnvName());
      return Failf(
          "the link is from {}, and the {} environment's web app is {}: name "
          "the environment with --env",
          r.host, name, url->host);
    }
  }
  QO_ASSIGN_OR_RETURN(vault::Target target, browser.Resolve(inv.ctx, r));
  target.org_id = r.org_id;
  return target;
}

Result<ref::Ref> NewNodePath(std::string_view raw, std::string_view word) {
  QO_ASSIGN_OR_RETURN(ref::Ref r, ParseRefArg(raw));
  if (!r.node_id.empty() || !r.host.empty() || r.path.empty()) {
    return Failf("a new {} needs a path: <vault id>/<folder>/.../<name>", word);
  }
  return r;
}

std::string LinkBase(frame::Invocation& inv, const vault::Browser& browser,
                     vault::Target& target) {
  if (target.PathOpens()) return "";
  Result<std::string> app = AppURL(inv);
  if (!app || app->empty()) return "";
  if (target.org_id.empty()) {
    Result<std::string> org = browser.OrgOf(inv.ctx, target.vault_id);
    if (!org) {
      if (inv.log) {
        inv.log->Debug("no org for the link of a shared node",
                       {{"vault_id", target.vault_id}, {"error", org.error()}});
      }
      return "";
    }
    target.org_id = qorid::LastSegment(*org);
  }
  std::string base = *app;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/orgs/" + form::PathEscape(target.org_id) + "/vaults/";
}

std::string Address(std::string_view link_base, const vault::Target& target) {
  if (!target.PathOpens() && !link_base.empty() && !target.IsRoot()) {
    std::string vault = form::PathEscape(target.vault_id);
    std::string node = form::PathEscape(target.node->node_id());
    if (target.node->is_dir()) {
      return std::string(link_base) + "shared/" + vault + "/" + node;
    }
    return std::string(link_base) + vault + "/issuances/" + node;
  }
  return target.Display();
}

namespace {

// The name of `value` in `type` less `prefix`, lower case, "_" as "-" when
// asked; an unnamed value as its decimal number.
std::string Word(const google::protobuf::EnumDescriptor* type, int value,
                 std::string_view prefix, bool dashes) {
  const google::protobuf::EnumValueDescriptor* named =
      type->FindValueByNumber(value);
  if (named == nullptr) return std::to_string(value);
  std::string name = named->name();
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (dashes && c == '_') c = '-';
  }
  return name;
}

}  // namespace

std::string Custody(int custody_class) {
  return Word(vaulttypes::CustodyClass_descriptor(), custody_class,
              "CUSTODY_CLASS_", false);
}

std::string VaultStatus(int status) {
  return Word(vaulttypes::VaultStatus_descriptor(), status, "VAULT_STATUS_",
              false);
}

std::string CategoryName(int category) {
  return Word(vaulttypes::ResourceCategory_descriptor(), category,
              "RESOURCE_CATEGORY_", true);
}

std::string TierOf(const vaulttypes::NodeAccess* access) {
  if (access == nullptr) return "";
  return authz::TierWord(static_cast<int>(access->effective_tier()));
}

Result<vaulttypes::ResourceCategory> ParseCategory(std::string_view word) {
  std::string name = "RESOURCE_CATEGORY_";
  for (char c : word) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  const google::protobuf::EnumDescriptor* type =
      vaulttypes::ResourceCategory_descriptor();
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByName(name);
  if (value != nullptr && value->number() != 0) {
    return static_cast<vaulttypes::ResourceCategory>(value->number());
  }
  std::string words;
  for (int i = 0; i < type->value_count(); ++i) {
    if (type->value(i)->number() == 0) continue;
    if (!words.empty()) words += ", ";
    words += CategoryName(type->value(i)->number());
  }
  return Failf("--category {}: want {}", Quote(word), words);
}

std::string JSONTime(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return "";
  return FormatUnixRFC3339(ts->seconds(), ts->nanos()).value_or("");
}

Json NodeOf(const vaulttypes::Node* node, std::string_view address) {
  static const vaulttypes::Node kEmpty;
  const vaulttypes::Node& n = node != nullptr ? *node : kEmpty;
  Json out = Json::object();
  out["id"] = n.node_id();
  out["ref"] = std::string(address);
  out["label"] = n.label();
  out["dir"] = n.is_dir();
  if (n.has_record() && !n.record().kind().empty()) {
    out["kind"] = n.record().kind();
  }
  if (n.starred()) out["starred"] = true;
  std::string access = TierOf(n.has_access() ? &n.access() : nullptr);
  if (!access.empty()) out["access"] = access;
  if (n.has_record() && n.record().has_modified_at()) {
    std::string updated = JSONTime(&n.record().modified_at());
    if (!updated.empty()) out["updated"] = updated;
  }
  return out;
}

Status Changed(frame::Invocation& inv, const Json& object, std::string_view line) {
  if (inv.json) return inv.PrintJSON(object);
  return termtext::Fprintf(inv.Out(), "{}\n", line);
}

Status WriteRaw(frame::Invocation& inv, std::string_view bytes) {
  Status written = inv.Out().Write(bytes);
  if (!written) return Fail(Wrap(std::move(written).error(), "writing the output"));
  return Ok();
}

}  // namespace qo::commands
