#include "connectedapp/read.h"

#include <gtest/gtest.h>

#include "connectedapp/support/params.h"

namespace qo::connectedapp {
namespace {

using qo::testing::ArgsOf;
using qo::testing::CodeOf;
using qo::testing::FromText;
using qo::testing::OIDCApp;
using qo::testing::Repeat;
using qo::testing::TextOf;

std::string Field(const std::string& name, const std::string& body =
                                               "string_field { fixed { value: \"v\" } }") {
  return "fields { name: \"" + name + "\" " + body + " } ";
}

// Records that pass the whole reading, their own fields aside: a Generic
// SAML app with a NameID of fixed text, and a Generic OIDC app whose three
// fields are those its layout needs.
const std::string kSAMLLayout =
    "audience { entity_id {} } name_id { format { parts { text: "
    "\"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified\" } } "
    "value { parts { text: \"someone\" } } }";
std::string GenericSAML() {
  return "saml2 { binding { sp_metadata { entity_descriptor { "
         "entity_id: \"https://sp.example/metadata\" sp_sso_descriptor { "
         "assertion_consumer_service { base { binding: "
         "\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
         "location: \"https://sp.example/acs\" } } } } } } layout { " +
         kSAMLLayout + " } } ";
}
std::string OIDCWith(const std::string& audience) {
  return OIDCApp("audience { parts { text: \"" + audience + "\" } } "
                 "subject { parts { field { name: \"subject\" } } } "
                 "lifetime { field { name: \"lifetime\" } } token_id { name: \"token_id\" }") +
         "fields { name: \"subject\" string_field { fixed { value: \"s\" } } } "
         "fields { name: \"lifetime\" duration_field { fixed { value { seconds: 300 } } } } "
         "fields { name: \"token_id\" string_field { derived: DERIVED_PER_SIGN_IN_ID } } ";
}

std::string Escape(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    char buf[8];
    snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
  }
  return out;
}

TEST(ReadTest, TheOrderIsTheContract) {
  const std::string generic_saml = GenericSAML();
  const std::string generic_oidc = OIDCWith("https://rp.example");
  std::string many_fields;
  for (int i = 0; i < 64; ++i) many_fields += Field("f" + std::to_string(i));
  many_fields += Field("f1");
  struct Case {
    std::string name;
    int protocol;
    std::string params;
    std::string code;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"oidc read as saml2, long template", 1,
       generic_oidc + "template: \"" + Repeat("t", 65) + "\"",
       "connected_app_reason_not_saml2", {}, ""},
      {"long template not utf8", 1,
       generic_saml + "template: \"" + Escape(Repeat("\xff", 65)) + "\"",
       "connected_app_reason_template_name_too_long", {"64"}, ""},
      {"64-byte template with ff", 1,
       generic_saml + "template: \"" + Escape(Repeat("t", 63) + "\xff") + "\"",
       "connected_app_reason_template_name_utf8", {}, ""},
      {"64-byte template", 1, generic_saml + "template: \"" + Repeat("t", 64) + "\"",
       "", {}, ""},
      {"title tab", 1, generic_saml + "title: \"a\\tb\"",
       "connected_app_reason_title", {"64"}, ""},
      {"title zero width", 1, generic_saml + "title: \"a\u200bb\"",
       "connected_app_reason_title", {"64"}, ""},
      {"title 65 bytes", 1, generic_saml + "title: \"" + Repeat("a", 65) + "\"",
       "connected_app_reason_title", {"64"}, ""},
      {"empty title", 1, generic_saml + "title: \"\"", "", {}, ""},
      {"65 fields with a repeat", 1, generic_saml + many_fields,
       "connected_app_reason_too_many_fields", {"64"}, ""},
      {"field twice", 1,
       generic_saml + Field("x") +
           "fields { name: \"x\" label: \"a\\nb\" string_field { fixed { value: \"v\" } } }",
       "connected_app_reason_field_twice", {"\"x\""}, ""},
      {"name 9a", 1, generic_saml + Field("9a"), "connected_app_reason_field_name",
       {"\"9a\"", "64"}, ""},
      {"name aB", 1, generic_saml + Field("aB"), "connected_app_reason_field_name",
       {"\"aB\"", "64"},
       "field name \"aB\" is not a lowercase identifier of at most 64 bytes"},
      {"name 65 letters", 1, generic_saml + Field(Repeat("a", 65)),
       "connected_app_reason_field_name", {}, ""},
      {"name with line feed", 1, generic_saml + Field("abc\\n"),
       "connected_app_reason_field_name", {"\"abc\\n\"", "64"}, ""},
      {"label 129", 1,
       generic_saml + "fields { name: \"x\" label: \"" + Repeat("l", 129) +
           "\" string_field { fixed { value: \"v\" } } }",
       "connected_app_reason_field_label", {"\"x\"", "128"}, ""},
      {"label 128", 1,
       generic_saml + "fields { name: \"x\" label: \"" + Repeat("l", 128) +
           "\" string_field { fixed { value: \"v\" } } }",
       "", {}, ""},
      {"label line feed", 1,
       generic_saml + "fields { name: \"x\" label: \"a\\n\" string_field { fixed { value: \"v\" } } }",
       "connected_app_reason_field_label", {}, ""},
      {"no source", 1, generic_saml + Field("x", "string_field {}"),
       "connected_app_reason_field_no_source", {"\"x\""}, ""},
      {"derived at creation", 1,
       generic_saml + Field("name_id", "string_field { derived: DERIVED_AT_CREATION_ID }"),
       "connected_app_reason_field", {"\"name_id\""},
       "field \"name_id\": a stored record holds the value derived at creation, "
       "not the request for it"},
      {"undecodable fields read", 1,
       generic_saml + Field("a", "string_field { derived: 7 }") +
           Field("b", "string_field { requester { kind: 9 } }") + Field("c", ""),
       "", {}, ""},
      {"undecodable field with a bad name", 1,
       generic_saml + Field("A", "string_field { derived: 7 }"),
       "connected_app_reason_field_name", {}, ""},
      {"title names another kind", 2,
       generic_oidc + "title: \"aw\u017f (oidc)\"",
       "connected_app_reason_title_names_other_kind", {"\"aw\u017f (oidc)\""}, ""},
      {"title names own kind", 2,
       [] {
         cav1::ConnectedAppParams gcp = qo::testing::BaseParams("gcp");
         gcp.set_title("Google Cloud");
         std::string text;
         google::protobuf::TextFormat::PrintToString(gcp, &text);
         return text;
       }(),
       "", {}, ""},
      {"title in lower case", 2, generic_oidc + "title: \"google cloud\"",
       "connected_app_reason_title_names_other_kind", {}, ""},
      {"unknown protocol", 3, generic_saml, "connected_app_reason_unknown_protocol",
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<appmodel::App> app =
        ReadAppParams(c.protocol, FromText(c.params));
    EXPECT_EQ(CodeOf(app), c.code) << TextOf(app);
    if (!c.args.empty()) {
      EXPECT_EQ(ArgsOf(app), c.args);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(TextOf(app), c.text);
    }
  }
}

TEST(ReadTest, StoredRequestIsTheCause) {
  Result<appmodel::App> app = ReadAppParams(
      1, FromText(GenericSAML() +
                  Field("name_id", "string_field { derived: DERIVED_AT_CREATION_ID }")));
  ASSERT_FALSE(app);
  ASSERT_EQ(app.error().Causes().size(), 1u);
  EXPECT_EQ(CodeOf(Result<int>(std::unexpected(app.error().Causes()[0]))),
            "connected_app_reason_stored_holds_request");
  // The field without a source is refused unwrapped.
  Result<appmodel::App> bare = ReadAppParams(
      1, FromText(GenericSAML() + Field("x", "string_field {}")));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Causes().empty());
}

TEST(ReadTest, UndecodableFieldsAreListed) {
  Result<appmodel::App> app = ReadAppParams(
      1, FromText(GenericSAML() +
                  Field("a", "string_field { derived: 7 }") + Field("b") +
                  Field("c", "string_field { requester { kind: 9 } }") + Field("d", "") +
                  Field("e", "json_object_field { fixed { members { name: \"n\" "
                             "value { null_value: 1 } } } }")));
  ASSERT_TRUE(app) << TextOf(app);
  std::vector<std::string> unknown;
  for (const auto* f : app->Unknown()) unknown.push_back(f->name());
  EXPECT_EQ(unknown, (std::vector<std::string>{"a", "c", "d", "e"}));
  ASSERT_EQ(app->Known().size(), 1u);
  EXPECT_EQ(app->GetMode(), appmodel::kModeGenericSAML2);
}

}  // namespace
}  // namespace qo::connectedapp
