#include "engine/lockorder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qo::engine {
namespace {

#ifdef QO_DCHECK
thread_local std::array<int, 8> held{};
thread_local int cancel_scopes = 0;

[[noreturn]] void Broken(std::string_view what, std::string_view why) {
  std::string line = "qo: lock order broken: " + std::string(what) + " " +
                     std::string(why) + "\n";
  (void)!std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

int& Held(LockKind kind) { return held[static_cast<size_t>(kind)]; }

// The checks made before the calling thread takes a lock of this kind.
void CheckTake(LockKind kind) {
  // The store lock is the last of all: nothing is taken under it.
  if (Held(LockKind::kStore) > 0) {
    Broken(LockName(kind), kind == LockKind::kStore
                               ? "taken again by the thread that holds it"
                               : "taken while the store lock is held");
  }
  if (kind == LockKind::kStore) return;
  // The SSH area's two locks come after the ticket mutex, making first.
  if (kind == LockKind::kSSHMaking) {
    if (Held(LockKind::kSSHMaking) > 0) {
      Broken("the SSH key lock", "taken again by the thread that holds it");
    }
    if (Held(LockKind::kSSH) > 0) {
      Broken("the SSH key lock", "taken while the SSH lock is held");
    }
    return;
  }
  if (kind == LockKind::kSSH) {
    if (Held(LockKind::kSSH) > 0) {
      Broken("the SSH lock", "taken again by the thread that holds it");
    }
    return;
  }
  if (kind == LockKind::kAzure) {
    if (Held(LockKind::kAzure) > 0) {
      Broken("the Azure lock", "taken again by the thread that holds it");
    }
    if (Held(LockKind::kEngine) > 0) {
      Broken("the Azure lock", "taken while the engine mutex is held");
    }
    if (Held(LockKind::kSSHMaking) > 0 || Held(LockKind::kSSH) > 0) {
      Broken("the Azure lock", "taken while an SSH lock is held");
    }
    return;
  }
  if (kind == LockKind::kTicket && Held(LockKind::kAzure) > 0) {
    Broken("the ticket mutex", "taken while the Azure lock is held");
  }
  if (kind == LockKind::kTicket &&
      (Held(LockKind::kSSHMaking) > 0 || Held(LockKind::kSSH) > 0)) {
    Broken("the ticket mutex", "taken while an SSH lock is held");
  }
  if (Held(LockKind::kEngine) > 0) {
    switch (kind) {
      case LockKind::kTicket:
        Broken("the ticket mutex", "taken while the engine mutex is held");
      case LockKind::kEngine:
        Broken("the engine mutex", "taken again by the thread that holds it");
      case LockKind::kRefresh:
        Broken("a refresh lock", "taken while the engine mutex is held");
      case LockKind::kTrust:
        Broken("a trust lock", "taken while the engine mutex is held");
      case LockKind::kSSHMaking:
      case LockKind::kSSH:
      case LockKind::kAzure:
      case LockKind::kStore:
        break;
    }
  }
  if (kind == LockKind::kTicket && Held(LockKind::kTicket) > 0) {
    Broken("the ticket mutex", "taken again by the thread that holds it");
  }
}
#endif

}  // namespace

std::string_view LockName(LockKind kind) {
  switch (kind) {
    case LockKind::kTicket:
      return "the ticket mutex";
    case LockKind::kEngine:
      return "the engine mutex";
    case LockKind::kRefresh:
      return "a refresh lock";
    case LockKind::kTrust:
      return "a trust lock";
    case LockKind::kSSHMaking:
      return "the SSH key lock";
    case LockKind::kSSH:
      return "the SSH lock";
    case LockKind::kAzure:
      return "the Azure lock";
    case LockKind::kStore:
      return "the store lock";
  }
  return "a lock";
}

void Mutex::lock() {
#ifdef QO_DCHECK
  CheckTake(kind_);
#endif
  mu_.lock();
#ifdef QO_DCHECK
  ++Held(kind_);
#endif
}

bool Mutex::try_lock() {
#ifdef QO_DCHECK
  CheckTake(kind_);
#endif
  if (!mu_.try_lock()) return false;
#ifdef QO_DCHECK
  ++Held(kind_);
#endif
  return true;
}

void Mutex::unlock() {
#ifdef QO_DCHECK
  --Held(kind_);
#endif
  mu_.unlock();
}

int HeldByThisThread(LockKind kind) {
#ifdef QO_DCHECK
  return Held(kind);
#else
  (void)kind;
  return 0;
#endif
}

void AssertMayCallNetwork(std::string_view what) {
#ifdef QO_DCHECK
  if (Held(LockKind::kEngine) > 0) {
    Broken(what, "sent while the engine mutex is held");
  }
  if (Held(LockKind::kTrust) > 0) {
    Broken(what, "sent while a trust lock is held");
  }
  if (Held(LockKind::kAzure) > 0) {
    Broken(what, "sent while the Azure lock is held");
  }
  if (Held(LockKind::kStore) > 0) {
    Broken(what, "sent while the store lock is held");
  }
  if (Held(LockKind::kTicket) > 0 && cancel_scopes == 0) {
    Broken(what,
           "sent while the ticket mutex is held, and it is no ticket's "
           "cancellation");
  }
#else
  (void)what;
#endif
}

TicketCancelScope::TicketCancelScope() {
#ifdef QO_DCHECK
  ++cancel_scopes;
#endif
}

TicketCancelScope::~TicketCancelScope() {
#ifdef QO_DCHECK
  --cancel_scopes;
#endif
}

}  // namespace qo::engine
