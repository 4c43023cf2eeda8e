/*
 * Exercises the boundary between the host and guest engine modules: the byte layout of the blocks
 * they share, the binding and unbinding of both kinds of module, calls into a module, and the
 * callbacks a module makes into the host. FakeEngine plays the guest side and records the commands
 * and entry calls it receives; a test binds a record, drives it and compares those recordings with
 * the record and the shared block. A record must be bound before commands or callbacks run on its
 * cpu, and unbound afterwards. The guest space is a single shared instance, so what one test
 * leaves in it is there for the next.
 */
#include "scanner/engine/binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/paths.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/scanner/fake_engine.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// Packed fields are compared by value: a reference to one may be misaligned.
template <typename T>
T Val(T value) {
  return value;
}

using enginecpu::CallStatus;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using testing::FakeEngine;
using testing::GuestLoad32;
using testing::GuestStore32;

// The interface block as bytes: each field the host writes or reads lands
// at the offset the engines expect.
TEST(EngineInterfaceLayout, FieldsReadBackAtTheirOffsets) {
  // One field of the block: where it starts, how many bytes it takes, and a setter that narrows
  // the 32-bit pattern to the width of the field.
  struct Case {
    std::uint32_t offset;
    std::uint32_t width;
    std::function<void(EngineInterface&, std::uint32_t)> set;
  };
  // Arrays are pinned by a later element, which fixes the element size too: callbacks[12] must be
  // at 159 + 12 * 4 = 207, and location[2] at 39 puts the start of that array at 31.
  const Case cases[] = {
      {0, 1, [](EngineInterface& b, std::uint32_t v) { b.form = static_cast<std::uint8_t>(v); }},
      {1, 4, [](EngineInterface& b, std::uint32_t v) { b.path = v; }},
      {5, 4, [](EngineInterface& b, std::uint32_t v) { b.extension = v; }},
      {9, 1, [](EngineInterface& b, std::uint32_t v) { b.sector_kind = static_cast<std::uint8_t>(v); }},
      {11, 4, [](EngineInterface& b, std::uint32_t v) { b.sector_buffer = v; }},
      {15, 4, [](EngineInterface& b, std::uint32_t v) { b.drive = v; }},
      {19, 4, [](EngineInterface& b, std::uint32_t v) { b.cylinder = v; }},
      {23, 4, [](EngineInterface& b, std::uint32_t v) { b.head = v; }},
      {27, 4, [](EngineInterface& b, std::uint32_t v) { b.sector = v; }},
      {39, 4, [](EngineInterface& b, std::uint32_t v) { b.location[2] = v; }},
      {51, 1, [](EngineInterface& b, std::uint32_t v) { b.signatures = static_cast<std::uint8_t>(v); }},
      {52, 1, [](EngineInterface& b, std::uint32_t v) { b.heuristics = static_cast<std::uint8_t>(v); }},
      {53, 1, [](EngineInterface& b, std::uint32_t v) { b.runtime_packers = static_cast<std::uint8_t>(v); }},
      {54, 4, [](EngineInterface& b, std::uint32_t v) { b.option_bits = v; }},
      {58, 1, [](EngineInterface& b, std::uint32_t v) { b.call_mode = static_cast<std::uint8_t>(v); }},
      {67, 1, [](EngineInterface& b, std::uint32_t v) { b.result_byte2 = static_cast<std::uint8_t>(v); }},
      {68, 1, [](EngineInterface& b, std::uint32_t v) { b.memory_infected = static_cast<std::uint8_t>(v); }},
      {69, 1, [](EngineInterface& b, std::uint32_t v) { b.result_flags = static_cast<std::uint8_t>(v); }},
      {71, 4, [](EngineInterface& b, std::uint32_t v) { b.name = v; }},
      {75, 4, [](EngineInterface& b, std::uint32_t v) { b.second_name = v; }},
      {79, 4, [](EngineInterface& b, std::uint32_t v) { b.result_word = v; }},
      {84, 1, [](EngineInterface& b, std::uint32_t v) { b.verdict_class = static_cast<std::uint8_t>(v); }},
      {85, 1, [](EngineInterface& b, std::uint32_t v) { b.container = static_cast<std::uint8_t>(v); }},
      {107, 2, [](EngineInterface& b, std::uint32_t v) { b.session_bound = static_cast<std::uint16_t>(v); }},
      {115, 4, [](EngineInterface& b, std::uint32_t v) { b.session = v; }},
      {147, 4, [](EngineInterface& b, std::uint32_t v) { b.scan_entry = v; }},
      {151, 4, [](EngineInterface& b, std::uint32_t v) { b.recovery_entry = v; }},
      {155, 4, [](EngineInterface& b, std::uint32_t v) { b.command_entry = v; }},
      {159, 4, [](EngineInterface& b, std::uint32_t v) { b.callbacks[0] = v; }},
      {207, 4, [](EngineInterface& b, std::uint32_t v) { b.callbacks[12] = v; }},
  };
  for (const Case& c : cases) {
    EngineInterface block;
    // Every byte starts at zero, so whatever differs from zero afterwards, padding included, was
    // written by the setter.
    std::memset(&block, 0, sizeof(block));
    c.set(block, 0x89ABCDEFu);
    std::uint8_t bytes[sizeof(EngineInterface)];
    std::memcpy(bytes, &block, sizeof(bytes));
    // The pattern in little-endian order. A two-byte field such as the one at 107 keeps the low
    // half, so byte 107 is 0xEF, byte 108 is 0xCD and byte 109 must still be 0.
    const std::uint8_t expected[4] = {0xEF, 0xCD, 0xAB, 0x89};
    for (std::uint32_t i = 0; i < sizeof(bytes); ++i) {
      const bool inside = i >= c.offset && i < c.offset + c.width;
      // The whole block is compared and not just the field, so a field that is too wide or
      // overlaps its neighbour fails as well as one that has moved.
      EXPECT_EQ(bytes[i], inside ? expected[i - c.offset] : 0) << "field at " << c.offset << ", byte " << i;
    }
  }
}

