// The engine's SSH certificate requests against the local fake of the
// service: the key and window a request carries, the certificate served and
// stored when it is released at once or through its ticket, the refusals
// that end a ticket, and the key store chosen for a new key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/fake_account.h"
#include "engine/support/fixture.h"
#include "fakeservice/support/fake_service.h"
#include "frame/logging.h"
#include "signin/devicekey/stores.h"
#include "ssh/keyring.h"
#include "ssh/keys.h"

namespace qo::engine {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using testing::FakeService;

const std::string kVault = "7HdeF3kQm9WxLp2Z";
const std::string kMint = "/quellora.vaultuse.v1.VaultUseService/MintSSHPrincipalCert";
constexpr auto kLong = std::chrono::seconds(30);

FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// 2030-01-01 10:00:00.7 UTC.
Time TenInTheMorning() {
  using namespace std::chrono;
  return Time(sys_days(year(2030) / January / 1)) + hours(10) + milliseconds(700);
}

struct CertEngine {
  explicit CertEngine(std::string env = "local",
                      std::shared_ptr<const KeyStores> stores = nullptr)
      : logs(std::make_shared<StringWriter>()), f([&] {
          Options o;
          o.now = [this] { return now.load(); };
          o.log = logging::NewCLI(logs, logging::Level::kDebug);
          o.key_stores = std::move(stores);
          o.ticket_client = [](const account::Record& rec) {
            return testing::FakeAccountClient(Fake(), rec);
          };
          return o;
        }()),
        clock(TenInTheMorning()),
        ring(std::make_shared<ssh::Keyring>(clock)) {
    account = f.Linked(env, "dev", "dev@example.test");
    EXPECT_TRUE(f.engine->book().SetDefault(account));
    f.engine->ServeSSHCerts(ring);
    auto [ctx, cancel] = WithCancel(Context::Background());
    end = cancel;
    EXPECT_TRUE(f.engine->Start(ctx));
  }
  ~CertEngine() {
    end();
    f.engine->WaitStopped(std::chrono::seconds(10));
  }

  Result<Submitted> Request(const std::string& principal_id, Duration d,
                            std::string reason = "r") {
    v1::SSHCertRequest req;
    req.set_env(account.env);
    req.set_vault_id(kVault);
    req.set_principal_id(principal_id);
    req.set_subject("Demo/demo/dev");
    auto s = std::chrono::floor<std::chrono::seconds>(d);
    req.mutable_duration()->set_seconds(s.count());
    req.mutable_duration()->set_nanos(static_cast<int32_t>((d - s).count()));
    req.set_reason(std::move(reason));
    return f.engine->SSHCert(Context::Background(), req);
  }

  v1::Ticket Ended(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + kLong;
    while (std::chrono::steady_clock::now() < until) {
      Result<v1::Ticket> t = f.engine->Ticket(id);
      if (t && t->state() != "pending") return *t;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "ticket " << id << " did not end";
    return {};
  }

  std::atomic<Time> now{TenInTheMorning()};
  std::shared_ptr<StringWriter> logs;
  testing::EngineFixture f;
  FakeClock clock;
  std::shared_ptr<ssh::Keyring> ring;
  account::Record account;
  CancelFunc end;
};

class SSHCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Control("POST", "/reset");
    Fake().Control("POST", "/auth", {{"check", false}});
    Fake().Control("POST", "/hold", {{"hold_ms", 200}});
    Fake().Control("POST", "/ssh/authority", {{"path", kVault + "/ssh/auth"}});
  }
  // A principal at <vault>/<path> under the authority; its id.
  std::string Principal(const std::string& path, json lifetime, bool gated) {
    json body = {{"path", kVault + "/" + path}, {"authority", kVault + "/ssh/auth"},
                 {"user", "dev"}, {"lifetime", lifetime}, {"gated", gated}};
    return Fake().Control("POST", "/ssh/principal", body)["id"];
  }
};

