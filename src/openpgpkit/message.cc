#include "openpgpkit/message.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/clock.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/compress.h"
#include "openpgpkit/pgp/encrypt.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pgp/literal_stream.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/seipd.h"

namespace qo::openpgpkit {

namespace {

size_t DefaultLimit(size_t length) {
  size_t scaled = length > SIZE_MAX / kContentExpansion ? SIZE_MAX : length * kContentExpansion;
  return std::max(kMinContentLimit, scaled);
}

// Moves a packet's body parts, which lie in `buffer` at or after `to`,
// down to `to` one after another, and returns the octets moved.
size_t Compact(SecureString& buffer, size_t to, const pgp::RawPacket& packet,
               size_t skip_first) {
  size_t at = to;
  for (size_t i = 0; i < packet.parts.size(); ++i) {
    std::string_view part = packet.parts[i];
    if (i == 0) part.remove_prefix(skip_first);
    size_t from = static_cast<size_t>(part.data() - buffer.data());
    std::memmove(buffer.data() + at, buffer.data() + from, part.size());
    at += part.size();
  }
  return at - to;
}

// The literal data of content that lies in `buffer` from `begin` to `end`;
// the buffer's octets are reused for it.
Result<SecureString> ReadLiteral(SecureString buffer, size_t begin, size_t end,
                                 int depth, pgp::ContentBudget& budget) {
  pgp::PacketReader reader(std::string_view(buffer).substr(begin, end - begin),
                           pgp::PacketReader::kKeepParts);
  for (;;) {
    auto packet = reader.NextKnown();
    if (!packet) return Fail(Wrap(packet.error(), "no literal data packet found"));
    if (packet->tag == pgp::kTagLiteral) {
      // Format octet, file name, date, then the data. The header lies in the
      // first part: a first partial part holds at least 512 octets.
      ByteReader in(packet->parts[0]);
      uint8_t format = 0, name_len = 0;
      std::string_view name;
      uint32_t date = 0;
      if (!in.ReadU8(&format) || !in.ReadU8(&name_len) ||
          !in.ReadBytes(name_len, &name) || !in.ReadU32(&date)) {
        return Failf("reading literal data: unexpected EOF");
      }
      size_t header = packet->parts[0].size() - in.Remaining();
      buffer.resize(Compact(buffer, 0, *packet, header));
      return buffer;
    }
    if (packet->tag == pgp::kTagCompressed) {
      if (depth >= kMaxCompressionDepth) {
        return Failf("decompressing body: compressed data nested more than {} deep",
                     kMaxCompressionDepth);
      }
      size_t at = static_cast<size_t>(packet->parts[0].data() - buffer.data());
      size_t size = Compact(buffer, at, *packet, 0);
      auto inner = pgp::Decompress(std::string_view(buffer).substr(at, size), budget);
      if (!inner) return Fail(Wrap(inner.error(), "decompressing body"));
      buffer = SecureString();
      size_t inner_size = inner->size();
      return ReadLiteral(std::move(*inner), 0, inner_size, depth + 1, budget);
    }
  }
}

// The input after leading white space when it begins an armored block.
std::optional<std::string_view> ArmoredStart(std::string_view data) {
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  if (!trimmed.starts_with("-----BEGIN PGP")) return std::nullopt;
  return trimmed;
}

Result<std::string> Dearmored(std::string_view trimmed) {
  auto block = pgp::Dearmor(trimmed);
  if (!block) return Fail(Wrap(block.error(), "decoding armor"));
  return std::move(block->data);
}

}  // namespace

Result<std::string> DearmorMessage(std::string_view data) {
  std::optional<std::string_view> armored = ArmoredStart(data);
  if (!armored) return std::string(data);
  return Dearmored(*armored);
}

Result<std::string> DearmorOwnedMessage(std::string&& data) {
  std::optional<std::string_view> armored = ArmoredStart(data);
  if (!armored) return std::move(data);
  return Dearmored(*armored);
}

Result<SecureString> ReadLiteralData(std::string_view content, size_t limit) {
  pgp::ContentBudget budget{.limit = limit ? limit : DefaultLimit(content.size())};
  return ReadLiteral(SecureString(content), 0, content.size(), 0, budget);
}

Result<SecureString> DecryptMessageBody(std::string_view message,
                                        const SessionKey& session_key) {
  std::string_view rest = message;
  for (;;) {
    auto packet = SplitPacket(rest);
    if (!packet || packet->tag != kTagPKESK) break;
    rest = packet->rest;
  }
  if (rest.empty()) return Failf("message has no encrypted body");
  pgp::PacketReader reader(rest, pgp::PacketReader::kKeepParts);
  auto body = reader.NextKnown();
  if (!body) return Fail(Wrap(body.error(), "parsing encrypted body packet"));
  if (body->tag != pgp::kTagSEIPD && body->tag != pgp::kTagAEAD) {
    return Failf("unexpected encrypted body packet type {}",
                 pgp::PacketKindName(body->tag));
  }
  const size_t limit = DefaultLimit(message.size());
  auto decryptor =
      pgp::BodyDecryptor::Start(*body, session_key.sym_algo, session_key.key);
  if (!decryptor) return Fail(Wrap(decryptor.error(), "decrypting body"));
  if (decryptor->Streams()) {
    // The literal data taken out as the body is decrypted, so the content
    // is never held whole; it is handed out only once the body's integrity
    // is checked. A shape the stream does not take is read again below.
    pgp::LiteralStream stream(body->Size(), limit);
    auto read = decryptor->ReadStreaming(
        [&](std::string_view piece) { return stream.Feed(piece); });
    if (!read) return Fail(Wrap(read.error(), "reading decrypted body"));
    if (*read) {
      if (auto finished = decryptor->Finish(); !finished) {
        return Fail(Wrap(finished.error(), "body integrity check failed"));
      }
      if (std::optional<SecureString> literal = stream.Finish()) {
        return std::move(*literal);
      }
    }
    decryptor = pgp::BodyDecryptor::Start(*body, session_key.sym_algo, session_key.key);
    if (!decryptor) return Fail(Wrap(decryptor.error(), "decrypting body"));
  }
  if (auto read = decryptor->Read(); !read) {
    return Fail(Wrap(read.error(), "reading decrypted body"));
  }
  if (auto finished = decryptor->Finish(); !finished) {
    return Fail(Wrap(finished.error(), "body integrity check failed"));
  }
  pgp::ContentBudget budget{.limit = limit};
  size_t begin = 0, end = 0;
  SecureString content = decryptor->TakeBuffer(&begin, &end);
  return ReadLiteral(std::move(content), begin, end, 0, budget);
}

Result<std::string> EncryptToKey(std::string_view armored_key,
                                 std::string_view plaintext) {
  return EncryptToKey(armored_key, plaintext, Clock::Real().Now());
}

Result<std::string> EncryptToKey(std::string_view armored_key,
                                 std::string_view plaintext, Time at) {
  auto ring = pgp::ReadArmoredKeyRing(armored_key);
  if (!ring) return Fail(Wrap(ring.error(), "reading recipient key"));
  if (ring->size() != 1) {
    return Failf("recipient keyring has {} keys, want 1", ring->size());
  }
  const pgp::Entity& key = ring->front();
  // The key to encrypt to: the newest subkey (else the primary) with a
  // verified binding, not revoked, not expired now, flagged for
  // encryption, of RSA or ECDH.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
  auto usable = [&](const pgp::PublicKey& k, const pgp::Signature& sig,
                    bool revoked) {
    if (revoked) return false;
    if (k.algorithm != pgp::kAlgoRSA && k.algorithm != pgp::kAlgoECDH) return false;
    if (!k.pkey) return false;
    if (!sig.key_flags || !(*sig.key_flags & (pgp::kKeyFlagEncryptCommunications |
                                              pgp::kKeyFlagEncryptStorage))) {
      return false;
    }
    if (sig.key_lifetime && *sig.key_lifetime != 0 &&
        static_cast<int64_t>(k.created) + *sig.key_lifetime <= now) {
      return false;
    }
    if (sig.sig_lifetime && *sig.sig_lifetime != 0 &&
        static_cast<int64_t>(sig.created) + *sig.sig_lifetime <= now) {
      return false;
    }
    return true;
  };
  const pgp::PublicKey* chosen = nullptr;
  for (const pgp::Subkey& sub : key.subkeys) {
    if (!usable(sub.key, sub.binding, !sub.revocations.empty())) continue;
    if (!chosen || sub.key.created >= chosen->created) chosen = &sub.key;
  }
  // The primary user ID's self-signature: its flags for the primary, and
  // its cipher preferences.
  const pgp::Signature* primary_sig = nullptr;
  for (const pgp::Identity& id : key.identities) {
    if (!id.self_signature || !id.revocations.empty()) continue;
    const pgp::Signature& s = *id.self_signature;
    if (!primary_sig || (s.primary_user_id && !primary_sig->primary_user_id) ||
        (s.primary_user_id == primary_sig->primary_user_id &&
         s.created > primary_sig->created)) {
      primary_sig = &s;
    }
  }
  bool key_revoked = !key.revocations.empty();
  if (primary_sig && primary_sig->key_lifetime && *primary_sig->key_lifetime != 0 &&
      static_cast<int64_t>(key.primary.created) + *primary_sig->key_lifetime <= now) {
    key_revoked = true;  // the whole key expired
  }
  if (key_revoked) chosen = nullptr;
  if (!chosen && primary_sig && !key_revoked &&
      usable(key.primary, *primary_sig, false)) {
    chosen = &key.primary;
  }
  if (!chosen) {
    return Failf("starting encryption: the key has no valid encryption subkey");
  }
  uint8_t cipher = pgp::kCipherAES128;
  if (primary_sig) {
    for (uint8_t c : primary_sig->preferred_ciphers) {
      if (c == pgp::kCipherAES256) cipher = pgp::kCipherAES256;
    }
  }
  auto message = pgp::EncryptArmoredMessage(*chosen, cipher, plaintext);
  if (!message) return Fail(Wrap(message.error(), "encrypting"));
  return message;
}

}  // namespace qo::openpgpkit
