#include "platform/enginecpu/engine_cpu.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

namespace orvex::enginecpu {
namespace {

// Guest code assembled by hand: small enough to read, and no toolchain
// needed to run the test.
GuestAddress PlaceCode(const std::vector<std::uint8_t>& code) {
  GuestSpace& space = GuestSpace::Instance();
  GuestAddress at = space.Allocate(static_cast<std::uint32_t>(code.size()), GuestProtection::kExecuteReadWrite);
  EXPECT_NE(at, 0u);
  std::memcpy(space.HostPointer(at, static_cast<std::uint32_t>(code.size())), code.data(), code.size());
  return at;
}

void PutU32(std::vector<std::uint8_t>& code, std::size_t at, std::uint32_t v) {
  std::memcpy(code.data() + at, &v, 4);
}

bool NativeBackend() { return std::strcmp(EngineCpuBackend(), "native") == 0; }

// Guest code that jumps to 64-bit code placed right behind the jump.
GuestAddress PlaceFarJumpTo64(const std::vector<std::uint8_t>& code64) {
  std::vector<std::uint8_t> code = {0xEA, 0, 0, 0, 0, 0x33, 0x00};  // jmp 0x33:next
  code.insert(code.end(), code64.begin(), code64.end());
  GuestAddress at = PlaceCode(code);
  const std::uint32_t next = at + 7;
  std::memcpy(GuestSpace::Instance().HostPointer(at + 1, 4), &next, 4);
  return at;
}

// The helper processes of this process's engine CPUs.
std::vector<int> HelperProcesses() {
  std::vector<int> helpers;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    int pid;
    while (children >> pid) {
      std::error_code error;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.filename() == "orvex-enginecpu") helpers.push_back(pid);
    }
  }
  return helpers;
}

std::string StatusLine(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key + ":", 0) == 0) {
      std::string value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return {};
}

TEST(EngineCpu, RunsOnTheBackendAskedFor) {
  const char* asked = std::getenv("ORVEX_ENGINE_CPU");
  // Native runs wherever this machine lets it; emulated only when asked.
  EXPECT_STREQ(EngineCpuBackend(), asked && std::strcmp(asked, "emulated") == 0 ? "emulated" : "native");
}

TEST(GuestSpace, AllocationsAreExactZeroedAndBounded) {
  GuestSpace& space = GuestSpace::Instance();
  std::uint64_t before = space.allocated_bytes();
  GuestAddress a = space.Allocate(10, GuestProtection::kReadWrite);
  GuestAddress b = space.Allocate(4096, GuestProtection::kExecuteReadWrite);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(space.BlockSize(a), 10u);
  EXPECT_NE(space.HostPointer(a, 10), nullptr);
  EXPECT_EQ(space.HostPointer(a, 11), nullptr);
  EXPECT_EQ(space.HostPointer(a + 5, 6), nullptr);
  auto* bytes = static_cast<std::uint8_t*>(space.HostPointer(b, 4096));
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0);
  EXPECT_EQ(space.GuestAddressOf(bytes + 100), b + 100);
  EXPECT_EQ(space.allocated_bytes(), before + 4106);
  EXPECT_FALSE(space.Release(a + 1));
  EXPECT_TRUE(space.Release(a));
  EXPECT_FALSE(space.Release(a));
  EXPECT_TRUE(space.Release(b));
  EXPECT_EQ(space.allocated_bytes(), before);
  EXPECT_EQ(space.Allocate(0, GuestProtection::kReadWrite), 0u);
  EXPECT_EQ(space.Allocate(0xFFFFFFFFu, GuestProtection::kReadWrite), 0u);
}

