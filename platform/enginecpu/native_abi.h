// What the engine CPU and its native helper process agree on. The helper
// runs engine code as 32-bit code in compatibility mode; the scanner and
// the helper share the guest space, and each CPU has a control block in it
// through which the scanner hands the helper registers to run from and
// the helper hands back where the code stopped.
//
// Everything in the guest space is writable by engine code, the control
// blocks too: the scanner reads them once and checks what it read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvex::enginecpu::native {

// Segment selectors of a Linux x86-64 process: 32-bit code, 64-bit code,
// flat data.
constexpr std::uint16_t kCode32Selector = 0x23;
constexpr std::uint16_t kCode64Selector = 0x33;
constexpr std::uint16_t kDataSelector = 0x2B;

// Every helper keeps a private page at this address, below the guest space:
// the same address in each helper, so the thunks in the shared space can
// jump to it, with each helper's own contents.
constexpr std::uint32_t kHelperPage = 0x0FFF0000u;
constexpr std::uint32_t kHelperPageSize = 0x10000u;
// Offsets in the helper's page. The run state is what the switching code
// reads and writes by absolute address.
constexpr std::uint32_t kHostStackOffset = 0x00;  // u64: the helper's stack while guest code runs
constexpr std::uint32_t kRunInOffset = 0x08;      // u32 x 8: eax ebx ecx edx esi edi ebp esp
constexpr std::uint32_t kRunEipOffset = 0x28;     // u64: where the run starts
constexpr std::uint32_t kRunOutOffset = 0x30;     // u32 x 8: registers at the landing
constexpr std::uint32_t kRunIndexOffset = 0x50;   // u32: the thunk's callback index
constexpr std::uint32_t kReturnToHostOffset = 0x58;  // u64: the helper's code the landing goes on to
constexpr std::uint32_t kReturnOffset = 0x80;     // a 32-bit `ret`: resumes guest code after a callback
constexpr std::uint32_t kLandingOffset = 0x100;   // 64-bit code a thunk jumps to
constexpr std::uint32_t kLandingMax = 0x200;

// Register order of the control block.
enum Register : unsigned { kEax, kEbx, kEcx, kEdx, kEsi, kEdi, kEbp, kEsp, kEip, kRegisterCount };

enum Outcome : std::uint32_t {
  kLanded = 1,   // guest code reached a thunk: out[] and thunk_index tell which, and how
  kFaulted = 2,  // a processor exception: fault_* tell which
};

// One per CPU, in the guest space. The scanner writes in[] and then a new
// request number; the helper runs, fills the answer and writes the same
// number to reply. Both wait on their word with a shared futex. Request
// numbers use 31 bits: the scanner sets the top bit of reply itself to wake
// its own waiter when the helper dies.
struct Control {
  std::atomic<std::uint32_t> request;
  std::atomic<std::uint32_t> reply;
  std::uint32_t in[kRegisterCount];
  std::uint32_t outcome;
  std::uint32_t out[kRegisterCount];  // eip unused: the landing knows only the index
  std::uint32_t thunk_index;
  std::uint32_t fault_signal;
  std::uint32_t fault_code;
  std::uint32_t fault_address;  // low 32 bits
  std::atomic<std::uint32_t> taken;  // the request the helper has begun
  std::uint64_t fault_ip;
};
static_assert(sizeof(Control) == 112);
static_assert(offsetof(Control, in) == 8 && offsetof(Control, out) == 48 && offsetof(Control, fault_ip) == 104);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

constexpr std::uint32_t kSequenceMask = 0x7FFFFFFFu;
constexpr std::uint32_t kDeathFlag = 0x80000000u;

// A thunk is 16 bytes. The native form pushes its index and jumps far to
// the landing in 64-bit mode: push imm32; jmp 0x33:landing.
constexpr std::uint32_t kThunkSize = 16;
inline void WriteNativeThunk(std::uint8_t* at, std::uint32_t index) {
  const std::uint32_t landing = kHelperPage + kLandingOffset;
  std::uint8_t bytes[kThunkSize] = {0x68, 0, 0, 0, 0, 0xEA, 0, 0, 0, 0, kCode64Selector, 0, 0x90, 0x90, 0x90, 0x90};
  for (int i = 0; i < 4; ++i) {
    bytes[1 + i] = static_cast<std::uint8_t>(index >> (8 * i));
    bytes[6 + i] = static_cast<std::uint8_t>(landing >> (8 * i));
  }
  for (std::uint32_t i = 0; i < kThunkSize; ++i) at[i] = bytes[i];
}

}  // namespace orvex::enginecpu::native
