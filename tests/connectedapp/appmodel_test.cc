#include "connectedapp/appmodel.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/reason.h"
#include "connectedapp/support/params.h"

namespace qo::appmodel {
namespace {

cav1::ConnectedAppParams Params(const std::string& text) {
  cav1::ConnectedAppParams params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params))
      << text;
  return params;
}

std::string SAML(const std::string& acs, const std::string& rest = "") {
  return R"(saml2 { binding { sp_metadata { entity_descriptor {
      sp_sso_descriptor { assertion_consumer_service { base {
        binding: "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"
        location: ")" + acs + R"(" } } } } } } layout { )" + rest + " } } ";
}

std::string OIDC(const std::string& audience_parts, const std::string& rest = "") {
  return "oidc { binding { issuer: \"i\" } layout { audience { " +
         audience_parts + " } " + rest + " } } ";
}

using qo::testing::CodeOf;

TEST(AppModelTest, ReadableByProtocol) {
  auto saml = Params(SAML("https://sp.example/acs"));
  EXPECT_TRUE(Read(kProtocolSAML2, saml));
  EXPECT_EQ(CodeOf(Read(kProtocolOIDC, saml)), "connected_app_reason_not_oidc");
  EXPECT_EQ(CodeOf(Read(3, saml)), "connected_app_reason_unknown_protocol");
  auto no_layout = Params("saml2 { binding {} }");
  EXPECT_EQ(CodeOf(Read(kProtocolSAML2, no_layout)),
            "connected_app_reason_not_saml2");
  auto oidc = Params(OIDC("parts { text: \"x\" }"));
  EXPECT_EQ(CodeOf(Read(kProtocolSAML2, oidc)), "connected_app_reason_not_saml2");

  // Unknown bytes at the top level, whatever their number.
  std::string bytes;
  ASSERT_TRUE(saml.SerializeToString(&bytes));
  bytes += std::string("\xb8\x06\x01", 3);  // field 103, varint 1
  cav1::ConnectedAppParams unknown;
  ASSERT_TRUE(unknown.ParseFromString(bytes));
  EXPECT_EQ(CodeOf(Read(kProtocolSAML2, unknown)),
            "connected_app_reason_record_unknown_fields");

  // An unknown enum value deep in the metadata.
  auto deep = Params(
      "saml2 { binding { sp_metadata { entity_descriptor { sp_sso_descriptor "
      "{ base { base { key_descriptor { use: 7 } } } } } } } layout {} }");
  Result<App> refused = Read(kProtocolSAML2, deep);
  EXPECT_EQ(CodeOf(refused), "connected_app_reason_unknown_parts");
  EXPECT_EQ(refused.error().Text(),
            "this version cannot read part of the request: "
            "quellora.oasis.saml.v2.KeyDescriptor.use holds an enum value this "
            "version does not know");
}

TEST(AppModelTest, ModeFromACSAndAudience) {
  struct Case {
    std::string params;
    int protocol;
    Mode mode;
  } cases[] = {
      {SAML("HTTPS://X.SIGNIN.AWS.AMAZON.COM.:8443/saml"), kProtocolSAML2,
       kModeAWSSAML2},
      {SAML("https://signin.aws.amazon.com/platform/saml/acs"), kProtocolSAML2,
       kModeGenericSAML2},
      {SAML("https://sp.example/acs"), kProtocolSAML2, kModeGenericSAML2},
      {OIDC("parts { text: \"STS.AMAZONAWS.COM\" }"), kProtocolOIDC,
       kModeAWSOIDC},
      {OIDC("parts { text: \"api://AzureADTo\u212aenExchange\" }"),
       kProtocolOIDC, kModeAzureOIDC},
      {OIDC("parts { text: \"HTTPS://IAM.GOOGLEAPIS.COM/projects/\" } parts { "
            "field { name: \"p\" } }") +
           "fields { name: \"p\" string_field { fixed { value: \"1\" } } }",
       kProtocolOIDC, kModeGCPOIDC},
      {OIDC("parts { text: \"http\u017f://iam.googleapis.com/x\" }"),
       kProtocolOIDC, kModeGenericOIDC},
      {OIDC("parts { duration_seconds { name: \"d\" } }"), kProtocolOIDC,
       kModeGenericOIDC},
      {OIDC(""), kProtocolOIDC, kModeGenericOIDC},
  };
  for (const Case& c : cases) {
    Result<App> app = Read(c.protocol, Params(c.params));
    ASSERT_TRUE(app) << c.params << ": " << app.error().Text();
    EXPECT_EQ(app->GetMode(), c.mode) << c.params;
  }
  EXPECT_EQ(ModeName(kModeAzureOIDC), "Microsoft Entra ID");
  EXPECT_EQ(ModeName(kModeAWSSAML2), "AWS (SAML)");
}