TEST(GuestSpace, ReleasedSpaceIsReusedAndZeroedAgain) {
  GuestSpace& space = GuestSpace::Instance();
  GuestAddress a = space.Allocate(64, GuestProtection::kReadWrite);
  std::memset(space.HostPointer(a, 64), 0xAB, 64);
  ASSERT_TRUE(space.Release(a));
  GuestAddress b = space.Allocate(64, GuestProtection::kReadWrite);
  EXPECT_EQ(a, b);
  auto* bytes = static_cast<std::uint8_t*>(space.HostPointer(b, 64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 0);
  space.Release(b);
}

TEST(GuestSpace, CodeTakesWholePagesApartFromData) {
  GuestSpace& space = GuestSpace::Instance();
  GuestAddress data = space.Allocate(100, GuestProtection::kReadWrite);
  GuestAddress code = space.Allocate(100, GuestProtection::kExecuteReadWrite);
  GuestAddress more = space.Allocate(100, GuestProtection::kReadWrite);
  ASSERT_NE(code, 0u);
  EXPECT_EQ(code % 4096, 0u);
  for (GuestAddress d : {data, more}) EXPECT_NE(d / 4096, code / 4096) << "data on the code's page";
  // Released, the code's page is whole again and taken by code once more.
  ASSERT_TRUE(space.Release(code));
  EXPECT_EQ(space.Allocate(4096, GuestProtection::kExecuteReadWrite), code);
  space.Release(code);
  space.Release(data);
  space.Release(more);
}

TEST(EngineCpu, CdeclCallReturnsEax) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  // mov eax,[esp+4]; sub eax,[esp+8]; ret
  GuestAddress sub = PlaceCode({0x8B, 0x44, 0x24, 0x04, 0x2B, 0x44, 0x24, 0x08, 0xC3});
  std::uint32_t result = 0;
  ASSERT_EQ(cpu->Call(sub, {50, 8}, &result), CallStatus::kOk);
  EXPECT_EQ(result, 42u);
  ASSERT_EQ(cpu->Call(sub, {1, 2}, &result), CallStatus::kOk);
  EXPECT_EQ(result, 0xFFFFFFFFu);
  GuestSpace::Instance().Release(sub);
}

TEST(EngineCpu, GuestCallsHostCallbackWithArguments) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  std::vector<std::uint32_t> seen;
  GuestAddress callback = RegisterHostCallback([&seen](EngineCpu& c) {
    seen = {c.Arg(0), c.Arg(1), c.Arg(2)};
    return c.Arg(0) * 100 + c.Arg(1) * 10 + c.Arg(2);
  });
  ASSERT_NE(callback, 0u);
  // push 3; push 2; push 1; mov eax, callback; call eax; add esp, 12; inc eax; ret
  std::vector<std::uint8_t> code = {0x6A, 0x03, 0x6A, 0x02, 0x6A, 0x01, 0xB8, 0, 0, 0, 0,
                                    0xFF, 0xD0, 0x83, 0xC4, 0x0C, 0x40, 0xC3};
  PutU32(code, 7, callback);
  GuestAddress entry = PlaceCode(code);
  std::uint32_t result = 0;
  ASSERT_EQ(cpu->Call(entry, {}, &result), CallStatus::kOk);
  EXPECT_EQ(result, 124u);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
  GuestSpace::Instance().Release(entry);
}

TEST(EngineCpu, FaultsEndTheCallAndTheCpuStaysUsable) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  cpu->set_budget_ms(300);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
    CallStatus expected;
  } cases[] = {
      {"read of unmapped memory", {0xA1, 0x00, 0x00, 0x00, 0x00, 0xC3}, CallStatus::kFault},
      {"write of unmapped memory", {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC3}, CallStatus::kFault},
      {"jump to nowhere", {0xB8, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xE0}, CallStatus::kFault},
      {"invalid instruction", {0x0F, 0x0B}, CallStatus::kFault},
      {"division by zero", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, CallStatus::kFault},
      {"endless loop", {0xEB, 0xFE}, CallStatus::kBudgetExceeded},
      {"32-bit system call", {0xB8, 0x14, 0x00, 0x00, 0x00, 0xCD, 0x80, 0xC3}, CallStatus::kFault},  // getpid
      {"breakpoint", {0xCC, 0xC3}, CallStatus::kFault},
      {"privileged instruction", {0xF4, 0xC3}, CallStatus::kFault},  // hlt
  };
  GuestAddress ok = PlaceCode({0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 7; ret
  for (const auto& c : cases) {
    GuestAddress entry = PlaceCode(c.code);
    std::uint32_t result = 12345;
    EXPECT_EQ(cpu->Call(entry, {}, &result), c.expected) << c.what << ": " << cpu->fault_text();
    EXPECT_EQ(result, 12345u) << c.what;
    EXPECT_FALSE(cpu->fault_text().empty()) << c.what;
    ASSERT_EQ(cpu->Call(ok, {}, &result), CallStatus::kOk) << "after " << c.what;
    EXPECT_EQ(result, 7u);
    GuestSpace::Instance().Release(entry);
  }
  GuestSpace::Instance().Release(ok);
}

TEST(EngineCpu, ThrowingCallbackIsAFaultNotAnUnwind) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  GuestAddress thrower = RegisterHostCallback([](EngineCpu&) -> std::uint32_t { throw std::runtime_error("no"); });
  std::vector<std::uint8_t> code = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xC3};
  PutU32(code, 1, thrower);
  GuestAddress entry = PlaceCode(code);
  std::uint32_t result = 0;
  EXPECT_EQ(cpu->Call(entry, {}, &result), CallStatus::kFault);
  GuestSpace::Instance().Release(entry);
}

