// qo vault ssh against the local fake of the service: CAs, authorities and
// principals as the requests name them, certificates that ssh-keygen reads
// and verifies, the export forms that OpenSSH takes, and the refusals that
// send nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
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
constexpr const char* kOtherVault = "7HdeF3kQm9WxLp2Y";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";

class VaultSSHTest : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) {
    return std::string(kVault) + "/" + path;
  }
  std::string File(const std::string& name) { return home_.Join(name); }

  // A shell command line as the account that runs qo, in UTC.
  QoResult Shell(const std::string& line) {
    return RunArgv(AsQoUser({"/bin/sh", "-c", line}), {{"TZ", "UTC"}});
  }
  QoResult Keygen(const std::string& args) {
    return Shell("/usr/bin/ssh-keygen " + args);
  }
  void WriteText(const std::string& name, const std::string& text) {
    std::ofstream(File(name), std::ios::binary) << text;
    ::chmod(File(name).c_str(), 0644);
  }
  // An Ed25519 key pair of ssh-keygen's in File(name) and File(name).pub.
  void KeyPair(const std::string& name) {
    QoResult made = Keygen("-q -t ed25519 -N '' -C test -f " + File(name));
    ASSERT_EQ(made.code, 0) << made.err;
  }
  // Every vault-use call logged so far.
  size_t UseCalls() { return fake_.Calls(kUse + "*").size(); }
  nlohmann::json LastBase(const std::string& method) {
    nlohmann::json calls = fake_.Calls(kUse + method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? nlohmann::json() : calls.back()["request"]["base"];
  }
  // The seed with a second vault W of the same organisation.
  void AddOtherVault() {
    nlohmann::json seed = nlohmann::json::parse(
        ReadFile(std::string(QO_SOURCE_DIR) + "/tests/fakeservice/seed.json"));
    seed["vaults"].push_back({{"vault_id", kOtherVault},
                              {"label", "W"},
                              {"tree", nlohmann::json::array()}});
    seed["orgs"][0]["vaults"].push_back(kOtherVault);
    fake_.Control("POST", "/vault/seed", seed);
  }
};

int64_t UnixOf(const std::string& rfc3339) {
  std::tm tm{};
  ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return static_cast<int64_t>(::timegm(&tm));
}

// A loopback port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The login name of the account that runs qo: sshd runs as it, so it can
// admit only that account.
std::string QoUserName() {
  const passwd* pw = ::getpwuid(RunsAsOtherUser() ? kOtherUid : ::getuid());
  return pw != nullptr ? pw->pw_name : "";
}

// sshd in the foreground as the account that runs qo, on 127.0.0.1, logging
// to a file; stopped with the object. `home` names the test's folder in its
// environment, so the folder's watcher ends it should the test die first.
class Sshd {
 public:
  Sshd(const std::string& config, const std::string& log,
       const std::string& home)
      : log_(log) {
    std::vector<std::string> argv =
        AsQoUser({"/usr/sbin/sshd", "-D", "-e", "-f", config, "-E", log});
    std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    std::vector<char*> args = ExecArray(argv);
    std::vector<char*> envp = ExecArray(env);
    // The sessions' own noise (motd and the like) stays out of the test's
    // output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                                envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 100 && !Listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool Listening() const {
    return ReadFile(log_).find("Server listening") != std::string::npos;
  }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST_F(VaultSSHTest, CreatesNameWhatTheRequestsCarry) {
  QoResult ca = Dev({"vault", "ssh", "ca", "create", Ref("open/ca2")});
  ASSERT_EQ(ca.code, 0) << ca.err;
  EXPECT_EQ(ca.out, "Created " + Ref("open/ca2") + ".\n");
  nlohmann::json base = LastBase("CreateSSHCA");
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["common"]["name"], "ca2");
  EXPECT_TRUE(base["common"].contains("requestedParentNodeId"));
  EXPECT_EQ(base["algorithms"],
            nlohmann::json::array({"CA_ALGORITHM_ED25519"}));
  EXPECT_TRUE(base.contains("options")) << base.dump();

  ASSERT_EQ(Dev({"vault", "ssh", "ca", "create", Ref("open/ca3"), "--alg",
                 "ECDSA_P384"})
                .code,
            0);
  EXPECT_EQ(LastBase("CreateSSHCA")["algorithms"],
            nlohmann::json::array({"CA_ALGORITHM_ECDSA_P384"}));

