#include "ssh/keys.h"

#include <algorithm>
#include <array>

#include "base/base64.h"
#include "base/byte_reader.h"
#include "crypto/nist.h"
#include "ssh/cert.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

std::string_view ToView(const std::array<uint8_t, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

size_t PointSizeOf(std::string_view curve) {
  if (curve == "nistp256") return 65;
  if (curve == "nistp384") return 97;
  if (curve == "nistp521") return 133;
  return 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool PublicKey::IsCertificate() const {
  return type.size() > kCertSuffix.size() && type.ends_with(kCertSuffix);
}

std::string CertTypeFor(std::string_view key_type) {
  if (key_type.empty() || key_type.ends_with(kCertSuffix)) return "";
  return std::string(key_type) + std::string(kCertSuffix);
}

std::string KeyTypeOfCert(std::string_view cert_type) {
  if (cert_type.size() <= kCertSuffix.size() ||
      !cert_type.ends_with(kCertSuffix)) {
    return "";
  }
  cert_type.remove_suffix(kCertSuffix.size());
  return std::string(cert_type);
}

std::string BlobType(std::string_view blob) {
  ByteReader r(blob);
  std::string_view type;
  if (!ReadString(r, &type)) return "";
  return std::string(type);
}

Result<PublicKey> ParsePublicKey(std::string_view blob) {
  ByteReader r(blob);
  std::string_view type;
  if (!ReadString(r, &type) || type.empty()) {
    return Failf("the key has no type");
  }
  PublicKey key;
  key.type = std::string(type);
  key.blob = std::string(blob);
  if (key.IsCertificate()) {
    return Failf("{} is a certificate, not a plain key", key.type);
  }
  std::string_view a, b;
  if (type == kEd25519) {
    if (!ReadString(r, &a) || a.size() != 32) {
      return Failf("malformed ssh-ed25519 key");
    }
    key.ed25519 = std::string(a);
  } else if (type == kEcdsaP256 || type == kEcdsaP384 || type == kEcdsaP521) {
    std::string_view want = type.substr(type.rfind('-') + 1);
    if (!ReadString(r, &a) || a != want) {
      return Failf("malformed {} key: wrong curve", type);
    }
    if (!ReadString(r, &b) || b.size() != PointSizeOf(a) || b[0] != 0x04) {
      return Failf("malformed {} key: bad point", type);
    }
    key.curve = std::string(a);
    key.point = std::string(b);
  } else if (type == kRsa) {
    if (!ReadMpint(r, &a) || !ReadMpint(r, &b) || a.empty() || b.empty()) {
      return Failf("malformed ssh-rsa key");
    }
    key.rsa_e = std::string(a);
    key.rsa_n = std::string(b);
  } else {
    return key;  // a type read as an opaque blob
  }
  if (!r.Empty()) return Failf("{} key: {} bytes after the key", type,
                               r.Remaining());
  return key;
}

std::string Fingerprint(std::string_view blob) {
  auto digest = crypto::Sha256Sum(
      {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
  return "SHA256:" +
         Base64Encode(ToView(digest), Base64Alphabet::kStandard, false);
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  auto fail = [](std::string why) {
    return Fail(Error::New("parsing the key line: " + why));
  };
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  auto skip_space = [&line] {
    while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  };
  auto next_field = [&line] {
    size_t end = 0;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
  };
  skip_space();
  if (line.empty()) return fail("the line is empty");
  AuthorizedKey out;
  // Options come first when the first field is not a key type; they may
  // hold quoted spaces.
  std::string_view first = line.substr(0, std::min(line.find_first_of(" \t"),
                                                   line.size()));
  bool known_type = first.starts_with("ssh-") || first.starts_with("ecdsa-") ||
                    first.starts_with("sk-") || first.starts_with("rsa-");
  if (!known_type) {
    size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && quoted && i + 1 < line.size()) {
        ++i;
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && IsSpace(line[i])) {
        break;
      }
    }
    if (quoted) return fail("an option opens \" with no end");
    out.options = std::string(line.substr(0, i));
    line.remove_prefix(i);
    skip_space();
  }
  std::string_view type = next_field();
  skip_space();
  std::string_view encoded = next_field();
  skip_space();
  if (type.empty() || encoded.empty()) return fail("no key type and key");
  Result<std::string> blob = Base64Decode(encoded);
  if (!blob) return fail("the key is not base64: " + blob.error().Text());
  std::string inner = BlobType(*blob);
  if (inner != type) {
    return fail("the key says it is " + (inner.empty() ? "nothing" : inner) +
                ", the line " + std::string(type));
  }
  out.type = std::string(type);
  out.blob = std::move(*blob);
  out.comment = std::string(line);
  while (!out.comment.empty() && IsSpace(out.comment.back())) {
    out.comment.pop_back();
  }
  if (KeyTypeOfCert(type).empty()) {
    Result<PublicKey> key = ParsePublicKey(out.blob);
    if (!key) return fail(key.error().Text());
    out.key = std::move(*key);
  } else {
    Result<Certificate> cert = ParseCertificate(out.blob);
    if (!cert) return fail(cert.error().Text());
  }
  return out;
}

std::string AuthorizedKeyLine(std::string_view blob, std::string_view comment) {
  std::string line = BlobType(blob) + " " + Base64Encode(blob);
  if (!comment.empty()) {
    line += " ";
    line += comment;
  }
  return line;
}

}  // namespace qo::ssh
