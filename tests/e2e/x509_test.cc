// qo vault x509 and qo vault saml idp create against the local fake of the
// service: a root, a sub-CA and a leaf whose chain openssl verifies, path
// lengths, a pending CA signed by an outside issuer, validities past 2262,
// and the refusals before any call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0644);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class X509Test : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  std::string File(const std::string& name) { return home_.Join(name); }
  QoResult OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    QoResult r = RunArgv(args, {});
    return r;
  }
  nlohmann::json Material(const std::string& path) {
    return fake_.Control("GET", "/material?path=" + Ref(path));
  }
  // A P-256 request for leaf.example with its SAN, in File(name).
  void LeafRequest(const std::string& name) {
    QoResult r = OpenSSL({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", File(name + ".key"), "-subj", "/CN=leaf.example",
                          "-addext", "subjectAltName=DNS:leaf.example", "-out", File(name)});
    ASSERT_EQ(r.code, 0) << r.err;
    ::chmod(File(name).c_str(), 0644);
  }
};

TEST_F(X509Test, ARootASubCAAndALeafThatOpenSSLVerifies) {
  QoResult root = Dev({"vault", "x509", "create", Ref("open/root"), "--subject",
                       "CN=Root,O=Acme,C=CA", "--max-path-len", "1"});
  ASSERT_EQ(root.code, 0) << root.err;
  EXPECT_EQ(root.out, "Created " + Ref("open/root") + ".\n");
  nlohmann::json base = fake_.Calls(kUse + "CreateX509CA").back()["request"]["base"];
  EXPECT_EQ(base["maxPathLen"], 1);
  EXPECT_EQ(base["subject"]["commonName"], "Root");
  EXPECT_EQ(base["algorithm"], "CA_KEY_ALGORITHM_ECDSA_P256");
  QoResult sub = Dev({"vault", "x509", "create", Ref("open/sub"), "--parent", Ref("open/root"),
                      "--subject", "CN=Sub", "--alg", "ecdsa-p384"});
  ASSERT_EQ(sub.code, 0) << sub.err;
  LeafRequest("leaf.csr");
  QoResult sign = Dev({"vault", "x509", "sign", Ref("open/sub"), File("leaf.csr"), "--out",
                       File("chain.pem")});
  ASSERT_EQ(sign.code, 0) << sign.err;
  EXPECT_EQ(sign.out, "");
  EXPECT_EQ(sign.err, "Wrote the certificate to " + File("chain.pem") + ".\n");
  struct stat st{};
  ASSERT_EQ(::stat(File("chain.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string chain = ReadFile(File("chain.pem"));
  EXPECT_EQ(Count(chain, "-----BEGIN CERTIFICATE-----"), 3);
  size_t second = chain.find("-----BEGIN CERTIFICATE-----", 1);
  size_t third = chain.find("-----BEGIN CERTIFICATE-----", second + 1);
  WriteText(File("leaf.pem"), chain.substr(0, second));
  WriteText(File("sub.pem"), chain.substr(second, third - second));
  WriteText(File("root.pem"), chain.substr(third));
  EXPECT_EQ(Material("open/root")["certificate"], chain.substr(third));
  QoResult verified = OpenSSL({"verify", "-CAfile", File("root.pem"), "-untrusted",
                               File("sub.pem"), File("leaf.pem")});
  EXPECT_EQ(verified.out, File("leaf.pem") + ": OK\n") << verified.err;
  QoResult text = OpenSSL({"x509", "-in", File("leaf.pem"), "-noout", "-text"});
  EXPECT_THAT(text.out, HasSubstr("Subject: CN = leaf.example"));
  EXPECT_THAT(text.out, HasSubstr("DNS:leaf.example"));
  nlohmann::json signed_base = fake_.Calls(kUse + "SignX509Cert").back()["request"]["base"];
  QoResult before = RunArgv({"/bin/date", "-u", "-d", signed_base["notBefore"], "+%s"}, {});
  QoResult after = RunArgv({"/bin/date", "-u", "-d", signed_base["notAfter"], "+%s"}, {});
  EXPECT_EQ(std::stoll(after.out) - std::stoll(before.out), 8760LL * 3600);
  QoResult root_text = OpenSSL({"x509", "-in", File("root.pem"), "-noout", "-text"});
  EXPECT_THAT(root_text.out, HasSubstr("CA:TRUE, pathlen:1"));

  // Without --out: the chain on standard output, or {"pem"}.
  QoResult printed = Dev({"vault", "x509", "sign", Ref("open/sub"), File("leaf.csr")});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_EQ(Count(printed.out, "-----BEGIN CERTIFICATE-----"), 3);
  QoResult json = Dev({"vault", "x509", "sign", Ref("open/sub"), File("leaf.csr"), "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(Count(nlohmann::json::parse(json.out)["pem"], "-----BEGIN CERTIFICATE-----"), 3);
}

TEST_F(X509Test, PathLengthsZeroAndAbsentDiffer) {
  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/zero"), "--subject", "CN=Zero",
                 "--max-path-len", "0"}).code, 0);
  EXPECT_EQ(fake_.Calls(kUse + "CreateX509CA").back()["request"]["base"]["maxPathLen"], 0);
  WriteText(File("zero.pem"), Material("open/zero")["certificate"]);
  EXPECT_THAT(OpenSSL({"x509", "-in", File("zero.pem"), "-noout", "-text"}).out,
              HasSubstr("CA:TRUE, pathlen:0"));
  QoResult below = Dev({"vault", "x509", "create", Ref("open/below"), "--parent",
                        Ref("open/zero"), "--subject", "CN=Below"});
  EXPECT_EQ(below.code, 1);
  EXPECT_THAT(below.err, HasSubstr("path length is 0"));

  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/free"), "--subject", "CN=Free"}).code, 0);
  EXPECT_FALSE(fake_.Calls(kUse + "CreateX509CA").back()["request"]["base"].contains("maxPathLen"));
  WriteText(File("free.pem"), Material("open/free")["certificate"]);
  QoResult text = OpenSSL({"x509", "-in", File("free.pem"), "-noout", "-text"});
  EXPECT_THAT(text.out, MatchesRegex("(.|\n)*CA:TRUE\n(.|\n)*"));
  EXPECT_THAT(text.out, ::testing::Not(HasSubstr("pathlen")));

  // A validity that qo's time cannot hold still ends after it begins: some
  // 292 years on, past 2262.
  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/long"), "--subject", "CN=Long",
                 "--validity", "2562047h"}).code, 0);
  std::string end = fake_.Calls(kUse + "CreateX509CA").back()["request"]["base"]["notAfter"];
  EXPECT_GT(end.substr(0, 4), "2262");
  WriteText(File("long.pem"), Material("open/long")["certificate"]);
  EXPECT_THAT(OpenSSL({"x509", "-in", File("long.pem"), "-noout", "-enddate"}).out,
              HasSubstr(end.substr(0, 4)));
}

