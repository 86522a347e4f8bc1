#include "openpgpkit/pgp/compress.h"

#include <bzlib.h>
#include <zlib.h>

#include <climits>

#include "openpgpkit/pgp/buffers.h"

namespace qo::openpgpkit::pgp {

namespace {

constexpr size_t kStep = 1 << 16;

Status OverBudget(const ContentBudget& budget) {
  return Failf("more than {} bytes of content", budget.limit);
}

// Grows `out` by one step within the budget; false when none is left.
bool Grow(SecureString& out, size_t& have, ContentBudget& budget) {
  size_t left = budget.limit - budget.used;
  if (left == 0) return false;
  size_t step = std::min(kStep, left);
  // The octets past `have` are written by the decompressor before anything
  // reads them.
  out.resize_and_overwrite(have + step, [](char*, size_t n) { return n; });
  return true;
}

// Room for about as much as the input: stored and poorly compressed data
// then fills one buffer, and anything larger grows it by doubling.
void Reserve(SecureString& out, size_t in, const ContentBudget& budget) {
  out.reserve(std::min(budget.limit - budget.used, std::max(in, kStep)));
  AdviseHugePages(out.data(), out.capacity());
}

Result<SecureString> Inflate(std::string_view in, bool zlib_header,
                             ContentBudget& budget) {
  z_stream z{};
  if (inflateInit2(&z, zlib_header ? 15 : -15) != Z_OK) {
    return Failf("starting inflate");
  }
  SecureString out;
  Reserve(out, in.size(), budget);
  size_t have = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  int rc = Z_OK;
  size_t fed = 0;
  while (true) {
    if (z.avail_in == 0 && fed < in.size()) {
      size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (!Grow(out, have, budget)) {
      inflateEnd(&z);
      return Fail(OverBudget(budget).error());
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    size_t before = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = before - z.avail_out;
    have += produced;
    budget.used += produced;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == in.size()) {
      // Input ended without the end of the stream: PGP writers sometimes
      // leave the final block unterminated; keep what was produced.
      if (produced == 0) break;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = z.msg ? z.msg : "invalid compressed data";
      inflateEnd(&z);
      return Failf("inflate: {}", why);
    }
  }
  inflateEnd(&z);
  out.resize(have);
  return out;
}

Result<SecureString> BunZip(std::string_view in, ContentBudget& budget) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return Failf("starting bzip2");
  SecureString out;
  Reserve(out, in.size(), budget);
  size_t have = 0;
  size_t fed = 0;
  int rc = BZ_OK;
  while (true) {
    if (bz.avail_in == 0 && fed < in.size()) {
      size_t n = std::min<size_t>(in.size() - fed, UINT_MAX);
      bz.next_in = const_cast<char*>(in.data() + fed);
      bz.avail_in = static_cast<unsigned>(n);
      fed += n;
    }
    if (!Grow(out, have, budget)) {
      BZ2_bzDecompressEnd(&bz);
      return Fail(OverBudget(budget).error());
    }
    bz.next_out = out.data() + have;
    bz.avail_out = static_cast<unsigned>(out.size() - have);
    unsigned before = bz.avail_out;
    rc = BZ2_bzDecompress(&bz);
    size_t produced = before - bz.avail_out;
    have += produced;
    budget.used += produced;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      BZ2_bzDecompressEnd(&bz);
      return Failf("bzip2: invalid compressed data ({})", rc);
    }
    if (produced == 0 && bz.avail_in == 0 && fed == in.size()) {
      BZ2_bzDecompressEnd(&bz);
      return Failf("bzip2: unexpected EOF");
    }
  }
  BZ2_bzDecompressEnd(&bz);
  out.resize(have);
  return out;
}

}  // namespace

Result<SecureString> Decompress(std::string_view body, ContentBudget& budget) {
  if (body.empty()) return Failf("compressed data packet is empty");
  uint8_t algorithm = static_cast<uint8_t>(body[0]);
  std::string_view data = body.substr(1);
  switch (algorithm) {
    case kCompressNone:
      if (data.size() > budget.limit - budget.used) {
        return Fail(OverBudget(budget).error());
      }
      budget.used += data.size();
      return SecureString(data);
    case kCompressZIP: return Inflate(data, false, budget);
    case kCompressZLIB: return Inflate(data, true, budget);
    case kCompressBZip2: return BunZip(data, budget);
    default: return Failf("unsupported compression algorithm {}", algorithm);
  }
}

Result<std::string> Compress(uint8_t algorithm, std::string_view content) {
  std::string out(1, static_cast<char>(algorithm));
  if (algorithm == kCompressNone) return out.append(content);
  if (algorithm == kCompressBZip2) {
    unsigned len = static_cast<unsigned>(content.size() + content.size() / 100 + 600);
    std::string buf(len, '\0');
    if (BZ2_bzBuffToBuffCompress(buf.data(), &len, const_cast<char*>(content.data()),
                                 static_cast<unsigned>(content.size()), 9, 0, 0) != BZ_OK) {
      return Failf("bzip2 compression failed");
    }
    return out.append(buf, 0, len);
  }
  if (algorithm != kCompressZIP && algorithm != kCompressZLIB) {
    return Failf("unsupported compression algorithm {}", algorithm);
  }
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, algorithm == kCompressZLIB ? 15 : -15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Failf("starting deflate");
  }
  std::string buf(deflateBound(&z, content.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(buf.data());
  z.avail_out = static_cast<uInt>(buf.size());
  int rc = deflate(&z, Z_FINISH);
  size_t n = buf.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Failf("deflate failed");
  return out.append(buf, 0, n);
}

}  // namespace qo::openpgpkit::pgp