// Only the marked bytes are compared here. Numbers are stored low byte first: 0x11223344 at offset
// 4 gives 0x44 in byte 4 and 0x11 in byte 7. The first and last of the sixteen kinds at 16 and 31
// show that they are single bytes without gaps.
TEST(EngineInterfaceLayout, CommandBlocksReadBackAtTheirOffsets) {
  EngineKindChain chain{};
  chain.display_name = 0x11223344u;
  chain.one = 1;
  chain.count = 3;
  chain.kinds[0] = 0xFF;
  chain.kinds[15] = 7;
  chain.last_one = 1;
  std::uint8_t bytes[sizeof(chain)];
  std::memcpy(bytes, &chain, sizeof(bytes));
  EXPECT_EQ(bytes[4], 0x44);
  EXPECT_EQ(bytes[7], 0x11);
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[12], 3);
  EXPECT_EQ(bytes[16], 0xFF);
  EXPECT_EQ(bytes[31], 7);
  EXPECT_EQ(bytes[32], 1);

  EngineAdvancedHeuristics heuristics{{'N', 'C'}, 1, 5};
  std::uint8_t h[8];
  std::memcpy(h, &heuristics, 8);
  // The comparison takes in the zero bytes too: the 1 must start at byte 2 and the 5 at byte 4,
  // with nothing left over in between.
  const std::uint8_t expected_h[8] = {'N', 'C', 1, 0, 5, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(h, expected_h, 8));

  // Each address has four different bytes, so the low byte seen at 4, 8 and 12 tells which field
  // landed there; swapping two address fields would fail.
  EntryBlockHeader header{kArchiveMagic, 1, 0x01020304u, 0x05060708u, 0x090A0B0Cu};
  std::uint8_t e[16];
  std::memcpy(e, &header, 16);
  EXPECT_EQ(e[0], 'A');
  EXPECT_EQ(e[1], 'R');
  EXPECT_EQ(e[2], 1);
  EXPECT_EQ(e[4], 0x04);
  EXPECT_EQ(e[8], 0x08);
  EXPECT_EQ(e[12], 0x0C);
}

