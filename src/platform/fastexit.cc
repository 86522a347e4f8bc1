#include "platform/fastexit.h"

#include <unistd.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <climits>
#include <cstdint>
#endif

namespace qo::platform {

#if defined(__linux__)
namespace {

// The helper's stack; it makes a few system calls and nothing else.
alignas(64) char helper_stack[16 * 1024];

// Runs in the process's address space, on its own stack, with every signal
// blocked. It leaves the working folder, closes its copies of the
// descriptors (so that no pipe or terminal stays open for it), waits until
// the read end reports that the process closed the write end, which it does
// as it ends, and ends itself.
// Only raw system calls, and no sanitizer's bookkeeping, which lives in the
// process's thread state: that state may be mid-exit.
__attribute__((no_sanitize("address", "undefined", "thread"))) int Hold(
    void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  ::syscall(SYS_chdir, "/");
  // Where descriptors cannot be closed (a kernel without close_range, a
  // filter that refuses it), the helper ends at once rather than keep one
  // open: then the process unmaps its memory itself, as without a helper.
  if ((fd > 0 &&
       ::syscall(SYS_close_range, 0U, static_cast<unsigned>(fd - 1), 0U) != 0) ||
      ::syscall(SYS_close_range, static_cast<unsigned>(fd + 1), UINT_MAX, 0U) != 0) {
    ::syscall(SYS_exit, 0);
  }
  // Nothing writes to the pipe: the read ends when the process has closed
  // the write end (or fails, and the helper ends all the same).
  char byte;
  (void)::syscall(SYS_read, fd, &byte, 1);
  ::syscall(SYS_exit, 0);
  return 0;
}

}  // namespace
#endif

void FastExit(int code) {
#if defined(__linux__)
  // One helper at most: it has the one stack.
  static std::atomic<bool> ending{false};
  int fds[2];
  if (!ending.exchange(true) && ::pipe2(fds, O_CLOEXEC) == 0) {
    sigset_t all;
    sigfillset(&all);
    // The process blocks every signal from here to its end, so that the
    // helper starts with all of them blocked too.
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Not a thread of this process (no CLONE_THREAD): its own descriptor
    // table and no signal handed to anyone when it ends; whoever adopts it
    // reaps it.
    // Without a helper the process ends all the same. The write end closes
    // as the process ends, which releases the helper.
    (void)::clone(Hold, helper_stack + sizeof helper_stack, CLONE_VM,
                  reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])));
  }
#endif
  ::_exit(code);
}

}  // namespace qo::platform
