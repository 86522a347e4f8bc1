#include "applesign/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <openssl/evp.h>

#include "base/classic_json.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/strings.h"
#include "crypto/der.h"

namespace qo::applesign {

namespace der = crypto::der;

namespace {

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (s.size() < at + n) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string Offset(int32_t offset_seconds, bool colon) {
  int32_t abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}{}{:02}", offset_seconds < 0 ? '-' : '+', abs / 3600,
                     colon ? ":" : "", abs / 60 % 60);
}

std::string Lower(std::string_view bytes) { return HexEncode(bytes); }

}  // namespace

Result<Instant> ParseInstant(std::string_view text) {
  auto bad = [&]() { return Failf("parsing time {}: not an RFC 3339 time", Quote(text)); };
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      text[10] != 'T' || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12) return Failf("parsing time {}: month out of range", Quote(text));
  if (day < 1 || day > DaysIn(year, month)) {
    return Failf("parsing time {}: day out of range", Quote(text));
  }
  if (hour > 23 || minute > 59 || second > 59) return bad();
  size_t at = 19;
  int32_t nanos = 0;
  if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
    size_t start = ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (at == start) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  Instant out;
  std::string_view zone = text.substr(at);
  if (zone == "Z") {
    out.utc = true;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, &oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    out.utc = false;
    out.offset_seconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  out.seconds = der::UnixFromCivil(year, month, day, hour, minute, second) - out.offset_seconds;
  out.nanos = nanos;
  return out;
}

std::string FormatInstant(const Instant& t) {
  der::CivilTime c = der::CivilFromUnix(t.seconds + t.offset_seconds);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  text += t.utc ? "Z" : Offset(t.offset_seconds, true);
  return text;
}

std::string Instant::String() const {
  der::CivilTime c = der::CivilFromUnix(seconds + offset_seconds);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  std::string zone_name;
  if (utc) {
    zone_name = "UTC";
  } else {
    // An offset read from text takes the local zone's name when the local
    // zone had that very offset at that instant.
    time_t at = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&at, &local) != nullptr && local.tm_gmtoff == offset_seconds &&
        local.tm_zone != nullptr) {
      zone_name = local.tm_zone;
    } else {
      zone_name = Offset(offset_seconds, false);
    }
  }
  return text + " " + Offset(utc ? 0 : offset_seconds, false) + " " + zone_name;
}

Result<Json> Instant::ToClassic() const { return Json(FormatInstant(*this)); }

Status Instant::FromClassic(const Json& json) {
  if (!json.is_string()) {
    return Fail(classicjson::detail::TypeError(json, "Manifest.signing_time", "time.Time"));
  }
  QO_ASSIGN_OR_RETURN(*this, ParseInstant(json.get<std::string>()));
  return Ok();
}

bool EqualHex(std::string_view a, std::string_view b) {
  auto x = HexDecode(a);
  auto y = HexDecode(b);
  return x && y && *x == *y;
}

Result<Manifest> ReadManifest(const std::string& path) {
  QO_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  return ParseManifest(path, text);
}

Result<Manifest> ParseManifest(const std::string& path, std::string_view text) {
  Manifest m;
  auto json = classicjson::Parse(text);
  if (!json) return Fail(Wrapf(json.error(), "reading {}", path));
  if (auto ok = classicjson::Decode(*json, m, "Manifest"); !ok) {
    return Fail(Wrapf(ok.error(), "reading {}", path));
  }
  if (m.code.empty() == !m.installer.has_value()) {
    return Failf("{} lists neither code nor a pkg, or both", path);
  }
  return m;
}

