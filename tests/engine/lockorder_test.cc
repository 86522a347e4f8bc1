// The lock-order checker: the orders the engine follows pass; a lock taken
// out of order, or a call sent under the engine mutex, a trust lock or the
// store lock, aborts, and under the ticket mutex only a ticket's cancellation
// is sent.

#include "engine/lockorder.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qo::engine {
namespace {

TEST(LockOrder, TheOrdersTheEngineUsesPass) {
  Mutex ticket(LockKind::kTicket), engine(LockKind::kEngine),
      refresh(LockKind::kRefresh), trust(LockKind::kTrust);
  {
    std::lock_guard t(ticket);
    std::lock_guard e(engine);
    EXPECT_EQ(HeldByThisThread(LockKind::kEngine), 1);
  }
  {
    std::lock_guard r(refresh);
    AssertMayCallNetwork("a refresh");
    std::lock_guard e(engine);
  }
  {
    std::lock_guard t(trust);
    std::lock_guard e(engine);
  }
  {
    // A ticket's cancellation (and what it sends with it) under the ticket
    // mutex, as the drops of an account's or a sign-in's tickets make it.
    std::lock_guard t(ticket);
    TicketCancelScope cancelling;
    AssertMayCallNetwork("a ticket's cancellation");
    AssertMayCallNetwork("its session refresh");
  }
  EXPECT_EQ(HeldByThisThread(LockKind::kEngine), 0);
  AssertMayCallNetwork("a call");
}

TEST(LockOrder, TheStoreLockComesLast) {
  Mutex ticket(LockKind::kTicket), engine(LockKind::kEngine), azure(LockKind::kAzure),
      making(LockKind::kSSHMaking), ssh(LockKind::kSSH), trust(LockKind::kTrust),
      store(LockKind::kStore);
  {
    std::lock_guard t(ticket);
    std::lock_guard a(azure);
    std::lock_guard s(store);
    EXPECT_EQ(HeldByThisThread(LockKind::kStore), 1);
  }
  {
    std::lock_guard t(ticket);
    std::lock_guard m(making);
    std::lock_guard h(ssh);
    std::lock_guard s(store);
  }
  {
    std::lock_guard e(engine);
    std::lock_guard s(store);
  }
  {
    std::lock_guard t(trust);
    std::lock_guard s(store);
  }
  // Released, it no longer counts.
  EXPECT_EQ(HeldByThisThread(LockKind::kStore), 0);
  std::lock_guard e(engine);
}

TEST(LockOrderDeathTest, NothingIsTakenOrSentUnderTheStoreLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockKind second;
    const char* message;
  } cases[] = {
      {LockKind::kTicket, "the ticket mutex taken while the store lock is held"},
      {LockKind::kEngine, "the engine mutex taken while the store lock is held"},
      {LockKind::kRefresh, "a refresh lock taken while the store lock is held"},
      {LockKind::kTrust, "a trust lock taken while the store lock is held"},
      {LockKind::kSSHMaking, "the SSH key lock taken while the store lock is held"},
      {LockKind::kSSH, "the SSH lock taken while the store lock is held"},
      {LockKind::kAzure, "the Azure lock taken while the store lock is held"},
      {LockKind::kStore, "the store lock taken again by the thread that holds it"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Mutex store(LockKind::kStore);
          Mutex other(c.second);
          std::lock_guard s(store);
          std::lock_guard o(other);
        },
        c.message);
  }
  EXPECT_DEATH(
      {
        Mutex store(LockKind::kStore);
        std::lock_guard s(store);
        AssertMayCallNetwork("an AWS STS exchange");
      },
      "an AWS STS exchange sent while the store lock is held");
  // Not even a ticket's cancellation.
  EXPECT_DEATH(
      {
        Mutex ticket(LockKind::kTicket);
        Mutex store(LockKind::kStore);
        std::lock_guard t(ticket);
        TicketCancelScope cancelling;
        std::lock_guard s(store);
        AssertMayCallNetwork("a ticket's cancellation");
      },
      "a ticket's cancellation sent while the store lock is held");
}

TEST(LockOrderDeathTest, AWrongOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    LockKind second;
    const char* message;
  } cases[] = {
      {LockKind::kTicket, "the ticket mutex taken while the engine mutex"},
      {LockKind::kRefresh, "a refresh lock taken while the engine mutex"},
      {LockKind::kTrust, "a trust lock taken while the engine mutex"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          Mutex engine(LockKind::kEngine);
          Mutex other(c.second);
          std::lock_guard e(engine);
          std::lock_guard o(other);
        },
        c.message);
  }
}

TEST(LockOrderDeathTest, ASendUnderATrustLockOrTheEngineMutexAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex trust(LockKind::kTrust);
        std::lock_guard t(trust);
        AssertMayCallNetwork("an account's call");
      },
      "an account's call sent while a trust lock is held");
  EXPECT_DEATH(
      {
        Mutex engine(LockKind::kEngine);
        std::lock_guard e(engine);
        AssertMayCallNetwork("a service call");
      },
      "a service call sent while the engine mutex is held");
}

TEST(LockOrderDeathTest, UnderTheTicketMutexOnlyACancellationIsSent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex ticket(LockKind::kTicket);
        std::lock_guard t(ticket);
        AssertMayCallNetwork("a ticket's poll");
      },
      "a ticket's poll sent while the ticket mutex is held, and it is no "
      "ticket's cancellation");
  // The mark ends with its scope, and never covers the engine mutex.
  EXPECT_DEATH(
      {
        Mutex ticket(LockKind::kTicket);
        std::lock_guard t(ticket);
        { TicketCancelScope cancelling; }
        AssertMayCallNetwork("a secret release");
      },
      "a secret release sent while the ticket mutex is held");
  EXPECT_DEATH(
      {
        Mutex ticket(LockKind::kTicket);
        Mutex engine(LockKind::kEngine);
        std::lock_guard t(ticket);
        TicketCancelScope cancelling;
        std::lock_guard e(engine);
        AssertMayCallNetwork("a ticket's cancellation");
      },
      "a ticket's cancellation sent while the engine mutex is held");
}

}  // namespace
}  // namespace qo::engine
