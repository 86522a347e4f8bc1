#include "connectedapp/oidc.h"

#include <gtest/gtest.h>

#include <optional>

#include "connectedapp/read.h"
#include "connectedapp/support/edits.h"

namespace qo::connectedapp {
namespace {

using namespace qo::testing;

using Case = CheckCase;

void RunCases(const std::vector<Case>& cases) {
  RunCheckCases(appmodel::kProtocolOIDC, cases);
}

// n more principal tags under the AWS tags claim, each from the fixed tag
// field of the fixture.
Edit MoreTags(int n) {
  return [n](Params& p) {
    for (int i = 0; i < n; ++i) {
      AddClaim(p, "path: \"https://aws.amazon.com/tags\" path: \"principal_tags\" "
                  "path: \"t" + std::to_string(i) + "\" "
                  "value { parts { field { name: \"session_tag_1\" } } } wrap_in_list: true");
    }
  };
}

Edit MoreClaims(int n) {
  return [n](Params& p) {
    for (int i = 0; i < n; ++i) {
      AddClaim(p, "path: \"c" + std::to_string(i) +
                      "\" value { parts { field { name: \"claim_1\" } } }");
    }
  };
}

Edit Claims(std::vector<std::string> texts) {
  return [texts](Params& p) {
    for (const std::string& t : texts) AddClaim(p, t);
  };
}

const std::string kGCPAudiencePoolA =
    "parts { text: \"https://iam.googleapis.com/projects/123456789012/locations/"
    "global/workloadIdentityPools/pool-a/providers/quellora\" }";

TEST(OIDCTest, EachFixturePasses) {
  for (const char* name : {"generic_oidc", "aws_oidc", "gcp", "azure"}) {
    Result<appmodel::App> read = ReadAppParams(appmodel::kProtocolOIDC, BaseParams(name));
    EXPECT_TRUE(read) << name << ": " << TextOf(read);
  }
}

TEST(OIDCTest, Layouts) {
  RunCases({
      {"no token ID, before the audience", "generic_oidc",
       [](Params& p) {
         OIDC(p).clear_token_id();
         OIDC(p).clear_audience();
       },
       "connected_app_reason_no_token_id", std::vector<std::string>{}},
      {"token ID fixed", "generic_oidc",
       [](Params& p) { PutField(p, "name: \"token_id\" string_field { fixed { value: \"x\" } }"); },
       "connected_app_reason_token_id_per_sign_in"},
      {"token ID names no field", "generic_oidc",
       [](Params& p) { OIDC(p).mutable_token_id()->set_name("nothing"); },
       "connected_app_reason_layout_no_field"},
      {"audience a fixed and a modifiable field", "generic_oidc",
       [](Params& p) {
         SetExpr(OIDC(p).mutable_audience(),
                 "parts { field { name: \"audience\" } } parts { field { name: \"claim_1\" } }");
       },
       "connected_app_reason_audience_fixed"},
      {"generic audience refused by its check", "generic_oidc",
       [](Params& p) {
         PutField(p, "name: \"audience\" string_field { fixed { value: \" x\" } }");
       },
       "wif_reason_generic_audience_spaces"},
      {"subject a requester field", "generic_oidc",
       [](Params& p) {
         PutField(p, "name: \"subject\" string_field { requester { kind: REQUESTER_EMAIL } }");
       },
       "connected_app_reason_subject_source"},
      {"subject two parts", "generic_oidc",
       [](Params& p) {
         SetExpr(OIDC(p).mutable_subject(),
                 "parts { field { name: \"subject\" } } parts { text: \"x\" }");
       },
       "connected_app_reason_subject_one_field"},
      {"azure, fixed subject", "azure",
       [](Params& p) {
         PutField(p, "name: \"subject\" string_field { fixed { value: \"s\" } }");
       },
       "connected_app_reason_cloud_subject_derived"},
      {"azure, derived subject not 64 hex digits", "azure",
       [](Params& p) {
         PutField(p, "name: \"subject\" string_field { derived_text { value: \"ABC\" } }");
       },
       "wif_reason_subject_not_derived"},
      {"no lifetime", "generic_oidc", [](Params& p) { OIDC(p).clear_lifetime(); },
       "connected_app_reason_no_token_lifetime"},
      {"generic with the exchange window", "generic_oidc",
       [](Params& p) { OIDC(p).mutable_lifetime()->mutable_exchange_window(); },
       "connected_app_reason_exchange_window_only_cloud"},
      {"generic asks for a client duration", "generic_oidc",
       [](Params& p) { OIDC(p).mutable_requested_client_duration()->set_name("lifetime"); },
       "connected_app_reason_client_duration_only_cloud"},
      {"azure, lifetime up to 2 h", "azure",
       [](Params& p) {
         PutField(p, "name: \"lifetime\" duration_field { fixed { value { seconds: 7200 } } }");
       },
       "connected_app_reason_token_lifetime_range",
       std::vector<std::string>{"1", "60"}},
      {"generic, lifetime up to 12 h", "generic_oidc",
       [](Params& p) {
         PutField(p, "name: \"lifetime\" duration_field { modifiable { "
                     "range { min { seconds: 60 } max { seconds: 43200 } } } }");
       },
       ""},
      {"aws, lifetime a field", "aws_oidc",
       [](Params& p) { OIDC(p).mutable_lifetime()->mutable_field()->set_name("session_duration"); },
       "connected_app_reason_exchange_window_cloud"},
      {"aws, no requested duration", "aws_oidc",
       [](Params& p) { OIDC(p).clear_requested_client_duration(); },
       "connected_app_reason_client_duration_cloud"},
      {"aws, requested duration from 10 min", "aws_oidc",
       [](Params& p) {
         PutField(p, "name: \"session_duration\" duration_field { modifiable { "
                     "range { min { seconds: 600 } max { seconds: 43200 } } } }");
       },
       "connected_app_reason_aws_session_range",
       std::vector<std::string>{"15", "720"}},
      {"gcp, pool_id against the audience's pool", "gcp",
       [](Params& p) {
         SetExpr(OIDC(p).mutable_audience(), kGCPAudiencePoolA);
         PutField(p, "name: \"pool_id\" string_field { fixed { value: \"pool-b\" } }");
       },
       "connected_app_reason_field_audience_mismatch",
       std::vector<std::string>{"\"pool_id\"", "\"pool-b\"", "\"pool-a\""},
       "field \"pool_id\" is \"pool-b\", but the audience names \"pool-a\""},
      {"gcp, no pool_id field", "gcp",
       [](Params& p) {
         SetExpr(OIDC(p).mutable_audience(), kGCPAudiencePoolA);
         DropField(p, "pool_id");
       },
       ""},
      {"gcp, service account chosen at sign-in", "gcp",
       [](Params& p) {
         PutField(p, "name: \"service_account_email\" string_field { "
                     "requester { kind: REQUESTER_EMAIL } }");
       },
       "connected_app_reason_field_must_be_fixed",
       std::vector<std::string>{"\"service_account_email\""}},
      {"gcp, a cloud field refused by its check", "gcp",
       [](Params& p) {
         PutField(p, "name: \"service_account_email\" string_field { fixed { value: \"x\" } }");
       },
       "wif_reason_gcp_service_account"},
  });
}

TEST(OIDCTest, Claims) {
  RunCases({
      {"a.b and a", "generic_oidc",
       Claims({"path: \"a\" path: \"b\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"a\" value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claims_collide", std::vector<std::string>{"\"a.b\""},
       "two claims of the layout land at \"a.b\""},
      {"a and a.b", "generic_oidc",
       Claims({"path: \"a\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"a\" path: \"b\" value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claims_collide", std::vector<std::string>{"\"a.b\""}},
      {"a twice, the first named", "generic_oidc",
       Claims({"path: \"a\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"a\" value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claims_collide", std::vector<std::string>{"\"a\""}},
      {"a and ab", "generic_oidc",
       Claims({"path: \"a\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"ab\" value { parts { field { name: \"claim_1\" } } }"}),
       ""},
      {"a.b and ab: joined with a dot they would meet", "generic_oidc",
       Claims({"path: \"a\" path: \"b\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"ab\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"a.b\" value { parts { field { name: \"claim_1\" } } }"}),
       ""},
      {"a.b and a.c", "generic_oidc",
       Claims({"path: \"a\" path: \"b\" value { parts { field { name: \"claim_1\" } } }",
               "path: \"a\" path: \"c\" value { parts { field { name: \"claim_1\" } } }"}),
       ""},
      {"merged team and team.x", "generic_oidc",
       [](Params& p) {
         ClaimAt(p, "team")->add_path("x");
         PutField(p, "name: \"claims\" json_object_field { fixed { "
                     "members { name: \"env\" value { string_value: \"prod\" } } "
                     "members { name: \"team\" value { string_value: \"t\" } } } }");
       },
       "connected_app_reason_claims_collide", std::vector<std::string>{"\"team.x\""}},
      {"merged member sub", "generic_oidc",
       [](Params& p) {
         PutField(p, "name: \"claims\" json_object_field { fixed { "
                     "members { name: \"sub\" value { string_value: \"x\" } } } }");
       },
       "wif_reason_extra_claim_reserved", std::vector<std::string>{"\"sub\""}},
      {"merged null member m", "generic_oidc",
       [](Params& p) {
         PutField(p, "name: \"claims\" json_object_field { fixed { "
                     "members { name: \"env\" value { string_value: \"prod\" } } "
                     "members { name: \"m\" value { null_value: NULL_VALUE } } } }");
       },
       "connected_app_reason_claim_no_value", std::vector<std::string>{"\"m\""},
       "claim \"m\" has no value"},
      {"claim in AWS's namespace", "generic_oidc",
       Claims({"path: \"https://aws.amazon.com/x\" value { parts { field { name: \"claim_1\" } } }"}),
       "wif_reason_claim_aws"},
      {"64 claim entries", "generic_oidc", MoreClaims(61), ""},
      {"65 claim entries, before any is checked", "generic_oidc",
       Chain({[](Params& p) { AddClaim(p, "path: \"\" value { }"); }, MoreClaims(61)}),
       "connected_app_reason_too_many_claims", std::vector<std::string>{"64"}},
      {"empty path element", "generic_oidc",
       Claims({"path: \"a\" path: \"\" value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claim_name", std::vector<std::string>{"128"}},
      {"path element of 129 bytes", "generic_oidc",
       Claims({"path: \"" + Repeat("a", 129) + "\" value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claim_name"},
      {"path element of 128 bytes", "generic_oidc",
       Claims({"path: \"" + Repeat("a", 64) + "\" path: \"" + Repeat("a", 128) +
               "\" value { parts { field { name: \"claim_1\" } } }"}),
       ""},
      {"claim value names no field", "generic_oidc",
       Claims({"path: \"a\" path: \"b\" value { parts { field { name: \"none\" } } }"}),
       "connected_app_reason_claim", std::vector<std::string>{"\"a.b\""}},
      {"a list carried as a list", "generic_oidc",
       [](Params& p) { ClaimAt(p, "scopes")->set_wrap_in_list(true); },
       "connected_app_reason_wrap_only_text"},
      {"no path for a text", "generic_oidc",
       Claims({"value { parts { field { name: \"claim_1\" } } }"}),
       "connected_app_reason_claim_no_path"},
  });
}

TEST(OIDCTest, AWSItems) {
  static const std::string tags = "https://aws.amazon.com/tags";
  RunCases({
      {"49 tags beside the token ID tag", "aws_oidc", MoreTags(48), ""},
      {"50 tags beside the token ID tag", "aws_oidc", MoreTags(49),
       "connected_app_reason_too_many_tags", std::vector<std::string>{"49"}},
      {"tag key with KELVIN SIGN", "aws_oidc",
       Claims({"path: \"" + tags + "\" path: \"principal_tags\" path: \"QuelloraTo\u212AenId\" "
               "value { parts { field { name: \"session_tag_1\" } } } wrap_in_list: true"}),
       "connected_app_reason_tag_carries_token_id",
       std::vector<std::string>{"\"QuelloraTo\u212AenId\""}},
      {"tag key in lower case", "aws_oidc",
       Claims({"path: \"" + tags + "\" path: \"principal_tags\" path: \"quelloratokenid\" "
               "value { parts { field { name: \"session_tag_1\" } } } wrap_in_list: true"}),
       "connected_app_reason_tag_carries_token_id",
       std::vector<std::string>{"\"quelloratokenid\""}},
      {"token ID tag unwrapped", "aws_oidc",
       [](Params& p) {
         ClaimAt(p, tags + ".principal_tags.QuelloraTokenId")->set_wrap_in_list(false);
       },
       "connected_app_reason_aws_tag_shape"},
      {"token ID tag from another field", "aws_oidc",
       [](Params& p) {
         SetExpr(ClaimAt(p, tags + ".principal_tags.QuelloraTokenId")->mutable_value(),
                 "parts { field { name: \"session_tag_1\" } }");
       },
       "connected_app_reason_aws_token_id_tag"},
      {"two-element tag path", "aws_oidc",
       Claims({"path: \"" + tags + "\" path: \"team\" "
               "value { parts { field { name: \"session_tag_1\" } } } wrap_in_list: true"}),
       "connected_app_reason_aws_tag_shape"},
      {"tag unwrapped", "aws_oidc",
       [](Params& p) { ClaimAt(p, tags + ".principal_tags.team")->set_wrap_in_list(false); },
       "connected_app_reason_aws_tag_shape"},
      {"another claim", "aws_oidc",
       Claims({"path: \"https://example.test/x\" value { parts { field { name: \"session_tag_1\" } } }"}),
       "connected_app_reason_aws_oidc_other",
       std::vector<std::string>{
           "https://aws.amazon.com/roles, https://aws.amazon.com/source_identity, "
           "https://aws.amazon.com/tags",
           "\"https://example.test/x\""}},
      {"no role, after the other claims", "aws_oidc",
       [](Params& p) {
         OIDC(p).mutable_claims()->DeleteSubrange(0, 1);
         ClaimAt(p, tags + ".principal_tags.team")->set_wrap_in_list(true);
       },
       "connected_app_reason_aws_oidc_count", std::vector<std::string>{}},
      {"no source identity", "aws_oidc",
       [](Params& p) {
         auto* claims = OIDC(p).mutable_claims();
         claims->DeleteSubrange(1, 1);
       },
       "connected_app_reason_aws_oidc_count"},
      {"role unwrapped", "aws_oidc",
       [](Params& p) { ClaimAt(p, "https://aws.amazon.com/roles")->set_wrap_in_list(false); },
       "connected_app_reason_aws_oidc_role"},
      {"role not an IAM role", "aws_oidc",
       [](Params& p) {
         PutField(p, "name: \"role_arn\" string_field { fixed { value: \"arn:aws:s3:::bucket\" } }");
       },
       "wif_reason_aws_role_arn"},
      {"source identity carried as a list", "aws_oidc",
       [](Params& p) {
         ClaimAt(p, "https://aws.amazon.com/source_identity")->set_wrap_in_list(true);
       },
       "connected_app_reason_aws_source_identity"},
      {"tag value from the per-sign-in ID", "aws_oidc",
       [](Params& p) {
         SetExpr(ClaimAt(p, tags + ".principal_tags.team")->mutable_value(),
                 "parts { field { name: \"token_id\" } }");
       },
       "connected_app_reason_tag_derived_per_sign_in", std::vector<std::string>{"\"team\""}},
  });
}

// Values the field checks already refuse in a stored record; the claim
// checks still refuse them on their own.
TEST(OIDCTest, ClaimValues) {
  using Member = cav1::JsonObjectValue::Member;
  Member no_kind = FromText<Member>("name: \"k\" value { }");
  Member absent = FromText<Member>("name: \"a\"");
  Member nested = FromText<Member>(
      "name: \"n\" value { object_value { members { name: \"a\\u200bb\" "
      "value { boolean_value: true } } } }");
  Member deep_string = FromText<Member>(
      "name: \"d\" value { list_value { values { string_value: \"a\\tb\" } } }");
  Member fine = FromText<Member>(
      "name: \"f\" value { list_value { values { integer_value: 1 } "
      "values { object_value { members { name: \"x\" value { string_value: \"y\" } } } } } }");
  EXPECT_EQ(CodeOf(ValidateClaimValues({&no_kind})), "connected_app_reason_claim_no_value");
  EXPECT_EQ(ArgsOf(ValidateClaimValues({&absent})), std::vector<std::string>{"\"a\""});
  EXPECT_EQ(CodeOf(ValidateClaimValues({&fine, &nested})),
            "connected_app_reason_claim_not_plain");
  EXPECT_EQ(ArgsOf(ValidateClaimValues({&nested})), std::vector<std::string>{"\"n\""});
  EXPECT_EQ(ArgsOf(ValidateClaimValues({&deep_string})), std::vector<std::string>{"\"d\""});
  EXPECT_TRUE(ValidateClaimValues({&fine}));
}

TEST(OIDCTest, ClaimPathsLookUpPrefixesOnly) {
  // Two thousand claims under distinct roots, and one that lies under the
  // last root: found without comparing every pair.
  std::vector<OIDCClaim> claims;
  for (int i = 0; i < 2000; ++i) claims.push_back({{"r" + std::to_string(i), "x"}});
  EXPECT_TRUE(CheckClaimPaths(claims));
  claims.push_back({{"r1999"}});
  EXPECT_EQ(CodeOf(CheckClaimPaths(claims)), "connected_app_reason_claims_collide");
  EXPECT_EQ(ArgsOf(CheckClaimPaths(claims)), std::vector<std::string>{"\"r1999.x\""});
}

}  // namespace
}  // namespace qo::connectedapp
