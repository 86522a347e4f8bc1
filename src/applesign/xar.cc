#include "applesign/xar.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <pugixml.hpp>

#include "base/base64.h"
#include "base/byte_reader.h"
#include "base/file.h"
#include "base/strings.h"

namespace qo::applesign::xar {

namespace {

struct SignatureElement {
  bool present = false;
  std::string style;
  int64_t offset = 0;
  int64_t size = 0;
  std::vector<std::string> certificates;
};

struct ChecksumElement {
  std::string style;
  int64_t offset = 0;
  int64_t size = 0;
};

// An integer element's text as a signed 64-bit number: empty or absent is 0.
Status ParseInt(pugi::xml_node node, int64_t* out) {
  std::string text = node.child_value();
  size_t start = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  std::string trimmed = start == std::string::npos ? "" : text.substr(start, end - start + 1);
  if (trimmed.empty()) {
    *out = 0;
    return Ok();
  }
  const char* first = trimmed.data();
  const char* last = trimmed.data() + trimmed.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, *out);
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", trimmed);
  }
  if (ec != std::errc() || ptr != last || first == last) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", trimmed);
  }
  return Ok();
}

Status ReadSignatureElement(pugi::xml_node node, SignatureElement* out) {
  if (!node) return Ok();
  out->present = true;
  out->style = node.attribute("style").value();
  QO_TRY(ParseInt(node.child("offset"), &out->offset));
  QO_TRY(ParseInt(node.child("size"), &out->size));
  for (pugi::xml_node cert : node.child("KeyInfo").child("X509Data").children("X509Certificate")) {
    out->certificates.push_back(cert.child_value());
  }
  return Ok();
}

bool InHeap(const HeapRange& r, uint64_t heap) {
  return r.offset >= 0 && r.size > 0 && static_cast<uint64_t>(r.offset) <= heap &&
         static_cast<uint64_t>(r.size) <= heap - static_cast<uint64_t>(r.offset);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

Status WriteAll(int fd, std::string_view data, uint64_t offset, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return Ok();
}

}  // namespace

