// The sign-in commands' own steps: the requester's values taken from
// --duration and --field, and the printers of a sign-in's result in text and
// JSON, over the bytes the daemon hands back.
#include "commands/token_cmd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <google/protobuf/text_format.h>

#include "base/io.h"
#include "daemon/inprocess.h"
#include "quellora/vaultuse/v1/typed_sign_in_connected_app.pb.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::commands {
namespace {

template <typename M>
M FromText(const std::string& text) {
  M message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

class TokenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    // 2026-12-29T09:00:00Z
    sys_.now = [] { return Time(std::chrono::seconds(1798534800)); };
    inv_.sys = &sys_;
    inv_.env_flag = "prod";
    for (const char* name : {"duration", "acs", "in-response-to"}) {
      cli::Flag flag;
      flag.name = name;
      cmd_.AddFlag(flag, false);
    }
    cli::Flag field;
    field.name = "field";
    field.kind = cli::Flag::kStringArray;
    cmd_.AddFlag(field, false);
    inv_.cmd = &cmd_;
  }

  void Set(const std::string& name, std::string value) {
    cli::Flag* flag = cmd_.LookupFlag(name);
    flag->value = std::move(value);
    flag->changed = true;
  }
  void SetFields(std::vector<std::string> values) {
    cli::Flag* flag = cmd_.LookupFlag("field");
    flag->values = std::move(values);
    flag->changed = true;
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
};

const std::string kOneLifetime = R"(
  oidc {}
  fields { name: "audience" string_field { fixed { value: "x" } } }
  fields { name: "fixed_time" duration_field { fixed { value { seconds: 60 } } } }
  fields { name: "lifetime" duration_field { modifiable { range { max { seconds: 3600 } } } } }
)";
const std::string kTwoLifetimes = kOneLifetime + R"(
  fields { name: "second" duration_field { modifiable { } } }
)";
const std::string kFixedOnly = R"(
  saml2 {}
  fields { name: "fixed_time" duration_field { fixed { value { seconds: 60 } } } }
)";

