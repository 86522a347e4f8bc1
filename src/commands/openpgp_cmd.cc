// qo vault openpgp create, export, sign, decrypt, encrypt and verify, and the
// pieces every OpenPGP command shares.

#include "commands/openpgp_cmd.h"

#include <span>

#include "base/base64.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/tables.h"
#include "commands/ticket_namer.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/fsutil.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "frame/waiting.h"
#include "openpgpkit/armor.h"
#include "openpgpkit/message.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pkesk.h"
#include "openpgpkit/verify.h"
#include "qo_proto/schema_files.h"
#include "quellora/enclaveservices/openpgp/v1/decrypt.pb.h"
#include "quellora/enclaveservices/openpgp/v1/sign.pb.h"
#include "quellora/vaultuse/v1/typed_create_openpgp_key.pb.h"
#include "quellora/vaultuse/v1/typed_decrypt_openpgp.pb.h"
#include "quellora/vaultuse/v1/typed_sign_openpgp.pb.h"

namespace qo::commands {

using frame::Invocation;
using Args = std::span<const std::string>;
namespace vuv1 = ::quellora::vaultuse::v1;

namespace {

constexpr std::string_view kPrimaryWords =
    "ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, rsa-2048, rsa-3072 or rsa-4096";
constexpr std::string_view kSubkeyWords =
    "cv25519, ecdh-p256, ecdh-p384, ecdh-p521, rsa-2048, rsa-3072, rsa-4096 or "
    "mlkem768-x25519";
constexpr std::string_view kExpiresWant =
    "want never, a duration such as 17520h, or a date such as 2028-01-31";
constexpr size_t kMaxSignedBytes = 262144;
constexpr std::string_view kSignFunction = "quellora.openpgp/sign-openpgp";
constexpr std::string_view kDecryptFunction = "quellora.openpgp/decrypt-openpgp";

// The value of `prefix` + the word upper-cased with "_" for "-", or -1.
int EnumValue(std::string_view enum_name, std::string_view prefix, std::string_view word) {
  const google::protobuf::EnumDescriptor* type =
      qo::proto::Pool()->FindEnumTypeByName(std::string(enum_name));
  if (type == nullptr) return -1;
  std::string name(prefix);
  for (char c : word) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  const google::protobuf::EnumValueDescriptor* value = type->FindValueByName(name);
  return value ? value->number() : -1;
}

Time Now(const Invocation& inv) { return inv.sys->now ? inv.sys->now() : Time(); }

// "YYYY-MM-DD" as midnight UTC.
std::optional<Time> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  size_t spans[3][2] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t j = 0; j < spans[i][1]; ++j) {
      char c = text[spans[i][0] + j];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                  std::chrono::month(static_cast<unsigned>(parts[1])),
                                  std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) return std::nullopt;
  return Time(std::chrono::sys_days(ymd));
}

// The flag's value, or "--%s is required: %s".
Result<std::string> RequiredRef(Invocation& inv, std::string_view flag,
                                std::string_view what) {
  std::string value = inv.FlagValue(flag);
  if (value.empty()) return Failf("--{} is required: {}", flag, what);
  return value;
}

}  // namespace

Result<pgpv1::PrimaryAlgorithm> ParsePrimaryAlgorithm(std::string_view word) {
  int v = EnumValue("quellora.openpgp.v1.PrimaryAlgorithm", "PRIMARY_ALGORITHM_", word);
  if (v <= 0) return Failf("--alg {}: want {}", Quote(word), kPrimaryWords);
  return static_cast<pgpv1::PrimaryAlgorithm>(v);
}

Result<pgpv1::SubkeyAlgorithm> ParseSubkeyAlgorithm(std::string_view flag,
                                                   std::string_view word) {
  int v = EnumValue("quellora.openpgp.v1.SubkeyAlgorithm", "SUBKEY_ALGORITHM_", word);
  if (v <= 1) return Failf("--{} {}: want {}", flag, Quote(word), kSubkeyWords);
  return static_cast<pgpv1::SubkeyAlgorithm>(v);
}

