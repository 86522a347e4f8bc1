#include "applesign/plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "base/hex.h"
#include "applesign/support/fixtures.h"

namespace qo::applesign {
namespace {

namespace fs = std::filesystem;
using testing::PkiFile;
using testing::Python;
using testing::Read;
using testing::Script;
using testing::Shell;
using testing::TempDir;
using testing::Write;

Instant At(std::string_view text) {
  auto t = ParseInstant(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Instant{};
}

std::string BuildManifest(const std::string& path, const std::string& switches = "") {
  std::string out = path + ".digests";
  Shell(Python() + " " + Script("manifest.py") + " " + switches + " " + path + " > " + out);
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  Chain chain = testing::LoadChain(PkiFile("chain.pem"));
  Chain anchors = testing::LoadChain(PkiFile("root.pem"));
};

TEST_F(PlanTest, InstantsPrintAsTheBuildSeesThem) {
  EXPECT_EQ(At("2026-01-05T10:00:00Z").String(), "2026-01-05 10:00:00 +0000 UTC");
  EXPECT_EQ(At("2026-01-05T10:00:01.5Z").String(), "2026-01-05 10:00:01.5 +0000 UTC");
  EXPECT_EQ(At("2026-01-05T12:00:00+02:00").String(), "2026-01-05 12:00:00 +0200 +0200");
  EXPECT_EQ(At("2026-01-05T12:00:00+02:00"), At("2026-01-05T10:00:00Z"));
  EXPECT_EQ(At("9999-12-31T23:59:59Z").String(), "9999-12-31 23:59:59 +0000 UTC");
  EXPECT_EQ(FormatInstant(At("2026-01-05T12:00:00.250+02:00")), "2026-01-05T12:00:00.25+02:00");
  EXPECT_FALSE(ParseInstant("2026-02-30T10:00:00Z"));
  EXPECT_FALSE(ParseInstant("2026-01-05 10:00:00Z"));
  EXPECT_FALSE(ParseInstant("2026-01-05T10:00:00"));
}

TEST_F(PlanTest, ReadManifestWantsExactlyOneKind) {
  TempDir dir;
  const std::string slice =
      R"({"arch":"arm64","identifier":"i","team_id":"","cdhash":"00","digest":"00"})";
  const std::string installer = R"({"checksum":"00","rsa_digest":"00","cms_digest":"00"})";
  struct Case {
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"signing_time":"2026-01-05T10:00:00Z","code":[)" + slice + "]}", true},
      {R"({"SIGNING_TIME":"2026-01-05T10:00:00Z","Installer":)" + installer + R"(,"extra":1})",
       true},
      {R"({"signing_time":"2026-01-05T10:00:00Z"})", false},
      {R"({"signing_time":"2026-01-05T10:00:00Z","code":[]})", false},
      {R"({"signing_time":"2026-01-05T10:00:00Z","installer":null})", false},
      {R"({"signing_time":"2026-01-05T10:00:00Z","code":[)" + slice + "],\"installer\":" +
           installer + "}",
       false},
  };
  for (const Case& c : cases) {
    Write(dir / "m.digests", c.json);
    auto m = ReadManifest(dir / "m.digests");
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    if (!c.ok && !m) {
      EXPECT_EQ(m.error().Text(), dir / "m.digests" + " lists neither code nor a pkg, or both");
    }
  }
  Write(dir / "bad.digests", "{");
  auto bad = ReadManifest(dir / "bad.digests");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("reading " + dir / "bad.digests" + ": "));
  Write(dir / "time.digests", R"({"signing_time":5,"code":[]})");
  bad = ReadManifest(dir / "time.digests");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("reading " + dir / "time.digests" + ": json: "))
      << bad.error().Text();
  auto missing = ReadManifest(dir / "none.digests");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("open "));
}