// Follows a main engine through its whole life. Its entry receives the strings base from the
// record and returns the address of its interface block, the host fills in the callback table, and
// the initialise command is the only one sent. Unbinding sends the shut-down command and clears
// the cpu.
TEST(BindModule, MainEngineGetsStringsBaseCallbacksAndInitialise) {
  FakeEngine* engine = FakeEngine::Make();
  EngineModule record = engine->Record(0x10203040u);
  ASSERT_EQ(BindModule(&record), 0);
  EXPECT_EQ(engine->strings_seen, 0x10203040u);
  EXPECT_EQ(record.interface_ptr, engine->block);
  ASSERT_NE(record.cpu, nullptr);
  EXPECT_EQ(InterfaceOf(&record), engine->Block());

  GuestAddress expected[kHostCallbackCount];
  ASSERT_TRUE(HostCallbackAddresses(expected));
  // A set drops duplicates, so its size reaches kHostCallbackCount only if no two slots share an
  // address. Comparing the block with the expected table alone would not notice that.
  std::set<GuestAddress> distinct;
  for (std::uint32_t i = 0; i < kHostCallbackCount; ++i) {
    EXPECT_EQ(Val(engine->Block()->callbacks[i]), expected[i]) << "callback " << i + 1;
    EXPECT_NE(expected[i], 0u);
    distinct.insert(expected[i]);
  }
  EXPECT_EQ(distinct.size(), kHostCallbackCount);
  EXPECT_EQ(engine->CommandNumbers(), std::vector<std::uint32_t>({kCmdInitialise}));

  UnbindModule(&record);
  EXPECT_EQ(record.cpu, nullptr);
  EXPECT_EQ(engine->CommandNumbers(), std::vector<std::uint32_t>({kCmdInitialise, kCmdShutDown}));
}

// The tables are compared as raw bytes, four for each callback. As both engines hold equal
// addresses, a callback cannot tell from its address which engine is calling.
TEST(BindModule, EveryEngineInstanceGetsTheSameCallbackTable) {
  FakeEngine* first = FakeEngine::Make();
  FakeEngine* second = FakeEngine::Make();
  EngineModule a = first->Record();
  EngineModule b = second->Record();
  ASSERT_EQ(BindModule(&a), 0);
  ASSERT_EQ(BindModule(&b), 0);
  EXPECT_EQ(0, std::memcmp(first->Block()->callbacks, second->Block()->callbacks, 4 * kHostCallbackCount));
  UnbindModule(&a);
  UnbindModule(&b);
}

// A failed bind must give 4 and leave the record as if it had never been tried: no cpu and no
// interface address that later code could take for a bound module.
TEST(BindModule, MainEngineWithoutAUsableBlockIsNotBound) {
  struct Case {
    const char* what;
    GuestAddress entry;
  };
  const GuestAddress outside = enginecpu::RegisterHostCallback([](enginecpu::EngineCpu&) -> std::uint32_t { return 0x100u; });
  // The returned address is itself inside the space, but only 100 bytes remain behind it, while
  // the callbacks alone reach to byte 211 of the block. Checking just the start address would let
  // this one through.
  const GuestAddress at_end = enginecpu::RegisterHostCallback([](enginecpu::EngineCpu&) -> std::uint32_t {
    return GuestSpace::kGuestBase + GuestSpace::kSpaceSize - 100;  // the block would leave the space
  });
  const Case cases[] = {
      {"entry faults", testing::FaultingGuestCode()},
      {"block outside the space", outside},
      {"block runs off the space", at_end},
  };
  for (const Case& c : cases) {
    EngineModule record{};
    // With the rest of the header zero the entry offset is 0, so the base address is also the
    // address that gets called.
    record.scns_base = c.entry;
    EXPECT_EQ(BindModule(&record), 4) << c.what;
    EXPECT_EQ(record.cpu, nullptr) << c.what;
    EXPECT_EQ(record.interface_ptr, 0u) << c.what;
  }
}

