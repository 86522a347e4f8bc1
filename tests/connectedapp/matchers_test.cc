// Every whole-string matcher of the connected-app rules takes an accepted
// value and refuses the same value followed by a line feed (the end of the
// text is the end, never a final line break), or preceded by one.
#include <gtest/gtest.h>

#include <functional>

#include "connectedapp/awsarn.h"
#include "connectedapp/catalogue.h"
#include "connectedapp/fields.h"
#include "connectedapp/saml2validate.h"
#include "connectedapp/wif.h"

namespace qo::connectedapp {
namespace {

TEST(MatchersTest, AcceptedValueFollowedByLineFeedIsRefused) {
  struct Case {
    std::string name;
    std::function<bool(std::string_view)> match;
    std::string accepted;
  } cases[] = {
      {"derived subject", wif::IsDerivedSubject, std::string(64, 'a')},
      {"gcp project number", wif::IsGCPProjectNumber, "123"},
      {"gcp id", wif::IsGCPID, "pool"},
      {"lowercase guid", wif::IsLowercaseGUID, "01234567-89ab-cdef-0123-456789abcdef"},
      {"gcp service account", wif::IsGCPServiceAccount, "a@b.iam.gserviceaccount.com"},
      {"gcp audience",
       [](std::string_view v) { return wif::GCPAudienceProvider(v).has_value(); },
       "https://iam.googleapis.com/projects/1/locations/global/"
       "workloadIdentityPools/pool/providers/prov"},
      {"role arn", [](std::string_view v) { return awsarn::ParseRole(v).has_value(); },
       "arn:aws:iam::123456789012:role/r"},
      {"saml provider arn", saml2validate::IsSAMLProviderARN,
       "arn:aws:iam::123456789012:saml-provider/p"},
      {"ascii host", saml2validate::IsASCIIHost, "sp.example.com"},
      {"request id", saml2validate::IsRequestID, "_abc"},
      {"field name", IsFieldName, "name_id"},
      {"session tag", IsSessionTagText, "team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.match(c.accepted));
    EXPECT_FALSE(c.match(c.accepted + "\n"));
    EXPECT_FALSE(c.match("\n" + c.accepted));
    EXPECT_FALSE(c.match(""));
  }
}

}  // namespace
}  // namespace qo::connectedapp
