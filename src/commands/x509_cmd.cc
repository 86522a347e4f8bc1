// qo vault x509: certificate authorities whose keys the service holds.

#include "commands/x509_cmd.h"

#include <charconv>
#include <chrono>
#include <climits>

#include "base/file.h"
#include "base/strings.h"
#include "commands/record_printers.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crypto/pem.h"
#include "frame/termtext.h"
#include "quellora/enclaveservices/x509/v1/create_ca.pb.h"
#include "quellora/vaultuse/v1/typed_adopt_x509_certificate.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_ca.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_pending_ca.pb.h"
#include "quellora/vaultuse/v1/typed_create_x509_sub_ca.pb.h"
#include "quellora/vaultuse/v1/typed_sign_x509_cert.pb.h"

namespace qo::commands {
namespace {

namespace vaultuse = ::quellora::vaultuse::v1;
namespace x509 = ::quellora::x509::v1;
using Timestamp = google::protobuf::Timestamp;

constexpr std::string_view kCAKind = "x509-ca";
constexpr std::string_view kService = "/quellora.vaultuse.v1.VaultUseService/";

Result<std::optional<int32_t>> MaxPathLen(std::string_view text) {
  if (text.empty()) return std::optional<int32_t>();
  int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return Failf("--max-path-len {}: want a number from 0", Quote(text));
  }
  return std::optional<int32_t>(n);
}

// The CA's creation params: its subject, certificates and request.
Status CAParams(frame::Invocation& inv, const vault::Browser& browser,
                const vault::Target& target,
                ::quellora::enclaveservices::x509::v1::CAParams& params) {
  return RecordParams(inv, browser, target, params);
}

// The pending CA's certificate request, when its params hold one.
Status PrintCSR(frame::Invocation& inv, const vault::Browser& browser,
                const std::string& vault_id, const std::string& record_id) {
  QO_ASSIGN_OR_RETURN(vault::Target target,
                      browser.Resolve(inv.ctx, ref::ByNode(vault_id, record_id)));
  ::quellora::enclaveservices::x509::v1::CAParams params;
  QO_TRY(CAParams(inv, browser, target, params));
  if (params.csr_der().empty()) return Ok();
  QO_TRY(termtext::Fprintf(inv.Err(),
                           "Send this certificate request to the issuer, then run qo vault "
                           "x509 adopt with its answer.\n"));
  return WriteRaw(inv, crypto::PEMBlock("CERTIFICATE REQUEST", params.csr_der()));
}

}  // namespace

std::pair<Timestamp, Timestamp> ValidityFrom(Time now, Duration span) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  int64_t ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t now_s = ns / 1'000'000'000;
  int64_t now_n = ns % 1'000'000'000;
  if (now_n < 0) {
    now_n += 1'000'000'000;
    now_s -= 1;
  }
  int64_t span_ns = span.count();
  int64_t add_s = span_ns / 1'000'000'000;
  int64_t add_n = span_ns % 1'000'000'000;
  Timestamp before;
  before.set_seconds(now_s);
  before.set_nanos(static_cast<int32_t>(now_n));
  int64_t after_s = now_s + add_s;
  int64_t after_n = now_n + add_n;
  if (after_n >= 1'000'000'000) {
    after_n -= 1'000'000'000;
    after_s += 1;
  }
  Timestamp after;
  after.set_seconds(after_s);
  after.set_nanos(static_cast<int32_t>(after_n));
  return {before, after};
}

Result<std::pair<Timestamp, Timestamp>> Validity(frame::Invocation& inv) {
  std::string text = inv.FlagValue("validity");
  Result<Duration> span = ParseDuration(text);
  if (!span || *span <= Duration::zero()) {
    return Failf("--validity {}: want a duration such as 8760h", Quote(text));
  }
  return ValidityFrom(inv.sys->now(), *span);
}

Result<x509::NameParams> ParseSubject(std::string_view text) {
  x509::NameParams name;
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    std::string part(TrimSpace(rest.substr(0, comma)));
    size_t eq = part.find('=');
    if (eq == std::string::npos || eq + 1 == part.size()) {
      return Failf("--subject {}: want KEY=VALUE pairs such as CN=Root,O=Acme", Quote(text));
    }
    std::string key = part.substr(0, eq);
    std::string value = part.substr(eq + 1);
    std::string upper = ToUpperAscii(key);
    if (upper == "CN") {
      name.set_common_name(value);
    } else if (upper == "O") {
      name.add_organization(value);
    } else if (upper == "OU") {
      name.add_organizational_unit(value);
    } else if (upper == "C") {
      name.add_country(value);
    } else if (upper == "L") {
      name.add_locality(value);
    } else if (upper == "ST") {
      name.add_province(value);
    } else {
      return Failf("--subject: {} is not CN, O, OU, C, L or ST", key);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (name.common_name().empty()) return Failf("--subject needs a CN");
  return name;
}

Result<x509::CAKeyAlgorithm> ParseCAKeyAlgorithm(std::string_view word) {
  std::string name = "CA_KEY_ALGORITHM_";
  for (char c : word) name += c == '-' ? '_' : c;
  name = ToUpperAscii(name);
  const auto* value = x509::CAKeyAlgorithm_descriptor()->FindValueByName(name);
  if (value == nullptr || value->number() == 0) {
    return Failf("--alg {}: want ecdsa-p256, ecdsa-p384 or rsa-4096", Quote(word));
  }
  return static_cast<x509::CAKeyAlgorithm>(value->number());
}

Result<std::vector<std::string>> ReadPEM(std::string_view path, std::string_view type) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(Wrapf(std::move(text).error(), "reading {}", path));
  std::vector<std::string> blocks = crypto::PEMBlocks(*text, type);
  if (blocks.empty()) return Failf("{} holds no PEM {}", path, type);
  return blocks;
}