TEST(AppModelTest, UndecodableFieldsAreKeptApart) {
  auto params = Params(
      OIDC("parts { field { name: \"who\" } }") +
      R"(fields { name: "who" string_field { requester { kind: 9 } } }
         fields { name: "d" string_field { derived: 7 } }
         fields { name: "none" }
         fields { name: "ok" string_field { derived: DERIVED_PER_SIGN_IN_ID } })");
  Result<App> app = Read(kProtocolOIDC, params);
  ASSERT_TRUE(app) << app.error().Text();
  ASSERT_EQ(app->Unknown().size(), 3u);
  EXPECT_EQ(app->Unknown()[0]->name(), "who");
  EXPECT_EQ(app->Unknown()[1]->name(), "d");
  EXPECT_EQ(app->Unknown()[2]->name(), "none");
  EXPECT_EQ(app->Field("who"), nullptr);
  ASSERT_NE(app->Field("ok"), nullptr);
  EXPECT_EQ(SourceOf(*app->Field("ok")), kSourceDerivedPerSignIn);
  EXPECT_FALSE(FixedText(*app, params.oidc().layout().audience()));
}

TEST(AppModelTest, SourcesAndFixedValues) {
  struct Case {
    std::string field;
    std::optional<Source> source;
    std::optional<std::string> fixed;
  } cases[] = {
      {"string_field { fixed { value: \"v\" } }", kSourceFixed, "v"},
      {"string_field { fixed {} }", kSourceFixed, ""},
      {"string_field { modifiable {} }", kSourceModifiable, std::nullopt},
      {"string_field { derived: DERIVED_AT_CREATION_ID }",
       kSourceDerivedAtCreation, std::nullopt},
      {"string_field { derived: DERIVED_UNSPECIFIED }", std::nullopt,
       std::nullopt},
      {"string_field { requester { kind: REQUESTER_EMAIL } }", kSourceRequester,
       std::nullopt},
      {"string_field { derived_text { value: \"t\" } }", kSourceDerivedText, "t"},
      {"string_field {}", std::nullopt, std::nullopt},
      {"string_list_field { fixed {} }", kSourceFixed, std::nullopt},
      {"string_list_field { modifiable {} }", kSourceModifiable, std::nullopt},
      {"duration_field { fixed {} }", kSourceFixed, std::nullopt},
      {"duration_field { modifiable {} }", kSourceModifiable, std::nullopt},
      {"json_object_field { fixed {} }", kSourceFixed, std::nullopt},
      {"json_object_field {}", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    cav1::Field field;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.field, &field));
    EXPECT_EQ(SourceOf(field), c.source) << c.field;
    EXPECT_EQ(FixedValue(field), c.fixed) << c.field;
  }
}

TEST(AppModelTest, FixedTextAndSingleField) {
  auto params = Params(
      OIDC("parts { text: \"arn:\" } parts { field { name: \"role_arn\" } }",
           "subject { parts { field { name: \"m\" } } }") +
      R"(fields { name: "role_arn" string_field { fixed { value: "x" } } }
         fields { name: "m" string_field { modifiable {} } })");
  Result<App> app = Read(kProtocolOIDC, params);
  ASSERT_TRUE(app);
  EXPECT_EQ(FixedText(*app, params.oidc().layout().audience()), "arn:x");
  EXPECT_FALSE(FixedText(*app, params.oidc().layout().subject()));
  EXPECT_EQ(SingleField(*app, params.oidc().layout().subject()),
            app->Field("m"));
  EXPECT_EQ(SingleField(*app, params.oidc().layout().audience()), nullptr);
  cav1::Expr empty;
  EXPECT_FALSE(FixedText(*app, empty));
}

