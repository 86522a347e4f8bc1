/*
 * Checks how an Area makes an account's SSH key, takes in a released certificate, stores it and
 * serves it through a keyring. The fixture plays the certificate authority: CertLine signs a line
 * for a key, Released wraps it as the minting result, and CacheSSH receives that with a ticket. An
 * account's key has to be made before its certificate, since a certificate for another key is
 * refused. The store and the time belong to the fixture, so a second Area over them stands for a
 * restart. The area's time and a keyring's FakeClock are separate and don't move together.
 */
#include "engine/ssh/area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/base64.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "engine/engine.h"
#include "engine/ssh/certs.h"
#include "engine/ssh/key_signer.h"
#include "engine/support/memstore.h"
#include "frame/logging.h"
#include "base/io.h"
#include "quellora/enclaveservices/ssh/v2/mint_certificate.pb.h"
#include "signin/devicekey/stores.h"
#include "signin/hwkey/software.h"
#include "ssh/signature.h"

namespace qo::engine::sshcerts {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

class SshAreaTest : public ::testing::Test {
 protected:
  SshAreaTest() {
    ca_ = *ssh::NewPkeySigner(
        *crypto::EcGenerateKey(crypto::NistCurve::kP256, crypto::SystemRandom()));
  }
  std::unique_ptr<Area> NewArea() {
    // The area reads the time through a callback, so assigning now_ also moves the time of an area
    // that already exists. The callback holds `this`, so an area must not outlive the fixture.
    return std::make_unique<Area>(Area::Options{
        store_, SoftwareOnly(), [this] { return now_.load(); }, nullptr});
  }
  // A certificate line for `key_blob` ending `left` after now.
  std::string CertLine(const std::string& key_blob, Duration left,
                       uint32_t type = ssh::kUserCert) {
    ssh::Certificate cert;
    cert.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    cert.key = *ssh::ParsePublicKey(key_blob);
    cert.cert_type = type;
    cert.principals = {"dev@example.test"};
    cert.valid_after = 0;
    // The certificate format counts whole seconds, so the end is rounded down: 1300 ms after
    // 1,800,000,000 gives 1,800,000,001, a lifetime of one second. A negative `left` gives an end
    // that has already passed.
    cert.valid_before = static_cast<uint64_t>(
        floor<seconds>((now_.load() + left).time_since_epoch()).count());
    cert.signature_key = ca_->PublicBlob();
    // The signature covers the fields set above, so they must be complete first. Encoding comes
    // last because it fills the blob, signature included, from which the line is made.
    cert.signature = *ca_->Sign(ssh::CertSignedPart(cert), 0);
    ssh::EncodeCertificate(cert);
    return ssh::AuthorizedKeyLine(cert.blob);
  }
  std::string Released(const std::string& line) {
    ::quellora::enclaveservices::ssh::v2::MintCertificateResult result;
    result.set_certificate(line);
    return result.SerializeAsString();
  }
  tickets::Pending Ticket(const std::string& account, const std::string& principal_id) {
    tickets::Pending t;
    t.account_id = account;
    t.account_name = account + "@example.test";
    t.vault_id = "vlt_1";
    t.ssh = tickets::SSHAction{principal_id, "v/demo/" + principal_id};
    return t;
  }
  std::string KeyBlob(Area& area, const std::string& account) {
    // With true, an account without a key gets one, so the first call for an account also writes
    // its "sshkey/" entry.
    auto key = area.SSHKeyFor(account, true);
    EXPECT_TRUE(key) << key.error().Text();
    return *PublicBlob((*key)->PublicKey());
  }