// A module of this kind has a single entry for both jobs: first argument 0 starts it and 1 stops
// it. An entry result of 0 means started; both 1 and 0xFFFFFFFF make the bind fail with 4.
TEST(BindModule, EntryBlockModuleIsStartedAndStopped) {
  struct Case {
    std::uint32_t entry_result;
    int bound;
  };
  const Case cases[] = {{0, 0}, {1, 4}, {0xFFFFFFFFu, 4}};
  for (const Case& c : cases) {
    FakeEngine* module = FakeEngine::MakeEntryBlock();
    module->entry_result = c.entry_result;
    // Must be set before the bind, which carries the value into the record. It is not a real
    // block: binding takes the address over unchanged and leaves checking it to
    // CompleteEntryBlock.
    module->entry_block = 0x2468ACE0u;
    EngineModule record = module->Record(0, true);
    ASSERT_EQ(BindModule(&record), c.bound) << c.entry_result;
    // Also holds for the refused cases: a module that reported failure on start is not called a
    // second time to stop it.
    ASSERT_EQ(module->entry_calls.size(), 1u);
    EXPECT_EQ(std::get<0>(module->entry_calls[0]), 0u);
    EXPECT_EQ(std::get<1>(module->entry_calls[0]), 0u);
    EXPECT_NE(std::get<2>(module->entry_calls[0]), 0u);
    if (c.bound != 0) {
      EXPECT_EQ(record.cpu, nullptr);
      continue;
    }
    EXPECT_EQ(record.entry_block, 0x2468ACE0u);
    EXPECT_EQ(record.interface_ptr, 0u);  // until the block is completed
    UnbindModule(&record);
    ASSERT_EQ(module->entry_calls.size(), 2u);
    EXPECT_EQ(module->entry_calls[1], std::make_tuple(1u, 0u, 0u));
    EXPECT_EQ(record.cpu, nullptr);
  }
}

TEST(BindModule, EntryPointOfAnEntryBlockModuleIsAtTheEntryOffset) {
  FakeEngine* module = FakeEngine::MakeEntryBlock();
  EngineModule record = module->Record(0, true);
  // The base is moved back by 0x40 and the offset set to 0x40, so their sum is the real entry
  // again. Ignoring the offset would call an address 0x40 bytes too low, and the entry call would
  // not be recorded.
  record.scns_base = module->entry - 0x40;
  record.header.entry_offset = 0x40;
  ASSERT_EQ(BindModule(&record), 0);
  EXPECT_EQ(module->entry_calls.size(), 1u);
  UnbindModule(&record);
}

// The version has to be exactly 1, as 0 and 2 are both refused, and the magic has to be the one
// the caller asked for, even if it is another known one. A refusal returns 1 and changes neither
// the block nor the interface address.
TEST(CompleteEntryBlock, MagicAndVersionMustMatch) {
  struct Case {
    std::uint16_t magic;
    std::uint16_t version;
    std::uint16_t wanted;
    int result;
  };
  const Case cases[] = {
      {kArchiveMagic, 1, kArchiveMagic, 0},
      {kArchiveMagic, 2, kArchiveMagic, 1},
      {kRelayMagic, 1, kArchiveMagic, 1},
      {kRelayMagic, 1, kRelayMagic, 0},
      {kRelayMagic, 0, kRelayMagic, 1},
  };
  for (const Case& c : cases) {
    // A fresh block for each case. host_callback is not set here, yet a refused case expects it to
    // read 0, so the test relies on Allocate handing out zeroed memory.
    const GuestAddress block = GuestSpace::Instance().Allocate(sizeof(EntryBlockHeader), GuestProtection::kReadWrite);
    auto* header = static_cast<EntryBlockHeader*>(GuestSpace::Instance().HostPointer(block, 16));
    header->magic = c.magic;
    header->version = c.version;
    EngineModule record{};
    record.header.flags = kModuleFlagEntryBlock;
    record.entry_block = block;
    EXPECT_EQ(CompleteEntryBlock(&record, c.wanted, 0x13572468u), c.result) << c.magic << " v" << c.version;
    if (c.result == 0) {
      EXPECT_EQ(Val(header->host_callback), 0x13572468u);
      EXPECT_EQ(record.interface_ptr, block);
      // EntryBlockOf gives the host's view of the same memory, so it must equal the pointer the
      // test obtained for itself.
      EXPECT_EQ(EntryBlockOf(&record), header);
    } else {
      EXPECT_EQ(Val(header->host_callback), 0u);
      EXPECT_EQ(record.interface_ptr, 0u);
    }
    GuestSpace::Instance().Release(block);
  }
  EngineModule outside{};
  outside.header.flags = kModuleFlagEntryBlock;
  // An address outside the space is refused with the same 1 as a wrong magic, so a caller cannot
  // tell the two apart by the result.
  outside.entry_block = 0x20;
  EXPECT_EQ(CompleteEntryBlock(&outside, kArchiveMagic, 1), 1);
}