  QoResult auth = Dev({"vault", "ssh", "authority", "create", Ref("open/auth"),
                       "--alg", "ecdsa-p256", "--output", "json"});
  ASSERT_EQ(auth.code, 0) << auth.err;
  nlohmann::json made = nlohmann::json::parse(auth.out);
  EXPECT_EQ(made["ref"], Ref("open/auth"));
  EXPECT_EQ(LastBase("CreateSSHAuthority")["algorithm"],
            "CA_ALGORITHM_ECDSA_P256");
  std::string auth_id = made["id"];

  // A user principal: a template name, the default key id and lifetime,
  // permits, source addresses, a forced command.
  QoResult user = Dev({"vault",
                       "ssh",
                       "principal",
                       "create",
                       Ref("open/dev"),
                       "--authority",
                       Ref("open/auth"),
                       "--user",
                       "{email}",
                       "--permit",
                       "pty",
                       "--permit",
                       "port-forwarding",
                       "--permit",
                       "pty",
                       "--source-address",
                       "10.0.0.0/8",
                       "--source-address",
                       "192.168.1.7/32",
                       "--force-command",
                       "uptime",
                       "--verify-required"});
  ASSERT_EQ(user.code, 0) << user.err;
  EXPECT_EQ(user.out, "Created " + Ref("open/dev") + ".\n");
  base = LastBase("CreateSSHPrincipal");
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["authorityId"], auth_id);
  EXPECT_FALSE(base.contains("host"));
  EXPECT_EQ(base["user"], nlohmann::json::parse(R"({
      "lifetime": {"fixed": {"value": "28800s"}},
      "keyId": {"perCertificate": {}},
      "name": {"template": {"parts": [{"variable": "REQUESTER_VARIABLE_EMAIL"}]}},
      "extensions": {"permitPortForwarding": true, "permitPty": true},
      "sourceAddresses": ["10.0.0.0/8", "192.168.1.7/32"],
      "forceCommand": "uptime",
      "verifyRequired": true})"));

  ASSERT_EQ(Dev({"vault", "ssh", "principal", "create", Ref("open/ci"),
                 "--authority", Ref("open/auth"), "--user", "dev-{user-id}-x",
                 "--key-id", "ci", "--lifetime", "90m"})
                .code,
            0);
  EXPECT_EQ(LastBase("CreateSSHPrincipal")["user"], nlohmann::json::parse(R"({
      "lifetime": {"fixed": {"value": "5400s"}},
      "keyId": {"fixed": "ci"},
      "name": {"template": {"parts": [{"text": "dev-"},
                                      {"variable": "REQUESTER_VARIABLE_USER_ID"},
                                      {"text": "-x"}]}},
      "extensions": {}})"));

  // A host principal reads no user-only option; zero lifetimes go as they are.
  ASSERT_EQ(
      Dev({"vault", "ssh", "principal", "create", Ref("open/web"),
           "--authority", Ref("open/auth"), "--host", "{web}.example.com",
           "--permit", "bogus", "--lifetime", "0s", "--key-id", "host-{email}"})
          .code,
      0);
  base = LastBase("CreateSSHPrincipal");
  EXPECT_FALSE(base.contains("user"));
  EXPECT_EQ(base["host"], nlohmann::json::parse(R"({
      "lifetime": {"fixed": {"value": "0s"}},
      "keyId": {"template": {"parts": [{"text": "host-"},
                                       {"variable": "REQUESTER_VARIABLE_EMAIL"}]}},
      "hostname": "{web}.example.com"})"));
  nlohmann::json records = fake_.Control("GET", "/ssh/records");
  std::vector<std::string> kinds;
  for (const auto& r : records) kinds.push_back(r["kind"]);
  EXPECT_THAT(kinds,
              ::testing::ElementsAre("ssh-ca", "ssh-ca", "ssh-authority",
                                     "ssh-user-principal", "ssh-user-principal",
                                     "ssh-host-principal"));
}

