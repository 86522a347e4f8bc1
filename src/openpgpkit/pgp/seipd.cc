#include "openpgpkit/pgp/seipd.h"

#include <openssl/sha.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/ossl.h"
#include "openpgpkit/pgp/buffers.h"

#include <openssl/evp.h>

namespace qo::openpgpkit::pgp {

namespace {

constexpr size_t kMDCLength = 22;  // D3 14 and a SHA-1 digest
constexpr size_t kSaltSize = 32;

void PutU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(v >> shift));
  }
}

// The nonce of chunk `index`: version 2 appends the index to the derived IV,
// tag 20 XORs it into the IV's last eight octets.
std::string ChunkNonce(bool xor_index, std::string_view iv, uint64_t index) {
  std::string nonce(iv);
  if (xor_index) {
    for (int i = 0; i < 8; ++i) {
      nonce[nonce.size() - 1 - i] ^= static_cast<char>(index >> (8 * i));
    }
  } else {
    PutU64(nonce, index);
  }
  return nonce;
}

// The octets of a body in parts after the first part's header (`first_rest`),
// copied into one buffer.
template <typename Buffer>
void JoinRest(const RawPacket& packet, std::string_view first_rest, Buffer& out) {
  size_t n = first_rest.size();
  for (size_t i = 1; i < packet.parts.size(); ++i) n += packet.parts[i].size();
  out.resize_and_overwrite(n, [&](char* p, size_t) {
    std::memcpy(p, first_rest.data(), first_rest.size());
    size_t at = first_rest.size();
    for (size_t i = 1; i < packet.parts.size(); ++i) {
      std::memcpy(p + at, packet.parts[i].data(), packet.parts[i].size());
      at += packet.parts[i].size();
    }
    return n;
  });
}

// SHA-1 over pieces handed over in turn. For a long body it runs on a
// thread of its own over a ring of buffers, so hashing one piece goes on
// beside decrypting the next.
class PieceHasher {
 public:
  static constexpr size_t kPiece = size_t{1} << 18;

  explicit PieceHasher(bool threaded) : slots_(threaded ? 4 : 1) {
    for (SecureString& slot : slots_) slot.resize(kPiece);
    sha1_.reset(EVP_MD_CTX_new());
    ok_ = sha1_ && EVP_DigestInit_ex(sha1_.get(), EVP_sha1(), nullptr) == 1;
    if (threaded && ok_) {
      lengths_.resize(slots_.size());
      thread_ = std::jthread([this] { Run(); });
    }
  }
  ~PieceHasher() { Stop(); }
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // The buffer for the next piece, once it is free.
  char* Next() {
    if (!thread_.joinable()) return slots_[0].data();
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return posted_ - hashed_ < slots_.size(); });
    return slots_[posted_ % slots_.size()].data();
  }

  // Hashes the first `n` octets of the buffer Next gave.
  void Post(size_t n) {
    if (!thread_.joinable()) {
      if (ok_ && n > 0) ok_ = EVP_DigestUpdate(sha1_.get(), slots_[0].data(), n) == 1;
      return;
    }
    std::lock_guard lock(mutex_);
    lengths_[posted_ % slots_.size()] = n;
    ++posted_;
    ready_.notify_one();
  }

  // The digest, once every piece is hashed.
  Status Final(unsigned char digest[SHA_DIGEST_LENGTH]) {
    Stop();
    if (!ok_ || EVP_DigestFinal_ex(sha1_.get(), digest, nullptr) != 1) {
      return Fail(crypto::OsslError("SHA-1"));
    }
    return Ok();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return hashed_ < posted_ || stopping_; });
      if (hashed_ == posted_) return;  // stopping, and nothing left
      size_t slot = hashed_ % slots_.size(), n = lengths_[slot];
      lock.unlock();
      bool ok = n == 0 || EVP_DigestUpdate(sha1_.get(), slots_[slot].data(), n) == 1;
      lock.lock();
      ok_ = ok_ && ok;
      ++hashed_;
      freed_.notify_one();
    }
  }

  // Waits for the pieces posted, then ends the thread.
  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      ready_.notify_one();
    }
    thread_.join();
  }

  std::vector<SecureString> slots_;
  std::vector<size_t> lengths_;
  crypto::MdCtxPtr sha1_;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable ready_, freed_;
  size_t posted_ = 0, hashed_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