Result<std::string> Inflate(std::string_view compressed) {
  if (compressed.size() < 2 || (static_cast<uint8_t>(compressed[0]) & 0x0f) != 8 ||
      (static_cast<uint8_t>(compressed[0]) >> 4) > 7 ||
      ((static_cast<uint8_t>(compressed[0]) << 8) | static_cast<uint8_t>(compressed[1])) % 31 != 0) {
    return Failf("the table of contents is not zlib data: zlib: invalid header");
  }
  if (static_cast<uint8_t>(compressed[1]) & 0x20) {
    return Failf("the table of contents is not zlib data: zlib: invalid dictionary");
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Failf("inflating the table of contents: zlib: out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size(), UINT32_MAX));
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buffer - z.avail_out;
    // Never keep more than one byte past the limit.
    size_t room = kMaxToc + 1 - out.size();
    out.append(buffer, std::min(produced, room));
    if (out.size() > kMaxToc) {
      inflateEnd(&z);
      return Failf("the table of contents is over {} bytes", kMaxToc);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return Failf("inflating the table of contents: unexpected EOF");
    }
    if (rc != Z_OK) {
      std::string reason = z.msg ? z.msg : "corrupt input";
      inflateEnd(&z);
      if (rc == Z_DATA_ERROR && reason == "incorrect data check") {
        return Failf("inflating the table of contents: zlib: invalid checksum");
      }
      return Failf("inflating the table of contents: flate: {}", reason);
    }
  }
  inflateEnd(&z);
  return out;
}

Result<LaidOut> OpenLaidOut(const std::string& path) {
  QO_ASSIGN_OR_RETURN(std::string file, ReadFile(path));
  return OpenLaidOutBytes(path, std::move(file));
}

Result<LaidOut> OpenLaidOutBytes(const std::string& path, std::string file) {
  if (file.size() < 28 || file.compare(0, 4, "xar!") != 0) {
    return Failf("{} is not a xar archive", path);
  }
  ByteReader header(file);
  uint16_t header_size, version;
  uint64_t toc_compressed, toc_plain;
  uint32_t algorithm;
  header.Skip(4);
  header.ReadU16(&header_size);
  header.ReadU16(&version);
  header.ReadU64(&toc_compressed);
  header.ReadU64(&toc_plain);
  header.ReadU32(&algorithm);
  if (header_size < 28 || toc_compressed > kMaxToc ||
      file.size() < uint64_t{header_size} + toc_compressed) {
    return Failf("{} has a bad xar header", path);
  }
  std::string style;
  size_t digest_size;
  if (algorithm == 1) {
    style = "sha1";
    digest_size = 20;
  } else if (algorithm == 3) {
    std::string name = file.substr(28, header_size - 28);
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name != "sha256") {
      return Failf("the archive's checksum is {}, not sha1 or sha256", Quote(name));
    }
    style = "sha256";
    digest_size = 32;
  } else {
    return Failf("the archive's checksum algorithm {} is not sha1 or sha256", algorithm);
  }
  std::string_view compressed = std::string_view(file).substr(header_size, toc_compressed);
  QO_ASSIGN_OR_RETURN(std::string toc_text, Inflate(compressed));

  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(toc_text.data(), toc_text.size());
  if (!parsed) {
    return Failf("reading the table of contents: {} at offset {}", parsed.description(),
                 parsed.offset);
  }
  pugi::xml_node toc = doc.document_element().child("toc");
  ChecksumElement checksum;
  SignatureElement rsa, cms;
  Status read = Ok();
  if (pugi::xml_node c = toc.child("checksum")) {
    checksum.style = c.attribute("style").value();
    read = ParseInt(c.child("offset"), &checksum.offset);
    if (read) read = ParseInt(c.child("size"), &checksum.size);
  }
  if (read) read = ReadSignatureElement(toc.child("signature"), &rsa);
  if (read) read = ReadSignatureElement(toc.child("x-signature"), &cms);
  if (!read) return Fail(Wrap(read.error(), "reading the table of contents"));

  LaidOut out;
  out.heap_start_ = uint64_t{header_size} + toc_compressed;
  std::string_view heap = std::string_view(file).substr(out.heap_start_);

  if (checksum.style != style || checksum.offset != 0 ||
      checksum.size != static_cast<int64_t>(digest_size)) {
    return Failf("the checksum is not the heap's first bytes");
  }
  if (!rsa.present || !cms.present || rsa.style != "RSA" || cms.style != "CMS") {
    return Failf("the archive is not laid out for signing: it has no RSA and CMS signatures");
  }
  out.rsa_ = HeapRange{rsa.offset, rsa.size};
  out.cms_ = HeapRange{cms.offset, cms.size};
  if (!InHeap(out.rsa_, heap.size()) || !InHeap(out.cms_, heap.size()) ||
      rsa.offset != checksum.size || cms.offset != rsa.offset + rsa.size) {
    return Failf("the signatures' room does not follow the checksum");
  }
  std::string_view room = heap.substr(static_cast<size_t>(rsa.offset),
                                      static_cast<size_t>(rsa.size + cms.size));
  if (room.find_first_not_of('\0') != std::string_view::npos) {
    return Failf("the archive is already signed");
  }
  if (Join(rsa.certificates) != Join(cms.certificates) || rsa.certificates.empty()) {
    return Failf("the two signatures name different certificates");
  }
  for (const std::string& text : rsa.certificates) {
    std::string compact;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
        compact.push_back(c);
      }
    }
    auto der = Base64Decode(compact);
    if (!der) return Fail(Wrap(der.error(), "a certificate of the table"));
    auto cert = ParseCertificate(*der);
    if (!cert) return Fail(Wrap(cert.error(), "a certificate of the table"));
    out.chain_.push_back(std::move(*cert));
  }
  std::string sum = algorithm == 1 ? Sha1(compressed) : Sha256(compressed);
  if (heap.substr(0, digest_size) != sum) {
    return Failf("the stored checksum is not the table of contents'");
  }
  out.checksum_ = std::move(sum);
  out.path_ = path;
  out.file_ = std::move(file);
  return out;
}

Status LaidOut::FillFd(int fd, const std::string& name, std::string_view rsa_signature,
                       std::string_view cms) const {
  if (static_cast<int64_t>(rsa_signature.size()) != rsa_.size) {
    return Failf("the RSA signature is {} bytes, want {}", rsa_signature.size(), rsa_.size);
  }
  if (static_cast<int64_t>(cms.size()) > cms_.size) {
    return Failf("the CMS is {} bytes, {} bytes over its room", cms.size(),
                 static_cast<int64_t>(cms.size()) - cms_.size);
  }
  QO_TRY(WriteAll(fd, file_, 0, name));
  QO_TRY(WriteAll(fd, rsa_signature, heap_start_ + static_cast<uint64_t>(rsa_.offset), name));
  QO_TRY(WriteAll(fd, cms, heap_start_ + static_cast<uint64_t>(cms_.offset), name));
  return Ok();
}

Status LaidOut::Fill(const std::string& destination, std::string_view rsa_signature,
                     std::string_view cms) const {
  if (static_cast<int64_t>(rsa_signature.size()) != rsa_.size) {
    return Failf("the RSA signature is {} bytes, want {}", rsa_signature.size(), rsa_.size);
  }
  if (static_cast<int64_t>(cms.size()) > cms_.size) {
    return Failf("the CMS is {} bytes, {} bytes over its room", cms.size(),
                 static_cast<int64_t>(cms.size()) - cms_.size);
  }
  int fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", destination, errno));
  if (auto ok = FillFd(fd, destination, rsa_signature, cms); !ok) {
    ::close(fd);
    ::unlink(destination.c_str());
    return ok;
  }
  if (::close(fd) != 0) return Fail(PathError("close", destination, errno));
  return Ok();
}

}  // namespace qo::applesign::xar
