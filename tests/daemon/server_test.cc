// The daemon server in a temporary identity: its socket, lock, procedures,
// settings and the order of its shutdown; and the supervisor's restart
// policy.
#include "daemon/server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "daemon/localsock.h"
#include "daemon/locks.h"
#include "frame/http.h"
#include "qotest/rpc/v1/echo.pb.h"
#include "rpc/client.h"
#include "crypto/nist.h"
#include "ssh/agent.h"
#include "ssh/keys.h"
#include "ssh/signature.h"
#include "sshagent/server.h"

namespace qo::daemon {
namespace {

namespace pb = ::dadovizorevorire::qodaemon::v1;
using ::testing::HasSubstr;

constexpr std::string_view kStatus =
    "/dadovizorevorire.qodaemon.v1.DaemonService/Status";
constexpr std::string_view kReload =
    "/dadovizorevorire.qodaemon.v1.DaemonService/Reload";
constexpr std::string_view kStop =
    "/dadovizorevorire.qodaemon.v1.DaemonService/Stop";
constexpr std::string_view kWatch = "/qotest.rpc.v1.EchoService/Count";

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` through /bin/sh; its exit status.
int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DaemonServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("qo-dserver-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override {
    for (auto& running : running_) {
      if (running.valid()) {
        (void)Call<pb::StopResponse>(kStop, pb::StopRequest());
        running.wait();
      }
    }
    std::filesystem::remove_all(home_);
  }

  scope::Paths PathsAt(const std::string& home) {
    scope::Env env;
    env.goos = "linux";
    env.home = home;
    env.getenv = [](std::string_view) { return std::string(); };
    Result<scope::Paths> paths = scope::Resolve(false, env);
    EXPECT_TRUE(paths) << paths.error().Text();
    return *paths;
  }

  Options MakeOptions() {
    Options options;
    options.paths = PathsAt(home_.string());
    options.version = "v1.2.3";
    options.log = logging::NewDaemon(log_, logging::Level::kDebug);
    options.uid = static_cast<int>(geteuid());
    options.getenv = [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    options.agent.new_server = [](std::shared_ptr<ssh::Keyring> keyring,
                                  std::shared_ptr<logging::Logger> log) {
      return std::make_shared<sshagent::Server>(std::move(keyring),
                                                std::move(log));
    };
    options.agent.serve_ssh_certs = [this](std::shared_ptr<ssh::Keyring> k) {
      engine_keyring_ = std::move(k);
    };
    return options;
  }

  // Starts Run on its own task and waits until it serves (or has ended).
  std::shared_future<Status> Start(Options options) {
    auto serving = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    options.on_serving = [serving, once] {
      std::call_once(*once, [&] { serving->set_value(); });
    };
    paths_ = options.paths;
    std::shared_future<Status> done =
        std::async(std::launch::async, [options = std::move(options),
                                        serving, once]() mutable {
          Status result = daemon::Run(Context(), std::move(options));
          std::call_once(*once, [&] { serving->set_value(); });
          return result;
        }).share();
    serving->get_future().wait();
    running_.push_back(done);
    return done;
  }

  rpc::Client NewClient() {
    http::ClientOptions options;
    options.unix_socket = paths_.api_socket;
    Result<std::shared_ptr<http::Client>> http = http::Client::New(options);
    EXPECT_TRUE(http);
    return rpc::Client(*http, "http://qo-daemon");
  }

  template <typename Resp, typename Req>
  Result<Resp> Call(std::string_view path, const Req& request,
                    rpc::CallOptions call = {}) {
    rpc::Client client = NewClient();
    return client.Unary<Resp>(Context(), path, request, call);
  }

  // Whether another open file can take the identity's daemon.lock now.
  bool LockIsFree() {
    Result<Lock> lock = LockFile(paths_.state_dir + "/daemon.lock");
    return lock.has_value();
  }

  void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(
        std::filesystem::path(paths_.config_file).parent_path());
    std::ofstream(paths_.config_file) << text;
  }

  std::filesystem::path home_;
  scope::Paths paths_;
  std::shared_ptr<StringWriter> log_ = std::make_shared<StringWriter>();
  std::shared_ptr<ssh::Keyring> engine_keyring_;
  std::map<std::string, std::string> env_;
  std::vector<std::shared_future<Status>> running_;
};

TEST_F(DaemonServerTest, ServesStatusHoldsTheLockAndCleansUpOnStop) {
  std::shared_future<Status> done = Start(MakeOptions());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout)
      << done.get().error().Text();

  // The socket is 0600 in a 0700 folder, and so is the state folder.
  struct stat st {};
  ASSERT_EQ(::lstat(paths_.api_socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.socket_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(paths_.state_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<pb::StatusResponse> status =
      Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->version(), "v1.2.3");
  EXPECT_EQ(status->pid(), getpid());
  EXPECT_FALSE(status->machine());
  EXPECT_GT(status->start_time().seconds(), 0);
  EXPECT_EQ(status->config_path(), paths_.config_file);
  ASSERT_EQ(status->front_ends_size(), 3);
  const pb::FrontEnd& agent = status->front_ends(0);
  EXPECT_EQ(agent.name(), "ssh_agent");
  EXPECT_TRUE(agent.on());
  EXPECT_TRUE(agent.serving());
  EXPECT_EQ(agent.socket_path(), paths_.ssh_agent_socket);
  EXPECT_EQ(agent.error(), "");
  EXPECT_TRUE(agent.has_ssh_agent());
  // The agent socket answers, private like the API socket, with the keyring
  // the engine was handed.
  ASSERT_EQ(::lstat(paths_.ssh_agent_socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(engine_keyring_);
  EXPECT_EQ(Shell("SSH_AUTH_SOCK='" + paths_.ssh_agent_socket +
                  "' ssh-add -l | grep -q 'The agent has no identities.'"),
            0);
  EXPECT_EQ(status->front_ends(1).name(), "mcp");
  EXPECT_FALSE(status->front_ends(1).on());
  EXPECT_EQ(status->front_ends(1).error(), "");
  EXPECT_EQ(status->front_ends(2).name(), "browser");

  // The GET form, and an unknown procedure.
  rpc::CallOptions get;
  get.get = true;
  Result<pb::StatusResponse> got =
      Call<pb::StatusResponse>(kStatus, pb::StatusRequest(), get);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->pid(), getpid());
  {
    http::ClientOptions options;
    options.unix_socket = paths_.api_socket;
    auto client = http::Client::New(options);
    ASSERT_TRUE(client);
    http::Request request;
    request.method = "POST";
    request.url =
        "http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Nope";
    request.headers.Set("Content-Type", "application/proto");
    Result<http::Response> response = (*client)->Send(request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(*http::ReadBody(*response), "404 page not found\n");
  }

  // The real curl speaks to it too.
  std::string out = (home_ / "status.bin").string();
  EXPECT_EQ(Shell("curl -sS --unix-socket '" + paths_.api_socket +
                  "' -H 'Content-Type: application/proto' "
                  "-H 'Connect-Protocol-Version: 1' --data-binary '' -o '" +
                  out + "' http://qo-daemon" + std::string(kStatus)),
            0);
  pb::StatusResponse by_curl;
  ASSERT_TRUE(by_curl.ParseFromString(Slurp(out)));
  EXPECT_EQ(by_curl.version(), "v1.2.3");
  EXPECT_EQ(by_curl.pid(), getpid());

  // Held while serving, as the flock tool sees it.
  std::string lock = paths_.state_dir + "/daemon.lock";
  EXPECT_NE(Shell("flock -n '" + lock + "' true"), 0);

  // Two stops are both answered; one shutdown happens.
  EXPECT_TRUE(Call<pb::StopResponse>(kStop, pb::StopRequest()));
  (void)Call<pb::StopResponse>(kStop, pb::StopRequest());
  Status result = done.get();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_EQ(Shell("flock -n '" + lock + "' true"), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.api_socket));
  EXPECT_FALSE(std::filesystem::exists(paths_.ssh_agent_socket));
  std::string log = log_->str();
  EXPECT_THAT(log, HasSubstr("\tINFO\tssh-agent on\t"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tdaemon started\t"));
  EXPECT_THAT(log, HasSubstr("\"api_socket\": \"" + paths_.api_socket));
  EXPECT_THAT(log, HasSubstr("\tINFO\tdaemon stopping: Stop request"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tdaemon stopped"));
}

TEST_F(DaemonServerTest, ASecondDaemonGivesTheLockErrorAndTheFirstServesOn) {
  std::shared_future<Status> first = Start(MakeOptions());
  Options second = MakeOptions();
  second.lock_wait = std::chrono::milliseconds(300);
  Status result = daemon::Run(Context(), std::move(second));
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrLocked));
  EXPECT_EQ(result.error().Text(),
            "another qo daemon of this identity is running (lock " +
                paths_.state_dir + "/daemon.lock)");
  EXPECT_TRUE(Call<pb::StatusResponse>(kStatus, pb::StatusRequest()));
}

TEST_F(DaemonServerTest, ASocketPathTooLongFailsBeforeAnythingIsMade) {
  std::string home = (home_ / std::string(90, 'h')).string();
  Options options = MakeOptions();
  options.paths = PathsAt(home);
  Status result = daemon::Run(Context(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            fmt::format("socket path {} is {} bytes; this OS accepts at most "
                        "107",
                        options.paths.api_socket,
                        options.paths.api_socket.size()));
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(DaemonServerTest, EngineWaitersEndBeforeTheServerAndTheLockGoesLast) {
  struct Seen {
    std::mutex mu;
    Context life;
    std::condition_variable cv;
    std::vector<std::string> events;
    void Add(std::string event) {
      {
        std::lock_guard lock(mu);
        events.push_back(std::move(event));
      }
      cv.notify_all();
    }
  };
  auto seen = std::make_shared<Seen>();
  Options options = MakeOptions();
  std::string lock_path = options.paths.state_dir + "/daemon.lock";
  std::string socket = options.paths.api_socket;
  options.engine.start = [seen](const Context& life) -> Status {
    std::lock_guard lock(seen->mu);
    seen->life = life;
    return Ok();
  };
  options.engine.register_routes = [seen](rpc::Router& router) {
    // A waiter that answers why it ended once the engine's life ends.
    router.ServerStream<qotest::rpc::v1::EchoRequest,
                        qotest::rpc::v1::EchoResponse>(
        std::string(kWatch),
        [seen](const Context& ctx, const qotest::rpc::v1::EchoRequest&,
               const std::function<Status(
                   const qotest::rpc::v1::EchoResponse&)>& send) -> Status {
          qotest::rpc::v1::EchoResponse message;
          message.set_text("waiting");
          QO_TRY(send(message));
          Context life;
          {
            std::lock_guard lock(seen->mu);
            life = seen->life;
          }
          while (!life.Done() && !ctx.Done()) {
            life.WaitFor(std::chrono::milliseconds(20));
          }
          seen->Add(ctx.Done() ? "stream cut" : "waiter saw the life end");
          message.set_text("the daemon stopped while the request waited");
          return send(message);
        });
  };
  options.engine.wait = [seen, lock_path, socket](Duration longest) -> Status {
    // The engine's wait returns once its waiters have returned.
    {
      std::unique_lock lock(seen->mu);
      if (!seen->cv.wait_for(lock, longest,
                             [&] { return !seen->events.empty(); })) {
        return Fail(Error::New("the waiter did not end"));
      }
    }
    Result<Lock> lock = LockFile(lock_path);
    seen->Add(lock ? "lock free during engine wait"
                   : "lock held during engine wait");
    seen->Add(std::filesystem::exists(socket) ? "socket still there"
                                              : "socket gone");
    return Ok();
  };
  std::shared_future<Status> done = Start(std::move(options));

  rpc::Client client = NewClient();
  qotest::rpc::v1::EchoRequest request;
  auto stream = client.ServerStream<qotest::rpc::v1::EchoResponse>(
      Context(), kWatch, request);
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_TRUE(stream->Receive());
  EXPECT_EQ(stream->Msg().text(), "waiting");

  ASSERT_TRUE(Call<pb::StopResponse>(kStop, pb::StopRequest()));
  ASSERT_TRUE(stream->Receive());
  EXPECT_EQ(stream->Msg().text(),
            "the daemon stopped while the request waited");
  EXPECT_FALSE(stream->Receive());
  EXPECT_FALSE(stream->Err()) << stream->Err()->Text();
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(LockIsFree());
  std::lock_guard lock(seen->mu);
  EXPECT_THAT(seen->events,
              ::testing::ElementsAre("waiter saw the life end",
                                     "lock held during engine wait",
                                     "socket still there"));
}

TEST_F(DaemonServerTest, EngineTasksThatOutliveTheWaitKeepTheLock) {
  Options options = MakeOptions();
  options.engine.wait = [](Duration) -> Status {
    return Fail(Error::New("1 task still running"));
  };
  std::shared_future<Status> done = Start(std::move(options));
  ASSERT_TRUE(Call<pb::StopResponse>(kStop, pb::StopRequest()));
  EXPECT_TRUE(done.get());
  // Held until this process ends, so no new daemon takes over state that a
  // task may still write.
  EXPECT_FALSE(LockIsFree());
  EXPECT_THAT(log_->str(), HasSubstr("daemon.lock stays held"));
}

TEST_F(DaemonServerTest, AFailedEngineStartEndsRunAndFreesTheLock) {
  Options options = MakeOptions();
  options.engine.start = [](const Context&) -> Status {
    return Fail(Error::New("the ticket file does not parse"));
  };
  paths_ = options.paths;
  Status result = daemon::Run(Context(), std::move(options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "resuming the held tickets: the ticket file does not parse");
  EXPECT_TRUE(LockIsFree());
}

TEST_F(DaemonServerTest, ReloadTurnsTheAgentOffAndOnAgain) {
  Options options = MakeOptions();
  paths_ = options.paths;
  WriteConfig(R"({})");
  std::shared_future<Status> done = Start(std::move(options));
  const std::string& sock = paths_.ssh_agent_socket;
  ASSERT_TRUE(std::filesystem::exists(sock));

  WriteConfig(R"({"frontends": {"ssh_agent": false}})");
  Result<pb::ReloadResponse> off =
      Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE(off->status().front_ends(0).on());
  EXPECT_FALSE(off->status().front_ends(0).serving());
  EXPECT_EQ(off->status().front_ends(0).error(), "");
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_THAT(log_->str(), HasSubstr("\tINFO\tssh-agent off"));

  WriteConfig(R"({"frontends": {"ssh_agent": true}})");
  Result<pb::ReloadResponse> on =
      Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->status().front_ends(0).serving());
  EXPECT_EQ(Shell("SSH_AUTH_SOCK='" + sock + "' ssh-add -l >/dev/null 2>&1"), 1);
}

TEST_F(DaemonServerTest, TheAgentServesTheKeyringTheEngineWasHanded) {
  Options options = MakeOptions();
  paths_ = options.paths;
  WriteConfig(R"({})");
  std::shared_future<Status> done = Start(std::move(options));
  ASSERT_TRUE(engine_keyring_);
  std::shared_ptr<ssh::Signer> key = *ssh::NewPkeySigner(
      *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
  ASSERT_TRUE(engine_keyring_->AddSigner(key, "", "qo engine key", 0));
  std::string listed = paths_.state_dir + "/listed";
  EXPECT_EQ(Shell("SSH_AUTH_SOCK='" + paths_.ssh_agent_socket +
                  "' ssh-add -L > '" + listed + "'"),
            0);
  EXPECT_EQ(Slurp(listed), ssh::AuthorizedKeyLine(key->PublicBlob(), "qo engine key") + "\n");
}

TEST_F(DaemonServerTest, AnAgentSocketThatCannotOpenIsTriedAgainAtReload) {
  Options options = MakeOptions();
  paths_ = options.paths;
  WriteConfig(R"({})");
  // Another process serves the agent socket's path.
  std::filesystem::create_directories(paths_.socket_dir);
  ::chmod(paths_.socket_dir.c_str(), 0700);
  Result<localsock::Fd> squatter = localsock::Listen(paths_.ssh_agent_socket);
  ASSERT_TRUE(squatter) << squatter.error().Text();
  std::shared_future<Status> done = Start(std::move(options));
  Result<pb::StatusResponse> status =
      Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->front_ends(0).serving());
  EXPECT_THAT(status->front_ends(0).error(), HasSubstr("another process holds"));
  EXPECT_THAT(log_->str(), HasSubstr("\tERROR\tcannot open the ssh-agent socket"));

  squatter->Reset();
  localsock::Remove(paths_.ssh_agent_socket);
  Result<pb::ReloadResponse> again =
      Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status().front_ends(0).serving());
  EXPECT_EQ(again->status().front_ends(0).error(), "");
}

TEST_F(DaemonServerTest, ReloadAppliesSettingsAndKeepsThemWhenBroken) {
  Options options = MakeOptions();
  paths_ = options.paths;
  env_["RUNDIR"] = "/tmp/agents";
  WriteConfig(R"({"frontends": {"ssh_agent": false}, "colour": "red"})");
  std::shared_future<Status> done = Start(std::move(options));

  Result<pb::StatusResponse> status =
      Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->front_ends(0).on());
  EXPECT_EQ(status->front_ends(0).error(), "");
  EXPECT_THAT(status->unknown_config_keys(), ::testing::ElementsAre("colour"));
  EXPECT_THAT(log_->str(), HasSubstr("\tWARN\tunknown config key\t"));

  WriteConfig(R"({"frontends": {"mcp": true},
                  "ssh_agent": {"upstream": "${RUNDIR}/up.sock"}})");
  Result<pb::ReloadResponse> reloaded =
      Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  const pb::StatusResponse& after = reloaded->status();
  EXPECT_TRUE(after.front_ends(0).on());
  EXPECT_EQ(after.front_ends(0).ssh_agent().upstream(), "/tmp/agents/up.sock");
  EXPECT_TRUE(after.front_ends(1).on());
  EXPECT_EQ(after.front_ends(1).error(), "not implemented in this version");
  EXPECT_EQ(after.unknown_config_keys_size(), 0);

  // The daemon's own agent socket, in other letters, is no upstream.
  std::string own = paths_.ssh_agent_socket;
  for (char& c : own) c = static_cast<char>(std::toupper(c));
  WriteConfig("{\"frontends\": {\"mcp\": true}, \"ssh_agent\": "
              "{\"upstream\": \"" + own + "\"}}");
  reloaded = Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status().front_ends(0).ssh_agent().upstream(), "");
  EXPECT_THAT(log_->str(),
              HasSubstr("ignoring ssh_agent.upstream: it is the qo agent's "
                        "own socket"));

  WriteConfig("{\"frontends\": {\"mcp\": false}, broken");
  reloaded = Call<pb::ReloadResponse>(kReload, pb::ReloadRequest());
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(CodeOf(reloaded.error()), Code::kFailedPrecondition);
  EXPECT_THAT(reloaded.error().Text(), HasSubstr(paths_.config_file));
  EXPECT_THAT(log_->str(),
              HasSubstr("\tERROR\treload refused: the config does not parse"));
  status = Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->front_ends(1).on());
}

// The upstream agent is asked for its keys on each Status; its failure is
// the upstream's error. No upstream: no probe.
TEST_F(DaemonServerTest, StatusProbesTheUpstreamAgent) {
  Options options = MakeOptions();
  auto probed = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  options.probe_upstream = [probed, mu](const Context&,
                                        std::string_view path) -> Status {
    std::lock_guard lock(*mu);
    probed->push_back(std::string(path));
    if (path == "/gone/agent.sock") {
      return Failf("dial unix {}: no such file or directory", path);
    }
    return Ok();
  };
  paths_ = options.paths;
  WriteConfig(R"({"ssh_agent": {"upstream": "/gone/agent.sock"}})");
  Start(std::move(options));

  struct Case {
    std::string upstream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/gone/agent.sock",
       "dial unix /gone/agent.sock: no such file or directory"},
      {"/live/agent.sock", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    WriteConfig("{\"ssh_agent\": {\"upstream\": \"" + c.upstream + "\"}}");
    ASSERT_TRUE(Call<pb::ReloadResponse>(kReload, pb::ReloadRequest()));
    {
      std::lock_guard lock(*mu);
      probed->clear();
    }
    Result<pb::StatusResponse> status =
        Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
    ASSERT_TRUE(status) << status.error().Text();
    const pb::FrontEnd& agent = status->front_ends(0);
    EXPECT_EQ(agent.ssh_agent().upstream(), c.upstream);
    EXPECT_EQ(agent.ssh_agent().upstream_error(), c.error);
    std::lock_guard lock(*mu);
    if (c.upstream.empty()) {
      EXPECT_THAT(*probed, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(*probed, ::testing::ElementsAre(c.upstream));
    }
  }
}

// Another account's connections are refused as they are accepted, so that
// however many it opens and keeps silent, they never take a slot the
// owner's commands need; the refusals are logged, but not one line each.
TEST_F(DaemonServerTest, AnotherAccountsSilentConnectionsNeverTakeASlot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  Start(MakeOptions());
  // Open the way to the socket for everyone, as a careless hand might.
  for (std::filesystem::path dir =
           std::filesystem::path(paths_.api_socket).parent_path();
       dir != home_.parent_path(); dir = dir.parent_path()) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(::chmod(paths_.api_socket.c_str(), 0777), 0);

  const std::string go = (home_ / "go").string();
  const std::string script =
      "import os, socket, sys, time\n"
      "path, go, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
      "conns = []\n"
      "for _ in range(n):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    s.connect(path)\n"
      "    conns.append(s)\n"
      "print('open', flush=True)\n"
      "while not os.path.exists(go):\n"
      "    time.sleep(0.01)\n"
      "closed = 0\n"
      "for s in conns:\n"
      "    s.settimeout(30)\n"
      "    try:\n"
      "        closed += s.recv(1) == b''\n"
      "    except ConnectionResetError:\n"
      "        closed += 1\n"
      "    except socket.timeout:\n"
      "        pass\n"
      "print('closed', closed, flush=True)\n";
  std::ofstream(home_ / "silent.py") << script;
  std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 '" +
      (home_ / "silent.py").string() + "' '" + paths_.api_socket + "' '" + go +
      "' 300";
  FILE* silent = ::popen(command.c_str(), "r");
  ASSERT_NE(silent, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, silent), nullptr);
  EXPECT_STREQ(line, "open\n");

  // With 300 of them connected, the owner is served.
  Result<pb::StatusResponse> status =
      Call<pb::StatusResponse>(kStatus, pb::StatusRequest());
  EXPECT_TRUE(status) << status.error().Text();

  std::ofstream(go) << "";
  ASSERT_NE(std::fgets(line, sizeof line, silent), nullptr);
  EXPECT_STREQ(line, "closed 300\n");
  EXPECT_EQ(::pclose(silent), 0);

  std::string log = log_->str();
  EXPECT_THAT(log, HasSubstr("\tWARN\trefused a connection\t"));
  EXPECT_THAT(log, HasSubstr("peer uid 65534 is not the daemon's uid 0"));
  size_t lines = 0;
  for (size_t at = log.find("refused a connection"); at != std::string::npos;
       at = log.find("refused a connection", at + 1)) {
    ++lines;
  }
  EXPECT_LT(lines, 300u);
}

TEST(ExpandEnvTest, ShellRules) {
  auto getenv = [](std::string_view name) -> std::string {
    if (name == "HOME") return "/home/ana";
    if (name == "X_1") return "x";
    if (name == "1") return "one";
    return "";
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"$HOME/.ssh/agent", "/home/ana/.ssh/agent"},
      {"${HOME}/a", "/home/ana/a"},
      {"$X_1.sock", "x.sock"},
      {"$UNSET/a", "/a"},
      {"$1$", "one$"},
      {"a$%b", "a$%b"},
      {"${}x", "x"},
      {"${HOME", "HOME"},
      {"$", "$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpandEnv(c.in, getenv), c.want) << c.in;
  }
}

TEST(SameSocketTest, CleanedCaseOrSameFile) {
  EXPECT_TRUE(SameSocket("/run/qo//ssh-agent.sock", "/run/qo/ssh-agent.sock"));
  EXPECT_TRUE(SameSocket("/run/x/../qo/ssh-agent.sock",
                         "/run/qo/ssh-agent.sock"));
  EXPECT_TRUE(SameSocket("/RUN/QO/SSH-AGENT.SOCK", "/run/qo/ssh-agent.sock"));
  EXPECT_FALSE(SameSocket("/run/qo/other.sock", "/run/qo/ssh-agent.sock"));
  EXPECT_TRUE(SameSocket("/run/qo/./ssh-agent.sock", "/run/qo/ssh-agent.sock"));
  EXPECT_FALSE(SameSocket("", ""));
  EXPECT_FALSE(SameSocket("", "/run/qo/ssh-agent.sock"));
  std::string dir = std::filesystem::temp_directory_path() /
                    ("qo-same-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.sock") << "";
  std::filesystem::create_symlink(dir + "/a.sock", dir + "/b.sock");
  EXPECT_TRUE(SameSocket(dir + "/b.sock", dir + "/a.sock"));
  std::filesystem::remove_all(dir);
}

// The supervisor on a fake clock: the run function's results in order, the
// minutes each run takes, and what ends it.
TEST(SuperviseTest, CrashLoopTable) {
  struct Case {
    std::string name;
    std::vector<bool> results;  // true: a clean exit
    Duration run_time;
    int want_runs;
    std::string want_error;  // empty: success
  } cases[] = {
      {"a clean exit ends at once", {true}, {}, 1, ""},
      {"five quick failures are a crash loop",
       {false, false, false, false, false, true},
       std::chrono::seconds(1),
       5,
       "the daemon failed 5 times within 5m0s: exit status 1"},
      {"failures spread out never reach five",
       {false, false, false, false, false, false, false, true},
       std::chrono::minutes(2),
       8,
       ""},
      {"four quick failures then a clean exit",
       {false, false, false, false, true},
       std::chrono::seconds(1),
       5,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(Time(std::chrono::hours(24 * 365 * 50)));
    auto log_text = std::make_shared<StringWriter>();
    auto log = logging::NewDaemon(log_text, logging::Level::kInfo, clock);
    int runs = 0;
    std::vector<Duration> slept;
    Status result = Supervise(
        Context(), kWindowsRestart,
        [&](const Context&) -> Status {
          bool clean = c.results.at(runs++);
          clock.Advance(c.run_time);
          if (clean) return Ok();
          return Fail(Error::New("exit status 1"));
        },
        *log, clock,
        [&](const Context&, Duration d) -> Status {
          slept.push_back(d);
          clock.Advance(d);
          return Ok();
        });
    EXPECT_EQ(runs, c.want_runs);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_THAT(log_text->str(),
                  HasSubstr("the daemon exited cleanly; the supervisor stops"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), c.want_error);
      EXPECT_THAT(log_text->str(),
                  HasSubstr("\tERROR\tthe daemon is in a crash loop; the "
                            "supervisor stops restarting it\t"));
    }
    for (Duration d : slept) EXPECT_EQ(d, std::chrono::seconds(10));
  }
}

// Failures at given clock times: one exactly a window after the first no
// longer counts it, so the daemon runs again.
TEST(SuperviseTest, AFailureOneWindowOldHasLeftIt) {
  struct Case {
    std::string name;
    std::vector<int> fail_at_seconds;
    int want_runs;
    std::string want_error;
    std::string want_line;
  } cases[] = {
      {"the fifth failure at exactly 300 s",
       {0, 10, 20, 30, 300},
       6,
       "",
       "\"recent_failures\": 4"},
      {"five failures within 40 s",
       {0, 10, 20, 30, 40},
       5,
       "the daemon failed 5 times within 5m0s: exit status 1",
       "\"failures\": 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time start(std::chrono::hours(24 * 365 * 50));
    FakeClock clock(start);
    auto log_text = std::make_shared<StringWriter>();
    auto log = logging::NewDaemon(log_text, logging::Level::kInfo, clock);
    int runs = 0;
    Status result = Supervise(
        Context(), kWindowsRestart,
        [&](const Context&) -> Status {
          int run = runs++;
          if (run >= static_cast<int>(c.fail_at_seconds.size())) return Ok();
          clock.Set(start + std::chrono::seconds(c.fail_at_seconds[run]));
          return Fail(Error::New("exit status 1"));
        },
        *log, clock, [](const Context&, Duration) -> Status { return Ok(); });
    EXPECT_EQ(runs, c.want_runs);
    if (c.want_error.empty()) {
      EXPECT_TRUE(result) << result.error().Text();
      EXPECT_THAT(log_text->str(),
                  HasSubstr("the daemon failed; restarting it"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), c.want_error);
    }
    EXPECT_THAT(log_text->str(), HasSubstr(c.want_line));
  }
}

TEST(SuperviseTest, TheContextsEndStopsIt) {
  FakeClock clock(Time(std::chrono::hours(1)));
  auto log = logging::Discard();
  auto [ctx, cancel] = WithCancel(Context());
  // Ended while a run fails.
  Status result = Supervise(
      ctx, kWindowsRestart,
      [&](const Context&) -> Status {
        cancel();
        return Fail(Error::New("signal: killed"));
      },
      *log, clock, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "supervising the daemon: context canceled");
  // Ended while sleeping.
  auto [ctx2, cancel2] = WithCancel(Context());
  result = Supervise(
      ctx2, kWindowsRestart,
      [](const Context&) -> Status { return Fail(Error::New("exit status 2")); },
      *log, clock, [&](const Context& c, Duration) -> Status {
        cancel2();
        return Fail(*c.Err());
      });
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrCanceled));
  EXPECT_EQ(result.error().Text(), "supervising the daemon: context canceled");
}

}  // namespace
}  // namespace qo::daemon
