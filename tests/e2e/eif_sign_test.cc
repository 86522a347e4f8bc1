// qo vault eif create and qo vault eif sign against the local fake of the
// service: images built and verified by tests/e2e/tools/eif_tool.py (python,
// zlib, cbor2, cryptography), the signature checked by openssl, and every
// refusal that must come before the vault is contacted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";
const std::string kTool = QO_SOURCE_DIR "/tests/e2e/tools/eif_tool.py";

std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class EIFSignTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    Put("K", Random(1 << 20, 1));
    Put("C", "console=ttyS0");
    Put("R1", Random(3 << 20, 2));
    Put("R2", Random(2 << 20, 3));
  }

  std::string Put(const std::string& name, const std::string& data) {
    std::string path = home_.Join(name);
    std::ofstream(path, std::ios::binary).write(data.data(), data.size());
    chmod(path.c_str(), 0644);
    return path;
  }
  QoResult Sh(const std::string& command) {
    return RunArgv({"/bin/sh", "-c", "cd '" + home_.path() + "' && " + command}, {});
  }
  // Builds an image in the home folder from TYPE=FILE specs there.
  std::string Build(const std::string& name, const std::string& specs,
                    const std::string& options = "") {
    QoResult built = Sh("/usr/bin/python3 " + kTool + " build " + name + " " + options + " " +
                        specs + " && chmod 644 " + name);
    EXPECT_EQ(built.code, 0) << built.err;
    return home_.Join(name);
  }
  nlohmann::json Verify(const std::string& name, const std::string& out_dir = "") {
    QoResult v = Sh("/usr/bin/python3 " + kTool + " verify " + name +
                    (out_dir.empty() ? "" : " --out " + out_dir));
    EXPECT_EQ(v.code, 0) << v.err;
    return nlohmann::json::parse(v.out.empty() ? "{}" : v.out);
  }
  void MakeSigner(const std::string& path) {
    QoResult made = Dev({"vault", "eif", "create", path});
    ASSERT_EQ(made.code, 0) << made.err;
    ASSERT_EQ(made.out, "Created " + path + ".\n");
  }
  // openssl's check of the signature of a signed image verified into `dir`.
  std::string OpensslVerify(const std::string& dir) {
    QoResult r = Sh("openssl x509 -in " + dir + "/cert.pem -pubkey -noout > " + dir +
                    "/pub.pem && openssl dgst -sha384 -verify " + dir +
                    "/pub.pem -signature " + dir + "/sig.der " + dir + "/tbs.bin");
    return r.out + r.err;
  }
  // Checks a signed image against its input: its sections, CRC, tables and
  // measurements, its signature section as cbor2 reads it, and openssl.
  void ExpectSigned(const std::string& input, const std::string& output,
                    size_t sections, const std::string& dir) {
    nlohmann::json in = Verify(input);
    Sh("mkdir -p " + dir);
    nlohmann::json out = Verify(output, dir);
    EXPECT_EQ(out["count"], sections);
    ASSERT_EQ(out["sections"].size(), sections);
    EXPECT_EQ(out["sections"].back()["type"], 4);
    EXPECT_EQ(out["sections"].back()["flags"], 0);
    EXPECT_TRUE(out["crc_ok"]);
    EXPECT_TRUE(out["tables_ok"]);
    EXPECT_TRUE(out["end"]);
    for (const char* pcr : {"pcr0", "pcr1", "pcr2"}) EXPECT_EQ(out[pcr], in[pcr]) << pcr;
    const nlohmann::json& sig = out["signature"];
    EXPECT_TRUE(sig["canonical"]);
    EXPECT_EQ(sig["entries"], 1);
    EXPECT_EQ(sig["keys"], nlohmann::json({"signing_certificate", "signature"}));
    EXPECT_TRUE(sig["byte_lists"]);
    EXPECT_FALSE(sig["cose_tagged"]);
    EXPECT_EQ(sig["protected"], "a1013822");
    EXPECT_EQ(sig["unprotected"], nlohmann::json::object());
    EXPECT_EQ(sig["signature_size"], 96);
    EXPECT_EQ(sig["payload"]["register_index"], 0);
    EXPECT_EQ(sig["payload"]["register_value"], in["pcr0"]);
    EXPECT_EQ(OpensslVerify(dir), "Verified OK\n");
  }
};