TEST_F(PlanTest, CheckNamesTheFirstDifference) {
  Manifest got;
  got.signing_time = At("2026-01-05T10:00:00Z");
  std::string h1(64, 'a'), h2(64, 'b');
  got.code = {{"x86_64", "com.example.m", "TEAMID1234", h1, h2},
              {"arm64", "com.example.m", "TEAMID1234", h2, h1}};
  struct Case {
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.version = "9"; m.tag = "x"; m.commit = "y"; m.run_url = "z"; }, ""},
      {[](Manifest& m) { m.signing_time = At("2026-01-05T12:00:00+02:00"); }, ""},
      {[](Manifest& m) { m.code[0].cdhash = std::string(64, 'A'); }, ""},
      {[](Manifest& m) { m.signing_time = At("2026-01-05T10:00:01Z"); },
       "the signing time is 2026-01-05 10:00:00 +0000 UTC, CI's is 2026-01-05 10:00:01 +0000 "
       "UTC"},
      {[](Manifest& m) { std::swap(m.code[0], m.code[1]); }, "slice 1 is x86_64, CI's is arm64"},
      {[](Manifest& m) { m.code[0].team_id = "OTHER"; },
       "the x86_64 slice is com.example.m of team TEAMID1234, CI's is com.example.m of team "
       "OTHER"},
      {[](Manifest& m) { m.code[1].team_id = ""; },
       "the arm64 slice is com.example.m of team TEAMID1234, CI's is com.example.m of team "},
      {[&](Manifest& m) { m.code[0].cdhash = std::string(40, 'a'); },
       "the x86_64 slice's cdhash is " + h1 + ", CI's is " + std::string(40, 'a')},
      {[&](Manifest& m) { m.code[1].digest = h2; },
       "the arm64 slice's digest is " + h1 + ", CI's is " + h2},
      {[](Manifest& m) { m.code.pop_back(); }, "the file has 2 slices, CI's has 1"},
      {[](Manifest& m) { m.installer = InstallerDigests{"00", "11", "22"}; },
       "CI's manifest is a pkg's, and the file is not a pkg"},
  };
  for (const Case& c : cases) {
    Manifest want = got;
    c.edit(want);
    auto checked = got.Check(want);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().Text();
    } else {
      ASSERT_FALSE(checked) << c.want;
      EXPECT_EQ(checked.error().Text(), c.want);
    }
  }
  Manifest pkg;
  pkg.signing_time = got.signing_time;
  pkg.installer = InstallerDigests{"ab", "cd", "ef"};
  Manifest want = pkg;
  want.installer->checksum = "AB";
  EXPECT_TRUE(pkg.Check(want));
  want.installer->checksum = "ac";
  EXPECT_EQ(pkg.Check(want).error().Text(), "the pkg's table checksum is ab, CI's is ac");
  want = pkg;
  want.installer->cms_digest = "00";
  EXPECT_EQ(pkg.Check(want).error().Text(), "the pkg's digests are cd and ef, CI's are cd and 00");
  // A Mach-O manifest against a pkg: the slice counts differ.
  EXPECT_EQ(pkg.Check(got).error().Text(), "the file has 0 slices, CI's has 2");
  EXPECT_TRUE(EqualHex("AB12", "ab12"));
  EXPECT_FALSE(EqualHex("ab12", "ab1200"));
  EXPECT_FALSE(EqualHex("xy", "xy"));
}