Result<std::vector<pgpv1::SubkeyAlgorithm>> SubkeyAlgorithms(Invocation& inv) {
  std::vector<std::string> words =
      inv.cmd ? inv.cmd->GetStringArray("subkey-alg") : std::vector<std::string>{};
  bool sign_only = inv.cmd && inv.cmd->GetBool("sign-only");
  std::vector<pgpv1::SubkeyAlgorithm> out;
  if (sign_only) {
    if (!words.empty()) return Failf("a key is either --sign-only or has --subkey-alg, not both");
    return out;
  }
  if (words.empty()) words.push_back("cv25519");
  for (const std::string& w : words) {
    QO_ASSIGN_OR_RETURN(pgpv1::SubkeyAlgorithm a, ParseSubkeyAlgorithm("subkey-alg", w));
    out.push_back(a);
  }
  return out;
}

Result<uint32_t> ExpiryTime(Invocation& inv) {
  std::string value = inv.FlagValue("expires");
  if (value.empty()) return Failf("--expires is required: {}", kExpiresWant);
  if (value == "never") return uint32_t{0};
  Time now = Now(inv);
  Time at;
  if (std::optional<Time> date = ParseDate(value)) {
    at = *date;
  } else {
    Result<Duration> d = ParseDuration(value);
    if (!d || *d <= Duration::zero()) {
      return Failf("--expires {}: {}", Quote(value), kExpiresWant);
    }
    at = now + *d;
  }
  int64_t secs = std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  if (at <= now || secs > 4294967295LL) {
    return Failf("--expires {}: want a time after now and before 2106", Quote(value));
  }
  return static_cast<uint32_t>(secs);
}

Result<OpenPGPKeyRecord> OpenPGPKey(Invocation& inv, const vault::Browser& browser,
                                    std::string_view ref) {
  OpenPGPKeyRecord key;
  QO_ASSIGN_OR_RETURN(key.target, ResolveRef(inv, browser, ref));
  QO_TRY(RequireKind(key.target, kOpenPGPKeyKind));
  QO_TRY(RecordParams(inv, browser, key.target, key.params));
  if (key.params.transferable_public_key().empty()) {
    return Failf("{} holds no public key", key.target.Display());
  }
  return key;
}

Result<openpgpkit::TransferableKeyInfo> InspectKey(const OpenPGPKeyRecord& key) {
  auto info = openpgpkit::InspectTransferableKey(key.params.transferable_public_key());
  if (!info) {
    return Fail(Wrapf(info.error(), "reading the public key of {}", key.target.Display()));
  }
  return info;
}

std::string FingerprintHex(std::string_view fingerprint) {
  return HexEncode(fingerprint, true);
}

Result<std::string> ArmorPublicKey(std::string_view armored) {
  QO_ASSIGN_OR_RETURN(std::string packets, openpgpkit::DearmorMessage(armored));
  // Only one transferable public key is re-armored: secret-key packets or
  // any other sequence are refused rather than printed as a public key.
  QO_ASSIGN_OR_RETURN(auto ring, openpgpkit::pgp::ReadKeyRing(packets));
  if (ring.size() != 1) return Failf("keyring has {} keys, want 1", ring.size());
  std::string out = openpgpkit::pgp::Armor("PGP PUBLIC KEY BLOCK", packets, true);
  return out;
}

Status WriteOutput(Invocation& inv, std::string_view what, std::string_view data,
                   const Json& value) {
  std::string out = inv.FlagValue("out");
  if (!out.empty()) {
    QO_TRY(fsutil::WritePrivateFile(out, data));
    return termtext::Fprintf(inv.Err(), "Wrote the {} to {}.\n", what, out);
  }
  if (inv.json) {
    Json doc = Json::object();
    doc[std::string(what)] = value;
    return inv.PrintJSON(doc);
  }
  return WriteRaw(inv, data);
}

