#include "platform/enginecpu/engine_cpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace orvex::enginecpu
