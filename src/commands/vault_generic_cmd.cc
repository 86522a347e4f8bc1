// qo vault create and qo vault use: any create or use function of the
// registry, with its params read from protobuf JSON.

#include "commands/vault_generic.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "base/file.h"
#include "base/io.h"
#include "commands/results.h"
#include "commands/runs.h"
#include "frame/cli.h"
#include "commands/submit.h"
#include "commands/vault_ref.h"
#include "qo_proto/schema_files.h"
#include "quellora/vaultuse/v1/create.pb.h"
#include "quellora/vaultuse/v1/release.pb.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

constexpr std::string_view kTypePrefix = "type.googleapis.com";
constexpr std::string_view kAtTypeExample =
    "type.googleapis.com/quellora.enclaveservices.ethereum.v2.CreateWalletParams";

// Protobuf JSON of the message at `type_url` as wire bytes, or the parser's
// message.
Result<std::string> JsonToWire(std::string_view type_url, const std::string& json) {
  static const std::unique_ptr<google::protobuf::util::TypeResolver> resolver(
      google::protobuf::util::NewTypeResolverForDescriptorPool(
          std::string(kTypePrefix), qo::proto::Pool()));
  std::string wire;
  google::protobuf::util::Status status = google::protobuf::util::JsonToBinaryString(
      resolver.get(), std::string(type_url), json, &wire);
  if (!status.ok()) {
    return Failf("{}", std::string(status.message().data(), status.message().size()));
  }
  return wire;
}

// The node ids of the --present records, which must be records of the vault.
Result<std::vector<std::string>> Presented(Invocation& inv,
                                           const vault::Browser& browser,
                                           const std::string& vault_id) {
  std::vector<std::string> ids;
  if (inv.cmd == nullptr) return ids;
  for (const std::string& raw : inv.cmd->GetStringArray("present")) {
    QO_ASSIGN_OR_RETURN(vault::Target t, ResolveRef(inv, browser, raw));
    if (t.IsDir() || t.vault_id != vault_id) {
      return Failf("--present {}: want a record in the same vault", t.Display());
    }
    ids.push_back(t.NodeID());
  }
  return ids;
}

}  // namespace

Result<resourcekind::Row> CreateFunction(std::string_view word) {
  const std::vector<resourcekind::Row> rows = resourcekind::All();
  if (word.find('/') == std::string_view::npos) {
    std::vector<const resourcekind::Row*> makers;
    for (const resourcekind::Row& r : rows) {
      if (r.verb == "CREATE" && r.kind == word) makers.push_back(&r);
    }
    if (makers.size() == 1) return *makers[0];
    if (makers.empty()) return Failf("no create function makes a {} record", word);
    std::vector<std::string> refs;
    for (const resourcekind::Row* r : makers) refs.push_back(r->ref);
    std::sort(refs.begin(), refs.end());
    return Failf("several functions make a {} record: name one of {}", word,
                 fmt::join(refs, ", "));
  }
  for (const resourcekind::Row& r : rows) {
    if (r.ref != word) continue;
    if (r.verb == "CREATE") return r;
    break;
  }
  return Failf("{} is not a create function", word);
}

Result<std::string> ReadParams(Invocation& inv, std::string_view schema) {
  const std::string path = inv.FlagValue("params");
  if (path.empty()) return std::string();
  Result<std::string> json = path == "-" ? (inv.sys->in ? ReadAll(*inv.sys->in)
                                                        : Result<std::string>(std::string()))
                                         : ReadFile(path);
  if (!json) return Fail(Wrap(std::move(json).error(), "reading the params"));
  if (!schema.empty()) {
    if (qo::proto::Pool()->FindMessageTypeByName(std::string(schema)) == nullptr) {
      return Failf("qo doesn't know the params message {}", schema);
    }
    Result<std::string> wire =
        JsonToWire(fmt::format("{}/{}", kTypePrefix, schema), *json);
    if (!wire) {
      return Fail(Wrapf(std::move(wire).error(), "reading the params as {}", schema));
    }
    return wire;
  }
  Result<std::string> wire =
      JsonToWire(fmt::format("{}/google.protobuf.Any", kTypePrefix), *json);
  if (!wire) {
    Error cause = std::move(wire).error();
    std::string text = fmt::format(
        "reading the params: {}. A create's params name their message with "
        "\"@type\"",
        cause.Text());
    return Fail(Error::WithCause(std::move(text), std::move(cause)));
  }
  google::protobuf::Any any;
  if (!any.ParseFromString(*wire)) {
    return Failf("reading the params: the packed message does not decode");
  }
  if (any.type_url().empty()) {
    return Failf(
        "a create's params name their message with \"@type\", for example "
        "\"@type\": \"{}\"",
        kAtTypeExample);
  }
  return any.value();
}

Status RunVaultCreate(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(resourcekind::Row row, CreateFunction(args[0]));
  QO_ASSIGN_OR_RETURN(std::string params, ReadParams(inv, ""));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[1]));
  auto& [parent, common] = made;
  QO_ASSIGN_OR_RETURN(std::vector<std::string> presented,
                      Presented(inv, browser, parent.vault_id));
  ::quellora::vaultuse::v1::CreateRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  base->set_function(row.ref);
  *base->mutable_common() = common;
  for (const std::string& id : presented) base->add_presented_secret_ids(id);
  base->set_params(params);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/Create", request, row.ref,
             args[1]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunVaultUse(Invocation& inv, Args args) {
  auto [row, found] = resourcekind::ByRef(args[1]);
  if (!found || row.verb != "USE") return Failf("{} is not a use function", args[1]);
  QO_ASSIGN_OR_RETURN(std::string params, ReadParams(inv, row.params_schema));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsDir()) return Failf("{} is a folder, not a record", target.Display());
  QO_ASSIGN_OR_RETURN(std::vector<std::string> presented,
                      Presented(inv, browser, target.vault_id));
  ::quellora::vaultuse::v1::ReleaseRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->add_secret_refs()->set_id(target.NodeID());
  for (const std::string& id : presented) base->add_secret_refs()->set_id(id);
  base->set_function(row.ref);
  base->set_params(params);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/Release", request, row.ref,
             target.Display()));
  return PrintOutput(inv, row.ref, result.has_output() ? result.output() : "");
}

}  // namespace qo::commands
