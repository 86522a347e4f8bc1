// The manifest lint: name checks, each check's first error, the built-in set.
//
// libstdc++ 12 warns inside its own regex code, which gmock's headers pull
// in before this file can say so around <regex>.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "vault/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "vault/resourcekind.h"

namespace qo::manifest {
namespace {

// Each check is compared with a regular expression that states its rule, for all names, so a name
// needs no expected result of its own. For example, "quellora.totp.v1" has to pass as a bundle id
// and fail as a usage id, which takes exactly two labels.
TEST(NameChecks, MatchTheAnchoredPatterns) {
  struct Check {
    const char* pattern;
    bool (*check)(std::string_view);
  };
  const std::vector<Check> checks = {
      {"[a-z0-9]+", IsPublisherName},
      {"[a-z0-9]+\\.[a-z0-9]+", IsUsageID},
      {"[a-z0-9]+(\\.[a-z0-9]+)+", IsBundleID},
      {"[a-z0-9-]+", IsFunctionName},
      {"[a-z0-9_]+", IsSealedOutputName},
  };
  // The names sit on the edges of the rules: empty labels, a dot at either end, uppercase, bytes
  // outside ASCII and a trailing newline. The one with a NUL is built with its length, because
  // from a plain literal it would end at the NUL and be just "a", which is valid.
  const std::vector<std::string> names = {"",
                                          "a",
                                          "quellora",
                                          "Quellora",
                                          "q1",
                                          "quellora.totp",
                                          "quellora.totp.v1",
                                          "quellora.x509.v1.extra",
                                          "quellora..totp",
                                          ".quellora",
                                          "quellora.",
                                          "quellora.totp\n",
                                          "quellora\n",
                                          "mint-code",
                                          "mint_code",
                                          "device_part",
                                          "-",
                                          "_",
                                          "a-b.c",
                                          "a.b-c",
                                          "caf\xc3\xa9",
                                          "quellora.t\xc3\xb6tp",
                                          "a b",
                                          "a.b.",
                                          "0.0",
                                          std::string("a\0b", 3),
                                          "UPPER",
                                          "mint-code\n",
                                          "\n"};
  for (const Check& c : checks) {
    std::regex pattern(c.pattern);  // regex_match anchors at both ends
    for (const std::string& name : names) {
      // The comparison works both ways: a check that accepts too much fails as well as one that
      // accepts too little.
      EXPECT_EQ(c.check(name), std::regex_match(name, pattern))
          << c.pattern << " on \"" << name << "\"";
    }
  }
}

// The publisher is the text before the first dot, or the whole string when there is no dot, so an
// empty id gives an empty publisher.
TEST(Publisher, IsTheFirstLabel) {
  EXPECT_EQ(Publisher("quellora.totp.v1"), "quellora");
  EXPECT_EQ(Publisher("acme"), "acme");
  EXPECT_EQ(Publisher(""), "");
}

// A small set to break one piece at a time: a publisher "quellora" with the
// usage "quellora.totp" and one bundle "quellora.totp.v1" implementing it.
struct Set {
  // The vectors own the elements, and the structs refer to them through spans that Link() sets. A
  // span set before a vector grew may point at freed memory, so the set is usable only after a new
  // Link().
  std::vector<std::string_view> grants;
  std::vector<UsageDeclaration> usages{{"quellora.totp"}};
  std::vector<PublisherManifest> publishers{{"quellora"}};
  // The values are kind, min and max; a fourth, used in some cases, sets from_step. Here exactly
  // one totp record goes in.
  std::vector<RecordInput> inputs{{"totp", 1, 1}};
  std::vector<std::string_view> sealed;
  std::vector<Transformation> transformations{
      Transformation{.usage = "quellora.totp",
                     .function = "mint-code",
                     .verb = kUse,
                     .kind = "totp",
                     .params_schema = "quellora.totp.v1.MintTOTPCodeParams",
                     .presentation_key = "totp_mint_code"}};
  std::vector<Bundle> bundles{{"quellora.totp.v1", "quellora.threshold"}};