TEST_F(X509Test, APendingCASignedByAnOutsideIssuer) {
  QoResult made = Dev({"vault", "x509", "create", Ref("open/p"), "--pending", "--subject",
                       "CN=Pending", "--validity", "bad"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_THAT(made.out, StartsWith("Created " + Ref("open/p") + ".\n-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(made.err, "Send this certificate request to the issuer, then run qo vault x509 adopt "
                      "with its answer.\n");
  std::string csr = made.out.substr(made.out.find('\n') + 1);
  WriteText(File("p.csr"), csr);
  QoResult check = OpenSSL({"req", "-in", File("p.csr"), "-verify", "-noout"});
  EXPECT_THAT(check.out + check.err, HasSubstr("Certificate request self-signature verify OK"));

  // The outside issuer: a CA of openssl's own.
  ASSERT_EQ(OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", File("issuer.key"), "-subj", "/CN=Issuer", "-days", "30",
                     "-out", File("issuer.pem")}).code, 0);
  WriteText(File("ext.cnf"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
  ASSERT_EQ(OpenSSL({"x509", "-req", "-in", File("p.csr"), "-CA", File("issuer.pem"), "-CAkey",
                     File("issuer.key"), "-CAcreateserial", "-days", "30", "-extfile",
                     File("ext.cnf"), "-out", File("p.pem")}).code, 0);
  WriteText(File("answer.pem"), ReadFile(File("p.pem")) + ReadFile(File("issuer.pem")));
  QoResult adopt = Dev({"vault", "x509", "adopt", Ref("open/p"), File("answer.pem")});
  ASSERT_EQ(adopt.code, 0) << adopt.err;
  EXPECT_EQ(adopt.out, Ref("open/p") + " now holds the issuer's certificate.\n");
  EXPECT_EQ(fake_.Calls(kUse + "AdoptX509Certificate").back()["request"]["base"]["certificatesDer"].size(), 2u);

  LeafRequest("leaf.csr");
  QoResult sign = Dev({"vault", "x509", "sign", Ref("open/p"), File("leaf.csr")});
  ASSERT_EQ(sign.code, 0) << sign.err;
  std::string chain = sign.out;
  WriteText(File("leaf.pem"), chain.substr(0, chain.find("-----BEGIN CERTIFICATE-----", 1)));
  WriteText(File("pp.pem"), ReadFile(File("p.pem")));
  QoResult verified = OpenSSL({"verify", "-CAfile", File("issuer.pem"), "-untrusted",
                               File("pp.pem"), File("leaf.pem")});
  EXPECT_EQ(verified.out, File("leaf.pem") + ": OK\n") << verified.err;

  // A certificate of another key is refused.
  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/q"), "--pending", "--subject", "CN=Q",
                 "--output", "json"}).code, 0);
  QoResult other = Dev({"vault", "x509", "adopt", Ref("open/q"), File("answer.pem")});
  EXPECT_EQ(other.code, 1);
  EXPECT_THAT(other.err, HasSubstr("does not hold the CA's key"));
}

