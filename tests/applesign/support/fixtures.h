// Shared fixtures of the Apple signing tests: shell runs, scratch folders,
// the test PKI made once per program with the openssl tool, the layout
// scripts, and a time-stamp authority answered by `openssl ts -reply`.
#pragma once

#include <functional>
#include <string>

#include "applesign/chain.h"
#include "frame/http.h"

namespace qo::applesign::testing {

// Runs a shell command; the test fails when it exits non-zero. Its standard
// output (and standard error, when `merge`).
std::string Shell(const std::string& command, bool merge = false);
// The exit status and the merged output.
int ShellStatus(const std::string& command, std::string* output = nullptr);

// A fresh folder, removed with its content at the end of its life.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The folder of the test PKI (see make_pki.sh).
const std::string& Pki();
// A file of the PKI.
std::string PkiFile(const std::string& name);
// The PEM certificates of a file as a chain.
Chain LoadChain(const std::string& pem_path);

// Debian's python3, which has the packages the scripts use.
std::string Python();
// A script of tests/applesign.
std::string Script(const std::string& name);
// An LLVM 14 tool: ld64.lld, llvm-lipo, llvm-otool.
std::string Llvm(const std::string& tool);

// A laid-out thin slice linked for `arch` from a small C file (clang-16 and
// ld64.lld), with extra layout_macho.py switches.
std::string LinkedSlice(const TempDir& dir, const std::string& arch,
                        const std::string& switches = "");
// A laid-out universal file of an x86_64 and an arm64 slice.
std::string Universal(const TempDir& dir);

// The file's bytes, and writing them.
std::string Read(const std::string& path);
void Write(const std::string& path, const std::string& bytes);

// Signs a 32-byte digest with a PKI key as the vault would (PKCS #1 v1.5
// over DigestInfo(SHA-256, digest)), with `openssl pkeyutl`.
std::string SignDigest(const std::string& key_file, const std::string& digest);

// A time-stamp authority: each request is answered by `openssl ts -reply`
// with the PKI's TSA, then passed through `mangle` (the reply body, the
// content type and the status may be changed).
struct TsaReply {
  int status = 200;
  std::string content_type = "application/timestamp-reply";
  std::string body;
};
class OpensslTsa : public http::RequestSender {
 public:
  std::function<void(TsaReply&)> mangle;
  // Replaces the query that `openssl ts -reply` answers.
  std::function<std::string(const std::string&)> rewrite_query;
  std::string config = "ts.cnf";
  int calls = 0;
  std::string last_request;
  Result<http::Response> Send(const http::Request& request) override;
};

}  // namespace qo::applesign::testing
