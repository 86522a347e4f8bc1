// qo apple codesign and qo apple productsign: a file that CI laid out for
// signing is checked against CI's digest file, its digests are signed (from
// signature files, or by the signing key's approvers), time-stamped, wrapped
// in CMS and the signed file moved into place. Nothing is written to the
// output unless every step succeeded.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "applesign/plan.h"
#include "commands/apple_approvals.h"
#include "applesign/signatures.h"
#include "applesign/timestamp.h"
#include "base/file.h"
#include "base/hex.h"
#include "commands/runs.h"
#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/http.h"
#include "frame/invocation.h"
#include "frame/root.h"
#include "frame/system.h"
#include "frame/termtext.h"
#include "frame/transport.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;
namespace as = applesign;

// The default of --timestamp-url (the command table's default).
constexpr std::string_view kDefaultTimestampURL = "http://timestamp.apple.com/ts01";
// The bound of one time-stamp request.
constexpr auto kStampTimeout = std::chrono::seconds(30);

// Gives the flag's whole value list, where FlagValue gives a single string. No command, or no
// local flag of that name, yields an empty list, which AppleSignFlags reads as "not given".
std::vector<std::string> RepeatedFlag(const Invocation& inv, std::string_view name) {
  if (inv.cmd == nullptr) return {};
  for (const auto& flag : inv.cmd->LocalFlags()) {
    if (flag.name == name) return flag.values;
  }
  return {};
}

// The four bytes are read in both byte orders, since a thin Mach-O file stores its magic in the
// byte order of its target. CF FA ED FE gives le = 0xFEEDFACF and is accepted. The two universal
// magics are compared through `be` alone, because that header is big-endian: CA FE BA BE gives be
// = 0xCAFEBABE. Bytes missing from a short input count as zero.
bool IsMachOMagic(std::string_view four) {
  uint32_t le = 0, be = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = i < static_cast<int>(four.size()) ? static_cast<uint8_t>(four[i]) : 0;
    be = (be << 8) | b;
    le |= static_cast<uint32_t>(b) << (8 * i);
  }
  return le == 0xFEEDFACE || le == 0xFEEDFACF || be == 0xFEEDFACE || be == 0xFEEDFACF ||
         be == 0xCAFEBABE || be == 0xCAFEBABF;
}

// Judges the file by its leading bytes, not by its extension. A file of the other kind gets a
// message that names the command to use for it.
Status CheckAppleFileKind(const std::string& path, bool pkg) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // A file shorter than four bytes leaves zeros at the end. These match neither "xar!" nor a
  // Mach-O magic, so the file gets the "is not a ..." message instead of a read error.
  std::string four(4, '\0');
  size_t got = 0;
  while (got < 4) {
    // A read may return fewer bytes than asked for, so the loop goes on from `got` until it has
    // four bytes or reaches the end of the file.
    ssize_t n = ::read(fd, four.data() + got, 4 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the close, which may itself change errno.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bool macho = IsMachOMagic(four);
  bool xar = four == "xar!";
  if (pkg) {
    if (macho) return Failf("{} is a Mach-O file: sign it with qo apple codesign", path);
    if (!xar) return Failf("{} is not a flat pkg", path);
    return Ok();
  }
  if (xar) return Failf("{} is a flat pkg: sign it with qo apple productsign", path);
  if (!macho) return Failf("{} is not a Mach-O file", path);
  return Ok();
}

// Collects the certificates in file order. Callers rely on that order: chain[0] is the signing
// certificate and chain.back() is the root.
Result<as::Chain> ReadChain(const std::string& path) {
  QO_ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  as::Chain chain;
  crypto::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The end of the text also shows up as a failed read and leaves an entry in OpenSSL's error
    // queue. ClearOsslErrors drops it after the loop, so that it can't be taken for the cause of a
    // later failure.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    // Type and contents are copied out first, so that the three buffers OpenSSL allocated can be
    // freed before the paths below that skip the block or return.
    std::string type = name;
    std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE") continue;
    auto cert = as::ParseCertificate(der);
    if (!cert) return Fail(Wrap(cert.error(), path));
    chain.push_back(std::move(*cert));
  }
  crypto::ClearOsslErrors();
  // Two is the least that gives a signing certificate and a separate root; a lone self-signed
  // certificate is refused here.
  if (chain.size() < 2) {
    return Failf("{} must hold the signing certificate, then its issuers up to the root", path);
  }
  X509* root = chain.back().x509.get();
  // Takes a name as its DER bytes, so that two names can be compared as plain strings.
  auto raw = [](const X509_NAME* name) {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    X509_NAME_get0_der(const_cast<X509_NAME*>(name), &bytes, &size);
    return std::string(reinterpret_cast<const char*>(bytes), size);
  };
  // A root names itself as its issuer. A file that stops at an intermediate certificate fails
  // here, before FinishSigned could take that certificate as the root for the time-stamp.
  if (raw(X509_get_issuer_name(root)) != raw(X509_get_subject_name(root))) {
    return Failf("{} does not end with its root certificate", path);
  }
  auto key = as::PublicKeyOf(chain[0]);
  if (!key || key->BaseId() != EVP_PKEY_RSA) {
    return Failf("the signing certificate in {} has no RSA key", path);
  }
  return chain;
}

