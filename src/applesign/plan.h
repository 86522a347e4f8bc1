// Signing plans: the build's digests manifest read, every digest derived
// again from the laid-out file itself and compared with the build's, the
// values to sign listed, and the signed file finished once the signatures
// are there. No value of the manifest is ever signed as such.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "applesign/chain.h"
#include "applesign/cms.h"
#include "applesign/macho.h"
#include "applesign/timestamp.h"
#include "applesign/xar.h"
#include "base/classic_json.h"
#include "base/json.h"
#include "base/result.h"

namespace qo::applesign {

// An instant as RFC 3339 writes it: seconds and nanoseconds since 1970 (any
// year from 0 to 9999) and the offset it was written with.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;
  bool utc = true;  // written with "Z" (or made in UTC)

  bool operator==(const Instant& o) const { return seconds == o.seconds && nanos == o.nanos; }
  // "2026-01-05 10:00:00 +0000 UTC"; a fraction only when it is not zero; an
  // offset that is not the local zone's prints twice: "+0200 +0200".
  std::string String() const;
  // The same instant in UTC.
  Instant InUTC() const { return Instant{seconds, nanos, 0, true}; }

  Result<Json> ToClassic() const;
  Status FromClassic(const Json& json);
};
Result<Instant> ParseInstant(std::string_view text);
// RFC 3339 text, in the instant's own offset.
std::string FormatInstant(const Instant& t);

struct SliceDigest {
  std::string arch, identifier, team_id, cdhash, digest;
  static constexpr auto ClassicFields() {
    return std::tuple{classicjson::Field("arch", &SliceDigest::arch),
                      classicjson::Field("identifier", &SliceDigest::identifier),
                      classicjson::Field("team_id", &SliceDigest::team_id),
                      classicjson::Field("cdhash", &SliceDigest::cdhash),
                      classicjson::Field("digest", &SliceDigest::digest)};
  }
};

struct InstallerDigests {
  std::string checksum, rsa_digest, cms_digest;
  static constexpr auto ClassicFields() {
    return std::tuple{classicjson::Field("checksum", &InstallerDigests::checksum),
                      classicjson::Field("rsa_digest", &InstallerDigests::rsa_digest),
                      classicjson::Field("cms_digest", &InstallerDigests::cms_digest)};
  }
};

struct Manifest {
  std::string version, tag, commit, run_url;
  Instant signing_time;
  std::vector<SliceDigest> code;
  std::optional<InstallerDigests> installer;

  static constexpr auto ClassicFields() {
    return std::tuple{classicjson::Field("version", &Manifest::version),
                      classicjson::Field("tag", &Manifest::tag),
                      classicjson::Field("commit", &Manifest::commit),
                      classicjson::Field("run_url", &Manifest::run_url),
                      classicjson::Field("signing_time", &Manifest::signing_time),
                      classicjson::Field("code", &Manifest::code),
                      classicjson::Field("installer", &Manifest::installer)};
  }

  // The first difference of this (recomputed) manifest from the build's.
  Status Check(const Manifest& want) const;
};

Result<Manifest> ReadManifest(const std::string& path);
// The same over the file's text (`path` names it in messages).
Result<Manifest> ParseManifest(const std::string& path, std::string_view text);

// Whether two hexadecimal texts denote the same bytes.
bool EqualHex(std::string_view a, std::string_view b);

struct Meta {
  std::string version, tag, commit, run_url;
  Instant signing_time;
};

struct Digest {
  std::string label;
  std::string value;  // 32 bytes
};

using Stamp = std::function<Result<Token>(std::string_view signature)>;

// Where Finish writes: a path, and for a package an open descriptor of it
// (created exclusively by the caller) that the signed bytes go through.
struct FinishTarget {
  std::string path;
  int fd = -1;
};

class Plan {
 public:
  virtual ~Plan() = default;
  virtual std::vector<Digest> Digests() const = 0;
  virtual Manifest MakeManifest(const Meta& meta) const = 0;
  virtual Status Finish(const FinishTarget& out, const Chain& chain,
                        const std::vector<std::string>& signatures, const Stamp& stamp) = 0;
};

class Code : public Plan {
 public:
  struct CodeSlice {
    std::string arch;
    std::string path;
    macho::Stored stored;
    Attributes attrs;
  };
  std::vector<Digest> Digests() const override;
  Manifest MakeManifest(const Meta& meta) const override;
  Status Finish(const FinishTarget& out, const Chain& chain,
                const std::vector<std::string>& signatures, const Stamp& stamp) override;

  bool universal() const { return universal_; }
  const std::vector<CodeSlice>& slices() const { return slices_; }

 private:
  friend Result<std::unique_ptr<Code>> ForCode(const std::string&, const std::string&,
                                               const Instant&);
  bool universal_ = false;
  std::vector<CodeSlice> slices_;
};

class Installer : public Plan {
 public:
  std::vector<Digest> Digests() const override;
  Manifest MakeManifest(const Meta& meta) const override;
  Status Finish(const FinishTarget& out, const Chain& chain,
                const std::vector<std::string>& signatures, const Stamp& stamp) override;

  const xar::LaidOut& laid_out() const { return laid_out_; }

 private:
  friend Result<std::unique_ptr<Installer>> ForInstaller(const std::string&, const Chain&,
                                                         const Instant&);
  Installer(xar::LaidOut laid_out, Attributes attrs)
      : laid_out_(std::move(laid_out)), attrs_(std::move(attrs)) {}
  xar::LaidOut laid_out_;
  Attributes attrs_;
};

Result<std::unique_ptr<Code>> ForCode(const std::string& path, const std::string& work_dir,
                                      const Instant& signing_time);
Result<std::unique_ptr<Installer>> ForInstaller(const std::string& path, const Chain& chain,
                                                const Instant& signing_time);

// The architecture of a thin Mach-O file: "arm64" or "x86_64".
Result<std::string> ThinArch(const std::string& path);

// Whether the RSA PKCS #1 v1.5 SHA-256 signature over the 32-byte digest
// verifies under the chain's leaf.
Status CheckRSA(const Chain& chain, std::string_view digest, std::string_view signature);

// The signing time as the CMS attributes take it: whole seconds.
inline int64_t WholeSeconds(const Instant& t) { return t.seconds; }

}  // namespace qo::applesign
