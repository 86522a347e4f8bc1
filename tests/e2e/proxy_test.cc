// The daemon's proxy spoken to with curl on its socket: what it refuses
// before any sign-in, and, for a signed-in account, what it forwards to the
// fake (checked in the fake's log) and how it relays the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kListOrgs =
    "/quellora.orgsvc.v1.OrgService/ListOrganizations";
constexpr std::string_view kCreateFolder =
    "/quellora.vaultbrowse.v1.VaultBrowseService/CreateFolder";
constexpr std::string_view kDaemon = "/dadovizorevorire.qodaemon.v1.DaemonService/";

struct Answer {
  int curl = -1;  // curl's exit code
  int status = 0;
  std::string body;
  std::string headers;  // the header block as received
  std::string err;
};

// One line per header name, lower case.
std::vector<std::string> HeaderValues(const std::string& block,
                                      const std::string& lower_name) {
  std::vector<std::string> values;
  std::istringstream lines(block);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    if (name != lower_name) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    values.push_back(value);
  }
  return values;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) { return Dev(args); });
  }
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  QoResult Dev(std::vector<std::string> args) {
    return RunQoDevelop(args, {{"HOME", home_.path()}, {"USER", "dev"}});
  }

  std::string Socket() const {
    return home_.Join(".local/state/qo/run/qo.sock");
  }
  std::string DaemonLog() const {
    return ReadFile(home_.Join(".local/state/qo/daemon.log"));
  }

  // curl on the daemon's socket, as the account that runs qo; `body` is
  // sent from a file.
  Answer Curl(const std::string& method, std::string_view path,
              const std::vector<std::pair<std::string, std::string>>& headers,
              const std::string& body = "") {
    const std::string in = home_.Join("curl.in");
    {
      std::ofstream f(in, std::ios::binary | std::ios::trunc);
      f << body;
    }
    const std::string out = home_.Join("curl.out");
    const std::string head = home_.Join("curl.head");
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--unix-socket",
                                     Socket(), "-X", method, "-o", out, "-D",
                                     head, "-w", "%{http_code}"};
    for (const auto& [name, value] : headers) {
      argv.push_back("-H");
      argv.push_back(name + ": " + value);
    }
    if (method == "POST") {
      argv.push_back("--data-binary");
      argv.push_back("@" + in);
    }
    argv.push_back("http://qo-daemon" + std::string(path));
    QoResult r = RunArgv(AsQoUser(argv), {});
    Answer a;
    a.curl = r.code;
    a.status = std::atoi(r.out.c_str());
    a.body = ReadFile(out);
    a.headers = ReadFile(head);
    a.err = r.err;
    return a;
  }

  Answer Post(std::string_view path, const std::string& type,
              const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.insert(headers.begin(), {"Content-Type", type});
    return Curl("POST", path, headers, body);
  }

  void SignIn() {
    QoResult login = Dev({"auth", "login", "--device-code", "--env", "local"});
    ASSERT_EQ(login.code, 0) << login.err;
  }

  FakeService fake_;
  TempDir home_;
};

// The connect error of a JSON body: {code, message}.
nlohmann::json ErrorOf(const Answer& a) {
  return nlohmann::json::parse(a.body, nullptr, false);
}

