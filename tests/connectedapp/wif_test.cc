#include "connectedapp/wif.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "base/reason.h"
#include "connectedapp/support/params.h"

namespace qo::wif {
namespace {

using qo::testing::CodeOf;
using qo::testing::Repeat;
using qo::testing::TextOf;

TEST(WifTest, PlainText) {
  struct Case {
    std::string text;
    bool plain;
  } cases[] = {
      {"", true},
      {"héllo wörld", true},
      {"a\u00a0b", true},         // no-break space is a space separator
      {"a\tb", false},
      {"a\x7f" "b", false},        // delete, the one control above space
      {"a\u200bb", false},        // zero-width space: a format character
      {"a\u2800b", false},        // braille blank
      {"a\u034fb", false},        // combining grapheme joiner: ignorable
      {"a\ufe0fb", false},        // variation selector
      {"a\u2028b", false},        // line separator
      {"a\xff", false},           // invalid UTF-8
      {"\xee\x80\x80", false},    // private use
      {"\U0001F600", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainText(c.text), c.plain) << reason::Quote(c.text);
  }
}

TEST(WifTest, ClaimTextRules) {
  struct Case {
    std::string value;
    bool audience;
    std::string code;
    std::vector<std::string> args;
  } cases[] = {
      {"", true, "wif_reason_generic_audience_missing", {}},
      {" a", true, "wif_reason_generic_audience_spaces", {}},
      {" " + Repeat("a", 2000), true, "wif_reason_generic_audience_spaces", {}},
      {Repeat("a", 1024), true, "", {}},
      {Repeat("a", 1025), true, "wif_reason_generic_audience_too_long", {"1024"}},
      {"a\u200bb", true, "wif_reason_generic_audience_not_plain", {}},
      {Repeat("\u20ac", 100), false, "wif_reason_generic_subject_too_long",
       {"255"}},
      {"a\u2800", false, "wif_reason_generic_subject_not_plain", {}},
      {"José Ñ", false, "", {}},
      {Repeat("a", 64), false, "wif_reason_fixed_subject_derived_shape", {}},
      {Repeat("a", 63) + "A", false, "", {}},
      {"STS.AMAZONAWS.COM", true, "wif_reason_audience_owned", {}},
  };
  for (const Case& c : cases) {
    Status status = c.audience ? ValidateGenericAudience(c.value)
                               : ValidateGenericSubject(c.value);
    EXPECT_EQ(CodeOf(status), c.code) << reason::Quote(c.value);
    if (!status && !c.args.empty()) {
      EXPECT_EQ(reason::Of(status.error())->args, c.args);
    }
  }
  EXPECT_EQ(TextOf(ValidateGenericAudience("STS.AMAZONAWS.COM")),
            "audience \"STS.AMAZONAWS.COM\" belongs to the AWS connected app");
}

TEST(WifTest, AudienceOwners) {
  EXPECT_EQ(AudienceCloud("sts.amazonaws.com"), "AWS");
  EXPECT_EQ(AudienceCloud("STS.AMAZONAWS.COM"), "AWS");
  // U+212A KELVIN SIGN folds to k.
  EXPECT_EQ(AudienceCloud("api://AzureADTo\u212aenExchange"),
            "Microsoft Entra ID");
  EXPECT_EQ(AudienceCloud("api://azureadtokenexchangechina"),
            "Microsoft Entra ID");
  EXPECT_EQ(AudienceCloud("HTTPS://IAM.GOOGLEAPIS.COM/projects/1"),
            "Google Cloud");
  EXPECT_EQ(AudienceCloud("//iam.googleapis.com/x"), "Google Cloud");
  // U+017F lower-cases to itself, so this is no Google audience.
  EXPECT_EQ(AudienceCloud("http\u017f://iam.googleapis.com/x"), "");
  EXPECT_EQ(AudienceCloud("https://iam.googleapis.com"), "");
  EXPECT_EQ(AudienceCloud(""), "");
}

TEST(WifTest, CloudIdentifiers) {
  EXPECT_TRUE(ValidateGCPProjectNumber("1"));
  EXPECT_TRUE(ValidateGCPProjectNumber("12345678901234567890"));
  EXPECT_EQ(CodeOf(ValidateGCPProjectNumber("012")),
            "wif_reason_gcp_project_number");
  EXPECT_EQ(CodeOf(ValidateGCPProjectNumber("123456789012345678901")),
            "wif_reason_gcp_project_number");
  EXPECT_EQ(CodeOf(ValidateGCPProjectNumber("1\n")),
            "wif_reason_gcp_project_number");
  EXPECT_TRUE(ValidateGCPPoolID("pool"));
  EXPECT_EQ(CodeOf(ValidateGCPPoolID("gcp-pool")), "wif_reason_gcp_pool_id");
  EXPECT_EQ(CodeOf(ValidateGCPPoolID("poo")), "wif_reason_gcp_pool_id");
  EXPECT_EQ(CodeOf(ValidateGCPPoolID(Repeat("a", 33))), "wif_reason_gcp_pool_id");
  EXPECT_EQ(CodeOf(ValidateGCPProviderID("Prov")), "wif_reason_gcp_provider_id");
  EXPECT_TRUE(ValidateAzureTenantID("01234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_EQ(CodeOf(ValidateAzureTenantID("01234567-89AB-cdef-0123-456789abcdef")),
            "wif_reason_azure_tenant_id");
  EXPECT_EQ(CodeOf(ValidateAzureClientID("01234567-89ab-cdef-0123-456789abcdef\n")),
            "wif_reason_azure_client_id");
  EXPECT_TRUE(ValidateGCPServiceAccount("a@b.iam.gserviceaccount.com"));
  EXPECT_TRUE(ValidateGCPServiceAccount(
      "svc-1@my.project-2.iam.gserviceaccount.com"));
  EXPECT_EQ(CodeOf(ValidateGCPServiceAccount("-a@b.iam.gserviceaccount.com")),
            "wif_reason_gcp_service_account");
  EXPECT_EQ(CodeOf(ValidateGCPServiceAccount("a@b.iam.gserviceaccount.com\n")),
            "wif_reason_gcp_service_account");
  EXPECT_EQ(CodeOf(ValidateGCPServiceAccount("a@.iam.gserviceaccount.com")),
            "wif_reason_gcp_service_account");
  EXPECT_TRUE(ValidateDerivedSubject(Repeat("0", 64)));
  EXPECT_EQ(CodeOf(ValidateDerivedSubject(Repeat("0", 64) + "\n")),
            "wif_reason_subject_not_derived");
  EXPECT_TRUE(ValidateAWSRoleARN("arn:aws:iam::123456789012:role/r"));
  EXPECT_EQ(TextOf(ValidateAWSRoleARN("arn:aws-cn:iam::123456789012:role/r")),
            "role ARN \"arn:aws-cn:iam::123456789012:role/r\" is not an IAM "
            "role ARN in the aws partition");
}

TEST(WifTest, GCPAudienceSplitsGreedily) {
  const std::string base =
      "https://iam.googleapis.com/projects/123/locations/global/"
      "workloadIdentityPools/";
  auto split = GCPAudienceProvider(base + "pool/providers/x/providers/prov");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->project_number, "123");
  EXPECT_EQ(split->pool_id, "pool/providers/x");
  EXPECT_EQ(split->provider_id, "prov");
  EXPECT_EQ(TextOf(ValidateGCPAudience(base + "pool/providers/x/providers/prov")),
            "in the audience: the workload identity pool ID "
            "\"pool/providers/x\" must be 4 to 32 characters of a-z, 0-9 and "
            "-, not starting with gcp-");
  split = GCPAudienceProvider(base + "pool/providers/x/providers/");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->pool_id, "pool");
  EXPECT_EQ(split->provider_id, "x/providers/");
  EXPECT_TRUE(ValidateGCPAudience(base + "pool/providers/prov"));
  EXPECT_EQ(CodeOf(ValidateGCPAudience(base + "pool/providers/prov\n")),
            "wif_reason_gcp_audience");
  EXPECT_EQ(CodeOf(ValidateGCPAudience(base + "pool/providers/")),
            "wif_reason_gcp_audience");
  EXPECT_FALSE(GCPAudienceProvider(
      "HTTPS://iam.googleapis.com/projects/1/locations/global/"
      "workloadIdentityPools/pool/providers/prov"));
  Status bad_number = ValidateGCPAudience(
      "https://iam.googleapis.com/projects/0/locations/global/"
      "workloadIdentityPools/gcp-x/providers/prov");
  EXPECT_EQ(CodeOf(bad_number), "wif_reason_in_gcp_audience");
  EXPECT_TRUE(reason::Is(bad_number.error(), "wif_reason_gcp_project_number"));
  EXPECT_FALSE(reason::Is(bad_number.error(), "wif_reason_gcp_pool_id"));
}

TEST(WifTest, ExtraClaimNames) {
  struct Case {
    std::string name;
    std::string code;
  } cases[] = {
      {"", "wif_reason_extra_claim_name_missing"},
      {Repeat("a", 65), "wif_reason_extra_claim_name_too_long"},
      {Repeat("a", 64), ""},
      {"a\u200d", "wif_reason_extra_claim_name_not_plain"},
      {"sub", "wif_reason_extra_claim_reserved"},
      {"nonce", "wif_reason_extra_claim_reserved"},
      {"Sub", ""},
      {"azp", "wif_reason_claim_azp"},
      {"HTTPS://AWS.AMAZON.COM/x", "wif_reason_claim_aws"},
      {"https://aws.amazon.com/tags", "wif_reason_claim_aws"},
      {"https://aws.amazon.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(ValidateExtraClaimName(c.name)), c.code) << c.name;
  }
  EXPECT_EQ(TextOf(ValidateExtraClaimName("sub")),
            "extra claim \"sub\" collides with a reserved claim name");
  EXPECT_EQ(TextOf(ValidateExtraClaimName("azp")),
            "claim \"azp\" would replace the audience at AWS");
}

TEST(WifTest, AzureCorrelationIDGroupsOnlyHexDigits) {
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef0123456789ABCDEF"),
            "01234567-89ab-cdef-0123-456789ABCDEF");
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef0123456789abcdef01234567"),
            "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef0123456789abcde"), "");
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef0123456789abcde\n"), "");
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef-123456789abcdef"), "");
  EXPECT_EQ(AzureCorrelationID("0123456789abcdef0123456789abcd\xc3\xa9"), "");
}

TEST(WifTest, KeySpecRegistry) {
  std::string text;
  auto spec = KeySpecOf("RS256");
  ASSERT_TRUE(spec);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(*spec, &text);
  EXPECT_EQ(text, "signature { rsa { bits: 2048 signature_scheme: "
                  "SIGNATURE_SCHEME_PKCS1V15 } } ");
  for (std::string_view algorithm : kRegistryAlgorithms) {
    auto made = KeySpecOf(algorithm);
    ASSERT_TRUE(made) << algorithm;
    EXPECT_TRUE(made->signature().union_case() !=
                quellora::keys::v1::SignatureSpec::UNION_NOT_SET);
  }
  EXPECT_EQ(KeySpecOf("ES256")->signature().ecdsa(),
            quellora::keys::v1::ECDSA_NIST_P256);
  EXPECT_FALSE(KeySpecOf("HS256"));
  EXPECT_FALSE(KeySpecOf("es256"));
}

}  // namespace
}  // namespace qo::wif