TEST_F(SSHCertTest, AReleaseAtOnceIsCheckedStoredAndServed) {
  const std::string id = Principal("demo/dev", "8h", false);
  CertEngine t;
  Result<Submitted> s = t.Request(id, std::chrono::hours(8));
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->result);
  const v1::SSHCertificate& cert = s->result->ssh_certificate();
  EXPECT_THAT(cert.principals(), ::testing::ElementsAre("dev"));
  EXPECT_EQ(cert.principal(), "Demo/demo/dev");
  EXPECT_EQ(cert.account_name(), "dev");

  json calls = Fake().Calls(kMint);
  ASSERT_EQ(calls.size(), 1u);
  const json& base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["principalId"], id);
  std::string key = base["input"]["publicKey"];
  EXPECT_THAT(key, StartsWith("ecdsa-sha2-nistp256 AAAA"));
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_EQ(base["input"]["validAfter"], "2030-01-01T09:59:00Z");
  EXPECT_EQ(base["input"]["validBefore"], "2030-01-01T17:59:00Z");
  EXPECT_EQ(base["options"]["justification"], "r");
  EXPECT_FALSE(base["options"].contains("envelopeRecipient"));
  EXPECT_FALSE(calls[0].contains("recipient"));

  // Stored as the fake minted it, served under the principal's comment.
  json records = Fake().Control("GET", "/ssh/records");
  std::string minted;
  for (const json& r : records) {
    if (r["id"] == id) minted = r["minted"][0]["certificate"];
  }
  std::optional<Json> entry = t.f.store->Peek("sshcert/" + t.account.id + "." + id);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["certificate"], minted);
  Result<std::vector<ssh::Identity>> served = t.ring->List();
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), 1u);
  EXPECT_EQ(served->front().comment, "qo Demo/demo/dev");
  EXPECT_EQ(ssh::AuthorizedKeyLine(served->front().blob), minted);
  std::optional<Json> key_entry = t.f.store->Peek("sshkey/" + t.account.id);
  ASSERT_TRUE(key_entry);
  EXPECT_EQ((*key_entry)["store"], "software key");
}

TEST_F(SSHCertTest, TheWindowFollowsTheDuration) {
  struct Case {
    Duration d;
    std::string after, before;
  };
  using namespace std::chrono;
  const Case cases[] = {
      {seconds(90), "2030-01-01T09:59:15Z", "2030-01-01T10:00:45Z"},
      {seconds(1), "2030-01-01T10:00:00Z", "2030-01-01T10:00:01Z"},
  };
  CertEngine t;
  for (const Case& c : cases) {
    SetUp();
    const std::string pid = Principal("open/range", {{"min", "1s"}, {"max", "12h"}}, false);
    ASSERT_TRUE(t.Request(pid, c.d));
    json calls = Fake().Calls(kMint);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request"]["base"]["input"]["validAfter"], c.after);
    EXPECT_EQ(calls[0]["request"]["base"]["input"]["validBefore"], c.before);
  }
  for (Duration d : {Duration::zero(), -Duration(seconds(5))}) {
    Result<Submitted> refused = t.Request("anything", d);
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), Code::kInvalidArgument);
    EXPECT_THAT(refused.error().Text(), EndsWith(": a certificate needs a duration"));
  }
}

TEST_F(SSHCertTest, TwoFirstRequestsAtOnceMakeOneKey) {
  const std::string id = Principal("open/dev", "8h", false);
  CertEngine t;
  std::thread a([&] { EXPECT_TRUE(t.Request(id, std::chrono::hours(8))); });
  std::thread b([&] { EXPECT_TRUE(t.Request(id, std::chrono::hours(8))); });
  a.join();
  b.join();
  json calls = Fake().Calls(kMint);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["request"]["base"]["input"]["publicKey"],
            calls[1]["request"]["base"]["input"]["publicKey"]);
  EXPECT_THAT(t.logs->str(), HasSubstr("ssh key made"));
  EXPECT_EQ(t.logs->str().find("ssh key made"), t.logs->str().rfind("ssh key made"));
}

TEST_F(SSHCertTest, WithoutAKeyStoreNothingIsAsked) {
  const std::string id = Principal("open/dev", "8h", false);
  CertEngine t("prod", std::make_shared<devicekey::Stores>("linux"));
  Result<Submitted> refused = t.Request(id, std::chrono::hours(8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kFailedPrecondition);
  EXPECT_THAT(refused.error().Text(),
              EndsWith(": qo has no key store for an SSH key: qo has no TPM key store on Linux"));
  EXPECT_TRUE(Fake().Calls(kMint).empty());
}

TEST_F(SSHCertTest, ATicketEndsReleasedOrFailedWithTheRefusal) {
  const std::string id = Principal("demo/gated", "8h", true);
  struct Case {
    std::string mode;  // of the fake's next mint; empty for a sound one
    std::string state;
    std::string reason;
  };
  const Case cases[] = {
      {"", "released", ""},
      {"host", "failed", "the server returned a host certificate, not a user certificate"},
      {"no-principal", "failed", "the server returned a certificate that names no principal"},
      {"forever", "failed", "the server returned a certificate with no end"},
      {"garbage", "failed", "decoding the certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    CertEngine t;
    Result<Submitted> s = t.Request(id, std::chrono::hours(8));
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->ticket);
    if (!c.mode.empty()) Fake().Control("POST", "/ssh/mint", {{"mode", c.mode}});
    Fake().Control("POST", "/tickets/" + s->ticket->id() + "/approve");
    v1::Ticket ended = t.Ended(s->ticket->id());
    EXPECT_EQ(ended.state(), c.state);
    EXPECT_THAT(ended.reason(), StartsWith(c.reason));
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), s->ticket->id());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->has_ssh_certificate(), c.state == "released");
    EXPECT_EQ(t.ring->List()->size(), c.state == "released" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qo::engine
