// A running daemon's Submit: spoken to with curl on its socket, it checks
// ticket ids and submissions before it looks for tickets or accounts; spoken
// to with the project's daemon client, signed in at the local fake, it
// accepts exactly the submittable procedures, refuses what it must, gives the
// fake the options each function takes, and hands back what a submission
// made, at once or through a ticket that qo vault ticket watch collects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "daemon/client.h"
#include "fakeservice/support/fake_service.h"
#include "frame/scope.h"
#include "qo_proto/schema_files.h"
#include "quellora/totp/v1/mint_totp_code_result.pb.h"
#include "quellora/vaultuse/v1/delete.pb.h"
#include "quellora/vaultuse/v1/release.pb.h"
#include "quellora/vaultuse/v1/typed_create_secret.pb.h"
#include "quellora/vaultuse/v1/typed_mint_totp_code.pb.h"
#include "quellora/vaultuse/v1/typed_sign_chrome_extension.pb.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"
#include "support/qo_run.h"
#include "support/signed_in.h"
#include "support/store_entry.h"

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

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;
namespace vuv1 = ::quellora::vaultuse::v1;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
const std::string kPath = "/quellora.vaultuse.v1.VaultUseService/";

// What one Submit call gave: its events, and the error that ended the stream
// (empty at a clean end).
struct Answer {
  std::vector<qodaemon::TicketEvent> events;
  std::string code;
  std::string error;
};

qodaemon::SubmitRequest Request(const std::string& method,
                                const google::protobuf::Message& request,
                                const std::string& function,
                                const std::string& reason = "",
                                bool no_wait = true) {
  qodaemon::SubmitRequest r;
  r.set_env("local");
  r.set_procedure(kPath + method);
  r.set_request(request.SerializeAsString());
  r.set_function(function);
  r.set_subject(std::string(kVault) + "/" + method);
  r.set_reason(reason);
  r.set_no_wait(no_wait);
  return r;
}

qodaemon::SubmitRequest RawRequest(const std::string& method, const std::string& bytes,
                                   const std::string& function) {
  qodaemon::SubmitRequest r = Request(method, vuv1::SignRawRequest(), function);
  r.set_request(bytes);
  return r;
}

class DaemonSubmitFakeTest : public SignedInTest {
 protected:
  // Each request through the identity's daemon, with the project's daemon
  // client, in a child process that runs as the account that runs qo (the
  // daemon admits only its own user). The child sends back each call's
  // events (encoded) and error as one JSON document.
  std::vector<Answer> SubmitAll(const std::vector<qodaemon::SubmitRequest>& requests) {
    int fds[2];
    if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      if (RunsAsOtherUser() && (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 ||
                                setuid(kOtherUid) != 0)) {
        _exit(3);
      }
      std::string state = state_.path();
      scope::Env env{.goos = "linux", .home = home_.path(),
                     .getenv = [state](std::string_view name) {
                       return name == "QO_STATE_DIR" ? state : std::string();
                     }};
      Result<scope::Paths> paths = scope::Resolve(false, env);
      if (!paths) _exit(4);
      daemon::Client client = daemon::NewClient(*paths);
      nlohmann::json out = nlohmann::json::array();
      for (const qodaemon::SubmitRequest& request : requests) {
        nlohmann::json answer = {{"events", nlohmann::json::array()}};
        auto stream = client.API().CallStream<qodaemon::SubmitResponse>(
            Context::Background(), "Submit", request);
        std::optional<Error> failure;
        if (!stream) {
          failure = stream.error();
        } else {
          while (stream->Receive()) {
            answer["events"].push_back(Base64Encode(stream->Msg().event().SerializeAsString()));
          }
          failure = stream->Err();
          stream->Close();
        }
        if (failure) {
          answer["code"] = std::string(CodeName(CodeOf(*failure)));
          // The message as the daemon sent it, without its code's name.
          const Error* rpc = FindRpc(*failure);
          answer["error"] = rpc != nullptr ? rpc->RpcMessage() : failure->Text();
        }
        out.push_back(answer);
      }
      std::string text = out.dump();
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(5);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<Answer> answers;
    if (text.empty()) return std::vector<Answer>(requests.size());
    for (const nlohmann::json& a : nlohmann::json::parse(text)) {
      Answer answer;
      for (const auto& e : a["events"]) {
        Result<std::string> bytes = Base64Decode(e.get<std::string>());
        EXPECT_TRUE(bytes && answer.events.emplace_back().ParseFromString(*bytes));
      }
      answer.code = a.value("code", "");
      answer.error = a.value("error", "");
      answers.push_back(std::move(answer));
    }
    return answers;
  }
  Answer SubmitOne(const qodaemon::SubmitRequest& request) { return SubmitAll({request})[0]; }

