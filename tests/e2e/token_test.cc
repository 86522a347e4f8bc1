// qo token and qo vault app sign-in against the local fake of the service,
// signed in by device code: the JWT checked by PyJWT against the fake's key
// set, the SAML response checked by xmllint, the values and protocol sent,
// the refusals before anything is sent, the ticket road, and qo vault wif
// create. The apps are the connected-app catalogue fixtures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/base64.h"
#include "fakeservice/support/fake_service.h"
#include "frame/humantime.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"
#include "support/protoc_decode.h"
#include "support/qo_run.h"
#include "support/released_signin.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Ref puts this vault id in front of each path used here, and the sign-in tests expect the same
// string back as vaultId in the logged request.
constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
// The full procedure name under which the fake logs a sign-in. SignIns filters the log by it,
// while the /output controls further down name the procedure by its last part.
constexpr const char* kSignIn = "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp";

// Reads the file as raw bytes, so serialized messages and CRLF text come through unchanged. A file
// that can't be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A catalogue fixture; the OIDC apps' lifetime reaches 12 hours, as the
// catalogue's own templates allow.
cav1::ConnectedAppParams App(const std::string& name) {
  cav1::ConnectedAppParams params;
  // Text fixtures are read from the source tree, not the build directory. The parse is checked
  // with EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
  // function that returns a message.
  std::string text = ReadFile(std::string(QO_SOURCE_DIR) + "/tests/connectedapp/fixtures/" +
                              name + ".txtpb");
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params)) << name;
  for (cav1::Field& f : *params.mutable_fields()) {
    // has_modifiable is asked first because mutable_modifiable would create the submessage in a
    // duration that has none. The name test leaves other durations alone, such as the
    // session_duration of aws_saml. With the maximum at 43200 s, the 90m used below (5400 s) fits.
    if (f.name() == "lifetime" && f.duration_field().has_modifiable()) {
      f.mutable_duration_field()->mutable_modifiable()->mutable_range()->mutable_max()
          ->set_seconds(43200);
    }
  }
  return params;
}

// Generic OIDC with a second modifiable duration.
cav1::ConnectedAppParams TwoLifetimes() {
  // App already gives generic_oidc one duration that --duration can fill. The second one makes the
  // flag ambiguous, and RefusedBeforeAnythingIsSent expects the command to refuse it rather than
  // pick one.
  cav1::ConnectedAppParams params = App("generic_oidc");
  cav1::Field* second = params.add_fields();
  second->set_name("second");
  second->mutable_duration_field()->mutable_modifiable()->mutable_range()->mutable_max()
      ->set_seconds(3600);
  return params;
}

std::string Python() { return "/usr/bin/python3"; }

