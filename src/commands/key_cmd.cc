// qo vault key: signing-key records, their signatures and their public keys.

#include <array>

#include "base/base64.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"
#include "commands/record_keys.h"
#include "commands/record_printers.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "crypto/nist.h"
#include "frame/cli.h"
#include "frame/termtext.h"
#include "quellora/vaultuse/v1/typed_create_signing_key.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw_multi.pb.h"

namespace qo::commands {
namespace {

namespace vaultuse = ::quellora::vaultuse::v1;
namespace signing = ::quellora::signing::v1;
namespace rawsign = ::quellora::rawsign::v1;

constexpr std::string_view kSigningKey = "signing-key";

struct Prehash {
  std::string_view word;
  signing::Hash hash;
};
constexpr std::array<Prehash, 3> kPrehashes = {{
    {"sha256", signing::HASH_SHA256},
    {"sha384", signing::HASH_SHA384},
    {"sha512", signing::HASH_SHA512},
}};

struct PayloadWord {
  std::string_view word;
  rawsign::PayloadFormat format;
};
constexpr std::array<PayloadWord, 2> kPayloadFormats = {{
    {"raw", rawsign::PAYLOAD_FORMAT_RAW},
    {"cose", rawsign::PAYLOAD_FORMAT_COSE_SIG_STRUCTURE},
}};

std::string Digest(signing::Hash hash, std::string_view data) {
  crypto::ByteView bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto text = [](const auto& sum) {
    return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
  };
  switch (hash) {
    case signing::HASH_SHA384: return text(crypto::Sha384Sum(bytes));
    case signing::HASH_SHA512: return text(crypto::Sha512Sum(bytes));
    default: return text(crypto::Sha256Sum(bytes));
  }
}

Result<std::string> ReadFileToSign(std::string_view path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Wrap(std::move(data).error(), "reading the file to sign"));
  return data;
}

// The resolved signing-key record of the argument and its keys.
struct KeyRecord {
  vault::Target target;
  std::vector<PublicKey> keys;
};
Result<KeyRecord> ReadKeyRecord(frame::Invocation& inv, const vault::Browser& browser,
                                std::string_view raw) {
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, raw));
  QO_TRY(RequireKind(target, kSigningKey));
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  QO_ASSIGN_OR_RETURN(std::vector<PublicKey> keys,
                      PublicKeys(record.has_attested() ? &record.attested() : nullptr));
  return KeyRecord{std::move(target), std::move(keys)};
}

}  // namespace

Status RunKeyCreate(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(rawsign::SigningKeyAlgorithm algorithm,
                      ParseAlgorithm(inv.FlagValue("alg")));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  vaultuse::CreateSigningKeyRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  *base->mutable_common() = common;
  base->add_algorithms(algorithm);
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/CreateSigningKey", request,
             "quellora.rawsign/create-key", args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunKeySign(frame::Invocation& inv, std::span<const std::string> args) {
  std::string format_word = inv.FlagValue("format");
  const PayloadWord* format = nullptr;
  for (const PayloadWord& row : kPayloadFormats) {
    if (row.word == format_word) format = &row;
  }
  if (format == nullptr) return Failf("--format {}: want raw or cose", Quote(format_word));
  QO_ASSIGN_OR_RETURN(std::string data, ReadFileToSign(args[1]));
  vaultuse::SignRawRequest request;
  auto* base = request.mutable_base();
  base->set_payload_format(format->format);
  std::string prehash = inv.FlagValue("prehash");
  if (!prehash.empty()) {
    const Prehash* row = nullptr;
    for (const Prehash& p : kPrehashes) {
      if (p.word == prehash) row = &p;
    }
    if (row == nullptr) {
      return Failf("--prehash {}: want sha256, sha384 or sha512", Quote(prehash));
    }
    data = Digest(row->hash, data);
    base->set_hash(row->hash);
    base->set_is_prehashed(true);
  }
  base->set_data(std::move(data));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, kSigningKey));
  QO_ASSIGN_OR_RETURN(std::string key_id, RecordKeyID(inv, browser, target, "key"));
  base->set_binding_key_id(std::move(key_id));
  base->set_vault_id(target.vault_id);
  base->set_key_id(target.NodeID());
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignRaw", request,
                             "quellora.rawsign/sign", target.Display()));
  return PrintSignature(inv, result.has_output() ? result.output() : "");
}

Status RunKeySignMulti(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(std::string data, ReadFileToSign(args[1]));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(KeyRecord record, ReadKeyRecord(inv, browser, args[0]));
  std::vector<std::string> wanted;
  if (const cli::Flag* flag = inv.cmd != nullptr ? inv.cmd->LookupFlag("key") : nullptr) {
    wanted = flag->values;
  }
  vaultuse::SignRawMultiRequest request;
  auto* base = request.mutable_base();
  for (const PublicKey& key : record.keys) {
    bool chosen = wanted.empty();
    for (const std::string& w : wanted) chosen = chosen || w == key.key_id;
    if (chosen) base->add_ops()->set_key_id(HexDecode(key.key_id).value_or(""));
  }
  if (base->ops().empty()) {
    return Failf("{} holds none of the keys --key names", record.target.Display());
  }
  base->set_vault_id(record.target.vault_id);
  base->set_key_id(record.target.NodeID());
  base->set_message(std::move(data));
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/SignRawMulti", request,
             "quellora.rawsign/sign-multi", record.target.Display()));
  return PrintSignatures(inv, result.has_output() ? result.output() : "");
}

Status RunKeyPub(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(KeyRecord record, ReadKeyRecord(inv, browser, args[0]));
  if (inv.json) {
    if (record.keys.empty()) return inv.PrintJSON(Json());
    Json list = Json::array();
    for (const PublicKey& key : record.keys) list.push_back(PublicKeyJSON(key));
    return inv.PrintJSON(list);
  }
  if (record.keys.empty()) {
    return Failf("{} holds no public key", record.target.Display());
  }
  for (const PublicKey& key : record.keys) {
    QO_TRY(termtext::Fprintf(inv.Out(), "# key {}, {}\n", key.key_id, key.algorithm));
    if (!key.pem.empty()) {
      Status written = inv.Out().Write(key.pem);
      if (!written) return Fail(Wrap(std::move(written).error(), "writing the key"));
    } else {
      QO_TRY(termtext::Fprintf(inv.Out(), "{}\n", Base64Encode(key.public_key)));
    }
  }
  return Ok();
}

}  // namespace qo::commands
