// The native engine CPU's helper: runs engine code as 32-bit code in
// compatibility mode, inside a process that can do nothing else. It maps
// the guest space from descriptor 3 at the guest addresses, closes every
// descriptor, and locks itself down with seccomp before it runs any guest
// code: from then on it may only wait and wake on futexes and exit; any
// other system call, from 32-bit code, from 64-bit code after a far jump, or
// of its own, ends it.
//
// Usage: orvex-enginecpu <control block address> <last request number> <parent pid>
//
// Once locked down it touches no thread-local storage and calls nothing in
// the C library: guest code can change the segment registers under it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/enginecpu/guest_space.h"
#include "platform/enginecpu/native_abi.h"

using namespace orvex::enginecpu;
using namespace orvex::enginecpu::native;

extern "C" {
// Runs guest code from the state in the helper's page; 1 when it landed on
// a thunk, 2 when the fault handler ended it.
std::uint32_t orvex_run_guest();
[[noreturn]] void orvex_abort_guest();
// Where the landing goes on in the helper's code once it has stored the
// guest's state.
std::uint64_t orvex_return_to_host_address();
extern const char orvex_landing[];
extern const char orvex_landing_end[];
}

// The switching code addresses the run state by absolute address:
// kHelperPage + the offsets of native_abi.h (checked below).
__asm__(R"(
  .text
  .globl orvex_run_guest
  .type orvex_run_guest, @function
orvex_run_guest:
  push %rbx
  push %rbp
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rsp, 0x0FFF0000
  mov $0x2B, %eax
  mov %eax, %ds
  mov %eax, %es
  mov 0x0FFF0024, %esp
  pushq $0x23
  pushq 0x0FFF0028
  mov 0x0FFF0008, %eax
  mov 0x0FFF000C, %ebx
  mov 0x0FFF0010, %ecx
  mov 0x0FFF0014, %edx
  mov 0x0FFF0018, %esi
  mov 0x0FFF001C, %edi
  mov 0x0FFF0020, %ebp
  cld
  lretq

  .globl orvex_abort_guest
  .type orvex_abort_guest, @function
orvex_abort_guest:
  mov $2, %eax
  /* Back on the helper's stack, out of orvex_run_guest with %eax. */
orvex_return_to_host:
  mov 0x0FFF0000, %rsp
  pushq $0x202
  popfq
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret

  .globl orvex_return_to_host_address
orvex_return_to_host_address:
  lea orvex_return_to_host(%rip), %rax
  ret

  /* Copied to the helper's page: a thunk jumps here in 64-bit mode with
     its index on the guest stack. Absolute addresses only. */
  .globl orvex_landing
  .globl orvex_landing_end
orvex_landing:
  mov %eax, 0x0FFF0030
  mov %ebx, 0x0FFF0034
  mov %ecx, 0x0FFF0038
  mov %edx, 0x0FFF003C
  mov %esi, 0x0FFF0040
  mov %edi, 0x0FFF0044
  mov %ebp, 0x0FFF0048
  mov %esp, %esp
  mov (%rsp), %eax
  mov %eax, 0x0FFF0050
  lea 4(%rsp), %rax
  mov %eax, 0x0FFF004C
  mov $1, %eax
  jmp *0x0FFF0058
orvex_landing_end:
)");

static_assert(kHelperPage == 0x0FFF0000u && kHostStackOffset == 0x00 && kRunInOffset == 0x08 &&
              kRunEipOffset == 0x28 && kRunOutOffset == 0x30 && kRunIndexOffset == 0x50 &&
              kReturnToHostOffset == 0x58,
              "the switching code's addresses");