// The call goes to the address held in the block and not to the entry used for binding, so the
// order matters: the bind learns the block, CompleteEntryBlock accepts it, and only then can
// EntryBlockCall reach module_entry.
TEST(EntryBlockCall, CallsTheModuleEntryOfTheBlock) {
  FakeEngine* module = FakeEngine::MakeEntryBlock();
  const GuestAddress block = GuestSpace::Instance().Allocate(sizeof(EntryBlockHeader), GuestProtection::kReadWrite);
  auto* header = static_cast<EntryBlockHeader*>(GuestSpace::Instance().HostPointer(block, 16));
  header->magic = kArchiveMagic;
  header->version = 1;
  std::uint32_t seen_command = 0, seen_argument = 0;
  // The lambda holds references to the two locals above, so this address may be called only while
  // the test is running.
  header->module_entry = enginecpu::RegisterHostCallback([&](enginecpu::EngineCpu& cpu) {
    seen_command = cpu.Arg(0);
    seen_argument = cpu.Arg(1);
    return 1u;
  });
  module->entry_block = block;
  EngineModule record = module->Record(0, true);
  ASSERT_EQ(BindModule(&record), 0);
  ASSERT_EQ(CompleteEntryBlock(&record, kArchiveMagic, 0x999), 0);
  EXPECT_EQ(EntryBlockCall(&record, 7, 0x4242), 1);
  EXPECT_EQ(seen_command, 7u);
  EXPECT_EQ(seen_argument, 0x4242u);
  // module_entry is read from the block at each call, so changing it takes effect without binding
  // again. A fault inside the module comes back as -1 instead of ending the host.
  header->module_entry = testing::FaultingGuestCode();
  EXPECT_EQ(EntryBlockCall(&record, 7, 0), -1);
  UnbindModule(&record);
}

// A guest result of 0xFFFFFFFF reads as -1 when signed, the same value that reports a fault or a
// record without a cpu. Callers therefore cannot tell a command the engine refused from one that
// never finished.
TEST(EngineCommand, GivesTheGuestsResultAndMinusOneOnAFault) {
  FakeEngine* engine = FakeEngine::Make();
  engine->on_command = [](enginecpu::EngineCpu&, const testing::CommandCall& call) {
    return call.command == 4 ? 100u : 0xFFFFFFFFu;
  };
  EngineModule record = engine->Record();
  ASSERT_EQ(BindModule(&record), 0);
  EXPECT_EQ(EngineCommand(&record, 4, 0x10, 0x20), 100);
  EXPECT_EQ(engine->commands.back().in, 0x10u);
  EXPECT_EQ(engine->commands.back().out, 0x20u);
  EXPECT_EQ(EngineCommand(&record, 3, 0, 0), -1);
  // The good entry is kept and put back before UnbindModule, because unbinding sends the engine
  // one more command, the shut-down.
  const GuestAddress good = engine->Block()->command_entry;
  engine->Block()->command_entry = testing::FaultingGuestCode();
  EXPECT_EQ(EngineCommand(&record, 4, 0, 0), -1);
  engine->Block()->command_entry = good;
  UnbindModule(&record);
  EngineModule unbound{};
  EXPECT_EQ(EngineCommand(&unbound, 4, 0, 0), -1);
}