Result<BodyDecryptor> BodyDecryptor::Start(const RawPacket& packet,
                                           uint8_t sym_algo,
                                           std::string_view key) {
  BodyDecryptor d;
  // The header lies in the first part: a first partial part holds at least
  // 512 octets.
  ByteReader in(packet.parts.empty() ? packet.body : packet.parts[0]);
  uint8_t version = 0;
  if (!in.ReadU8(&version)) return Failf("encrypted body is empty");
  // The encrypted octets after the header: a view when they lie in one
  // piece, else joined.
  auto rest = [&](BodyDecryptor& out) {
    if (packet.parts.size() <= 1) {
      out.data_ = in.Rest();
    } else {
      JoinRest(packet, in.Rest(), out.joined_);
      out.data_ = out.joined_;
    }
  };
  if (packet.tag == kTagSEIPD && version == 1) {
    QO_ASSIGN_OR_RETURN(d.cipher_, Cipher(sym_algo));
    if (key.size() != d.cipher_.key_size) {
      return Failf("session key is {} bytes, want {} for symmetric algorithm {}",
                   key.size(), d.cipher_.key_size, sym_algo);
    }
    d.kind_ = Kind::kV1;
    d.key_.assign(key);
    d.pieces_.push_back(in.Rest());
    for (size_t i = 1; i < packet.parts.size(); ++i) d.pieces_.push_back(packet.parts[i]);
    return d;
  }
  uint8_t cipher_id = 0;
  if (packet.tag == kTagSEIPD && version == 2) {
    std::string_view salt;
    if (!in.ReadU8(&cipher_id) || !in.ReadU8(&d.mode_) ||
        !in.ReadU8(&d.chunk_octet_) || !in.ReadBytes(kSaltSize, &salt)) {
      return Failf("version 2 encrypted body header truncated");
    }
    if (d.chunk_octet_ > 16) {
      return Failf("AEAD chunk size octet {} is too large", d.chunk_octet_);
    }
    QO_ASSIGN_OR_RETURN(d.cipher_, Cipher(cipher_id));
    QO_ASSIGN_OR_RETURN(size_t nonce_size, AEADNonceSize(d.mode_));
    if (key.size() != d.cipher_.key_size) {
      return Failf("session key is {} bytes, want {} for symmetric algorithm {}",
                   key.size(), d.cipher_.key_size, cipher_id);
    }
    d.header_ = {static_cast<char>(0xC0 | kTagSEIPD), 2,
                 static_cast<char>(cipher_id), static_cast<char>(d.mode_),
                 static_cast<char>(d.chunk_octet_)};
    QO_ASSIGN_OR_RETURN(SecureString derived,
                        HKDFSHA256(key, salt, d.header_,
                                   d.cipher_.key_size + nonce_size - 8));
    d.key_.assign(derived, 0, d.cipher_.key_size);
    d.iv_.assign(derived, d.cipher_.key_size);
    d.kind_ = Kind::kV2;
    rest(d);
    return d;
  }
  if (packet.tag == kTagAEAD && version == 1) {
    if (!in.ReadU8(&cipher_id) || !in.ReadU8(&d.mode_) ||
        !in.ReadU8(&d.chunk_octet_)) {
      return Failf("AEAD encrypted body header truncated");
    }
    if (d.chunk_octet_ > 56) {
      return Failf("AEAD chunk size octet {} is too large", d.chunk_octet_);
    }
    QO_ASSIGN_OR_RETURN(d.cipher_, Cipher(cipher_id));
    QO_ASSIGN_OR_RETURN(size_t nonce_size, AEADNonceSize(d.mode_));
    std::string_view iv;
    if (!in.ReadBytes(nonce_size, &iv)) {
      return Failf("AEAD encrypted body header truncated");
    }
    if (key.size() != d.cipher_.key_size) {
      return Failf("session key is {} bytes, want {} for symmetric algorithm {}",
                   key.size(), d.cipher_.key_size, cipher_id);
    }
    d.header_ = {static_cast<char>(0xC0 | kTagAEAD), 1,
                 static_cast<char>(cipher_id), static_cast<char>(d.mode_),
                 static_cast<char>(d.chunk_octet_)};
    d.key_.assign(key);
    d.iv_.assign(iv);
    d.kind_ = Kind::kAEAD;
    rest(d);
    return d;
  }
  return Failf("unsupported {} version {}", PacketKindName(packet.tag), version);
}

Status BodyDecryptor::Read() {
  if (read_) return Ok();
  read_ = true;
  return kind_ == Kind::kV1 ? ReadV1() : ReadChunks();
}

