// References: paths, web links and qor identifiers, text to fields or error.
#include "vault/ref.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace qo::ref {
namespace {

// Sixteen base62 characters that decode to 12 bytes, so Parse accepts it where it checks for a
// vault id. A shorter or longer word would turn the successful path and link cases into errors.
constexpr std::string_view kV = "7HdeF3kQm9WxLp2Z";
// A std::string copy, so that the cases can join it to literals with +.
const std::string V(kV);
// Has a port on purpose: the expected host of a link keeps it, as "app.example:8443".
const std::string kApp = "https://app.example:8443";

// Fields left out of a case are empty, and on success they are still compared. A case that gives
// only a vault id therefore also asserts that there is no node, path, host or org.
struct Case {
  std::string text;
  std::string error;  // empty on success
  std::string vault_id;
  std::string node_id;
  std::vector<std::string> path;
  std::string host;
  std::string org_id;
};

std::string Link(std::string_view path) { return kApp + std::string(path); }
// The error quotes the whole reference as it was given, including the scheme and host.
std::string NotANode(std::string_view text) {
  return Quote(text) + " is not a link to a vault, a folder or a record";
}

TEST(Parse, Table) {
  const std::string vault_path = "/orgs/o7/vaults/" + V;
  // Paths drop empty segments and keep "%2F" as typed. Links are split first and unescaped
  // afterwards, so "a%2Fb" becomes the single segment "a/b". After the vault id, "browse" and
  // "move" take the rest as folders, "issuances" takes the next segment as the node and ignores
  // what follows, and a "shared" link takes its last segment, n9 in "x/y/n9". A bad escape is
  // reported even under an unknown page such as "/x/". Paths and links check the form of the vault
  // id, but a QOR does not, hence "not-checked".
  const std::vector<Case> cases = {
      {"", "empty reference"},
      {"   ", "empty reference"},
      {V, "", V},
      {V + "//a//b/", "", V, "", {"a", "b"}},
      {V + "/a%2Fb", "", V, "", {"a%2Fb"}},
      {"ops/db",
       R"("ops" is not a vault id: a path starts with one, and qo vault ls lists them)"},
      {" " + V, Quote(" " + V) +
                    " is not a vault id: a path starts with one, and qo vault "
                    "ls lists them"},
      {"QOR:d:vault:o/" + V,
       R"("QOR:d:vault:o" is not a vault id: a path starts with one, and qo vault ls lists them)"},
      {"HTTPS://h/orgs/o/vaults/" + V,
       R"("HTTPS:" is not a vault id: a path starts with one, and qo vault ls lists them)"},
      {"qor:d:issuance:o/x/" + V + "/n9", "", V, "n9"},
      {"qor:d:vault:o/" + V, "", V},
      {"qor:d:vault:o/not-checked", "", "not-checked"},
      {"qor:d:usr:u1", R"("qor:d:usr:u1" is not a record or vault QOR)"},
      {"qor:d:issuance:o/x/" + V,
       Quote("qor:d:issuance:o/x/" + V) + " is not a record or vault QOR"},
      // An empty identifier would name the vault's root or a vault "".
      {"qor:d:issuance:o/x/" + V + "/", Quote("qor:d:issuance:o/x/" + V + "/") +
                                            " is not a record or vault QOR"},
      {"qor:d:issuance:o/x//n9",
       R"("qor:d:issuance:o/x//n9" is not a record or vault QOR)"},
      {"qor:d:vault:o7/", R"("qor:d:vault:o7/" is not a record or vault QOR)"},
      {Link(vault_path + "?x=1#y"), "", V, "", {}, "app.example:8443", "o7"},
      {Link(vault_path + "/"), "", V, "", {}, "app.example:8443", "o7"},
      {Link(vault_path + "/browse/a%2Fb/c"),
       "",
       V,
       "",
       {"a/b", "c"},
       "app.example:8443",
       "o7"},
      {Link(vault_path + "/move//a/"),
       "",
       V,
       "",
       {"a"},
       "app.example:8443",
       "o7"},
      {Link(vault_path + "/issuances/n9/more"),
       "",
       V,
       "n9",
       {},
       "app.example:8443",
       "o7"},
      {Link(vault_path + "/issuances/n9"),
       "",
       V,
       "n9",
       {},
       "app.example:8443",
       "o7"},
      {Link("/orgs/o7/vaults/shared/" + V + "/x/y/n9"),
       "",
       V,
       "n9",
       {},
       "app.example:8443",
       "o7"},
      {Link("/orgs/o7/vaults/shared/" + V),
       "",
       V,
       "",
       {},
       "app.example:8443",
       "o7"},
      {"http://h" + vault_path, "", V, "", {}, "h", "o7"},
      {Link(vault_path + "/settings"),
       NotANode(Link(vault_path + "/settings"))},
      {Link(vault_path + "/create-folder"),
       NotANode(Link(vault_path + "/create-folder"))},
      {Link(vault_path + "/create"), NotANode(Link(vault_path + "/create"))},
      {Link(vault_path + "/item"), NotANode(Link(vault_path + "/item"))},
      // An empty node segment would name the vault's root.
      {Link(vault_path + "/issuances//n9"),
       NotANode(Link(vault_path + "/issuances//n9"))},
      {Link("/orgs/o7/vaults/shared"),
       NotANode(Link("/orgs/o7/vaults/shared"))},
      {Link("/orgs/o7/vaults/shared/ops"),
       NotANode(Link("/orgs/o7/vaults/shared/ops"))},
      {Link("/orgs/o7/vaults/ops"), NotANode(Link("/orgs/o7/vaults/ops"))},
      {Link("/orgs/o7/teams/" + V), NotANode(Link("/orgs/o7/teams/" + V))},
      {Link(""), NotANode(Link(""))},
      {"https:///orgs/o7/vaults/" + V,
       Quote("https:///orgs/o7/vaults/" + V) + " is not a link"},
      {"https://h:x" + vault_path,
       Quote("https://h:x" + vault_path) + " is not a link"},
      {"https://h" + vault_path + "\x01",
       Quote("https://h" + vault_path + "\x01") + " is not a link"},
      {Link(vault_path + "/x/%zz"),
       Quote(Link(vault_path + "/x/%zz")) +
           R"( is not a valid link: invalid URL escape "%zz")"},
      {Link(vault_path + "/browse/a%4"),
       Quote(Link(vault_path + "/browse/a%4")) +
           R"( is not a valid link: invalid URL escape "%4")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Parse(c.text);
    if (!c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, that is, when ref does
      // hold a value to print.
      ASSERT_FALSE(ref) << ref->vault_id;
      EXPECT_EQ(ref.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(ref) << ref.error().Text();
    // The raw text stays exactly as given, including a query and fragment that the other fields
    // drop.
    EXPECT_EQ(ref->raw, c.text);
    EXPECT_EQ(ref->vault_id, c.vault_id);
    EXPECT_EQ(ref->node_id, c.node_id);
    EXPECT_EQ(ref->path, c.path);
    EXPECT_EQ(ref->host, c.host);
    EXPECT_EQ(ref->org_id, c.org_id);
  }
}

// The links the vault commands print come back as the node they name.
TEST(Parse, PrintedLinksParseBack) {
  // The two shapes name the node differently: one puts it after "issuances", the other directly
  // after the shared vault id. Neither may leave segments in the path, which would name a folder
  // as well as the node.
  for (std::string path : {"/orgs/o7/vaults/" + V + "/issuances/n9",
                           "/orgs/o7/vaults/shared/" + V + "/n9"}) {
    auto ref = Parse(kApp + path);
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ(ref->vault_id, V);
    EXPECT_EQ(ref->node_id, "n9");
    EXPECT_TRUE(ref->path.empty());
  }
}

TEST(Parse, ByNodeNamesOneNode) {
  // Built from ids without parsing any text, so raw stays empty. Code that prints a reference
  // cannot count on raw being filled in.
  Ref ref = ByNode(V, "n1");
  EXPECT_EQ(ref.vault_id, V);
  EXPECT_EQ(ref.node_id, "n1");
  EXPECT_TRUE(ref.raw.empty());
  EXPECT_TRUE(ref.path.empty());
}

}  // namespace
}  // namespace qo::ref
