// The engine under concurrent callers: the per-account locks are made once,
// and proxied calls and account operations run side by side (also run
// under ThreadSanitizer by scripts/tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "engine/support/fixture.h"
#include "rpc/error.h"
#include "signin/hwkey/software.h"

namespace qo::engine {
namespace {

using testing::EngineFixture;

// A multiple of 8, so the splits by 2, 4 and 8 below come out even.
constexpr int kThreads = 16;

// If two callers got different locks for one account, each would hold its own and neither would
// keep the other out.
TEST(EngineConcurrency, EachAccountGetsOneRefreshAndOneTrustLock) {
  EngineFixture f;
  // Each thread writes only its own slot, so the vectors need no lock. Holding the pointers also
  // keeps a freed address from being reused and mistaken for the same lock.
  std::vector<std::shared_ptr<Mutex>> refresh(kThreads), trust(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      refresh[i] = f.engine->RefreshLock("acct");
      trust[i] = f.engine->TrustLock(i % 2 ? "acct" : "other");
      std::lock_guard lock(*refresh[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::set<Mutex*> refreshes, trusts;
  for (int i = 0; i < kThreads; ++i) {
    refreshes.insert(refresh[i].get());
    trusts.insert(trust[i].get());
  }
  EXPECT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(trusts.size(), 2u);
  // The two kinds of lock stay separate even for one account, so holding one does not block the
  // other.
  EXPECT_NE(f.engine->RefreshLock("acct"), f.engine->TrustLock("acct"));
}

TEST(EngineConcurrency, ProxiedCallsAndAccountChangesRunSideBySide) {
  EngineFixture f;
  f.Linked("prod", "a");
  f.Linked("prod", "b");
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Threads 0, 4, 8 and 12 come here: 0 and 8 choose b, 4 and 12 choose a.
      if (i % 4 == 0) {
        (void)f.engine->UseAccount(i % 8 ? "a" : "b", "prod");
        (void)f.engine->Accounts();
        return;
      }
      auto r = f.Call("POST", "/quellora.orgsvc.v1.OrgService/ListOrganizations",
                      "application/proto", "", {{"QO-Env", "local"}});
      // The calls are expected to be refused with 400; what counts is that each one is answered.
      if (r && r->status == 400) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  // 16 - 4 = 12 calls.
  EXPECT_EQ(answered.load(), kThreads - kThreads / 4);
}

TEST(EngineConcurrency, CallersOfOneAccountShareOneClient) {
  EngineFixture f;
  account::Record r = f.Linked("prod", "a");
  hwkey::software::Adapter soft;
  Result<std::shared_ptr<hwkey::Key>> key = soft.Generate();
  ASSERT_TRUE(key) << key.error().Text();
  Result<crypto::SecureBytes> handle = (*key)->Handle();
  ASSERT_TRUE(handle) << handle.error().Text();
  r.dpop_key.assign(handle->begin(), handle->end());
  r.refresh = "qorefresh_not-used";
  ASSERT_TRUE(f.engine->book().Save(r));

  std::vector<std::shared_ptr<http::RequestSender>> senders(kThreads);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<AccountClient> client = f.engine->Client(r);
      if (!client) {
        ++failed;
        return;
      }
      senders[i] = client->http;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // Catches a client that was built and thrown away by a thread that lost the race, which
  // comparing the senders alone would miss.
  EXPECT_EQ(f.engine->ClientsBuilt(), 1);
  for (const auto& sender : senders) EXPECT_EQ(sender, senders[0]);

  // A new key (a new sign-in) builds a new client; a refresh does not.
  r.session = "qosess_refreshed";
  // Only the session differs, so the client built for the same dpop_key is used again.
  ASSERT_TRUE(f.engine->Client(r));
  EXPECT_EQ(f.engine->ClientsBuilt(), 1);
  Result<std::shared_ptr<hwkey::Key>> other = soft.Generate();
  ASSERT_TRUE(other);
  handle = (*other)->Handle();
  ASSERT_TRUE(handle);
  // The changed handle alone must lead to a new client, since one built for the old key would go
  // on using it.
  r.dpop_key.assign(handle->begin(), handle->end());
  Result<AccountClient> rebuilt = f.engine->Client(r);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
  EXPECT_NE(rebuilt->http, senders[0]);
  EXPECT_EQ(f.engine->ClientsBuilt(), 2);
}

}  // namespace
}  // namespace qo::engine