  // The id of a record that the fake adds at `path` (in the seed vault).
  std::string Record(const std::string& path, const std::string& kind) {
    return fake_.Control("POST", "/records",
                         {{"path", std::string(kVault) + "/" + path}, {"kind", kind}})["id"];
  }
};

// The procedures whose requests take use options, and those that take write
// options; every other method of the service is refused.
const std::vector<std::string> kUses = {
    "Release", "ReleaseSecret", "MintTOTPCode", "SignBitcoin", "SignEthereum",
    "SignSolana", "SignOpenPGP", "DecryptOpenPGP", "SignRaw", "SignRawMulti",
    "SignNitroEIF", "SignChromeExtension", "SignSAML2Response", "SignInConnectedApp",
    "MintSSHCert", "MintSSHPrincipalCert", "AssertWebAuthn", "MintJWT", "SignX509Cert"};
const std::vector<std::string> kWrites = {
    "Create", "Delete", "CreateSecret", "CreateTOTP", "CreateBitcoinWallet",
    "CreateEthereumWallet", "CreateSolanaWallet", "CreateOpenPGPKey", "AddOpenPGPSubkey",
    "SetOpenPGPExpiry", "AddOpenPGPUID", "RevokeOpenPGPUID", "SetOpenPGPPrimaryUID",
    "RevokeOpenPGPSubkey", "CreateSigningKey", "CreateNitroEIFSigner",
    "CreateChromeExtensionSigner", "CreateSAML2IDP", "CreateSAML2SP", "CreateConnectedApp",
    "CreateSSHCA", "CreateSSHAuthority", "CreateSSHPrincipal", "CreatePasskey",
    "CreateWIFAuthority", "CreateX509CA", "CreateX509PendingCA", "CreateX509SubCA",
    "AdoptX509Certificate"};

TEST_F(DaemonSubmitFakeTest, ExactlyTheUseAndWriteProceduresAreSubmitted) {
  ASSERT_EQ(kUses.size(), 19u);
  ASSERT_EQ(kWrites.size(), 29u);
  const google::protobuf::ServiceDescriptor* service =
      proto::Pool()->FindServiceByName("quellora.vaultuse.v1.VaultUseService");
  ASSERT_NE(service, nullptr);
  // A use function through each method with a request that names only the
  // vault: a write procedure refuses its kind, the generic ones the function
  // their request does not name, and the others call the service.
  std::vector<qodaemon::SubmitRequest> requests;
  std::vector<std::string> names;
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::Descriptor* input = service->method(i)->input_type();
    std::unique_ptr<google::protobuf::Message> request(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(input)->New());
    const google::protobuf::FieldDescriptor* base = input->FindFieldByName("base");
    if (base != nullptr && base->message_type() != nullptr) {
      google::protobuf::Message* b = request->GetReflection()->MutableMessage(request.get(), base);
      const auto* vault = b->GetDescriptor()->FindFieldByName("vault_id");
      if (vault != nullptr && vault->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
        b->GetReflection()->SetString(b, vault, kVault);
      }
    }
    names.push_back(service->method(i)->name());
    requests.push_back(Request(names.back(), *request, "quellora.identity/release"));
  }
  std::vector<Answer> answers = SubmitAll(requests);
  ASSERT_EQ(answers.size(), names.size());
  std::set<std::string> uses(kUses.begin(), kUses.end());
  std::set<std::string> writes(kWrites.begin(), kWrites.end());
  std::set<std::string> refused;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& m = names[i];
    SCOPED_TRACE(m);
    const Answer& a = answers[i];
    int calls = fake_.Calls(kPath + m).size();
    if (m == "Create" || m == "Release") {
      EXPECT_EQ(a.error, "the request runs \"\", not \"quellora.identity/release\"");
    } else if (m == "Delete" || uses.contains(m)) {
      // The fake finds no record in a request that names none.
      EXPECT_EQ(a.code, "not_found") << a.error;
      EXPECT_EQ(calls, 1);
      continue;
    } else if (writes.contains(m)) {
      EXPECT_EQ(a.error,
                "quellora.identity/release is not the kind of function " + m + " submits");
    } else {
      EXPECT_EQ(a.error, "the daemon does not submit " + kPath + m);
      refused.insert(m);
    }
    EXPECT_EQ(a.code, "invalid_argument");
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(refused, (std::set<std::string>{
                         "WatchTicket", "PollTicket", "Cancel", "SubmitBatch",
                         "CreateAccessLink", "RedeemAccessLink", "StartOnlineVault",
                         "GetOnlineVaultStatus", "ListExecutorOptions", "LeasePasskey",
                         "CreateClusterIssuance", "UpdateClusterIssuance"}));
}

