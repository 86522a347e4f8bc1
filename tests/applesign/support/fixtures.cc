#include "applesign/support/fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/base64.h"
#include "base/hex.h"
#include "base/io.h"

namespace qo::applesign::testing {

namespace fs = std::filesystem;

int ShellStatus(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Shell(const std::string& command, bool merge) {
  FILE* p = popen((merge ? command + " 2>&1" : command).c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (p == nullptr) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "qo-applesign-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const std::string& Pki() {
  static const std::string* dir = [] {
    static TempDir keep;
    Shell("sh " + Script("make_pki.sh") + " " + keep.path());
    return new std::string(keep.path());
  }();
  return *dir;
}

std::string PkiFile(const std::string& name) { return Pki() + "/" + name; }

Chain LoadChain(const std::string& pem_path) {
  std::string text = Read(pem_path);
  std::regex block("-----BEGIN CERTIFICATE-----([^-]*)-----END CERTIFICATE-----");
  Chain chain;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), block);
       it != std::sregex_iterator(); ++it) {
    std::string b64;
    for (char c : (*it)[1].str()) {
      if (!isspace(static_cast<unsigned char>(c))) b64.push_back(c);
    }
    auto der = Base64Decode(b64);
    EXPECT_TRUE(der.has_value());
    auto cert = ParseCertificate(*der);
    EXPECT_TRUE(cert.has_value()) << (cert ? "" : cert.error().Text());
    if (cert) chain.push_back(*cert);
  }
  return chain;
}

std::string Python() { return "/usr/bin/python3"; }

std::string Script(const std::string& name) {
  return std::string(QO_SOURCE_DIR) + "/tests/applesign/" + name;
}

std::string Llvm(const std::string& tool) { return "/usr/lib/llvm-14/bin/" + tool; }

std::string LinkedSlice(const TempDir& dir, const std::string& arch, const std::string& switches) {
  std::string c = dir / "m.c";
  if (!fs::exists(c)) {
    Write(c,
          "static const char big[40000] = {1, 2, 3};\n"
          "int main(void) { return big[0] - 1; }\n");
  }
  std::string obj = dir / ("m-" + arch + ".o");
  std::string linked = dir / ("m-" + arch + ".linked");
  if (!fs::exists(linked)) {
    Shell("clang-16 --target=" + arch + "-apple-macos11 -c " + c + " -o " + obj, true);
    Shell(Llvm("ld64.lld") + " -arch " + arch + " -platform_version macos 11.0 11.0 -e _main " +
              "-adhoc_codesign -o " + linked + " " + obj,
          true);
  }
  static int counter = 0;
  std::string out = dir / (arch + "-" + std::to_string(++counter));
  Shell(Python() + " " + Script("layout_macho.py") + " " + switches + " " + linked + " " + out,
        true);
  return out;
}

std::string Universal(const TempDir& dir) {
  std::string x = LinkedSlice(dir, "x86_64");
  std::string a = LinkedSlice(dir, "arm64");
  std::string u = dir / "u";
  Shell(Llvm("llvm-lipo") + " -create " + x + " " + a + " -output " + u, true);
  return u;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string SignDigest(const std::string& key_file, const std::string& digest) {
  TempDir dir;
  Write(dir / "d.bin", digest);
  Shell("openssl pkeyutl -sign -inkey " + key_file + " -pkeyopt digest:sha256 -in " +
        (dir / "d.bin") + " -out " + (dir / "s.bin"));
  return Read(dir / "s.bin");
}

Result<http::Response> OpensslTsa::Send(const http::Request& request) {
  ++calls;
  last_request = request.body;
  TempDir dir;
  Write(dir / "q.tsq", rewrite_query ? rewrite_query(request.body) : request.body);
  TsaReply reply;
  Shell("cd " + Pki() + " && openssl ts -reply -config " + config + " -queryfile " +
            (dir / "q.tsq") + " -out " + (dir / "r.tsr") + " 2>/dev/null",
        false);
  reply.body = Read(dir / "r.tsr");
  if (mangle) mangle(reply);
  http::Response response;
  response.status = reply.status;
  response.headers.Set("Content-Type", reply.content_type);
  response.body = std::make_unique<StringReader>(reply.body);
  return response;
}

}  // namespace qo::applesign::testing