TEST_F(VaultSSHTest, RefusalsSendNothing) {
  AddOtherVault();
  fake_.Control("POST", "/ssh/authority", {{"path", Ref("open/auth")}});
  fake_.Control("POST", "/ssh/authority",
                {{"path", std::string(kOtherVault) + "/open/a"}});
  nlohmann::json two = fake_.Control(
      "POST", "/ssh/ca",
      {{"path", Ref("open/two")},
       {"algs", nlohmann::json::array({"ed25519", "ecdsa-p256"})}});
  std::string id0 = two["keys"][0]["key_id"], id1 = two["keys"][1]["key_id"];
  fake_.Control("POST", "/ssh/principal",
                {{"path", Ref("open/dev")},
                 {"authority", Ref("open/auth")},
                 {"user", "{email}"}});
  KeyPair("id");
  WriteText("junk.pub", "not a key\n");
  const std::string auth = Ref("open/auth");
  const std::string W = kOtherVault;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"ca", "create", Ref("open/x"), "--alg", "dsa"},
       "qo: --alg \"dsa\": want ed25519, ecdsa-p256, ecdsa-p384, ecdsa-p521, "
       "rsa-2048, "
       "rsa-3072, rsa-4096\n"},
      {{"authority", "create", Ref("open/x"), "--alg", "unspecified"},
       "qo: --alg \"unspecified\": want ed25519, ecdsa-p256, ecdsa-p384, "
       "ecdsa-p521, rsa-2048, "
       "rsa-3072, rsa-4096\n"},
      {{"ca", "create", Ref("open/auth")},
       "qo: " + Ref("open") + " already holds \"auth\"\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "u", "--host", "h"},
       "qo: name the principal with --user or --host, not both\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth},
       "qo: name the principal with --user or --host, not both\n"},
      {{"principal", "create", Ref("open/p"), "--user", "u"},
       "qo: --authority is required: the SSH authority whose key signs the "
       "certificates\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "u", "--lifetime", "8 hours"},
       "qo: --lifetime \"8 hours\": "},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "{name}"},
       "qo: {name} is not a variable: use {email} or {user-id}\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "a{email"},
       "qo: \"a{email\" opens { with no }\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "u", "--key-id", "{x}"},
       "qo: {x} is not a variable: use {email} or {user-id}\n"},
      {{"principal", "create", Ref("open/p"), "--authority", auth, "--user",
        "u", "--permit", "X11"},
       "qo: --permit \"X11\": want pty, agent-forwarding, port-forwarding, "
       "x11-forwarding or "
       "user-rc\n"},
      {{"principal", "create", Ref("open/p"), "--authority", Ref("open/two"),
        "--user", "u"},
       "qo: " + Ref("open/two") + " is a ssh-ca record, not a ssh-authority\n"},
      {{"principal", "create", Ref("open/p"), "--authority", Ref("open"),
        "--user", "u"},
       "qo: " + Ref("open") + " is a folder, not a ssh-authority\n"},
      {{"principal", "create", W + "/open/p", "--authority", auth, "--user",
        "u"},
       "qo: a principal goes in the vault of its authority\n"},
      {{"mint", Ref("open/two"), "--principal", "dev"},
       "qo: --pubkey is required: the public key file to certify\n"},
      {{"mint", Ref("open/two"), "--pubkey", File("none.pub"), "--principal",
        "dev"},
       "qo: reading the public key: "},
      {{"mint", Ref("open/two"), "--pubkey", File("junk.pub"), "--principal",
        "dev"},
       "qo: " + File("junk.pub") +
           " is not an SSH public key: parsing the key line: "},
      {{"mint", Ref("open/two"), "--pubkey", File("id.pub"), "--principal",
        "dev", "--validity", "0s"},
       "qo: --validity \"0s\": want a duration such as 8h\n"},
      {{"mint", Ref("open/two"), "--pubkey", File("id.pub"), "--principal",
        "dev", "--validity", "-1h"},
       "qo: --validity \"-1h\": want a duration such as 8h\n"},
      {{"mint", Ref("open/two"), "--pubkey", File("id.pub")},
       "qo: a certificate needs --principal\n"},
      {{"mint", Ref("open/two"), "--pubkey", File("id.pub"), "--principal",
        "dev"},
       "qo: " + Ref("open/two") + " holds 2 keys: pick one with --ca-key (" +
           id0 + ", " + id1 + ")\n"},
      {{"mint", Ref("open/two"), "--pubkey", File("id.pub"), "--principal",
        "dev", "--ca-key", "00ff"},
       "qo: " + Ref("open/two") + " holds no key 00ff. Its keys: " + id0 +
           ", " + id1 + "\n"},
      {{"mint", auth, "--pubkey", File("id.pub"), "--principal", "dev"},
       "qo: " + auth + " is a ssh-authority record, not a ssh-ca\n"},
      {{"export", auth, "--known-hosts", "--allowed-signers"},
       "qo: pick one of --authorized-keys, --known-hosts and "
       "--allowed-signers\n"},
      {{"export", Ref("open/dev")},
       "qo: " + Ref("open/dev") + " is not an SSH CA or authority\n"},
      {{"export", Ref("open")},
       "qo: " + Ref("open") + " is not an SSH CA or authority\n"},
  };
  size_t before = UseCalls();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vault", "ssh"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1) << c.err;
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_THAT(r.err, StartsWith(c.err));
    }
    EXPECT_EQ(r.out, "") << c.err;
  }
  EXPECT_EQ(UseCalls(), before);
}