Status Manifest::Check(const Manifest& want) const {
  if (!(signing_time == want.signing_time)) {
    return Failf("the signing time is {}, CI's is {}", signing_time.String(),
                 want.signing_time.String());
  }
  if (want.installer) {
    if (!installer) return Failf("CI's manifest is a pkg's, and the file is not a pkg");
    if (!EqualHex(installer->checksum, want.installer->checksum)) {
      return Failf("the pkg's table checksum is {}, CI's is {}", installer->checksum,
                   want.installer->checksum);
    }
    if (!EqualHex(installer->rsa_digest, want.installer->rsa_digest) ||
        !EqualHex(installer->cms_digest, want.installer->cms_digest)) {
      return Failf("the pkg's digests are {} and {}, CI's are {} and {}", installer->rsa_digest,
                   installer->cms_digest, want.installer->rsa_digest,
                   want.installer->cms_digest);
    }
    return Ok();
  }
  if (code.size() != want.code.size()) {
    return Failf("the file has {} slices, CI's has {}", code.size(), want.code.size());
  }
  for (size_t i = 0; i < code.size(); ++i) {
    const SliceDigest& g = code[i];
    const SliceDigest& w = want.code[i];
    if (g.arch != w.arch) return Failf("slice {} is {}, CI's is {}", i + 1, g.arch, w.arch);
    if (g.identifier != w.identifier || g.team_id != w.team_id) {
      return Failf("the {} slice is {} of team {}, CI's is {} of team {}", g.arch, g.identifier,
                   g.team_id, w.identifier, w.team_id);
    }
    if (!EqualHex(g.cdhash, w.cdhash)) {
      return Failf("the {} slice's cdhash is {}, CI's is {}", g.arch, g.cdhash, w.cdhash);
    }
    if (!EqualHex(g.digest, w.digest)) {
      return Failf("the {} slice's digest is {}, CI's is {}", g.arch, g.digest, w.digest);
    }
  }
  return Ok();
}

namespace {

Manifest FromMeta(const Meta& meta) {
  Manifest m;
  m.version = meta.version;
  m.tag = meta.tag;
  m.commit = meta.commit;
  m.run_url = meta.run_url;
  m.signing_time = meta.signing_time.InUTC();
  return m;
}

}  // namespace

Result<std::string> ThinArch(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Wrapf(PathError("open", path, errno), "{} is not a Mach-O file", path));
  std::string head(32, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Wrapf(PathError("read", path, err), "{} is not a Mach-O file", path));
  head.resize(static_cast<size_t>(n));
  auto header = macho::ParseHeader(head);
  if (!header) return Fail(Wrapf(header.error(), "{} is not a Mach-O file", path));
  if (header->cpu_type == macho::kCpuTypeX86_64) return std::string("x86_64");
  if (header->cpu_type == macho::kCpuTypeArm64) return std::string("arm64");
  return Failf("{} is a {} file, which qo does not sign", path, macho::CpuName(header->cpu_type));
}

Result<std::unique_ptr<Code>> ForCode(const std::string& path, const std::string& work_dir,
                                      const Instant& signing_time) {
  auto plan = std::make_unique<Code>();
  std::vector<macho::Slice> slices;
  std::string head;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      head.resize(8);
      ssize_t n = ::pread(fd, head.data(), head.size(), 0);
      head.resize(n > 0 ? static_cast<size_t>(n) : 0);
      ::close(fd);
    }
  }
  if (macho::LooksUniversal(head)) {
    plan->universal_ = true;
    QO_ASSIGN_OR_RETURN(slices, macho::SplitUniversal(path, work_dir));
  } else {
    QO_ASSIGN_OR_RETURN(std::string arch, ThinArch(path));
    std::string copy = work_dir + "/" + arch;
    QO_TRY(macho::CopyFileExclusive(path, copy, 0755));
    slices.push_back(macho::Slice{copy, arch});
  }
  for (const macho::Slice& slice : slices) {
    auto stored = macho::Verify(slice.path);
    if (!stored) return Fail(Wrapf(stored.error(), "the {} slice", slice.arch));
    if (!stored->cms.empty()) return Failf("the {} slice is already signed", slice.arch);
    QO_ASSIGN_OR_RETURN(Attributes attrs,
                        CodeAttributes(stored->CDHash(), WholeSeconds(signing_time)));
    plan->slices_.push_back(
        Code::CodeSlice{slice.arch, slice.path, std::move(*stored), std::move(attrs)});
  }
  return plan;
}

std::vector<Digest> Code::Digests() const {
  std::vector<Digest> out;
  for (const CodeSlice& s : slices_) out.push_back(Digest{s.arch, s.attrs.Digest()});
  return out;
}

Manifest Code::MakeManifest(const Meta& meta) const {
  Manifest m = FromMeta(meta);
  for (const CodeSlice& s : slices_) {
    m.code.push_back(SliceDigest{s.arch, s.stored.identifier, s.stored.team_id,
                                 Lower(s.stored.CDHash()), Lower(s.attrs.Digest())});
  }
  return m;
}

