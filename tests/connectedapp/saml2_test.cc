#include "connectedapp/saml2.h"

#include <gtest/gtest.h>

#include "connectedapp/support/edits.h"

namespace qo::connectedapp {
namespace {

using namespace qo::testing;

void RunCases(const std::vector<CheckCase>& cases) {
  RunCheckCases(appmodel::kProtocolSAML2, cases);
}

constexpr const char* kEmail = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
constexpr const char* kTransient = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
constexpr const char* kUnspecified = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";

// The NameID format and value of the layout, from text format.
Edit NameID(const std::string& format, const std::string& value) {
  return [format, value](Params& p) {
    PutField(p, "name: \"name_id_format\" string_field { fixed { value: \"" + format + "\" } }");
    SetExpr(SAML(p).mutable_name_id()->mutable_value(), value);
  };
}

Edit PutFieldEdit(const std::string& text) {
  return [text](Params& p) { PutField(p, text); };
}

const std::string kModifiableEmail =
    "name: \"chosen\" string_field { modifiable { choices { values: \"a@example.com\" "
    "values: \"b@example.com\" } default_value { value: \"a@example.com\" } } }";

Edit MoreAttributes(int n) {
  return [n](Params& p) {
    for (int i = 0; i < n; ++i) {
      AddAttribute(p, "name: \"extra" + std::to_string(i) +
                          "\" value { parts { text: \"v\" } }");
    }
  };
}

TEST(SAML2Test, EachFixturePasses) {
  for (const char* name : {"generic_saml", "aws_saml"}) {
    Result<appmodel::App> read = ReadAppParams(appmodel::kProtocolSAML2, BaseParams(name));
    EXPECT_TRUE(read) << name << ": " << TextOf(read);
  }
}

TEST(SAML2Test, Layouts) {
  RunCases({
      {"generic, fixed audience", "generic_saml",
       [](Params& p) { SAML(p).mutable_audience()->set_fixed("https://signin.aws.amazon.com/saml"); },
       "connected_app_reason_fixed_audience_aws",
       std::vector<std::string>{"https://signin.aws.amazon.com/saml"}},
      {"aws, entity_id audience", "aws_saml",
       [](Params& p) { SAML(p).mutable_audience()->mutable_entity_id(); },
       "connected_app_reason_aws_audience"},
      {"aws, another fixed audience", "aws_saml",
       [](Params& p) { SAML(p).mutable_audience()->set_fixed("https://signin.aws.amazon.com/saml/"); },
       "connected_app_reason_fixed_audience_aws"},
      {"no audience", "generic_saml", [](Params& p) { SAML(p).clear_audience(); },
       "connected_app_reason_no_audience"},
      {"aws metadata on GovCloud", "aws_saml",
       [](Params& p) {
         p.mutable_saml2()->mutable_binding()->mutable_sp_metadata()
             ->mutable_entity_descriptor()->mutable_sp_sso_descriptor(0)
             ->mutable_assertion_consumer_service(0)->mutable_base()
             ->set_location("https://signin.amazonaws-us-gov.com/saml");
       },
       "saml2_reason_acs_not_aws"},
      {"NameID format joined from a fixed and a modifiable field", "generic_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              [](Params& p) {
                SetExpr(SAML(p).mutable_name_id()->mutable_format(),
                        "parts { field { name: \"name_id_format\" } } "
                        "parts { field { name: \"chosen\" } }");
              }}),
       "connected_app_reason_name_id_format_fixed"},
      {"NameID format unknown", "generic_saml",
       NameID("urn:example:format", "parts { field { name: \"name_id\" } }"),
       "saml2_reason_name_id_format"},
      {"aws, NameID a modifiable field", "aws_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              NameID(kEmail, "parts { field { name: \"chosen\" } }")}),
       "connected_app_reason_aws_name_id_chosen"},
      {"aws, NameID a modifiable field joined with text", "aws_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              NameID(kEmail, "parts { text: \"x\" } parts { field { name: \"chosen\" } }")}),
       "connected_app_reason_aws_name_id_chosen"},
      {"email, a modifiable field alone", "generic_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              NameID(kEmail, "parts { field { name: \"chosen\" } }")}),
       ""},
      {"email, a modifiable field joined with text", "generic_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              NameID(kEmail, "parts { field { name: \"chosen\" } } parts { text: \"x\" }")}),
       "connected_app_reason_built_name_id_parts"},
      {"email, a modifiable choice that is no address", "generic_saml",
       Chain({PutFieldEdit("name: \"chosen\" string_field { modifiable { choices { "
                           "values: \"a@example.com\" values: \"nobody\" } } }"),
              NameID(kEmail, "parts { field { name: \"chosen\" } }")}),
       "saml2_reason_name_id_not_email", std::vector<std::string>{"\"nobody\""}},
      {"transient, the requester's identity", "generic_saml",
       NameID(kTransient, "parts { field { name: \"requester_email\" } }"),
       "connected_app_reason_built_name_id_format"},
      {"transient, a fixed field", "generic_saml",
       Chain({PutFieldEdit("name: \"fixed_id\" string_field { fixed { value: \"x\" } }"),
              NameID(kTransient, "parts { field { name: \"fixed_id\" } }")}),
       "connected_app_reason_transient_name_id"},
      {"transient, new at each sign-in", "generic_saml",
       Chain({PutFieldEdit("name: \"per\" string_field { derived: DERIVED_PER_SIGN_IN_ID }"),
              NameID(kTransient, "parts { field { name: \"per\" } }")}),
       ""},
      {"persistent, the requester's session name joined", "generic_saml",
       [](Params& p) {
         SetExpr(SAML(p).mutable_name_id()->mutable_value(),
                 "parts { field { name: \"requester_session_name\" } } parts { text: \"x\" }");
       },
       "connected_app_reason_built_name_id_format"},
      {"persistent, modifiable", "generic_saml",
       Chain({PutFieldEdit(kModifiableEmail),
              [](Params& p) {
                SetExpr(SAML(p).mutable_name_id()->mutable_value(),
                        "parts { field { name: \"chosen\" } }");
              }}),
       "connected_app_reason_persistent_name_id"},
      {"email, new at each sign-in", "generic_saml",
       Chain({PutFieldEdit("name: \"per\" string_field { derived: DERIVED_PER_SIGN_IN_ID }"),
              NameID(kEmail, "parts { field { name: \"per\" } }")}),
       "connected_app_reason_other_name_id"},
      {"email, the requester's identity alone", "generic_saml",
       NameID(kEmail, "parts { field { name: \"requester_email\" } }"), ""},
      {"email, the requester's identity and a space", "generic_saml",
       NameID(kEmail, "parts { field { name: \"requester_email\" } } parts { text: \" \" }"),
       "saml2_reason_name_id_not_email"},
      {"unspecified, text and the requester's identity", "generic_saml",
       NameID(kUnspecified, "parts { text: \"id:\" } parts { field { name: \"requester_email\" } }"),
       ""},
      {"unspecified, a duration's seconds", "generic_saml",
       Chain({PutFieldEdit("name: \"d\" duration_field { fixed { value { seconds: 60 } } }"),
              NameID(kUnspecified, "parts { text: \"id:\" } parts { duration_seconds { name: \"d\" } }")}),
       "connected_app_reason_built_name_id_parts"},
      {"authn context empty", "generic_saml",
       [](Params& p) { SAML(p).set_authn_context_class_ref(""); }, ""},
      {"authn context password", "generic_saml",
       [](Params& p) {
         SAML(p).set_authn_context_class_ref(
             "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport");
       },
       ""},
      {"authn context Microsoft's multi-factor class", "generic_saml",
       [](Params& p) {
         SAML(p).set_authn_context_class_ref("http://schemas.microsoft.com/claims/multipleauthn");
       },
       ""},
      {"authn context password and a space", "generic_saml",
       [](Params& p) {
         SAML(p).set_authn_context_class_ref(
             "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport ");
       },
       "connected_app_reason_authn_context",
       std::vector<std::string>{
           "\"urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport \""}},
  });
}