TEST_F(ProxyTest, BeforeAnySignIn) {
  // The account listing starts the daemon; it has no account.
  QoResult list = Dev({"auth", "list", "--output", "json"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "[]\n");

  Answer accounts = Curl(
      "GET",
      std::string(kDaemon) + "ListAccounts?connect=v1&encoding=json&message=%7B%7D",
      {});
  EXPECT_EQ(accounts.status, 200) << accounts.body;
  EXPECT_EQ(accounts.body, "{}");

  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string code, message;
  } cases[] = {
      {"POST", std::string(kListOrgs), 400, "failed_precondition",
       "no account is linked in local: run qo auth login --env local"},
      {"GET", std::string(kListOrgs), 501, "unimplemented",
       "the daemon does not forward GET "
       "/quellora.orgsvc.v1.OrgService/ListOrganizations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = c.method == "POST"
                   ? Post(c.path, "application/proto", "", {{"QO-Env", "local"}})
                   : Curl("GET", c.path, {{"QO-Env", "local"}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(ErrorOf(a)["code"], c.code) << a.body;
    EXPECT_EQ(ErrorOf(a)["message"], c.message) << a.body;
  }
  Answer unlisted = Post("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret",
                         "application/proto", "", {{"QO-Env", "local"}});
  EXPECT_EQ(unlisted.status, 404);
  EXPECT_EQ(unlisted.body, "404 page not found\n");
  EXPECT_TRUE(fake_.Calls(std::string(kListOrgs)).empty());
}

TEST_F(ProxyTest, ForwardsWithTheAccountsCredentialsOnly) {
  SignIn();
  // The sign-in's own org trust check lists the orgs too.
  const size_t before = fake_.Calls(std::string(kListOrgs)).size();
  Answer a = Post(kListOrgs, "application/json", "{}",
                  {{"QO-Env", "local"},
                   {"QO-Account", "dev@example.test"},
                   {"Authorization", "Bearer the-callers-own"},
                   {"Cookie", "session=caller"},
                   {"X-Caller", "1"},
                   {"Connect-Protocol-Version", "1"},
                   {"Connect-Timeout-Ms", "15000"}});
  ASSERT_EQ(a.status, 200) << a.body << a.err;
  EXPECT_THAT(a.body, HasSubstr("qor:d:org:o7"));

  nlohmann::json calls = fake_.Calls(std::string(kListOrgs));
  ASSERT_EQ(calls.size(), before + 1) << calls;
  const nlohmann::json& call = calls.back();
  EXPECT_EQ(call["verdict"], "ok") << call;
  EXPECT_EQ(call["subject"], "usr_dev");
  const nlohmann::json& h = call["headers"];
  ASSERT_TRUE(h.contains("authorization")) << h;
  EXPECT_THAT(h["authorization"][0].get<std::string>(), StartsWith("Bearer qost_"));
  EXPECT_EQ(h["content-type"], nlohmann::json::array({"application/json"}));
  EXPECT_EQ(h["connect-protocol-version"], nlohmann::json::array({"1"}));
  EXPECT_EQ(h["connect-timeout-ms"], nlohmann::json::array({"15000"}));
  for (const char* name : {"cookie", "qo-account", "qo-env", "x-caller"}) {
    EXPECT_FALSE(h.contains(name)) << name << " reached the server: " << h;
  }

  // The body limit: 1 MiB travels, one byte more does not. Blanks keep the
  // JSON valid.
  const size_t kMiB = 1 << 20;
  Answer whole = Post(kListOrgs, "application/json",
                      "{" + std::string(kMiB - 2, ' ') + "}", {{"QO-Env", "local"}});
  EXPECT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_EQ(fake_.Calls(std::string(kListOrgs)).size(), before + 2);
  Answer over = Post(kListOrgs, "application/json",
                     "{" + std::string(kMiB - 1, ' ') + "}", {{"QO-Env", "local"}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(ErrorOf(over)["code"], "resource_exhausted");
  EXPECT_EQ(ErrorOf(over)["message"],
            "the call is larger than the daemon forwards (1 MiB)");
  Answer charset = Post(kListOrgs, "application/json; charset=utf-8", "{}",
                        {{"QO-Env", "local"}});
  EXPECT_EQ(charset.status, 400);
  EXPECT_EQ(ErrorOf(charset)["code"], "invalid_argument");
  EXPECT_EQ(ErrorOf(charset)["message"],
            "the daemon forwards unary Connect calls only, not "
            "\"application/json; charset=utf-8\"");
  EXPECT_EQ(fake_.Calls(std::string(kListOrgs)).size(), before + 2);

  // A write is logged once, a read never.
  Answer folder = Post(kCreateFolder, "application/json",
                       R"({"base":{"vaultId":"7HdeF3kQm9WxLp2Z","label":"new"}})",
                       {{"QO-Env", "local"}});
  EXPECT_EQ(folder.status, 200) << folder.body;
  std::string log = DaemonLog();
  size_t first = log.find("forwarding a vault write");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("forwarding a vault write", first + 1), std::string::npos);
  std::string line = log.substr(first, log.find('\n', first) - first);
  EXPECT_THAT(line, HasSubstr(std::string(kCreateFolder)));
  EXPECT_THAT(line, HasSubstr("account_id"));
}

TEST_F(ProxyTest, RelaysTheAnswerAsTheServerGaveIt) {
  SignIn();
  // Extra answer headers: the cookie and the length (which the fake's
  // answers carry, as the direct call shows) stay behind, both values of a
  // repeated header arrive in order.
  const nlohmann::json extra = {
      {"path", kListOrgs},
      {"count", 2},
      {"headers", nlohmann::json::array({
                      nlohmann::json::array({"Set-Cookie", "a=b"}),
                      nlohmann::json::array({"X-Fake", "one"}),
                      nlohmann::json::array({"X-Fake", "two"}),
                  })}};
  fake_.Control("POST", "/answer", extra);
  fake_.Control("POST", "/auth", {{"check", false}});
  QoResult direct = RunArgv(
      {"/usr/bin/curl", "-sS", "-o", "/dev/null", "-D", "-", "--cacert",
       fake_.ca_file(), "-H", "Content-Type: application/proto",
       "--data-binary", "", fake_.url() + std::string(kListOrgs)},
      {});
  ASSERT_EQ(direct.code, 0) << direct.err;
  EXPECT_EQ(HeaderValues(direct.out, "set-cookie").size(), 1u) << direct.out;
  EXPECT_EQ(HeaderValues(direct.out, "content-length").size(), 1u) << direct.out;
  fake_.Control("POST", "/auth", {{"check", true}});
  Answer a = Post(kListOrgs, "application/proto", "", {{"QO-Env", "local"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(HeaderValues(a.headers, "set-cookie").empty()) << a.headers;
  EXPECT_TRUE(HeaderValues(a.headers, "content-length").empty()) << a.headers;
  EXPECT_THAT(HeaderValues(a.headers, "x-fake"),
              ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(HeaderValues(a.headers, "content-type"),
            std::vector<std::string>{"application/proto"});

  // 401 twice: one retry with a fresh token, then the second 401 as it was.
  fake_.Control("POST", "/fail",
                {{"path", kListOrgs}, {"count", 2}, {"code", "unauthenticated"},
                 {"message", "the fake says no"}});
  size_t before = fake_.Calls(std::string(kListOrgs)).size();
  Answer refused = Post(kListOrgs, "application/json", "{}", {{"QO-Env", "local"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorOf(refused),
            nlohmann::json({{"code", "unauthenticated"}, {"message", "the fake says no"}}));
  EXPECT_EQ(fake_.Calls(std::string(kListOrgs)).size(), before + 2);

  // A connection reset in the middle of the body: curl sees a broken
  // transfer, never a whole (shorter) answer.
  fake_.Control("POST", "/answer", {{"path", kListOrgs}, {"cut_after", 10}});
  Answer cut = Post(kListOrgs, "application/json", "{}", {{"QO-Env", "local"}});
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.curl, 0) << "curl read a cut answer as whole: " << cut.body;
  EXPECT_LE(cut.body.size(), 10u);

  // The server gone: unavailable, naming it.
  fake_.Stop();
  Answer gone = Post(kListOrgs, "application/proto", "", {{"QO-Env", "local"}});
  EXPECT_EQ(gone.status, 503) << gone.body;
  EXPECT_EQ(ErrorOf(gone)["code"], "unavailable");
  EXPECT_THAT(ErrorOf(gone)["message"].get<std::string>(),
              StartsWith("calling " + fake_.url() + ": "));
}

}  // namespace
}  // namespace qo::testing
