#include "connectedapp/saml2validate.h"

#include <gtest/gtest.h>

#include "connectedapp/support/params.h"

namespace qo::saml2validate {
namespace {

using qo::testing::ArgsOf;
using qo::testing::CodeOf;
using qo::testing::Repeat;
using qo::testing::TextOf;

const std::string kPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
const std::string kRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

quellora::oasis::saml::v2::Metadata Metadata(
    const std::string& entity_id,
    std::vector<std::pair<std::string, std::string>> acs) {
  quellora::oasis::saml::v2::Metadata metadata;
  auto* entity = metadata.mutable_entity_descriptor();
  entity->set_entity_id(entity_id);
  auto* sp = entity->add_sp_sso_descriptor();
  for (auto& [binding, location] : acs) {
    auto* endpoint = sp->add_assertion_consumer_service();
    endpoint->mutable_base()->set_binding(binding);
    endpoint->mutable_base()->set_location(location);
  }
  return metadata;
}

TEST(Saml2ValidateTest, Metadata) {
  const std::string sp = "https://sp.example/acs";
  std::vector<std::pair<std::string, std::string>> many(64, {kPost, sp});
  std::vector<std::pair<std::string, std::string>> too_many(65, {kPost, sp});
  const std::string aws = "https://signin.aws.amazon.com/saml";
  const std::string gov = "https://signin.amazonaws-us-gov.com/saml";
  struct Case {
    std::string name;
    quellora::oasis::saml::v2::Metadata metadata;
    bool aws_app;
    std::string code;
  } cases[] = {
      {"none", Metadata("e", {}), false, "saml2_reason_no_acs"},
      {"64", Metadata("e", many), false, ""},
      {"65", Metadata("e", too_many), false, "saml2_reason_too_many_acs"},
      {"redirect only", Metadata("e\x01", {{kRedirect, "http://\xff"}}), false,
       "saml2_reason_app_no_post_acs"},
      {"2048", Metadata("e", {{kPost, "https://h/" + Repeat("a", 2038)}}), false, ""},
      {"2049", Metadata("e", {{kPost, "https://h/" + Repeat("a", 2039)}}), false,
       "saml2_reason_acs_too_long"},
      {"unicode host", Metadata("e", {{kPost, "http://b\xc3\xbc" "cher.example/acs"}}),
       false, "saml2_reason_acs_not_ascii"},
      {"punycode host", Metadata("e", {{kPost, "https://xn--bcher-kva.example/acs"}}),
       false, ""},
      {"entity id control", Metadata("e\t", {{kPost, sp}}), false,
       "saml2_reason_entity_id_not_ascii"},
      {"upper-case scheme", Metadata("e", {{kPost, "HTTPS://sp.example/acs"}}), false,
       ""},
      {"http", Metadata("e", {{kPost, "http://sp.example/acs"}}), false,
       "saml2_reason_acs_not_https"},
      {"no host", Metadata("e", {{kPost, "https:///acs"}}), false,
       "saml2_reason_acs_not_https"},
      {"ipv6", Metadata("e", {{kPost, "https://[::1]/acs"}}), false,
       "saml2_reason_acs_host_chars"},
      {"underscore host", Metadata("e", {{kPost, "https://a_b/acs"}}), false,
       "saml2_reason_acs_host_chars"},
      {"ampersand", Metadata("e", {{kPost, "https://sp.example/acs?a=1&b=2"}}), false,
       "saml2_reason_acs_xml_unsafe"},
      {"entity id quote", Metadata("e\"", {{kPost, sp}}), false,
       "saml2_reason_entity_id_xml_unsafe"},
      {"generic aws audience", Metadata("urn:amazon:webservices", {{kPost, sp}}), false,
       "saml2_reason_aws_endpoint"},
      {"generic govcloud", Metadata("e", {{kPost, gov}}), false,
       "saml2_reason_aws_endpoint"},
      {"aws govcloud", Metadata("e", {{kPost, gov}}), true, "saml2_reason_acs_not_aws"},
      {"aws empty entity", Metadata("", {{kPost, aws}}), true, ""},
      {"generic empty entity", Metadata("", {{kPost, sp}}), false,
       "saml2_reason_needs_entity_id"},
      {"generic long entity", Metadata(Repeat("e", 2049), {{kPost, sp}}), false,
       "saml2_reason_entity_id_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = ValidateAppMetadata(c.metadata, c.aws_app);
    EXPECT_EQ(CodeOf(checked), c.code) << TextOf(checked);
  }
  EXPECT_EQ(ArgsOf(ValidateAppMetadata(Metadata("e", too_many), false)),
            std::vector<std::string>{"64"});
}

TEST(Saml2ValidateTest, NameIDs) {
  struct Case {
    std::string_view format;
    std::string value;
    std::string code;
  } cases[] = {
      {kNameIDEmail, "a@b", ""},
      {kNameIDEmail, "John <j@x.com>", "saml2_reason_name_id_not_email"},
      {kNameIDEmail, "", "saml2_reason_name_id_not_email"},
      {kNameIDEmail, "a&b@c", "saml2_reason_name_id_xml_unsafe"},
      {kNameIDPersistent, Repeat("\xe2\x82\xac", 256), ""},
      {kNameIDPersistent, Repeat("\xe2\x82\xac", 257),
       "saml2_reason_persistent_name_id_too_long"},
      {kNameIDPersistent, "", "saml2_reason_name_id_empty"},
      {kNameIDTransient, "x", "saml2_reason_transient_name_id_value"},
      {kNameIDUnspecified, " a", "saml2_reason_name_id_spaces"},
      {kNameIDUnspecified, "a\u200bb", "saml2_reason_name_id_not_plain"},
      {kNameIDUnspecified, "a\xff", ""},
      {"urn:other", "x", "saml2_reason_name_id_format"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(ValidateNameID(c.format, c.value)), c.code) << c.value;
  }
  EXPECT_EQ(ArgsOf(ValidateNameID(kNameIDPersistent, Repeat("a", 257))),
            std::vector<std::string>{"256"});
  EXPECT_TRUE(ValidateNameIDFormat(kNameIDTransient));
}

TEST(Saml2ValidateTest, AttributesAndARNs) {
  EXPECT_TRUE(ValidateAttributeName(
      "https://aws.amazon.com/SAML/Attributes/AccessControl:x"));
  EXPECT_TRUE(ValidateAttributeName(
      "HTTPS://AWS.AMAZON.COM/saml/attributes/accesscontrol:x"));
  EXPECT_EQ(CodeOf(ValidateAttributeName("https://aws.amazon.com/SAML/Attributes/Role")),
            "saml2_reason_attribute_aws");
  EXPECT_EQ(CodeOf(ValidateAttributeName("")), "saml2_reason_attribute_no_name");
  EXPECT_EQ(CodeOf(ValidateAttributeName("a ")), "saml2_reason_attribute_name_spaces");
  EXPECT_EQ(CodeOf(ValidateAttributeName("a<b")),
            "saml2_reason_attribute_name_xml_unsafe");
  EXPECT_TRUE(ValidateAttributeValue(" spaced "));
  EXPECT_TRUE(ValidateAttributeValue(""));
  EXPECT_EQ(CodeOf(ValidateAttributeValue("a\u00ad")),
            "saml2_reason_attribute_value_not_plain");
  EXPECT_EQ(CodeOf(ValidateAttributeValue("a>b")),
            "saml2_reason_attribute_value_xml_unsafe");

  EXPECT_EQ(*ValidateSAMLProviderARN("arn:aws:iam::123456789012:saml-provider/My.IdP-1_"),
            "123456789012");
  EXPECT_EQ(CodeOf(ValidateSAMLProviderARN(
                "arn:aws:iam::123456789012:saml-provider/" + Repeat("a", 129))),
            "saml2_reason_provider_arn");
  EXPECT_EQ(CodeOf(ValidateSAMLProviderARN("arn:aws:iam::123456789012:saml-provider/a\n")),
            "saml2_reason_provider_arn");
  EXPECT_EQ(*ValidateRoleARN("arn:aws:iam::123456789012:role/r"), "123456789012");
  EXPECT_EQ(CodeOf(ValidateRoleARN("arn:aws:iam::123456789012:role/a,b")),
            "saml2_reason_role_arn_comma");
  EXPECT_EQ(CodeOf(ValidateRoleARN("arn:aws:iam::123456789012:role/p&q/r")),
            "saml2_reason_role_arn_xml_unsafe");
  EXPECT_EQ(TextOf(ValidateRoleARN("arn:aws:iam::1:role/r")),
            "role ARN \"arn:aws:iam::1:role/r\" is not an IAM role ARN in the aws "
            "partition");
  EXPECT_TRUE(IsRequestID("_a1.b-c"));
  EXPECT_FALSE(IsRequestID("1a"));
}

}  // namespace
}  // namespace qo::saml2validate
