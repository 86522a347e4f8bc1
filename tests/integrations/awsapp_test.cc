#include "integrations/awsapp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectedapp/support/params.h"
#include "quellora/issuance/v1/issuance.pb.h"

namespace qo::integrations {
namespace {

namespace is = ::quellora::issuance::v1;
using namespace std::chrono;
using ::qo::testing::BaseParams;

is::Attested Record(const std::string& kind, const cav1::ConnectedAppParams& params) {
  is::Issuance issuance;
  issuance.mutable_resource()->set_kind(kind);
  issuance.mutable_resource()->mutable_base_resource_attributes()->set_name("Deploy");
  issuance.set_params(params.SerializeAsString());
  is::Attested attested;
  attested.set_issuance(issuance.SerializeAsString());
  return attested;
}

// The fixture with a field removed.
cav1::ConnectedAppParams Without(cav1::ConnectedAppParams params, const std::string& name) {
  auto* fields = params.mutable_fields();
  for (int i = 0; i < fields->size(); ++i) {
    if (fields->Get(i).name() == name) {
      fields->DeleteSubrange(i, 1);
      break;
    }
  }
  return params;
}

TEST(AWSAppTest, ReadsSAMLAndOIDC) {
  is::Attested saml = Record("connected-app", BaseParams("aws_saml"));
  Result<AWSApp> app = ReadAWSApp(&saml);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ(app->name, "Deploy");
  EXPECT_TRUE(app->saml);
  EXPECT_EQ(app->role_arn, "arn:aws:iam::123456789012:role/deploy/Deployer");
  EXPECT_EQ(app->saml_provider_arn, "arn:aws:iam::123456789012:saml-provider/Quellora");
  EXPECT_EQ(app->duration.field, "session_duration");
  EXPECT_EQ(app->duration.min, minutes(15));
  EXPECT_EQ(app->duration.max, hours(12));
  EXPECT_EQ(app->duration.fallback, hours(1));
  EXPECT_FALSE(app->duration.fixed);

  is::Attested oidc = Record("connected-app", BaseParams("aws_oidc"));
  app = ReadAWSApp(&oidc);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_FALSE(app->saml);
  EXPECT_EQ(app->role_arn, "arn:aws:iam::123456789012:role/Deployer");
  EXPECT_EQ(app->saml_provider_arn, "");
  EXPECT_EQ(app->duration.max, hours(12));
}

TEST(AWSAppTest, Refusals) {
  struct Case {
    std::string name;
    is::Attested record;
    std::string error;
  };
  // The Role attribute spells the provider out instead of naming a field.
  cav1::ConnectedAppParams no_provider = Without(BaseParams("aws_saml"), "saml_provider_arn");
  for (auto& attr : *no_provider.mutable_saml2()->mutable_layout()->mutable_attributes()) {
    if (attr.name() != "https://aws.amazon.com/SAML/Attributes/Role") continue;
    attr.mutable_value()->mutable_parts()->DeleteSubrange(1, 2);
    attr.mutable_value()->add_parts()->set_text(",arn:aws:iam::123456789012:saml-provider/qo");
  }
  cav1::ConnectedAppParams no_claim = BaseParams("aws_oidc");
  no_claim.mutable_oidc()->mutable_layout()->mutable_claims()->DeleteSubrange(0, 1);
  const Case cases[] = {
      {"secret", Record("secret", BaseParams("aws_saml")),
       "the record is a secret, not a connected app"},
      {"no provider", Record("connected-app", no_provider),
       "the connected app has no SAML provider ARN"},
      {"no roles claim", Record("connected-app", no_claim),
       "this OIDC app is not one this version can use: an AWS app's token carries "
       "exactly one role, the source identity and the token ID tag"},
      {"generic SAML", Record("connected-app", BaseParams("generic_saml")),
       "the connected app is not an AWS app"},
      {"no protocol", Record("connected-app", cav1::ConnectedAppParams()),
       "the connected app has no protocol"},
  };
  for (const Case& c : cases) {
    Result<AWSApp> app = ReadAWSApp(&c.record);
    ASSERT_FALSE(app) << c.name;
    EXPECT_EQ(app.error().Text(), c.error) << c.name;
  }
  Result<AWSApp> none = ReadAWSApp(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "the record is not attested yet");
}

AWSApp TaggedApp(bool with_default) {
  // Two settable tags (team without default, env with or without one) and
  // a fixed one that is not settable.
  std::string env_default = with_default ? R"( default_value { value: "dev" } )" : "";
  cav1::ConnectedAppParams params = BaseParams(
      "aws_saml",
      R"(saml2 { layout {
           attributes { name: "https://aws.amazon.com/SAML/Attributes/PrincipalTag:team" value { parts { field { name: "session_tag_2" } } } }
           attributes { name: "https://aws.amazon.com/SAML/Attributes/PrincipalTag:env" value { parts { field { name: "session_tag_3" } } } } } }
         fields { name: "session_tag_2" label: "Team" string_field { modifiable { affix { max_length: 16 } } } }
         fields { name: "session_tag_3" label: "Env" string_field { modifiable { affix { max_length: 16 } )" +
          env_default + R"( } } })");
  // The fixture's own team tag is fixed; drop it so team is the settable one.
  params = Without(params, "session_tag_1");
  auto* attrs = params.mutable_saml2()->mutable_layout()->mutable_attributes();
  for (int i = 0; i < attrs->size(); ++i) {
    if (attrs->Get(i).value().parts_size() == 1 &&
        attrs->Get(i).value().parts(0).field().name() == "session_tag_1") {
      attrs->DeleteSubrange(i, 1);
      break;
    }
  }
  is::Attested record = Record("connected-app", params);
  Result<AWSApp> app = ReadAWSApp(&record);
  EXPECT_TRUE(app) << (app ? "" : app.error().Text());
  return app ? *app : AWSApp{};
}

TEST(AWSAppTest, SignInInput) {
  AWSApp app = TaggedApp(true);
  ASSERT_FALSE(app.role_arn.empty());
  struct Case {
    Duration d;
    std::vector<std::string> tags;
    std::string error;                 // "" : accepted
    std::vector<std::string> values;   // name=value of the string values
  };
  const Case cases[] = {
      {minutes(15), {"team=core"}, "", {"session_tag_2=core"}},
      {hours(12), {"team=", "env=a=b"}, "", {"session_tag_2=", "session_tag_3=a=b"}},
      {seconds(90), {"team=x"},
       "1m30s is outside this app's limits: whole minutes from 15m0s to 12h0m0s", {}},
      {hours(12) + minutes(1), {"team=x"},
       "12h1m0s is outside this app's limits: whole minutes from 15m0s to 12h0m0s", {}},
      {hours(1), {"team"}, "--tag \"team\": use key=value", {}},
      {hours(1), {"=x"}, "--tag \"=x\": use key=value", {}},
      {hours(1), {"x=1"}, "--tag x: the app lets a sign-in set only team, env", {}},
      {hours(1), {"team=a", "team=b"}, "--tag team is set twice", {}},
      {hours(1), {}, "--tag team=<value> is required by this app", {}},
  };
  for (const Case& c : cases) {
    Result<cav1::SignInAppInput> input = app.SignInInput(c.d, c.tags);
    if (!c.error.empty()) {
      ASSERT_FALSE(input) << c.error;
      EXPECT_EQ(input.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(input) << input.error().Text();
    EXPECT_TRUE(input->has_saml2());
    ASSERT_GE(input->values_size(), 1);
    EXPECT_EQ(input->values(0).name(), "session_duration");
    EXPECT_EQ(input->values(0).duration_value().value().seconds(),
              duration_cast<seconds>(c.d).count());
    std::vector<std::string> got;
    for (int i = 1; i < input->values_size(); ++i) {
      got.push_back(input->values(i).name() + "=" + input->values(i).string_value().value());
    }
    EXPECT_EQ(got, c.values);
  }
  // A tag without default must be given; one with a default need not.
  AWSApp strict = TaggedApp(false);
  Result<cav1::SignInAppInput> missing = strict.SignInInput(hours(1), {"team=x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "--tag env=<value> is required by this app");

  // A fixed duration sends none, whatever is asked.
  AWSApp fixed = app;
  fixed.duration = DurationLimits{"session_duration", hours(8), hours(8), hours(8), true};
  Result<cav1::SignInAppInput> input = fixed.SignInInput(seconds(5), {"team=x"});
  ASSERT_TRUE(input) << input.error().Text();
  ASSERT_EQ(input->values_size(), 1);
  EXPECT_EQ(input->values(0).name(), "session_tag_2");
  // Without settable tags every key is refused, naming none.
  AWSApp plain = app;
  plain.params = std::make_shared<cav1::ConnectedAppParams>(BaseParams("aws_saml"));
  Result<cav1::SignInAppInput> none = plain.SignInInput(hours(1), {"team=x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "--tag team: the app lets a sign-in set only none");
}

}  // namespace
}  // namespace qo::integrations