TEST(SAML2Test, Attributes) {
  RunCases({
      {"64 attributes", "generic_saml", MoreAttributes(61), ""},
      {"65 attributes, before any is checked", "generic_saml",
       Chain({[](Params& p) { AddAttribute(p, "name: \"\" value { }"); }, MoreAttributes(61)}),
       "connected_app_reason_too_many_attributes", std::vector<std::string>{"64"}},
      {"a name twice", "generic_saml",
       [](Params& p) { AddAttribute(p, "name: \"email\" value { parts { text: \"v\" } }"); },
       "connected_app_reason_attribute_twice", std::vector<std::string>{"\"email\""}},
      {"a name twice, its value checked first", "generic_saml",
       [](Params& p) {
         AddAttribute(p, "name: \"email\" value { parts { text: \"a<b\" } }");
       },
       "connected_app_reason_attribute", std::vector<std::string>{"\"email\""}},
      {"a JSON object", "generic_saml",
       [](Params& p) {
         PutField(p, "name: \"obj\" json_object_field { fixed { members { name: \"a\" "
                     "value { boolean_value: true } } } }");
         AddAttribute(p, "name: \"o\" value { parts { field { name: \"obj\" } } }");
       },
       "connected_app_reason_attribute_json", std::vector<std::string>{"\"o\""}},
      {"a value naming no field", "generic_saml",
       [](Params& p) { AddAttribute(p, "name: \"o\" value { parts { field { name: \"none\" } } }"); },
       "connected_app_reason_attribute", std::vector<std::string>{"\"o\""}},
      {"a choice AWS's XML cannot carry", "generic_saml",
       [](Params& p) {
         PutField(p, "name: \"attribute_1\" string_list_field { fixed { values: \"a\" values: \"b&c\" } }");
       },
       "connected_app_reason_attribute", std::vector<std::string>{"\"groups\""}},
      {"generic, a name in AWS's namespace", "generic_saml",
       [](Params& p) {
         AddAttribute(p, "name: \"https://aws.amazon.com/SAML/Attributes/Role\" "
                         "value { parts { text: \"v\" } }");
       },
       "saml2_reason_attribute_aws"},
      {"generic, a name with a space at the end", "generic_saml",
       [](Params& p) { AddAttribute(p, "name: \"n \" value { parts { text: \"v\" } }"); },
       "saml2_reason_attribute_name_spaces"},
      {"a protocol fault and a title naming another kind", "generic_saml",
       [](Params& p) {
         SAML(p).clear_audience();
         p.set_title("aws (saml)");
       },
       "connected_app_reason_no_audience"},
      {"the title alone naming another kind", "generic_saml",
       [](Params& p) { p.set_title("aws (saml)"); },
       "connected_app_reason_title_names_other_kind"},
  });
}

}  // namespace
}  // namespace qo::connectedapp
