// qo vault openpgp add-subkey, revoke-subkey, add-uid, revoke-uid,
// set-primary-uid and set-expiry: approval-gated edits of a vault-held key,
// checked first on the device against the record's public key. A subkey
// named by its fingerprint is bound to the vault's key id of its material
// only after that material is shown to make the very same fingerprint.

#include <algorithm>
#include <map>
#include <span>

#include "base/hex.h"
#include "base/strings.h"
#include "commands/openpgp_cmd.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_ref.h"
#include "commands/vault_record.h"
#include "frame/cli.h"
#include "frame/humantime.h"
#include "keys/foundation/issuance.h"
#include "openpgpkit/keybody.h"
#include "quellora/vaultuse/v1/typed_add_openpgp_subkey.pb.h"
#include "quellora/vaultuse/v1/typed_add_openpgp_uid.pb.h"
#include "quellora/vaultuse/v1/typed_revoke_openpgp_subkey.pb.h"
#include "quellora/vaultuse/v1/typed_revoke_openpgp_uid.pb.h"
#include "quellora/vaultuse/v1/typed_set_openpgp_expiry.pb.h"
#include "quellora/vaultuse/v1/typed_set_openpgp_primary_uid.pb.h"

namespace qo::commands {

using frame::Invocation;
using Args = std::span<const std::string>;
namespace vuv1 = ::quellora::vaultuse::v1;

namespace {

constexpr std::string_view kUse = "/quellora.vaultuse.v1.VaultUseService/";

using CauseTable = std::map<std::string, uint32_t>;
const CauseTable kSubkeyCauses = {
    {"unspecified", 0}, {"superseded", 1}, {"compromised", 2}, {"retired", 3}};
const CauseTable kUserIDCauses = {{"unspecified", 0}, {"invalid", 32}};

struct Cause {
  uint32_t code = 0;
  std::string text;
};

Result<Cause> RevocationCause(Invocation& inv, const CauseTable& table) {
  std::string word = inv.FlagValue("cause");
  auto it = table.find(word);
  if (it == table.end()) {
    std::string words;
    for (const auto& [w, _] : table) words += (words.empty() ? "" : ", ") + w;
    return Failf("--cause {}: want {}", Quote(word), words);
  }
  return Cause{it->second, inv.FlagValue("cause-text")};
}

// The kit's code of each API subkey algorithm that names a real subkey.
std::optional<openpgpkit::SubkeyAlgorithm> KitSubkeyAlgorithm(pgpv1::SubkeyAlgorithm a) {
  switch (a) {
    case pgpv1::SUBKEY_ALGORITHM_CV25519: return openpgpkit::kSubkeyAlgorithmCv25519;
    case pgpv1::SUBKEY_ALGORITHM_ECDH_P256: return openpgpkit::kSubkeyAlgorithmECDHP256;
    case pgpv1::SUBKEY_ALGORITHM_ECDH_P384: return openpgpkit::kSubkeyAlgorithmECDHP384;
    case pgpv1::SUBKEY_ALGORITHM_ECDH_P521: return openpgpkit::kSubkeyAlgorithmECDHP521;
    case pgpv1::SUBKEY_ALGORITHM_RSA_2048:
    case pgpv1::SUBKEY_ALGORITHM_RSA_3072:
    case pgpv1::SUBKEY_ALGORITHM_RSA_4096: return openpgpkit::kSubkeyAlgorithmRSA;
    case pgpv1::SUBKEY_ALGORITHM_MLKEM768_X25519:
      return openpgpkit::kSubkeyAlgorithmMLKEM768X25519;
    default: return std::nullopt;
  }
}

Status CheckSubkeyBinding(Invocation& inv, const vault::Browser& browser,
                          const vault::Target& target, const pgpsvc::OpenPGPSubkey& entry,
                          std::string_view want_fingerprint) {
  const std::string display = target.Display();
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  auto materials = issuance::ReadMaterials(record.has_attested() ? &record.attested() : nullptr);
  if (!materials) return Fail(Wrapf(materials.error(), "decoding {}", display));
  std::map<std::string, std::string> keys;
  for (const auto& m : *materials) {
    keys[m.key_id()] = m.form().has_private_key() ? m.form().private_key().public_key() : "";
  }
  const std::string id_hex = issuance::KeyIdHex(entry.key_id());
  auto found = keys.find(entry.key_id());
  if (found == keys.end()) {
    return Failf("{} holds no key for its subkey binding {}. qo sent no request", display,
                 id_hex);
  }
  std::string material = found->second;
  if (entry.algorithm() == pgpv1::SUBKEY_ALGORITHM_MLKEM768_X25519) {
    auto mlkem = keys.find(entry.mlkem_key_id());
    if (mlkem == keys.end()) {
      return Failf("{} holds no ML-KEM key for its subkey binding {}. qo sent no request",
                   display, id_hex);
    }
    auto combined = openpgpkit::MLKEM768X25519KeyMaterial(material, mlkem->second);
    if (!combined) {
      return Fail(Wrapf(combined.error(), "{}: reading its subkey binding {}", display, id_hex));
    }
    material = std::move(*combined);
  }
  std::optional<openpgpkit::SubkeyAlgorithm> kit = KitSubkeyAlgorithm(entry.algorithm());
  if (!kit) {
    return Failf("{}: qo can't check a subkey of algorithm {}. qo sent no request", display,
                 pgpv1::SubkeyAlgorithm_Name(entry.algorithm()));
  }
  auto rebuilt = openpgpkit::SubkeyFingerprint(
      *kit, material, Time(std::chrono::seconds(entry.creation_time())));
  if (!rebuilt) {
    return Fail(Wrapf(rebuilt.error(), "{}: reading its subkey binding {}", display, id_hex));
  }
  if (*rebuilt != want_fingerprint) {
    return Failf("{}: its subkey binding {} holds subkey {}, not {}. qo sent no request",
                 display, id_hex, FingerprintHex(*rebuilt), FingerprintHex(want_fingerprint));
  }
  return Ok();
}

// The key id of the subkey --subkey names; nullopt without --subkey.
Result<std::optional<std::string>> SubkeyBinding(Invocation& inv, const vault::Browser& browser,
                                                 const OpenPGPKeyRecord& key) {
  const std::string typed = inv.FlagValue("subkey");
  if (typed.empty()) return std::optional<std::string>();
  std::string want;
  for (char c : typed) {
    if (c == ' ') continue;
    want.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (want.starts_with("0X")) want.erase(0, 2);
  QO_ASSIGN_OR_RETURN(openpgpkit::TransferableKeyInfo info, InspectKey(key));
  const std::string display = key.target.Display();
  if (static_cast<size_t>(key.params.subkeys_size()) != info.subkeys.size()) {
    return Failf("{} lists {} subkeys, and its public key {}", display,
                 key.params.subkeys_size(), info.subkeys.size());
  }
  std::string all;
  for (size_t i = 0; i < info.subkeys.size(); ++i) {
    std::string fpr = FingerprintHex(info.subkeys[i].fingerprint);
    all += (all.empty() ? "" : ", ") + fpr;
    if (want.size() >= 16 && fpr.ends_with(want)) {
      const pgpsvc::OpenPGPSubkey& entry = key.params.subkeys(static_cast<int>(i));
      QO_TRY(CheckSubkeyBinding(inv, browser, key.target, entry, info.subkeys[i].fingerprint));
      return std::optional<std::string>(entry.key_id());
    }
  }
  return Failf("{} has no subkey {}. Its subkeys: {}", display, typed, all);
}

Status SoleLiveSubkey(const OpenPGPKeyRecord& key) {
  QO_ASSIGN_OR_RETURN(openpgpkit::TransferableKeyInfo info, InspectKey(key));
  std::vector<std::string> live;
  for (const auto& s : info.subkeys) {
    if (!s.revoked) live.push_back(FingerprintHex(s.fingerprint));
  }
  if (live.size() >= 2) {
    std::string list;
    for (const std::string& f : live) list += (list.empty() ? "" : ", ") + f;
    return Failf("{} has {} live subkeys: pick one with --subkey ({})", key.target.Display(),
                 live.size(), list);
  }
  return Ok();
}

struct EditResult {
  std::string ref;
  uint32_t revision = 0;
};

Result<EditResult> OpenPGPEdit(Invocation& inv, const vault::Browser& browser,
                               vault::Target& target, std::string_view method,
                               const google::protobuf::Message& request,
                               std::string_view function) {
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, std::string(kUse) + std::string(method), request, function,
                             target.Display()));
  EditResult out;
  out.ref = Address(LinkBase(inv, browser, target), target);
  if (result.has_created()) out.revision = result.created().revision();
  return out;
}

Status Report(Invocation& inv, const EditResult& r, std::string_view line) {
  Json doc = Json::object();
  doc["ref"] = r.ref;
  doc["revision"] = r.revision;
  return Changed(inv, doc, line);
}

struct RecordOnly {
  vault::Browser browser;
  vault::Target target;
};

Result<RecordOnly> OpenPGPRecord(Invocation& inv, std::string_view ref) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, ref));
  QO_TRY(RequireKind(target, kOpenPGPKeyKind));
  return RecordOnly{std::move(browser), std::move(target)};
}

}  // namespace

