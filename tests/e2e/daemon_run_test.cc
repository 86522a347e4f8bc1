// qo daemon run as a process: one daemon per identity, its lock as flock(1)
// sees it, curl on its socket, the signals that end it, and the gate of the
// all-users starter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;

// A daemon log line's start: a local time stamp with milliseconds and zone,
// then TAB INFO TAB.
bool IsInfoLine(std::string_view line) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (line.size() < shape.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  std::string_view rest = line.substr(shape.size());
  if (rest[0] == 'Z') {
    rest.remove_prefix(1);
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() > 5) {
    for (size_t i = 1; i < 5; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
    }
    rest.remove_prefix(5);
  } else {
    return false;
  }
  return rest.starts_with("\tINFO\t");
}

constexpr const char* kScript = R"sh(
set -u
Q="$1"
state="$HOME/.local/state/qo"
sock="$state/run/qo.sock"
wait_socket() {
  i=0
  while [ ! -S "$sock" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
  [ -S "$sock" ] || { echo "no socket"; exit 1; }
}
"$Q" daemon run >"$HOME/first.out" 2>"$HOME/first.err" &
pid=$!
wait_socket
"$Q" daemon run >/dev/null 2>"$HOME/second.err"
echo "second exit $?"
"$Q" daemon run >/dev/null 2>>"$state/daemon.log"
echo "third exit $?"
flock -n "$state/daemon.lock" true; echo "flock while running $?"
"$Q" daemon supervise >/dev/null 2>&1
echo "supervise exit $?"
curl -s -o "$HOME/status.bin" -w 'status %{http_code}\n' --unix-socket "$sock" \
  -H 'Content-Type: application/proto' -H 'Connect-Protocol-Version: 1' \
  --data-binary '' http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Status
curl -s -o /dev/null -w 'get %{http_code}\n' --unix-socket "$sock" \
  'http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Status?connect=v1&encoding=proto&message='
curl -s -w 'unknown %{http_code}\n' --unix-socket "$sock" \
  -H 'Content-Type: application/proto' --data-binary '' \
  http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Nope
printf '\000\000\000\000\000' | curl -s -o "$HOME/watch.bin" \
  -w 'watch %{http_code}\n' --unix-socket "$sock" \
  -H 'Content-Type: application/connect+proto' -H 'Connect-Protocol-Version: 1' \
  --data-binary @- http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/WatchTicket
curl -s -o /dev/null -w 'stop %{http_code}\n' --unix-socket "$sock" \
  -H 'Content-Type: application/proto' -H 'Connect-Protocol-Version: 1' \
  --data-binary '' http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Stop
wait $pid; echo "first exit $?"
flock -n "$state/daemon.lock" true; echo "flock after stop $?"
[ -e "$sock" ]; echo "socket left $?"
for sig in TERM HUP; do
  "$Q" daemon run >/dev/null 2>&1 &
  pid=$!
  wait_socket
  kill -$sig $pid
  wait $pid; echo "$sig exit $?"
  [ -e "$sock" ]; echo "socket left after $sig $?"
done
)sh";

TEST(DaemonRunTest, OneDaemonPerIdentityStopAndSignal) {
  TempDir home;
  QoResult result = RunArgv(AsQoUser({"/bin/sh", "-c", kScript, "sh", QO_BINARY}),
                            {{"HOME", home.path()}});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("second exit 0\n"));
  EXPECT_THAT(result.out, HasSubstr("third exit 0\n"));
  EXPECT_THAT(result.out, HasSubstr("flock while running 1\n"));
  EXPECT_THAT(result.out, HasSubstr("supervise exit 0\n"));
  EXPECT_THAT(result.out, HasSubstr("status 200\n"));
  EXPECT_THAT(result.out, HasSubstr("get 200\n"));
  EXPECT_THAT(result.out, HasSubstr("404 page not found\nunknown 404\n"));
  EXPECT_THAT(result.out, HasSubstr("stop 200\n"));
  EXPECT_THAT(result.out, HasSubstr("first exit 0\n"));
  EXPECT_THAT(result.out, HasSubstr("flock after stop 0\n"));
  // The terminate and the hang-up signal both stop it in order.
  for (std::string sig : {"TERM", "HUP"}) {
    EXPECT_THAT(result.out, HasSubstr(sig + " exit 0\n"));
    EXPECT_THAT(result.out, HasSubstr("socket left after " + sig + " 1\n"));
  }
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("socket left 0")));

  // The second daemon said why it ended; the third, whose stderr is the log,
  // did not write the sentence twice.
  const std::string sentence =
      "Another qo daemon of this identity is running, so this one exits.\n";
  EXPECT_EQ(ReadFile(home.Join("second.err")), sentence);
  std::string log = ReadFile(home.Join(".local/state/qo/daemon.log"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(sentence)));
  EXPECT_THAT(log, HasSubstr("\tINFO\tanother qo daemon of this identity is "
                             "running, so this one exits\t"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tdaemon stopping: Stop request"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tdaemon stopping: signal"));
  std::istringstream lines(log);
  std::string first_line;
  std::getline(lines, first_line);
  EXPECT_TRUE(IsInfoLine(first_line)) << first_line;
  EXPECT_THAT(log, HasSubstr("\tINFO\tthe daemon exited cleanly; the "
                             "supervisor stops\n"));
  EXPECT_FALSE(ReadFile(home.Join("status.bin")).empty());
  // An empty watch request: one end frame that carries the refusal.
  EXPECT_THAT(result.out, HasSubstr("watch 200\n"));
  std::string watch = ReadFile(home.Join("watch.bin"));
  ASSERT_GE(watch.size(), 5u);
  EXPECT_EQ(watch[0], '\x02');
  size_t length = (size_t(uint8_t(watch[1])) << 24) |
                  (size_t(uint8_t(watch[2])) << 16) |
                  (size_t(uint8_t(watch[3])) << 8) | size_t(uint8_t(watch[4]));
  EXPECT_EQ(length, watch.size() - 5);
  EXPECT_EQ(nlohmann::json::parse(watch.substr(5)),
            nlohmann::json::parse(R"({"error": {"code": "invalid_argument",)"
                                  R"( "message": "\"\" is not a ticket id"}})"));
}