TEST_F(X509Test, ArgumentsAreRefusedBeforeAnyCall) {
  LeafRequest("leaf.csr");
  WriteText(File("new.csr"), "-----BEGIN NEW CERTIFICATE REQUEST-----\nAAAA\n-----END NEW CERTIFICATE REQUEST-----\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create", Ref("open/x"), "--subject", "CN =Root"}, "qo: --subject: CN  is not CN, O, OU, C, L or ST\n"},
      {{"create", Ref("open/x"), "--subject", "O=Acme"}, "qo: --subject needs a CN\n"},
      {{"create", Ref("open/x"), "--subject", "CN=R", "--alg", "unspecified"},
       "qo: --alg \"unspecified\": want ecdsa-p256, ecdsa-p384 or rsa-4096\n"},
      {{"create", Ref("open/x"), "--subject", "CN=R", "--max-path-len", "-1"},
       "qo: --max-path-len \"-1\": want a number from 0\n"},
      {{"create", Ref("open/x"), "--subject", "CN=R", "--max-path-len", "1.5"},
       "qo: --max-path-len \"1.5\": want a number from 0\n"},
      {{"create", Ref("open/x"), "--subject", "CN=R", "--max-path-len", "2147483648"},
       "qo: --max-path-len \"2147483648\": want a number from 0\n"},
      {{"create", Ref("open/x"), "--subject", "CN=R", "--pending", "--parent", "x"},
       "qo: a CA is either --pending or under --parent, not both\n"},
      {{"sign", Ref("open/x"), File("new.csr")},
       "qo: " + File("new.csr") + " holds no PEM CERTIFICATE REQUEST\n"},
      {{"sign", Ref("open/x"), File("leaf.csr"), "--validity", "0"},
       "qo: --validity \"0\": want a duration such as 8760h\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vault", "x509"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const size_t before = fake_.Calls("/quellora.*").size();
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fake_.Calls("/quellora.*").size(), before) << c.err;
  }
  // Two requests in one file: the first is signed.
  ASSERT_EQ(Dev({"vault", "x509", "create", Ref("open/ca"), "--subject", "CN=CA"}).code, 0);
  LeafRequest("second.csr");
  WriteText(File("two.csr"), ReadFile(File("leaf.csr")) + ReadFile(File("second.csr")));
  ASSERT_EQ(Dev({"vault", "x509", "sign", Ref("open/ca"), File("two.csr")}).code, 0);
  QoResult der = OpenSSL({"req", "-in", File("leaf.csr"), "-outform", "DER"});
  nlohmann::json base = fake_.Calls(kUse + "SignX509Cert").back()["request"]["base"];
  QoResult b64 = RunArgv({"/bin/sh", "-c", "openssl req -in '" + File("leaf.csr") +
                                               "' -outform DER | base64 -w0"}, {});
  EXPECT_EQ(base["csrDer"], b64.out);
}