TEST_F(DaemonSubmitFakeTest, RefusalsBeforeTheServiceIsCalled) {
  vuv1::ReleaseRequest other;
  other.mutable_base()->set_function("a/b");
  vuv1::ReleaseRequest lease;
  lease.mutable_base()->set_function("quellora.webauthn/lease");
  vuv1::SignRawRequest with_options;
  with_options.mutable_base()->mutable_options();
  vuv1::SignRawRequest with_envelope;
  with_envelope.mutable_envelope();
  vuv1::SignRawRequest plain;
  plain.mutable_base()->set_vault_id(kVault);
  struct Case {
    qodaemon::SubmitRequest request;
    std::string error;
  } cases[] = {
      {Request("LeasePasskey", plain, ""),
       "the daemon does not submit /quellora.vaultuse.v1.VaultUseService/LeasePasskey"},
      {Request("PollTicket", plain, ""),
       "the daemon does not submit /quellora.vaultuse.v1.VaultUseService/PollTicket"},
      {RawRequest("SignRaw", "\xff", "quellora.rawsign/sign"), "decoding the request: "},
      {Request("SignRaw", with_envelope, "quellora.rawsign/sign"),
       "the daemon sets the options, and a person's request carries no envelope"},
      {Request("SignRaw", with_options, "quellora.rawsign/sign"),
       "the daemon sets the options, and a person's request carries no envelope"},
      {Request("Release", other, "c/d"), "the request runs \"a/b\", not \"c/d\""},
      {Request("SignRaw", plain, "x/y"), "\"x/y\" is not a registered function"},
      {Request("Release", lease, ""),
       "qo cannot collect the sealed outputs of quellora.webauthn/lease"},
      {Request("CreateSecret", plain, "quellora.identity/release"),
       "quellora.identity/release is not the kind of function CreateSecret submits"},
  };
  std::vector<qodaemon::SubmitRequest> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  std::vector<Answer> answers = SubmitAll(requests);
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    EXPECT_EQ(answers[i].code, "invalid_argument");
    EXPECT_TRUE(answers[i].events.empty());
    if (cases[i].error.ends_with(": ")) {
      EXPECT_THAT(answers[i].error, ::testing::StartsWith(cases[i].error));
    } else {
      EXPECT_EQ(answers[i].error, cases[i].error);
    }
  }
  EXPECT_EQ(fake_.Calls(kPath + "*").size(), 0u);
}