Status PrintOpenPGPSignature(Invocation& inv, std::string_view, std::string_view output) {
  pgpsvc::SignResult result;
  if (!result.ParseFromString(std::string(output))) {
    return Failf("decoding the signature: proto: cannot parse invalid wire-format data");
  }
  // An empty packet is no signature: nothing is printed as one.
  if (result.signature_packet().empty()) return Failf("the server released no signature");
  auto armored = openpgpkit::ArmorSignature(result.signature_packet());
  if (!armored) return Fail(Wrap(armored.error(), "armoring the signature"));
  std::string text = std::move(*armored);
  if (!text.ends_with('\n')) text.push_back('\n');
  return WriteOutput(inv, "signature", text, text);
}

namespace {

Result<openpgpkit::SessionKey> SessionKeyOf(std::string_view output) {
  pgpsvc::DecryptSessionKeyResult result;
  if (!result.ParseFromString(std::string(output))) {
    return Failf("decoding the session key: proto: cannot parse invalid wire-format data");
  }
  openpgpkit::SessionKey key;
  key.key.assign(result.session_key());
  OPENSSL_cleanse(result.mutable_session_key()->data(), result.session_key().size());
  if (key.key.empty() || result.sym_algo() > 255) {
    return Failf("the server released no usable session key");
  }
  key.sym_algo = static_cast<uint8_t>(result.sym_algo());
  return key;
}

}  // namespace

Status PrintSessionKey(Invocation& inv, std::string_view, std::string_view output) {
  QO_ASSIGN_OR_RETURN(openpgpkit::SessionKey key, SessionKeyOf(output));
  std::string text = fmt::format("{}:", key.sym_algo);
  text += HexEncode(std::string_view(key.key.data(), key.key.size()), true);
  Status printed;
  if (inv.json) {
    Json doc = Json::object();
    doc["session_key"] = text;
    printed = inv.PrintJSON(doc);
  } else {
    printed = termtext::Fprintf(inv.Err(),
                                "This is the message's session key. gpg "
                                "--override-session-key-fd decrypts the message with it.\n");
    if (printed) printed = termtext::Fprintf(inv.Out(), "{}\n", text);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return printed;
}

Status RunOpenPGPCreate(Invocation& inv, Args args) {
  std::vector<std::string> uids =
      inv.cmd ? inv.cmd->GetStringArray("uid") : std::vector<std::string>{};
  if (uids.empty()) {
    return Failf("--uid is required, such as --uid \"{}\"", kExampleUserId);
  }
  QO_ASSIGN_OR_RETURN(pgpv1::PrimaryAlgorithm primary,
                      ParsePrimaryAlgorithm(inv.FlagValue("alg")));
  QO_ASSIGN_OR_RETURN(std::vector<pgpv1::SubkeyAlgorithm> subkeys, SubkeyAlgorithms(inv));
  QO_ASSIGN_OR_RETURN(uint32_t expiry, ExpiryTime(inv));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  vuv1::CreateOpenPGPKeyRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  *base->mutable_common() = common;
  base->set_primary_algorithm(primary);
  for (pgpv1::SubkeyAlgorithm a : subkeys) base->add_subkey_algorithms(a);
  for (const std::string& uid : uids) base->add_user_ids(uid);
  base->set_expiry_time(expiry);
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/CreateOpenPGPKey",
                             request, "quellora.openpgp/create-openpgp-key", args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunOpenPGPExport(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, args[0]));
  std::string stored = key.params.transferable_public_key();
  if (!stored.ends_with('\n')) stored.push_back('\n');
  if (inv.json) {
    QO_ASSIGN_OR_RETURN(openpgpkit::TransferableKeyInfo info, InspectKey(key));
    Json doc = Json::object();
    doc["expires"] = info.primary_expiry ? Json(FormatRFC3339Local(*info.primary_expiry))
                                         : Json(nullptr);
    doc["fingerprint"] = FingerprintHex(info.primary_fingerprint);
    doc["public_key"] = stored;
    doc["ref"] = Address(LinkBase(inv, browser, key.target), key.target);
    Json subkeys = Json::array();
    for (const openpgpkit::SubkeyInfo& s : info.subkeys) {
      Json sub = Json::object();
      sub["fingerprint"] = FingerprintHex(s.fingerprint);
      sub["revoked"] = s.revoked;
      if (s.expiry) sub["expires"] = FormatRFC3339Local(*s.expiry);
      subkeys.push_back(std::move(sub));
    }
    doc["subkeys"] = std::move(subkeys);
    Json uids = Json::array();
    for (const openpgpkit::IdentityInfo& id : info.identities) {
      Json u = Json::object();
      u["user_id"] = id.name;
      u["primary"] = id.primary;
      u["revoked"] = id.revoked;
      uids.push_back(std::move(u));
    }
    doc["user_ids"] = std::move(uids);
    return inv.PrintJSON(doc);
  }
  auto armored = ArmorPublicKey(stored);
  if (!armored) {
    return Fail(Wrapf(armored.error(), "reading the public key of {}", key.target.Display()));
  }
  return WriteRaw(inv, *armored);
}