// host -> guest -> callback -> guest (same CPU and another) five levels deep,
// with a fault at the innermost level seen only there.
TEST(EngineCpu, CallsNestThroughCallbacks) {
  auto cpu = EngineCpu::Create();
  auto other = EngineCpu::Create();
  ASSERT_TRUE(cpu && other);
  GuestAddress entry = 0;
  GuestAddress faulting = PlaceCode({0xA1, 0x00, 0x00, 0x00, 0x00, 0xC3});
  CallStatus inner_status = CallStatus::kOk;
  GuestAddress recurse = RegisterHostCallback([&](EngineCpu& c) -> std::uint32_t {
    std::uint32_t n = c.Arg(0);
    if (n == 0) {
      std::uint32_t ignored;
      inner_status = other->Call(faulting, {}, &ignored);
      return 1000;
    }
    EngineCpu& next = (n % 2) ? *other : c;
    std::uint32_t r = 0;
    if (next.Call(entry, {n - 1}, &r) != CallStatus::kOk) return 0xDEAD;
    return r;
  });
  // push ebx; mov ebx,[esp+8]; push ebx; mov eax, recurse; call eax; add esp,4;
  // add eax, ebx; pop ebx; ret   -> f(n) = f(n-1) + n, f(0) = 1000
  std::vector<std::uint8_t> code = {0x53, 0x8B, 0x5C, 0x24, 0x08, 0x53, 0xB8, 0, 0, 0, 0,
                                    0xFF, 0xD0, 0x83, 0xC4, 0x04, 0x01, 0xD8, 0x5B, 0xC3};
  PutU32(code, 7, recurse);
  entry = PlaceCode(code);
  std::uint32_t result = 0;
  ASSERT_EQ(cpu->Call(entry, {5}, &result), CallStatus::kOk) << cpu->fault_text();
  EXPECT_EQ(inner_status, CallStatus::kFault);
  EXPECT_EQ(result, 1000u + 0 + 1 + 2 + 3 + 4 + 5);
  GuestSpace::Instance().Release(entry);
  GuestSpace::Instance().Release(faulting);
}

// Guest code that calls `callback` with no arguments and returns its result.
GuestAddress PlaceCallOf(GuestAddress callback) {
  std::vector<std::uint8_t> code = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xC3};  // mov eax, callback; call eax; ret
  PutU32(code, 1, callback);
  return PlaceCode(code);
}

std::set<std::string> ThreadsOfThisProcess() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Calls with a budget start no thread of their own: the threads alive during
// one call are the threads alive during the next.
TEST(EngineCpu, OneWatchdogServesEveryCall) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  cpu->set_budget_ms(60000);
  std::vector<std::set<std::string>> seen;
  GuestAddress look = RegisterHostCallback([&seen](EngineCpu&) -> std::uint32_t {
    seen.push_back(ThreadsOfThisProcess());
    return 0;
  });
  GuestAddress entry = PlaceCallOf(look);
  std::uint32_t result = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cpu->Call(entry, {}, &result), CallStatus::kOk);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  GuestSpace::Instance().Release(entry);
}