// The callbacks as a hostile engine would call them: every pointer outside
// the space, or a text without an end inside it, is refused before use.
class HostCallbackTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    session_ = std::make_unique<ScanSession>();
    // Has to come before InitSessionState, whose work it would otherwise wipe out. It also clears
    // any default member values, so the state starts from plain zero bytes.
    std::memset(static_cast<void*>(session_.get()), 0, sizeof(ScanSession));
    InitSessionState(session_.get());
    // Guest code gets this 32-bit number in place of a host pointer. It is the first argument of
    // the callbacks called below, and one that names no session is refused.
    token_ = SessionToken(session_.get());
    engine_ = FakeEngine::Make();
    record_ = engine_->Record();
    ASSERT_EQ(BindModule(&record_), 0);
  }
  // The engine is unbound while its session still exists, and the token is forgotten before
  // session_ is destroyed, so that it cannot lead to a dead object in a later test.
  void TearDown() override {
    UnbindModule(&record_);
    ForgetSessionToken(session_.get());
    RootedTest::TearDown();
  }
  // The index counts from 0. As used below: 0 open, 1 open read-write, 2 close, 3 size, 4 read, 5
  // write, 6 sectors, 8 clear attributes, 9 set attributes, 10 allocate, 11 free, 12 repair
  // request.
  std::uint32_t Call(std::uint32_t index, std::initializer_list<std::uint32_t> args) {
    return engine_->CallHost(*record_.cpu, index, args);
  }
  // Callbacks take Windows paths, so the Linux path is converted first. The text is a new guest
  // block that the caller has to give back with FreeGuestBlock.
  GuestAddress GuestPath(const std::string& linux_path) {
    return NewGuestText(win::LinuxToWindowsPath(linux_path).c_str());
  }

  std::unique_ptr<ScanSession> session_;
  std::uint32_t token_ = 0;
  FakeEngine* engine_ = nullptr;
  EngineModule record_{};
};

TEST_F(HostCallbackTest, PointersOutsideTheSpaceAreRefused) {
  GuestSpace& space = GuestSpace::Instance();
  // A path whose last character is the last of the space, without an end.
  const GuestAddress end = GuestSpace::kGuestBase + GuestSpace::kSpaceSize;
  // Four bytes are room for exactly two char16_t, which leaves none for a terminator. Looking for
  // the end of the text must stop at the edge of the space.
  auto* tail = static_cast<char16_t*>(space.RawPointer(end - 4, 4));
  tail[0] = u'A';
  tail[1] = u'B';
  const GuestAddress unterminated = end - 4;
  const GuestAddress buffer = space.Allocate(64, GuestProtection::kReadWrite);
  struct Case {
    const char* what;
    std::uint32_t index;
    std::vector<std::uint32_t> args;
  };
  // The buffer cases fail on their sums: 16 bytes at end - 8 run 8 bytes over, and one 512-byte
  // sector does not fit in the last 256. A count of 0x00800000 sectors times 512 is 0x100000000,
  // which wraps to 0 in 32 bits and would make the buffer look large enough.
  const Case cases[] = {
      {"open, path 0", 0, {token_, 0}},
      {"open, path below the space", 0, {token_, 0x1000}},
      {"open, path without an end", 0, {token_, unterminated}},
      {"open read-write, path without an end", 1, {token_, unterminated}},
      {"open, unknown session", 0, {0x7FFFFFF0u, buffer}},
      {"read, buffer below the space", 4, {token_, 1, 0x1000, 16, 0}},
      {"read, buffer running off the space", 4, {token_, 1, end - 8, 16, 0}},
      {"write, buffer running off the space", 5, {token_, 1, end - 8, 16, 0}},
      {"read, unknown handle", 4, {token_, 0x777, buffer, 16, 0}},
      {"size, unknown handle", 3, {token_, 0x777}},
      {"sectors, buffer too small", 6, {token_, 0x80, 0, 0, 1, 1, end - 256}},
      {"sectors, count overflows", 6, {token_, 0x80, 0, 0, 1, 0x00800000u, buffer}},
      {"clear attributes, path without an end", 8, {token_, unterminated}},
      {"set attributes, path 0", 9, {token_, 0, 0}},
  };
  for (const Case& c : cases) {
    // The preset value shows up if a callback leaves the result alone. Calling through the cpu
    // instead of the Call helper gives the status as well: a refusal must be an ordinary return
    // with 0xFFFFFFFF and not a guest fault.
    std::uint32_t result = 0xDEADBEEF;
    ASSERT_EQ(record_.cpu->Call(engine_->Block()->callbacks[c.index], c.args.data(), c.args.size(), &result),
              CallStatus::kOk)
        << c.what;
    EXPECT_EQ(result, 0xFFFFFFFFu) << c.what;
  }
  // The end of the space is not an allocated block that could be released, so the two characters
  // are cleared by hand for the tests that follow.
  tail[0] = tail[1] = 0;
  space.Release(buffer);
}