TEST_F(TokenCommandTest, SignInValues) {
  struct Case {
    std::string name;
    std::string params;
    std::string duration;
    std::vector<std::string> fields;
    std::string want;  // the values in text format, or "!" and the error
  } cases[] = {
      {"nothing", kOneLifetime, "", {}, ""},
      {"90 minutes", kOneLifetime, "90m", {},
       "values { name: \"lifetime\" duration_value { value { seconds: 5400 } } }"},
      {"negative, sent as is", kOneLifetime, "-5m", {},
       "values { name: \"lifetime\" duration_value { value { seconds: -300 } } }"},
      {"a fraction", kOneLifetime, "1h30m0.5s", {},
       "values { name: \"lifetime\" duration_value { value { seconds: 5400 nanos: 500000000 } } }"},
      {"a negative fraction, one sign", kOneLifetime, "-1.5s", {},
       "values { name: \"lifetime\" duration_value { value { seconds: -1 nanos: -500000000 } } }"},
      {"zero", kOneLifetime, "0", {},
       "values { name: \"lifetime\" duration_value { value { } } }"},
      {"no unit", kOneLifetime, "5", {},
       "!--duration \"5\": time: missing unit in duration \"5\""},
      {"two lifetimes", kTwoLifetimes, "90m", {},
       "!this app has no lifetime to choose: drop --duration"},
      {"fixed only", kFixedOnly, "90m", {},
       "!this app has no lifetime to choose: drop --duration"},
      {"fields after the duration, in order", kOneLifetime, "1m",
       {"a=b=c", "=x", "a=", "a=b,c", "a=1", "a=2"},
       "values { name: \"lifetime\" duration_value { value { seconds: 60 } } } "
       "values { name: \"a\" string_value { value: \"b=c\" } } "
       "values { name: \"\" string_value { value: \"x\" } } "
       "values { name: \"a\" string_value { } } "
       "values { name: \"a\" string_value { value: \"b,c\" } } "
       "values { name: \"a\" string_value { value: \"1\" } } "
       "values { name: \"a\" string_value { value: \"2\" } }"},
      {"fields without a lifetime", kTwoLifetimes, "", {"k=v"},
       "values { name: \"k\" string_value { value: \"v\" } }"},
      {"no equals sign", kOneLifetime, "", {"a=b", "x"}, "!--field \"x\": want NAME=VALUE"},
      {"a tab, quoted", kOneLifetime, "", {"x\ty"}, "!--field \"x\\ty\": want NAME=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("duration", c.duration);
    SetFields(c.fields);
    auto got = SignInValues(inv_, FromText<cav1::ConnectedAppParams>(c.params));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    cav1::SignInAppInput input;
    for (const auto& v : *got) *input.add_values() = v;
    EXPECT_EQ(input.SerializeAsString(),
              FromText<cav1::SignInAppInput>(c.want).SerializeAsString())
        << input.DebugString();
  }
}

std::string Result(const std::string& text) {
  return FromText<cav1::SignInAppResult>(text).SerializeAsString();
}

TEST_F(TokenCommandTest, Printers) {
  const std::string xml = "<r>\r\n\t\xc3\xa9</r>";
  struct Case {
    std::string name;
    bool sign_in;  // PrintSignIn, else PrintToken
    bool json;
    std::string output;
    std::string out;
    std::string err;
    std::string error = "";
    std::string retry = "";
  } cases[] = {
      {"a token", false, false,
       Result("oidc { token: \"t.k.n\" expires_at { seconds: 1798540200 } }"), "t.k.n\n",
       "The token works until 10:30 AM.\n"},
      {"a token in JSON, the expiry first", false, true,
       Result("oidc { token: \"t.k.n\" expires_at { seconds: 1798540200 nanos: 500000000 } }"),
       "{\n  \"expires_at\": \"2026-12-29T10:30:00.5Z\",\n  \"token\": \"t.k.n\"\n}\n", ""},
      {"no expiry", false, false, Result("oidc { token: \"t\" }"), "t\n", ""},
      {"no expiry in JSON", false, true, Result("oidc { token: \"t\" }"),
       "{\n  \"expires_at\": \"1970-01-01T00:00:00Z\",\n  \"token\": \"t\"\n}\n", ""},
      {"far expiry", false, false,
       Result("oidc { token: \"t\" expires_at { seconds: 10000000000 nanos: 500000000 } }"),
       "t\n", "The token works until Nov 20, 2286 at 5:46 PM.\n"},
      {"far expiry in JSON", false, true,
       Result("oidc { token: \"t\" expires_at { seconds: 10000000000 nanos: 500000000 } }"),
       "{\n  \"expires_at\": \"2286-11-20T17:46:40.5Z\",\n  \"token\": \"t\"\n}\n", ""},
      {"a bad timestamp reads as absent", false, false,
       Result("oidc { token: \"t\" expires_at { seconds: 1798540200 nanos: -1 } }"), "t\n", ""},
      {"a token with an escape", false, false, Result("oidc { token: \"a\\033b\" }"), "", "",
       "the token holds control characters: qo prints it only with --output json",
       "vault ticket watch {ticket} --output json"},
      {"a token with a tab", false, false, Result("oidc { token: \"a\\tb\" }"), "", "",
       "the token holds control characters: qo prints it only with --output json",
       "vault ticket watch {ticket} --output json"},
      {"a token with an escape in JSON", false, true, Result("oidc { token: \"a\\033b\" }"),
       "{\n  \"expires_at\": \"1970-01-01T00:00:00Z\",\n  \"token\": \"a\\u001bb\"\n}\n", ""},
      {"an empty token", false, false, Result("oidc { }"), "", "",
       "the app answered with no token"},
      {"empty output", false, true, "", "", "", "the app answered with no token"},
      {"a SAML result to the token printer", false, false,
       Result("saml2 { saml_response_xml: \"<r/>\" }"), "", "", "the app answered with no token"},
      {"bytes that are no result", false, false, "\xff", "", "", "decoding the sign-in: "},
      {"a response, byte for byte", true, false,
       Result("saml2 { saml_response_xml: \"<r>\\r\\n\\t\\303\\251</r>\\n\" acs: \"https://sp/acs\" }"),
       xml + "\n", "Post this SAML response to https://sp/acs.\n"},
      {"a response without a final newline gets one", true, false,
       Result("saml2 { saml_response_xml: \"<r/>\" acs: \"https://sp/acs\" }"), "<r/>\n",
       "Post this SAML response to https://sp/acs.\n"},
      {"a response in JSON", true, true,
       Result("saml2 { saml_response_xml: \"<r>\\033</r>\" acs: \"https://sp/acs\" }"),
       "{\n  \"acs\": \"https://sp/acs\",\n  \"saml_response_xml\": "
       "\"\\u003cr\\u003e\\u001b\\u003c/r\\u003e\"\n}\n", ""},
      {"a response with an escape", true, false,
       Result("saml2 { saml_response_xml: \"<r>\\033</r>\" acs: \"https://sp/acs\" }"), "", "",
       "the SAML response holds control characters: qo prints it only with --output json",
       "vault ticket watch {ticket} --output json"},
      {"a response that is not UTF-8", true, false,
       Result("saml2 { saml_response_xml: \"<r>\\377</r>\" acs: \"https://sp/acs\" }"), "", "",
       "the SAML response is not UTF-8 text, so qo can't print it unchanged"},
      {"a response that is not UTF-8, in JSON", true, true,
       Result("saml2 { saml_response_xml: \"<r>\\377</r>\" acs: \"https://sp/acs\" }"), "", "",
       "the SAML response is not UTF-8 text, so qo can't print it unchanged"},
      {"an empty response", true, false, Result("saml2 { acs: \"https://sp/acs\" }"), "", "",
       "the app answered with no token"},
      {"a token through the sign-in printer", true, false,
       Result("oidc { token: \"t\" expires_at { seconds: 1798540200 } }"), "t\n",
       "The token works until 10:30 AM.\n"},
      {"nothing through the sign-in printer", true, false, "", "", "",
       "the app answered with no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_->clear();
    err_->clear();
    inv_.json = c.json;
    inv_.held_retry.clear();
    Status got = c.sign_in ? PrintSignIn(inv_, c.output) : PrintToken(inv_, c.output);
    EXPECT_EQ(out_->str(), c.out);
    EXPECT_EQ(err_->str(), c.err);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.error)) << got.error().Text();
    }
    EXPECT_EQ(inv_.held_retry, c.retry);
  }
}