// Shortens the address for the closing note. Text that doesn't parse, or has no host, is shown as
// it was given.
std::string HostOf(std::string_view raw) {
  auto url = http::ParseURL(raw);
  if (!url || url->host.empty()) return std::string(raw);
  return url->host;
}

// Settles and checks all the options before any signature is asked for. The flags that can be
// judged by themselves come first, then the input file, then the certificate and digest files, so
// the first message concerns the simplest mistake.
Result<AppleSignOptions> AppleSignFlags(Invocation& inv, bool pkg) {
  AppleSignOptions o;
  o.pkg = pkg;
  o.key = inv.FlagValue("key");
  o.signature_files = RepeatedFlag(inv, "signature");
  std::string cert = inv.FlagValue("cert");
  o.file = inv.FlagValue("file");
  o.digest_file = inv.FlagValue("digest-file");
  o.out = inv.FlagValue("out");
  o.timestamp_url = inv.FlagValue("timestamp-url");
  o.reason = inv.reason;
  // Together with the next check this leaves exactly one source of signatures. RunAppleSign relies
  // on that, as it looks at signature_files alone to choose its road.
  if (!o.key.empty() && !o.signature_files.empty()) {
    return Failf("--key and --signature exclude each other: --key asks the key's approvers, and "
                 "--signature takes signatures that you already have");
  }
  if (o.key.empty() && o.signature_files.empty()) {
    return Failf("qo needs the signatures: name the signing key with --key, or give the "
                 "signature files with --signature");
  }
  if (cert.empty()) {
    return Failf("--cert is required: the PEM file of the key's Developer ID certificate and its "
                 "issuers");
  }
  if (o.file.empty()) {
    return pkg ? Failf("--file is required: the flat pkg to sign")
               : Failf("--file is required: the Mach-O binary to sign");
  }
  QO_TRY(CheckAppleFileKind(o.file, pkg));
  // With --file app and nothing else, the digest file is app.digests and the output is app itself,
  // so the file is signed in place.
  if (o.digest_file.empty()) o.digest_file = o.file + ".digests";
  if (o.out.empty()) o.out = o.file;
  struct stat st;
  // Looked for here so that a missing file gets advice on where it comes from, ahead of whatever
  // error ReadManifest would give.
  if (::stat(o.digest_file.c_str(), &st) != 0) {
    return Failf("qo needs CI's digest file for {}, and {} is missing: CI ships it next to the "
                 "file, or name it with --digest-file",
                 o.file, o.digest_file);
  }
  QO_ASSIGN_OR_RETURN(o.chain, ReadChain(cert));
  QO_ASSIGN_OR_RETURN(o.want, as::ReadManifest(o.digest_file));
  // The manifest's installer part tells a pkg's digest file from a binary's. It has to agree with
  // `pkg`, because OpenPlan chooses the plan by `pkg` and takes the signing time from this
  // manifest.
  if (pkg && !o.want.installer) {
    return Failf("{} is a binary's digest file, and {} is a pkg", o.digest_file, o.file);
  }
  if (!pkg && o.want.installer) {
    return Failf("{} is a pkg's digest file, and {} is a binary", o.digest_file, o.file);
  }
  return o;
}

