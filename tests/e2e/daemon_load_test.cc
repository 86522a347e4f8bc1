// The daemon under a crowd and the texts on the way, against the local fake
// of the service: many waiting watches and connections that drip their
// header never lock out the controls; a daemon killed mid-wait, a failed
// poll, a bare HTTP status, text that is not UTF-8 and a --standalone
// command that holds the identity each get a truthful message; a web link
// to a record resolves under the test twin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kDB =
    R"({"password":"correct horse battery staple","user":"app"})";
constexpr const char* kRelease = "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret";
constexpr const char* kPoll = "/quellora.vaultuse.v1.VaultUseService/PollTicket";

// Holds many connections to the daemon's socket as the account that runs
// qo: "watch" sends a WatchTicket stream request of the ticket on each and
// reads nothing; "drip" sends one byte of a request header a second on
// each. It writes the file "ready" once every connection is open and ends
// when the file "stop" appears (or after two minutes).
constexpr const char* kCrowd = R"(
import json, os, socket, struct, sys, time
path, mode, count, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ticket = sys.argv[5] if len(sys.argv) > 5 else ""
body = json.dumps({"id": ticket}).encode()
frame = b"\x00" + struct.pack(">I", len(body)) + body
watch = ("POST /dadovizorevorire.qodaemon.v1.DaemonService/WatchTicket HTTP/1.1\r\n"
         "Host: qo-daemon\r\nContent-Type: application/connect+json\r\n"
         "Connect-Protocol-Version: 1\r\nContent-Length: %d\r\n\r\n" % len(frame)).encode() + frame
drip = b"POST /dadovizorevorire.qodaemon.v1.DaemonService/Status HTTP/1.1\r\nX-Slow: " + b"a" * 4096
conns = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if mode == "watch":
        s.sendall(watch)
    conns.append(s)
open(os.path.join(folder, "ready"), "w").close()
end = time.time() + 120
sent = 0
while time.time() < end and not os.path.exists(os.path.join(folder, "stop")):
    if mode == "drip" and sent < len(drip):
        for s in conns:
            try:
                s.send(drip[sent:sent + 1])
            except OSError:
                pass
        sent += 1
    time.sleep(1 if mode == "drip" else 0.1)
for s in conns:
    s.close()
)";

