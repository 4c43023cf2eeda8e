// The 32-bit x86 CPU that runs engine-module code. Guest code sees the
// shared guest space (guest_space.h); calls into it use the cdecl form
// (arguments pushed last first, the caller removes them, the result in EAX);
// host callbacks are guest addresses of small thunks that trap into host
// functions. A fault or a run-away loop in guest code ends the call with a
// status and never harms the host.
//
// Two backends, one per process: native (the code runs in a helper process
// locked down with seccomp, native_cpu.h), where this machine allows it,
// and emulated (Unicorn, in this process) elsewhere. ORVEX_ENGINE_CPU set
// to "emulated" or "native" asks for one; asked for, native is never
// replaced by emulated.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/enginecpu/guest_space.h"

struct uc_struct;

namespace orvex::enginecpu {

namespace native {
class HelperLink;
struct Landing;
}  // namespace native

enum class CallStatus {
  kOk = 0,
  kFault,           // bad access, bad instruction, division by zero, host callback failure
  kBudgetExceeded,  // the call ran longer than its budget
  kUnavailable,     // no emulator, or the guest stack could not be made
};

class EngineCpu;

// A host function behind a guest address. Inside it, cpu.Arg(i) reads the
// guest's arguments; the return value goes to EAX.
using HostCallback = std::function<std::uint32_t(EngineCpu& cpu)>;

// Registers a callback for the life of the process and returns the guest
// address that guest code calls; 0 when no more can be made.
GuestAddress RegisterHostCallback(HostCallback callback);

// "native" or "emulated": the backend of this process, chosen at the first
// use of either.
const char* EngineCpuBackend();

class EngineCpu {
 public:
  // Null when the backend cannot be started.
  static std::unique_ptr<EngineCpu> Create();
  ~EngineCpu();

  EngineCpu(const EngineCpu&) = delete;
  EngineCpu& operator=(const EngineCpu&) = delete;

  // Calls guest code at `entry` with 32-bit arguments. Calls may nest: a
  // host callback may call into the guest again on this CPU or another.
  CallStatus Call(GuestAddress entry, const std::uint32_t* args, std::size_t count,
                  std::uint32_t* result);
  CallStatus Call(GuestAddress entry, std::initializer_list<std::uint32_t> args,
                  std::uint32_t* result) {
    return Call(entry, args.begin(), args.size(), result);
  }

  // Inside a host callback: argument `index` (0 = first) of the guest's call.
  std::uint32_t Arg(unsigned index) const;

  // Wall-clock budget of one outermost call, in milliseconds (0 = none).
  void set_budget_ms(std::uint32_t ms) { budget_ms_ = ms; }
  std::uint32_t budget_ms() const { return budget_ms_; }

  // What ended the last failed call, for logs and tests.
  const std::string& fault_text() const { return fault_text_; }

  // Host code written into guest memory after it ran must be dropped from
  // the translation cache before it runs again.
  void FlushCode();

 private:
  EngineCpu();
  std::uint32_t PushFrame(GuestAddress top, GuestAddress stop, const std::uint32_t* args, std::size_t count);
  std::uint64_t ArmOuterBudget();
  CallStatus CallNative(GuestAddress entry, const std::uint32_t* args, std::size_t count, std::uint32_t* result);
  CallStatus RunNative(std::uint32_t* in, std::uint32_t* result);
  static void OnInterrupt(uc_struct* uc, std::uint32_t number, void* self);
  static void StopRunaway(void* self);  // on the watchdog's thread
  GuestAddress StackTop(int depth);
  void DropStaleCode();
  bool OpenEmulator();  // (again): a fresh emulator on the guest space

  uc_struct* uc_ = nullptr;
  std::size_t hook_ = 0;
  int depth_ = 0;
  std::uint32_t budget_ms_ = 60000;
  bool fault_ = false;
  std::atomic<bool> budget_spent_{false};  // the outermost call's budget ran out
  std::string fault_text_;
  std::vector<GuestAddress> stacks_;  // one guest stack per nesting depth
  std::uint64_t code_seen_ = 0;       // GuestSpace::code_generation() at the last drop
  std::uint32_t calls_since_open_ = 0;  // outermost emulated calls on this emulator
  std::unique_ptr<native::HelperLink> native_;
  std::vector<native::Landing> landings_;  // native: one per callback in progress, innermost last
};

}  // namespace orvex::enginecpu
