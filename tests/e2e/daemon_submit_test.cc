// A running daemon, spoken to with curl on its socket, checks ticket ids and
// submissions before it looks for tickets or accounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kScript = R"sh(
set -u
Q="$1"
sock="$HOME/.local/state/qo/run/qo.sock"
"$Q" daemon run >/dev/null 2>&1 &
pid=$!
i=0
while [ ! -S "$sock" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
[ -S "$sock" ] || { echo "no socket"; exit 1; }
show() {
  curl -s -w " show %{http_code}\n" --unix-socket "$sock" \
    -H 'Content-Type: application/proto' -H 'Connect-Protocol-Version: 1' \
    --data-binary @- http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/ShowTicket
}
printf '\012\003Af9' | show
printf '\012\026AAECAwQFBgcICQoLDA0ODw' | show
for f in "$HOME"/submit-*; do
  printf '%s: ' "${f##*/}"
  curl -s --unix-socket "$sock" -H 'Content-Type: application/connect+proto' \
    -H 'Connect-Protocol-Version: 1' --data-binary @"$f" \
    http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Submit | tail -c +6
  echo
done
curl -s -o /dev/null --unix-socket "$sock" \
  -H 'Content-Type: application/proto' -H 'Connect-Protocol-Version: 1' \
  --data-binary '' http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/Stop
wait $pid; echo "daemon exit $?"
)sh";

std::string Field(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number << 3 | 2)) +
         static_cast<char>(value.size()) + value;
}

// A Submit call's body: one Connect envelope holding a SubmitRequest.
void WriteSubmit(const TempDir& home, const std::string& name,
                 const std::string& procedure, const std::string& request,
                 const std::string& function) {
  std::string message = Field(3, "/quellora.vaultuse.v1.VaultUseService/" + procedure) +
                        Field(4, request) + Field(5, function);
  std::string body(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    body.push_back(static_cast<char>(message.size() >> shift));
  }
  body += message;
  std::string path = home.Join("submit-" + name);
  std::ofstream(path, std::ios::binary) << body;
  std::filesystem::permissions(path, std::filesystem::perms::all);
}

TEST(DaemonSubmitTest, RefusalsBeforeAnyTicketOrAccount) {
  TempDir home;
  WriteSubmit(home, "a-batch", "SubmitBatch", "", "");
  WriteSubmit(home, "b-preset", "SignRaw", std::string("\x0a\x00", 2),
              "quellora.rawsign/sign");
  WriteSubmit(home, "c-other-function", "Release",
              std::string("\x12\x05\x1a\x03" "a/b", 7), "c/d");
  WriteSubmit(home, "d-well-formed", "SignRaw", std::string("\x12\x03\x0a\x01v", 5),
              "quellora.rawsign/sign");
  QoResult result = RunArgv(AsQoUser({"/bin/sh", "-c", kScript, "sh", QO_BINARY}),
                            {{"HOME", home.path()}});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_THAT(result.out,
              HasSubstr("{\"code\":\"invalid_argument\",\"message\":\"\\\"Af9\\\" is "
                        "not a ticket id\"} show 400\n"));
  EXPECT_THAT(result.out,
              HasSubstr("{\"code\":\"not_found\",\"message\":\"qo holds no ticket "
                        "AAECAwQFBgcICQoLDA0ODw: it ended and was collected, or "
                        "another device submitted it\"} show 404\n"));
  EXPECT_THAT(result.out,
              HasSubstr("submit-a-batch: {\"error\":{\"code\":\"invalid_argument\","
                        "\"message\":\"the daemon does not submit "
                        "/quellora.vaultuse.v1.VaultUseService/SubmitBatch\"}}"));
  EXPECT_THAT(result.out,
              HasSubstr("submit-b-preset: {\"error\":{\"code\":\"invalid_argument\","
                        "\"message\":\"the daemon sets the options, and a person's "
                        "request carries no envelope\"}}"));
  EXPECT_THAT(result.out,
              HasSubstr("submit-c-other-function: {\"error\":{\"code\":\"invalid_argument\","
                        "\"message\":\"the request runs \\\"a/b\\\", not \\\"c/d\\\"\"}}"));
  EXPECT_THAT(result.out,
              HasSubstr("submit-d-well-formed: {\"error\":{\"code\":"
                        "\"failed_precondition\",\"message\":\"no account is "
                        "linked in : run qo auth login --env \"}}"));
  EXPECT_THAT(result.out, HasSubstr("daemon exit 0\n"));
}

}  // namespace
}  // namespace qo::testing
