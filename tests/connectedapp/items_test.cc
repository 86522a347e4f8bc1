#include "connectedapp/items.h"

#include <gtest/gtest.h>

#include "connectedapp/support/edits.h"

namespace qo::connectedapp {
namespace {

using namespace qo::testing;

void RunCases(const std::vector<CheckCase>& cases) {
  RunCheckCases(appmodel::kProtocolSAML2, cases);
}

const std::string kRole = "https://aws.amazon.com/SAML/Attributes/Role";
const std::string kTag = "https://aws.amazon.com/SAML/Attributes/PrincipalTag:";
const std::string kDuration = "https://aws.amazon.com/SAML/Attributes/SessionDuration";

Edit RoleText(const std::string& text) {
  return [text](Params& p) {
    SetExpr(Attribute(p, kRole)->mutable_value(), "parts { text: \"" + text + "\" }");
  };
}

Edit MoreTags(int n) {
  return [n](Params& p) {
    for (int i = 0; i < n; ++i) {
      AddAttribute(p, "name: \"" + kTag + "t" + std::to_string(i) +
                          "\" value { parts { field { name: \"session_tag_1\" } } }");
    }
  };
}

Edit TagAttribute(const std::string& key, const std::string& value) {
  return [key, value](Params& p) {
    AddAttribute(p, "name: \"" + kTag + key + "\" value { " + value + " }");
  };
}

TEST(ItemsTest, AWSSAML2Policy) {
  const std::string provider = "arn:aws:iam::222222222222:saml-provider/Q";
  RunCases({
      {"role and provider in two accounts", "aws_saml",
       RoleText("arn:aws:iam::111111111111:role/r," + provider),
       "connected_app_reason_aws_role_accounts",
       std::vector<std::string>{"111111111111", "222222222222"},
       "the role is in AWS account 111111111111 and the SAML provider in "
       "222222222222; they must be in the same account"},
      {"two commas: the role part holds one", "aws_saml",
       RoleText("arn:aws:iam::222222222222:role/a,b," + provider),
       "saml2_reason_role_arn_comma",
       std::vector<std::string>{"\"arn:aws:iam::222222222222:role/a,b\""}},
      {"no comma", "aws_saml", RoleText("arn:aws:iam::222222222222:role/a"),
       "connected_app_reason_aws_role_shape",
       std::vector<std::string>{"\"arn:aws:iam::222222222222:role/a\""}},
      {"role chosen at sign-in", "aws_saml",
       [](Params& p) {
         PutField(p, "name: \"role_arn\" string_field { modifiable { choices { values: "
                     "\"arn:aws:iam::123456789012:role/a\" } } }");
       },
       "connected_app_reason_aws_role_fixed"},
      {"provider not a SAML provider", "aws_saml",
       RoleText("arn:aws:iam::222222222222:role/a,arn:aws:iam::222222222222:user/u"),
       "saml2_reason_provider_arn"},
      {"50 principal tags", "aws_saml", MoreTags(49), ""},
      {"51 principal tags", "aws_saml", MoreTags(50), "connected_app_reason_too_many_tags",
       std::vector<std::string>{"50"}},
      {"Team and team", "aws_saml",
       TagAttribute("Team", "parts { field { name: \"session_tag_1\" } }"),
       "connected_app_reason_tags_differ_in_case",
       std::vector<std::string>{"\"team\"", "\"Team\""}},
      {"a standard attribute", "aws_saml",
       [](Params& p) {
         AddAttribute(p, "name: \"urn:oid:0.9.2342.19200300.100.1.3\" "
                         "value { parts { field { name: \"session_tag_1\" } } }");
       },
       "connected_app_reason_aws_saml2_other",
       std::vector<std::string>{"\"urn:oid:0.9.2342.19200300.100.1.3\""}},
      {"session from 10 min", "aws_saml",
       [](Params& p) {
         PutField(p, "name: \"session_duration\" duration_field { modifiable { "
                     "range { min { seconds: 600 } max { seconds: 43200 } } } }");
       },
       "connected_app_reason_aws_session_range", std::vector<std::string>{"15", "720"}},
      {"session from 15 min", "aws_saml",
       [](Params& p) {
         PutField(p, "name: \"session_duration\" duration_field { modifiable { "
                     "range { min { seconds: 900 } max { seconds: 43200 } } } }");
       },
       ""},
      {"session duration as text", "aws_saml",
       [](Params& p) {
         SetExpr(Attribute(p, kDuration)->mutable_value(), "parts { text: \"3600\" }");
       },
       "connected_app_reason_aws_session_seconds"},
      {"no SessionDuration and a tag value a,b: the tag first", "aws_saml",
       Chain({[](Params& p) { DropAttribute(p, kDuration); },
              TagAttribute("dept", "parts { field { name: \"dept\" } }"),
              [](Params& p) {
                PutField(p, "name: \"dept\" string_field { fixed { value: \"a,b\" } }");
              }}),
       "connected_app_reason_tag_value_chars", std::vector<std::string>{"\"a,b\""}},
      {"no SessionDuration", "aws_saml", [](Params& p) { DropAttribute(p, kDuration); },
       "connected_app_reason_aws_saml2_count", std::vector<std::string>{}},
      {"session name not the requester's", "aws_saml",
       [](Params& p) {
         PutField(p, "name: \"role_session_name\" string_field { requester { kind: REQUESTER_EMAIL } }");
       },
       "connected_app_reason_aws_role_session_name"},
      {"a tag of text parts", "aws_saml", TagAttribute("dept", "parts { text: \"x\" }"),
       "connected_app_reason_tag_one_text_field", std::vector<std::string>{"\"dept\""}},
      {"a tag from a list field", "aws_saml",
       Chain({TagAttribute("dept", "parts { field { name: \"list\" } }"),
              [](Params& p) {
                PutField(p, "name: \"list\" string_list_field { fixed { values: \"a\" } }");
              }}),
       "connected_app_reason_tag_one_text_field"},
      {"a tag new at each sign-in", "aws_saml",
       Chain({TagAttribute("dept", "parts { field { name: \"per\" } }"),
              [](Params& p) {
                PutField(p, "name: \"per\" string_field { derived: DERIVED_PER_SIGN_IN_ID }");
              }}),
       "connected_app_reason_tag_derived_per_sign_in"},
      {"a tag choice with a comma", "aws_saml",
       Chain({TagAttribute("dept", "parts { field { name: \"dept\" } }"),
              [](Params& p) {
                PutField(p, "name: \"dept\" string_field { modifiable { choices { "
                            "values: \"ok\" values: \"x,y\" } } }");
              }}),
       "connected_app_reason_tag_value_chars", std::vector<std::string>{"\"x,y\""}},
      {"a tag key AWS reserves", "aws_saml",
       TagAttribute("AwS:x", "parts { field { name: \"session_tag_1\" } }"),
       "connected_app_reason_tag_key_reserved",
       std::vector<std::string>{"\"AwS:x\"", "\"aws:\""}},
  });
}

TEST(ItemsTest, TagText) {
  const std::string four = "\xf0\x90\x90\x80";  // U+10400, a letter of four bytes
  struct Case {
    std::string name;
    std::string text;
    bool key;  // else a value
    std::string code;
  } cases[] = {
      {"128 four-byte letters", Repeat(four, 128), true, ""},
      {"129 four-byte letters", Repeat(four, 129), true, "connected_app_reason_tag_key_too_long"},
      {"256 letters as a value", Repeat("a", 256), false, ""},
      {"257 letters as a value", Repeat("a", 257), false, "connected_app_reason_tag_value_too_long"},
      {"invalid bytes count one each", Repeat("\xff", 128), true,
       "connected_app_reason_tag_key_chars"},
      {"129 invalid bytes", Repeat("\xff", 129), true, "connected_app_reason_tag_key_too_long"},
      {"empty", "", false, "connected_app_reason_tag_value_chars"},
      {"every punctuation AWS takes", "a_.:/=+-@ b", true, ""},
      {"a comma", "a,b", true, "connected_app_reason_tag_key_chars"},
      {"no-break space is a space separator", "a\u00a0b", true, ""},
      {"line separator is not", "a\u2028b", true, "connected_app_reason_tag_key_chars"},
      {"aws: in upper case", "AWS:x", false, "connected_app_reason_tag_value_reserved"},
      {"aws without the colon", "awsx", true, ""},
      {"the token ID tag folded", "QUELLORATOKENID", true,
       "connected_app_reason_tag_carries_token_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.key ? ValidateSessionTagKey(c.text) : ValidateSessionTagValue(c.text);
    EXPECT_EQ(CodeOf(status), c.code);
  }
}

}  // namespace
}  // namespace qo::connectedapp
