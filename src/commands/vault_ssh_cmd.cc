// qo vault ssh: SSH CAs, authorities and their principals. Creating and
// minting are requests the vault's approvers decide; export only reads the
// record.

#include "commands/vault_ssh_cmd.h"

#include <google/protobuf/duration.pb.h>

#include <chrono>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "commands/enum_words.h"
#include "commands/record_keys.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "commands/x509_cmd.h"
#include "frame/cli.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"
#include "keys/foundation/issuance.h"
#include "keys/pubexport.h"
#include "quellora/vaultuse/v1/typed_create_ssh_authority.pb.h"
#include "quellora/vaultuse/v1/typed_create_ssh_ca.pb.h"
#include "quellora/vaultuse/v1/typed_create_ssh_principal.pb.h"
#include "quellora/vaultuse/v1/typed_mint_ssh_cert.pb.h"
#include "ssh/keys.h"
#include "vaultuse/outputs.h"

namespace qo::commands {
namespace {

namespace vaultusev1 = ::quellora::vaultuse::v1;
namespace sshv1 = ::quellora::ssh::v1;

constexpr std::string_view kService = "/quellora.vaultuse.v1.VaultUseService/";
constexpr std::string_view kCAKind = "ssh-ca";
constexpr std::string_view kAuthorityKind = "ssh-authority";
constexpr std::string_view kPerCertificate = "per-certificate";

bool Switched(const frame::Invocation& inv, std::string_view name) {
  return inv.FlagValue(name) == "true";
}

// The values of a repeatable flag of the running command, in order.
std::vector<std::string> Values(const frame::Invocation& inv,
                                std::string_view name) {
  if (inv.cmd == nullptr) return {};
  const cli::Flag* flag = inv.cmd->LookupFlag(name);
  return flag != nullptr ? flag->values : std::vector<std::string>();
}

const qodaemon::CreatedRecord* CreatedOf(const qodaemon::TicketResult& result) {
  return result.has_created() ? &result.created() : nullptr;
}

// ca create and authority create: the algorithm, the new record's place,
// the request.
Status CreateSSHKeyRecord(frame::Invocation& inv,
                          std::span<const std::string> args, bool authority) {
  QO_ASSIGN_OR_RETURN(sshv1::CAAlgorithm algorithm,
                      ParseCAAlgorithm(inv.FlagValue("alg")));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [folder, common] = made;
  Result<qodaemon::TicketResult> result;
  if (authority) {
    vaultusev1::CreateSSHAuthorityRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(folder.vault_id);
    *base->mutable_common() = common;
    base->set_algorithm(algorithm);
    result = Submit(inv, std::string(kService) + "CreateSSHAuthority", request,
                    "quellora.ssh/create-authority", args[0]);
  } else {
    vaultusev1::CreateSSHCARequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(folder.vault_id);
    *base->mutable_common() = common;
    base->add_algorithms(algorithm);
    result = Submit(inv, std::string(kService) + "CreateSSHCA", request,
                    "quellora.ssh/create-ca", args[0]);
  }
  if (!result) return Fail(std::move(result).error());
  return PrintNewRecord(inv, browser, folder, common.name(),
                        CreatedOf(*result));
}

// A duration as whole seconds and the remaining nanoseconds, both with the
// duration's sign.
google::protobuf::Duration DurationProto(Duration d) {
  int64_t ns = d.count();
  google::protobuf::Duration out;
  out.set_seconds(ns / 1'000'000'000);
  out.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return out;
}

}  // namespace

Result<sshv1::CAAlgorithm> ParseCAAlgorithm(std::string_view word) {
  QO_ASSIGN_OR_RETURN(int number, EnumWord("alg", word, "CA_ALGORITHM_",
                                           *sshv1::CAAlgorithm_descriptor()));
  return static_cast<sshv1::CAAlgorithm>(number);
}

Result<sshv2::Template> SSHTemplate(std::string_view text) {
  sshv2::Template out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.add_parts()->set_text(std::string(rest));
      break;
    }
    size_t close = rest.find('}', open + 1);
    if (close == std::string_view::npos) {
      return Failf("{} opens {{ with no }}", Quote(rest));
    }
    if (open > 0) out.add_parts()->set_text(std::string(rest.substr(0, open)));
    std::string_view name = rest.substr(open + 1, close - open - 1);
    if (name == "email") {
      out.add_parts()->set_variable(sshv2::REQUESTER_VARIABLE_EMAIL);
    } else if (name == "user-id") {
      out.add_parts()->set_variable(sshv2::REQUESTER_VARIABLE_USER_ID);
    } else {
      return Failf("{{{}}} is not a variable: use {{email}} or {{user-id}}",
                   name);
    }
    rest.remove_prefix(close + 1);
  }
  return out;
}