Status RunOpenPGPAddSubkey(Invocation& inv, Args args) {
  const std::string word = inv.FlagValue("alg");
  QO_ASSIGN_OR_RETURN(pgpv1::SubkeyAlgorithm alg, ParseSubkeyAlgorithm("alg", word));
  QO_ASSIGN_OR_RETURN(RecordOnly rec, OpenPGPRecord(inv, args[0]));
  vuv1::AddOpenPGPSubkeyRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(rec.target.vault_id);
  base->set_key_id(rec.target.NodeID());
  base->set_subkey_algorithm(alg);
  QO_ASSIGN_OR_RETURN(EditResult r, OpenPGPEdit(inv, rec.browser, rec.target, "AddOpenPGPSubkey",
                                                request, "quellora.openpgp/add-subkey"));
  return Report(inv, r, fmt::format("{} has a new {} subkey.", r.ref, word));
}

Status RunOpenPGPRevokeSubkey(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(Cause cause, RevocationCause(inv, kSubkeyCauses));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(std::optional<std::string> chosen, SubkeyBinding(inv, browser, key));
  if (!chosen) QO_TRY(SoleLiveSubkey(key));
  vuv1::RevokeOpenPGPSubkeyRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(key.target.vault_id);
  base->set_key_id(key.target.NodeID());
  base->set_reason_code(cause.code);
  base->set_reason_text(cause.text);
  if (chosen) base->set_subkey_key_id(*chosen);
  QO_ASSIGN_OR_RETURN(EditResult r, OpenPGPEdit(inv, browser, key.target, "RevokeOpenPGPSubkey",
                                                request, "quellora.openpgp/revoke-subkey"));
  return Report(inv, r, fmt::format("Revoked a subkey of {}.", r.ref));
}

