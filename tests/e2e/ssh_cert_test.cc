// qo ssh-agent cert against the local fake of the service, signed in by
// device code: a gated principal's certificate requested, approved and
// served by the daemon's agent as OpenSSH's tools see it, the releases qo
// refuses, the choice of the lifetime, the reuse of a served certificate,
// and a real sshd that admits the certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integrations/support/ssh_servers.h"
#include "support/background_run.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/signed_in.h"
#include "support/store_entry.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using json = nlohmann::json;

// Ref puts this id before a path, and the mint call is expected to carry the same id as vaultId.
constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
// The method whose recorded calls the tests read. An unchanged count of them is how a test sees
// that qo reused a certificate or refused before asking the service.
const std::string kMint = "/quellora.vaultuse.v1.VaultUseService/MintSSHPrincipalCert";

// Strips newlines and spaces from the end alone: "ab \n" becomes "ab". The empty check comes first
// because back() on an empty string is undefined.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Unix seconds of a canonical JSON timestamp of whole seconds.
int64_t UnixOf(const json& t) {
  // Zeroed because strptime sets just the fields its format names.
  std::tm tm{};
  strptime(t.get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // timegm reads the fields as UTC, which the Z in the format stands for; mktime would shift them
  // by the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

// The length of the window a mint call asked for, in seconds.
int64_t WindowOf(const json& call) {
  const json& input = call["request"]["base"]["input"];
  // The request carries two instants and no length. The minute by which qo backdates the start
  // does not show here, since the end is counted from that same start: 8h gives 28800.
  return UnixOf(input["validBefore"]) - UnixOf(input["validAfter"]);
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// text is on file before the chmod and before a tool opens it.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  // Readable to everyone whatever the umask, since the tools that open these files run as the
  // account AsQoUser chooses.
  chmod(path.c_str(), 0644);
}

// Gives every test one authority in the fake and the path of the qo agent's socket; principals are
// added by the tests themselves. The tests expect exact mint counts starting from one, so they
// rely on fake_ holding no mint calls when a test begins.
class SshCertTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before fake_ and Dev are used.
    if (HasFatalFailure()) return;
    // Principal() names its authority by this same path, so the two must stay equal.
    json authority = fake_.Control("POST", "/ssh/authority", {{"path", Ref("ssh/auth")}});
    ca_line_ = authority["keys"][0]["public_key"];
    ca_fingerprint_ = authority["keys"][0]["fingerprint"];
    QoResult status = Dev({"ssh-agent", "status", "--output", "json"});
    // Stops here on a failure, as json::parse would otherwise throw on output that is not JSON and
    // hide qo's own message.
    ASSERT_EQ(status.code, 0) << status.err;
    socket_ = json::parse(status.out)["socket"];
  }

  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // For the runs that do not go through Dev, in the background or on a terminal. They share its
  // home and state directory, and so its sign-in and its daemon.
  std::map<std::string, std::string> Env() {
    return {{"HOME", home_.path()}, {"USER", "dev"}, {"QO_STATE_DIR", state_.path()},
            {"TZ", "UTC"}};
  }
  // Fixes the zone so that the times qo prints do not depend on the machine.
  QoResult Cert(std::vector<std::string> args) {
    std::vector<std::string> all = {"ssh-agent", "cert"};
    all.insert(all.end(), args.begin(), args.end());
    return Dev(all, {{"TZ", "UTC"}});
  }
  // A principal under the authority; its node id.
  std::string Principal(const std::string& path, json body) {
    // body is a copy, so the caller's JSON keeps its shape.
    body["path"] = Ref(path);
    body["authority"] = Ref("ssh/auth");
    if (!body.contains("user") && !body.contains("host")) body["user"] = "{email}";
    return fake_.Control("POST", "/ssh/principal", body)["id"];
  }
  // An OpenSSH tool through the qo agent, as the account that runs qo.
  QoResult Tool(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    // These three are set after the caller's entries and win over them. A caller can add
    // variables, such as those for askpass, but cannot point the tool at another agent.
    env["SSH_AUTH_SOCK"] = socket_;
    env["HOME"] = home_.path();
    env["TZ"] = "UTC";
    return RunArgv(AsQoUser(std::move(argv)), env);
  }
  size_t Mints() { return fake_.Calls(kMint).size(); }
  // ssh through the qo agent alone to the sshd on `port`, whose host key
  // `known` names.
  QoResult Login(int port, const std::string& known) {
    // No config file, no identity file and no prompt, so the agent's certificate is the one thing
    // that can log in. Strict checking refuses a host key that `known` lacks. With -v ssh reports
    // "Authenticated to" on stderr, which tests look for instead of the exit code: that would also
    // depend on whether nobody's shell runs the command.
    return Tool({"/usr/bin/ssh", "-v", "-F", "none", "-o", "IdentityAgent=" + socket_, "-o",
                 "IdentityFile=none", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known,
                 "-o", "StrictHostKeyChecking=yes", "-p", std::to_string(port),
                 "nobody@127.0.0.1", "true"});
  }

  // The authority's public key as a line, ready for a CA file, or to follow cert-authority in
  // allowed_signers and authorized_keys.
  std::string ca_line_;
  // Compared with what ssh-keygen prints after "Signing CA: ED25519" and sshd logs after "CA
  // ED25519".
  std::string ca_fingerprint_;
  std::string socket_;
};