Result<sshv2::TextValue> SSHText(std::string_view text) {
  sshv2::TextValue out;
  if (text.find('{') == std::string_view::npos) {
    out.set_fixed(std::string(text));
    return out;
  }
  QO_ASSIGN_OR_RETURN(*out.mutable_template_(), SSHTemplate(text));
  return out;
}

Result<sshv2::KeyIdSource> SSHKeyID(std::string_view text) {
  sshv2::KeyIdSource out;
  if (text == kPerCertificate) {
    out.mutable_per_certificate();
  } else if (text.find('{') == std::string_view::npos) {
    out.set_fixed(std::string(text));
  } else {
    QO_ASSIGN_OR_RETURN(*out.mutable_template_(), SSHTemplate(text));
  }
  return out;
}

Result<sshv2::UserExtensions> SSHPermits(std::span<const std::string> words) {
  sshv2::UserExtensions out;
  for (const std::string& word : words) {
    if (word == "pty") {
      out.set_permit_pty(true);
    } else if (word == "agent-forwarding") {
      out.set_permit_agent_forwarding(true);
    } else if (word == "port-forwarding") {
      out.set_permit_port_forwarding(true);
    } else if (word == "x11-forwarding") {
      out.set_permit_x11_forwarding(true);
    } else if (word == "user-rc") {
      out.set_permit_user_rc(true);
    } else {
      return Failf(
          "--permit {}: want pty, agent-forwarding, port-forwarding, "
          "x11-forwarding or user-rc",
          Quote(word));
    }
  }
  return out;
}

Result<std::string> SSHExportPrefix(bool authorized_keys, bool known_hosts,
                                    bool allowed_signers) {
  if (int(authorized_keys) + int(known_hosts) + int(allowed_signers) > 1) {
    return Failf(
        "pick one of --authorized-keys, --known-hosts and --allowed-signers");
  }
  if (authorized_keys) return std::string("cert-authority ");
  if (known_hosts) return std::string("@cert-authority * ");
  if (allowed_signers) return std::string("* cert-authority ");
  return std::string();
}

Status PrintSSHCertificate(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(vaultuse::SSHCertificate cert,
                      vaultuse::ReadSSHCertificate(output));
  std::string text = cert.certificate + "\n";
  std::string out = inv.FlagValue("out");
  if (!out.empty()) {
    QO_TRY(fsutil::WriteFile(out, text, 0600));
    return termtext::Fprintf(inv.Err(), "Wrote the certificate to {}.\n", out);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["authority_public_key"] = cert.authority_public_key;
    doc["certificate"] = cert.certificate;
    return inv.PrintJSON(doc);
  }
  return WriteRaw(inv, text);
}

Status RunSSHCACreate(frame::Invocation& inv,
                      std::span<const std::string> args) {
  return CreateSSHKeyRecord(inv, args, false);
}

Status RunSSHAuthorityCreate(frame::Invocation& inv,
                             std::span<const std::string> args) {
  return CreateSSHKeyRecord(inv, args, true);
}

Status RunSSHPrincipalCreate(frame::Invocation& inv,
                             std::span<const std::string> args) {
  std::string user = inv.FlagValue("user");
  std::string host = inv.FlagValue("host");
  if (user.empty() == host.empty()) {
    return Failf("name the principal with --user or --host, not both");
  }
  std::string authority_ref = inv.FlagValue("authority");
  if (authority_ref.empty()) {
    return Failf(
        "--authority is required: the SSH authority whose key signs the "
        "certificates");
  }
  std::string lifetime_text = inv.FlagValue("lifetime");
  Result<Duration> lifetime = ParseDuration(lifetime_text);
  if (!lifetime) {
    return Fail(Wrapf(std::move(lifetime).error(), "--lifetime {}",
                      Quote(lifetime_text)));
  }
  QO_ASSIGN_OR_RETURN(sshv2::KeyIdSource key_id,
                      SSHKeyID(inv.FlagValue("key-id")));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target authority,
                      ResolveRef(inv, browser, authority_ref));
  QO_TRY(RequireKind(authority, kAuthorityKind));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [folder, common] = made;
  if (authority.vault_id != folder.vault_id) {
    return Failf("a principal goes in the vault of its authority");
  }

  vaultusev1::CreateSSHPrincipalRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(folder.vault_id);
  base->set_authority_id(authority.NodeID());
  *base->mutable_common() = common;
  sshv2::Lifetime life;
  *life.mutable_fixed()->mutable_value() = DurationProto(*lifetime);
  std::string_view function;
  if (!host.empty()) {
    sshv2::HostPrincipal* principal = base->mutable_host();
    *principal->mutable_lifetime() = life;
    *principal->mutable_key_id() = key_id;
    principal->set_hostname(host);
    function = "quellora.ssh/create-host-principal";
  } else {
    QO_ASSIGN_OR_RETURN(sshv2::TextValue name, SSHText(user));
    QO_ASSIGN_OR_RETURN(sshv2::UserExtensions extensions,
                        SSHPermits(Values(inv, "permit")));
    sshv2::UserPrincipal* principal = base->mutable_user();
    *principal->mutable_lifetime() = life;
    *principal->mutable_key_id() = key_id;
    *principal->mutable_name() = std::move(name);
    *principal->mutable_extensions() = extensions;
    for (std::string& cidr : Values(inv, "source-address")) {
      principal->add_source_addresses(std::move(cidr));
    }
    principal->set_force_command(inv.FlagValue("force-command"));
    principal->set_verify_required(Switched(inv, "verify-required"));
    function = "quellora.ssh/create-user-principal";
  }
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, std::string(kService) + "CreateSSHPrincipal",
                             request, function, args[0]));
  return PrintNewRecord(inv, browser, folder, common.name(), CreatedOf(result));
}