TEST_F(EIFSignTest, CreatesASignerAndSignsAnImageOutsideToolsAccept) {
  MakeSigner(V + "/open/eif");
  nlohmann::json create = fake_.Calls(kUse + "CreateNitroEIFSigner").back()["request"];
  EXPECT_FALSE(create.contains("envelope"));
  EXPECT_EQ(create["base"]["vaultId"], V);
  EXPECT_EQ(create["base"]["common"],
            nlohmann::json({{"name", "eif"}, {"requestedParentNodeId", "n-open"}}));

  std::string image = Build("image.eif", "Kernel=K Cmdline=C Ramdisk=R1 Ramdisk=R2");
  nlohmann::json in = Verify("image.eif");
  QoResult signed_run = Dev({"vault", "eif", "sign", V + "/open/eif", image});
  ASSERT_EQ(signed_run.code, 0) << signed_run.err;
  EXPECT_EQ(signed_run.err, "PCR0 " + in["pcr0"].get<std::string>() + "\n");
  EXPECT_EQ(signed_run.out, "Wrote " + home_.Join("image.signed.eif") + ".\n");
  struct stat st{};
  ASSERT_EQ(stat(home_.Join("image.signed.eif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  nlohmann::json call = fake_.Calls(kUse + "SignNitroEIF").back();
  EXPECT_EQ(call["pcr0"], in["pcr0"]);
  EXPECT_EQ(call["request"]["base"]["vaultId"], V);
  ExpectSigned("image.eif", "image.signed.eif", 5, "check");
  nlohmann::json out = Verify("image.signed.eif");
  EXPECT_EQ(call["request"]["base"]["tbs"], out["signature"]["tbs_b64"]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out["sections"][i], in["sections"][i]) << i;

  QoResult json = Dev({"vault", "eif", "sign", V + "/open/eif", image, "--output", "json",
                       "--out", home_.Join("j.eif")});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json({{"file", home_.Join("j.eif")}, {"pcr0", in["pcr0"]}}));
}

TEST_F(EIFSignTest, Layouts) {
  MakeSigner(V + "/open/eif");
  MakeSigner(V + "/open/other");
  std::string image = Build("image.eif", "Kernel=K Cmdline=C Ramdisk=R1 Ramdisk=R2",
                            "--trailing 100");
  ASSERT_EQ(Dev({"vault", "eif", "sign", V + "/open/eif", image}).code, 0);
  // Signed again by another signer: the old signature goes.
  QoResult again = Dev({"vault", "eif", "sign", V + "/open/other",
                        home_.Join("image.signed.eif"), "--out", home_.Join("again.eif")});
  ASSERT_EQ(again.code, 0) << again.err;
  ExpectSigned("image.eif", "again.eif", 5, "again");
  EXPECT_NE(Verify("again.eif")["sections"][4], Verify("image.signed.eif")["sections"][4]);

  // A signature in the middle moves to the end, every entry right.
  Put("S", "old signature");
  std::string middle = Build("middle.eif", "Kernel=K Signature=S Cmdline=C Ramdisk=R1 Ramdisk=R2");
  ASSERT_EQ(Dev({"vault", "eif", "sign", V + "/open/eif", middle}).code, 0);
  ExpectSigned("middle.eif", "middle.signed.eif", 5, "middle");
  nlohmann::json moved = Verify("middle.signed.eif");
  EXPECT_EQ(moved["sections"][1]["type"], 2);

  // 31 unsigned sections take a 32nd; 32 have no room, before any call.
  std::string specs31;
  for (int i = 0; i < 31; ++i) specs31 += " Cmdline=C";
  Build("s31.eif", specs31);
  ASSERT_EQ(Dev({"vault", "eif", "sign", V + "/open/eif", home_.Join("s31.eif")}).code, 0);
  ExpectSigned("s31.eif", "s31.signed.eif", 32, "s31");
  Build("s32.eif", specs31 + " Cmdline=C");
  const size_t before = fake_.Calls().size();
  QoResult full = Dev({"vault", "eif", "sign", V + "/open/eif", home_.Join("s32.eif")});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err, "qo: attaching the signature: no room for additional section: 32/32\n");
  EXPECT_EQ(fake_.Calls().size(), before);

  // A folder whose name holds a dot, and a file without an extension.
  Sh("mkdir dir.v2 && cp image.eif dir.v2/image && chmod -R a+rwX dir.v2");
  QoResult dotted = Dev({"vault", "eif", "sign", V + "/open/eif", home_.Join("dir.v2/image")});
  ASSERT_EQ(dotted.code, 0) << dotted.err;
  EXPECT_EQ(dotted.out, "Wrote " + home_.Join("dir.v2/image.signed.eif") + ".\n");
}

TEST_F(EIFSignTest, RefusalsBeforeTheVault) {
  Put("elf", "\x7f" "ELF" + std::string(600, '\0'));
  Put("short", std::string(".eif") + std::string(543, '\0'));
  std::string specs33;
  for (int i = 0; i < 33; ++i) specs33 += " Cmdline=C";
  Build("s33.eif", specs33);
  struct Case {
    std::string file, err;
  } cases[] = {
      {home_.Join("missing.eif"),
       "qo: opening the enclave image: open " + home_.Join("missing.eif") +
           ": no such file or directory\n"},
      {home_.Join("elf"), "qo: reading the enclave image: invalid magic: 7f454c46 (expected .eif)\n"},
      {home_.Join("short"), "qo: reading the enclave image: read header: unexpected EOF\n"},
      {home_.Join("s33.eif"), "qo: reading the enclave image: too many sections: 33 (max 32)\n"},
  };
  const size_t before = fake_.Calls().size();
  for (const Case& c : cases) {
    QoResult r = Dev({"vault", "eif", "sign", V + "/open/eif", c.file});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
  }
  EXPECT_EQ(fake_.Calls().size(), before);

  std::string image = Build("image.eif", "Kernel=K Cmdline=C");
  QoResult kind = Dev({"vault", "eif", "sign", V + "/demo/db", image});
  EXPECT_EQ(kind.code, 1);
  EXPECT_EQ(kind.err, "qo: " + V + "/demo/db is a generic-secret record, not a nitro-eif-signer\n");
  fake_.Control("POST", "/records",
                {{"path", V + "/open/nocert"}, {"kind", "nitro-eif-signer"},
                 {"params", {{"keys", nlohmann::json::array()}}}});
  QoResult nocert = Dev({"vault", "eif", "sign", V + "/open/nocert", image});
  EXPECT_EQ(nocert.code, 1);
  EXPECT_EQ(nocert.err, "qo: " + V + "/open/nocert holds no signing certificate\n");
  EXPECT_TRUE(fake_.Calls(kUse + "SignNitroEIF").empty());
}

TEST_F(EIFSignTest, SignatureShapes) {
  MakeSigner(V + "/open/eif");
  std::string image = Build("image.eif", "Kernel=K Cmdline=C Ramdisk=R1");
  for (const char* mode : {"rs", "der", "der-short-r", "der-trailing"}) {
    fake_.Control("POST", "/signers/eif", {{"mode", mode}});
    std::string out = home_.Join(std::string(mode) + ".eif");
    QoResult r = Dev({"vault", "eif", "sign", V + "/open/eif", image, "--out", out});
    ASSERT_EQ(r.code, 0) << mode << ": " << r.err;
    ExpectSigned("image.eif", std::string(mode) + ".eif", 4, std::string("v-") + mode);
  }
  struct Case {
    const char* mode;
    std::string err;
  } refused[] = {
      {"wrong-key", "qo: the server's signature does not verify with the signing certificate of " +
                        V + "/open/eif: "},
      {"empty", "qo: the signature is neither r\xE2\x80\x96s nor ASN.1: "},
  };
  for (const Case& c : refused) {
    fake_.Control("POST", "/signers/eif", {{"mode", c.mode}});
    std::string out = home_.Join(std::string(c.mode) + ".eif");
    QoResult r = Dev({"vault", "eif", "sign", V + "/open/eif", image, "--out", out});
    EXPECT_EQ(r.code, 1) << c.mode;
    EXPECT_THAT(r.err, StartsWith("PCR0 ")) << c.mode;
    EXPECT_THAT(r.err, HasSubstr("\n" + c.err)) << c.mode;
    struct stat st{};
    EXPECT_NE(stat(out.c_str(), &st), 0) << c.mode;
  }
}

TEST_F(EIFSignTest, GatedSignersWaitForApproval) {
  QoResult pending = Dev({"vault", "eif", "create", V + "/demo/eif", "--no-wait"});
  EXPECT_EQ(pending.code, 75) << pending.err;
  std::string id = pending.out.substr(0, pending.out.find('\n'));
  ASSERT_FALSE(id.empty());
  fake_.Control("POST", "/tickets/" + id + "/approve", nlohmann::json::object());
  QoResult watched = Dev({"vault", "ticket", "watch", "--", id});
  EXPECT_EQ(watched.code, 0) << watched.err;
  EXPECT_THAT(watched.out, HasSubstr("Created record"));

  std::string image = Build("image.eif", "Kernel=K Cmdline=C");
  QoResult denied_run;
  std::thread denier([&] {
    for (int i = 0; i < 200; ++i) {
      nlohmann::json calls = fake_.Calls(kUse + "SignNitroEIF");
      if (!calls.empty() && calls.back().contains("ticket")) {
        fake_.Control("POST", "/tickets/" + calls.back()["ticket"].get<std::string>() + "/deny",
                      {{"reason", "no"}});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  denied_run = Dev({"vault", "eif", "sign", V + "/demo/eif", image});
  denier.join();
  EXPECT_EQ(denied_run.code, 77) << denied_run.err;
  EXPECT_THAT(denied_run.err, HasSubstr("was denied: no"));
  struct stat st{};
  EXPECT_NE(stat(home_.Join("image.signed.eif").c_str(), &st), 0);
}

}  // namespace
}  // namespace qo::testing
