// The engine's mutexes, each marked with its place in the lock order.
//
// The order: the ticket mutex before the engine mutex; the ticket mutex
// before the SSH area's making lock, and that before the SSH area's lock; the
// ticket mutex before the Azure lock, which is never taken under the engine
// mutex or an SSH lock, never twice, and holds no network call; the per-account
// refresh and trust mutexes only while the engine mutex is not held (it is
// held only to find them in their maps); no network call while the engine
// mutex or a trust mutex is held; under the ticket mutex the only calls are
// the cancellations that dropping an account's or a sign-in's tickets makes
// (a ticket's cancellation runs inside a TicketCancelScope). The store lock
// comes last: the engine's store holds it around each of its operations, under
// any of the others, and nothing is taken and nothing sent while it is held.
// In builds with QO_DCHECK every thread records which of them it holds, and a
// lock taken out of order, or a network call made where it may not be, aborts
// the process with a line naming both. Without QO_DCHECK the type is a plain
// mutex.
#pragma once

#include <mutex>
#include <string_view>

namespace qo::engine {

enum class LockKind : int {
  kTicket = 0,   // the ticket mutex: serialises ticket record changes
  kEngine = 1,   // the engine mutex: guards the engine's maps and life
  kRefresh = 2,  // one per account: session reads, refreshes, record writes
  kTrust = 3,    // one per account: device and trust entries
  kSSHMaking = 4,  // the SSH area: serialises the making of SSH keys
  kSSH = 5,        // the SSH area: its agent, keys and served certificates
  kAzure = 6,      // the Azure area: token files and Azure entries
  kStore = 7,      // the engine's store: one operation at a time
};

std::string_view LockName(LockKind kind);

class Mutex {
 public:
  explicit Mutex(LockKind kind) : kind_(kind) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

  LockKind kind() const { return kind_; }

 private:
  LockKind kind_;
  std::mutex mu_;
};

// How many locks of the kind the calling thread holds (always 0 without
// QO_DCHECK).
int HeldByThisThread(LockKind kind);

// Called before a request leaves for the network: aborts (with QO_DCHECK)
// when the calling thread holds the engine mutex, a trust mutex, the Azure
// lock or the store lock, or holds the ticket mutex outside a
// TicketCancelScope.
void AssertMayCallNetwork(std::string_view what);

// Marks the calling thread's calls, while it lives, as the cancellation of
// a ticket on the service (with the session refresh that may come with it):
// the one call that may run under the ticket mutex, when a drop of an
// account's or a sign-in's tickets makes it. Scopes nest.
class TicketCancelScope {
 public:
  TicketCancelScope();
  ~TicketCancelScope();
  TicketCancelScope(const TicketCancelScope&) = delete;
  TicketCancelScope& operator=(const TicketCancelScope&) = delete;
};

}  // namespace qo::engine