  // Ties the spans to the vectors after changes.
  void Link() {
    // Only the first element of each outer vector is linked, so usages, publishers,
    // transformations and bundles must not be empty. Elements that a case adds keep the spans they
    // were given. grants, inputs and sealed may be empty.
    usages[0].grants = grants;
    publishers[0].usages = usages;
    transformations[0].record_inputs = inputs;
    transformations[0].sealed_outputs = sealed;
    bundles[0].transformations = transformations;
  }
  // The reference is good only until transformations grows, so the cases call t() afresh for each
  // change.
  Transformation& t() { return transformations[0]; }
};

struct LintCase {
  // Shown as the trace on a failure, since all cases run through the same loop.
  std::string name;
  std::function<void(Set&)> change;
  // Empty when both checks have to pass.
  std::string error;  // of ValidateSet, then CheckExplainBinding
};

TEST(Lint, FirstErrorOfEachCheck) {
  // A valid CREATE that cases copy over the transformation before breaking it. It sets no record
  // inputs, but the Link() after the change attaches inputs again, so such a case takes one totp
  // record unless it clears or replaces inputs.
  const Transformation create{.usage = "quellora.totp",
                              .function = "create-totp",
                              .verb = kCreate,
                              .kind = "totp",
                              .cap_kind = "totp",
                              .params_schema = "quellora.totp.v1.TOTPParams",
                              .presentation_key = "totp_create"};
  const std::vector<LintCase> cases = {
      {"the set passes", [](Set&) {}, ""},
      {"publisher label",
       [](Set& s) { s.publishers[0].publisher = "Quellora"; },
       R"(publisher "Quellora" is not a single lowercase label)"},
      {"usage with a hyphen",
       [](Set& s) { s.usages[0].usage = "quellora.to-tp"; },
       R"(publisher "quellora": usage "quellora.to-tp" is not dotted lowercase)"},
      {"usage of three labels",
       [](Set& s) { s.usages[0].usage = "quellora.totp.v1"; },
       R"(publisher "quellora": usage "quellora.totp.v1" is not dotted lowercase)"},
      {"usage of another publisher",
       [](Set& s) { s.usages[0].usage = "acme.totp"; },
       R"(publisher "quellora" declares usage "acme.totp" owned by publisher "acme")"},
      {"usage twice", [](Set& s) { s.usages.push_back({"quellora.totp"}); },
       R"(publisher "quellora" declares usage "quellora.totp" twice)"},
      {"grant not a bundle id", [](Set& s) { s.grants = {"acme"}; },
       R"(publisher "quellora" usage "quellora.totp": grant "acme" is not a dotted-lowercase bundle id)"},
      {"grant of the same publisher",
       [](Set& s) { s.grants = {"quellora.other"}; },
       R"(publisher "quellora" usage "quellora.totp": grant "quellora.other" names a same-publisher bundle (grants are for foreign bundles only))"},
      {"grant twice",
       [](Set& s) {
         // The bundle id belongs to another publisher, so the rule against grants to the same
         // publisher does not fire first.
         s.grants = {"acme.tools", "acme.tools"};
       },
       R"(publisher "quellora" usage "quellora.totp": duplicate grant "acme.tools")"},
      {"usage in two publisher manifests",
       [](Set& s) { s.publishers.push_back(s.publishers[0]); },
       R"(usage "quellora.totp" declared by more than one publisher manifest)"},
      {"bundle id", [](Set& s) { s.bundles[0].id = "quellora"; },
       R"(bundle id "quellora" is not dotted lowercase (publisher.label[.label...]))"},
      {"empty fqn", [](Set& s) { s.bundles[0].fqn = ""; },
       R"(bundle "quellora.totp.v1" has empty fqn)"},
      {"transformation usage", [](Set& s) { s.t().usage = "quellora-totp"; },
       R"(bundle "quellora.totp.v1": usage "quellora-totp" is not dotted lowercase (publisher.usage-name))"},
      {"function name", [](Set& s) { s.t().function = "mint_code"; },
       R"(bundle "quellora.totp.v1": function "mint_code" must match [a-z0-9-]+)"},
      {"ref twice in one bundle",
       [](Set& s) { s.transformations.push_back(s.t()); },
       R"(bundle "quellora.totp.v1" has duplicate ref "quellora.totp/mint-code")"},
      {"verb", [](Set& s) { s.t().verb = "use"; },
       R"(quellora.totp/mint-code: invalid verb "use")"},
      {"empty kind", [](Set& s) { s.t().kind = ""; },
       "quellora.totp/mint-code: empty kind"},
      {"plan on a USE with max 1",
       [](Set& s) {
         // A max of 1 is enough to count as a declared plan, even with the kind kNoMaterial.
         s.t().material_plan = {kNoMaterial, 0, 1};
       },
       "quellora.totp/mint-code: material-plan policy is declared on a "
       "non-CREATE transformation"},
      {"plan kind on a DELETE",
       [](Set& s) {
         // Here the kind alone counts as a declared plan, with min and max left at their defaults.
         s.t().verb = kDelete;
         s.t().material_plan = {kSecret};
       },
       "quellora.totp/mint-code: material-plan policy is declared on a "
       "non-CREATE transformation"},
      {"an empty plan on a DELETE passes", [](Set& s) { s.t().verb = kDelete; },
       ""},
      {"secret with entries",
       [&](Set& s) {
         // A secret plan takes no min or max, so the 2 is refused, although the same numbers would
         // describe a range.
         s.t() = create;
         s.t().material_plan = {kSecret, 0, 2};
       },
       R"(quellora.totp/create-totp: material-plan policy "secret" must not carry an entry arity)"},
      {"multi with min 0",
       [&](Set& s) {
         // A multi-key plan needs at least one key. The max of 2 is fine, so only the min can be
         // the cause.
         s.t() = create;
         s.t().material_plan = {kMultiPrivateKey, 0, 2};
       },
       "quellora.totp/create-totp: multi-private-key plan has min 0 < 1"},
      {"multi with max below min",
       [&](Set& s) {
         // The min of 3 passes the lower bound, which leaves the comparison with max to fail.
         s.t() = create;
         s.t().material_plan = {kMultiPrivateKey, 3, 2};
       },
       "quellora.totp/create-totp: multi-private-key plan has min 3 > max 2"},
      {"unknown plan",
       [&](Set& s) {
         s.t() = create;
         s.t().material_plan = {"hsm"};
       },
       R"(quellora.totp/create-totp: unknown material-plan policy kind "hsm")"},
      {"input with empty kind",
       [](Set& s) {
         s.inputs = {{"", 1, 1}};
       },
       "quellora.totp/mint-code: record input with empty kind"},
      {"input kind twice",
       [](Set& s) {
         // Both ranges are valid on their own; it is the repeated kind that is refused, not a
         // clash of numbers.
         s.inputs = {{"totp", 1, 1}, {"totp", 0, 1}};
       },
       R"(quellora.totp/mint-code: duplicate record input kind "totp")"},
      {"negative min",
       [](Set& s) {
         s.inputs = {{"totp", -1, 1}};
       },
       R"(quellora.totp/mint-code: record input "totp" has negative min -1)"},
      {"max below min",
       [](Set& s) {
         // No count could be at least 2 and at most 1, so such an input could never be met.
         s.inputs = {{"totp", 2, 1}};
       },
       R"(quellora.totp/mint-code: record input "totp" has min 2 > max 1)"},
      {"from step on a DELETE",
       [](Set& s) {
         // The fourth value turns on from_step. The input is otherwise the default one, so the
         // verb is what makes it fail.
         s.t().verb = kDelete;
         s.inputs = {{"totp", 1, 1, true}};
       },
       R"(quellora.totp/mint-code: record input "totp" accepts from_step, but only a CREATE or a USE may)"},
      {"from step on the predecessor",
       [&](Set& s) {
         // A CREATE may take an input from a step, but not the record it supersedes. The totp
         // input is that record here, because its kind is the kind being created.
         s.t() = create;
         s.t().supersedes_presented = true;
         s.inputs = {{"totp", 1, 1, true}};
       },
       R"(quellora.totp/create-totp: record input "totp" is the predecessor and cannot accept from_step)"},
      {"supersedes on a USE", [](Set& s) { s.t().supersedes_presented = true; },
       "quellora.totp/mint-code: supersedes_presented is a CREATE-only flag, "
       "not valid for verb USE"},
      {"supersedes with its own kind 1..1 passes",
       [&](Set& s) {
         // The input that the rule asks for, one totp with min and max 1, comes from the set's
         // defaults through the second Link().
         s.t() = create;
         s.t().supersedes_presented = true;
       },
       ""},
      {"supersedes with a second input",
       [&](Set& s) {
         // The first input alone would satisfy the rule. The passkey input breaks it, because the
         // predecessor has to be the only record input.
         s.t() = create;
         s.t().supersedes_presented = true;
         s.inputs = {{"totp", 1, 1}, {"passkey", 1, 1}};
       },
       R"(quellora.totp/create-totp: supersedes_presented requires exactly one same-kind ("totp") record input with min==max==1)"},
      {"supersedes with its own kind 0..1",
       [&](Set& s) {
         // With min 0 the predecessor could be left out, and nothing would be superseded.
         s.t() = create;
         s.t().supersedes_presented = true;
         s.inputs = {{"totp", 0, 1}};
       },
       R"(quellora.totp/create-totp: supersedes_presented requires exactly one same-kind ("totp") record input with min==max==1)"},
      {"replaces without a plan",
       [&](Set& s) {
         // One of the two conditions is met, so this shows that the plan is required as well. The
         // next case adds it and passes.
         s.t() = create;
         s.t().supersedes_presented = true;
         s.t().replaces_material = true;
       },
       "quellora.totp/create-totp: replaces_material requires "
       "supersedes_presented and a material plan"},
      {"replaces with the plan secret passes",
       [&](Set& s) {
         s.t() = create;
         s.t().supersedes_presented = true;
         s.t().replaces_material = true;
         s.t().material_plan = {kSecret};
       },
       ""},
      {"a sealed output on a USE passes",
       [](Set& s) { s.sealed = {"device_part"}; }, ""},
      {"a sealed output on a CREATE",
       [&](Set& s) {
         // The inputs are cleared so that the CREATE is plain and the sealed output is the only
         // thing to object to.
         s.t() = create;
         s.inputs.clear();
         s.sealed = {"device_part"};
       },
       "quellora.totp/create-totp: only a use declares sealed outputs"},
      {"sealed output name", [](Set& s) { s.sealed = {"device-part"}; },
       R"(quellora.totp/mint-code: sealed output "device-part" must match [a-z0-9_]+)"},
      {"sealed output named response", [](Set& s) { s.sealed = {"response"}; },
       "quellora.totp/mint-code: the response is not a sealed output; "
       "declare confidential_response"},
      {"sealed output twice",
       [](Set& s) {
         s.sealed = {"a", "a"};
       },
       R"(quellora.totp/mint-code: duplicate sealed output "a")"},
      {"bundle id twice",
       [](Set& s) {
         // The copy loses its transformations so that only the id is repeated; otherwise both
         // bundles would also implement the same ref. Link() touches only bundles[0], so the copy
         // stays empty.
         s.bundles.push_back(s.bundles[0]);
         s.bundles[1].transformations = {};
       },
       R"(bundle id "quellora.totp.v1" declared by more than one bundle manifest)"},
      {"usage nobody declares",
       [](Set& s) { s.usages[0].usage = "quellora.otp"; },
       R"(bundle "quellora.totp.v1" references usage "quellora.totp" declared by no publisher manifest)"},
      {"foreign bundle without a grant",
       [](Set& s) { s.bundles[0].id = "acme.tools"; },
       R"(bundle "acme.tools" may not accept usage "quellora.totp" owned by publisher "quellora" without a grant)"},
      {"foreign bundle with a grant passes",
       [](Set& s) {
         // The grant lets a bundle of publisher acme use a usage owned by quellora. Without it the
         // same bundle is refused in the case before.
         s.bundles[0].id = "acme.tools";
         s.grants = {"acme.tools"};
       },
       ""},
      {"a grant names the exact bundle id",
       [](Set& s) {
         // A grant is no prefix: "acme.tools" does not cover "acme.tools.v2", so a new version of
         // a bundle needs a grant of its own.
         s.bundles[0].id = "acme.tools.v2";
         s.grants = {"acme.tools"};
       },
       R"(bundle "acme.tools.v2" may not accept usage "quellora.totp" owned by publisher "quellora" without a grant)"},
      {"one ref in two bundles",
       [](Set& s) {
         // The new bundle goes in front because the error names the bundles in the order of the
         // set. The original moves to index 1, where the second Link() does not reach it, so its
         // transformations come from the Link() made before the change.
         s.bundles.insert(
             s.bundles.begin(),
             Bundle{"quellora.x509.v1", "quellora.x509.v1", s.transformations});
       },
       R"(ref "quellora.totp/mint-code" implemented by more than one bundle ("quellora.x509.v1" and "quellora.totp.v1"))"},
      {"empty params schema", [](Set& s) { s.t().params_schema = ""; },
       "quellora.totp/mint-code: empty params schema \u2014 explain must bind "
       "to a manifest-declared params type (kb/pipeline-abi.md \u00a78)"},
      {"empty presentation key", [](Set& s) { s.t().presentation_key = ""; },
       "quellora.totp/mint-code: empty presentation key \u2014 explain and "
       "notification styling key off it"},
      {"opaque input on a CREATE",
       [&](Set& s) {
         s.t() = create;
         s.inputs.clear();
         s.t().signs_opaque_input = true;
       },
       "quellora.totp/create-totp: signs_opaque_input is a USE-signing "
       "exemption, not valid for verb CREATE"},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each case, so no change carries over to the next.
    Set set;
    // Linking before the change matters for cases that copy a publisher or move a bundle: without
    // it, that element would have an empty span and the expected duplicate would not exist. The
    // second Link() then follows vectors that the change made larger.
    set.Link();
    c.change(set);
    set.Link();
    Status lint = ValidateSet(set.publishers, set.bundles);
    // The explain check runs only on a set that passed the first one, so its errors show up only
    // where ValidateSet finds nothing.
    if (lint) lint = CheckExplainBinding(set.bundles);
    if (c.error.empty()) {
      EXPECT_TRUE(lint) << lint.error().Text();
    } else {
      // Unlike the EXPECT checks, this one ends the whole test when a broken set passes, because
      // there is no error to read. The cases after it do not run then.
      ASSERT_FALSE(lint);
      EXPECT_EQ(lint.error().Text(), c.error);
    }
  }
}

TEST(Lint, TheBuiltInSetPasses) {
  auto publishers = resourcekind::Publishers();
  auto bundles = resourcekind::Bundles();
  // The counts are pinned so that the lint cannot pass on a list that came back short. Adding or
  // removing a built-in bundle means changing the 14.
  ASSERT_EQ(publishers.size(), 1u);
  ASSERT_EQ(bundles.size(), 14u);
  Status set = ValidateSet(publishers, bundles);
  EXPECT_TRUE(set) << set.error().Text();
  Status explain = CheckExplainBinding(bundles);
  EXPECT_TRUE(explain) << explain.error().Text();
}

}  // namespace
}  // namespace qo::manifest
