#include "connectedapp/catalogue.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "connectedapp/support/params.h"

namespace qo::connectedapp {
namespace {

using qo::testing::CodeOf;
using qo::testing::Repeat;

std::vector<std::string> FieldNames(const AppTemplate& t) {
  std::vector<std::string> names;
  for (const FieldSpec& f : t.fields) names.push_back(f.name);
  return names;
}

// The names every expression of a layout refers to.
void Names(const cav1::Expr& expr, std::vector<std::string>& out) {
  for (const auto& part : expr.parts()) {
    if (part.has_field()) out.push_back(part.field().name());
    if (part.has_duration_seconds()) out.push_back(part.duration_seconds().name());
  }
}

TEST(CatalogueTest, TemplatesInOrder) {
  std::vector<std::string> ids;
  for (const AppTemplate& t : Catalogue()) ids.push_back(t.identifier);
  EXPECT_EQ(ids, (std::vector<std::string>{"saml2/generic", "saml2/aws",
                                           "oidc/generic", "oidc/aws", "oidc/gcp",
                                           "oidc/azure"}));
  EXPECT_EQ(FieldNames(*FindTemplate("saml2/generic")),
            (std::vector<std::string>{"name_id_format", "name_id", "requester_email",
                                      "requester_session_name", "attribute"}));
  EXPECT_EQ(FieldNames(*FindTemplate("saml2/aws")),
            (std::vector<std::string>{"saml_provider_arn", "role_arn",
                                      "session_duration", "role_session_name",
                                      "session_tag", "name_id_format", "name_id",
                                      "requester_email", "requester_session_name"}));
  EXPECT_EQ(FindTemplate("saml2/generic")->fields[0].choices,
            (std::vector<std::string>{
                "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress",
                "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent",
                "urn:oasis:names:tc:SAML:2.0:nameid-format:transient",
                "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified"}));
  EXPECT_EQ(FindTemplate("oidc/generic")->signing_algorithms,
            (std::vector<std::string>{"ES256", "ES384", "EdDSA", "ML-DSA-44",
                                      "ML-DSA-65", "ML-DSA-87", "RS256"}));
  EXPECT_EQ(FindTemplate("oidc/aws")->signing_algorithms,
            (std::vector<std::string>{"ES256", "ES384"}));
  EXPECT_EQ(FindTemplate("oidc/azure")->signing_algorithms,
            (std::vector<std::string>{"RS256"}));
  EXPECT_EQ(FindTemplate("nope"), nullptr);
}

TEST(CatalogueTest, LayoutsNameOnlyTheTemplatesFields) {
  for (const AppTemplate& t : Catalogue()) {
    SCOPED_TRACE(t.identifier);
    std::vector<std::string> names;
    if (t.saml2_layout) {
      Names(t.saml2_layout->name_id().format(), names);
      Names(t.saml2_layout->name_id().value(), names);
      for (const auto& a : t.saml2_layout->attributes()) Names(a.value(), names);
    }
    if (t.oidc_layout) {
      const auto& l = *t.oidc_layout;
      Names(l.subject(), names);
      Names(l.audience(), names);
      if (l.lifetime().has_field()) names.push_back(l.lifetime().field().name());
      if (l.has_token_id()) names.push_back(l.token_id().name());
      if (l.has_requested_client_duration()) {
        names.push_back(l.requested_client_duration().name());
      }
      for (const auto& c : l.claims()) Names(c.value(), names);
    }
    EXPECT_FALSE(names.empty());
    std::vector<std::string> fields = FieldNames(t);
    for (const std::string& name : names) {
      EXPECT_NE(std::find(fields.begin(), fields.end(), name), fields.end()) << name;
    }
  }
}

TEST(CatalogueTest, AWSLayouts) {
  std::string text;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  const auto& saml = *FindTemplate("saml2/aws")->saml2_layout;
  EXPECT_EQ(saml.audience().fixed(), "https://signin.aws.amazon.com/saml");
  printer.PrintToString(saml.attributes(0), &text);
  EXPECT_EQ(text,
            "name: \"https://aws.amazon.com/SAML/Attributes/Role\" value { parts { "
            "field { name: \"role_arn\" } } parts { text: \",\" } parts { field { "
            "name: \"saml_provider_arn\" } } } ");
  const auto& oidc = *FindTemplate("oidc/aws")->oidc_layout;
  EXPECT_EQ(oidc.claims(2).path(2), "QuelloraTokenId");
  EXPECT_TRUE(oidc.claims(2).wrap_in_list());
  EXPECT_TRUE(oidc.lifetime().has_exchange_window());
  // The AWS session bounds are AWS's role duration bounds, 900 to 43200 s.
  const FieldSpec& session = FindTemplate("saml2/aws")->fields[2];
  EXPECT_EQ(session.min / 1'000'000'000, 900);
  EXPECT_EQ(session.max / 1'000'000'000, 43200);
  EXPECT_EQ(kMaxSessionTagKeyChars, 128u);
  EXPECT_EQ(kMaxSessionTagValueChars, 256u);
  EXPECT_EQ(AWSSAML2Items().tag_limit, 50u);
  EXPECT_EQ(AWSOIDCItems().tag_limit, 49u);
}

TEST(CatalogueTest, ItemRules) {
  const ItemPolicy& oidc = AWSOIDCItems();
  auto check = [&](std::vector<std::string> path) {
    const ItemRule* rule = oidc.RuleFor(path);
    return rule ? rule->check : std::string("other");
  };
  EXPECT_EQ(check({std::string(kAWSRolesClaim)}), "role");
  EXPECT_EQ(check({std::string(kAWSTagsClaim), "principal_tags", "QuelloraTokenId"}),
            "token_id_tag");
  EXPECT_EQ(check({std::string(kAWSTagsClaim), "principal_tags", "team"}),
            "session_tag");
  EXPECT_EQ(check({std::string(kAWSTagsClaim), "other", "team"}), "session_tag");
  EXPECT_EQ(check({"x"}), "other");
  const ItemPolicy& saml = AWSSAML2Items();
  EXPECT_EQ(saml.RuleFor({std::string(kAWSPrincipalTagPrefix) + "k"})->check,
            "session_tag");
  EXPECT_EQ(saml.RuleFor({std::string(kAWSRoleAttribute) + "x"}), nullptr);
  EXPECT_EQ(AWSTopClaims().size(), 3u);
  ASSERT_NE(OIDCCloudOf(appmodel::kModeGCPOIDC), nullptr);
  EXPECT_EQ(OIDCCloudOf(appmodel::kModeGCPOIDC)->fixed_fields.size(), 4u);
  EXPECT_EQ(OIDCCloudOf(appmodel::kModeAWSSAML2), nullptr);
}

TEST(CatalogueTest, SessionTags) {
  struct Case {
    std::string text;
    std::string key_code;
  } cases[] = {
      {"team", ""},
      {"T\u00e9am 1_.:/=+-@", ""},
      {"a\u00a0b", ""},
      {"a\u2028b", "connected_app_reason_tag_key_chars"},
      {"a\nb", "connected_app_reason_tag_key_chars"},
      {"team\n", "connected_app_reason_tag_key_chars"},
      {"a,b", "connected_app_reason_tag_key_chars"},
      {"", "connected_app_reason_tag_key_chars"},
      {"AWS:x", "connected_app_reason_tag_key_reserved"},
      {"aw\u017f:x", "connected_app_reason_tag_key_reserved"},
      {Repeat("\u00e9", 128), ""},
      {Repeat("\u00e9", 129), "connected_app_reason_tag_key_too_long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(CheckSessionTagKey(c.text)), c.key_code) << c.text;
  }
  EXPECT_TRUE(CheckSessionTagValue(Repeat("v", 256)));
  EXPECT_EQ(CodeOf(CheckSessionTagValue(Repeat("v", 257))),
            "connected_app_reason_tag_value_too_long");
}

}  // namespace
}  // namespace qo::connectedapp
