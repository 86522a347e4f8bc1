#include "openpgpkit/pgp/keyring.h"

#include "openpgpkit/pgp/armor.h"
#include "openpgpkit/pgp/packets.h"

namespace qo::openpgpkit::pgp {

namespace {

bool IsCertification(uint8_t type) {
  return type >= kSigGenericCert && type <= kSigPositiveCert;
}

// The newer of two signatures; the later one in the packet order on a tie.
void KeepNewest(std::optional<Signature>& best, Signature sig) {
  if (!best || sig.created >= best->created) best = std::move(sig);
}

bool BackSignatureOK(const Signature& binding, const PublicKey& primary,
                     const PublicKey& subkey) {
  if (binding.embedded.empty()) return false;
  auto back = ParseSignature(binding.embedded);
  if (!back || back->type != kSigPrimaryKeyBinding) return false;
  return VerifySignature(*back, subkey, SubkeyPrefix(primary, subkey), true)
      .has_value();
}

class Builder {
 public:
  Status Add(const RawPacket& packet) {
    switch (packet.tag) {
      case kTagSecretKey:
      case kTagSecretSubkey:
        return Failf("the key holds secret key material");
      case kTagPublicKey: {
        Flush();
        QO_ASSIGN_OR_RETURN(PublicKey key, ParsePublicKey(packet.body));
        if (key.algorithm != kAlgoRSA && key.algorithm != kAlgoECDSA &&
            key.algorithm != kAlgoEdDSALegacy) {
          return Failf("unsupported primary key algorithm {}", key.algorithm);
        }
        current_ = Entity{.primary = std::move(key)};
        state_ = State::kPrimary;
        index_ = 0;
        return Ok();
      }
      default:
        break;
    }
    if (!current_) {
      if (packet.tag == kTagTrust || packet.tag == kTagMarker) return Ok();
      return Failf("key ring begins with a {} packet, not a public key",
                   PacketKindName(packet.tag));
    }
    ++index_;
    Entity& e = *current_;
    switch (packet.tag) {
      case kTagUserID:
        FlushSubkey();
        e.identities.push_back(Identity{.user_id = std::string(packet.body),
                                        .packet_index = index_});
        state_ = State::kUserID;
        return Ok();
      case kTagUserAttribute:
        FlushSubkey();
        state_ = State::kOther;
        return Ok();
      case kTagPublicSubkey: {
        FlushSubkey();
        QO_ASSIGN_OR_RETURN(PublicKey key, ParsePublicKey(packet.body));
        pending_subkey_ = PendingSubkey{.key = std::move(key)};
        state_ = State::kSubkey;
        return Ok();
      }
      case kTagSignature:
        return AddSignature(packet.body);
      default:
        return Ok();  // trust and other packets
    }
  }

  std::vector<Entity> Finish() {
    Flush();
    return std::move(entities_);
  }

 private:
  enum class State { kPrimary, kUserID, kSubkey, kOther };
  struct PendingSubkey {
    PublicKey key;
    std::optional<Signature> binding;
    std::vector<Signature> revocations;
  };

  Status AddSignature(std::string_view body) {
    Entity& e = *current_;
    auto parsed = ParseSignature(body);
    if (!parsed) return Ok();  // a signature qo cannot read counts for nothing
    Signature sig = std::move(*parsed);
    // Only the primary's own signatures count: others are passed over
    // before anything is hashed.
    if (!MayBeIssuedBy(sig, e.primary)) return Ok();
    // A key revocation counts wherever it stands: it covers the primary key
    // alone.
    if (sig.type == kSigKeyRevocation && state_ != State::kPrimary) {
      if (VerifySignature(sig, e.primary, HashablePublicKey(e.primary.body), true)) {
        e.revocations.push_back(std::move(sig));
      }
      return Ok();
    }
    switch (state_) {
      case State::kPrimary:
        if (sig.type == kSigKeyRevocation) {
          if (VerifySignature(sig, e.primary, HashablePublicKey(e.primary.body), true)) {
            e.revocations.push_back(std::move(sig));
          }
        } else if (sig.type == kSigDirectKey) {
          if (VerifySignature(sig, e.primary, HashablePublicKey(e.primary.body), true)) {
            KeepNewest(e.direct, std::move(sig));
          }
        }
        return Ok();
      case State::kUserID: {
        Identity& id = e.identities.back();
        if (!IsCertification(sig.type) && sig.type != kSigCertRevocation) return Ok();
        if (!VerifySignature(sig, e.primary, UserIDPrefix(e.primary, id.user_id), true)) {
          return Ok();
        }
        if (sig.type == kSigCertRevocation) {
          id.revocations.push_back(std::move(sig));
        } else {
          KeepNewest(id.self_signature, std::move(sig));
        }
        return Ok();
      }
      case State::kSubkey: {
        PendingSubkey& sub = *pending_subkey_;
        if (sig.type != kSigSubkeyBinding && sig.type != kSigSubkeyRevocation) return Ok();
        if (!VerifySignature(sig, e.primary, SubkeyPrefix(e.primary, sub.key), true)) {
          return Ok();
        }
        if (sig.type == kSigSubkeyRevocation) {
          sub.revocations.push_back(std::move(sig));
          return Ok();
        }
        if (sig.key_flags && (*sig.key_flags & kKeyFlagSign) &&
            !BackSignatureOK(sig, e.primary, sub.key)) {
          return Ok();
        }
        KeepNewest(sub.binding, std::move(sig));
        return Ok();
      }
      case State::kOther:
        return Ok();
    }
    return Ok();
  }

  void FlushSubkey() {
    if (!pending_subkey_) return;
    if (pending_subkey_->binding) {
      current_->subkeys.push_back(Subkey{
          .key = std::move(pending_subkey_->key),
          .binding = std::move(*pending_subkey_->binding),
          .revocations = std::move(pending_subkey_->revocations)});
    }
    pending_subkey_.reset();
  }

  void Flush() {
    if (!current_) return;
    FlushSubkey();
    entities_.push_back(std::move(*current_));
    current_.reset();
  }

  std::vector<Entity> entities_;
  std::optional<Entity> current_;
  std::optional<PendingSubkey> pending_subkey_;
  State state_ = State::kPrimary;
  size_t index_ = 0;
};

}  // namespace

Result<std::vector<Entity>> ReadKeyRing(std::string_view binary) {
  PacketReader reader(binary);
  Builder builder;
  while (!reader.Done()) {
    QO_ASSIGN_OR_RETURN(RawPacket packet, reader.Next());
    QO_TRY(builder.Add(packet));
  }
  std::vector<Entity> keys = builder.Finish();
  if (keys.empty()) return Failf("no public key found");
  return keys;
}

Result<std::vector<Entity>> ReadArmoredKeyRing(std::string_view text) {
  std::string_view trimmed = text;
  while (!trimmed.empty() && isspace(static_cast<unsigned char>(trimmed[0]))) {
    trimmed.remove_prefix(1);
  }
  if (!trimmed.starts_with("-----BEGIN PGP")) return ReadKeyRing(text);
  QO_ASSIGN_OR_RETURN(ArmoredBlock block, Dearmor(text));
  return ReadKeyRing(block.data);
}

}  // namespace qo::openpgpkit::pgp