Status BodyDecryptor::ReadV1() {
  // The content kept whole, in one buffer of about the body's size.
  size_t size = 0;
  for (std::string_view piece : pieces_) size += piece.size();
  content_.reserve(size);
  AdviseHugePages(content_.data(), content_.capacity());
  QO_ASSIGN_OR_RETURN(bool read, ReadV1Streaming([&](std::string_view piece) {
                        content_.append(piece);
                        return true;
                      }));
  (void)read;  // the sink takes every piece
  return Ok();
}

Result<bool> BodyDecryptor::ReadStreaming(
    const std::function<bool(std::string_view)>& sink) {
  if (kind_ != Kind::kV1) {
    QO_TRY(Read());
    return true;
  }
  if (read_) return Failf("the body was read already");
  read_ = true;
  streamed_ = true;
  return ReadV1Streaming(sink);
}

Result<bool> BodyDecryptor::ReadV1Streaming(
    const std::function<bool(std::string_view)>& sink) {
  size_t size = 0;
  for (std::string_view piece : pieces_) size += piece.size();
  const size_t prefix = cipher_.block_size + 2;
  if (size < prefix + kMDCLength) {
    return Failf("encrypted body is {} bytes, too short", size);
  }
  QO_ASSIGN_OR_RETURN(CFBDecryptor cfb, CFBDecryptor::Start(cipher_, key_));
  // The code covers everything but its own 20 digest octets; the content
  // lies between the prefix and the code.
  constexpr size_t kPiece = PieceHasher::kPiece;
  PieceHasher hasher(size >= 4 * kPiece);
  const size_t hashed = size - 20;
  const size_t content_end = size - kMDCLength;
  std::string tail;  // the code's octets, as they arrive
  size_t piece = 0, offset = 0;  // where the ciphertext has got to
  for (size_t at = 0; at < size;) {
    size_t n = std::min(kPiece, size - at);
    char* plain = hasher.Next();
    if (pieces_[piece].size() - offset >= n) {
      // The piece lies in one part: decrypted from where it lies.
      QO_TRY(cfb.Update(pieces_[piece].data() + offset, plain, n));
      offset += n;
    } else {
      // Gathered across parts, then decrypted over itself.
      for (size_t copied = 0; copied < n;) {
        std::string_view from = pieces_[piece].substr(offset);
        size_t m = std::min(from.size(), n - copied);
        std::memcpy(plain + copied, from.data(), m);
        copied += m;
        offset += m;
        if (offset == pieces_[piece].size() && piece + 1 < pieces_.size()) {
          ++piece;
          offset = 0;
        }
      }
      QO_TRY(cfb.Update(plain, n));
    }
    while (offset == pieces_[piece].size() && piece + 1 < pieces_.size()) {
      ++piece;
      offset = 0;
    }
    hasher.Post(at < hashed ? std::min(n, hashed - at) : 0);
    size_t first = std::max(at, prefix), last = std::min(at + n, content_end);
    if (first < last && !sink(std::string_view(plain + (first - at), last - first))) {
      return false;
    }
    if (at + n > content_end) {
      size_t c = std::max(at, content_end);
      tail.append(plain + (c - at), at + n - c);
    }
    at += n;
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  QO_TRY(hasher.Final(digest));
  std::string want = {'\xD3', '\x14'};
  want.append(reinterpret_cast<const char*>(digest), sizeof digest);
  integrity_ok_ = crypto::ConstantTimeEqual(
      crypto::ByteView(reinterpret_cast<const uint8_t*>(want.data()), want.size()),
      crypto::ByteView(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  return true;
}

Status BodyDecryptor::ReadChunks() {
  if (data_.size() < kAEADTagSize) {
    return Failf("encrypted body is {} bytes, too short", data_.size());
  }
  const bool xor_index = kind_ == Kind::kAEAD;
  uint64_t chunk_size = uint64_t{1} << (chunk_octet_ + 6);
  std::string_view chunks = data_.substr(0, data_.size() - kAEADTagSize);
  content_.reserve(chunks.size());
  uint64_t index = 0;
  while (!chunks.empty()) {
    uint64_t n = std::min<uint64_t>(chunk_size + kAEADTagSize, chunks.size());
    if (n <= kAEADTagSize) return Failf("AEAD chunk {} is truncated", index);
    std::string_view chunk = chunks.substr(0, n - kAEADTagSize);
    std::string_view tag = chunks.substr(n - kAEADTagSize, kAEADTagSize);
    std::string ad = header_;
    if (xor_index) PutU64(ad, index);
    size_t at = content_.size();
    content_.resize(at + chunk.size());
    Status opened = AEADOpen(cipher_, mode_, key_, ChunkNonce(xor_index, iv_, index),
                             ad, chunk, tag, content_.data() + at);
    if (!opened) {
      content_.clear();
      return Failf("AEAD chunk {}: {}", index, opened.error().Text());
    }
    chunks.remove_prefix(n);
    ++index;
  }
  chunks_ = index;
  return Ok();
}

Status BodyDecryptor::Finish() {
  if (!read_) QO_TRY(Read());
  if (kind_ == Kind::kV1) {
    if (!integrity_ok_) {
      content_.clear();
      return Failf("modification detection code does not match");
    }
    finished_ = true;
    return Ok();
  }
  std::string ad = header_;
  if (kind_ == Kind::kAEAD) PutU64(ad, chunks_);
  PutU64(ad, content_.size());
  std::string_view tag = data_.substr(data_.size() - kAEADTagSize);
  Status opened = AEADOpen(cipher_, mode_, key_, ChunkNonce(kind_ == Kind::kAEAD, iv_, chunks_),
                           ad, {}, tag, nullptr);
  if (!opened) {
    content_.clear();
    return Failf("final AEAD tag: {}", opened.error().Text());
  }
  finished_ = true;
  return Ok();
}

SecureString BodyDecryptor::TakeBuffer(size_t* begin, size_t* end) {
  *begin = *end = 0;
  if (!finished_ || streamed_) return {};
  *end = content_.size();
  finished_ = false;
  return std::move(content_);
}

Result<std::string> EncryptSEIPDv1(const CipherInfo& cipher, std::string_view key,
                                   std::string_view prefix,
                                   std::string_view content) {
  if (prefix.size() != cipher.block_size) {
    return Failf("prefix is {} bytes, want {}", prefix.size(), cipher.block_size);
  }
  SecureString plain;
  plain.reserve(prefix.size() + 2 + content.size() + kMDCLength);
  plain.append(prefix);
  plain.append(prefix.substr(prefix.size() - 2));
  plain.append(content);
  plain.append("\xD3\x14");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  plain.append(reinterpret_cast<const char*>(digest), sizeof digest);
  std::string out(1 + plain.size(), '\0');
  out[0] = 1;
  QO_TRY(CFB(cipher, key, true, plain, out.data() + 1));
  return out;
}

Result<std::string> EncryptAEAD(bool aead_packet, const CipherInfo& cipher,
                                uint8_t mode, uint8_t chunk_octet,
                                std::string_view key, std::string_view salt_or_iv,
                                std::string_view content) {
  QO_ASSIGN_OR_RETURN(size_t nonce_size, AEADNonceSize(mode));
  const uint8_t tag = aead_packet ? kTagAEAD : kTagSEIPD;
  const char version = aead_packet ? 1 : 2;
  std::string header = {static_cast<char>(0xC0 | tag), version,
                        static_cast<char>(cipher.id), static_cast<char>(mode),
                        static_cast<char>(chunk_octet)};
  std::string out(header.substr(1));
  SecureString message_key(key), iv;
  if (aead_packet) {
    if (salt_or_iv.size() != nonce_size) return Failf("IV is {} bytes, want {}", salt_or_iv.size(), nonce_size);
    iv.assign(salt_or_iv);
  } else {
    if (salt_or_iv.size() != kSaltSize) return Failf("salt is {} bytes, want 32", salt_or_iv.size());
    QO_ASSIGN_OR_RETURN(SecureString derived,
                        HKDFSHA256(key, salt_or_iv, header, cipher.key_size + nonce_size - 8));
    message_key.assign(derived, 0, cipher.key_size);
    iv.assign(derived, cipher.key_size);
  }
  out.append(salt_or_iv);
  uint64_t chunk_size = uint64_t{1} << (chunk_octet + 6);
  uint64_t index = 0;
  for (size_t at = 0; at < content.size(); at += chunk_size, ++index) {
    std::string_view chunk = content.substr(at, chunk_size);
    std::string ad = header;
    if (aead_packet) PutU64(ad, index);
    size_t pos = out.size();
    out.resize(pos + chunk.size() + kAEADTagSize);
    QO_TRY(AEADSeal(cipher, mode, message_key, ChunkNonce(aead_packet, iv, index), ad,
                    chunk, out.data() + pos, out.data() + pos + chunk.size()));
  }
  std::string ad = header;
  if (aead_packet) PutU64(ad, index);
  PutU64(ad, content.size());
  size_t pos = out.size();
  out.resize(pos + kAEADTagSize);
  QO_TRY(AEADSeal(cipher, mode, message_key, ChunkNonce(aead_packet, iv, index), ad, {},
                  nullptr, out.data() + pos));
  return out;
}

}  // namespace qo::openpgpkit::pgp