// Tests put app records into the fake, run the command, and then compare its output with what the
// fake logged and released. Records under open/ are released at once, while those under demo/ wait
// for a ticket to be approved or denied, so the folder chosen in Put decides which road a test
// takes.
class TokenTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // The test formats expected expiry times in its own process with humantime::Local, so it needs
    // the same zone that Run hands to the command. tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  QoResult Run(std::vector<std::string> args) { return Dev(std::move(args), {{"TZ", "UTC"}}); }

  // The app record at the path; its node id.
  std::string Put(const std::string& path, const cav1::ConnectedAppParams& params,
                  nlohmann::json extra = nlohmann::json::object()) {
    // The params travel as base64 because the serialized message is binary and the control body is
    // JSON.
    nlohmann::json body = {{"path", Ref(path)}, {"kind", "connected-app"},
                           {"params_b64", Base64Encode(params.SerializeAsString())}};
    // Keys in extra are added to the body and win over the ones above, which is how a test marks a
    // record as not attested.
    body.update(extra);
    return fake_.Control("POST", "/records", body)["id"].get<std::string>();
  }

  // Fetches the log afresh on each call. Tests index it by the order of their runs, so a new
  // sign-in put between two existing runs shifts the numbers after it.
  nlohmann::json SignIns() { return fake_.Calls(kSignIn); }

  // PyJWT's verdict on the token: exp - iat, or its complaint.
  std::string Verify(const std::string& token, const std::string& audience,
                     const std::string& issuer) {
    // Writes the fake's public keys and a short script to the temp directory and runs the script
    // on the token. The script picks the key whose id matches the token's kid and accepts ES256
    // alone, and PyJWT then checks signature, audience, issuer and expiry. A good token of 90
    // minutes gives "5400" and a newline.
    std::string jwks = ::testing::TempDir() + "/jwks.json";
    std::ofstream(jwks) << fake_.Control("GET", "/jwks").dump();
    std::string script = ::testing::TempDir() + "/verify_jwt.py";
    std::ofstream(script) << R"(import json, sys
import jwt
jwks, token, audience, issuer = sys.argv[1:5]
keys = jwt.PyJWKSet.from_dict(json.load(open(jwks)))
kid = jwt.get_unverified_header(token)["kid"]
key = [k for k in keys.keys if k.key_id == kid][0]
claims = jwt.decode(token, key.key, algorithms=["ES256"], audience=audience, issuer=issuer)
print(claims["exp"] - claims["iat"])
)";
    std::string out;
    // The arguments stand in single quotes for the shell, so none of them may hold a single quote;
    // a token made of base64url characters and dots can't. Standard error is folded into the pipe
    // so that a Python traceback ends up in the returned text.
    std::string command = Python() + " '" + script + "' '" + jwks + "' '" + token + "' '" +
                          audience + "' '" + issuer + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    // Reads to the end of the output before pclose, so the script is not cut off while it still
    // writes. fread returns 0 at the end, which stops the loop.
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    int status = pclose(pipe);
    // An exception in the script, a failed import as much as a rejected token, gives a non-zero
    // status. The text is returned in that case too, and the caller's comparison then fails as
    // well.
    EXPECT_EQ(status, 0) << "python3-jwt and python3-cryptography are needed: " << out;
    return out;
  }

  // Runs a gated command without waiting and returns the id of its ticket. Exit code 75 means that
  // the request is open and undecided, and standard output then holds the id and a newline,
  // nothing else.
  std::string Pending(std::vector<std::string> args) {
    args.push_back("--no-wait");
    QoResult r = Run(args);
    EXPECT_EQ(r.code, 75) << r.err;
    // The id may begin with a hyphen, as this pattern shows. That is why the tests put "--" before
    // an id on a ticket command line; without it such an id would be read as a flag.
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    // Drops the newline. With empty output size() - 1 wraps to the largest value and substr still
    // returns an empty string, so a failed expectation above does not turn into an exception here.
    return r.out.substr(0, r.out.size() - 1);
  }
};

