// The connected-app tool on the catalogue's fixtures, encoded by protoc.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <sstream>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hex.h"
#include "base/strings.h"
#include "connectedapp/support/edits.h"
#include "connectedapp/support/params.h"

namespace qo {
namespace {

struct Output {
  int status = -1;
  std::string out;
};

// Runs a shell command line and collects its standard output.
Output Shell(const std::string& command) {
  Output result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Fixture(const std::string& name) {
  return std::string(QO_CAPP_FIXTURES) + "/" + name + ".bin";
}

std::string Tool() { return std::string("'") + QO_CAPP_TOOL + "'"; }

// The six catalogue apps, and the maximal record at every limit.
TEST(CappToolTest, SixCatalogueAppsReadToTheirKinds) {
  struct Case {
    std::string fixture;
    std::string protocol;
    int mode;
    std::string name;
    std::string other;
  } cases[] = {
      {"generic_saml", "saml2", 1, "Generic SAML", "oidc"},
      {"aws_saml", "saml2", 2, "AWS (SAML)", "oidc"},
      {"generic_oidc", "oidc", 3, "Generic OIDC", "saml2"},
      {"aws_oidc", "oidc", 4, "AWS (OIDC)", "saml2"},
      {"gcp", "oidc", 5, "Google Cloud", "saml2"},
      {"azure", "oidc", 6, "Microsoft Entra ID", "saml2"},
      {"maximal", "oidc", 3, "Generic OIDC", "saml2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Output read = Shell(Tool() + " read " + c.protocol + " < '" + Fixture(c.fixture) + "'");
    ASSERT_EQ(read.status, 0) << read.out;
    auto json = nlohmann::json::parse(read.out);
    EXPECT_EQ(json["mode"], c.mode);
    EXPECT_EQ(json["mode_name"], c.name);
    EXPECT_EQ(json["unknown"], nlohmann::json::array());
    Output other = Shell(Tool() + " read " + c.other + " < '" + Fixture(c.fixture) + "'");
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(nlohmann::json::parse(other.out)["code"],
              c.other == "oidc" ? "connected_app_reason_not_oidc"
                                : "connected_app_reason_not_saml2");
    Output three = Shell(Tool() + " read 3 < '" + Fixture(c.fixture) + "'");
    EXPECT_EQ(three.status, 1);
    EXPECT_EQ(nlohmann::json::parse(three.out)["code"],
              "connected_app_reason_unknown_protocol");
  }
}

// Records a newer version wrote: unknown content at the top, in the third
// attribute of the layout, and an enum value in the SP metadata.
TEST(CappToolTest, NewerRecordsAreRefused) {
  struct Case {
    std::string fixture;
    std::string code;
    std::string message;
  } cases[] = {
      {"newer_top_level", "connected_app_reason_record_unknown_fields",
       "the connected app record holds fields this version does not know"},
      {"newer_third_attribute", "connected_app_reason_unknown_parts",
       "this version cannot read part of the request: "
       "quellora.enclaveservices.connectedapp.v1.SAML2AttributeLayout holds fields "
       "this version does not know"},
      {"newer_key_use", "connected_app_reason_unknown_parts",
       "this version cannot read part of the request: "
       "quellora.oasis.saml.v2.KeyDescriptor.use holds an enum value this version "
       "does not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Output read = Shell(Tool() + " read saml2 < '" + Fixture(c.fixture) + "'");
    EXPECT_EQ(read.status, 1);
    auto json = nlohmann::json::parse(read.out);
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["message"], c.message);
  }
}

TEST(CappToolTest, RefusalsCarryCodeArgsAndCauses) {
  std::string path = ::testing::TempDir() + "/stored_request.bin";
  auto params = qo::testing::FromText(
      qo::testing::SAMLApp("https://sp.example/acs") +
      "fields { name: \"name_id\" string_field { derived: DERIVED_AT_CREATION_ID } }");
  std::ofstream(path, std::ios::binary) << params.SerializeAsString();
  Output read = Shell(Tool() + " read saml2 < '" + path + "'");
  EXPECT_EQ(read.status, 1);
  auto json = nlohmann::json::parse(read.out);
  EXPECT_EQ(json["code"], "connected_app_reason_field");
  EXPECT_EQ(json["args"], nlohmann::json::array({"\"name_id\""}));
  EXPECT_EQ(json["message"],
            "field \"name_id\": a stored record holds the value derived at "
            "creation, not the request for it");
  EXPECT_EQ(json["causes"],
            nlohmann::json::array({"connected_app_reason_stored_holds_request"}));
}

TEST(CappToolTest, LayoutsDecodeWithProtoc) {
  std::string decode = std::string("'") + QO_PROTOC + "' -I '" + QO_PROTO_DIR + "' ";
  Output saml = Shell(Tool() + " layout saml2/aws | " + decode +
                    "--decode=quellora.enclaveservices.connectedapp.v1.SAML2Layout "
                    "quellora/enclaveservices/connectedapp/v1/saml2_layout.proto");
  ASSERT_EQ(saml.status, 0);
  EXPECT_NE(saml.out.find("fixed: \"https://signin.aws.amazon.com/saml\""),
            std::string::npos)
      << saml.out;
  std::string role =
      "  name: \"https://aws.amazon.com/SAML/Attributes/Role\"\n"
      "  value {\n"
      "    parts {\n"
      "      field {\n"
      "        name: \"role_arn\"\n"
      "      }\n"
      "    }\n"
      "    parts {\n"
      "      text: \",\"\n"
      "    }\n"
      "    parts {\n"
      "      field {\n"
      "        name: \"saml_provider_arn\"\n";
  EXPECT_NE(saml.out.find(role), std::string::npos) << saml.out;
  Output oidc = Shell(Tool() + " layout oidc/aws | " + decode +
                    "--decode=quellora.enclaveservices.connectedapp.v1.OIDCLayout "
                    "quellora/enclaveservices/connectedapp/v1/oidc_layout.proto");
  ASSERT_EQ(oidc.status, 0);
  EXPECT_NE(oidc.out.find("  path: \"principal_tags\"\n  path: \"QuelloraTokenId\"\n"),
            std::string::npos)
      << oidc.out;
}

TEST(CappToolTest, ChecksAnswerLineByLine) {
  std::string path = ::testing::TempDir() + "/check_lines.txt";
  std::ofstream(path) << HexEncode("STS.AMAZONAWS.COM") << "\n"
                      << HexEncode("https://rp.example") << "\n";
  Output out = Shell(Tool() + " check generic_audience < '" + path + "'");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(out.out,
            "{\"code\":\"wif_reason_audience_owned\",\"args\":[\"\\\"STS.AMAZONAWS.COM\\\"\","
            "\"AWS\"],\"message\":\"audience \\\"STS.AMAZONAWS.COM\\\" belongs to "
            "the AWS connected app\",\"causes\":[]}\n{\"ok\":true}\n");
  std::ofstream(path) << HexEncode("https://b%C3%BCcher.example/a%2Fb") << "\n";
  Output url = Shell(Tool() + " check url < '" + path + "'");
  auto json = nlohmann::json::parse(url.out);
  EXPECT_EQ(json["hostname"], "b\xc3\xbc" "cher.example");
  EXPECT_EQ(json["path"], "/a/b");
  EXPECT_EQ(json["raw_path"], true);
  EXPECT_EQ(Shell(Tool() + " check nope < /dev/null").status, 2);
}

// ICU's categories and our plain-text and session-tag classes beside
// Node's Unicode property escapes and Python's unicodedata, on every code
// point ICU assigns (and the peer assigns).
TEST(CappToolTest, UnicodeClassesAgreeWithPeers) {
  std::string table = ::testing::TempDir() + "/unicode_table.txt";
  ASSERT_EQ(Shell(Tool() + " unicode all > '" + table + "'").status, 0);
  Output node = Shell("cd '" QO_INTEROP "' && node unicode_classes.mjs < '" + table + "'");
  ASSERT_EQ(node.status, 0) << "node is needed: " << node.out;
  auto node_json = nlohmann::json::parse(node.out);
  EXPECT_GT(node_json["count"].get<int>(), 140000);
  EXPECT_EQ(node_json["differ_count"], 0) << node.out;
  // botocore's tag pattern takes the line and paragraph separators besides.
  EXPECT_EQ(node_json["botocore_extra"], nlohmann::json::array({"2028", "2029"}));
  Output python = Shell("python3 '" QO_INTEROP "/unicode_categories.py' < '" + table + "'");
  ASSERT_EQ(python.status, 0) << "python3 is needed: " << python.out;
  auto python_json = nlohmann::json::parse(python.out);
  EXPECT_GT(python_json["count"].get<int>(), 140000);
  EXPECT_EQ(python_json["differ_count"], 0) << python.out;
}

// Role and SAML provider ARNs judged by botocore's IAM shapes, whose
// patterns run in Node, beside ParseRole and ValidateSAMLProviderARN: a case
// table and 10,000 resources of printable ASCII (fixed seed).
TEST(CappToolTest, ARNsAgreeWithBotocore) {
  std::string shapes_path = ::testing::TempDir() + "/aws_shapes.json";
  Output shapes = Shell("python3 '" QO_INTEROP "/aws_shapes.py' > '" + shapes_path +
                        "' && cat '" + shapes_path + "'");
  ASSERT_EQ(shapes.status, 0) << "python3 with botocore is needed: " << shapes.out;
  auto json = nlohmann::json::parse(shapes.out)["shapes"];
  // The catalogue's AWS limits are botocore's.
  EXPECT_EQ(json["roleDurationSecondsType"]["min"], 15 * 60);
  EXPECT_EQ(json["roleDurationSecondsType"]["max"], 720 * 60);
  EXPECT_EQ(json["tagKeyType"]["max"], 128);
  EXPECT_EQ(json["tagValueType"]["max"], 256);
  EXPECT_EQ(json["tagListType"]["max"], 50);

  std::vector<std::string> resources = {
      "/r", "/a/b/r", "//r", "///r", "/", "/a b/r", "/r,x", "/" + std::string(64, 'n'),
      "/" + std::string(65, 'n'), "/" + std::string(510, 'p') + "/r",
      "/" + std::string(511, 'p') + "/r", "/r\n", "/\xc3\xa9/r", "/r\xc3\xa9", "",
      "r", "/a/", "/_+=,.@-", "/~!/r",
  };
  std::mt19937 rng(20261229);
  const std::string alphabet =
      "//////aZ09_+=,.@- !\"#$%&'()*:;<>?[\\]^`{|}~";
  for (int i = 0; i < 10000; ++i) {
    size_t length = rng() % 601;
    std::string resource;
    for (size_t k = 0; k < length; ++k) {
      resource.push_back(rng() % 3 == 0 ? alphabet[rng() % alphabet.size()]
                                        : static_cast<char>(0x20 + rng() % 95));
    }
    if (rng() % 2 == 0) resource.insert(resource.begin(), '/');
    resources.push_back(resource);
  }
  std::string lines_path = ::testing::TempDir() + "/arn_lines.txt";
  std::string role_path = ::testing::TempDir() + "/arn_roles.txt";
  std::string saml_path = ::testing::TempDir() + "/arn_saml.txt";
  {
    std::ofstream lines(lines_path), roles(role_path), saml(saml_path);
    for (const std::string& r : resources) {
      std::string role = "arn:aws:iam::123456789012:role" + r;
      std::string provider = "arn:aws:iam::123456789012:saml-provider" + r;
      lines << "role " << HexEncode(role) << "\n" << "saml " << HexEncode(provider) << "\n";
      roles << HexEncode(role) << "\n";
      saml << HexEncode(provider) << "\n";
    }
  }
  Output peer = Shell("cd '" QO_INTEROP "' && node aws_shapes.mjs '" + shapes_path +
                      "' < '" + lines_path + "'");
  ASSERT_EQ(peer.status, 0) << peer.out;
  Output ours_role = Shell(Tool() + " check parse_role < '" + role_path + "'");
  Output ours_saml = Shell(Tool() + " check saml_provider_arn < '" + saml_path + "'");
  std::istringstream peer_lines(peer.out), role_lines(ours_role.out),
      saml_lines(ours_saml.out);
  std::string p, o;
  int accepted = 0;
  for (const std::string& r : resources) {
    std::getline(peer_lines, p);
    std::getline(role_lines, o);
    bool ours = nlohmann::json::parse(o)["ok"] == true;
    accepted += ours;
    EXPECT_EQ(ours, p == "1") << "role resource " << Quote(r);
    std::getline(peer_lines, p);
    std::getline(saml_lines, o);
    ours = nlohmann::json::parse(o).contains("ok");
    EXPECT_EQ(ours, p == "1") << "SAML provider resource " << Quote(r);
  }
  EXPECT_GT(accepted, 5);
}

// The protocol checks as the tool reports them: the code and the arguments
// of the first refusal of a record read from its bytes.
TEST(CappToolTest, ProtocolRefusalsThroughTheTool) {
  using namespace qo::testing;
  struct Case {
    std::string base;
    std::string protocol;
    Edit edit;
    std::string code;
    std::vector<std::string> args;
  } cases[] = {
      {"aws_saml", "saml2",
       [](Params& p) {
         SetExpr(Attribute(p, "https://aws.amazon.com/SAML/Attributes/Role")->mutable_value(),
                 "parts { text: \"arn:aws:iam::111111111111:role/r,"
                 "arn:aws:iam::222222222222:saml-provider/Q\" }");
       },
       "connected_app_reason_aws_role_accounts", {"111111111111", "222222222222"}},
      {"aws_oidc", "oidc",
       [](Params& p) {
         AddClaim(p, "path: \"https://example.test/x\" value { parts { field { name: "
                     "\"session_tag_1\" } } }");
       },
       "connected_app_reason_aws_oidc_other",
       {"https://aws.amazon.com/roles, https://aws.amazon.com/source_identity, "
        "https://aws.amazon.com/tags",
        "\"https://example.test/x\""}},
      {"generic_saml", "saml2",
       [](Params& p) { SAML(p).mutable_audience()->set_fixed("https://sp.example.com/metadata"); },
       "connected_app_reason_fixed_audience_aws", {"https://signin.aws.amazon.com/saml"}},
      {"azure", "oidc",
       [](Params& p) {
         PutField(p, "name: \"lifetime\" duration_field { fixed { value { seconds: 7200 } } }");
       },
       "connected_app_reason_token_lifetime_range", {"1", "60"}},
      {"generic_oidc", "oidc",
       [](Params& p) {
         AddClaim(p, "path: \"a\" path: \"b\" value { parts { field { name: \"claim_1\" } } }");
         AddClaim(p, "path: \"a\" value { parts { field { name: \"claim_1\" } } }");
       },
       "connected_app_reason_claims_collide", {"\"a.b\""}},
      {"generic_oidc", "oidc",
       [](Params& p) {
         OIDC(p).clear_token_id();
         p.set_title("google cloud");
       },
       "connected_app_reason_no_token_id", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Params p = BaseParams(c.base);
    c.edit(p);
    std::string path = ::testing::TempDir() + "/edited.bin";
    {
      std::ofstream out(path, std::ios::binary);
      out << p.SerializeAsString();
    }
    Output read = Shell(Tool() + " read " + c.protocol + " < '" + path + "'");
    EXPECT_EQ(read.status, 1) << read.out;
    auto json = nlohmann::json::parse(read.out);
    EXPECT_EQ(json["code"], c.code) << read.out;
    EXPECT_EQ(json["args"], nlohmann::json(c.args)) << read.out;
  }
}

// Session tag keys and values beside botocore's tagKeyType and tagValueType
// (RegExp with "u", anchored): a case table and 5,000 texts of 1 to 300
// code points of 1 to 4 bytes (fixed seed). They differ only where the
// rules mean to: botocore takes every separator (\p{Z}) where AWS takes
// spaces (\p{Zs}), takes an empty value, and does not hold back the "aws:"
// prefix AWS reserves; a key naming the token ID tag is ours to refuse.
TEST(CappToolTest, SessionTagsAgreeWithBotocore) {
  std::string shapes_path = ::testing::TempDir() + "/aws_tag_shapes.json";
  Output shapes = Shell("python3 '" QO_INTEROP "/aws_shapes.py' > '" + shapes_path + "'");
  ASSERT_EQ(shapes.status, 0) << "python3 with botocore is needed: " << shapes.out;
  const std::string four = "\xf0\x90\x90\x80";  // U+10400, a letter
  std::vector<std::string> texts = {
      "team", "Team Name", "a_.:/=+-@", "a,b", "a;b", "\xc3\xa9t\xc3\xa9", "\xd9\xa0",
      "a\xc2\xa0b", "a\xe2\x80\xa8b", "a\xe2\x80\xa9b", "a\xe3\x80\x80b", "a\tb",
      "a\xe2\x80\x8bb", "\xcc\x81", "\xf0\x9f\x98\x80", "aws:x", "AWS:x", "Aws:", "awsx",
      "QuelloraTokenId", "x", "",
  };
  for (size_t n : {127, 128, 129, 255, 256, 257}) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += four;
    texts.push_back(t);
  }
  // Code points of each width, of the classes that matter (letters, digits,
  // other numbers, the separators, marks, symbols, format characters).
  const std::vector<char32_t> alphabet = {
      'a', 'Z', '0', '_', '.', ':', '/', '=', '+', '-', '@', ' ', ',', '!', '~', '\t',
      0xE9, 0xA0, 0x301, 0x660, 0xB2, 0xD7, 0x3A9, 0x5D0,
      0x4E00, 0x3000, 0x2028, 0x2029, 0x200B, 0xFF10, 0x20AC, 0x2160, 0xFEFF,
      0x10400, 0x1F600, 0x20000, 0x1D7CE, 0x10107};
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  std::mt19937 rng(20261229);
  for (int i = 0; i < 5000; ++i) {
    size_t length = 1 + rng() % 300;
    // Mostly texts AWS takes, so that the length rule is reached often.
    bool clean = rng() % 2 == 0;
    std::string text;
    for (size_t k = 0; k < length; ++k) {
      char32_t c = alphabet[rng() % alphabet.size()];
      if (clean && rng() % 8 != 0) c = alphabet[rng() % 12];
      text += utf8(c);
    }
    texts.push_back(text);
  }
  std::string lines_path = ::testing::TempDir() + "/tag_lines.txt";
  std::string ours_path = ::testing::TempDir() + "/tag_ours.txt";
  {
    std::ofstream lines(lines_path), ours(ours_path);
    for (const std::string& t : texts) {
      lines << "tagkey " << HexEncode(t) << "\n" << "tagvalue " << HexEncode(t) << "\n";
      ours << HexEncode(t) << "\n";
    }
  }
  Output peer = Shell("cd '" QO_INTEROP "' && node aws_shapes.mjs '" + shapes_path +
                      "' < '" + lines_path + "'");
  ASSERT_EQ(peer.status, 0) << "node is needed: " << peer.out;
  Output keys = Shell(Tool() + " check tag-key < '" + ours_path + "'");
  Output values = Shell(Tool() + " check tag-value < '" + ours_path + "'");
  ASSERT_EQ(keys.status, 0) << keys.out;
  ASSERT_EQ(values.status, 0) << values.out;
  std::istringstream peer_lines(peer.out), key_lines(keys.out), value_lines(values.out);
  int accepted = 0, long_refused = 0;
  for (const std::string& t : texts) {
    bool other_separator = t.find("\xe2\x80\xa8") != std::string::npos ||
                           t.find("\xe2\x80\xa9") != std::string::npos;
    std::string lower = t.substr(0, 4);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool reserved = lower == "aws:";
    std::string p, o;
    for (bool key : {true, false}) {
      std::getline(peer_lines, p);
      std::getline(key ? key_lines : value_lines, o);
      auto json = nlohmann::json::parse(o);
      bool ours = json.contains("ok");
      std::string code = ours ? "" : json["code"].get<std::string>();
      bool expected = p == "1" && !other_separator && !reserved && !t.empty() &&
                      !(key && t == "QuelloraTokenId");
      EXPECT_EQ(ours, expected) << (key ? "key " : "value ") << Quote(t) << " " << o;
      if (reserved && p == "1") {
        EXPECT_EQ(code, key ? "connected_app_reason_tag_key_reserved"
                            : "connected_app_reason_tag_value_reserved");
      }
      accepted += ours;
      long_refused += code.ends_with("_too_long");
    }
  }
  EXPECT_GT(accepted, 300);
  EXPECT_GT(long_refused, 500);
}

// Bare e-mail addresses beside the email-addresses package's parseOneAddress
// (mailbox, strict, RFC 6532): a case table and 5,000 mutations of it (fixed
// seed, valid UTF-8 only, as the peer reads text).
TEST(CappToolTest, BareAddressesAgreeWithEmailAddresses) {
  std::vector<std::string> values = {
      "a@b", "\xc3\xbc@x.de", "a@[1.2.3.4]", "\"john doe\"@example.com", "<a@b>",
      "John <j@x.com>", "(c)a@b", "a@b ", "", "first.last+tag@example.co.uk",
      "a..b@c", ".a@b", "a@b.", "a@b@c", "a(b)@c", "a@[1.2 .3]", "\"a\"@b",
      "a@b.c-d", "!#$%&'*+-/=?^_`{|}~@x", "a\\b@c", "a b@c", "\xe2\x82\xac@\xe2\x82\xac.eu",
      "a@b\r\n c", "a@-b", "x@y.z"};
  std::mt19937 rng(5322);
  const std::string pieces = "@.\"()<>[]\\ ,;:aZ09-_\t\xc3\xbc";
  for (int produced = 0; produced < 5000;) {
    std::string v = values[rng() % 25];
    int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
      switch (rng() % 3) {
        case 0:
          v.insert(at, 1, pieces[rng() % pieces.size()]);
          break;
        case 1:
          if (!v.empty()) v.erase(std::min(at, v.size() - 1), 1);
          break;
        default:
          if (!v.empty()) v[std::min(at, v.size() - 1)] = pieces[rng() % pieces.size()];
      }
    }
    if (!IsValidUtf8(v)) continue;
    values.push_back(v);
    ++produced;
  }
  std::string ours_path = ::testing::TempDir() + "/mailbox_ours.txt";
  std::string peer_path = ::testing::TempDir() + "/mailbox_peer.txt";
  {
    std::ofstream ours(ours_path), peer(peer_path);
    for (const std::string& v : values) {
      ours << HexEncode(v) << "\n";
      peer << (v.empty() ? std::string("-") : HexEncode(v)) << "\n";
    }
  }
  Output peer = Shell("cd '" QO_INTEROP "' && node email_mailbox.mjs < '" + peer_path + "'");
  ASSERT_EQ(peer.status, 0) << "node and email-addresses are needed: " << peer.out;
  Output ours = Shell(Tool() + " check mailbox < '" + ours_path + "'");
  ASSERT_EQ(ours.status, 0);
  std::istringstream peer_lines(peer.out), our_lines(ours.out);
  std::string p, o;
  int bare = 0;
  for (const std::string& v : values) {
    std::getline(peer_lines, p);
    std::getline(our_lines, o);
    bool our_bare = nlohmann::json::parse(o)["bare"] == true;
    bare += our_bare;
    EXPECT_EQ(our_bare, p == "1") << Quote(v);
  }
  EXPECT_GT(bare, 10);
}

// Runs one operation of our tool and of Go's peer over the same values and
// returns both answers, one JSON object a value.
std::pair<std::vector<nlohmann::json>, std::vector<nlohmann::json>> BothAnswer(
    const std::string& ours_op, const std::string& go_op,
    const std::vector<std::string>& values) {
  // The process id keeps two test processes' inputs apart.
  std::string path = ::testing::TempDir() + "/peer_" + go_op + "_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream lines(path);
    for (const std::string& v : values) lines << HexEncode(v) << "\n";
  }
  Output ours = Shell(Tool() + " check " + ours_op + " < '" + path + "'");
  Output go = Shell(std::string("'") + QO_URLPEER + "' " + go_op + " < '" + path + "'");
  EXPECT_EQ(go.status, 0) << "golang-go is needed (urlpeer): " << go.out;
  std::vector<nlohmann::json> a, b;
  std::istringstream ours_lines(ours.out), go_lines(go.out);
  for (std::string line; std::getline(ours_lines, line);) a.push_back(nlohmann::json::parse(line));
  for (std::string line; std::getline(go_lines, line);) b.push_back(nlohmann::json::parse(line));
  return {a, b};
}

TEST(CappToolTest, URLsAgreeWithGo) {
  std::vector<std::string> values = {
      "https://signin.aws.amazon.com/saml", "HTTPS://X.SIGNIN.AWS.AMAZON.COM.:8443/saml",
      "https://signin.aws.amazon.com/platform/saml/acs/x?y#z",
      "https://signin.aws.amazon.com:443/platform/saml/a/../b",
      "https://h/!", "https://h/'", "https://h/(", "https://h/)", "https://h/*",
      "https://h/[", "https://h/]", "https://h/|", "https://h/^", "https://h/{",
      "https://h/`", "https://h/\xc3\xa9", "https://h/a b", "https://h/%41",
      "https://h/~", "https://h/$", "https://h/,", "https://h/;", "https://h/:",
      "https://h/@", "https://h/=", "https://h/+", "https://h/&", "https://h/%25",
      "https://a b/acs", "https://host:abc/acs", "https://b%C3%BCcher.example/acs",
      "https://ho%41st/acs", "https://[::1]/acs", "https://[fe80::1%25en0]:443/",
      "signin.aws.amazon.com/saml", "https://other.example/signin.aws.amazon.com",
      "//host/path", "http:opaque", "mailto:a@b", "", "/", "a:b/c", "https://u:p@h/",
      "https://h:/x", "https://[::1", "https://h/%zz", "https://h/a%2Fb", "https://h/a%2fb",
      "https://h?q#f", "https://h/#%zz", "HtTpS://H/", "https://h/\x01",
  };
  std::mt19937 rng(3986);
  const std::string pieces = "%/:?#[]@!$&'()*+,;= ~`^|{}\\\"<>aZ09.-_\xc3\xa9";
  const size_t seeds = values.size();
  for (int i = 0; i < 5000; ++i) {
    std::string v = values[rng() % seeds];
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
      size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
      if (rng() % 3 == 0 && !v.empty()) {
        v.erase(std::min(at, v.size() - 1), 1);
      } else if (rng() % 4 == 0) {
        static const char* kEscapes[] = {"%2F", "%25", "%41", "%C3%A9", "%", "%8", "%2f"};
        v.insert(at, kEscapes[rng() % 7]);
      } else {
        v.insert(at, 1, pieces[rng() % pieces.size()]);
      }
    }
    values.push_back(v);
  }
  auto [ours, go] = BothAnswer("url", "url", values);
  ASSERT_EQ(ours.size(), values.size());
  ASSERT_EQ(go.size(), values.size());
  int differ = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (ours[i] != go[i] && ++differ <= 20) {
      ADD_FAILURE() << Quote(values[i]) << "\n ours " << ours[i].dump() << "\n   go "
                    << go[i].dump();
    }
  }
  EXPECT_EQ(differ, 0);
}