Status RunSSHMint(frame::Invocation& inv, std::span<const std::string> args) {
  std::string path = inv.FlagValue("pubkey");
  if (path.empty()) {
    return Failf("--pubkey is required: the public key file to certify");
  }
  Result<std::string> file = ReadFile(path);
  if (!file) {
    return Fail(Wrap(std::move(file).error(), "reading the public key"));
  }
  std::string public_key(TrimSpace(*file));
  Result<ssh::AuthorizedKey> parsed = ssh::ParseAuthorizedKey(public_key);
  if (!parsed) {
    return Fail(
        Wrapf(std::move(parsed).error(), "{} is not an SSH public key", path));
  }
  std::string validity_text = inv.FlagValue("validity");
  Result<Duration> validity = ParseDuration(validity_text);
  if (!validity || *validity <= Duration::zero()) {
    return Failf("--validity {}: want a duration such as 8h",
                 Quote(validity_text));
  }
  std::vector<std::string> principals = Values(inv, "principal");
  if (principals.empty()) return Failf("a certificate needs --principal");
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target ca, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(ca, kCAKind));
  QO_ASSIGN_OR_RETURN(std::string ca_key_id,
                      RecordKeyID(inv, browser, ca, "ca-key"));
  // The window starts five minutes early, for clocks that run behind.
  auto [now, valid_before] = ValidityFrom(inv.sys->now(), *validity);
  google::protobuf::Timestamp valid_after = now;
  valid_after.set_seconds(now.seconds() - 5 * 60);

  vaultusev1::MintSSHCertRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(ca.vault_id);
  base->set_ca_id(ca.NodeID());
  base->set_public_key(public_key);
  base->set_is_user_certificate(!Switched(inv, "host"));
  base->set_key_id(inv.FlagValue("key-id"));
  for (std::string& principal : principals) {
    base->add_valid_principals(std::move(principal));
  }
  base->set_ca_key_id(ca_key_id);
  *base->mutable_valid_after() = valid_after;
  *base->mutable_valid_before() = valid_before;
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, std::string(kService) + "MintSSHCert",
                             request, "quellora.ssh/mint-cert", ca.Display()));
  return PrintSSHCertificate(inv, result.has_output() ? result.output() : "");
}

Status RunSSHExport(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(std::string prefix,
                      SSHExportPrefix(Switched(inv, "authorized-keys"),
                                      Switched(inv, "known-hosts"),
                                      Switched(inv, "allowed-signers")));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsDir() || (target.node->record().kind() != kCAKind &&
                         target.node->record().kind() != kAuthorityKind)) {
    return Failf("{} is not an SSH CA or authority", target.Display());
  }
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  Result<std::vector<issuance::MaterialBinding>> bindings =
      issuance::ReadMaterials(record.has_attested() ? &record.attested()
                                                    : nullptr);
  if (!bindings) {
    // A record the service has not attested yet holds no key to trust.
    if (Is(bindings.error(), issuance::kErrNotAttested)) {
      return Fail(Wrapf(std::move(bindings).error(), "{}", target.Display()));
    }
    return Fail(std::move(bindings).error());
  }
  std::vector<const issuance::MaterialBinding*> pointers;
  for (const auto& binding : *bindings) pointers.push_back(&binding);
  Result<std::string> rendered = pubexport::AuthorizedKeys(pointers);
  if (!rendered) {
    return Fail(Wrapf(std::move(rendered).error(), "{}", target.Display()));
  }
  std::vector<std::string> lines;
  for (const std::string& line : Split(TrimSpace(*rendered), "\n")) {
    if (!line.empty()) lines.push_back(prefix + line);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["lines"] = lines.empty() ? Json(nullptr) : Json(lines);
    return inv.PrintJSON(doc);
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return WriteRaw(inv, text);
}

}  // namespace qo::commands