// Takes one certificate from request to use and compares its views. The line from ssh-add -L is
// the reference that qo's key listing, the service's record and the store are held against, and
// the mint count stays at one throughout.
TEST_F(SshCertTest, AGatedCertificateIsServedAfterItsApproval) {
  const std::string id = Principal("demo/dev", {{"lifetime", "8h"}, {"permit", {"pty"}}, {"gated", true}});
  // In the background because the command blocks until the ticket is approved, and the approval
  // comes from this same thread further down.
  auto run = BackgroundRun::Develop(
      {"ssh-agent", "cert", Ref("demo/dev"), "--no-input", "--reason", "r"}, Env());
  // The notice shows that the request has reached the service, so the recorded calls can be read
  // from here on.
  ASSERT_TRUE(run->WaitForErr("waits for approval.")) << run->Err();
  // Read after the notice, thus somewhat later than the call itself; the tolerance of 5 seconds
  // below covers that gap.
  const int64_t asked = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  json calls = fake_.Calls(kMint);
  ASSERT_EQ(calls.size(), 1u);
  const json& base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["principalId"], id);
  EXPECT_THAT(base["input"]["publicKey"].get<std::string>(),
              MatchesRegex("ecdsa-sha2-nistp256 AAAA[A-Za-z0-9+/=]+"));
  EXPECT_EQ(base["options"]["justification"], "r");
  EXPECT_FALSE(calls[0].contains("recipient"));
  // The window starts a minute before the call's second and lasts 8h.
  int64_t after = UnixOf(base["input"]["validAfter"]);
  EXPECT_EQ(WindowOf(calls[0]), 8 * 3600);
  EXPECT_NEAR(static_cast<double>(after), static_cast<double>(asked - 60), 5.0);

  fake_.Control("POST", "/tickets/" + calls[0]["ticket"].get<std::string>() + "/approve");
  QoResult done = run->Result();
  ASSERT_EQ(done.code, 0) << done.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(done.out, m,
                                std::regex("^The qo agent serves a certificate from (.+) until (.+)\\.\n"
                                           "It logs in as dev@example.test\\.\n$")))
      << done.out;
  // A copy, as m holds iterators into done.out. The display name comes back as the key's comment
  // in the agent and in the later listings.
  const std::string display = m[1];
  EXPECT_THAT(display, HasSubstr("demo/dev"));

  // OpenSSH's view through the agent.
  QoResult listed = Tool({"/usr/bin/ssh-add", "-L"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out,
              MatchesRegex("ecdsa-sha2-nistp256-cert-v01@openssh.com [A-Za-z0-9+/=]+ qo " +
                           display + "\n"));
  const std::string cert_file = home_.Join("cert.pub");
  Write(cert_file, listed.out);
  QoResult shown = Tool({"/usr/bin/ssh-keygen", "-L", "-f", cert_file});
  EXPECT_THAT(shown.out, HasSubstr("user certificate"));
  // ssh-keygen puts each principal on an indented line of its own, so the spaces and the newline
  // make this match the whole name and not a part of the key id.
  EXPECT_THAT(shown.out, HasSubstr("                dev@example.test\n"));
  EXPECT_THAT(shown.out, HasSubstr("Signing CA: ED25519 " + ca_fingerprint_));
  EXPECT_THAT(shown.out, HasSubstr("permit-pty"));

  // ssh-add -l, qo ssh-agent keys and the daemon's listing agree.
  QoResult fingerprints = Tool({"/usr/bin/ssh-add", "-l"});
  // Cuts the fingerprint out of a line such as "256 SHA256:abc qo name (ECDSA-CERT)", leaving
  // "SHA256:abc".
  std::string fp = fingerprints.out.substr(fingerprints.out.find("SHA256:"));
  fp = fp.substr(0, fp.find(' '));
  QoResult keys = Dev({"ssh-agent", "keys"}, {{"TZ", "UTC"}});
  EXPECT_THAT(keys.out, StartsWith(fp + " qo " + display +
                                   " (ecdsa-sha2-nistp256-cert-v01@openssh.com) as "
                                   "dev@example.test, until "));
  json keys_json = json::parse(Dev({"ssh-agent", "keys", "--output", "json"}).out);
  // public_key carries type and blob without a comment; with " qo ", the name and a newline added
  // it must equal the agent's line byte for byte.
  EXPECT_EQ(keys_json[0]["public_key"].get<std::string>() + " qo " + display + "\n", listed.out);
  // Asked again without --force, qo answers from the served certificate. Its notice goes to
  // stderr, so stdout stays pure JSON.
  QoResult again = Cert({Ref("demo/dev"), "--output", "json"});
  ASSERT_EQ(again.code, 0) << again.err;
  json reused = json::parse(again.out);
  EXPECT_EQ(reused["key_fingerprint"], fp);
  EXPECT_EQ(reused["principals"], json::array({"dev@example.test"}));
  EXPECT_THAT(reused["valid_before"].get<std::string>(), MatchesRegex(".*T.*Z"));
  EXPECT_THAT(again.err, StartsWith(display + " has a certificate until "));
  EXPECT_EQ(Mints(), 1u);

  // The store: the key as a P-256 SubjectPublicKeyInfo, the line as minted.
  json records = fake_.Control("GET", "/ssh/records");
  // Stays empty if no record has the principal's id, and the comparison below then fails.
  std::string minted;
  for (const json& r : records) {
    if (r["id"] == id) minted = r["minted"][0]["certificate"];
  }
  EXPECT_EQ(Trimmed(listed.out), minted + " qo " + display);

  // The software key is filed per account, while the certificate's entry further down adds a dot
  // and the principal's id: one key can carry certificates of several principals.
  nlohmann::ordered_json key_entry = OpenStoreEntry(state_.path(), "sshkey/" + StoreAccountID(fake_.url(), kDevSubject));
  EXPECT_EQ(key_entry["store"], "software key");
  const std::string der = home_.Join("key.der");
  // The store keeps the public key as base64, whereas openssl is asked to read raw DER, so it is
  // decoded into a file first.
  Python("import base64,sys; open(sys.argv[2],'wb').write(base64.b64decode(sys.argv[1]))",
         {key_entry["public"].get<std::string>(), der});
  QoResult pkey = RunArgv({"/usr/bin/openssl", "pkey", "-pubin", "-inform", "DER", "-in", der,
                           "-noout", "-text"}, {});
  EXPECT_THAT(pkey.out, HasSubstr("NIST CURVE: P-256")) << pkey.err;
  nlohmann::ordered_json cert_entry = OpenStoreEntry(
      state_.path(), "sshcert/" + StoreAccountID(fake_.url(), kDevSubject) + "." + id);
  EXPECT_EQ(cert_entry["certificate"], minted);
  EXPECT_EQ(cert_entry["principal"], display);
  QoResult status = Dev({"ssh-agent", "status"}, {{"TZ", "UTC"}});
  EXPECT_THAT(status.out, HasSubstr("\ncert       " + display + " as dev@example.test, until "));

  // A signature by the certificate verifies under the authority.
  const std::string signers = home_.Join("allowed_signers");
  // cert-authority marks the key as one that signs certificates, not one that signs messages. The
  // pattern * lets any identity use the line.
  Write(signers, "* cert-authority " + ca_line_ + "\n");
  const std::string message = home_.Join("message");
  Write(message, "the message\n");
  // cert_file holds just the public half, so ssh-keygen has the agent make the signature. It lands
  // in the message's path plus ".sig".
  QoResult signed_ = Tool({"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", cert_file, message});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  // Run through a shell because -Y verify reads the message from stdin.
  QoResult verified = Tool({"/bin/sh", "-c",
                            "/usr/bin/ssh-keygen -Y verify -n file -f " + signers +
                                " -I dev@example.test -s " + message + ".sig < " + message});
  EXPECT_THAT(verified.out, HasSubstr("Good \"file\" signature for dev@example.test"))
      << verified.err;
}