Status RunOpenPGPAddUID(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(RecordOnly rec, OpenPGPRecord(inv, args[0]));
  vuv1::AddOpenPGPUIDRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(rec.target.vault_id);
  base->set_key_id(rec.target.NodeID());
  base->set_user_id(args[1]);
  QO_ASSIGN_OR_RETURN(EditResult r, OpenPGPEdit(inv, rec.browser, rec.target, "AddOpenPGPUID",
                                                request, "quellora.openpgp/add-uid"));
  return Report(inv, r, fmt::format("{} has the new user id {}.", r.ref, args[1]));
}

Status RunOpenPGPRevokeUID(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(Cause cause, RevocationCause(inv, kUserIDCauses));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, args[0]));
  auto plan = openpgpkit::PlanRevokeUserID(key.params.transferable_public_key(), args[1]);
  if (!plan) return Fail(Wrapf(plan.error(), "{}", key.target.Display()));
  vuv1::RevokeOpenPGPUIDRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(key.target.vault_id);
  base->set_key_id(key.target.NodeID());
  base->set_user_id(args[1]);
  base->set_reason_code(cause.code);
  base->set_reason_text(cause.text);
  QO_ASSIGN_OR_RETURN(EditResult r, OpenPGPEdit(inv, browser, key.target, "RevokeOpenPGPUID",
                                                request, "quellora.openpgp/revoke-uid"));
  return Report(inv, r, fmt::format("Revoked the user id {} of {}.", args[1], r.ref));
}

Status RunOpenPGPSetPrimaryUID(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, args[0]));
  auto checked = openpgpkit::CheckSetPrimaryUserID(key.params.transferable_public_key(), args[1]);
  if (!checked) return Fail(Wrapf(checked.error(), "{}", key.target.Display()));
  vuv1::SetOpenPGPPrimaryUIDRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(key.target.vault_id);
  base->set_key_id(key.target.NodeID());
  base->set_user_id(args[1]);
  QO_ASSIGN_OR_RETURN(EditResult r,
                      OpenPGPEdit(inv, browser, key.target, "SetOpenPGPPrimaryUID", request,
                                  "quellora.openpgp/set-primary-uid"));
  return Report(inv, r, fmt::format("{} is now the primary user id of {}.", args[1], r.ref));
}

Status RunOpenPGPSetExpiry(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(uint32_t expiry, ExpiryTime(inv));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(std::optional<std::string> chosen, SubkeyBinding(inv, browser, key));
  vuv1::SetOpenPGPExpiryRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(key.target.vault_id);
  base->set_key_id(key.target.NodeID());
  base->set_target(chosen ? vuv1::OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY
                          : vuv1::OPENPGP_EXPIRY_TARGET_PRIMARY);
  base->set_expiry_time(expiry);
  if (chosen) base->set_subkey_key_id(*chosen);
  const std::string word = chosen ? "subkey " + inv.FlagValue("subkey") : "primary key";
  QO_ASSIGN_OR_RETURN(EditResult r, OpenPGPEdit(inv, browser, key.target, "SetOpenPGPExpiry",
                                                request, "quellora.openpgp/set-expiry"));
  if (expiry == 0) {
    return Report(inv, r, fmt::format("The {} of {} never expires now.", word, r.ref));
  }
  Time now = inv.sys->now ? inv.sys->now() : Time();
  return Report(inv, r,
                fmt::format("The {} of {} expires {}.", word, r.ref,
                            humantime::Local(now, Time(std::chrono::seconds(expiry)))));
}

}  // namespace qo::commands