TEST_F(VaultSSHTest, MintedCertificatesReadAndVerifyWithSSHKeygen) {
  nlohmann::json ca =
      fake_.Control("POST", "/ssh/ca", {{"path", Ref("open/ca")}});
  std::string ca_fp = ca["keys"][0]["fingerprint"];
  KeyPair("id");

  QoResult mint =
      Dev({"vault", "ssh", "mint", Ref("open/ca"), "--pubkey", File("id.pub"),
           "--principal", "dev", "--principal", "ops", "--key-id", "kid",
           "--out", File("id-cert.pub"), "--output", "json"});
  ASSERT_EQ(mint.code, 0) << mint.err;
  EXPECT_EQ(mint.out, "");
  EXPECT_EQ(mint.err,
            "Wrote the certificate to " + File("id-cert.pub") + ".\n");
  struct stat st {};
  ASSERT_EQ(::stat(File("id-cert.pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  nlohmann::json base = LastBase("MintSSHCert");
  std::string pub = ReadFile(File("id.pub"));
  EXPECT_EQ(base["publicKey"], pub.substr(0, pub.size() - 1));
  EXPECT_EQ(base["isUserCertificate"], true);
  EXPECT_EQ(base["keyId"], "kid");
  EXPECT_EQ(base["validPrincipals"], nlohmann::json::array({"dev", "ops"}));
  EXPECT_EQ(base["caKeyId"].get<std::string>().empty(), false);
  EXPECT_FALSE(base.contains("serial"));
  EXPECT_FALSE(base.contains("extensions"));
  int64_t after = UnixOf(base["validAfter"]);
  int64_t end = UnixOf(base["validBefore"]);
  EXPECT_EQ(end - after, 8 * 3600 + 5 * 60);
  EXPECT_NEAR(static_cast<double>(after),
              static_cast<double>(std::time(nullptr) - 300), 60.0);

  QoResult shown = Keygen("-L -f " + File("id-cert.pub"));
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(
      shown.out,
      HasSubstr("Type: ssh-ed25519-cert-v01@openssh.com user certificate"));
  EXPECT_THAT(shown.out, HasSubstr("Signing CA: ED25519 " + ca_fp));
  EXPECT_THAT(shown.out, HasSubstr("Key ID: \"kid\""));
  EXPECT_THAT(shown.out,
              MatchesRegex("(.|\n)*Principals: \n +dev\n +ops\n(.|\n)*"));
  char from[32], to[32];
  std::time_t a = after, b = end;
  std::strftime(from, sizeof from, "%Y-%m-%dT%H:%M:%S", std::gmtime(&a));
  std::strftime(to, sizeof to, "%Y-%m-%dT%H:%M:%S", std::gmtime(&b));
  EXPECT_THAT(shown.out,
              HasSubstr(std::string("Valid: from ") + from + " to " + to));

  // The bare export is the CA key that signed; as allowed_signers it
  // verifies a signature made with the certificate.
  QoResult bare = Dev({"vault", "ssh", "export", Ref("open/ca")});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_THAT(bare.out, MatchesRegex("ssh-ed25519 [A-Za-z0-9+/=]+\n"));
  WriteText("trusted", bare.out);
  QoResult fp = Keygen("-lf " + File("trusted"));
  EXPECT_THAT(fp.out, StartsWith("256 " + ca_fp + " ")) << fp.err;

  QoResult signers =
      Dev({"vault", "ssh", "export", Ref("open/ca"), "--allowed-signers"});
  ASSERT_EQ(signers.code, 0) << signers.err;
  EXPECT_EQ(signers.out, "* cert-authority " + bare.out);
  WriteText("allowed", signers.out);
  WriteText("data", "hello\n");
  QoResult sign =
      Keygen("-Y sign -f " + File("id-cert.pub") + " -n file " + File("data"));
  ASSERT_EQ(sign.code, 0) << sign.err;
  QoResult verify =
      Keygen("-Y verify -f " + File("allowed") + " -I ops -n file -s " +
             File("data.sig") + " < " + File("data"));
  EXPECT_EQ(verify.code, 0) << verify.err;
  EXPECT_THAT(
      verify.out,
      StartsWith("Good \"file\" signature for ops with ED25519-CERT key "));

  QoResult keys =
      Dev({"vault", "ssh", "export", Ref("open/ca"), "--authorized-keys"});
  EXPECT_EQ(keys.out, "cert-authority " + bare.out);
  WriteText("authorized", keys.out);
  EXPECT_THAT(Keygen("-lf " + File("authorized")).out,
              StartsWith("256 " + ca_fp + " "));

  QoResult hosts =
      Dev({"vault", "ssh", "export", Ref("open/ca"), "--known-hosts"});
  ASSERT_EQ(hosts.code, 0) << hosts.err;
  EXPECT_EQ(hosts.out, "@cert-authority * " + bare.out);
  WriteText("known", hosts.out);
  QoResult found = Keygen("-F 127.0.0.1 -f " + File("known"));
  EXPECT_THAT(found.out, HasSubstr("# Host 127.0.0.1 found: line 1 CA"))
      << found.err;

  QoResult json =
      Dev({"vault", "ssh", "export", Ref("open/ca"), "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(
      nlohmann::json::parse(json.out),
      nlohmann::json({{"lines", {bare.out.substr(0, bare.out.size() - 1)}}}));

  // Without --out: the line on standard output, or the JSON object.
  QoResult printed = Dev({"vault", "ssh", "mint", Ref("open/ca"), "--pubkey",
                          File("id.pub"), "--principal", "dev"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_THAT(
      printed.out,
      MatchesRegex("ssh-ed25519-cert-v01@openssh.com [A-Za-z0-9+/=]+\n"));
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(LastBase("MintSSHCert")["keyId"], nullptr);  // empty: not sent
  QoResult doc =
      Dev({"vault", "ssh", "mint", Ref("open/ca"), "--pubkey", File("id.pub"),
           "--principal", "dev", "--output", "json"});
  ASSERT_EQ(doc.code, 0) << doc.err;
  nlohmann::json got = nlohmann::json::parse(doc.out);
  EXPECT_EQ(got["authority_public_key"],
            bare.out.substr(0, bare.out.size() - 1));
  EXPECT_THAT(got["certificate"].get<std::string>(),
              StartsWith("ssh-ed25519-cert-v01@openssh.com "));
  EXPECT_THAT(doc.out, StartsWith("{\n  \"authority_public_key\": "));
}

TEST_F(VaultSSHTest, HostCertificatesAndTheKeyOfTwo) {
  nlohmann::json two = fake_.Control(
      "POST", "/ssh/ca",
      {{"path", Ref("open/two")},
       {"algs", nlohmann::json::array({"ed25519", "ecdsa-p256"})}});
  std::string second = two["keys"][1]["key_id"];
  QoResult made = Keygen("-q -t ecdsa -b 384 -N '' -C host -f " + File("host"));
  ASSERT_EQ(made.code, 0) << made.err;

  QoResult mint =
      Dev({"vault", "ssh", "mint", Ref("open/two"), "--host", "--pubkey",
           File("host.pub"), "--principal", "127.0.0.1", "--ca-key", second,
           "--validity", "90m", "--out", File("host-cert.pub")});
  ASSERT_EQ(mint.code, 0) << mint.err;
  EXPECT_EQ(LastBase("MintSSHCert")["isUserCertificate"],
            nullptr);  // false: not sent
  QoResult shown = Keygen("-L -f " + File("host-cert.pub"));
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(
      shown.out,
      HasSubstr(
          "Type: ecdsa-sha2-nistp384-cert-v01@openssh.com host certificate"));
  EXPECT_THAT(shown.out,
              HasSubstr("Signing CA: ECDSA " +
                        two["keys"][1]["fingerprint"].get<std::string>()));
  EXPECT_THAT(shown.out,
              MatchesRegex("(.|\n)*Principals: \n +127.0.0.1\n(.|\n)*"));

  // Both keys of the CA, one line each, in order.
  QoResult lines =
      Dev({"vault", "ssh", "export", Ref("open/two"), "--known-hosts"});
  ASSERT_EQ(lines.code, 0) << lines.err;
  EXPECT_THAT(lines.out,
              MatchesRegex(
                  "@cert-authority \\* ssh-ed25519 [A-Za-z0-9+/=]+\n"
                  "@cert-authority \\* ecdsa-sha2-nistp256 [A-Za-z0-9+/=]+\n"));
}

TEST_F(VaultSSHTest, AMintThatWaitsPrintsThroughTheTicketCommands) {
  fake_.Control("POST", "/ssh/ca", {{"path", Ref("ssh/ca")}, {"gated", true}});
  KeyPair("id");
  QoResult pending = Dev({"vault", "ssh", "mint", Ref("ssh/ca"), "--pubkey",
                          File("id.pub"), "--principal", "dev", "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  std::string id = pending.out.substr(0, pending.out.find('\n'));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_THAT(
      watch.out,
      MatchesRegex("ssh-ed25519-cert-v01@openssh.com [A-Za-z0-9+/=]+\n"));
  WriteText("cert.pub", watch.out);
  EXPECT_THAT(Keygen("-L -f " + File("cert.pub")).out,
              HasSubstr("user certificate"));

  // A release that is no certificate is an error, not an empty success.
  fake_.Control("POST", "/ssh/mint", {{"mode", "garbage"}});
  QoResult bad = Dev({"vault", "ssh", "mint", Ref("ssh/ca"), "--pubkey",
                      File("id.pub"), "--principal", "dev", "--no-wait"});
  ASSERT_EQ(bad.code, 75) << bad.err;
  id = bad.out.substr(0, bad.out.find('\n'));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  watch = Dev({"vault", "ticket", "watch", "--", id});
  EXPECT_EQ(watch.code, 1);
  EXPECT_THAT(watch.err, HasSubstr("decoding the certificate: "));
}

TEST_F(VaultSSHTest, ExportOfRecordsWithoutSSHKeys) {
  // No key: no lines (JSON null).
  fake_.Control("POST", "/records",
                {{"path", Ref("open/empty")},
                 {"kind", "ssh-ca"},
                 {"materials", nlohmann::json::array()}});
  QoResult none = Dev({"vault", "ssh", "export", Ref("open/empty")});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  QoResult null =
      Dev({"vault", "ssh", "export", Ref("open/empty"), "--output", "json"});
  ASSERT_EQ(null.code, 0) << null.err;
  EXPECT_EQ(nlohmann::json::parse(null.out),
            nlohmann::json({{"lines", nullptr}}));

  // A key SSH has no form for names the record and the key.
  nlohmann::json pq = {
      {"name", "k"},
      {"keyId", "AQI="},
      {"form",
       {{"privateKey",
         {{"spec",
           {{"signature", {{"mldsa", {{"v65", nlohmann::json::object()}}}}}}},
          {"publicKey", std::string(2603, 'A') + "="}}}}}};
  fake_.Control("POST", "/records",
                {{"path", Ref("open/pq")},
                 {"kind", "ssh-authority"},
                 {"materials", nlohmann::json::array({pq})}});
  QoResult bad = Dev({"vault", "ssh", "export", Ref("open/pq")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err,
              StartsWith("qo: " + Ref("open/pq") +
                         ": key 0102: unsupported key type for ssh export: "));
  EXPECT_EQ(bad.out, "");

  // A record the service has not attested yet holds no key to trust.
  fake_.Control(
      "POST", "/records",
      {{"path", Ref("open/new")}, {"kind", "ssh-ca"}, {"attested", false}});
  QoResult fresh = Dev({"vault", "ssh", "export", Ref("open/new")});
  EXPECT_EQ(fresh.code, 1);
  EXPECT_EQ(fresh.err,
            "qo: " + Ref("open/new") + ": the record is not attested yet\n");
}

TEST_F(VaultSSHTest, ARealSshdTrustsTheExportedLines) {
  nlohmann::json ca =
      fake_.Control("POST", "/ssh/ca", {{"path", Ref("open/ca")}});
  fake_.Control("POST", "/ssh/ca", {{"path", Ref("open/other")}});
  std::string ca_fp = ca["keys"][0]["fingerprint"];
  std::string user = QoUserName();
  ASSERT_FALSE(user.empty());
  KeyPair("id");
  QoResult made = Keygen("-q -t ecdsa -N '' -C '' -f " + File("host"));
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_EQ(Dev({"vault", "ssh", "mint", Ref("open/ca"), "--host", "--pubkey",
                 File("host.pub"), "--principal", "127.0.0.1", "--out",
                 File("host-cert.pub")})
                .code,
            0);
  ASSERT_EQ(
      Dev({"vault", "ssh", "mint", Ref("open/ca"), "--pubkey", File("id.pub"),
           "--principal", user, "--out", File("id-cert.pub")})
          .code,
      0);
  auto exported = [&](const std::string& ref, const std::string& flag,
                      const std::string& name) {
    std::vector<std::string> args = {"vault", "ssh", "export", Ref(ref)};
    if (!flag.empty()) args.push_back(flag);
    QoResult r = Dev(args);
    ASSERT_EQ(r.code, 0) << r.err;
    WriteText(name, r.out);
  };
  exported("open/ca", "", "trusted");
  exported("open/ca", "--authorized-keys", "authorized");
  exported("open/ca", "--known-hosts", "known");
  exported("open/other", "--known-hosts", "other_known");

  // The host certificate under the known_hosts line, then a login by the
  // user certificate through TrustedUserCAKeys, then through
  // cert-authority lines of an AuthorizedKeysFile.
  struct Case {
    std::string name, trust, known;
    bool in;
  } cases[] = {
      {"trusted-ca-keys",
       "TrustedUserCAKeys " + File("trusted") + "\nAuthorizedKeysFile none",
       "known", true},
      {"authorized-keys", "AuthorizedKeysFile " + File("authorized"), "known",
       true},
      {"another-ca's-host-line", "TrustedUserCAKeys " + File("trusted"),
       "other_known", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    ASSERT_GT(port, 0);
    WriteText(
        c.name + ".conf",
        "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
            File("host") + "\nHostCertificate " + File("host-cert.pub") + "\n" +
            c.trust +
            "\nPidFile none\nStrictModes no\nUsePAM yes\nLogLevel VERBOSE\n");
    Sshd sshd(File(c.name + ".conf"), File(c.name + ".log"), home_.path());
    ASSERT_TRUE(sshd.Listening()) << sshd.Log();
    QoResult ssh =
        Shell("/usr/bin/ssh -v -F none -p " + std::to_string(port) +
              " -o IdentityAgent=none -o IdentitiesOnly=yes -i " + File("id") +
              " -o BatchMode=yes -o StrictHostKeyChecking=yes -o "
              "UserKnownHostsFile=" +
              File(c.known) + " " + user + "@127.0.0.1 true");
    if (c.in) {
      EXPECT_THAT(
          ssh.err,
          HasSubstr("is known and matches the ECDSA-CERT host certificate."));
      EXPECT_THAT(ssh.err, HasSubstr("Authenticated to 127.0.0.1"));
      for (int i = 0; i < 100 && sshd.Log().find("Accepted publickey") ==
                                     std::string::npos;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::string log = sshd.Log();
      EXPECT_THAT(log, HasSubstr("Accepted publickey for " + user +
                                 " from 127.0.0.1 port "));
      EXPECT_THAT(log, HasSubstr(" ssh2: ED25519-CERT SHA256:"));
      EXPECT_THAT(log, HasSubstr(" CA ED25519 " + ca_fp));
    } else {
      EXPECT_EQ(ssh.code, 255);
      EXPECT_THAT(ssh.err, HasSubstr("Host key verification failed."));
      EXPECT_THAT(sshd.Log(), ::testing::Not(HasSubstr("Accepted publickey")));
    }
  }
}

}  // namespace
}  // namespace qo::testing