TEST_F(TokenCommandTest, AppCreatePointsToTheWebApp) {
  Status got = RunAppCreate(inv_, std::vector<std::string>{"anything"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "qo doesn't create connected apps. Create the app from the catalog in the web app");
  EXPECT_EQ(out_->str() + err_->str(), "");
}

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

// Answers Submit with one result, noting the request.
class StubEngine : public daemon::UnimplementedEngine {
 public:
  qodaemon::TicketResult result;
  qodaemon::SubmitRequest seen;

  ::qo::Status Submit(const Context&, const qodaemon::SubmitRequest& req,
                      const Send<qodaemon::SubmitResponse>& send) override {
    seen = req;
    qodaemon::SubmitResponse r;
    *r.mutable_event()->mutable_result() = result;
    return send(r);
  }
};

class SignInRoadTest : public TokenCommandTest {
 protected:
  void SetUp() override {
    TokenCommandTest::SetUp();
    road_.emplace(daemon::InProcess(engine_));
    inv_.account = "alice";
    inv_.client = std::make_shared<daemon::Client>(road_->client);
    target_.vault_id = "7HdeF3kQm9WxLp2Z";
    target_.labels = {"open", "app"};
    vaulttypes_node_.set_node_id("n-app");
    vaulttypes_node_.set_label("app");
    vaulttypes_node_.mutable_record()->set_kind("connected-app");
    target_.node = vaulttypes_node_;
  }
  void TearDown() override {
    inv_.client.reset();
    road_->close();
  }
  ::quellora::vaultuse::v1::SignInConnectedAppRequest Sent() {
    ::quellora::vaultuse::v1::SignInConnectedAppRequest request;
    EXPECT_TRUE(request.ParseFromString(engine_.seen.request()));
    return request;
  }

  StubEngine engine_;
  std::optional<daemon::InProcessRoad> road_;
  vault::Target target_;
  ::quellora::vaulttypes::v1::Node vaulttypes_node_;
};

// Only the fields the daemon needs: the vault, the app, the values and the
// protocol, whose presence alone tells the daemon the function.
TEST_F(SignInRoadTest, TheRequestAndAResultOfAnotherKind) {
  engine_.result.set_secret("a secret");
  for (bool oidc : {true, false}) {
    SCOPED_TRACE(oidc ? "oidc" : "saml2");
    auto output = SubmitSignIn(inv_, target_, {}, oidc);
    ASSERT_TRUE(output) << output.error().Text();
    EXPECT_EQ(*output, "");
    Status printed = PrintSignIn(inv_, *output);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().Text(), "the app answered with no token");
    auto sent = Sent();
    EXPECT_EQ(engine_.seen.procedure(), "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp");
    EXPECT_EQ(engine_.seen.function(), oidc ? "quellora.wif/sign-in-app" : "quellora.saml2/sign-in-app");
    EXPECT_EQ(engine_.seen.subject(), "7HdeF3kQm9WxLp2Z/open/app");
    EXPECT_EQ(sent.base().vault_id(), "7HdeF3kQm9WxLp2Z");
    EXPECT_EQ(sent.base().app_id(), "n-app");
    EXPECT_FALSE(sent.has_envelope());
    EXPECT_FALSE(sent.base().has_options());
    EXPECT_EQ(sent.base().issuer_id(), "");
    EXPECT_EQ(sent.base().input().SerializeAsString(),
              oidc ? std::string("\x1a\x00", 2) : std::string("\x12\x00", 2));
  }
  Set("acs", "https://sp/acs");
  Set("in-response-to", "_r");
  ASSERT_TRUE(SubmitSignIn(inv_, target_, {}, true));
  EXPECT_TRUE(Sent().base().input().has_oidc());
  ASSERT_TRUE(SubmitSignIn(inv_, target_, {}, false));
  EXPECT_EQ(Sent().base().input().saml2().acs(), "https://sp/acs");
  EXPECT_EQ(Sent().base().input().saml2().in_response_to(), "_r");
}

}  // namespace
}  // namespace qo::commands