TEST_F(X509Test, ASAMLIdPSpansItsValidity) {
  QoResult made = Dev({"vault", "saml", "idp", "create", Ref("open/idp")});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + Ref("open/idp") + ".\n");
  auto span = [&](const nlohmann::json& base) {
    QoResult b = RunArgv({"/bin/date", "-u", "-d", base["notBefore"], "+%s"}, {});
    QoResult a = RunArgv({"/bin/date", "-u", "-d", base["notAfter"], "+%s"}, {});
    return std::stoll(a.out) - std::stoll(b.out);
  };
  nlohmann::json base = fake_.Calls(kUse + "CreateSAML2IDP").back()["request"]["base"];
  EXPECT_EQ(span(base), 315360000LL);
  EXPECT_EQ(Material("open/idp")["kind"], "saml2-idp");

  QoResult json = Dev({"vault", "saml", "idp", "create", Ref("open/idp2"), "--validity", "8760h",
                       "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("ref", "id", "revision"));

  for (std::string bad : {"0", "-1h", "365d"}) {
    const size_t before = fake_.Calls("/quellora.*").size();
    QoResult r = Dev({"vault", "saml", "idp", "create", Ref("open/idp3"), "--validity", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "qo: --validity \"" + bad + "\": want a duration such as 8760h\n");
    EXPECT_EQ(fake_.Calls("/quellora.*").size(), before);
  }

  QoResult longest = Dev({"vault", "saml", "idp", "create", Ref("open/idp4"), "--validity", "2562047h"});
  ASSERT_EQ(longest.code, 0) << longest.err;
  base = fake_.Calls(kUse + "CreateSAML2IDP").back()["request"]["base"];
  EXPECT_EQ(span(base), 9223369200LL);
  // Both instants to the second, as openssl reads them from the certificate.
  WriteText(File("idp.pem"), Material("open/idp4")["certificate"]);
  QoResult dates = OpenSSL({"x509", "-in", File("idp.pem"), "-noout", "-dates"});
  auto openssl_time = [](const nlohmann::json& t) {
    QoResult r = RunArgv({"/bin/date", "-u", "-d", t, "+%b %e %H:%M:%S %Y GMT"}, {});
    return r.out.substr(0, r.out.size() - 1);
  };
  EXPECT_EQ(dates.out, "notBefore=" + openssl_time(base["notBefore"]) + "\nnotAfter=" +
                           openssl_time(base["notAfter"]) + "\n");
  EXPECT_GT(base["notAfter"].get<std::string>().substr(0, 4), "2262");
}

}  // namespace
}  // namespace qo::testing