// Tells the fake what kind of certificate to release and expects qo to turn down each one with its
// own message, leaving agent and status empty at the end. Then the same is shown for a release
// that comes through a ticket.
TEST_F(SshCertTest, RefusedReleasesAreNeitherServedNorStored) {
  Principal("open/dev", {{"lifetime", "1h"}});
  struct Case {
    std::string mode;
    // The start of stderr, not the whole: some messages go on with fingerprints or a decoder's
    // detail.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"host", "qo: the server returned a host certificate, not a user certificate\n"},
      {"other-key", "qo: the server returned a certificate for key SHA256:"},
      {"no-principal", "qo: the server returned a certificate that names no principal\n"},
      {"forever", "qo: the server returned a certificate with no end\n"},
      {"far", "qo: the server returned a certificate with no end\n"},
      {"expired",
       "qo: the approval came after the certificate's window ended. Request a new one with "
       "qo ssh-agent cert\n"},
      {"plain-key", "qo: the server returned a plain key, not a certificate\n"},
      {"garbage", "qo: decoding the certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_.Control("POST", "/ssh/mint", {{"mode", c.mode}});
    // No --force is needed: a refused release is not kept, so the next round finds nothing to
    // reuse and asks again.
    QoResult r = Cert({Ref("open/dev"), "--no-input"});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(r.out, "");
    if (c.mode == "other-key") {
      // The message names both keys, the one in the certificate and the account's own.
      EXPECT_THAT(r.err, HasSubstr(", not for this account's key SHA256:"));
    }
  }
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-l"}).out, "The agent has no identities.\n");
  json listed = json::parse(Dev({"ssh-agent", "status", "--output", "json"}).out);
  // Passes when the field is null and also when it is absent, since operator[] on a non-const
  // object adds a null for a missing key.
  EXPECT_TRUE(listed["certificates"].is_null());

  // Through a ticket the refusal is the request's failure.
  Principal("demo/gated", {{"lifetime", "1h"}, {"gated", true}});
  auto run = BackgroundRun::Develop({"ssh-agent", "cert", Ref("demo/gated"), "--no-input"}, Env());
  ASSERT_TRUE(run->WaitForErr("waits for approval.")) << run->Err();
  // back() is the newest call; the loop above has left its own calls in the record.
  std::string ticket = fake_.Calls(kMint).back()["ticket"];
  // Set between request and approval. The loop left the mode at "garbage", so the message about a
  // host certificate shows that the release takes its form after the ticket was made.
  fake_.Control("POST", "/ssh/mint", {{"mode", "host"}});
  fake_.Control("POST", "/tickets/" + ticket + "/approve");
  QoResult failed = run->Result();
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, HasSubstr("qo: request "));
  EXPECT_THAT(failed.err, HasSubstr(" failed: the server returned a host certificate, not a "
                                    "user certificate\n"));
}