TEST(AppModelTest, InstancesOfRepeatableFields) {
  auto params = Params(
      SAML("https://signin.aws.amazon.com/saml",
           R"(attributes { name: "https://aws.amazon.com/SAML/Attributes/PrincipalTag:team"
                           value { parts { field { name: "session_tag_1" } } } }
              attributes { name: "other" value { parts { field { name: "session_tag_20" } } } }
              attributes { name: "x" value { parts { field { name: "session_tag_" } } } }
              attributes { name: "y" value { parts { field { name: "session_tag_1a" } } } }
              attributes { name: "z" value { parts { field { name: "session_tags_1" } } } }
              attributes { name: "w" value { parts { text: "a" } parts { field { name: "session_tag_3" } } } })") +
      R"(fields { name: "session_tag_20" string_field { fixed { value: "b" } } }
         fields { name: "session_tag_1" string_field { requester { kind: 9 } } }
         fields { name: "session_tag_" string_field { fixed { value: "c" } } }
         fields { name: "session_tag_1a" string_field { fixed { value: "c" } } }
         fields { name: "session_tags_1" string_field { fixed { value: "c" } } }
         fields { name: "session_tag_3" string_field { fixed { value: "c" } } })");
  std::vector<Instance> instances = Instances(params, "session_tag");
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0].field->name(), "session_tag_20");
  EXPECT_EQ(instances[0].key, "other");
  EXPECT_EQ(instances[1].field->name(), "session_tag_1");
  EXPECT_EQ(instances[1].key, "team");
}

TEST(AppModelTest, ClaimKeys) {
  auto path = [](std::vector<std::string> elements) {
    google::protobuf::RepeatedPtrField<std::string> out;
    for (auto& e : elements) *out.Add() = e;
    return out;
  };
  EXPECT_EQ(ClaimKey(path({std::string(kAWSTagsClaim), "principal_tags", "team"})),
            "team");
  EXPECT_EQ(ClaimKey(path({"a", "b"})), "a.b");
  EXPECT_EQ(ClaimKey(path({std::string(kAWSTagsClaim), "principal_tags"})),
            std::string(kAWSTagsClaim) + ".principal_tags");
  EXPECT_TRUE(InstanceOf("claim_7", "claim"));
  EXPECT_FALSE(InstanceOf("claim_list_7", "claim"));
  EXPECT_TRUE(InstanceOf("claim_list_7", "claim_list"));
}

TEST(AppModelTest, JSONObjectInMemberOrder) {
  cav1::JsonObjectValue object;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(members { name: "b" value { integer_value: -5 } }
         members { name: "a" value { list_value { values { boolean_value: true }
                                                 values { null_value: NULL_VALUE }
                                                 values {} } } }
         members { name: "b" value { object_value { members { name: "s"
                                                   value { string_value: "<" } } } } })",
      &object));
  EXPECT_EQ(FormatJSONCompact(JSONObject(object)),
            R"({"b":{"s":"\u003c"},"a":[true,null,null]})");
}

// An App made from params that were a local of the function that read them.
App ReadLocal() {
  cav1::ConnectedAppParams local = Params(
      OIDC("parts { field { name: \"aud\" } }") +
      R"(fields { name: "aud" string_field { fixed { value: "sts.amazonaws.com" } } })");
  Result<App> app = Read(kProtocolOIDC, std::move(local));
  EXPECT_TRUE(app);
  return *app;
}

TEST(AppModelTest, AppOwnsItsParams) {
  App app = ReadLocal();
  App copy = app;
  App moved = std::move(app);
  for (const App* a : {&copy, &moved}) {
    EXPECT_EQ(a->GetMode(), kModeAWSOIDC);
    ASSERT_EQ(a->Known().size(), 1u);
    EXPECT_EQ(a->Known()[0]->name(), "aud");
    EXPECT_EQ(FixedText(*a, a->Params().oidc().layout().audience()),
              "sts.amazonaws.com");
  }
}

}  // namespace
}  // namespace qo::appmodel