namespace {

struct RunState {
  std::uint64_t host_stack;
  std::uint32_t in[8];
  std::uint64_t eip;
  std::uint32_t out[8];
  std::uint32_t index;
  std::uint32_t pad;
  std::uint64_t return_to_host;
};
static_assert(offsetof(RunState, in) == kRunInOffset && offsetof(RunState, eip) == kRunEipOffset &&
              offsetof(RunState, out) == kRunOutOffset && offsetof(RunState, index) == kRunIndexOffset &&
              offsetof(RunState, return_to_host) == kReturnToHostOffset);

RunState* State() { return reinterpret_cast<RunState*>(static_cast<std::uintptr_t>(kHelperPage)); }

// Filled by the fault handler, read after the run; outside the page guest
// code can reach without a far jump.
struct FaultInfo {
  volatile std::uint32_t in_guest;
  volatile std::uint32_t signal;
  volatile std::uint32_t code;
  volatile std::uint64_t address;
  volatile std::uint64_t ip;
};
FaultInfo g_fault;

alignas(64) std::uint8_t g_signal_stack[256 * 1024];

long RawSyscall(long number, long a, long b, long c, long d) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] void RawExit(int code) {
  for (;;) RawSyscall(SYS_exit_group, code, 0, 0, 0);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  if (!g_fault.in_guest) RawExit(120 + signal);  // the helper's own fault: nothing to go back to
  g_fault.signal = static_cast<std::uint32_t>(signal);
  g_fault.code = static_cast<std::uint32_t>(info->si_code);
  g_fault.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  g_fault.ip = static_cast<std::uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  orvex_abort_guest();
}

bool LockDown() {
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kFutexOp = offsetof(seccomp_data, args) + 8;  // low half of args[1]
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNumber),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 5, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFutexOp),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAIT, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_WAKE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

[[noreturn]] void Serve(Control* control, std::uint32_t seen) {
  RunState* state = State();
  for (;;) {
    std::uint32_t request;
    while ((request = control->request.load(std::memory_order_acquire)) == seen)
      RawSyscall(SYS_futex, reinterpret_cast<long>(&control->request), FUTEX_WAIT, seen, 0);
    seen = request;
    control->taken.store(seen, std::memory_order_release);
    for (unsigned i = 0; i < 8; ++i) state->in[i] = control->in[i];
    state->eip = control->in[kEip];
    g_fault.in_guest = 1;
    const std::uint32_t outcome = orvex_run_guest();
    g_fault.in_guest = 0;
    control->outcome = outcome;
    if (outcome == kLanded) {
      for (unsigned i = 0; i < 8; ++i) control->out[i] = state->out[i];
      control->thunk_index = state->index;
    } else {
      control->fault_signal = g_fault.signal;
      control->fault_code = g_fault.code;
      control->fault_address = static_cast<std::uint32_t>(g_fault.address);
      control->fault_ip = g_fault.ip;
    }
    control->reply.store(seen, std::memory_order_release);
    RawSyscall(SYS_futex, reinterpret_cast<long>(&control->reply), FUTEX_WAKE, 1, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Ends with the process that started it (the starting thread lives as
  // long as that process), and not at all if that one is gone already.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != static_cast<pid_t>(std::strtol(argv[3], nullptr, 10))) return 2;
  const std::uint32_t control_address = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16));
  const std::uint32_t seen = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (control_address < GuestSpace::kGuestBase ||
      control_address - GuestSpace::kGuestBase > GuestSpace::kSpaceSize - sizeof(Control) ||
      control_address % alignof(Control) != 0)
    return 2;

  void* guest = mmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(GuestSpace::kGuestBase)),
                     GuestSpace::kSpaceSize, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_SHARED | MAP_FIXED_NOREPLACE | MAP_NORESERVE, 3, 0);
  void* page = mmap(reinterpret_cast<void*>(static_cast<std::uintptr_t>(kHelperPage)), kHelperPageSize,
                    PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (guest == MAP_FAILED || page == MAP_FAILED) return 3;
  const std::size_t landing_size = static_cast<std::size_t>(orvex_landing_end - orvex_landing);
  if (landing_size > kLandingMax) return 3;
  auto* bytes = static_cast<std::uint8_t*>(page);
  std::memcpy(bytes + kLandingOffset, orvex_landing, landing_size);
  bytes[kReturnOffset] = 0xC3;
  State()->return_to_host = orvex_return_to_host_address();

  stack_t alternate = {};
  alternate.ss_sp = g_signal_stack;
  alternate.ss_size = sizeof g_signal_stack;
  if (sigaltstack(&alternate, nullptr) != 0) return 3;
  struct sigaction action = {};
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP})
    if (sigaction(signal, &action, nullptr) != 0) return 3;

  // No descriptor at all: the mapping stays without its file.
  if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0) return 3;
  if (!LockDown()) RawExit(4);
  Serve(reinterpret_cast<Control*>(static_cast<std::uintptr_t>(control_address)), seen);
}