TEST_F(PlanTest, AUniversalFileIsPlannedCheckedAndFinished) {
  TempDir dir;
  std::string u = testing::Universal(dir);
  std::string before = Read(u);
  auto want = ReadManifest(BuildManifest(u));
  ASSERT_TRUE(want) << want.error().Text();
  fs::create_directory(dir / "work");
  auto plan = ForCode(u, dir / "work", want->signing_time);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE((*plan)->universal());
  Meta meta{"1.2.3", "v1.2.3", "abc1234", "", want->signing_time};
  Manifest got = (*plan)->MakeManifest(meta);
  auto checked = got.Check(*want);
  ASSERT_TRUE(checked) << checked.error().Text();
  auto digests = (*plan)->Digests();
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0].label, "x86_64");
  EXPECT_EQ(digests[1].label, "arm64");
  EXPECT_EQ(HexEncode(digests[1].value), want->code[1].digest);

  std::vector<std::string> signatures;
  for (const Digest& d : digests) signatures.push_back(testing::SignDigest(PkiFile("leaf.key"), d.value));
  testing::OpensslTsa tsa;
  Stamp stamp = [&](std::string_view sig) {
    return Timestamp(Context::Background(), tsa, "http://127.0.0.1:9/tsa", sig, anchors);
  };
  // One signature fewer fails before any time stamp is asked for.
  auto fewer = (*plan)->Finish({dir / "out"}, chain, {signatures[0]}, stamp);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().Text(), "1 signatures for 2 slices");
  EXPECT_EQ(tsa.calls, 0);

  Shell("cp " + u + " " + (dir / "out"));
  auto finished = (*plan)->Finish({dir / "out"}, chain, signatures, stamp);
  ASSERT_TRUE(finished) << finished.error().Text();
  EXPECT_EQ(tsa.calls, 2);
  EXPECT_EQ(Read(u), before);
  EXPECT_FALSE(fs::exists(dir / "out.tmp"));
  // Each slice of the result carries a CMS that openssl verifies over the
  // slice's CodeDirectory, with the time-stamp token inside.
  fs::create_directory(dir / "check");
  auto slices = macho::SplitUniversal(dir / "out", dir / "check");
  ASSERT_TRUE(slices) << slices.error().Text();
  for (const macho::Slice& s : *slices) {
    auto stored = macho::Verify(s.path);
    ASSERT_TRUE(stored) << stored.error().Text();
    ASSERT_FALSE(stored->cms.empty());
    Write(dir / "cms.der", stored->cms);
    Write(dir / "cd.bin", stored->signature.code_directory);
    std::string out = Shell("openssl cms -verify -inform DER -in " + (dir / "cms.der") +
                                " -binary -content " + (dir / "cd.bin") + " -CAfile " +
                                PkiFile("root.pem") + " -purpose any -out /dev/null",
                            true);
    EXPECT_NE(out.find("CMS Verification successful"), std::string::npos) << s.arch << out;
    std::string printed = Shell("openssl cms -cmsout -print -inform DER -in " + (dir / "cms.der"));
    EXPECT_NE(printed.find("id-smime-aa-timeStampToken"), std::string::npos);
    EXPECT_NE(printed.find("Jan  5 10:00:00 2026 GMT"), std::string::npos);
  }
}

TEST_F(PlanTest, TheSigningTimeCountsInWholeSeconds) {
  TempDir dir;
  std::string m = dir / "m";
  Shell(Python() + " " + Script("layout_macho.py") + " --synthetic arm64 x " + m);
  std::vector<std::string> digests;
  int n = 0;
  for (std::string t : {"2026-01-05T10:00:00Z", "2026-01-05T10:00:00.5Z",
                        "2026-01-05T12:00:00+02:00", "2026-01-05T10:00:01Z"}) {
    std::string work = dir / ("w" + std::to_string(++n));
    fs::create_directory(work);
    auto plan = ForCode(m, work, At(t));
    ASSERT_TRUE(plan) << plan.error().Text();
    digests.push_back((*plan)->Digests()[0].value);
  }
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_EQ(digests[2], digests[0]);
  EXPECT_NE(digests[3], digests[0]);
}

TEST_F(PlanTest, ThinFilesAreCopiedAndRefusalsNameTheSlice) {
  TempDir dir;
  std::string m = testing::LinkedSlice(dir, "arm64");
  fs::create_directory(dir / "w1");
  auto plan = ForCode(m, dir / "w1", At("2026-01-05T10:00:00Z"));
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE((*plan)->universal());
  EXPECT_TRUE(fs::exists(dir / "w1/arm64"));
  EXPECT_EQ((fs::status(dir / "w1/arm64").permissions() & fs::perms::owner_exec),
            fs::perms::owner_exec);

  std::string flipped = testing::LinkedSlice(dir, "arm64", "--flip-page 2");
  fs::create_directory(dir / "w2");
  auto broken = ForCode(flipped, dir / "w2", At("2026-01-05T10:00:00Z"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "the arm64 slice: page 2 of the code does not match the "
                                   "CodeDirectory");
  std::string signed_slice = testing::LinkedSlice(dir, "arm64", "--wrapper 30");
  fs::create_directory(dir / "w3");
  auto already = ForCode(signed_slice, dir / "w3", At("2026-01-05T10:00:00Z"));
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().Text(), "the arm64 slice is already signed");

  std::string ppc = dir / "ppc";
  Shell(Python() + " " + Script("layout_macho.py") + " --synthetic ppc64 x " + ppc);
  fs::create_directory(dir / "w4");
  auto foreign = ForCode(ppc, dir / "w4", At("2026-01-05T10:00:00Z"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), ppc + " is a CpuPpc64 file, which qo does not sign");
  Write(dir / "tiny", "abc");
  auto tiny = ForCode(dir / "tiny", dir / "w4", At("2026-01-05T10:00:00Z"));
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Text(), dir / "tiny" + " is not a Mach-O file: EOF");
}