Status Code::Finish(const FinishTarget& out, const Chain& chain,
                    const std::vector<std::string>& signatures, const Stamp& stamp) {
  if (signatures.size() != slices_.size()) {
    return Failf("{} signatures for {} slices", signatures.size(), slices_.size());
  }
  for (size_t i = 0; i < slices_.size(); ++i) {
    const CodeSlice& s = slices_[i];
    auto token = stamp(signatures[i]);
    if (!token) return Fail(Wrapf(token.error(), "time-stamping the {} slice", s.arch));
    auto cms = SignedData(s.attrs, signatures[i], chain, &*token);
    if (!cms) return Fail(Wrapf(cms.error(), "the {} slice", s.arch));
    if (auto ok = macho::Fill(s.path, *cms); !ok) {
      return Fail(Wrapf(ok.error(), "the {} slice", s.arch));
    }
  }
  std::string tmp = out.path + ".tmp";
  if (universal_) {
    std::vector<macho::Slice> parts;
    for (const CodeSlice& s : slices_) parts.push_back(macho::Slice{s.path, s.arch});
    QO_TRY(macho::JoinUniversal(tmp, parts));
  } else {
    QO_TRY(macho::CopyFileExclusive(slices_[0].path, tmp, 0755));
  }
  if (std::rename(tmp.c_str(), out.path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  return Ok();
}

Result<std::unique_ptr<Installer>> ForInstaller(const std::string& path, const Chain& chain,
                                                const Instant& signing_time) {
  QO_ASSIGN_OR_RETURN(xar::LaidOut laid_out, xar::OpenLaidOut(path));
  const Chain& named = laid_out.GetChain();
  bool same = named.size() == chain.size();
  for (size_t i = 0; same && i < named.size(); ++i) same = named[i].der == chain[i].der;
  if (!same) {
    return Failf("the pkg's table of contents names other certificates than the signing chain");
  }
  QO_ASSIGN_OR_RETURN(Attributes attrs,
                      InstallerAttributes(laid_out.Checksum(), WholeSeconds(signing_time)));
  return std::unique_ptr<Installer>(new Installer(std::move(laid_out), std::move(attrs)));
}

std::vector<Digest> Installer::Digests() const {
  return {Digest{"pkg RSA signature", Sha256(laid_out_.Checksum())},
          Digest{"pkg CMS signature", attrs_.Digest()}};
}

Manifest Installer::MakeManifest(const Meta& meta) const {
  Manifest m = FromMeta(meta);
  m.installer = InstallerDigests{Lower(laid_out_.Checksum()), Lower(Sha256(laid_out_.Checksum())),
                                 Lower(attrs_.Digest())};
  return m;
}

Status CheckRSA(const Chain& chain, std::string_view digest, std::string_view signature) {
  if (chain.empty()) return Failf("the certificate chain is empty");
  QO_ASSIGN_OR_RETURN(crypto::Pkey key, PublicKeyOf(chain[0]));
  if (key.BaseId() != EVP_PKEY_RSA) return Failf("the signing certificate has no RSA key");
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  int ok = 0;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1) {
    ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                         digest.size());
  }
  crypto::ClearOsslErrors();
  if (ok != 1) {
    return Fail(Wrap(Error::New("crypto/rsa: verification error"),
                     "the pkg's RSA signature does not match the signing certificate"));
  }
  return Ok();
}

Status Installer::Finish(const FinishTarget& out, const Chain& chain,
                         const std::vector<std::string>& signatures, const Stamp& stamp) {
  if (signatures.size() != 2) return Failf("{} signatures for the pkg's 2", signatures.size());
  QO_TRY(CheckRSA(chain, Sha256(laid_out_.Checksum()), signatures[0]));
  auto token = stamp(signatures[1]);
  if (!token) return Fail(Wrap(token.error(), "time-stamping the pkg"));
  QO_ASSIGN_OR_RETURN(std::string cms, SignedData(attrs_, signatures[1], chain, &*token));
  if (out.fd >= 0) {
    if (::ftruncate(out.fd, 0) != 0) return Fail(PathError("truncate", out.path, errno));
    return laid_out_.FillFd(out.fd, out.path, signatures[0], cms);
  }
  return laid_out_.Fill(out.path, signatures[0], cms);
}

}  // namespace qo::applesign