Status RunOpenPGPSign(Invocation& inv, Args args) {
  auto document = ReadFile(args[1]);
  if (!document) return Fail(Wrap(document.error(), "reading the file to sign"));
  if (document->size() > kMaxSignedBytes) {
    return Failf("{} holds {} bytes: an OpenPGP signature covers at most {}", args[1],
                 document->size(), kMaxSignedBytes);
  }
  uint32_t sig_type = inv.cmd && inv.cmd->GetBool("text") ? 1 : 0;
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kOpenPGPKeyKind));
  vuv1::SignOpenPGPRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_key_id(target.NodeID());
  base->set_document(*document);
  base->set_sig_type(sig_type);
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignOpenPGP", request,
                             kSignFunction, target.Display()));
  return PrintOpenPGPSignature(inv, kSignFunction, result.has_output() ? result.output() : "");
}

Status RunOpenPGPDecrypt(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(std::string key_ref,
                      RequiredRef(inv, "key", "the OpenPGP key the message is encrypted to"));
  auto file = ReadFile(args[0]);
  if (!file) return Fail(Wrap(file.error(), "reading the message"));
  auto message = openpgpkit::DearmorMessage(std::move(*file));
  if (!message) return Fail(Wrapf(message.error(), "reading {}", args[0]));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, key_ref));
  QO_ASSIGN_OR_RETURN(openpgpkit::TransferableKeyInfo info, InspectKey(key));
  std::vector<std::string> fingerprints;
  for (const openpgpkit::SubkeyInfo& s : info.subkeys) fingerprints.push_back(s.fingerprint);
  auto packet =
      openpgpkit::ChooseSessionKeyPacket(*message, fingerprints, key.target.Display());
  if (!packet) return Fail(Wrapf(packet.error(), "{}", args[0]));
  inv.held_retry = "vault openpgp decrypt " + std::string(args[0]) + " --key " + key_ref +
                   " --ticket {ticket} --out <file>";
  std::string output;
  std::string ticket = inv.FlagValue("ticket");
  if (!ticket.empty()) {
    // The session key of an approved request: no new request. The watch
    // stops at the first ticket it names when that is another function's.
    QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
    qodaemon::WatchTicketRequest watch;
    watch.set_id(ticket);
    auto opened = client->API().CallStream<qodaemon::WatchTicketResponse>(inv.ctx, "WatchTicket",
                                                                          watch);
    if (!opened) return Fail(daemon::ServerAnswer(std::move(opened).error()));
    auto stream = *std::move(opened);
    TicketNamer namer(inv, stream, kDecryptFunction, "an OpenPGP decryption");
    QO_ASSIGN_OR_RETURN(
        qodaemon::TicketResult result,
        frame::AwaitTicket(inv, namer,
                           [](const qodaemon::WatchTicketResponse& m) { return m.event(); }));
    if (result.has_ended()) return Fail(frame::Ended(result.ended()));
    if (namer.function() != kDecryptFunction) {
      return Failf("request {} is not an OpenPGP decryption", ticket);
    }
    if (result.has_output()) output = result.output();
  } else {
    vuv1::DecryptOpenPGPRequest request;
    auto* base = request.mutable_base();
    base->set_vault_id(key.target.vault_id);
    base->set_key_id(key.target.NodeID());
    base->set_pkesk(*packet);
    QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                        Submit(inv, "/quellora.vaultuse.v1.VaultUseService/DecryptOpenPGP",
                               request, kDecryptFunction, key.target.Display()));
    if (result.has_output()) output = result.output();
  }
  QO_ASSIGN_OR_RETURN(openpgpkit::SessionKey session_key, SessionKeyOf(output));
  OPENSSL_cleanse(output.data(), output.size());
  auto plain = openpgpkit::DecryptMessageBody(*message, session_key);
  if (!plain) return Fail(Wrapf(plain.error(), "decrypting {}", args[0]));
  std::string_view text(plain->data(), plain->size());
  if (inv.FlagValue("out").empty() && !inv.json) {
    QO_TRY(inv.RefuseOnTerminal("message", text));
  }
  return WriteOutput(inv, "message", text, Base64Encode(text));
}