  std::shared_ptr<testing::MemStore> store_ = std::make_shared<testing::MemStore>();
  // Stands still unless a test assigns it, so the lifetimes computed from it are exact and don't
  // depend on how fast the test runs.
  std::atomic<Time> now_{Time(seconds(1'800'000'000))};
  std::shared_ptr<ssh::Signer> ca_;
};

TEST_F(SshAreaTest, KeyStoresOnLinux) {
  // The platform is passed by name, so the Linux answer is tested wherever the test runs. The
  // software store is chosen only when the second argument permits it.
  devicekey::Stores linux_stores("linux");
  auto none = ChooseKeyStore(linux_stores, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), Code::kFailedPrecondition);
  EXPECT_THAT(none.error().Text(),
              HasSubstr("qo has no key store for an SSH key: qo has no TPM key "
                        "store on Linux"));
  auto software = ChooseKeyStore(linux_stores, true);
  ASSERT_TRUE(software) << software.error().Text();
  EXPECT_EQ((*software)->Name(), "software key");
}

TEST_F(SshAreaTest, OneKeyPerAccountEvenWhenAskedAtOnce) {
  auto area = NewArea();
  std::string first, second;
  // If both threads made a key, the later write would replace the earlier one and one caller would
  // hold a key the store no longer has. Equal blobs show that one key was made.
  std::thread a([&] { first = KeyBlob(*area, "acct"); });
  std::thread b([&] { second = KeyBlob(*area, "acct"); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
  std::optional<Json> entry = store_->Peek("sshkey/acct");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["store"], "software key");
  Result<std::string> spki = Base64Decode((*entry)["public"].get<std::string>());
  ASSERT_TRUE(spki);
  EXPECT_TRUE(crypto::ParsePkix(
      {reinterpret_cast<const uint8_t*>(spki->data()), spki->size()}));
  // Another process loads the same key from the store.
  EXPECT_EQ(KeyBlob(*NewArea(), "acct"), first);
}

TEST_F(SshAreaTest, CachesServesAndListsReleasedCertificates) {
  auto area = NewArea();
  std::string blob = KeyBlob(*area, "acct");
  std::string line = CertLine(blob, hours(8));
  // Without an agent, the certificate is stored all the same.
  Result<v1::SSHCertificate> cached = area->CacheSSH(Ticket("acct", "dev"), Released(line));
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(cached->principal(), "v/demo/dev");
  EXPECT_EQ(cached->key_fingerprint(), ssh::Fingerprint(blob));
  EXPECT_THAT(cached->principals(), ::testing::ElementsAre("dev@example.test"));
  std::optional<Json> entry = store_->Peek("sshcert/acct.dev");
  ASSERT_TRUE(entry);
  // The line is stored exactly as released, so it can be read back and served after a restart.
  EXPECT_EQ((*entry)["certificate"], line);
  EXPECT_EQ((*entry)["account_name"], "acct@example.test");

  Result<v1::TicketResult> result = area->SSHCertResult(Ticket("acct", "dev"));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->ssh_certificate().principal(), "v/demo/dev");

  // A daemon start serves it with the lifetime left.
  FakeClock clock(now_.load());
  auto ring = std::make_shared<ssh::Keyring>(clock);
  area->ServeSSHCerts(ring);
  auto listed = ring->List();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().comment, "qo v/demo/dev");
  // Only the keyring's clock moves, so this tests the lifetime that was handed over with the
  // certificate. It is still listed at 7:59:59 and gone at 8:00:00: the end itself no longer
  // counts as valid.
  clock.Advance(hours(8) - seconds(1));
  EXPECT_EQ(ring->List()->size(), 1u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(ring->List()->empty());

  // A newer certificate replaces the old one in the store and the agent.
  FakeClock clock2(now_.load());
  auto ring2 = std::make_shared<ssh::Keyring>(clock2);
  area->ServeSSHCerts(ring2);
  // The newer certificate has the shorter life, four hours against eight, so what decides is the
  // order of release and not the later end.
  std::string newer = CertLine(blob, hours(4));
  ASSERT_TRUE(area->CacheSSH(Ticket("acct", "dev"), Released(newer)));
  ASSERT_EQ(ring2->List()->size(), 1u);
  EXPECT_EQ(ssh::AuthorizedKeyLine(ring2->List()->front().blob), newer);
  EXPECT_EQ((*store_->Peek("sshcert/acct.dev"))["certificate"], newer);
}

TEST_F(SshAreaTest, CachingUnderTheTicketLockKeepsTheLockOrder) {
  auto area = NewArea();
  FakeClock clock(now_.load());
  area->ServeSSHCerts(std::make_shared<ssh::Keyring>(clock));
  std::string blob = KeyBlob(*area, "acct");
  // A followed ticket's release runs under the ticket lock; the checker of
  // debug builds aborts on a wrong order.
  Mutex ticket{LockKind::kTicket};
  std::lock_guard held(ticket);
  EXPECT_TRUE(area->CacheSSH(Ticket("acct", "dev"), Released(CertLine(blob, hours(1)))));
  // The key for "acct" was made before the lock was taken; this one is made and dropped under it,
  // so creation and removal go through the order check too.
  EXPECT_TRUE(area->SSHKeyFor("other", true));
  EXPECT_TRUE(area->DropSSH("other"));
}

TEST_F(SshAreaTest, RefusedReleasesAreNeitherStoredNorServed) {
  auto area = NewArea();
  std::string blob = KeyBlob(*area, "acct");
  FakeClock clock(now_.load());
  auto ring = std::make_shared<ssh::Keyring>(clock);
  area->ServeSSHCerts(ring);
  // A key made outside the area, so the certificate for it is well formed and signed by the same
  // authority but belongs to no key of this account.
  std::string other = *PublicBlob(
      (*hwkey::software::Adapter().Generate())->PublicKey());
  struct Case {
    std::string released;
    std::string error;
  };
  // The cases fail at different depths. The two bytes ff ff are no valid message, as both announce
  // a further byte. "garbage" decodes but is no certificate line, and the first three are real
  // certificates with the wrong type, key or time.
  const Case cases[] = {
      {Released(CertLine(blob, hours(8), ssh::kHostCert)), "a host certificate"},
      {Released(CertLine(other, hours(8))), "not for this account's key"},
      {Released(CertLine(blob, -seconds(5))), "after the certificate's window ended"},
      {Released(ssh::AuthorizedKeyLine(blob)), "a plain key, not a certificate"},
      {Released("garbage"), "reading the certificate: "},
      {"\xff\xff", "decoding the certificate: "},
  };
  for (const Case& c : cases) {
    Result<v1::SSHCertificate> cached = area->CacheSSH(Ticket("acct", "dev"), c.released);
    ASSERT_FALSE(cached) << c.error;
    EXPECT_THAT(cached.error().Text(), HasSubstr(c.error));
  }
  EXPECT_FALSE(store_->Has("sshcert/acct.dev"));
  EXPECT_TRUE(ring->List()->empty());
}

TEST_F(SshAreaTest, ARestartServesWhatIsStillValid) {
  std::string a, b;
  {
    auto area = NewArea();
    a = KeyBlob(*area, "a");
    b = KeyBlob(*area, "b");
    // The scope ends this area before the next one is built, so what the second serves can have
    // come only from the store.
    ASSERT_TRUE(area->CacheSSH(Ticket("a", "live"), Released(CertLine(a, hours(1)))));
    ASSERT_TRUE(area->CacheSSH(Ticket("a", "short"), Released(CertLine(a, seconds(2)))));
    ASSERT_TRUE(area->CacheSSH(Ticket("b", "live"), Released(CertLine(b, hours(1)))));
  }
  // An unparsable entry and time passing.
  Json broken = (*store_->Peek("sshcert/a.live"));
  broken["principal_id"] = "broken";
  broken["certificate"] = "nonsense";
  ASSERT_TRUE(store_->Put("sshcert/a.broken", broken));
  now_ = now_.load() + milliseconds(1600);  // "short" has 0.4 s left

  auto area = NewArea();
  FakeClock clock(now_.load());
  auto ring = std::make_shared<ssh::Keyring>(clock);
  area->ServeSSHCerts(ring);
  std::vector<std::string> comments;
  Result<std::vector<ssh::Identity>> served = ring->List();
  for (const auto& id : *served) comments.push_back(id.comment);
  // The two equal comments belong to accounts a and b, since a comment names the principal and not
  // the account. "short" is not served with less than a whole second left, and the broken entry is
  // skipped without stopping the others.
  EXPECT_THAT(comments, ::testing::UnorderedElementsAre("qo v/demo/live", "qo v/demo/live"));
  // Listed: the parsable ones, ended or not.
  auto listed = area->SSHCerts();
  ASSERT_TRUE(listed);
  // "live" and "short" of account a and "live" of account b; the broken entry is left out.
  EXPECT_EQ(listed->size(), 3u);

  // Dropping one account keeps the other's served and removes its key.
  ASSERT_TRUE(area->DropSSH("a"));
  EXPECT_EQ(ring->List()->size(), 1u);
  EXPECT_FALSE(store_->Has("sshkey/a"));
  EXPECT_FALSE(store_->Has("sshcert/a.live"));
  EXPECT_TRUE(store_->Has("sshkey/b"));
  // Dropping an account that has nothing stored succeeds.
  EXPECT_TRUE(area->DropSSH("nobody"));
}

TEST_F(SshAreaTest, TheEndOfAServedCertificateIsLoggedOnly) {
  auto logs = std::make_shared<StringWriter>();
  // Built directly instead of through NewArea, which passes no log.
  Area area(Area::Options{store_, SoftwareOnly(), [this] { return now_.load(); },
                          logging::NewCLI(logs, logging::Level::kDebug)});
  FakeClock clock(now_.load());
  auto ring = std::make_shared<ssh::Keyring>(clock);
  area.ServeSSHCerts(ring);
  std::string blob = KeyBlob(area, "acct");
  // Rounded down, this one ends one second after now_. The hour-long one is the control that must
  // not be logged.
  ASSERT_TRUE(area.CacheSSH(Ticket("acct", "dev"), Released(CertLine(blob, milliseconds(1300)))));
  ASSERT_TRUE(area.CacheSSH(Ticket("acct", "long"), Released(CertLine(blob, hours(1)))));
  // Neither now_ nor the keyring's clock advances here, so the message has to come from a timer
  // running in real time. The loop leaves as soon as it appears and gives up after 20 seconds.
  auto until = steady_clock::now() + seconds(20);
  while (logs->str().find("an ssh certificate expired") == std::string::npos &&
         steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_THAT(logs->str(), HasSubstr("an ssh certificate expired: run qo ssh-agent cert\t"
                                      "{\"account_id\": \"acct\", \"principal_id\": \"dev\"}\n"));
  EXPECT_THAT(logs->str(), ::testing::Not(HasSubstr("\"principal_id\": \"long\"}")));
  // The timer touched neither the keyring nor the store.
  EXPECT_EQ(ring->List()->size(), 2u);
  EXPECT_TRUE(store_->Has("sshcert/acct.dev"));
}

}  // namespace
}  // namespace qo::engine::sshcerts