Status RunX509Create(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(x509::NameParams subject, ParseSubject(inv.FlagValue("subject")));
  QO_ASSIGN_OR_RETURN(x509::CAKeyAlgorithm algorithm,
                      ParseCAKeyAlgorithm(inv.FlagValue("alg")));
  QO_ASSIGN_OR_RETURN(std::optional<int32_t> max_path_len,
                      MaxPathLen(inv.FlagValue("max-path-len")));
  bool pending = inv.FlagValue("pending") == "true";
  std::string parent_ref = inv.FlagValue("parent");
  if (pending && !parent_ref.empty()) {
    return Failf("a CA is either --pending or under --parent, not both");
  }
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [folder, common] = made;
  Result<qodaemon::TicketResult> result;
  if (pending) {
    vaultuse::CreateX509PendingCARequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(folder.vault_id);
    *base->mutable_common() = common;
    *base->mutable_subject() = subject;
    if (max_path_len) base->set_max_path_len(*max_path_len);
    base->set_algorithm(algorithm);
    result = Submit(inv, std::string(kService) + "CreateX509PendingCA", request,
                    "quellora.x509/create-pending-ca", args[0]);
  } else {
    QO_ASSIGN_OR_RETURN(auto times, Validity(inv));
    if (parent_ref.empty()) {
      vaultuse::CreateX509CARequest request;
      auto* base = request.mutable_base();
      base->set_vault_id(folder.vault_id);
      *base->mutable_common() = common;
      *base->mutable_subject() = subject;
      *base->mutable_not_before() = times.first;
      *base->mutable_not_after() = times.second;
      if (max_path_len) base->set_max_path_len(*max_path_len);
      base->set_algorithm(algorithm);
      result = Submit(inv, std::string(kService) + "CreateX509CA", request,
                      "quellora.x509/create-ca", args[0]);
    } else {
      QO_ASSIGN_OR_RETURN(vault::Target parent, ResolveRef(inv, browser, parent_ref));
      QO_TRY(RequireKind(parent, kCAKind));
      vaultuse::CreateX509SubCARequest request;
      auto* base = request.mutable_base();
      base->set_vault_id(folder.vault_id);
      *base->mutable_common() = common;
      base->set_parent_ca_id(parent.NodeID());
      *base->mutable_subject() = subject;
      *base->mutable_not_before() = times.first;
      *base->mutable_not_after() = times.second;
      if (max_path_len) base->set_max_path_len(*max_path_len);
      base->set_algorithm(algorithm);
      result = Submit(inv, std::string(kService) + "CreateX509SubCA", request,
                      "quellora.x509/create-sub-ca", args[0]);
    }
  }
  if (!result) return Fail(std::move(result).error());
  const qodaemon::CreatedRecord* created = result->has_created() ? &result->created() : nullptr;
  QO_TRY(PrintNewRecord(inv, browser, folder, common.name(), created));
  if (!pending || inv.json) return Ok();
  return PrintCSR(inv, browser, folder.vault_id, created != nullptr ? created->record_id() : "");
}

Status RunX509Adopt(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> certificates, ReadPEM(args[1], "CERTIFICATE"));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kCAKind));
  vaultuse::AdoptX509CertificateRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_ca_id(target.NodeID());
  for (std::string& der : certificates) base->add_certificates_der(std::move(der));
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, std::string(kService) + "AdoptX509Certificate", request,
                             "quellora.x509/adopt-certificate", target.Display()));
  std::string address = Address(LinkBase(inv, browser, target), target);
  Json doc = Json::object();
  doc["ref"] = address;
  doc["revision"] = result.has_created() ? result.created().revision() : 0;
  return Changed(inv, doc, fmt::format("{} now holds the issuer's certificate.", address));
}

Status RunX509Sign(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> requests,
                      ReadPEM(args[1], "CERTIFICATE REQUEST"));
  QO_ASSIGN_OR_RETURN(auto times, Validity(inv));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kCAKind));
  vaultuse::SignX509CertRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_ca_id(target.NodeID());
  base->set_csr_der(std::move(requests.front()));
  *base->mutable_not_before() = times.first;
  *base->mutable_not_after() = times.second;
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, std::string(kService) + "SignX509Cert", request,
                             "quellora.x509/sign-cert", target.Display()));
  return PrintCertificate(inv, result.has_output() ? result.output() : "");
}

}  // namespace qo::commands
