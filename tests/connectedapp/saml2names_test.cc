#include "connectedapp/saml2names.h"

#include <gtest/gtest.h>

namespace qo::saml2names {
namespace {

TEST(Saml2NamesTest, AWSSignInURLs) {
  struct Case {
    std::string location;
    bool aws;
    bool commercial;
  } cases[] = {
      {"https://signin.aws.amazon.com/saml", true, true},
      {"HTTPS://X.SIGNIN.AWS.AMAZON.COM.:8443/saml", true, true},
      {"https://signin.aws.amazon.com/platform/saml/acs/x", false, false},
      {"https://signin.aws.amazon.com:443/platform/saml/acs/x", false, false},
      {"https://signin.aws.amazon.com/platform/saml/acs/x?y#z", false, false},
      {"https://signin.aws.amazon.com/platform/saml/", true, true},
      {"https://signin.aws.amazon.com/platform/saml/a/../b", true, true},
      {"https://signin.aws.amazon.com/platform/saml//x", true, true},
      {"https://signin.aws.amazon.com/platform/saml/a%2Fb", true, true},
      {"https://signin.aws.amazon.com/platform/saml/a%25b", true, true},
      {"https://signin.aws.amazon.com/platform/saml/\xc3\xa9", true, true},
      {"http://signin.aws.amazon.com/platform/saml/acs/x", true, false},
      {"http://signin.aws.amazon.com/saml", true, false},
      {"https://signin.amazonaws-us-gov.com/platform/saml/acs/x", true, false},
      {"https://signin.amazonaws.cn/saml", true, false},
      {"https://signin.aws.amazon.com.evil.example/", false, false},
      {"https://evilsignin.aws.amazon.com/", false, false},
      {"signin.aws.amazon.com/saml", true, false},
      {"SIGNIN.AWS.AMAZON.COM/saml", true, false},
      {"https://other.example/signin.aws.amazon.com", false, false},
      {" https://signin.aws.amazon.com/saml", true, false},
      {"https://a b/signin.aws.amazon.com", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAWSSignInURL(c.location), c.aws) << c.location;
    EXPECT_EQ(IsAWSCommercialSignInURL(c.location), c.commercial)
        << c.location;
  }
}

TEST(Saml2NamesTest, AWSAudiences) {
  EXPECT_TRUE(IsAWSAudience("  URN:AMAZON:WEBSERVICES  "));
  EXPECT_TRUE(IsAWSAudience("urn:amazon:webservices:govcloud"));
  EXPECT_TRUE(IsAWSAudience("https://signin.aws.amazon.com/saml"));
  EXPECT_FALSE(IsAWSAudience("urn:amazon:web"));
}

quellora::oasis::saml::v2::Metadata Metadata(
    std::vector<std::tuple<std::string, std::string, bool>> entries) {
  quellora::oasis::saml::v2::Metadata metadata;
  auto* sp = metadata.mutable_entity_descriptor()->add_sp_sso_descriptor();
  for (auto& [binding, location, is_default] : entries) {
    auto* acs = sp->add_assertion_consumer_service();
    acs->mutable_base()->set_binding(binding);
    acs->mutable_base()->set_location(location);
    acs->set_is_default(is_default);
  }
  return metadata;
}

TEST(Saml2NamesTest, PostACSDefaultFirst) {
  const std::string post(kHTTPPostBinding);
  const std::string redirect =
      "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
  auto metadata = Metadata({{post, "a", false},
                            {redirect, "r", true},
                            {post, "", true},
                            {post, "b", false},
                            {post, "c", true}});
  EXPECT_EQ(PostACSLocations(metadata),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ACSLocations(metadata),
            (std::vector<std::string>{"a", "r", "b", "c"}));
  EXPECT_TRUE(ACSLocations(quellora::oasis::saml::v2::Metadata()).empty());
}

}  // namespace
}  // namespace qo::saml2names
