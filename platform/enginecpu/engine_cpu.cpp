#include "platform/enginecpu/engine_cpu.h"

#include <unicorn/unicorn.h>

#include "platform/enginecpu/call_watchdog.h"
#include "platform/enginecpu/native_cpu.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

namespace orvex::enginecpu {

namespace {

enum class Backend { kEmulated, kNative, kNone };

Backend ChosenBackend() {
  static const Backend backend = [] {
    const char* asked = std::getenv("ORVEX_ENGINE_CPU");
    if (asked && std::strcmp(asked, "emulated") == 0) return Backend::kEmulated;
    if (native::NativeCpuWorks()) return Backend::kNative;
    return asked && std::strcmp(asked, "native") == 0 ? Backend::kNone : Backend::kEmulated;
  }();
  return backend;
}

constexpr std::uint32_t kThunkSize = native::kThunkSize;
constexpr std::uint32_t kMaxCallbacks = 4096;
constexpr std::uint32_t kStackSize = 1u << 20;
constexpr int kMaxDepth = 32;
constexpr std::uint32_t kHostCallInterrupt = 0x80;
// Engine modules keep their globals in the pages of their code, and the
// emulator goes on translating their code anew scan after scan, each time
// into fresh bytes of its translation buffer: a gigabyte it reuses only once
// full (and dropping all translations touches the whole of it). So the
// emulator is opened anew after this many outermost calls, which gives its
// buffer back.
constexpr std::uint32_t kCallsPerEmulator = 4096;

// The thunk area: slot 0 is the stop address that every call returns to;
// slot i > 0 calls callback i. Emulated, the stop is `hlt` and a callback
// `int 0x80; ret`; native, every slot jumps to the helper's landing with
// its index.
struct ThunkTable {
  std::mutex mutex;
  GuestAddress base = 0;
  std::deque<HostCallback> callbacks;  // stable addresses while growing

  bool EnsureArea() {
    if (base) return true;
    base = GuestSpace::Instance().Allocate(kThunkSize * (kMaxCallbacks + 1),
                                           GuestProtection::kExecuteReadWrite);
    if (!base) return false;
    auto* bytes = static_cast<std::uint8_t*>(
        GuestSpace::Instance().HostPointer(base, kThunkSize * (kMaxCallbacks + 1)));
    if (ChosenBackend() == Backend::kNative) {
      for (std::uint32_t i = 0; i <= kMaxCallbacks; ++i) native::WriteNativeThunk(bytes + i * kThunkSize, i);
      return true;
    }
    std::uint8_t stop[kThunkSize], thunk[kThunkSize];
    std::memset(stop, 0xF4, kThunkSize);
    std::memset(thunk, 0x90, kThunkSize);
    thunk[0] = 0xCD;
    thunk[1] = kHostCallInterrupt;
    thunk[2] = 0xC3;
    std::memcpy(bytes, stop, kThunkSize);
    for (std::uint32_t i = 1; i <= kMaxCallbacks; ++i) std::memcpy(bytes + i * kThunkSize, thunk, kThunkSize);
    return true;
  }
};

ThunkTable& Thunks() {
  static ThunkTable* table = new ThunkTable;
  return *table;
}

GuestAddress StopAddress() {
  ThunkTable& t = Thunks();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.EnsureArea() ? t.base : 0;
}

// Callback `index` of a table whose lock the caller holds; 0 is the stop.
const HostCallback* CallbackLocked(ThunkTable& t, std::uint32_t index) {
  if (index == 0 || index > t.callbacks.size()) return nullptr;
  return &t.callbacks[index - 1];
}

const HostCallback* CallbackOfIndex(std::uint32_t index) {
  ThunkTable& t = Thunks();
  std::lock_guard<std::mutex> lock(t.mutex);
  return CallbackLocked(t, index);
}

const HostCallback* CallbackAt(GuestAddress thunk) {
  ThunkTable& t = Thunks();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.base || thunk <= t.base || (thunk - t.base) % kThunkSize != 0) return nullptr;
  return CallbackLocked(t, (thunk - t.base) / kThunkSize);
}

std::uint32_t ReadReg(uc_engine* uc, int reg) {
  std::uint32_t v = 0;
  uc_reg_read(uc, reg, &v);
  return v;
}

}  // namespace