// A folder or file removed on every way out of the scope that holds it.
struct RemoveOnExit {
  // An empty path disarms the removal, which is how FinishSigned keeps a file it has moved into
  // place.
  std::string path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    // The error_code form reports failure without throwing, which matters in a destructor; a
    // failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Falls back to /tmp when TMPDIR is unset or empty, or when the system table has no getenv.
std::string TempRoot(const Invocation& inv) {
  std::string dir = inv.sys->getenv ? inv.sys->getenv("TMPDIR") : "";
  return dir.empty() ? "/tmp" : dir;
}

// The signing time comes from CI's manifest and not from the clock, so that the plan is built for
// the same moment as the digests it will be compared with.
Result<std::unique_ptr<as::Plan>> OpenPlan(const AppleSignOptions& o, const std::string& work) {
  if (o.pkg) {
    QO_ASSIGN_OR_RETURN(auto plan, as::ForInstaller(o.file, o.chain, o.want.signing_time));
    return std::unique_ptr<as::Plan>(std::move(plan));
  }
  QO_ASSIGN_OR_RETURN(auto plan, as::ForCode(o.file, work, o.want.signing_time));
  return std::unique_ptr<as::Plan>(std::move(plan));
}

void NoteMatches(Invocation& inv, const as::Manifest& m) {
  for (const as::SliceDigest& s : m.code) Notef(inv, "{} cdhash {} matches CI.", s.arch, s.cdhash);
  if (m.installer) Notef(inv, "The pkg's table checksum {} matches CI.", m.installer->checksum);
}

Result<std::string> CheckSigned(Invocation& inv, const std::string& path, bool pkg) {
  if (inv.sys->goos != "darwin" || !inv.sys->runner) return std::string();
  if (pkg) {
    if (auto ok = inv.sys->runner->Run(inv.ctx, "pkgutil", {"--check-signature", path}); !ok) {
      return Fail(Wrap(ok.error(), "pkgutil refuses the signed pkg"));
    }
    return std::string(" pkgutil reports it signed.");
  }
  if (auto ok = inv.sys->runner->Run(inv.ctx, "codesign", {"--verify", "--strict", path}); !ok) {
    return Fail(Wrap(ok.error(), "codesign refuses the signed file"));
  }
  return std::string(" codesign reports it valid.");
}

// Builds the signed file under a temporary name, checks it there and then renames it over the
// output. A failure before the rename leaves an existing output as it was.
Status FinishSigned(Invocation& inv, as::Plan& plan, const AppleSignOptions& o,
                    const std::vector<std::string>& signatures) {
  as::Chain roots = {o.chain.back()};
  QO_ASSIGN_OR_RETURN(auto client, transport::NewHTTPClient("", std::nullopt));
  // A plain pointer is enough for the lambda: `client` lives to the end of this function, past
  // both calls of Finish.
  http::RequestSender* sender = client.get();
  const Context& base = inv.ctx;
  // Each request gets its own 30 seconds.
  as::Stamp stamp = [&o, &roots, sender, &base](std::string_view signature) -> Result<as::Token> {
    auto [ctx, cancel] = WithDeadline(base, std::chrono::steady_clock::now() + kStampTimeout);
    auto token = as::Timestamp(ctx, *sender, o.timestamp_url, signature, roots);
    cancel();
    return token;
  };

  std::filesystem::path out_path(o.out);
  std::string folder = out_path.parent_path().string();
  // A bare output name has an empty parent path. For "app" the template becomes
  // "./.app.signing-XXXXXX", in the current folder.
  if (folder.empty()) folder = ".";
  // The temporary file sits beside the output because rename can't cross file systems.
  std::string templ = folder + "/." + out_path.filename().string() + ".signing-XXXXXX";
  int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("create", templ, errno));
  // Made after mkostemp, which has by now replaced the X's in `templ` with the real name.
  RemoveOnExit temp{templ};
  Status finished = Ok();
  if (o.pkg) {
    finished = plan.Finish({templ, fd}, o.chain, signatures, stamp);
    // A signed pkg keeps the permission bits of the file it replaces.
    struct stat st;
    mode_t mode = 0644;
    // mkostemp creates the file with mode 0600, so the mode has to be set. A new output gets 0644
    // less the umask: 022 leaves 0644, 077 leaves 0600.
    if (o.out == o.file && ::stat(o.file.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      // The umask can be read only by setting it, so the old value is put back at once.
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode &= ~mask;
    }
    // Both this step and the close keep an earlier error from being overwritten. The close runs
    // even after a failure, so the descriptor isn't leaked.
    if (finished && ::fchmod(fd, mode) != 0) finished = Fail(PathError("chmod", templ, errno));
    if (::close(fd) != 0 && finished) finished = Fail(PathError("close", templ, errno));
  } else {
    ::close(fd);
    // For a binary the plan gets the path alone, with -1 in place of a descriptor.
    finished = plan.Finish({templ, -1}, o.chain, signatures, stamp);
  }
  QO_TRY(finished);
  if (o.timestamp_url == kDefaultTimestampURL) {
    Notef(inv, "Added Apple's timestamp.");
  } else {
    Notef(inv, "Added the timestamp from {}.", HostOf(o.timestamp_url));
  }
  // Done before the rename, so that a file the verifier refuses never replaces the output.
  QO_ASSIGN_OR_RETURN(std::string suffix, CheckSigned(inv, templ, o.pkg));
  if (std::rename(templ.c_str(), o.out.c_str()) != 0) {
    return Fail(PathError("rename", templ, errno));
  }
  // The temporary name is gone after the rename, so its guard is disarmed. The signatures file is
  // dropped only now; a failure further up leaves it for the next run.
  temp.path.clear();
  ::unlink(o.StatePath().c_str());
  if (inv.json) return inv.PrintJSON(Json{{"file", o.out}, {"signed", true}});
  Notef(inv, "Signed {}.{}", o.out, suffix);
  return Ok();
}

// The shared body of both commands: options, plan, comparison with CI, signatures, then the
// finished file.
Status RunAppleSign(Invocation& inv, bool pkg) {
  QO_ASSIGN_OR_RETURN(AppleSignOptions o, AppleSignFlags(inv, pkg));
  // mkdtemp fills in the X's in place, so the guard below must be made from the string after the
  // call.
  std::string work = TempRoot(inv) + "/qo-apple-sign-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return Fail(PathError("mkdir", work, errno));
  RemoveOnExit remove_work{work};
  // Declared after remove_work, so the plan is destroyed before its work folder is deleted.
  QO_ASSIGN_OR_RETURN(auto plan, OpenPlan(o, work));
  as::Meta meta;
  meta.signing_time = o.want.signing_time;
  as::Manifest got = plan->MakeManifest(meta);
  // The manifest computed from the file must agree with CI's before anyone is asked to sign.
  // Otherwise approvers could be asked about digests that CI didn't produce.
  if (auto ok = got.Check(o.want); !ok) {
    return Fail(Wrapf(ok.error(), "{} does not match CI's digest file {}", o.file, o.digest_file));
  }
  NoteMatches(inv, got);
  std::vector<as::Digest> digests = plan->Digests();
  std::vector<std::string> signatures;
  if (!o.signature_files.empty()) {
    QO_ASSIGN_OR_RETURN(signatures, as::MatchSignatureFiles(o.signature_files, o.chain[0], digests));
    Notef(inv, "{} match the certificate's key.", Plural(signatures.size(), "signature"));
  } else {
    QO_ASSIGN_OR_RETURN(signatures, RequestSignatures(inv, o, digests));
  }
  daemon::ReleaseState(inv);
  return FinishSigned(inv, *plan, o, signatures);
}

}  // namespace

Status RunAppleCodesign(Invocation& inv, Args) { return RunAppleSign(inv, false); }
Status RunAppleProductsign(Invocation& inv, Args) { return RunAppleSign(inv, true); }

}  // namespace qo::commands
