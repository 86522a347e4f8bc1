// The app-version client against a stub server on 127.0.0.1, and the
// background checker on a scripted clock.
#include "daemon/versioncheck/versioncheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "frame/http.h"
#include "frame/versiongate.h"
#include "quellora/appversion/v1/check_version_result.pb.h"

namespace qo::versioncheck {
namespace {

namespace av = ::quellora::appversion::v1;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A one-request-per-connection HTTP/1.1 responder on 127.0.0.1 that records
// what it was sent and answers with a fixed status, type and body.
class Stub {
 public:
  struct Seen {
    std::string method, target, content_type, body;
  };

  Stub(int status, std::string content_type, std::string body)
      : status_(status),
        content_type_(std::move(content_type)),
        body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Stub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (true) {
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          Parse(data.substr(0, head_end));
          want = head_end + 4 + length_;
        }
      }
      if (head_end != std::string::npos && data.size() >= want) break;
      ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      if (head_end != std::string::npos) {
        seen_.body = data.substr(head_end + 4, length_);
      }
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                         " X\r\nContent-Type: " + content_type_ +
                         "\r\nContent-Length: " +
                         std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n" + body_;
    size_t off = 0;
    while (off < answer.size()) {
      ssize_t n = ::write(conn, answer.data() + off, answer.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(conn);
  }
  void Parse(const std::string& head) {
    std::lock_guard lock(mu_);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    seen_.method = first.substr(0, sp1);
    seen_.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      size_t start = pos + 2;
      size_t end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos
                                                ? std::string::npos
                                                : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        for (char& c : name) c = static_cast<char>(std::tolower(c));
        if (name == "content-type") seen_.content_type = value;
        if (name == "content-length") length_ = std::stoul(value);
      }
      pos = end;
    }
  }

  int status_;
  std::string content_type_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  size_t length_ = 0;
  std::mutex mu_;
  Seen seen_;
  std::thread thread_;
};

std::shared_ptr<http::RequestSender> PlainClient() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  auto client = http::Client::New({});
  EXPECT_TRUE(client) << client.error().Text();
  return *client;
}

std::string BaseUrl(const Stub& stub) {
  return "http://127.0.0.1:" + std::to_string(stub.port()) + "///";
}

TEST(Ask, PostsTheRequestAndTrimsTheAnswer) {
  GetVersionRequirementsResponse response;
  response.set_min_version(" v0.3.0\n");
  response.set_latest_version("\tv0.4.0 ");
  Stub stub(200, "application/proto", response.SerializeAsString());
  Result<Answer> answer =
      Ask(Context::Background(), PlainClient(), BaseUrl(stub), 5);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->min, "v0.3.0");
  EXPECT_EQ(answer->latest, "v0.4.0");
  EXPECT_EQ(answer->checked_at, Time{});

  Stub::Seen seen = stub.seen();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target,
            "/quellora.appversion.v1.AppVersionService/GetVersionRequirements");
  EXPECT_EQ(seen.content_type, "application/proto");
  GetVersionRequirementsRequest request;
  ASSERT_TRUE(request.ParseFromString(seen.body));
  EXPECT_EQ(request.platform(), av::PLATFORM_LINUX);

  AppVersionClient client(PlainClient(), BaseUrl(stub));
  EXPECT_EQ(client.url(),
            "http://127.0.0.1:" + std::to_string(stub.port()) +
                "/quellora.appversion.v1.AppVersionService/"
                "GetVersionRequirements");
}

TEST(Ask, AnEmptyAnswerGivesEmptyVersions) {
  Stub stub(200, "application/proto", "");
  Result<Answer> answer =
      Ask(Context::Background(), PlainClient(), BaseUrl(stub), 5);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->min, "");
  EXPECT_EQ(answer->latest, "");
}

std::string ResultValue(av::VersionStatus status) {
  av::CheckVersionResult result;
  result.set_status(status);
  result.set_min_version("v0.3.0");
  result.set_latest_version("v0.4.0");
  return Base64Encode(result.SerializeAsString(), Base64Alphabet::kStandard,
                      /*pad=*/false);
}

