// Ending the process without making its parent wait for the teardown of its
// memory.
#pragma once

namespace qo::platform {

// Ends the process with `code` at once, as _exit does (no exit handlers, no
// destructors; stdio is the caller's to flush). On Linux a short-lived
// helper first takes a hold on the address space and lets go once the
// process is gone: the kernel then unmaps the memory in the helper, after
// the parent has the exit status, instead of before. A large program spends
// a millisecond or more there, which every caller of a command would wait
// for. The helper keeps no descriptor and runs no code of ours but system
// calls; where it cannot be made, the process simply ends.
[[noreturn]] void FastExit(int code);

}  // namespace qo::platform