// The Connect authors' own Node client, in the JSON format and in the
// binary one, gets the same answers from the daemon: a unary call and a
// server stream, the stream's end frame included.
TEST(DaemonRunTest, TheConnectAuthorsClientSpeaksJsonAndBinary) {
  TempDir home;
  const std::string script = R"sh(
set -u
Q="$1"; INTEROP="$2"; SCHEMA="$3"
sock="$HOME/.local/state/qo/run/qo.sock"
"$Q" daemon run >/dev/null 2>&1 &
pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
node "$INTEROP/daemon_connect.mjs" --descriptors "$SCHEMA" --socket "$sock"
echo "node exit $?" >&2
kill -TERM $pid; wait $pid
)sh";
  QoResult result = RunArgv(
      AsQoUser({"/bin/sh", "-c", script, "sh", QO_BINARY, QO_INTEROP,
                QO_SCHEMA}),
      {{"HOME", home.path()}});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("node exit 0")) << result.out;
  nlohmann::json both = nlohmann::json::parse(result.out);
  const nlohmann::json& json = both["json"];
  EXPECT_EQ(json, both["binary"]);
  EXPECT_FALSE(json["status"]["response"]["version"].get<std::string>().empty())
      << json.dump();
  EXPECT_TRUE(json["status"]["response"].contains("pid")) << json.dump();
  EXPECT_EQ(json["watch"]["messages"], nlohmann::json::array());
  // connect-es numbers the codes as the Connect protocol does: 3 is
  // invalid_argument.
  EXPECT_EQ(json["watch"]["error"],
            nlohmann::json::parse(R"({"code": 3, "message": "\"\" is not a ticket id"})"));
}

TEST(DaemonRunTest, TheAllUsersStarterGate) {
  TempDir home;
  // No state folder: nothing runs and nothing is made.
  QoResult result = RunQo({"daemon", "run", "--logon-task"},
                          {{"HOME", home.path()}});
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(std::filesystem::exists(home.Join(".local/state/qo")));

  // The marker: one line in the log, no daemon.
  QoResult made = RunArgv(
      AsQoUser({"/bin/sh", "-c",
                "mkdir -p \"$HOME/.local/state/qo\" && touch "
                "\"$HOME/.local/state/qo/autostart-off\""}),
      {{"HOME", home.path()}});
  ASSERT_EQ(made.code, 0) << made.err;
  for (const char* command : {"run", "supervise"}) {
    result = RunQo({"daemon", command, "--logon-task"},
                   {{"HOME", home.path()}});
    EXPECT_EQ(result.code, 0) << result.err;
  }
  std::string log = ReadFile(home.Join(".local/state/qo/daemon.log"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tthe systemd user unit for all users "
                             "does not start the daemon: qo daemon disable "
                             "turned it off for this user\n"));
  EXPECT_THAT(log, HasSubstr("\tINFO\tthe logon task does not start the "
                             "daemon: qo daemon disable turned it off for "
                             "this user\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_FALSE(std::filesystem::exists(home.Join(".local/state/qo/run/qo.sock")));
}

}  // namespace
}  // namespace qo::testing