std::string ErrorBody(av::VersionStatus status) {
  return R"({"code":"failed_precondition","message":"too old","details":[)"
         R"({"type":"quellora.appversion.v1.CheckVersionResult","value":"//8"},)"
         R"({"type":"quellora.appversion.v1.CheckVersionResult","value":")" +
         ResultValue(status) + R"("}]})";
}

TEST(Ask, TheServersRefusalReachesTheUserAsItself) {
  Stub stub(400, "application/json",
            ErrorBody(av::VERSION_STATUS_UPDATE_REQUIRED));
  Result<Answer> answer =
      Ask(Context::Background(), PlainClient(), BaseUrl(stub), 5);
  ASSERT_FALSE(answer);
  const Error& err = answer.error();
  EXPECT_EQ(CodeOf(err), Code::kFailedPrecondition);
  EXPECT_TRUE(rpc::FromServer(err));
  const rpc::ErrorInfo* info = rpc::Info(err);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->details.size(), 2u);

  Status seen = frame::VersionRefusal(Fail(Wrap(err, "listing vaults")));
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().RpcMessage(), "too old");
  EXPECT_EQ(seen.error().Text(), "failed_precondition: too old");
}

TEST(Ask, AnotherVerdictLeavesTheErrorAsItIs) {
  Stub stub(400, "application/json",
            ErrorBody(av::VERSION_STATUS_UPDATE_AVAILABLE));
  Result<Answer> answer =
      Ask(Context::Background(), PlainClient(), BaseUrl(stub), 5);
  ASSERT_FALSE(answer);
  Error wrapped = Wrap(answer.error(), "listing vaults");
  Status seen = frame::VersionRefusal(Fail(wrapped));
  ASSERT_FALSE(seen);
  EXPECT_TRUE(seen.error().SameAs(wrapped));
}

// A checker on a scripted clock: every wait moves the time on by its
// duration, and the run ends after a given number of waits.
struct Script {
  std::filesystem::path dir;
  Time start = *ParseRFC3339("2026-03-01T00:00:00Z");
  Time now = start;
  std::vector<Duration> waits;
  size_t max_waits = 100;
  std::vector<std::pair<std::string, Duration>> asked;  // env, time since start
  std::function<Result<Answer>(const std::string&)> answer;
  std::vector<std::string> envs = {"prod", "stg"};
  std::shared_ptr<StringWriter> log_out = std::make_shared<StringWriter>();
  bool question_deadline_ok = true;
  std::function<void(size_t)> on_wait;  // called with the wait's number
  std::string file;                     // the answers file when set

