#include "platform/enginecpu/engine_cpu.h"

#include <unicorn/unicorn.h>

#include "platform/enginecpu/call_watchdog.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace orvex::enginecpu {

namespace {

constexpr std::uint32_t kThunkSize = 4;
constexpr std::uint32_t kMaxCallbacks = 4096;
constexpr std::uint32_t kStackSize = 1u << 20;
constexpr int kMaxDepth = 32;
constexpr std::uint32_t kHostCallInterrupt = 0x80;

// The thunk area: slot 0 is the stop address (hlt) that every call returns
// to; slot i > 0 is `int 0x80; ret` for callback i.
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
    static constexpr std::uint8_t kStop[kThunkSize] = {0xF4, 0xF4, 0xF4, 0xF4};
    static constexpr std::uint8_t kThunk[kThunkSize] = {0xCD, kHostCallInterrupt, 0xC3, 0x90};
    std::memcpy(bytes, kStop, kThunkSize);
    for (std::uint32_t i = 1; i <= kMaxCallbacks; ++i) std::memcpy(bytes + i * kThunkSize, kThunk, kThunkSize);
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

const HostCallback* CallbackAt(GuestAddress thunk) {
  ThunkTable& t = Thunks();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.base || thunk <= t.base || (thunk - t.base) % kThunkSize != 0) return nullptr;
  std::uint32_t index = (thunk - t.base) / kThunkSize;
  if (index > t.callbacks.size()) return nullptr;
  return &t.callbacks[index - 1];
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

std::unique_ptr<EngineCpu> EngineCpu::Create() {
  GuestSpace& space = GuestSpace::Instance();
  if (!space.host_base() || !StopAddress()) return nullptr;
  std::unique_ptr<EngineCpu> cpu(new EngineCpu());
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &cpu->uc_) != UC_ERR_OK) {
    cpu->uc_ = nullptr;
    return nullptr;
  }
  if (uc_mem_map_ptr(cpu->uc_, space.guest_base(), space.size(), UC_PROT_ALL, space.host_base()) !=
      UC_ERR_OK)
    return nullptr;
  uc_hook hook;
  if (uc_hook_add(cpu->uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineCpu::OnInterrupt),
                  cpu.get(), 1, 0) != UC_ERR_OK)
    return nullptr;
  cpu->hook_ = hook;
  cpu->code_seen_ = space.code_generation();
  return cpu;
}

EngineCpu::~EngineCpu() {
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
  std::uint32_t esp = ReadReg(uc_, UC_X86_REG_ESP);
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

CallStatus EngineCpu::Call(GuestAddress entry, const std::uint32_t* args, std::size_t count,
                           std::uint32_t* result) {
  if (!uc_) return CallStatus::kUnavailable;
  GuestAddress stop = StopAddress();
  GuestAddress top = StackTop(depth_);
  if (!stop || !top || count > 1024) return CallStatus::kUnavailable;
  DropStaleCode();

  // A nested call runs inside an interrupt hook of the outer one: keep the
  // outer registers and give the inner call a stack of its own.
  uc_context* saved = nullptr;
  if (depth_ > 0) {
    if (uc_context_alloc(uc_, &saved) != UC_ERR_OK) return CallStatus::kUnavailable;
    uc_context_save(uc_, saved);
  }

  std::uint32_t esp = (top - 64 - 4 * static_cast<std::uint32_t>(count)) & ~15u;
  auto* frame = static_cast<std::uint32_t*>(
      GuestSpace::Instance().RawPointer(esp, 4 + 4 * static_cast<std::uint32_t>(count)));
  frame[0] = stop;
  for (std::size_t i = 0; i < count; ++i) frame[1 + i] = args[i];
  std::uint32_t zero = 0;
  uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
  uc_reg_write(uc_, UC_X86_REG_EBP, &zero);
  uc_reg_write(uc_, UC_X86_REG_EAX, &zero);

  bool outer_fault = fault_;
  fault_ = false;
  // The budget covers the outermost call with all that nests in it; a
  // nested call the watchdog stops sees the spent budget too.
  std::uint64_t ticket = 0;
  if (depth_ == 0) {
    budget_spent_ = false;
    if (budget_ms_ != 0)
      ticket = CallWatchdog::Instance().Arm(
          CallWatchdog::Clock::now() + std::chrono::milliseconds(budget_ms_), &EngineCpu::StopRunaway, this);
  }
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

}  // namespace orvex::enginecpu