TEST_F(HostCallbackTest, AllocGivesGuestMemoryAndFreeReleasesOnlyThat) {
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress block = Call(10, {token_, 100});
  ASSERT_NE(block, 0u);
  EXPECT_EQ(space.BlockSize(block), 100u);
  EXPECT_NE(space.HostPointer(block, 100), nullptr);
  // Zero is the answer for a failed allocation, as the oversized request at the end shows, so an
  // empty block still needs an address of its own.
  const GuestAddress empty = Call(10, {token_, 0});
  EXPECT_NE(empty, 0u);

  // A host record in the space is not the engine's to free.
  ObjectRecord* object = NewObjectRecord();
  const GuestAddress object_address = GuestAddressOf(object);
  // Free answers 0 even when it declines to release the block, so only the unchanged block size
  // shows that the record survived.
  EXPECT_EQ(Call(11, {token_, object_address}), 0u);
  EXPECT_EQ(space.BlockSize(object_address), sizeof(ObjectRecord));
  FreeObjectRecord(object);

  EXPECT_EQ(Call(11, {token_, block}), 0u);
  EXPECT_EQ(space.BlockSize(block), 0u);
  EXPECT_EQ(Call(11, {token_, block}), 0u);  // twice is harmless
  EXPECT_EQ(Call(11, {token_, empty}), 0u);
  EXPECT_EQ(Call(10, {token_, 0xFFFFFFF0u}), 0u);
}

// Blocks are tracked by the module that allocated them. Both engines use the same session token
// here, so ownership cannot hang on the session: unbinding the first engine drops its 64 bytes and
// leaves those of the second.
TEST_F(HostCallbackTest, WhatTheEngineLeavesAllocatedGoesWithIt) {
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress kept = Call(10, {token_, 64});
  ASSERT_NE(kept, 0u);
  // Another module's block outlives this one's unbinding.
  FakeEngine* other = FakeEngine::Make();
  EngineModule other_record = other->Record();
  ASSERT_EQ(BindModule(&other_record), 0);
  const GuestAddress others = other->CallHost(*other_record.cpu, 10, {token_, 64});
  ASSERT_NE(others, 0u);
  UnbindModule(&record_);
  EXPECT_EQ(space.BlockSize(kept), 0u);
  EXPECT_EQ(space.BlockSize(others), 64u);
  UnbindModule(&other_record);
  EXPECT_EQ(space.BlockSize(others), 0u);
  ASSERT_EQ(BindModule(&record_), 0);  // for TearDown
}