  Script() {
    dir = std::filesystem::temp_directory_path() /
          ("qo-versioncheck-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++));
    std::filesystem::create_directories(dir);
    answer = [](const std::string& env) -> Result<Answer> {
      return Answer{"v0.1.0", "v0.4.0-" + env, {}};
    };
  }
  ~Script() { std::filesystem::remove_all(dir); }
  std::string path() const {
    return file.empty() ? (dir / "version-check.json").string() : file;
  }

  void Run() {
    Checker checker;
    checker.path = path();
    checker.envs = [this] { return envs; };
    checker.ask = [this](const Context& ctx,
                         const std::string& env) -> Result<Answer> {
      std::optional<SteadyTime> deadline = ctx.Deadline();
      if (!deadline ||
          *deadline > std::chrono::steady_clock::now() + std::chrono::seconds(30)) {
        question_deadline_ok = false;
      }
      asked.emplace_back(env, now - start);
      return answer(env);
    };
    checker.now = [this] { return now; };
    auto [ctx, cancel] = WithCancel(Context::Background());
    checker.after = [this, cancel](const Context&, Duration d) -> Status {
      waits.push_back(d);
      now += d;
      if (on_wait) on_wait(waits.size());
      if (waits.size() >= max_waits) {
        cancel();
        return Fail(Error::From(kErrCanceled));
      }
      return Ok();
    };
    checker.jitter = [](Duration d) { return d / 2; };
    checker.log = logging::NewCLI(log_out, logging::Level::kDebug);
    checker.Run(ctx);
  }
  inline static int counter = 0;
};

TEST(Checker, AsksAfterTheFirstJitterThenEveryDayAndAHalfHour) {
  Script s;
  s.max_waits = 30;
  s.Run();
  ASSERT_GE(s.waits.size(), 2u);
  EXPECT_EQ(s.waits[0], std::chrono::seconds(150));
  EXPECT_EQ(s.waits[1], hours(1));  // at most an hour between rounds
  Duration first = std::chrono::seconds(150);
  Duration second = first + hours(24) + minutes(30);
  EXPECT_THAT(s.asked, ElementsAre(std::pair{std::string("prod"), first},
                                   std::pair{std::string("stg"), first},
                                   std::pair{std::string("prod"), second},
                                   std::pair{std::string("stg"), second}));
  EXPECT_TRUE(s.question_deadline_ok);

  Answers stored = Load(s.path());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["stg"].latest, "v0.4.0-stg");
  EXPECT_EQ(stored["stg"].checked_at, s.start + second);
  struct stat st;
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(Checker, AFailureKeepsTheAnswersAndHoldsEveryQuestion) {
  Script s;
  Answers old{{"prod", {"v0.1.0", "v0.2.0", s.start - hours(48)}}};
  ASSERT_TRUE(Save(s.path(), old));
  int prod_calls = 0;
  s.answer = [&prod_calls](const std::string& env) -> Result<Answer> {
    if (env == "prod" && prod_calls++ == 0) {
      return Fail(Errorf("no route to {}", env));
    }
    return Answer{"v0.1.0", "v0.3.0-" + env, {}};
  };
  s.max_waits = 40;
  s.Run();
  Duration first = std::chrono::seconds(150);
  Duration again = first + hours(24) + minutes(30);
  // The round went on after prod failed; then nothing until the hold ended.
  EXPECT_THAT(s.asked, ElementsAre(std::pair{std::string("prod"), first},
                                   std::pair{std::string("stg"), first},
                                   std::pair{std::string("prod"), again},
                                   std::pair{std::string("stg"), again}));
  std::string log = s.log_out->str();
  size_t failed = log.find("INFO\tthe version check failed: the last answer "
                           "stays");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_EQ(log.find("the version check failed", failed + 10),
            std::string::npos);
  EXPECT_THAT(log, HasSubstr("no route to prod"));
  EXPECT_THAT(log, HasSubstr("\"env\": \"prod\""));
  EXPECT_EQ(Load(s.path())["prod"].latest, "v0.3.0-prod");
}

TEST(Checker, AFailedRoundKeepsTheOldAnswerOfTheFailedEnvironment) {
  Script s;
  Answers old{{"prod", {"v0.1.0", "v0.2.0", s.start - hours(48)}}};
  ASSERT_TRUE(Save(s.path(), old));
  s.answer = [](const std::string& env) -> Result<Answer> {
    if (env == "prod") return Fail(Errorf("unavailable"));
    return Answer{"v0.1.0", "v0.3.0", {}};
  };
  s.max_waits = 3;
  s.Run();
  Answers stored = Load(s.path());
  EXPECT_EQ(stored["prod"], old["prod"]);
  EXPECT_EQ(stored["stg"].latest, "v0.3.0");
  EXPECT_EQ(stored["stg"].checked_at, s.start + std::chrono::seconds(150));
  EXPECT_THAT(s.log_out->str(),
              HasSubstr("DEBUG\tversion checked\t{\"env\": \"stg\", "
                        "\"min_version\": \"v0.1.0\", \"latest_version\": "
                        "\"v0.3.0\"}"));
}

TEST(Checker, AnEntryWrittenBetweenRoundsSurvivesTheNextSave) {
  Script s;
  s.envs = {"prod"};
  s.max_waits = 30;
  s.on_wait = [&s](size_t n) {
    if (n != 5) return;
    Answers now = Load(s.path());
    now["dev"] = {"", "v9.9.9", s.start};
    ASSERT_TRUE(Save(s.path(), now));
  };
  s.Run();
  ASSERT_EQ(s.asked.size(), 2u);
  Answers stored = Load(s.path());
  EXPECT_EQ(stored["dev"].latest, "v9.9.9");
  EXPECT_EQ(stored["prod"].checked_at, s.start + s.asked[1].second);
}

TEST(Checker, AStateFolderReplacedByAFileFailsTheCheckAndHolds) {
  Script s;
  std::filesystem::path state = s.dir / "state";
  std::ofstream(state) << "not a folder";
  s.file = (state / "version-check.json").string();
  s.max_waits = 20;
  s.Run();
  Duration first = std::chrono::seconds(150);
  // Both asked once; the failed saves hold every question for the day.
  EXPECT_THAT(s.asked, ElementsAre(std::pair{std::string("prod"), first},
                                   std::pair{std::string("stg"), first}));
  std::string log = s.log_out->str();
  EXPECT_THAT(log, HasSubstr("the version check failed: the last answer "
                             "stays"));
  EXPECT_THAT(log, HasSubstr("not a directory"));
  EXPECT_EQ(log.find("version checked\t"), std::string::npos);
}

TEST(Checker, AsksOnlyWhatIsDue) {
  Script s;
  s.envs = {"prod", "stg", "dev"};
  Answers stored{
      {"prod", {"", "v0.2.0", s.start + minutes(10)}},  // dated in the future
      {"stg", {"", "v0.2.0", s.start - hours(1)}},      // fresh
  };
  ASSERT_TRUE(Save(s.path(), stored));
  s.max_waits = 2;
  s.Run();
  Duration first = std::chrono::seconds(150);
  EXPECT_THAT(s.asked, ElementsAre(std::pair{std::string("prod"), first},
                                   std::pair{std::string("dev"), first}));
  Answers after = Load(s.path());
  EXPECT_EQ(after["stg"], stored["stg"]);
  EXPECT_EQ(after["prod"].checked_at, s.start + first);
}

TEST(Checker, EndsWithTheContext) {
  Script s;
  s.max_waits = 1;
  s.Run();
  EXPECT_TRUE(s.asked.empty());
  EXPECT_EQ(s.waits.size(), 1u);
}

TEST(CheckedEnvs, SettingsThenAccountsEachOnceAndKnown) {
  Script s;  // for its folder
  std::string config = (s.dir / "config.json").string();
  std::ofstream(config) << R"({"server": {"env": "stg"}})";
  frame::System sys;
  sys.envs = &env::Builtin();
  scope::Paths paths;
  paths.config_file = config;
  auto log_out = std::make_shared<StringWriter>();
  auto log = logging::NewCLI(log_out, logging::Level::kDebug);
  AccountEnvsFunc accounts = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"prod", "nowhere", "stg", "prod"};
  };
  EXPECT_THAT(CheckedEnvs(sys, paths, accounts, *log),
              ElementsAre("stg", "prod"));

  paths.config_file = (s.dir / "missing.json").string();
  AccountEnvsFunc failing = []() -> Result<std::vector<std::string>> {
    return Fail(Errorf("the store is locked"));
  };
  EXPECT_THAT(CheckedEnvs(sys, paths, failing, *log), ElementsAre("prod"));
  EXPECT_THAT(log_out->str(),
              HasSubstr("listing the accounts' environments failed"));
}

TEST(VersionChecks, OnlyInABuildThatChecksVersions) {
  frame::System sys;
  scope::Paths paths;
  sys.version = "(devel) x";
  EXPECT_FALSE(VersionChecks(sys, paths, nullptr, nullptr));
  sys.version = "v0.2.1";
  EXPECT_TRUE(VersionChecks(sys, paths, nullptr, nullptr));
}

}  // namespace
}  // namespace qo::versioncheck