Status RunOpenPGPEncrypt(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(std::string to, RequiredRef(inv, "to", "the OpenPGP key to encrypt to"));
  auto file = ReadFile(args[0]);
  if (!file) return Fail(Wrap(file.error(), "reading the file to encrypt"));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, to));
  auto message = openpgpkit::EncryptToKey(key.params.transferable_public_key(), *file, Now(inv));
  if (!message) return Fail(Wrapf(message.error(), "encrypting to {}", key.target.Display()));
  std::string text = std::move(*message);
  if (!text.ends_with('\n')) text.push_back('\n');
  return WriteOutput(inv, "message", text, text);
}

Status RunOpenPGPVerify(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(std::string key_ref,
                      RequiredRef(inv, "key", "the OpenPGP key that made the signature"));
  auto sig_file = ReadFile(args[0]);
  if (!sig_file) return Fail(Wrap(sig_file.error(), "reading the signature"));
  auto sig = openpgpkit::DearmorMessage(*sig_file);
  if (!sig) return Fail(Wrapf(sig.error(), "reading {}", args[0]));
  auto document = ReadFile(args[1]);
  if (!document) return Fail(Wrap(document.error(), "reading the signed file"));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(OpenPGPKeyRecord key, OpenPGPKey(inv, browser, key_ref));
  const std::string& armored = key.params.transferable_public_key();
  if (auto ring = openpgpkit::pgp::ReadArmoredKeyRing(armored); !ring) {
    return Fail(Wrapf(ring.error(), "reading the public key of {}", key.target.Display()));
  }
  Time now = Now(inv);
  auto good = openpgpkit::VerifyDetached(armored, *sig, *document, now);
  if (!good) {
    return Fail(Wrapf(good.error(), "{} is not a good signature of {} by {}", args[0], args[1],
                      key.target.Display()));
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["fingerprint"] = FingerprintHex(good->primary_fingerprint);
    doc["good"] = true;
    doc["signed_at"] = FormatRFC3339Local(good->signed_at);
    doc["user_id"] = good->user_id;
    return inv.PrintJSON(doc);
  }
  QO_TRY(termtext::Fprintf(inv.Out(), "Good signature from {}, made {}.\n", good->user_id,
                           humantime::At(now, good->signed_at)));
  return termtext::Fprintf(inv.Out(), "Key fingerprint {}\n",
                           FingerprintHex(good->primary_fingerprint));
}

}  // namespace qo::commands