TEST_F(PlanTest, AFlatPackageIsPlannedCheckedAndFinished) {
  TempDir dir;
  std::string p = dir / "p.pkg";
  Shell(Python() + " " + Script("layout_pkg.py") + " " + PkiFile("chain.pem") + " " + p);
  auto want = ReadManifest(BuildManifest(p));
  ASSERT_TRUE(want) << want.error().Text();

  Chain other = testing::LoadChain(PkiFile("chain.pem"));
  other.pop_back();
  auto mismatch = ForInstaller(p, other, want->signing_time);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "the pkg's table of contents names other certificates than the signing chain");

  auto plan = ForInstaller(p, chain, want->signing_time);
  ASSERT_TRUE(plan) << plan.error().Text();
  auto checked = (*plan)->MakeManifest(Meta{"1.2.3", "", "", "", want->signing_time}).Check(*want);
  ASSERT_TRUE(checked) << checked.error().Text();
  auto digests = (*plan)->Digests();
  ASSERT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests[0].label, "pkg RSA signature");
  EXPECT_EQ(digests[1].label, "pkg CMS signature");
  std::string rsa = testing::SignDigest(PkiFile("leaf.key"), digests[0].value);
  std::string cms = testing::SignDigest(PkiFile("leaf.key"), digests[1].value);
  testing::OpensslTsa tsa;
  Stamp stamp = [&](std::string_view sig) {
    return Timestamp(Context::Background(), tsa, "http://127.0.0.1:9/tsa", sig, anchors);
  };
  auto wrong = (*plan)->Finish({dir / "x.pkg"}, chain, {cms, cms}, stamp);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with(
      "the pkg's RSA signature does not match the signing certificate: "));
  EXPECT_EQ((*plan)->Finish({dir / "x.pkg"}, chain, {rsa}, stamp).error().Text(),
            "1 signatures for the pkg's 2");
  EXPECT_EQ(tsa.calls, 0);

  ASSERT_TRUE((*plan)->Finish({dir / "signed.pkg"}, chain, {rsa, cms}, stamp));
  EXPECT_EQ(tsa.calls, 1);
  auto laid = xar::OpenLaidOut(p);
  ASSERT_TRUE(laid);
  std::string out = Read(dir / "signed.pkg");
  Write(dir / "checksum.bin", laid->Checksum());
  Write(dir / "rsa.bin", out.substr(laid->heap_start() + laid->rsa().offset, laid->rsa().size));
  std::string verified = Shell("openssl dgst -sha256 -verify " + PkiFile("leafpub.pem") +
                                   " -signature " + (dir / "rsa.bin") + " " + (dir / "checksum.bin"),
                               true);
  EXPECT_NE(verified.find("Verified OK"), std::string::npos) << verified;
  Write(dir / "cms.der", out.substr(laid->heap_start() + laid->cms().offset, laid->cms().size));
  std::string cms_out = Shell("openssl cms -verify -inform DER -in " + (dir / "cms.der") +
                                  " -binary -content " + (dir / "checksum.bin") + " -CAfile " +
                                  PkiFile("root.pem") + " -purpose any -out /dev/null",
                              true);
  EXPECT_NE(cms_out.find("CMS Verification successful"), std::string::npos) << cms_out;
  EXPECT_EQ(Shell("bsdtar -xOf " + (dir / "signed.pkg") + " payload"), "hello from the payload\n");

  auto empty = CheckRSA({}, digests[0].value, rsa);
  EXPECT_EQ(empty.error().Text(), "the certificate chain is empty");
  auto ec = CheckRSA(testing::LoadChain(PkiFile("ec.pem")), digests[0].value, rsa);
  EXPECT_EQ(ec.error().Text(), "the signing certificate has no RSA key");
}

}  // namespace
}  // namespace qo::applesign