// A budget that runs out stops its own call only: the next call on the CPU,
// started right after, runs to its end.
TEST(EngineCpu, ASpentBudgetLeavesTheNextCallWhole) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  GuestAddress endless = PlaceCode({0xEB, 0xFE});
  // mov ecx, 2000000; l: dec ecx; jnz l; mov eax, 7; ret
  GuestAddress counting =
      PlaceCode({0xB9, 0x80, 0x84, 0x1E, 0x00, 0x49, 0x75, 0xFD, 0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  for (int i = 0; i < 20; ++i) {
    std::uint32_t result = 0;
    cpu->set_budget_ms(1);
    EXPECT_EQ(cpu->Call(endless, {}, &result), CallStatus::kBudgetExceeded) << cpu->fault_text();
    EXPECT_EQ(cpu->fault_text(), "budget exceeded");
    cpu->set_budget_ms(60000);
    ASSERT_EQ(cpu->Call(counting, {}, &result), CallStatus::kOk) << i << ": " << cpu->fault_text();
    EXPECT_EQ(result, 7u);
  }
  GuestSpace::Instance().Release(endless);
  GuestSpace::Instance().Release(counting);
}

// Two CPUs on two threads: a short budget armed while a long one is waited
// for ends its own call in time and leaves the other call alone.
TEST(EngineCpu, EachCpuKeepsItsOwnBudget) {
  auto patient = EngineCpu::Create();
  auto hasty = EngineCpu::Create();
  ASSERT_TRUE(patient && hasty);
  patient->set_budget_ms(60000);
  hasty->set_budget_ms(50);
  GuestAddress endless = PlaceCode({0xEB, 0xFE});
  CallStatus hasty_status = CallStatus::kOk;
  GuestAddress wait_for_hasty = RegisterHostCallback([&](EngineCpu&) -> std::uint32_t {
    std::thread other([&] {
      std::uint32_t ignored;
      hasty_status = hasty->Call(endless, {}, &ignored);
    });
    other.join();
    return 42;
  });
  GuestAddress entry = PlaceCallOf(wait_for_hasty);
  std::uint32_t result = 0;
  EXPECT_EQ(patient->Call(entry, {}, &result), CallStatus::kOk) << patient->fault_text();
  EXPECT_EQ(result, 42u);
  EXPECT_EQ(hasty_status, CallStatus::kBudgetExceeded);
  GuestSpace::Instance().Release(entry);
  GuestSpace::Instance().Release(endless);
}

// The budget of the outermost call covers the calls nested in it.
TEST(EngineCpu, ANestedRunawayEndsOnTheOuterBudget) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  cpu->set_budget_ms(100);
  GuestAddress endless = PlaceCode({0xEB, 0xFE});
  CallStatus inner = CallStatus::kOk;
  GuestAddress nest = RegisterHostCallback([&](EngineCpu& c) -> std::uint32_t {
    std::uint32_t ignored;
    inner = c.Call(endless, {}, &ignored);
    return 0;
  });
  GuestAddress entry = PlaceCallOf(nest);
  std::uint32_t result = 0;
  cpu->Call(entry, {}, &result);
  EXPECT_EQ(inner, CallStatus::kBudgetExceeded);
  GuestSpace::Instance().Release(entry);
  GuestSpace::Instance().Release(endless);
}

