// OpenSSL is opened on the first call of one of its functions, not at
// start-up: loading libcrypto and libssl and running their initialisers costs
// more than the rest of a short command such as `qo version`. The program
// links forwarders instead of the libraries (generated from their exports by
// cmake/lazy_openssl_gen.cmake): each jumps through its slot, and an empty
// slot comes here once. libcurl, opened on its own first use, finds the same
// already loaded libraries by name, so the process holds one OpenSSL.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" {
extern void* qo_openssl_slots[];
extern const char qo_openssl_names[];
extern const std::uint32_t qo_openssl_name_offsets[];
extern const char* const qo_openssl_sonames[];
extern const std::uint32_t qo_openssl_ends[];

__attribute__((visibility("hidden"))) void* qo_openssl_resolve(std::uint32_t index);
}

namespace {

constexpr int kLibraries = 2;

[[noreturn]] void Die(const char* soname, const char* name) {
  const char* why = dlerror();
  std::string line = std::string("qo: loading OpenSSL (") + soname + ", " +
                     name + "): " + (why ? why : "not found") + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}

// OpenSSL's flag that keeps it from freeing its state in an exit handler.
constexpr std::uint64_t kInitNoAtexit = 0x00080000;

void* Open(int library) {
  const char* soname = qo_openssl_sonames[library];
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Die(soname, "dlopen");
  if (library == 0) {
    // Before any other call: OpenSSL's own exit handler would free its
    // global and per-thread state while the engine's threads (ticket
    // followers, transfers) may still be using it, and they then free it
    // twice or find it gone. The process's memory goes with the process.
    using InitFn = int (*)(std::uint64_t, const void*);
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "OPENSSL_init_crypto"));
    if (init == nullptr) Die(soname, "OPENSSL_init_crypto");
    if (init(kInitNoAtexit, nullptr) != 1) Die(soname, "OPENSSL_init_crypto");
  }
  return handle;
}

void* Handle(int library) {
  // Static locals: each library opens once, whichever thread calls first.
  if (library == 0) {
    static void* const crypto = Open(0);
    return crypto;
  }
  static void* const ssl = Open(1);
  return ssl;
}

}  // namespace

// Fills the slot of function `index` and gives its address.
extern "C" void* qo_openssl_resolve(std::uint32_t index) {
  int library = 0;
  while (library + 1 < kLibraries && index >= qo_openssl_ends[library]) ++library;
  const char* name = qo_openssl_names + qo_openssl_name_offsets[index];
  void* address = dlsym(Handle(library), name);
  if (address == nullptr) Die(qo_openssl_sonames[library], name);
  __atomic_store_n(&qo_openssl_slots[index], address, __ATOMIC_RELEASE);
  return address;
}

// The forwarders' first call, with the function's index in %r11d: keeps the
// argument registers (%al counts the vector registers of a variadic call),
// resolves, and jumps to the function as if it had been called directly.
// On entry %rsp is 8 off a 16-byte boundary (the caller's return address);
// seven pushes and 128 bytes align it again for the call.
__asm__(R"(
.pushsection .text
.globl qo_openssl_first_call
.hidden qo_openssl_first_call
.type qo_openssl_first_call, @function
qo_openssl_first_call:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $128, %rsp
  movaps %xmm0, 0(%rsp)
  movaps %xmm1, 16(%rsp)
  movaps %xmm2, 32(%rsp)
  movaps %xmm3, 48(%rsp)
  movaps %xmm4, 64(%rsp)
  movaps %xmm5, 80(%rsp)
  movaps %xmm6, 96(%rsp)
  movaps %xmm7, 112(%rsp)
  movl %r11d, %edi
  call qo_openssl_resolve
  movq %rax, %r11
  movaps 0(%rsp), %xmm0
  movaps 16(%rsp), %xmm1
  movaps 32(%rsp), %xmm2
  movaps 48(%rsp), %xmm3
  movaps 64(%rsp), %xmm4
  movaps 80(%rsp), %xmm5
  movaps 96(%rsp), %xmm6
  movaps 112(%rsp), %xmm7
  addq $128, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  jmpq *%r11
.size qo_openssl_first_call, .-qo_openssl_first_call
.popsection
)");
