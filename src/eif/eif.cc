#include "eif/eif.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "crypto/nist.h"
#include "eif/cbor.h"

namespace qo::eif {
namespace {

// Incremental SHA-384 whose state can be copied into another.
class Sha384 {
 public:
  Sha384() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha384(), nullptr);
  }
  void Update(const char* data, size_t size) {
    EVP_DigestUpdate(ctx_.get(), data, size);
  }
  void CopyFrom(const Sha384& other) {
    EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get());
  }
  Digest384 Final() {
    Digest384 out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &size);
    return out;
  }

 private:
  crypto::MdCtxPtr ctx_;
};

// The three running measurements. PCR1 follows PCR0 until the first byte
// that goes to PCR0 alone (a later ramdisk's); only then does it take a
// copy of PCR0's state and run on its own, so the common case hashes each
// byte once.
class Measurer {
 public:
  void Both(const char* data, size_t size) {
    pcr0_.Update(data, size);
    if (!pcr1_follows_) pcr1_.Update(data, size);
  }
  void LaterRamdisk(const char* data, size_t size) {
    if (pcr1_follows_) {
      pcr1_.CopyFrom(pcr0_);
      pcr1_follows_ = false;
    }
    pcr0_.Update(data, size);
    pcr2_.Update(data, size);
  }
  void Report(std::map<std::string, std::string>& out) {
    Digest384 pcr0 = pcr0_.Final();
    Digest384 pcr1 = pcr1_follows_ ? pcr0 : pcr1_.Final();
    out["PCR0"] = Hex(TPMExtend(pcr0));
    out["PCR1"] = Hex(TPMExtend(pcr1));
    out["PCR2"] = Hex(TPMExtend(pcr2_.Final()));
  }
  static std::string Hex(const Digest384& d) {
    return HexEncode(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

 private:
  Sha384 pcr0_, pcr1_, pcr2_;
  bool pcr1_follows_ = true;
};

uint64_t BigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Fills the buffer from the reader: "EOF" when nothing came, "unexpected
// EOF" when the reader ended part way.
Status ReadFull(Reader& in, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    QO_ASSIGN_OR_RETURN(size_t n, in.Read(std::span<char>(data + got, size - got)));
    if (n == 0) return Failf("{}", got == 0 ? "EOF" : "unexpected EOF");
    got += n;
  }
  return Ok();
}

uLong Crc(uLong crc, const char* data, size_t size) {
  return crc32_z(crc, reinterpret_cast<const Bytef*>(data), size);
}

}  // namespace

std::string SectionTypeName(uint16_t type) {
  switch (type) {
    case kKernel: return "Kernel";
    case kCmdline: return "Cmdline";
    case kRamdisk: return "Ramdisk";
    case kSignature: return "Signature";
    case kMetadata: return "Metadata";
    default: return "Unknown(" + std::to_string(type) + ")";
  }
}

Digest384 TPMExtend(const Digest384& digest) {
  uint8_t input[96] = {};
  std::copy(digest.begin(), digest.end(), input + 48);
  return crypto::Sha384Sum(crypto::ByteView(input, sizeof input));
}

Result<Info> Parse(Reader& image) {
  std::string header(kHeaderSize, '\0');
  if (auto read = ReadFull(image, header.data(), header.size()); !read) {
    return Fail(Wrap(read.error(), "read header"));
  }
  std::string_view view(header);
  if (view.substr(0, 4) != kMagic) {
    return Failf("invalid magic: {} (expected .eif)", HexEncode(view.substr(0, 4)));
  }
  Info info;
  info.version = static_cast<uint16_t>(BigEndian(view.substr(4, 2)));
  info.arch = (BigEndian(view.substr(6, 2)) & 1) ? "aarch64" : "x86_64";
  uint64_t count = BigEndian(view.substr(kSectionCountOffset, 2));
  if (count > kMaxSections) {
    return Failf("too many sections: {} (max {})", count, kMaxSections);
  }

  uLong crc = Crc(0, header.data(), kCRCOffset);
  Measurer measurer;
  std::vector<char> buffer(kChunkSize);
  int ramdisks_done = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (auto read = ReadFull(image, buffer.data(), kSectionHeaderSize); !read) {
      return Fail(Wrapf(read.error(), "section {} header", i));
    }
    crc = Crc(crc, buffer.data(), kSectionHeaderSize);
    std::string_view section_header(buffer.data(), kSectionHeaderSize);
    uint16_t type = static_cast<uint16_t>(BigEndian(section_header.substr(0, 2)));
    uint64_t size = BigEndian(section_header.substr(4, 8));
    size = std::min<uint64_t>(size, std::numeric_limits<int64_t>::max());
    info.sections.push_back({SectionTypeName(type), size});

    // Kept data grows with what is read, never by the declared size.
    std::string* kept = type == kSignature  ? &info.sig_data
                        : type == kMetadata ? &info.metadata
                                            : nullptr;
    if (kept != nullptr) kept->clear();
    bool measured = type == kKernel || type == kCmdline || type == kRamdisk;
    bool later_ramdisk = type == kRamdisk && ramdisks_done > 0;
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
      if (auto read = ReadFull(image, buffer.data(), n); !read) {
        return Fail(Wrapf(read.error(), "section {} data", i));
      }
      crc = Crc(crc, buffer.data(), n);
      if (later_ramdisk) {
        measurer.LaterRamdisk(buffer.data(), n);
      } else if (measured) {
        measurer.Both(buffer.data(), n);
      }
      if (kept != nullptr) kept->append(buffer.data(), n);
      left -= n;
    }
    if (type == kRamdisk) ++ramdisks_done;
    if (type == kSignature) info.is_signed = true;
  }

  for (;;) {
    auto n = image.Read(std::span<char>(buffer));
    if (!n) return Fail(Wrap(n.error(), "read trailing data"));
    if (*n == 0) break;
    crc = Crc(crc, buffer.data(), *n);
  }

  measurer.Report(info.measurements);
  if (info.is_signed) ParseSigningCert(info.sig_data, info);
  info.crc_valid = BigEndian(view.substr(kCRCOffset, 4)) == crc;
  return info;
}

void ParseSigningCert(std::string_view sig_data, Info& info) {
  auto entry = cbor::ReadFirstSignatureEntry(sig_data);
  if (!entry || !entry->signing_certificate) return;
  const std::string& pem = *entry->signing_certificate;
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long size = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &headers, &data, &size) != 1) {
    crypto::ClearOsslErrors();
    return;
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  OPENSSL_free(name);
  OPENSSL_free(headers);
  OPENSSL_free(data);

  Digest384 digest = crypto::Sha384Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  info.measurements["PCR8"] = Measurer::Hex(TPMExtend(digest));

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The whole block must be the certificate.
  if (cert && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    info.signing_cert = std::move(cert);
  }
  crypto::ClearOsslErrors();
}

}  // namespace qo::eif