class DaemonLoadTest : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  std::string Socket() { return home_.path() + "/.local/state/qo/run/qo.sock"; }
  // A gated release left pending; its id.
  std::string Pending() {
    QoResult r = Dev({"vault", "secret", "get", Ref("demo/db"), "--no-wait"});
    EXPECT_EQ(r.code, 75) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  json Ticket(const std::string& id) { return fake_.Control("GET", "/tickets/" + id); }
  void AwaitHeldPoll(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Ticket(id)["open_long_polls"].get<int>() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "nobody follows " << id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int DaemonPid() {
    QoResult status = Dev({"daemon", "status", "--output", "json"});
    EXPECT_EQ(status.code, 0) << status.err;
    json doc = json::parse(status.out, nullptr, false);
    if (!doc.is_object() || !doc.contains("pid")) return -1;
    return doc["pid"].get<int>();
  }
  // Starts the crowd script in the background; returns once it holds its
  // connections.
  void StartCrowd(const std::string& mode, int count, const std::string& ticket = "") {
    std::string script = crowd_.path() + "/crowd.py";
    std::ofstream(script) << kCrowd;
    std::vector<std::string> argv = AsQoUser(
        {"/usr/bin/python3", script, Socket(), mode, std::to_string(count), crowd_.path()});
    if (!ticket.empty()) argv.push_back(ticket);
    crowd_thread_ = std::thread([this, argv] { crowd_result_ = RunArgv(argv, {}); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(crowd_.path() + "/ready")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << crowd_result_.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void StopCrowd() {
    if (!crowd_thread_.joinable()) return;
    std::ofstream(crowd_.path() + "/stop") << "";
    crowd_thread_.join();
    EXPECT_EQ(crowd_result_.code, 0) << crowd_result_.err;
  }
  void TearDown() override {
    StopCrowd();
    SignedInTest::TearDown();
  }

  TempDir crowd_;
  std::thread crowd_thread_;
  QoResult crowd_result_;
};

// Two hundred waiting watches: the controls still answer, and a stop ends
// the watches that qo runs with the stop's text.
TEST_F(DaemonLoadTest, ControlsAnswerWhileTwoHundredWatchesWait) {
  const std::string watched = Pending();
  const std::string other = Pending();
  QoResult real_watch;
  std::thread watcher([&] { real_watch = Dev({"vault", "ticket", "watch", "--", watched}); });
  StartCrowd("watch", 200, watched);

  QoResult status = Dev({"daemon", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  QoResult list = Dev({"vault", "ticket", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(watched));
  QoResult cancel = Dev({"vault", "ticket", "cancel", "--", other});
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "Request " + other + " is cancelled.\n");
  QoResult stop = Dev({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  watcher.join();
  EXPECT_EQ(real_watch.code, 1) << real_watch.err;
  EXPECT_THAT(real_watch.err, HasSubstr("the daemon stopped while the request waited"));
}

// Five hundred connections that drip their header a byte a second hold no
// slot a command needs.
TEST_F(DaemonLoadTest, ConnectionsDrippingTheirHeaderDoNotLockOutCommands) {
  ASSERT_EQ(Dev({"daemon", "status"}).code, 0);
  StartCrowd("drip", 500);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(14);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    QoResult status = Dev({"daemon", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(answered, 1);
}

TEST_F(DaemonLoadTest, ADaemonKilledMidWaitNamesTheWatchThatFollowsAgain) {
  const std::string id = Pending();
  ASSERT_NE(id, "");
  int pid = DaemonPid();
  ASSERT_GT(pid, 0);
  QoResult watch;
  std::thread watcher([&] { watch = Dev({"vault", "ticket", "watch", "--", id}); });
  AwaitHeldPoll(id);
  // The watch has its ticket event once the daemon answers a second call.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  watcher.join();
  EXPECT_EQ(watch.code, 1) << watch.err;
  EXPECT_THAT(watch.err, HasSubstr("qo: the daemon stopped while the request waited: " +
                                   TicketLine("vault ticket watch {ticket}", id) +
                                   " follows it again\n"));
  EXPECT_THAT(watch.err, Not(HasSubstr("partial message")));
}

TEST_F(DaemonLoadTest, ErrorsKeepTheirContextAndNameTheirCall) {
  // A bare HTTP 500 names the call.
  fake_.Control("POST", "/fail", {{"path", kRelease}, {"status", 500}, {"body", ""}});
  QoResult get = Dev({"vault", "secret", "get", Ref("demo/db")});
  EXPECT_EQ(get.code, 1);
  EXPECT_THAT(get.err, HasSubstr("calling ReleaseSecret: 500 Internal Server Error"));

  // Bytes that are not UTF-8 are refused before any call, naming what
  // carried them.
  size_t releases = fake_.Calls(kRelease).size();
  QoResult reason = Dev({"vault", "secret", "get", Ref("demo/db"), "--reason", "\xff"});
  EXPECT_EQ(reason.code, 1);
  EXPECT_EQ(reason.err, "qo: --reason is not valid UTF-8: give the reason as UTF-8 text\n");
  QoResult ref = Dev({"vault", "secret", "get", std::string(kVault) + "/demo/\xff"});
  EXPECT_EQ(ref.code, 1);
  EXPECT_THAT(ref.err, HasSubstr("the reference is not valid UTF-8"));
  QoResult ticket = Dev({"vault", "ticket", "show", "--", "abc\xff"});
  EXPECT_EQ(ticket.code, 1);
  EXPECT_THAT(ticket.err, HasSubstr("the ticket id is not valid UTF-8"));
  EXPECT_EQ(fake_.Calls(kRelease).size(), releases);

  // A poll that fails keeps the context the daemon gave it, with one
  // "calling the qo daemon" at most.
  const std::string id = Pending();
  fake_.Control("POST", "/fail",
                {{"path", kPoll}, {"count", 1000}, {"code", "unavailable"},
                 {"message", "poll down"}});
  QoResult show = Dev({"vault", "ticket", "show", "--", id});
  EXPECT_EQ(show.code, 1);
  EXPECT_THAT(show.err, HasSubstr("polling ticket " + id + ": poll down\n"));
  size_t first = show.err.find("calling the qo daemon:");
  if (first != std::string::npos) {
    EXPECT_EQ(show.err.find("calling the qo daemon:", first + 1), std::string::npos) << show.err;
  }
  for (const QoResult* r : {&show, &get, &reason, &ref, &ticket}) {
    EXPECT_THAT(r->err + r->out, Not(HasSubstr("[libprotobuf")));
  }
}

// The daemon holds keys and released values: another process of the same
// account cannot read its memory or environment.
TEST_F(DaemonLoadTest, TheDaemonIsNotDumpable) {
  int pid = DaemonPid();
  ASSERT_GT(pid, 0);
  const std::string proc = "/proc/" + std::to_string(pid);
  QoResult environ = RunArgv(AsQoUser({"/usr/bin/cat", proc + "/environ"}), {});
  EXPECT_NE(environ.code, 0);
  EXPECT_THAT(environ.err, HasSubstr("Permission denied"));
  QoResult mem = RunArgv(
      AsQoUser({"/usr/bin/python3", "-c",
                "import sys\n"
                "p = sys.argv[1]\n"
                "start = int(open(p + '/maps').readline().split('-')[0], 16)\n"
                "f = open(p + '/mem', 'rb'); f.seek(start); f.read(1)\n",
                proc}),
      {});
  EXPECT_NE(mem.code, 0);
  EXPECT_THAT(mem.err, HasSubstr("Permission denied"));
}

TEST_F(DaemonLoadTest, AStandaloneCommandHoldingTheIdentityIsNamed) {
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  size_t before = fake_.Calls(kRelease).size();
  QoResult standalone;
  std::thread waiting([&] {
    standalone = Dev({"--standalone", "vault", "secret", "get", Ref("demo/db")});
  });
  std::string id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    json calls = fake_.Calls(kRelease);
    if (calls.size() > before && calls.back().contains("ticket")) {
      id = calls.back()["ticket"];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(id.empty());
  AwaitHeldPoll(id);
  QoResult list = Dev({"vault", "ticket", "list"});
  EXPECT_EQ(list.code, 1);
  EXPECT_THAT(list.err, HasSubstr("a standalone qo command holds this identity's state"));
  fake_.Control("POST", "/tickets/" + id + "/approve");
  waiting.join();
  EXPECT_EQ(standalone.code, 0) << standalone.err;
  EXPECT_EQ(standalone.out, std::string(kDB) + "\n");
}

// The link names the environment's own web application (server.url under
// the test twin), so it resolves to the record.
TEST_F(DaemonLoadTest, AWebLinkToARecordResolves) {
  const std::string link =
      fake_.url() + "/orgs/o7/vaults/" + std::string(kVault) + "/browse/open/plain";
  QoResult get = Dev({"vault", "secret", "get", link});
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out, "");
  EXPECT_THAT(get.err, Not(HasSubstr("needs server.url")));
}

}  // namespace
}  // namespace qo::testing