GuestAddress RegisterHostCallback(HostCallback callback) {
  ThunkTable& t = Thunks();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.EnsureArea() || t.callbacks.size() >= kMaxCallbacks) return 0;
  t.callbacks.push_back(std::move(callback));
  return t.base + kThunkSize * static_cast<std::uint32_t>(t.callbacks.size());
}

const char* EngineCpuBackend() {
  switch (ChosenBackend()) {
    case Backend::kNative:
      return "native";
    case Backend::kEmulated:
      return "emulated";
    case Backend::kNone:
      break;
  }
  return "none";
}

EngineCpu::EngineCpu() = default;

std::unique_ptr<EngineCpu> EngineCpu::Create() {
  GuestSpace& space = GuestSpace::Instance();
  if (!space.host_base() || ChosenBackend() == Backend::kNone || !StopAddress()) return nullptr;
  std::unique_ptr<EngineCpu> cpu(new EngineCpu());
  if (ChosenBackend() == Backend::kNative) {
    cpu->native_ = native::HelperLink::Create();
    if (!cpu->native_) return nullptr;
    return cpu;
  }
  if (!cpu->OpenEmulator()) return nullptr;
  return cpu;
}

bool EngineCpu::OpenEmulator() {
  GuestSpace& space = GuestSpace::Instance();
  if (uc_) uc_close(uc_);
  uc_ = nullptr;
  calls_since_open_ = 0;
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return false;
  }
  uc_hook hook;
  if (uc_mem_map_ptr(uc_, space.guest_base(), space.size(), UC_PROT_ALL, space.host_base()) != UC_ERR_OK ||
      uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineCpu::OnInterrupt), this, 1, 0) !=
          UC_ERR_OK) {
    uc_close(uc_);
    uc_ = nullptr;
    return false;
  }
  hook_ = hook;
  code_seen_ = space.code_generation();
  return true;
}

EngineCpu::~EngineCpu() {
  native_.reset();
  if (uc_) uc_close(uc_);
  for (GuestAddress stack : stacks_)
    if (stack) GuestSpace::Instance().Release(stack);
}

GuestAddress EngineCpu::StackTop(int depth) {
  if (depth >= kMaxDepth) return 0;
  if (stacks_.size() <= static_cast<std::size_t>(depth)) stacks_.resize(depth + 1, 0);
  if (!stacks_[depth])
    stacks_[depth] = GuestSpace::Instance().Allocate(kStackSize, GuestProtection::kReadWrite);
  return stacks_[depth] ? stacks_[depth] + kStackSize : 0;
}

void EngineCpu::DropStaleCode() {
  if (!uc_) return;
  GuestSpace& space = GuestSpace::Instance();
  std::uint64_t now = space.code_generation();
  if (now == code_seen_) return;
  std::vector<std::pair<GuestAddress, std::uint32_t>> ranges;
  if (space.CodeRangesSince(code_seen_, &ranges)) {
    // Fresh blocks are not running, so this is safe inside a nested call too.
    for (auto [address, size] : ranges)
      uc_ctl_remove_cache(uc_, address, static_cast<std::uint64_t>(address) + size);
  } else {
    FlushCode();
  }
  code_seen_ = now;
}

void EngineCpu::FlushCode() {
  if (uc_) uc_ctl_flush_tlb(uc_);
  if (uc_) uc_ctl_remove_cache(uc_, GuestSpace::kGuestBase,
                               static_cast<std::uint64_t>(GuestSpace::kGuestBase) + GuestSpace::kSpaceSize);
}