TEST_F(SshCertTest, TheLifetimeComesFromThePrincipal) {
  Principal("open/fixed", {{"lifetime", "8h"}});
  // The default lies below the minimum, so a request without --duration has to come out at 1h, not
  // at 30m.
  Principal("open/range", {{"lifetime", {{"min", "1h"}, {"max", "12h"}, {"default", "30m"}}}});
  // Without a default the minimum is taken: 10m, a window of 600 seconds.
  Principal("open/short", {{"lifetime", {{"min", "10m"}, {"max", "45m"}}}});
  Principal("open/nolife", {{"lifetime", nullptr}});
  struct Case {
    std::string path;
    std::vector<std::string> flags;
    int64_t seconds;  // the window asked for; 0: refused before any call
    std::string err;
  };
  // A duration given by flag is never bent to fit: 13h against a range of 1h to 12h is refused,
  // and so is 1h where the principal is fixed at 8h.
  const std::vector<Case> cases = {
      {"open/fixed", {}, 8 * 3600, ""},
      {"open/fixed", {"--duration", "1h"}, 0,
       "/open/fixed issues certificates for exactly 8h0m0s\n"},
      {"open/range", {}, 3600, ""},
      {"open/range", {"--duration", "2h"}, 7200, ""},
      {"open/range", {"--duration", "13h"}, 0,
       "/open/range issues certificates for 1h0m0s to 12h0m0s\n"},
      {"open/short", {}, 600, ""},
      {"open/nolife", {}, 0, "/open/nolife: the principal sets no certificate lifetime\n"},
      {"open", {}, 0, "open is a folder, not a ssh-user-principal\n"},
      {"open/range", {"--standalone"}, 0,
       "qo: the qo agent runs in the daemon, so qo ssh-agent cert takes no --standalone\n"},
      {"open/range", {"--min-remaining", "soon"}, 0,
       "qo: --min-remaining \"soon\": want a duration such as 30m or 2h\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.flags.empty() ? "" : c.flags[0]));
    size_t before = Mints();
    // Without --force a certificate served for an earlier row could answer a later one with the
    // same path, and no call would be there to measure.
    std::vector<std::string> args = {Ref(c.path), "--no-input", "--force"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    QoResult r = Cert(args);
    if (c.seconds == 0) {
      EXPECT_EQ(r.code, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr(c.err));
      // The refusal has to come before the service is asked, so the count must not move.
      EXPECT_EQ(Mints(), before);
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(WindowOf(fake_.Calls(kMint).back()), c.seconds);
  }
}

TEST_F(SshCertTest, AServedCertificateIsReusedWhileTheAgentHoldsIt) {
  Principal("open/dev", {{"lifetime", "1h"}});
  ASSERT_EQ(Cert({Ref("open/dev"), "--no-input"}).code, 0);
  ASSERT_EQ(Mints(), 1u);
  // 59 minutes left: enough for the default and for 58m, not for an hour.
  QoResult reused = Cert({Ref("open/dev"), "--no-input"});
  EXPECT_EQ(reused.code, 0) << reused.err;
  EXPECT_THAT(reused.err, HasSubstr(" has a certificate until "));
  EXPECT_THAT(reused.err, HasSubstr(". Use --force to request a new one.\n"));
  EXPECT_THAT(reused.out, StartsWith("The qo agent serves a certificate from "));
  // The window of 60 minutes began a minute before the call, which leaves 59. Asking for 58m still
  // reuses, with about a minute to spare for the time the test itself takes.
  EXPECT_EQ(Cert({Ref("open/dev"), "--no-input", "--min-remaining", "58m"}).code, 0);
  EXPECT_EQ(Mints(), 1u);
  // The new certificate has 59 minutes left as well, yet the command succeeds: --min-remaining
  // decides on reuse and is not held against a fresh one.
  EXPECT_EQ(Cert({Ref("open/dev"), "--no-input", "--min-remaining", "1h"}).code, 0);
  EXPECT_EQ(Mints(), 2u);
  EXPECT_EQ(Cert({Ref("open/dev"), "--no-input", "--force"}).code, 0);
  EXPECT_EQ(Mints(), 3u);
  // After ssh-add -D the agent serves nothing, so the kept one does not count.
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-D"}).code, 0);
  QoResult fresh = Cert({Ref("open/dev"), "--no-input"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  // An empty stderr means no notice of reuse was printed.
  EXPECT_EQ(fresh.err, "");
  EXPECT_EQ(Mints(), 4u);
  // ssh-add -l exits with 0 just when the agent lists at least one identity.
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-l"}).code, 0);
}

TEST_F(SshCertTest, ARealSshdAdmitsTheCertificate) {
  // sshd compares the certificate's principals with the login name, so the principal has to be
  // nobody, the user Login asks for.
  Principal("open/nobody", {{"lifetime", "1h"}, {"user", "nobody"}});
  ASSERT_EQ(Cert({Ref("open/nobody"), "--no-input"}).code, 0);
  const std::string ca_file = home_.Join("ca.pub");
  Write(ca_file, ca_line_ + "\n");
  std::string why;
  // This server gets the authority as a CA file and no authorized_keys; the second one below gets
  // them the other way round.
  auto sshd = sshtools::Sshd::Start({home_.path(), AsQoUser, ca_file, "", ""}, &why);
  ASSERT_TRUE(sshd) << why;
  const std::string known = home_.Join("known_hosts");
  // known_hosts wants the form [host]:port for a port other than 22.
  Write(known, "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->host_public_key() + "\n");
  auto login = [&] { return Login(sshd->port(), known); };
  QoResult in = login();
  EXPECT_THAT(in.err, HasSubstr("Authenticated to 127.0.0.1")) << in.err;
  // Counts the logins in the first server's log by searching on from just past the last hit.
  auto accepted = [&] {
    std::string log = sshd->Log();
    size_t n = 0;
    for (size_t at = log.find("Accepted publickey for nobody"); at != std::string::npos;
         at = log.find("Accepted publickey for nobody", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(accepted(), 1u) << sshd->Log();
  EXPECT_THAT(sshd->Log(), HasSubstr("ECDSA-CERT"));
  EXPECT_THAT(sshd->Log(), HasSubstr("CA ED25519 " + ca_fingerprint_));

  // An authorized_keys file that trusts the authority admits it too.
  const std::string keys_dir = home_.Join("keys");
  // A directory of its own, because the first server is still running out of the home directory.
  std::filesystem::create_directory(keys_dir);
  // Open to all so that the account AsQoUser chooses can write there, even if another account
  // created it.
  chmod(keys_dir.c_str(), 0777);
  const std::string authorized = home_.Join("authorized_keys");
  Write(authorized, "cert-authority " + ca_line_ + "\n");
  auto by_file = sshtools::Sshd::Start({keys_dir, AsQoUser, "", authorized, ""}, &why);
  ASSERT_TRUE(by_file) << why;
  Write(known, "[127.0.0.1]:" + std::to_string(by_file->port()) + " " +
                   by_file->host_public_key() + "\n");
  QoResult file_login = Login(by_file->port(), known);
  EXPECT_THAT(file_login.err, HasSubstr("Authenticated to 127.0.0.1")) << by_file->Log();
  // Write replaced the first server's line with the second's. Without this the strict host key
  // check would fail the logins below before the agent mattered.
  Write(known, "[127.0.0.1]:" + std::to_string(sshd->port()) + " " + sshd->host_public_key() + "\n");

  // The daemon stopped: no agent, no login.
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  QoResult out = login();
  // 255 is ssh's own failure; otherwise it passes on the exit status of the remote command.
  EXPECT_EQ(out.code, 255);
  EXPECT_THAT(out.err, HasSubstr("Permission denied (publickey)"));
  // Still one: the login at the second server went to that server's log.
  EXPECT_EQ(accepted(), 1u);
  // Started again, it serves the kept certificate: in again, no new mint.
  ASSERT_EQ(Dev({"daemon", "start"}).code, 0);
  EXPECT_THAT(login().err, HasSubstr("Authenticated to 127.0.0.1"));
  EXPECT_EQ(accepted(), 2u);
  EXPECT_EQ(Mints(), 1u);
}

// Puts a real ssh-agent behind qo's. Tool speaks to qo's socket and `up` straight to the upstream,
// so a change made through one can be checked through the other.
TEST_F(SshCertTest, TheUpstreamAgentServesBehindQosCertificate) {
  Principal("open/dev", {{"lifetime", "1h"}});
  std::string why;
  auto upstream = sshtools::SshAgent::Start(home_.path(), AsQoUser, &why);
  ASSERT_TRUE(upstream) << why;
  // setup takes the upstream from SSH_AUTH_SOCK, which here names the real agent's socket.
  QoResult setup = Dev({"ssh-agent", "setup"}, {{"SSH_AUTH_SOCK", upstream->socket()}});
  ASSERT_EQ(setup.code, 0) << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("set ssh_agent.upstream = " + upstream->socket()));
  ASSERT_EQ(Cert({Ref("open/dev"), "--no-input"}).code, 0);

  auto keygen = [&](const std::string& name) {
    // An empty passphrase keeps ssh-add from asking, and the comment is the name by which the
    // listings below find the key.
    QoResult made = Tool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                          "-f", home_.Join(name)});
    EXPECT_EQ(made.code, 0) << made.err;
  };
  keygen("k1");
  keygen("k2");
  auto up = [&](std::vector<std::string> argv) {
    std::map<std::string, std::string> env = {{"SSH_AUTH_SOCK", upstream->socket()},
                                              {"HOME", home_.path()}};
    return RunArgv(AsQoUser(std::move(argv)), env);
  };
  ASSERT_EQ(up({"/usr/bin/ssh-add", home_.Join("k1")}).code, 0);
  // qo's certificate first, then the upstream's key.
  QoResult listed = Tool({"/usr/bin/ssh-add", "-l"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  // 256 is the key size ssh-add prints for P-256 and Ed25519 alike. The pattern covers the whole
  // output, so order and number of the entries are fixed too.
  EXPECT_THAT(listed.out, MatchesRegex("256 SHA256:[^ ]+ qo [^\n]+/open/dev \\(ECDSA-CERT\\)\n"
                                       "256 SHA256:[^ ]+ k1 \\(ED25519\\)\n"));
  // An added key lands upstream, a destination constraint (an extension of
  // the add) included.
  Write(home_.Join("known_hosts_k"), "127.0.0.1 " + ReadFile(home_.Join("k1.pub")));
  QoResult added = Tool({"/usr/bin/ssh-add", "-H", home_.Join("known_hosts_k"), "-h",
                         "127.0.0.1", home_.Join("k2")});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_THAT(up({"/usr/bin/ssh-add", "-l"}).out, HasSubstr(" k2 (ED25519)"));
  // A lifetime reaches the upstream with the key: gone once it ends.
  keygen("k3");
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-t", "3", home_.Join("k3")}).code, 0);
  // This has to run within the 3 seconds of the key's life; the sleep of 4 then carries the test
  // past its end.
  EXPECT_THAT(up({"/usr/bin/ssh-add", "-l"}).out, HasSubstr(" k3 (ED25519)"));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_THAT(up({"/usr/bin/ssh-add", "-l"}).out, ::testing::Not(HasSubstr(" k3 (ED25519)")));
  // The own certificate cannot be removed; the upstream's key can.
  std::string lines = Tool({"/usr/bin/ssh-add", "-L"}).out;
  // qo's certificate is listed first, so the first line is its public half, which is what ssh-add
  // -d needs to name it.
  Write(home_.Join("cert.pub"), lines.substr(0, lines.find('\n') + 1));
  EXPECT_NE(Tool({"/usr/bin/ssh-add", "-d", home_.Join("cert.pub")}).code, 0);
  EXPECT_THAT(Tool({"/usr/bin/ssh-add", "-l"}).out, HasSubstr("(ECDSA-CERT)"));
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-d", home_.Join("k2.pub")}).code, 0);
  EXPECT_THAT(up({"/usr/bin/ssh-add", "-l"}).out, ::testing::Not(HasSubstr(" k2 (ED25519)")));
  // Locking locks both, unlocking opens both.
  const std::string askpass = sshtools::WriteAskpass(home_.path(), "pass phrase");
  // Makes ssh-add take the pass phrase from the script without a terminal. Lock and unlock share
  // the script, so the phrases agree.
  std::map<std::string, std::string> ask = {{"SSH_ASKPASS", askpass},
                                            {"SSH_ASKPASS_REQUIRE", "force"},
                                            {"DISPLAY", ":0"}};
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-x"}, ask).code, 0);
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-l"}).out, "The agent has no identities.\n");
  EXPECT_EQ(up({"/usr/bin/ssh-add", "-l"}).out, "The agent has no identities.\n");
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-X"}, ask).code, 0);
  EXPECT_THAT(Tool({"/usr/bin/ssh-add", "-l"}).out, HasSubstr("(ECDSA-CERT)"));
  EXPECT_THAT(up({"/usr/bin/ssh-add", "-l"}).out, HasSubstr(" k1 (ED25519)"));
  // Many clients at once all get the listing.
  QoResult crowd = Tool({"/bin/sh", "-c",
                         "i=0; while [ $i -lt 200 ]; do i=$((i+1)); "
                         "(/usr/bin/ssh-add -l | grep -q ECDSA-CERT || echo failed) & done; wait"});
  EXPECT_EQ(crowd.out, "");
  // -D empties both.
  ASSERT_EQ(Tool({"/usr/bin/ssh-add", "-D"}).code, 0);
  EXPECT_EQ(Tool({"/usr/bin/ssh-add", "-l"}).out, "The agent has no identities.\n");
  EXPECT_EQ(up({"/usr/bin/ssh-add", "-l"}).out, "The agent has no identities.\n");

  // The upstream gone: qo's own listing goes on, and status says why.
  ASSERT_EQ(Cert({Ref("open/dev"), "--no-input"}).code, 0);
  upstream->Stop();
  EXPECT_THAT(Tool({"/usr/bin/ssh-add", "-l"}).out, HasSubstr("(ECDSA-CERT)"));
  QoResult status = Dev({"ssh-agent", "status"});
  EXPECT_THAT(status.out, HasSubstr("upstream   " + upstream->socket() + " (does not answer: "));
  QoResult doctor = Dev({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("warn  upstream"));
}

// Runs the command on a terminal without --no-input, so qo asks for what the flags leave open: the
// lifetime where there is a choice, then the reason.
TEST_F(SshCertTest, TheFormOffersThePrincipalsSteps) {
  Principal("open/range", {{"lifetime", {{"min", "1h"}, {"max", "12h"}, {"default", "30m"}}}});
  Principal("open/short", {{"lifetime", {{"min", "10m"}, {"max", "45m"}}}});
  // With minimum equal to maximum there is nothing to choose, and the form goes straight to the
  // reason.
  Principal("open/point", {{"lifetime", {{"min", "1h"}, {"max", "1h"}}}});
  struct Case {
    std::string path;
    std::vector<std::string> flags;
    std::string choices;  // the numbered lines; empty: only the reason is asked
    // What is typed at the choice. Empty takes the selected line: 10m for open/short, hence 600
    // seconds.
    std::string pick;
    int64_t seconds;
  };
  // The steps begin at the principal's minimum and end at its maximum, whether or not that is a
  // round step, as 45m is after 30m. For open/range the default of 30m lies under the minimum, so
  // 1h is preselected.
  const std::vector<Case> cases = {
      {"open/range", {}, "  1) 1h  (selected)\n  2) 2h\n  3) 4h\n  4) 8h\n  5) 12h\n", "2", 7200},
      {"open/short", {}, "  1) 10m  (selected)\n  2) 15m\n  3) 30m\n  4) 45m\n", "", 600},
      {"open/point", {}, "", "", 3600},
      {"open/range", {"--duration", "2h"}, "", "", 7200},
  };
  for (const Case& c : cases) {
    // The flags are either empty or a name and its value, so flags[1] is the duration.
    SCOPED_TRACE(c.path + " " + (c.flags.empty() ? "" : c.flags[1]));
    std::vector<std::string> args = {"ssh-agent", "cert", Ref(c.path), "--force"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = PtyRun::Develop(args, Env());
    if (!c.choices.empty()) {
      ASSERT_TRUE(run->WaitFor("Choose 1-")) << run->Screen();
      // The "?" and newline tie the list to the end of the question, so an extra first choice
      // would fail the match.
      EXPECT_THAT(run->Screen(), HasSubstr("?\n" + c.choices));
      run->Type(c.pick);
    }
    ASSERT_TRUE(run->WaitFor("Leave it empty to give none.")) << run->Screen();
    run->Type("because");
    EXPECT_EQ(run->Wait(), 0) << run->Screen();
    if (c.choices.empty()) {
      // Checked after the command has ended, when a prompt that came late would be on the screen
      // as well.
      EXPECT_THAT(run->Screen(), ::testing::Not(HasSubstr("Choose 1-")));
    }
    json call = fake_.Calls(kMint).back();
    EXPECT_EQ(call["request"]["base"]["options"]["justification"], "because");
    EXPECT_EQ(WindowOf(call), c.seconds);
  }
}

// With --no-wait the requesting command leaves before the approval, so the watch has to fetch the
// certificate and hand it to the agent.
TEST_F(SshCertTest, ARequestLeftPendingIsWatchedToItsCertificate) {
  Principal("demo/dev", {{"lifetime", "8h"}, {"gated", true}});
  QoResult pending = Cert({Ref("demo/dev"), "--no-input", "--no-wait"});
  EXPECT_EQ(pending.code, 75) << pending.err;
  ASSERT_THAT(pending.out, MatchesRegex("[A-Za-z0-9_-]+\n"));
  // Drops the newline that the match above has made sure of.
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  EXPECT_EQ(fake_.Calls(kMint).back()["ticket"], id);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  // The id may begin with a dash, as the pattern above allows, so -- keeps it from being read as a
  // flag.
  QoResult watched = Dev({"vault", "ticket", "watch", "--", id}, {{"TZ", "UTC"}});
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_THAT(watched.out, MatchesRegex("The qo agent serves a certificate from [^\n]+/demo/dev "
                                        "until [^\n]+\\.\nIt logs in as dev@example.test\\.\n"));
  EXPECT_THAT(Tool({"/usr/bin/ssh-add", "-l"}).out, HasSubstr("(ECDSA-CERT)"));
}

}  // namespace
}  // namespace qo::testing