TEST_F(DaemonSubmitFakeTest, TheOptionsEachFunctionGets) {
  std::string key = Record("open/key", "signing-key");
  vuv1::MintTOTPCodeRequest totp;
  totp.mutable_base()->set_vault_id(kVault);
  totp.mutable_base()->set_secret_id("n-otp");
  vuv1::SignRawRequest sign;
  sign.mutable_base()->set_vault_id(kVault);
  sign.mutable_base()->set_key_id(key);
  sign.mutable_base()->set_data("tbs");
  vuv1::CreateSecretRequest create;
  create.mutable_base()->set_vault_id(kVault);
  create.mutable_base()->mutable_common()->set_name("made");
  create.mutable_base()->mutable_common()->set_requested_parent_node_id("n-open");
  fake_.Control("POST", "/output", {{"procedure", "SignRaw"}, {"output", "AP8Qc2ln"}});
  std::vector<Answer> answers = SubmitAll({
      Request("MintTOTPCode", totp, "quellora.totp/mint-code", "a code"),
      Request("SignRaw", sign, "quellora.rawsign/sign", "a signature"),
      Request("CreateSecret", create, "quellora.identity/create-secret", "a secret"),
  });
  ASSERT_EQ(answers.size(), 3u);

  // A confidential use: the justification and a recipient.
  nlohmann::json minted = fake_.Calls(kPath + "MintTOTPCode");
  ASSERT_EQ(minted.size(), 1u);
  nlohmann::json options = minted[0]["request"]["base"]["options"];
  EXPECT_EQ(options["justification"], "a code");
  EXPECT_TRUE(options.contains("envelopeRecipient")) << options;
  EXPECT_EQ(options.size(), 2u) << options;
  ASSERT_EQ(answers[0].events.size(), 1u) << answers[0].error;
  EXPECT_EQ(answers[0].events[0].ticket().state(), "pending");
  EXPECT_EQ(answers[0].events[0].ticket().function(), "quellora.totp/mint-code");

  // The others: the justification alone.
  nlohmann::json signed_ = fake_.Calls(kPath + "SignRaw");
  ASSERT_EQ(signed_.size(), 1u);
  EXPECT_EQ(signed_[0]["request"]["base"]["options"],
            nlohmann::json({{"justification", "a signature"}}));
  EXPECT_FALSE(signed_[0].contains("recipient"));
  ASSERT_EQ(answers[1].events.size(), 1u) << answers[1].error;
  EXPECT_EQ(answers[1].events[0].result().output(), std::string("\x00\xff\x10sig", 6));

  nlohmann::json created = fake_.Calls(kPath + "CreateSecret");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["request"]["base"]["options"],
            nlohmann::json({{"justification", "a secret"}}));
  ASSERT_EQ(answers[2].events.size(), 1u) << answers[2].error;
  const qodaemon::CreatedRecord& made = answers[2].events[0].result().created();
  EXPECT_THAT(made.record_id(), ::testing::StartsWith("r"));
  EXPECT_EQ(made.revision(), 1u);
  // The approved codes are the seed's (RFC 6238 as python3 computes it),
  // printed as qo vault totp code --output json prints them.
  const std::string code_id = answers[0].events[0].ticket().id();
  fake_.Control("POST", "/tickets/" + code_id + "/approve");
  QoResult watched = Dev({"vault", "ticket", "watch", "--output", "json", "--", code_id});
  ASSERT_EQ(watched.code, 0) << watched.err;
  // The codes of the default five minutes, the first of the window that
  // holds the approval.
  nlohmann::json codes = nlohmann::json::parse(watched.out);
  ASSERT_GE(codes.size(), 10u) << watched.out;
  QoResult from = RunArgv({"/bin/date", "-u", "-d", codes[0]["valid_from"], "+%s"}, {});
  QoResult until = RunArgv({"/bin/date", "-u", "-d", codes[0]["valid_until"], "+%s"}, {});
  const int64_t start = std::stoll(from.out);
  EXPECT_EQ(std::stoll(until.out) - start, 30);
  EXPECT_LE(start, ::time(nullptr));
  EXPECT_EQ(codes[0]["code"].get<std::string>(), Python(R"(import base64, hmac, struct, sys
key = base64.b32decode("JBSWY3DPEHPK3PXP")
mac = hmac.digest(key, struct.pack(">Q", int(sys.argv[1]) // 30), "sha1")
at = mac[-1] & 15
print("%06d" % ((struct.unpack(">I", mac[at:at + 4])[0] & 0x7fffffff) % 10**6), end=""))",
                                {std::to_string(start)}));

  // Only the gated code waited: an immediate result leaves no ticket behind.
  nlohmann::json listed =
      nlohmann::json::parse(Dev({"vault", "ticket", "list", "--output", "json"}).out);
  EXPECT_EQ(listed, nlohmann::json::array()) << listed;
}