std::uint32_t EngineCpu::Arg(unsigned index) const {
  // Inside the thunk the return address into the caller is at [esp].
  std::uint32_t esp = 0;
  if (native_)
    esp = landings_.empty() ? 0 : landings_.back().registers[native::kEsp];
  else
    esp = ReadReg(uc_, UC_X86_REG_ESP);
  std::uint64_t at = static_cast<std::uint64_t>(esp) + 4 + 4ull * index;
  if (at > 0xFFFFFFFCull) return 0;
  auto* p = static_cast<std::uint32_t*>(GuestSpace::Instance().RawPointer(static_cast<std::uint32_t>(at), 4));
  if (!p) return 0;
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void EngineCpu::StopRunaway(void* self_pointer) {
  auto* self = static_cast<EngineCpu*>(self_pointer);
  self->budget_spent_ = true;
  if (self->native_)
    self->native_->Kill();
  else
    uc_emu_stop(self->uc_);
}

void EngineCpu::OnInterrupt(uc_struct* uc, std::uint32_t number, void* self_pointer) {
  auto* self = static_cast<EngineCpu*>(self_pointer);
  if (number != kHostCallInterrupt) {
    self->fault_ = true;
    self->fault_text_ = number == 0 ? "division by zero" : "processor exception " + std::to_string(number);
    uc_emu_stop(uc);
    return;
  }
  // EIP has moved past `int 0x80`, onto the thunk's `ret`.
  GuestAddress thunk = ReadReg(uc, UC_X86_REG_EIP) - 2;
  const HostCallback* callback = CallbackAt(thunk);
  if (!callback) {
    self->fault_ = true;
    self->fault_text_ = "host call from an unknown address";
    uc_emu_stop(uc);
    return;
  }
  std::uint32_t result = 0;
  try {
    result = (*callback)(*self);
  } catch (...) {
    // Nothing may unwind through the emulator.
    self->fault_ = true;
    self->fault_text_ = "host callback failed";
    uc_emu_stop(uc);
    return;
  }
  uc_reg_write(uc, UC_X86_REG_EAX, &result);
}

// The call's frame below `top`: the return address (the stop) and the
// arguments, 16-byte aligned.
std::uint32_t EngineCpu::PushFrame(GuestAddress top, GuestAddress stop, const std::uint32_t* args,
                                   std::size_t count) {
  const std::uint32_t esp = (top - 64 - 4 * static_cast<std::uint32_t>(count)) & ~15u;
  auto* frame = static_cast<std::uint32_t*>(
      GuestSpace::Instance().RawPointer(esp, 4 + 4 * static_cast<std::uint32_t>(count)));
  frame[0] = stop;
  for (std::size_t i = 0; i < count; ++i) frame[1 + i] = args[i];
  return esp;
}

// The budget covers the outermost call with all that nests in it; a nested
// call the watchdog stops sees the spent budget too. 0 when nothing was
// armed.
std::uint64_t EngineCpu::ArmOuterBudget() {
  if (depth_ != 0) return 0;
  budget_spent_ = false;
  if (budget_ms_ == 0) return 0;
  return CallWatchdog::Instance().Arm(CallWatchdog::Clock::now() + std::chrono::milliseconds(budget_ms_),
                                      &EngineCpu::StopRunaway, this);
}

CallStatus EngineCpu::Call(GuestAddress entry, const std::uint32_t* args, std::size_t count,
                           std::uint32_t* result) {
  if (native_) return CallNative(entry, args, count, result);
  if (!uc_) return CallStatus::kUnavailable;
  GuestAddress stop = StopAddress();
  GuestAddress top = StackTop(depth_);
  if (!stop || !top || count > 1024) return CallStatus::kUnavailable;
  // Only between outermost calls, when no translated code is running.
  if (depth_ == 0 && ++calls_since_open_ > kCallsPerEmulator && !OpenEmulator()) return CallStatus::kUnavailable;
  DropStaleCode();

  // A nested call runs inside an interrupt hook of the outer one: keep the
  // outer registers and give the inner call a stack of its own.
  uc_context* saved = nullptr;
  if (depth_ > 0) {
    if (uc_context_alloc(uc_, &saved) != UC_ERR_OK) return CallStatus::kUnavailable;
    uc_context_save(uc_, saved);
  }

  const std::uint32_t esp = PushFrame(top, stop, args, count);
  std::uint32_t zero = 0;
  uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
  uc_reg_write(uc_, UC_X86_REG_EBP, &zero);
  uc_reg_write(uc_, UC_X86_REG_EAX, &zero);

  bool outer_fault = fault_;
  fault_ = false;
  const std::uint64_t ticket = ArmOuterBudget();
  ++depth_;
  uc_err err = uc_emu_start(uc_, entry, stop, 0, 0);
  --depth_;
  if (ticket != 0) CallWatchdog::Instance().Disarm(ticket);

  CallStatus status = CallStatus::kOk;
  const bool timed_out = budget_spent_.load();
  std::uint32_t eip = ReadReg(uc_, UC_X86_REG_EIP);
  if (fault_) {
    status = CallStatus::kFault;
  } else if (err != UC_ERR_OK) {
    status = CallStatus::kFault;
    fault_text_ = uc_strerror(err);
  } else if (timed_out && eip != stop) {
    status = CallStatus::kBudgetExceeded;
    fault_text_ = "budget exceeded";
  } else if (eip != stop) {
    status = CallStatus::kFault;
    fault_text_ = "stopped outside the call";
  }
  if (status == CallStatus::kOk && result) *result = ReadReg(uc_, UC_X86_REG_EAX);
  fault_ = outer_fault;

  if (saved) {
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
  }
  return status;
}

CallStatus EngineCpu::CallNative(GuestAddress entry, const std::uint32_t* args, std::size_t count,
                                 std::uint32_t* result) {
  GuestAddress stop = StopAddress();
  GuestAddress top = StackTop(depth_);
  if (!stop || !top || count > 1024) return CallStatus::kUnavailable;
  const std::uint32_t esp = PushFrame(top, stop, args, count);
  std::uint32_t in[native::kRegisterCount] = {};
  in[native::kEsp] = esp;
  in[native::kEip] = entry;

  const std::uint64_t ticket = ArmOuterBudget();
  ++depth_;
  CallStatus status = RunNative(in, result);
  --depth_;
  if (ticket != 0) CallWatchdog::Instance().Disarm(ticket);
  return status;
}

// Runs until the guest returns to the stop address, serving its callbacks
// here on the way: each resumes the guest at a `ret` with the callback's
// result and the registers the guest had at the thunk.
CallStatus EngineCpu::RunNative(std::uint32_t* in, std::uint32_t* result) {
  for (;;) {
    if (budget_spent_) {
      fault_text_ = "budget exceeded";
      return CallStatus::kBudgetExceeded;
    }
    native::Landing landing{};
    std::string why;
    switch (native_->Run(in, &landing, &why)) {
      case native::RunEnd::kLanded:
        break;
      case native::RunEnd::kNotStarted:
        fault_text_ = why;
        return CallStatus::kUnavailable;
      case native::RunEnd::kEnded:
        if (budget_spent_) {
          fault_text_ = "budget exceeded";
          return CallStatus::kBudgetExceeded;
        }
        fault_text_ = why;
        return CallStatus::kFault;
      case native::RunEnd::kFaulted:
        fault_text_ = why;
        return CallStatus::kFault;
    }
    if (landing.thunk_index == 0) {
      if (result) *result = landing.registers[native::kEax];
      return CallStatus::kOk;
    }
    const HostCallback* callback = CallbackOfIndex(landing.thunk_index);
    if (!callback) {
      fault_text_ = "host call from an unknown address";
      return CallStatus::kFault;
    }
    landings_.push_back(landing);
    std::uint32_t value = 0;
    bool failed = false;
    try {
      value = (*callback)(*this);
    } catch (...) {
      failed = true;
    }
    landings_.pop_back();
    if (failed) {
      fault_text_ = "host callback failed";
      return CallStatus::kFault;
    }
    for (unsigned i = 0; i < 8; ++i) in[i] = landing.registers[i];
    in[native::kEax] = value;
    in[native::kEip] = native::kHelperPage + native::kReturnOffset;
  }
}

}  // namespace orvex::enginecpu