// Code that leaves 32-bit mode can still reach nothing of this process:
// a system call ends it, and a write aimed at this process's memory lands
// nowhere near it.
TEST(EngineCpu, SixtyFourBitCodeReachesNothingOutsideTheGuest) {
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  cpu->set_budget_ms(300);
  static std::uint32_t canary = 0x12345678;
  const auto address = reinterpret_cast<std::uint64_t>(&canary);
  std::vector<std::uint8_t> write = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0,  // mov rax, &canary
                                     0xC7, 0x00, 0x41, 0x41, 0x41, 0x41,  // mov dword [rax], 0x41414141
                                     0xEB, 0xFE};                         // jmp $
  std::memcpy(write.data() + 2, &address, 8);
  const std::vector<std::uint8_t> syscall = {0xB8, 0x27, 0x00, 0x00, 0x00, 0x0F, 0x05, 0xEB, 0xFE};  // getpid
  GuestAddress ok = PlaceCode({0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  for (const auto& code64 : {syscall, write}) {
    GuestAddress entry = PlaceFarJumpTo64(code64);
    std::uint32_t result = 0;
    const CallStatus status = cpu->Call(entry, {}, &result);
    EXPECT_TRUE(status == CallStatus::kFault || status == CallStatus::kBudgetExceeded) << cpu->fault_text();
    EXPECT_EQ(canary, 0x12345678u);
    ASSERT_EQ(cpu->Call(ok, {}, &result), CallStatus::kOk) << cpu->fault_text();
    EXPECT_EQ(result, 7u);
    GuestSpace::Instance().Release(entry);
  }
  GuestSpace::Instance().Release(ok);
}

// The helper runs under seccomp with no file open, and a system call of
// guest code is named as such.
TEST(EngineCpu, TheNativeHelperHoldsNothingAndMayCallNothing) {
  if (!NativeBackend()) GTEST_SKIP() << "the emulated CPU has no helper";
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  std::vector<int> helpers_before = HelperProcesses();
  GuestAddress ok = PlaceCode({0xB8, 0x07, 0x00, 0x00, 0x00, 0xC3});
  std::uint32_t result = 0;
  ASSERT_EQ(cpu->Call(ok, {}, &result), CallStatus::kOk);
  std::vector<int> helpers = HelperProcesses();
  ASSERT_GT(helpers.size(), helpers_before.size());
  for (int pid : helpers) {
    EXPECT_EQ(StatusLine(pid, "Seccomp"), "2") << pid;
    EXPECT_EQ(StatusLine(pid, "NoNewPrivs"), "1") << pid;
    std::size_t descriptors = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      ++descriptors;
    EXPECT_EQ(descriptors, 0u) << pid;
  }
  GuestAddress call = PlaceCode({0xB8, 0x14, 0x00, 0x00, 0x00, 0xCD, 0x80, 0xC3});
  EXPECT_EQ(cpu->Call(call, {}, &result), CallStatus::kFault);
  EXPECT_EQ(cpu->fault_text(), "engine code made a system call");
  GuestSpace::Instance().Release(call);
  GuestSpace::Instance().Release(ok);
}

// A helper that dies, between calls or inside one, is replaced; the call it
// was running fails, the next one runs over the same guest memory.
TEST(EngineCpu, AHelperThatDiesIsReplaced) {
  if (!NativeBackend()) GTEST_SKIP() << "the emulated CPU has no helper";
  auto cpu = EngineCpu::Create();
  ASSERT_TRUE(cpu);
  GuestAddress counter = GuestSpace::Instance().Allocate(4, GuestProtection::kReadWrite);
  // inc dword [counter]; mov eax, [counter]; ret
  std::vector<std::uint8_t> bump = {0xFF, 0x05, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0xC3};
  PutU32(bump, 2, counter);
  PutU32(bump, 7, counter);
  GuestAddress entry = PlaceCode(bump);
  std::uint32_t result = 0;
  ASSERT_EQ(cpu->Call(entry, {}, &result), CallStatus::kOk);
  EXPECT_EQ(result, 1u);
  for (int pid : HelperProcesses()) kill(pid, SIGKILL);
  ASSERT_EQ(cpu->Call(entry, {}, &result), CallStatus::kOk) << cpu->fault_text();
  EXPECT_EQ(result, 2u);

  // Killed inside a callback: the guest resumes on a new helper.
  GuestAddress killer = RegisterHostCallback([](EngineCpu&) -> std::uint32_t {
    for (int pid : HelperProcesses()) kill(pid, SIGKILL);
    return 5;
  });
  GuestAddress resumed = PlaceCallOf(killer);
  ASSERT_EQ(cpu->Call(resumed, {}, &result), CallStatus::kOk) << cpu->fault_text();
  EXPECT_EQ(result, 5u);
  // Killed while guest code runs: that call fails.
  GuestAddress endless = PlaceCode({0xEB, 0xFE});
  std::thread kill_soon([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int pid : HelperProcesses()) kill(pid, SIGKILL);
  });
  EXPECT_EQ(cpu->Call(endless, {}, &result), CallStatus::kFault);
  kill_soon.join();
  EXPECT_EQ(cpu->fault_text(), "the engine helper was ended by signal 9");
  ASSERT_EQ(cpu->Call(entry, {}, &result), CallStatus::kOk) << cpu->fault_text();
  EXPECT_EQ(result, 3u);
  GuestSpace::Instance().Release(resumed);
  GuestSpace::Instance().Release(endless);
  GuestSpace::Instance().Release(entry);
  GuestSpace::Instance().Release(counter);
}

}  // namespace
}  // namespace orvex::enginecpu
