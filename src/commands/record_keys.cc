#include "commands/record_keys.h"

#include <climits>
#include <variant>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "commands/enum_words.h"
#include "crypto/ossl.h"
#include "crypto/pem.h"
#include "keys/foundation/issuance.h"
#include "keys/model/public_key.h"
#include "quellora/issuance/v1/issuance.pb.h"

namespace qo::commands {
namespace {

namespace issuancev1 = ::quellora::issuance::v1;
namespace keysv1 = ::quellora::keys::v1;
namespace rawsign = ::quellora::rawsign::v1;

constexpr std::string_view kAlgorithmPrefix = "SIGNING_KEY_ALGORITHM_";

// The OpenSSL key of a runtime public key that has a standard
// SubjectPublicKeyInfo: RSA, ECDSA on the NIST curves, Ed25519.
Result<crypto::Pkey> PkeyOfPublic(const keys::RuntimeKey& key) {
  if (const auto* rsa = std::get_if<keys::RsaPublicKey>(&key)) {
    return crypto::Pkey(rsa->pkey);
  }
  if (const auto* ec = std::get_if<keys::EcdsaPublicKey>(&key)) {
    if (ec->curve() == keys::EcCurve::kSecp256k1 || !ec->pkey()) {
      return Failf("no x509 form");
    }
    return crypto::Pkey(ec->pkey());
  }
  if (const auto* ed = std::get_if<keys::Ed25519PublicKey>(&key)) {
    if (ed->bytes.size() != 32) return Failf("no x509 form");
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, ed->bytes.data(), ed->bytes.size());
    if (raw == nullptr) return Fail(crypto::OsslError("reading the key"));
    return crypto::Pkey(raw);
  }
  return Failf("no x509 form");
}

std::string PEMOf(const issuancev1::PrivateKeyMaterial& material) {
  keysv1::SerializedKey serialized;
  serialized.set_data(material.public_key());
  *serialized.mutable_spec() = material.spec();
  serialized.set_is_public(true);
  auto key = keys::PublicSerializedKeyToRuntime(serialized);
  if (!key) return "";
  auto pkey = PkeyOfPublic(*key);
  if (!pkey) {
    crypto::ClearOsslErrors();
    return "";
  }
  auto der = crypto::MarshalPkix(*pkey);
  if (!der) return "";
  return crypto::PEMBlock(
      "PUBLIC KEY", std::string_view(reinterpret_cast<const char*>(der->data()),
                                     der->size()));
}

}  // namespace

Json PublicKeyJSON(const PublicKey& key) {
  Json out = Json::object();
  out["key_id"] = key.key_id;
  out["algorithm"] = key.algorithm;
  out["public_key"] = Base64Encode(key.public_key);
  if (!key.pem.empty()) out["pem"] = key.pem;
  return out;
}

Result<std::vector<PublicKey>> PublicKeys(
    const issuancev1::Attested* attested) {
  std::string_view bytes =
      attested != nullptr ? std::string_view(attested->issuance()) : "";
  issuancev1::Issuance issuance;
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !issuance.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Wrap(issuance::DecodeError(), "decoding the record"));
  }
  std::vector<PublicKey> out;
  for (const issuancev1::MaterialBinding& binding :
       issuance.use().materials()) {
    if (!binding.has_form() || !binding.form().has_private_key()) continue;
    const issuancev1::PrivateKeyMaterial& material =
        binding.form().private_key();
    out.push_back({HexEncode(binding.key_id()), SpecName(material.spec()),
                   material.public_key(), PEMOf(material)});
  }
  return out;
}

std::string SpecName(const keysv1::Spec& spec) {
  namespace pb = google::protobuf;
  std::string path;
  const pb::Message* message = &spec;
  for (;;) {
    const pb::Reflection* reflection = message->GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    reflection->ListFields(*message, &fields);
    if (fields.empty()) break;
    const pb::FieldDescriptor* field = fields.front();
    if (!path.empty()) path += '/';
    path += field->name();
    if (field->is_repeated()) break;
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      message = &reflection->GetMessage(*message, field);
      continue;
    }
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM) {
      const pb::EnumValueDescriptor* value = reflection->GetEnum(*message, field);
      path += '/';
      path += ToLowerAscii(value->name());
    }
    break;
  }
  return path;
}

Result<std::string> RecordKeyID(frame::Invocation& inv,
                                const vault::Browser& browser,
                                const vault::Target& target,
                                std::string_view flag) {
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  QO_ASSIGN_OR_RETURN(
      std::vector<PublicKey> keys,
      PublicKeys(record.has_attested() ? &record.attested() : nullptr));
  std::string value = inv.FlagValue(flag);
  std::string ids;
  for (const PublicKey& key : keys) {
    if (!ids.empty()) ids += ", ";
    ids += key.key_id;
  }
  for (const PublicKey& key : keys) {
    if (!value.empty() && key.key_id == value) {
      return HexDecode(key.key_id).value_or("");
    }
  }
  if (value.empty() && keys.size() == 1) {
    return HexDecode(keys.front().key_id).value_or("");
  }
  if (!value.empty()) {
    return Failf("{} holds no key {}. Its keys: {}", target.Display(), value,
                 ids);
  }
  return Failf("{} holds {} keys: pick one with --{} ({})", target.Display(),
               keys.size(), flag, ids);
}

Result<rawsign::SigningKeyAlgorithm> ParseAlgorithm(std::string_view word) {
  QO_ASSIGN_OR_RETURN(int number,
                      EnumWord("alg", word, kAlgorithmPrefix,
                               *rawsign::SigningKeyAlgorithm_descriptor()));
  return static_cast<rawsign::SigningKeyAlgorithm>(number);
}

}  // namespace qo::commands