TEST_F(TokenTest, ATokenPyJWTVerifies) {
  std::string id = Put("open/gen-oidc", App("generic_oidc"));
  QoResult r = Run({"token", Ref("open/gen-oidc"), "--duration", "90m"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\n"));
  const std::string token = r.out.substr(0, r.out.size() - 1);
  // 90 minutes are 90 * 60 = 5400 seconds, and the newline comes from Python's print.
  EXPECT_EQ(Verify(token, "https://rp.example.com", "https://issuer.example.com"), "5400\n");

  nlohmann::json calls = SignIns();
  ASSERT_EQ(calls.size(), 1u);
  cav1::SignInAppResult released = Released(calls[0]);
  EXPECT_EQ(released.oidc().token(), token);
  // The expected sentence is built from the expiry in the released result, not from the requested
  // duration, so it holds even if the service rounds. humantime::Local also takes the present
  // time, hence the computation right after the run.
  int64_t exp = released.oidc().expires_at().seconds();
  EXPECT_EQ(r.err, "The token works until " +
                       humantime::Local(std::chrono::system_clock::now(), exp) + ".\n");

  // What was sent: the record's node, the one value, the protocol; the
  // daemon's recipient, and nothing the daemon leaves to the service.
  nlohmann::json request = calls[0]["request"];
  EXPECT_FALSE(request.contains("envelope"));
  EXPECT_EQ(request["base"]["vaultId"], kVault);
  EXPECT_EQ(request["base"]["appId"], id);
  EXPECT_FALSE(request["base"].contains("issuerId"));
  EXPECT_TRUE(request["base"]["options"].contains("envelopeRecipient")) << request;
  // "5400s" is the protobuf JSON form of a Duration. The empty oidc object still matters: its
  // presence chooses the protocol, while the SAML tests expect saml2 in its place.
  EXPECT_EQ(request["base"]["input"], nlohmann::json::parse(
      R"({"values": [{"name": "lifetime", "durationValue": {"value": "5400s"}}], "oidc": {}})"));
  // Decodes the raw request bytes with protoc as a second opinion beside the fake's own JSON log.
  // The four spaces before the closing brace are protoc's indentation, two per level, with oidc
  // inside input inside base.
  std::string decoded =
      ProtocDecode("quellora.vaultuse.v1.SignInConnectedAppRequest",
                   calls[0]["request_b64"].get<std::string>());
  EXPECT_THAT(decoded, HasSubstr("app_id: \"" + id + "\""));
  EXPECT_THAT(decoded, HasSubstr("seconds: 5400"));
  EXPECT_THAT(decoded, HasSubstr("oidc {\n    }"));
  // Checks that the lookups and the sign-in took place. Contains says nothing about their order or
  // about further calls, so an added lookup does not break the test.
  std::vector<std::string> procedures;
  for (const auto& call : fake_.Calls()) procedures.push_back(call.value("procedure", ""));
  for (const char* p : {"/quellora.vaultbrowse.v1.VaultBrowseService/DescribeVault",
                        "/quellora.vaultbrowse.v1.VaultBrowseService/ListNodes",
                        "/quellora.vaultbrowse.v1.VaultBrowseService/GetRecord", kSignIn}) {
    EXPECT_THAT(procedures, ::testing::Contains(std::string(p)));
  }

  QoResult json = Run({"token", Ref("open/gen-oidc"), "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The order is taken from the raw output, because parsing into nlohmann::json sorts the members
  // and would hide a change.
  EXPECT_EQ(KeysInOrder(json.out), (std::vector<std::string>{"expires_at", "token"}));
  nlohmann::json doc = nlohmann::json::parse(json.out);
  // The second run shows up as a second logged sign-in, so its token is compared with the result
  // of call 1 and not with the earlier token.
  EXPECT_EQ(doc["token"], Released(SignIns()[1]).oidc().token());
  EXPECT_THAT(doc["expires_at"].get<std::string>(),
              MatchesRegex("20[0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9:]{8}Z"));
  // In JSON mode the expiry is a member of the document, so the sentence about it must not appear
  // on standard error.
  EXPECT_EQ(json.err, "");
}

TEST_F(TokenTest, ASAMLResponseXmllintReads) {
  Put("open/aws-saml", App("aws_saml"));
  // The --duration value lands in session_duration here and in lifetime for the OIDC app, so the
  // flag follows the app's one adjustable duration and not a fixed name. The field "a=b=c" is
  // split at its first equals sign, giving the name a and the value b=c.
  QoResult r = Run({"vault", "app", "sign-in", Ref("open/aws-saml"), "--acs",
                    "https://sp.example.test/acs", "--in-response-to", "_req-1", "--duration",
                    "90m", "--field", "a=b=c"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json calls = SignIns();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["base"]["input"], nlohmann::json::parse(R"({
      "values": [{"name": "session_duration", "durationValue": {"value": "5400s"}},
                 {"name": "a", "stringValue": {"value": "b=c"}}],
      "saml2": {"acs": "https://sp.example.test/acs", "inResponseTo": "_req-1"}})"));
  const std::string xml = Released(calls[0]).saml2().saml_response_xml();
  // The XML must equal the released bytes exactly. Even an added newline would fail here, unlike
  // the token output, which ends in a newline that is not part of the token.
  EXPECT_EQ(r.out, xml);
  EXPECT_THAT(xml, HasSubstr("InResponseTo=\"_req-1\""));
  EXPECT_EQ(r.err, "Post this SAML response to https://sp.example.test/acs.\n");
  std::string file = ::testing::TempDir() + "/response.xml";
  std::ofstream(file, std::ios::binary) << r.out;
  // --noout makes xmllint parse without printing, so status 0 means that the XML is well formed.
  // The signature is not checked by this.
  EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0)
      << "xmllint (libxml2-utils) is needed";

  // Without the two flags: an empty SAML sign-in, and the app's own ACS.
  QoResult plain = Run({"vault", "app", "sign-in", Ref("open/aws-saml")});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // With no flags the request has no values member at all, and the app's default duration is left
  // to the service.
  EXPECT_EQ(SignIns()[1]["request"]["base"]["input"], nlohmann::json::parse(R"({"saml2": {}})"));
  EXPECT_EQ(plain.err, "Post this SAML response to https://signin.aws.amazon.com/saml.\n");
  EXPECT_THAT(plain.out, Not(HasSubstr("InResponseTo")));

  // An OIDC app ignores both flags and prints as qo token; a SAML app that
  // qo token refuses signs in here.
  Put("open/gen-oidc", App("generic_oidc"));
  QoResult oidc = Run({"vault", "app", "sign-in", Ref("open/gen-oidc"), "--acs", "x",
                       "--in-response-to", "y"});
  ASSERT_EQ(oidc.code, 0) << oidc.err;
  EXPECT_EQ(SignIns()[2]["request"]["base"]["input"], nlohmann::json::parse(R"({"oidc": {}})"));
  EXPECT_EQ(oidc.out, Released(SignIns()[2]).oidc().token() + "\n");
  EXPECT_THAT(oidc.err, MatchesRegex("The token works until .+\\.\n"));
  Put("open/gen-saml", App("generic_saml"));
  QoResult saml = Run({"vault", "app", "sign-in", Ref("open/gen-saml")});
  ASSERT_EQ(saml.code, 0) << saml.err;
  EXPECT_EQ(SignIns()[3]["request"]["base"]["input"], nlohmann::json::parse(R"({"saml2": {}})"));
  EXPECT_EQ(saml.err, "Post this SAML response to https://sp.example.com/saml/acs.\n");
}

// Goes through bad arguments, wrong record kinds and undecodable params, and expects exit code 1,
// a message and no output for each. The records set up first are shared by the cases; demo and
// demo/db are not created here and come from the fixture's starting state.
TEST_F(TokenTest, RefusedBeforeAnythingIsSent) {
  Put("open/gen-oidc", App("generic_oidc"));
  Put("open/gen-saml", App("generic_saml"));
  Put("open/two", TwoLifetimes());
  Put("open/unattested", App("generic_oidc"), {{"attested", false}});
  Put("open/garbled", App("generic_oidc"));
  // Posts to the same path again without a kind, so it relies on the Put before it and replaces
  // the params alone with bytes that do not parse as a message.
  fake_.Control("POST", "/records", {{"path", Ref("open/garbled")}, {"params_b64", "/w=="}});
  struct Case {
    std::vector<std::string> args;
    // Matched with starts_with because some messages go on with the protobuf library's own words
    // after the last colon.
    std::string err;  // the start of stderr
  } cases[] = {
      {{"token", Ref("open/gen-saml")},
       "qo: " + Ref("open/gen-saml") + " is a SAML app: qo token signs in to OIDC apps only\n"},
      {{"token", Ref("open/gen-oidc"), "--field", "x"}, "qo: --field \"x\": want NAME=VALUE\n"},
      {{"token", Ref("open/gen-oidc"), "--field", "x\ty"},
       "qo: --field \"x\\ty\": want NAME=VALUE\n"},
      {{"token", Ref("open/gen-oidc"), "--duration", "5"},
       "qo: --duration \"5\": time: missing unit in duration \"5\"\n"},
      {{"token", Ref("open/two"), "--duration", "90m"},
       "qo: this app has no lifetime to choose: drop --duration\n"},
      {{"vault", "app", "sign-in", Ref("open/gen-saml"), "--duration", "90m"},
       "qo: this app has no lifetime to choose: drop --duration\n"},
      {{"token", Ref("demo")}, "qo: " + Ref("demo") + " is a folder, not a connected-app\n"},
      {{"token", Ref("demo/db")},
       "qo: " + Ref("demo/db") + " is a generic-secret record, not a connected-app\n"},
      {{"token", Ref("open/unattested")},
       "qo: decoding " + Ref("open/unattested") + ": the record is not attested yet\n"},
      {{"token", Ref("open/garbled")}, "qo: decoding the params of " + Ref("open/garbled") + ": "},
      {{"token", Ref("open/gen-oidc"), "--field", "a=\xff"}, "qo: encoding the request: "},
      {{"vault", "app", "create", "anything"},
       "qo: qo doesn't create connected apps. Create the app from the catalog in the web app\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    QoResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The protobuf library can log parse errors to standard error by itself. The user should see
    // the command's message and not that log line as well.
    EXPECT_THAT(r.err, Not(HasSubstr("libprotobuf")));
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, so it covers all cases together. Lookups may have been sent to
  // learn the kind of a record; the sign-in itself must not be.
  EXPECT_EQ(SignIns().size(), 0u);
}

// Shows which values the flags turn into and that range checks are left to the service. An empty
// --duration counts as not given, an empty name or value is sent as it is, repeated fields keep
// their order, and the duration comes first even when its flag stands between two --field flags.
TEST_F(TokenTest, ValuesSent) {
  Put("open/gen-oidc", App("generic_oidc"));
  struct Case {
    std::vector<std::string> flags;
    std::string values;  // the logged values as JSON; "" for none
    // Exit code 1 means here that the service refused a request it did receive. Half a second past
    // 90 minutes is refused although 5400.5 is below the 43200 s that App sets.
    int code;
  } cases[] = {
      {{"--duration="}, "", 0},
      {{"--duration", "-5m"}, R"([{"name": "lifetime", "durationValue": {"value": "-300s"}}])", 1},
      {{"--duration", "1h30m0.5s"},
       R"([{"name": "lifetime", "durationValue": {"value": "5400.500s"}}])", 1},
      {{"--duration", "-1.5s"}, R"([{"name": "lifetime", "durationValue": {"value": "-1.500s"}}])",
       1},
      {{"--field", "=x"}, R"([{"stringValue": {"value": "x"}}])", 0},
      {{"--field", "a="}, R"([{"name": "a", "stringValue": {}}])", 0},
      {{"--field", "a=b,c"}, R"([{"name": "a", "stringValue": {"value": "b,c"}}])", 0},
      {{"--field", "a=1", "--duration", "2m", "--field", "a=2"},
       R"([{"name": "lifetime", "durationValue": {"value": "120s"}},
           {"name": "a", "stringValue": {"value": "1"}},
           {"name": "a", "stringValue": {"value": "2"}}])", 0},
  };
  // Counts logged sign-ins, refused ones included, so it grows by one in each round. A round with
  // no request, or with two, fails the size check and stops the test before calls.back() is read.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + (c.flags.size() > 1 ? c.flags[1] : ""));
    std::vector<std::string> args = {"token", Ref("open/gen-oidc")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    QoResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code != 0) EXPECT_THAT(r.err, HasSubstr("the duration is outside the app's range"));
    nlohmann::json calls = SignIns();
    ASSERT_EQ(calls.size(), ++seen);
    nlohmann::json input = calls.back()["request"]["base"]["input"];
    // contains is asked before any indexing, because operator[] on a mutable json object would
    // insert the missing key as null.
    if (c.values.empty()) {
      EXPECT_FALSE(input.contains("values")) << input;
    } else {
      EXPECT_EQ(input["values"], nlohmann::json::parse(c.values));
    }
  }
}

// Follows gated sign-ins through approval and denial, both with a later ticket watch and with a
// command that is still waiting. The order of the two Pending calls fixes the indexes used below:
// call 0 is the token, call 1 the SAML response.
TEST_F(TokenTest, GatedSignInsFollowTheirTickets) {
  Put("demo/gen-oidc", App("generic_oidc"));
  Put("demo/aws-saml", App("aws_saml"));
  const std::string token_ticket = Pending({"token", Ref("demo/gen-oidc")});
  const std::string saml_ticket = Pending({"vault", "app", "sign-in", Ref("demo/aws-saml")});
  QoResult list = Run({"vault", "ticket", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The listed action depends on the app's protocol: quellora.wif for the OIDC app, quellora.saml2
  // for the SAML app.
  EXPECT_THAT(list.out, HasSubstr("quellora.wif/sign-in-app " + Ref("demo/gen-oidc") + "\n"));
  EXPECT_THAT(list.out, HasSubstr("quellora.saml2/sign-in-app " + Ref("demo/aws-saml") + "\n"));

  fake_.Control("POST", "/tickets/" + token_ticket + "/approve");
  QoResult watch = Run({"vault", "ticket", "watch", "--", token_ticket});
  ASSERT_EQ(watch.code, 0) << watch.err;
  // The log is read again after the approval and still holds two sign-ins. So the watch collects
  // the result of the first request and does not sign in a second time.
  nlohmann::json calls = SignIns();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(watch.out, Released(calls[0]).oidc().token() + "\n");
  EXPECT_THAT(watch.err, HasSubstr("The token works until "));

  fake_.Control("POST", "/tickets/" + saml_ticket + "/approve");
  QoResult saml = Run({"vault", "ticket", "watch", "--", saml_ticket});
  ASSERT_EQ(saml.code, 0) << saml.err;
  EXPECT_EQ(saml.out, Released(SignIns()[1]).saml2().saml_response_xml());
  EXPECT_EQ(saml.err, "Post this SAML response to https://signin.aws.amazon.com/saml.\n");

  // A waiting qo token ends with the denial.
  QoResult waiting;
  // The command blocks until its ticket is decided, so it runs in a thread while the test plays
  // the approver. The thread writes to waiting, which may be read after join and not before.
  std::thread waiter([&] { waiting = Run({"token", Ref("demo/gen-oidc")}); });
  std::string waited;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waited.empty() && std::chrono::steady_clock::now() < until) {
    nlohmann::json all = SignIns();
    // Waits until the third sign-in has a ticket and somebody holds a long poll on it, so the
    // denial reaches a command that is really waiting. The conditions are in this order because
    // the later ones index into the earlier: entry 2 must exist before its ticket is looked up.
    if (all.size() == 3 && all[2].contains("ticket") &&
        fake_.Control("GET", "/tickets/" + all[2]["ticket"].get<std::string>())["open_long_polls"]
                .get<int>() > 0) {
      waited = all[2]["ticket"].get<std::string>();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(waited.empty()) << "the waiting qo token does not follow its ticket";
  fake_.Control("POST", "/tickets/" + waited + "/deny", {{"reason", "no"}});
  waiter.join();
  EXPECT_EQ(waiting.code, 77) << waiting.err;
  EXPECT_THAT(waiting.err, HasSubstr("qo: request " + waited + " was denied: no\n"));

  const std::string denied = Pending({"token", Ref("demo/gen-oidc")});
  fake_.Control("POST", "/tickets/" + denied + "/deny", {{"reason", "no"}});
  QoResult d = Run({"vault", "ticket", "watch", "--", denied});
  EXPECT_EQ(d.code, 77) << d.err;
  // When the denial came before the watch, the refusal is the whole of standard error. The waiting
  // command above may have written other lines first, so there the message is searched for
  // instead.
  EXPECT_EQ(d.err, "qo: request " + denied + " was denied: no\n");
}

// A result fixture of tests/e2e/fixtures/sign_in, encoded by protoc from
// its text format; standard base64.
std::string SignInFixture(const std::string& name) {
  // Encodes a text fixture with protoc and the schema's descriptor set, so the bytes do not come
  // from the C++ classes under test. The binary goes through a file in the temp directory, and
  // base64 makes it fit the JSON body of the /output control.
  std::string path = std::string(QO_SOURCE_DIR) + "/tests/e2e/fixtures/sign_in/" + name + ".txtpb";
  std::string out = ::testing::TempDir() + "/" + name + ".bin";
  std::string command = "protoc --encode=quellora.enclaveservices.connectedapp.v1.SignInAppResult "
                        "--descriptor_set_in='" + std::string(QO_SCHEMA) + "' < '" + path +
                        "' > '" + out + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return Base64Encode(ReadFile(out));
}

TEST_F(TokenTest, PrintingTheResults) {
  // One OIDC app serves for all cases, the SAML ones too, because the fake's output is replaced.
  // So the printing must go by the kind of result that came back and not by the kind of app.
  Put("open/app", App("generic_oidc"));
  // Holds a tab and CRLF line ends, which count as plain text: they must neither be refused as
  // control characters nor be turned into bare newlines.
  const std::string crlf = "<r>\r\n\t<a>x</a>\r\n</r>\r\n";
  struct Case {
    std::string fixture;
    std::string out, err;  // text output
    int code;
    // An empty string here means that the JSON run is checked for its exit code alone. An escape
    // character that text output refuses may appear in this document, since JSON writes it as an
    // escape sequence that a terminal does not act on.
    std::string json;      // the JSON document, or the start of stderr when it fails
    int json_code;
  } cases[] = {
      {"crlf_tabs", crlf, "Post this SAML response to https://sp.example.test/acs.\n", 0,
       nlohmann::json({{"acs", "https://sp.example.test/acs"}, {"saml_response_xml", crlf}}).dump(),
       0},
      {"no_final_newline", "<r>x</r>\n", "Post this SAML response to https://sp.example.test/acs.\n",
       0, "", 0},
      {"esc", "", "qo: the SAML response holds control characters: qo prints it only with "
       "--output json\n", 1,
       nlohmann::json({{"acs", "https://sp.example.test/acs"},
                       {"saml_response_xml", "<r>\033[2J</r>\n"}}).dump(), 0},
      {"not_utf8", "",
       "qo: the SAML response is not UTF-8 text, so qo can't print it unchanged\n", 1,
       "qo: the SAML response is not UTF-8 text, so qo can't print it unchanged\n", 1},
      {"empty_xml", "", "qo: the app answered with no token\n", 1,
       "qo: the app answered with no token\n", 1},
      {"empty_token", "", "qo: the app answered with no token\n", 1,
       "qo: the app answered with no token\n", 1},
      {"no_expiry", "aaa.bbb.ccc\n", "", 0,
       R"({"expires_at": "1970-01-01T00:00:00Z", "token": "aaa.bbb.ccc"})", 0},
      {"far_expiry", "aaa.bbb.ccc\n", "The token works until Nov 20, 2286 at 5:46 PM.\n", 0,
       R"({"expires_at": "2286-11-20T17:46:40.5Z", "token": "aaa.bbb.ccc"})", 0},
      {"bad_timestamp", "aaa.bbb.ccc\n", "", 0,
       R"({"expires_at": "1970-01-01T00:00:00Z", "token": "aaa.bbb.ccc"})", 0},
      {"esc_token", "",
       "qo: the token holds control characters: qo prints it only with --output json\n", 1,
       R"({"expires_at": "1970-01-01T00:00:00Z", "token": "aaa\u001bbbb"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Sets what the next sign-ins return. The setting serves both the text run and the JSON run of
    // this round, until the next round replaces it.
    fake_.Control("POST", "/output", {{"procedure", "SignInConnectedApp"},
                                      {"output", SignInFixture(c.fixture)}});
    QoResult text = Run({"vault", "app", "sign-in", Ref("open/app")});
    EXPECT_EQ(text.code, c.code) << text.err;
    EXPECT_EQ(text.out, c.out);
    EXPECT_EQ(text.err, c.err);
    QoResult json = Run({"vault", "app", "sign-in", Ref("open/app"), "--output", "json"});
    EXPECT_EQ(json.code, c.json_code) << json.err;
    if (c.json_code != 0) {
      EXPECT_EQ(json.err, c.json);
      EXPECT_EQ(json.out, "");
    } else if (!c.json.empty()) {
      // Both sides are parsed, so spacing and the order of members do not count here.
      // ATokenPyJWTVerifies checks the order for a token.
      EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(c.json)) << json.out;
    }
  }
  // Bytes that are no SignInAppResult.
  fake_.Control("POST", "/output", {{"procedure", "SignInConnectedApp"}, {"output", "/w=="}});
  QoResult garbled = Run({"token", Ref("open/app")});
  EXPECT_EQ(garbled.code, 1);
  EXPECT_TRUE(garbled.err.starts_with("qo: decoding the sign-in: ")) << garbled.err;
}

// A value the text form refuses stays with the daemon, and the command
// names the JSON form that prints it.
TEST_F(TokenTest, ARefusedTokenIsKeptForTheJSONForm) {
  Put("demo/app", App("generic_oidc"));
  fake_.Control("POST", "/output", {{"procedure", "SignInConnectedApp"},
                                    {"output", SignInFixture("esc_token")}});
  fake_.Control("POST", "/poll", {{"hold_ms", 200}});
  QoResult pending = Run({"token", Ref("demo/app"), "--no-wait"});
  ASSERT_EQ(pending.code, 75) << pending.err;
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Run({"vault", "ticket", "watch", "--", id});
  EXPECT_EQ(watch.code, 1);
  // The first watch refuses to print but must not use the value up. The message gives the exact
  // command, with this ticket's id filled in, that can still fetch it, and the run after it proves
  // that this works.
  EXPECT_THAT(watch.err, HasSubstr("qo prints it only with --output json. The daemon keeps the "
                                   "value: run " +
                                   TicketLine("vault ticket watch {ticket} --output json", id) +
                                   ", or pipe that command"));
  QoResult json = Run({"vault", "ticket", "watch", "--output", "json", "--", id});
  ASSERT_EQ(json.code, 0) << json.err;
  // The escape character is written in octal because a hex escape would run on and take the
  // letters b after it as further hex digits.
  EXPECT_EQ(nlohmann::json::parse(json.out)["token"], "aaa\033bbb");
}

TEST_F(TokenTest, WIFCreateMakesAnIssuer) {
  QoResult r = Run({"vault", "wif", "create", Ref("open/issuer"), "--allow-free-form-tokens"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Created " + Ref("open/issuer") + ".\n");
  nlohmann::json calls = fake_.Calls("/quellora.vaultuse.v1.VaultUseService/CreateWIFAuthority");
  ASSERT_EQ(calls.size(), 1u);
  nlohmann::json base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  // The last part of the path becomes the name, and the folder before it is sent as the node id
  // that the fake gave to open.
  EXPECT_EQ(base["common"], nlohmann::json::parse(
      R"({"name": "issuer", "requestedParentNodeId": "n-open"})"));
  EXPECT_EQ(base["allowFreeFormTokens"], true);
  EXPECT_TRUE(base.contains("options"));
  EXPECT_FALSE(base.contains("algs"));

  QoResult json = Run({"vault", "wif", "create", Ref("open/issuer2"), "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(KeysInOrder(json.out), (std::vector<std::string>{"id", "ref", "revision"}));
  EXPECT_EQ(nlohmann::json::parse(json.out)["revision"], 1);
  calls = fake_.Calls("/quellora.vaultuse.v1.VaultUseService/CreateWIFAuthority");
  // A flag that was not given leaves the member out instead of sending false. calls was fetched
  // again above, since the earlier copy held one call.
  EXPECT_FALSE(calls[1]["request"]["base"].contains("allowFreeFormTokens"));

  const std::string made = Pending({"vault", "wif", "create", Ref("demo/issuer")});
  QoResult show = Run({"vault", "ticket", "show", "--", made});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_THAT(show.out, HasSubstr("what       quellora.wif/create-issuer " + Ref("demo/issuer") + "\n"));
  // open/issuer was made by the first run of this test, so the name is taken. The link form after
  // it names a record by node id and holds no folder and name to create one under.
  QoResult taken = Run({"vault", "wif", "create", Ref("open/issuer")});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "qo: " + Ref("open") + " already holds \"issuer\"\n");
  QoResult link = Run({"vault", "wif", "create", "qor:d:issuance:o/x/" + std::string(kVault) + "/n9"});
  EXPECT_EQ(link.code, 1);
  EXPECT_EQ(link.err, "qo: a new record needs a path: <vault id>/<folder>/.../<name>\n");
}

}  // namespace
}  // namespace qo::testing