TEST_F(DaemonSubmitFakeTest, WatchedTicketsPrintWhatTheyMade) {
  std::string crx = Record("demo/crx", "chrome-extension-signer");
  std::string key = Record("demo/key", "signing-key");
  vuv1::CreateSecretRequest create;
  create.mutable_base()->set_vault_id(kVault);
  create.mutable_base()->mutable_common()->set_name("new");
  create.mutable_base()->mutable_common()->set_requested_parent_node_id("n-demo");
  // The fake refuses a name its folder already holds.
  vuv1::CreateSecretRequest create_again = create;
  create_again.mutable_base()->mutable_common()->set_name("new2");
  vuv1::DeleteRequest remove;
  remove.mutable_base()->set_vault_id(kVault);
  remove.mutable_base()->set_secret_id("n-db");
  vuv1::SignChromeExtensionRequest extension;
  extension.mutable_base()->set_vault_id(kVault);
  extension.mutable_base()->set_key_id(crx);
  vuv1::SignRawRequest sign;
  sign.mutable_base()->set_vault_id(kVault);
  sign.mutable_base()->set_key_id(key);
  fake_.Control("POST", "/output",
                {{"procedure", "SignChromeExtension"}, {"output", "AP8Qc2ln"}});
  fake_.Control("POST", "/output", {{"procedure", "SignRaw"}, {"output", "AP8Qc2ln"}});
  struct Case {
    qodaemon::SubmitRequest request;
    std::vector<std::string> flags;
    nlohmann::json approve;
    int code;
    std::string out;  // "%id" stands for the made record's id
    std::string err;
  } cases[] = {
      {Request("CreateSecret", create, "quellora.identity/create-secret"), {}, {}, 0,
       "Created record %id.\n", ""},
      {Request("CreateSecret", create_again, "quellora.identity/create-secret"),
       {"--output", "json"}, {}, 0, "{\n  \"id\": \"%id\",\n  \"revision\": 1\n}\n", ""},
      // A delete is recorded as "delete", whatever function was named.
      {Request("Delete", remove, "quellora.identity/release"), {}, {}, 0,
       "Deleted record n-db.\n", ""},
      {Request("SignChromeExtension", extension, "quellora.crx3/sign"), {}, {}, 0,
       "AP8Qc2ln\n", ""},
      {Request("SignChromeExtension", extension, "quellora.crx3/sign"),
       {"--output", "json"}, {}, 0, "{\n  \"output\": \"AP8Qc2ln\"\n}\n", ""},
      // A result with no value is no empty signature.
      {Request("SignRaw", sign, "quellora.rawsign/sign"), {}, {{"seal", "empty"}}, 1, "",
       "the server released no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.procedure() + " " + (c.flags.empty() ? "" : c.flags[1]));
    Answer submitted = SubmitOne(c.request);
    ASSERT_EQ(submitted.events.size(), 1u) << submitted.error;
    const qodaemon::Ticket& ticket = submitted.events[0].ticket();
    EXPECT_EQ(ticket.state(), "pending");
    std::string method = c.request.procedure().substr(kPath.size());
    EXPECT_EQ(ticket.function(), method == "Delete" ? "delete" : c.request.function());
    nlohmann::json approved = fake_.Control("POST", "/tickets/" + ticket.id() + "/approve",
                                            c.approve.is_null() ? nlohmann::json::object()
                                                                : c.approve);
    std::vector<std::string> args{"vault", "ticket", "watch"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", ticket.id()});
    QoResult watch = Dev(args);
    EXPECT_EQ(watch.code, c.code) << watch.err;
    std::string want = c.out;
    if (size_t at = want.find("%id"); at != std::string::npos) {
      want.replace(at, 3, approved["outcome"]["createResult"]["secretId"].get<std::string>());
    }
    EXPECT_EQ(watch.out, want);
    EXPECT_THAT(watch.err, ::testing::HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace qo::testing
