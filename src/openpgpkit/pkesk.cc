#include "openpgpkit/pkesk.h"

#include <functional>

#include "base/byte_reader.h"
#include "openpgpkit/keybody.h"
#include "openpgpkit/packet.h"

namespace qo::openpgpkit {
namespace {

inline constexpr size_t kFixedPart = 10;  // version, key id, algorithm

Result<size_t> AesKeySize(uint8_t sym_algo) {
  switch (sym_algo) {
    case kSymAlgoAES128: return 16;
    case kSymAlgoAES192: return 24;
    case kSymAlgoAES256: return 32;
  }
  return Failf("unsupported KDF cipher algorithm {}", sym_algo);
}

Status ParseRSABody(std::string_view body, PKESK& out) {
  auto mpi = DecodeMPI(body);
  if (!mpi) return Fail(Wrap(mpi.error(), "PKESK RSA ciphertext"));
  if (!mpi->rest.empty()) {
    return Failf("{} trailing bytes after PKESK RSA ciphertext",
                 mpi->rest.size());
  }
  out.rsa_ciphertext = mpi->value;
  return Ok();
}

Result<std::string_view> DecodeEphemeralPoint(std::string_view value) {
  if (value.size() == 33 && value[0] == 0x40) return value.substr(1);
  if (!value.empty() && value[0] == 0x04 &&
      (value.size() == 65 || value.size() == 97 || value.size() == 133)) {
    return value;
  }
  return Failf(
      "ephemeral point is {} bytes, not a recognized Curve25519 or NIST ECDH "
      "point encoding",
      value.size());
}

Status ParseECDHBody(std::string_view body, PKESK& out) {
  auto mpi = DecodeMPI(body);
  if (!mpi) return Fail(Wrap(mpi.error(), "PKESK ephemeral point"));
  QO_ASSIGN_OR_RETURN(std::string_view point, DecodeEphemeralPoint(mpi->value));
  ByteReader in(mpi->rest);
  uint8_t length = 0;
  if (!in.ReadU8(&length)) {
    return Failf("PKESK truncated before wrapped session key");
  }
  if (length != in.Remaining()) {
    return Failf(
        "wrapped session key length mismatch: header says {}, {} bytes remain",
        length, in.Remaining());
  }
  out.ephemeral_public = point;
  out.wrapped_session_key = in.Rest();
  return Ok();
}

Status ParseMLKEM768X25519Body(std::string_view body, PKESK& out) {
  constexpr size_t kEphemeral = 32;
  constexpr size_t kLengthAt = kEphemeral + kMLKEM768CiphertextSize;  // 1120
  if (body.size() <= kLengthAt) {
    return Failf("ML-KEM-768+X25519 PKESK body is {} bytes, too short",
                 body.size());
  }
  ByteReader in(body);
  std::string_view ephemeral, ciphertext;
  uint8_t length = 0;
  in.ReadBytes(kEphemeral, &ephemeral);
  in.ReadBytes(kMLKEM768CiphertextSize, &ciphertext);
  in.ReadU8(&length);
  if (length != in.Remaining()) {
    return Failf("ML-KEM-768+X25519 PKESK length octet says {}, {} bytes remain",
                 length, in.Remaining());
  }
  if (length == 0) {
    return Failf("ML-KEM-768+X25519 PKESK carries no symmetric algorithm");
  }
  uint8_t sym_algo = 0;
  in.ReadU8(&sym_algo);
  auto key_size = AesKeySize(sym_algo);
  if (!key_size) {
    return Fail(Wrap(key_size.error(), "ML-KEM-768+X25519 v3 PKESK"));
  }
  size_t want = *key_size + kAESKeyWrapOverhead;
  if (in.Remaining() != want) {
    return Failf(
        "wrapped session key is {} bytes, want {} for symmetric algorithm {}",
        in.Remaining(), want, sym_algo);
  }
  out.ephemeral_public = ephemeral;
  out.mlkem_ciphertext = ciphertext;
  out.sym_algo = sym_algo;
  out.wrapped_session_key = in.Rest();
  return Ok();
}

// The walk behind PKESKForRecipient and FirstPKESK.
Result<std::string> FindPKESK(std::string_view message,
                              const std::function<bool(const PKESK&)>& accept,
                              std::string no_match) {
  bool seen = false;
  std::string_view rest = message;
  while (!rest.empty()) {
    auto packet = SplitPacket(rest);
    if (!packet) return Fail(Wrap(packet.error(), "walking message packets"));
    rest = packet->rest;
    if (packet->tag != kTagPKESK) continue;
    seen = true;
    std::string framed = EncodePacket(kTagPKESK, packet->body);
    auto parsed = ParsePKESK(framed);
    if (parsed && accept(*parsed)) return framed;
  }
  if (seen) return Fail(Error::New(std::move(no_match)));
  return Failf("message carries no PKESK packet");
}

}  // namespace

Result<PKESK> ParsePKESK(std::string_view packet) {
  auto split = SplitPacket(packet);
  if (!split) return Fail(Wrap(split.error(), "parsing PKESK packet header"));
  if (split->tag != kTagPKESK) {
    return Failf("packet is tag {}, want tag {} (PKESK)", split->tag,
                 kTagPKESK);
  }
  if (!split->rest.empty()) {
    return Failf("{} trailing bytes after PKESK packet", split->rest.size());
  }
  std::string_view body = split->body;
  if (body.size() < kFixedPart) {
    return Failf("PKESK body too short: {} bytes", body.size());
  }
  ByteReader in(body);
  uint8_t version = 0;
  PKESK out;
  in.ReadU8(&version);
  if (version != kPKESKVersion3) {
    return Failf("unsupported PKESK version {}, want {}", version,
                 kPKESKVersion3);
  }
  out.version = version;
  in.ReadU64(&out.recipient_key_id);
  in.ReadU8(&out.pub_key_algo);
  switch (out.pub_key_algo) {
    case kPubKeyAlgoRSA: QO_TRY(ParseRSABody(in.Rest(), out)); break;
    case kPubKeyAlgoECDH: QO_TRY(ParseECDHBody(in.Rest(), out)); break;
    case kPubKeyAlgoMLKEM768X25519:
      QO_TRY(ParseMLKEM768X25519Body(in.Rest(), out));
      break;
    default:
      return Failf("unsupported PKESK public key algorithm {}",
                   out.pub_key_algo);
  }
  return out;
}

Result<std::string> PKESKForRecipient(std::string_view message,
                                      uint64_t key_id) {
  return FindPKESK(
      message,
      [key_id](const PKESK& p) { return p.recipient_key_id == key_id; },
      fmt::format("message carries no PKESK for recipient key id {:016x}",
                  key_id));
}

Result<std::string> FirstPKESK(std::string_view message) {
  return FindPKESK(
      message, [](const PKESK&) { return true; },
      "message carries no v3 PKESK this key profile can decapsulate");
}

Result<std::string> ChooseSessionKeyPacket(
    std::string_view message, std::span<const std::string> fingerprints,
    std::string_view display) {
  for (const std::string& fingerprint : fingerprints) {
    auto key_id = KeyIDFromFingerprint(fingerprint);
    if (!key_id) continue;
    auto found = PKESKForRecipient(message, *key_id);
    if (found) return found;
  }
  if (auto anonymous = PKESKForRecipient(message, 0)) return anonymous;
  if (auto first = FirstPKESK(message)) {
    if (auto parsed = ParsePKESK(*first)) {
      return Failf("it is encrypted to key {:016X}, not to {}",
                   parsed->recipient_key_id, display);
    }
  }
  return Failf("it holds no session key that qo can decrypt");
}

}  // namespace qo::openpgpkit
