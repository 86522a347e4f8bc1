#include "commands/record_printers.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "commands/vault_ref.h"
#include "frame/fsutil.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "vaultuse/outputs.h"

namespace qo::commands {

Status PrintSignature(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(std::string signature, vaultuse::RawSignature(output));
  std::string out = inv.FlagValue("out");
  if (!out.empty()) {
    QO_TRY(fsutil::WriteFile(out, signature, 0600));
    return termtext::Fprintf(inv.Err(), "Wrote the signature to {}.\n", out);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["signature"] = Base64Encode(signature);
    return inv.PrintJSON(doc);
  }
  return termtext::Fprintf(inv.Out(), "{}\n", Base64Encode(signature));
}

Status PrintSignatures(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(std::vector<vaultuse::KeySignature> signatures,
                      vaultuse::MultiSignatures(output));
  if (inv.json) {
    Json list = Json::array();
    for (const vaultuse::KeySignature& s : signatures) {
      Json entry = Json::object();
      entry["key_id"] = s.key_id;
      entry["signature"] = s.signature;
      list.push_back(std::move(entry));
    }
    return inv.PrintJSON(list);
  }
  for (const vaultuse::KeySignature& s : signatures) {
    QO_TRY(termtext::Fprintf(inv.Out(), "{}  {}\n", s.key_id, s.signature));
  }
  return Ok();
}

Status PrintTOTPCodes(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(std::vector<vaultuse::TOTPCode> codes,
                      vaultuse::ReadTOTPCodes(output));
  // Every request spans at least one window: no code is no answer.
  if (codes.empty()) return Failf("the server released no code");
  if (inv.json) {
    Json list = Json::array();
    for (const vaultuse::TOTPCode& code : codes) {
      Json entry = Json::object();
      entry["code"] = code.code;
      entry["valid_from"] = FormatRFC3339(code.valid_from);
      entry["valid_until"] = FormatRFC3339(code.valid_until);
      list.push_back(std::move(entry));
    }
    return inv.PrintJSON(list);
  }
  Time now = inv.sys->now();
  QO_ASSIGN_OR_RETURN(const vaultuse::TOTPCode* code,
                      vaultuse::CurrentCode(codes, now));
  QO_TRY(termtext::Fprintf(inv.Out(), "{}\n", code->code));
  return termtext::Fprintf(inv.Err(), "The code works until {}.\n",
                           humantime::Local(now, code->valid_until));
}

Status PrintWalletSignature(frame::Invocation& inv, std::string_view function,
                            std::string_view output) {
  QO_ASSIGN_OR_RETURN(
      vaultuse::WalletSignature signature,
      vaultuse::ReadWalletSignature(vaultuse::ChainOfFunction(function), output));
  std::string out = inv.FlagValue("out");
  if (!out.empty() && signature.signed_transaction) {
    QO_TRY(fsutil::WriteFile(out, *signature.signed_transaction, 0600));
    return termtext::Fprintf(inv.Err(), "Wrote the signed transaction to {}.\n", out);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc[signature.key] = signature.text;
    return inv.PrintJSON(doc);
  }
  return termtext::Fprintf(inv.Out(), "{}\n", signature.text);
}

Status PrintCertificate(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(std::string pem, vaultuse::CertificatePEM(output));
  std::string out = inv.FlagValue("out");
  if (!out.empty()) {
    QO_TRY(fsutil::WriteFile(out, pem, 0600));
    return termtext::Fprintf(inv.Err(), "Wrote the certificate to {}.\n", out);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["pem"] = pem;
    return inv.PrintJSON(doc);
  }
  return WriteRaw(inv, pem);
}

}  // namespace qo::commands