TEST(CappToolTest, QuoteAgreesWithGo) {
  // Every code point dated Unicode 13.0 or earlier (Go 1.19's tables), 64 to
  // a value, then invalid bytes alone and inside text.
  std::vector<std::string> values;
  std::string batch;
  int in_batch = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (age[0] > 13 || (age[0] == 0 && age[1] == 0)) continue;
    AppendRune(batch, c);
    if (++in_batch == 64) {
      values.push_back(batch);
      batch.clear();
      in_batch = 0;
    }
  }
  if (!batch.empty()) values.push_back(batch);
  for (int b = 0x80; b <= 0xff; ++b) {
    values.push_back(std::string(1, static_cast<char>(b)));
    values.push_back("a" + std::string(1, static_cast<char>(b)) + "\xc3");
  }
  values.push_back("\xed\xa0\x80");  // an encoded surrogate
  values.push_back("\xf4\x90\x80\x80");  // above U+10FFFF
  auto [ours, go] = BothAnswer("quote", "quote", values);
  ASSERT_EQ(ours.size(), values.size());
  ASSERT_EQ(go.size(), values.size());
  int differ = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (ours[i] != go[i] && ++differ <= 10) {
      ADD_FAILURE() << "ours " << ours[i].dump() << "\n  go " << go[i].dump();
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace qo
