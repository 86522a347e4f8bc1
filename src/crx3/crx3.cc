#include "crx3/crx3.h"

#include <climits>
#include <vector>

#include "base/byte_reader.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "quellora/crx3/v1/crx3.pb.h"

namespace qo::crx3 {
namespace {

namespace crxv1 = ::quellora::crx3::v1;

constexpr std::string_view kSignedDataContext{"CRX3 SignedData\0", 16};
constexpr std::string_view kMagic = "Cr24";
constexpr uint32_t kVersion = 3;
constexpr size_t kPrefixFixed = 12;  // magic, version, header length
constexpr size_t kReadChunk = 1 << 20;

crypto::ByteView View(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()),
                          s.size());
}

bool ProofVerifies(const crxv1::AsymmetricKeyProof& proof,
                   std::string_view spki_der, const crypto::Pkey& key,
                   const Digest& digest, bool rsa) {
  if (proof.public_key() != spki_der) return false;
  if (rsa) {
    return crypto::RsaVerifyDigest(key, crypto::Hash::kSha256,
                                   crypto::RsaPadding::kPkcs1v15, digest,
                                   View(proof.signature()));
  }
  return crypto::EcdsaVerifyDigest(key, digest, View(proof.signature()));
}

}  // namespace

CRXID IDOf(std::string_view spki_der) {
  auto sum = crypto::Sha256Sum(View(spki_der));
  CRXID id;
  std::copy_n(sum.begin(), kCRXIDSize, id.begin());
  return id;
}

std::string SignedHeaderData(const CRXID& id) {
  std::string out;
  out.reserve(2 + kCRXIDSize);
  out.push_back(0x0A);
  out.push_back(static_cast<char>(kCRXIDSize));
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

Result<Digest> DigestWithHeaderData(std::string_view header_data,
                                    Reader& archive) {
  crypto::Sha256 hash;
  hash.Update(View(kSignedDataContext));
  uint32_t n = static_cast<uint32_t>(header_data.size());
  uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 24)};
  hash.Update(crypto::ByteView(length, 4));
  hash.Update(View(header_data));
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto got = archive.Read(buffer);
    if (!got) return Fail(Wrap(got.error(), "hashing archive"));
    if (*got == 0) break;
    hash.Update(View(std::string_view(buffer.data(), *got)));
  }
  return hash.Sum();
}

Result<Digest> DigestSignedData(std::string_view spki_der, Reader& archive) {
  return DigestWithHeaderData(SignedHeaderData(IDOf(spki_der)), archive);
}

Digest DigestSignedData(std::string_view spki_der, std::string_view archive) {
  std::string header_data = SignedHeaderData(IDOf(spki_der));
  crypto::Sha256 hash;
  hash.Update(View(kSignedDataContext));
  uint32_t n = static_cast<uint32_t>(header_data.size());
  uint8_t length[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 24)};
  hash.Update(crypto::ByteView(length, 4));
  hash.Update(View(header_data));
  hash.Update(View(archive));
  return hash.Sum();
}

std::string ExtensionID(const CRXID& id) {
  std::string out;
  out.reserve(2 * kCRXIDSize);
  for (uint8_t b : id) {
    out.push_back(static_cast<char>('a' + (b >> 4)));
    out.push_back(static_cast<char>('a' + (b & 0x0F)));
  }
  return out;
}

Status CheckPrefix(std::string_view prefix, std::string_view spki_der,
                   const Digest& signed_data_digest) {
  ByteReader in(prefix);
  std::string_view magic;
  uint32_t version = 0, header_length = 0;
  if (!in.ReadBytes(kMagic.size(), &magic) || magic != kMagic) {
    return Failf("the prefix does not begin with {}", kMagic);
  }
  if (!in.ReadU32LE(&version) || version != kVersion) {
    return Failf("the prefix is not of CRX version {}", kVersion);
  }
  if (!in.ReadU32LE(&header_length) ||
      header_length != prefix.size() - kPrefixFixed) {
    return Failf("the header length is not the rest of the prefix");
  }
  crxv1::CrxFileHeader header;
  if (in.Remaining() > static_cast<size_t>(INT_MAX) ||
      !header.ParseFromArray(in.Rest().data(),
                             static_cast<int>(in.Remaining()))) {
    return Failf("the header is not a CrxFileHeader");
  }
  if (header.signed_header_data() != SignedHeaderData(IDOf(spki_der))) {
    return Failf("the header names another CRX id");
  }
  auto key = crypto::ParsePkix(View(spki_der));
  if (!key) return Fail(Wrap(key.error(), "reading the signer's key"));
  bool rsa = key->BaseId() == EVP_PKEY_RSA;
  const auto& proofs = rsa ? header.sha256_with_rsa() : header.sha256_with_ecdsa();
  bool signed_by_key = false;
  for (const auto& proof : proofs) {
    if (ProofVerifies(proof, spki_der, *key, signed_data_digest, rsa)) {
      signed_by_key = true;
      break;
    }
  }
  if (!signed_by_key) {
    return Failf("no proof by the signer's key verifies over the signed data");
  }
  // A package with any proof that fails is refused by the browser, so every
  // proof of both lists must verify with its own key.
  for (bool rsa_list : {true, false}) {
    const auto& list =
        rsa_list ? header.sha256_with_rsa() : header.sha256_with_ecdsa();
    for (const auto& proof : list) {
      auto own = crypto::ParsePkix(View(proof.public_key()));
      bool verifies =
          own && (own->BaseId() == EVP_PKEY_RSA) == rsa_list &&
          (rsa_list || own->BaseId() == EVP_PKEY_EC) &&
          ProofVerifies(proof, proof.public_key(), *own, signed_data_digest,
                        rsa_list);
      if (!verifies) {
        crypto::ClearOsslErrors();
        return Failf("a proof in the header does not verify over the signed data");
      }
    }
  }
  return Ok();
}

}  // namespace qo::crx3