TEST_F(HostCallbackTest, RepairRequestsGoToTheInstalledHandler) {
  // Without a handler the request fails; the same arguments succeed once one is installed.
  EXPECT_EQ(Call(12, {token_, 1001, 2, 3}), 0xFFFFFFFFu);
  // The handler lambda has no captures, so it can hand its arguments back only through static
  // variables.
  static ScanSession* seen_session;
  static std::uint32_t seen[3];
  SetRepairSystemHandler([](ScanSession* session, std::uint32_t code, std::uint32_t argument,
                            GuestAddress out) -> std::int32_t {
    seen_session = session;
    seen[0] = code;
    seen[1] = argument;
    seen[2] = out;
    return 0;
  });
  EXPECT_EQ(Call(12, {token_, 1001, 2, 3}), 0u);
  // The handler receives the session itself: the token has already been resolved by the time it
  // runs.
  EXPECT_EQ(seen_session, session_.get());
  EXPECT_EQ(seen[0], 1001u);
  EXPECT_EQ(seen[1], 2u);
  EXPECT_EQ(seen[2], 3u);
  // The handler is set without naming a session, so it would stay in force for later tests if it
  // were not removed here.
  SetRepairSystemHandler(nullptr);
}

TEST_F(HostCallbackTest, FilesAreReadAndWrittenThroughTheSessionsHandles) {
  const std::string file = Path("sample.bin");
  ASSERT_TRUE(testing::WriteFileBytes(file, "0123456789abcdef"));
  const GuestAddress path = GuestPath(file);
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress buffer = space.Allocate(16, GuestProtection::kReadWrite);
  // The host's view of the guest buffer: what a read callback stores there shows up here, and what
  // the test puts here is what a write callback sends.
  auto* bytes = static_cast<char*>(space.HostPointer(buffer, 16));

  const std::uint32_t handle = Call(0, {token_, path});
  ASSERT_NE(handle, 0xFFFFFFFFu);
  EXPECT_EQ(session_->last_open, kOpenStatusOpened);
  EXPECT_EQ(Call(3, {token_, handle}), 16u);
  // The last two arguments are count and offset. The ten digits fill offsets 0 to 9, so four bytes
  // from offset 10 are "abcd".
  EXPECT_EQ(Call(4, {token_, handle, buffer, 4, 10}), 4u);
  EXPECT_EQ(std::string(bytes, 4), "abcd");
  EXPECT_EQ(Call(2, {token_, handle}), 0u);
  EXPECT_EQ(Call(3, {token_, handle}), 0xFFFFFFFFu);  // closed

  const std::uint32_t writable = Call(1, {token_, path});
  ASSERT_NE(writable, 0xFFFFFFFFu);
  std::memcpy(bytes, "XY", 2);
  EXPECT_EQ(Call(5, {token_, writable, buffer, 2, 0}), 2u);
  // A write of no bytes at offset 8 ends the file there. After "XY" has replaced the first two of
  // the 16 bytes, "XY234567" remains.
  EXPECT_EQ(Call(5, {token_, writable, buffer, 0, 8}), 0u);  // count 0 cuts
  EXPECT_EQ(Call(2, {token_, writable}), 0u);
  EXPECT_EQ(testing::ReadFileBytes(file), "XY234567");

  const GuestAddress missing = GuestPath(Path("missing.bin"));
  EXPECT_EQ(Call(0, {token_, missing}), 0xFFFFFFFFu);
  // The callback result only says that the open failed; last_open in the session is where the host
  // keeps the status of the attempt.
  EXPECT_NE(session_->last_open, kOpenStatusOpened);

  EXPECT_EQ(Call(9, {token_, path, win::FILE_ATTRIBUTE_READONLY}), 0u);
  // Clearing returns the attributes the file had before, which confirms that the read-only flag
  // from the line above arrived.
  EXPECT_EQ(Call(8, {token_, path}), static_cast<std::uint32_t>(win::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Call(8, {token_, missing}), 0xFFFFFFFFu);
  FreeGuestBlock(path);
  FreeGuestBlock(missing);
  space.Release(buffer);
}

}  // namespace
}  // namespace orvex
