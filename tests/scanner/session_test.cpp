/*
 * Tests how a scan session binds an engine, describes an object to it, runs the scan and brings
 * the results back. The first part uses a fake engine whose answers are set per test through
 * on_command and on_scan, so each step can be made to fail or to return chosen values. The second
 * part opens engine module files and reads a probe to see what the engine received. Engine data
 * lives in the guest space and is named by 32-bit guest addresses, which the tests turn into host
 * pointers before touching it. A session has to be bound or opened before it scans, and closed
 * afterwards.
 */
#include "scanner/engine/engine_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "scanner/engine/module_file.h"
#include "tools/patch_maker.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/object_record.h"
#include "outside/engines/engine_abi.h"
#include "outside/engines/samples.h"
#include "tests/scanner/engine_file_session.h"
#include "tests/scanner/fake_engine.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

// Packed fields are compared by value: a reference to one may be misaligned.
template <typename T>
T Val(T value) {
  return value;
}

using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using testing::CommandCall;
using testing::FakeEngine;
using testing::GuestLoad32;
using testing::GuestStore32;

// The fake engine's answer for a failed command; 0 means that the command was carried out.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

// Returns a guest address that an engine structure can hold. The copy includes the terminator, and
// the tests do not release it, so it stays valid for as long as an engine block refers to it.
GuestAddress GuestAnsi(const char* text) {
  const std::uint32_t size = static_cast<std::uint32_t>(std::strlen(text) + 1);
  const GuestAddress at = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
  std::memcpy(GuestSpace::Instance().HostPointer(at, size), text, size);
  return at;
}

using testing::NewSession;

// A session bound to a fake engine the way OpenEngineSession binds one.
class FakeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = NewSession();
    engine_ = FakeEngine::Make();
    engine_->on_command = [this](EngineCpu& cpu, const CommandCall& call) { return Answer(cpu, call); };
    // The record has to be in the session before BindModule works on it, and the session token is
    // written to the engine's block after InitSessionState. The block takes a token because its
    // field has 32 bits; SessionFromToken leads back to the host object.
    session_->engine = engine_->Record();
    ASSERT_EQ(BindModule(&session_->engine), 0);
    InitSessionState(session_.get());
    block()->session_bound = 1;
    block()->session = SessionToken(session_.get());
    // Drops the commands recorded while binding, so Commands() starts with the first one a test
    // causes.
    engine_->commands.clear();
  }
  void TearDown() override {
    for (ObjectRecord* object : objects_) {
      // The sample goes first because its address is kept in the record freed on the next line.
      // Objects are released before the session they were scanned with is closed.
      FreeGuestBlock(object->sample);
      FreeObjectRecord(object);
    }
    CloseEngineSession(session_.get());
  }

  EngineInterface* block() const { return engine_->Block(); }

  // The fake engine's answers, set per test.
  std::uint32_t Answer(EngineCpu&, const CommandCall& call) {
    switch (call.command) {
      case kCmdKindChain:
        // Copied during the call, so that a test can still look at the contents after
        // EngineScanObject has returned.
        std::memcpy(&chain_seen_, GuestSpace::Instance().HostPointer(call.in, sizeof(chain_seen_)),
                    sizeof(chain_seen_));
        return 0;
      case kCmdScanMemory:
        if (!memory_ok_) return kFailed;
        std::memcpy(&memory_seen_, GuestSpace::Instance().HostPointer(call.in, sizeof(memory_seen_)),
                    sizeof(memory_seen_));
        // The verdict travels in the interface block. The command's own answer just says whether
        // the block of memory could be scanned at all.
        block()->memory_infected = memory_verdict_;
        return 0;
      case kCmdSampleSize:
        if (!sample_size_ok_) return kFailed;
        // The size is asked for first and the data in a second command. The data answer writes
        // sample_.size() bytes, so sample_ must not change between the two.
        GuestStore32(call.out, static_cast<std::uint32_t>(sample_.size()));
        return 0;
      case kCmdSampleData:
        if (!sample_data_ok_) return kFailed;
        std::memcpy(GuestSpace::Instance().HostPointer(call.out, static_cast<std::uint32_t>(sample_.size())),
                    sample_.data(), sample_.size());
        return 0;
      case kCmdContainerType: {
        if (!container_ok_) return kFailed;
        auto* type = static_cast<EngineContainerType*>(GuestSpace::Instance().HostPointer(call.out, 8));
        // The answer is two 32-bit words, 8 bytes in all: the type bits, and a second word that is
        // handed on to the object.
        type->type_bits = container_bits_;
        type->second_word = container_word_;
        return 0;
      }
      case kCmdContainerName:
        // For this command `in` is the type bit itself, not a guest address, and the answer is the
        // guest address of the name. A bit without a name fails the command.
        for (const auto& [bit, name] : type_names_) {
          if (bit == call.in) {
            GuestStore32(call.out, name);
            return 0;
          }
        }
        return kFailed;
      default:
        return kFailed;
    }
  }

  // The fixture keeps the record and frees it in TearDown. Parents are linked by guest address,
  // like other references inside these records. Path and display name share one text, so tests can
  // compare either with path_.
  ObjectRecord* NewObject(std::int32_t kind, ObjectRecord* parent = nullptr) {
    ObjectRecord* object = NewObjectRecord();
    object->session = session_->engine_token;
    object->kind = kind;
    object->result_index = -1;
    object->parent = GuestAddressOf(parent);
    object->path = path_;
    object->display_name = path_;
    // Eight bytes are the three UTF-16 letters and their terminator.
    std::memcpy(object->extension, u"EXE", 8);
    objects_.push_back(object);
    return object;
  }

  std::vector<std::uint32_t> Commands() const { return engine_->CommandNumbers(); }

  std::unique_ptr<ScanSession> session_;
  FakeEngine* engine_ = nullptr;
  std::vector<ObjectRecord*> objects_;
  GuestAddress path_ = NewGuestText(u"C:\\samples\\file.exe");

  EngineKindChain chain_seen_{};
  EngineMemoryBlock memory_seen_{};
  bool memory_ok_ = true;
  std::uint8_t memory_verdict_ = 0;
  // Empty unless a test fills it, so by default the size command answers 0 and objects get no
  // sample.
  std::vector<std::uint8_t> sample_;
  bool sample_size_ok_ = true;
  bool sample_data_ok_ = true;
  bool container_ok_ = true;
  std::uint32_t container_bits_ = 0;
  std::uint32_t container_word_ = 0;
  std::vector<std::pair<std::uint32_t, GuestAddress>> type_names_;
};

TEST_F(FakeSessionTest, KindChainGoesUpTheParentsAtMostSixteen) {
  ObjectRecord* root = NewObject(kKindRuntimePacker);
  ObjectRecord* middle = NewObject(kKindArchive, root);
  ObjectRecord* leaf = NewObject(kKindUnknown, middle);
  EngineScanObject(leaf, 0);
  EXPECT_EQ(Commands().front(), kCmdKindChain);
  EXPECT_EQ(Val(chain_seen_.zero), 0u);
  EXPECT_EQ(Val(chain_seen_.display_name), path_);
  EXPECT_EQ(Val(chain_seen_.one), 1);
  EXPECT_EQ(Val(chain_seen_.count), 3u);
  // The chain starts at the scanned object and goes up to the root. Kinds are stored as single
  // bytes, which is why the unknown kind shows up as 0xFF.
  EXPECT_EQ(Val(chain_seen_.kinds[0]), 0xFF);
  EXPECT_EQ(Val(chain_seen_.kinds[1]), kKindArchive);
  EXPECT_EQ(Val(chain_seen_.kinds[2]), kKindRuntimePacker);
  EXPECT_EQ(Val(chain_seen_.last_one), 1u);

  ObjectRecord* deep = NewObject(kKindFile);
  // One file below 20 nested archives makes 21 levels, of which the chain takes 16.
  for (int i = 0; i < 20; ++i) deep = NewObject(kKindArchive, deep);
  EngineScanObject(deep, 0);
  EXPECT_EQ(Val(chain_seen_.count), 16u);
}

TEST_F(FakeSessionTest, KindsDecideHowTheObjectIsDescribed) {
  struct Case {
    std::int32_t kind;
    std::uint32_t memory_flag;
    bool scanned;
  };
  // The kinds 8, 9 and -2 cannot be described to the engine: the call returns 0 without a scan.
  // The memory kind has memory_flag 0 here, so it is described by its path like a file.
  const Case cases[] = {
      {kKindUnknown, 0, true}, {kKindFile, 0, true},     {kKindArchive, 0, true},
      {kKindSelfExtractor, 0, true}, {kKindRuntimePacker, 0, true}, {kKindMime, 0, true},
      {kKindMailbox, 0, true}, {kKindMemory, 0, true},  {8, 0, false},
      {9, 0, false},           {-2, 0, false},
  };
  for (const Case& c : cases) {
    engine_->scans = 0;
    // Left over from an earlier object: must not reach an unscanned one.
    block()->container = 1;
    block()->result_flags = 0x8;
    // A path of 0 that is still 0 afterwards shows that an undescribed object left the block's
    // path alone.
    block()->path = 0;
    // Scanned objects get the leftovers cleared by the engine. Unscanned ones do not reach this
    // code, so for them EngineScanObject itself must keep the old container and flags out of the
    // session's latest result.
    engine_->on_scan = [this](EngineCpu&) {
      block()->container = 0;
      block()->result_flags = 0;
      return 0u;
    };
    ObjectRecord* object = NewObject(c.kind);
    object->memory_flag = c.memory_flag;
    EXPECT_EQ(EngineScanObject(object, 0), 0u) << c.kind;
    EXPECT_EQ(engine_->scans, c.scanned ? 1u : 0u) << c.kind;
    if (c.scanned) {
      EXPECT_EQ(Val(block()->form), kFormPath) << c.kind;
      EXPECT_EQ(Val(block()->path), path_) << c.kind;
      // The object keeps its extension as UTF-16, but the engine gets it as a byte string. Four
      // bytes cover "EXE" and the terminator.
      const char* extension =
          static_cast<const char*>(GuestSpace::Instance().RawPointer(block()->extension, 4));
      ASSERT_NE(extension, nullptr);
      EXPECT_STREQ(extension, "EXE") << c.kind;
      EXPECT_EQ(Val(block()->call_mode), kCallModeScan);
    } else {
      EXPECT_EQ(Val(block()->path), 0u) << c.kind;
    }
    EXPECT_EQ(session_->latest.container, 0) << c.kind;
    EXPECT_EQ(session_->latest.flags, 0) << c.kind;
    EXPECT_EQ(object->container_bits, 0u) << c.kind;
  }
}

TEST_F(FakeSessionTest, CleanFlagSetsCallModeTwo) {
  std::uint8_t mode_seen = 0;
  engine_->on_scan = [&](EngineCpu&) {
    // The mode is taken while the scan runs, since that is when the engine acts on it.
    mode_seen = block()->call_mode;
    return 0u;
  };
  EngineScanObject(NewObject(kKindFile), 1);
  EXPECT_EQ(mode_seen, kCallModeClean);
  EngineScanObject(NewObject(kKindFile), 0);
  EXPECT_EQ(mode_seen, kCallModeScan);
}

TEST_F(FakeSessionTest, BootObjectsAreSectorObjects) {
  struct Case {
    std::uint32_t sector_kind;
    std::uint8_t sub_kind;
  };
  // Sector kind 0 stays 0, while 1 and 2 both reach the engine as 1.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 1}}) {
    ObjectRecord* object = NewObject(kKindBoot);
    object->sector_kind = c.sector_kind;
    object->drive = 0x80;
    object->head = 1;
    object->cylinder = 2;
    object->sector = 3;
    // The signed -1 must arrive as 0xFFFFFFFF. The 9 put in sector_zero below shows that the field
    // is cleared for each object and not left as it was.
    object->location[0] = object->location[1] = object->location[2] = -1;
    block()->sector_zero = 9;
    EngineScanObject(object, 0);
    EXPECT_EQ(Val(block()->form), kFormSector);
    EXPECT_EQ(Val(block()->sector_kind), c.sub_kind) << c.sector_kind;
    EXPECT_EQ(Val(block()->sector_zero), 0);
    EXPECT_EQ(Val(block()->drive), 0x80u);
    EXPECT_EQ(Val(block()->head), 1u);
    EXPECT_EQ(Val(block()->cylinder), 2u);
    EXPECT_EQ(Val(block()->sector), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Val(block()->location[i]), 0xFFFFFFFFu);
  }
}

TEST_F(FakeSessionTest, MemoryBlockScannedByCommandFiveGetsNoSampleData) {
  // Sample data is available, so its absence at the end is down to the session not asking for it,
  // which the loop over the commands confirms.
  sample_ = {1, 2, 3};
  memory_verdict_ = 1;
  ObjectRecord* object = NewObject(kKindMemory);
  object->memory_flag = 1;
  object->memory_address = 0x401000;
  object->memory_size = 0x2000;
  EXPECT_EQ(EngineScanObject(object, 0), 1u);
  // The scan entry is not called when the memory command succeeds. The result of 1 comes from
  // memory_verdict_ through the block.
  EXPECT_EQ(engine_->scans, 0u);
  EXPECT_EQ(Val(memory_seen_.address), 0x401000u);
  EXPECT_EQ(Val(memory_seen_.size), 0x2000u);
  EXPECT_EQ(Val(memory_seen_.zero), 0);
  EXPECT_EQ(object->sample, 0u);
  EXPECT_EQ(object->sample_size, 0u);
  for (std::uint32_t command : Commands()) {
    EXPECT_NE(command, kCmdSampleSize);
    EXPECT_NE(command, kCmdSampleData);
  }

  // When command 5 fails the block is described by the object's path instead.
  memory_ok_ = false;
  ObjectRecord* again = NewObject(kKindMemory);
  again->memory_flag = 1;
  EngineScanObject(again, 0);
  // The fallback does use the scan entry, and a failed memory command therefore costs the object
  // no scan.
  EXPECT_EQ(engine_->scans, 1u);
  EXPECT_EQ(Val(block()->path), path_);
}

TEST_F(FakeSessionTest, SampleDataIsTakenUnlessTheObjectSaysNo) {
  struct Case {
    const char* what;
    std::uint32_t options;
    bool size_ok;
    bool data_ok;
    std::vector<std::uint8_t> data;
    bool kept;
  };
  // One row succeeds and the others each break a single condition. The row whose data command
  // fails already had a valid size, so the object must end up with neither an address nor a size.
  const Case cases[] = {
      {"taken", 0, true, true, {9, 8, 7, 6}, true},
      {"no-sample option", kObjectNoSample, true, true, {9, 8, 7, 6}, false},
      {"size fails", 0, false, true, {9, 8, 7, 6}, false},
      {"size 0", 0, true, true, {}, false},
      {"data fails", 0, true, false, {9, 8, 7, 6}, false},
  };
  for (const Case& c : cases) {
    sample_ = c.data;
    sample_size_ok_ = c.size_ok;
    sample_data_ok_ = c.data_ok;
    engine_->commands.clear();
    ObjectRecord* object = NewObject(kKindFile);
    object->options = c.options;
    EngineScanObject(object, 0);
    if (c.kept) {
      ASSERT_NE(object->sample, 0u) << c.what;
      EXPECT_EQ(object->sample_size, c.data.size()) << c.what;
      EXPECT_EQ(0, std::memcmp(GuestSpace::Instance().HostPointer(object->sample, object->sample_size),
                               c.data.data(), c.data.size()))
          << c.what;
    } else {
      EXPECT_EQ(object->sample, 0u) << c.what;
      EXPECT_EQ(object->sample_size, 0u) << c.what;
    }
    const std::vector<std::uint32_t> commands = Commands();
    // With the no-sample option the engine must not even be asked for the size; in the other rows
    // the question is put, whatever becomes of it.
    const bool asked = std::count(commands.begin(), commands.end(), kCmdSampleSize) != 0;
    EXPECT_EQ(asked, (c.options & kObjectNoSample) == 0) << c.what;
  }
}

TEST_F(FakeSessionTest, GradedDetectionsGetTheirLevel) {
  struct Case {
    std::uint32_t result;
    std::uint8_t verdict;
    std::uint32_t text_mode;
    std::uint32_t level;
    std::uint32_t state;
  };
  // A verdict of 0x1n on a detection gives level n: 0x13 gives 3. 0x23 has another upper half and
  // is not graded, and neither is 0x13 when the result is 0. The advice state appears for 0x12 in
  // text mode 2, but not for 0x11 in the same mode or for 0x13 in mode 0.
  const Case cases[] = {
      {1, 0x13, 0, 3, kStateGraded},
      {1, 0x12, 2, 2, kStateGraded | kStateGradedAdvice},
      {1, 0x11, 2, 1, kStateGraded},
      {1, 0x23, 2, 0, 0},
      {0, 0x13, 2, 0, 0},
  };
  for (const Case& c : cases) {
    session_->result_text_mode = c.text_mode;
    engine_->on_scan = [&](EngineCpu&) {
      block()->verdict_class = c.verdict;
      return c.result;
    };
    ObjectRecord* object = NewObject(kKindFile);
    EXPECT_EQ(EngineScanObject(object, 0), c.result);
    EXPECT_EQ(object->level, c.level) << std::hex << int(c.verdict);
    EXPECT_EQ(object->state, c.state) << std::hex << int(c.verdict);
  }
}

TEST_F(FakeSessionTest, ContainerTypesAndNames) {
  // Bit 4 is the archive, 2 the self-extractor and 1 the packer. Names of archives and
  // self-extractors go to the type name, and the packer's goes to the packer name.
  type_names_ = {{0x4, GuestAnsi("#A:ZIP:Zip archive")},
                 {0x2, GuestAnsi("#S:SFX:Self-extractor")},
                 {0x1, GuestAnsi("#R:Packer")}};
  struct Case {
    const char* what;
    std::uint32_t parent_bits;
    std::uint32_t bits;
    std::uint32_t options;
    std::uint32_t kept_bits;
    const char* packer;
    const char* type;
    std::uint8_t container;
  };
  // With bits 6 the self-extractor name wins over the archive name. Below a packed parent the
  // self-extractor bit is dropped, so 6 becomes 4, and 2 becomes 0, which also takes back the
  // container flag. An object with its own container keeps its old names and the engine's flag,
  // and gets no bits.
  const Case cases[] = {
      {"archive", 0, 0x4, 0, 0x4, "", "#A:ZIP:Zip archive", 1},
      {"packed", 0, 0x1, 0, 0x1, "#R:Packer", "", 1},
      {"self-extractor and archive", 0, 0x6, 0, 0x6, "", "#S:SFX:Self-extractor", 1},
      {"child of a packed file", 0x1, 0x6, 0, 0x4, "", "#A:ZIP:Zip archive", 1},
      {"child of a packed file, only sfx", 0x1, 0x2, 0, 0, "", "", 0},
      {"no bits", 0, 0, 0, 0, "", "", 0},
      {"own container", 0, 0x4, kObjectOwnContainer, 0, "old", "old", 1},
  };
  for (const Case& c : cases) {
    container_bits_ = c.bits;
    container_word_ = 0x55;
    engine_->on_scan = [this](EngineCpu&) {
      // The engine claims a container in each row, so a 0 afterwards is the session's doing, after
      // it found no usable type bits.
      block()->container = 1;
      return 0u;
    };
    ObjectRecord* parent = NewObject(kKindRuntimePacker);
    parent->container_bits = c.parent_bits;
    ObjectRecord* object = NewObject(kKindUnknown, parent);
    object->options = c.options;
    // The old names tell clearing from leaving alone: they must be gone in each row except the one
    // with its own container.
    std::strcpy(object->packer_name, "old");
    std::strcpy(object->container_type_name, "old");
    EngineScanObject(object, 0);
    EXPECT_EQ(object->container_bits, c.kept_bits) << c.what;
    if ((c.options & kObjectOwnContainer) == 0) {
      EXPECT_EQ(object->container_word, 0x55u) << c.what;
    }
    EXPECT_STREQ(object->packer_name, c.packer) << c.what;
    EXPECT_STREQ(object->container_type_name, c.type) << c.what;
    EXPECT_EQ(Val(block()->container), c.container) << c.what;
    EXPECT_EQ(session_->latest.container, c.container) << c.what;
  }
  // A failing command 6 leaves no bits.
  container_ok_ = false;
  ObjectRecord* object = NewObject(kKindFile);
  // Bits from before must not survive the failed command, and the container flag that on_scan
  // still sets must be withdrawn.
  object->container_bits = 7;
  EngineScanObject(object, 0);
  EXPECT_EQ(object->container_bits, 0u);
  EXPECT_EQ(session_->latest.container, 0);
}

TEST_F(FakeSessionTest, LatestResultIsCopiedToTheSession) {
  const GuestAddress name = GuestAnsi("Trojan.Test");
  const GuestAddress second = GuestAnsi("Second.Name");
  struct Case {
    std::uint32_t result;
    std::uint8_t flags;
    const char* name;
    const char* second;
  };
  // Flag 0x08 decides whether the second name is taken: 0x08 and 0x18 bring it over, 0x01 does
  // not. With a result of 0 both names end up empty, although the engine filled them in.
  const Case cases[] = {
      {1, 0x01, "Trojan.Test", ""},
      {1, 0x18, "Trojan.Test", "Second.Name"},
      {1, 0x08, "Trojan.Test", "Second.Name"},
      {0, 0x18, "", ""},
  };
  for (const Case& c : cases) {
    engine_->on_scan = [&](EngineCpu&) {
      block()->result_flags = c.flags;
      block()->result_byte2 = 0x3;
      block()->result_word = 0xCAFEu;
      block()->name = name;
      block()->second_name = second;
      return c.result;
    };
    // A leftover text shows that the second name is cleared when it is not taken.
    std::strcpy(session_->latest.second_name, "stale");
    EngineScanObject(NewObject(kKindFile), 0);
    EXPECT_EQ(session_->latest.flags, c.flags);
    EXPECT_EQ(session_->latest.byte2, 0x3);
    EXPECT_EQ(session_->latest.word, 0xCAFEu);
    EXPECT_STREQ(session_->latest.name, c.name);
    EXPECT_STREQ(session_->latest.second_name, c.second);
  }
  // A name that runs off the end of the space is cut there, terminated.
  const GuestAddress end = GuestSpace::kGuestBase + GuestSpace::kSpaceSize;
  // Three letters in the last three bytes of the space leave no room for a terminator, so the copy
  // has to stop at the boundary and add its own. The bytes are zeroed again below because the
  // guest space is shared with other tests.
  std::memset(GuestSpace::Instance().RawPointer(end - 3, 3), 'Z', 3);
  engine_->on_scan = [&](EngineCpu&) {
    block()->result_flags = 0;
    block()->name = end - 3;
    return 1u;
  };
  EngineScanObject(NewObject(kKindFile), 0);
  EXPECT_STREQ(session_->latest.name, "ZZZ");
  std::memset(GuestSpace::Instance().RawPointer(end - 3, 3), 0, 3);
}

TEST_F(FakeSessionTest, FaultInTheScanEntryMarksTheObjectAndTheSessionGoesOn) {
  const GuestAddress good = block()->scan_entry;
  block()->scan_entry = testing::FaultingGuestCode();
  // A sample is on offer, yet the faulted object must come out without one.
  sample_ = {1};
  ObjectRecord* object = NewObject(kKindFile);
  EXPECT_EQ(EngineScanObject(object, 0), 0u);
  EXPECT_EQ(object->state, kStateEngineFault);
  EXPECT_EQ(engine_->recoveries, 1u);
  EXPECT_EQ(object->sample, 0u);

  // Putting the entry back lets the same session scan again without being reopened, and the next
  // object must not inherit the fault state.
  block()->scan_entry = good;
  engine_->on_scan = [](EngineCpu&) { return 1u; };
  ObjectRecord* next = NewObject(kKindFile);
  EXPECT_EQ(EngineScanObject(next, 0), 1u);
  EXPECT_EQ(next->state & kStateEngineFault, 0u);
}

TEST_F(FakeSessionTest, CallbackTableIsSharedByEveryObject) {
  // The bytes of the table are compared before and after three scans; replacing or moving a
  // callback for a single object would change them.
  GuestAddress before[kHostCallbackCount];
  std::memcpy(before, block()->callbacks, sizeof(before));
  std::vector<std::uint32_t> sessions_seen;
  engine_->on_scan = [&](EngineCpu& cpu) {
    // The engine calls back with the session word of field 115.
    const std::uint32_t handle = engine_->CallHost(cpu, 10, {block()->session, 16});
    sessions_seen.push_back(Val(block()->session));
    // Callback 11 is given what callback 10 returned, so the pair leaves nothing open between
    // scans.
    engine_->CallHost(cpu, 11, {block()->session, handle});
    return 0u;
  };
  for (int i = 0; i < 3; ++i) EngineScanObject(NewObject(kKindFile), 0);
  EXPECT_EQ(0, std::memcmp(before, block()->callbacks, sizeof(before)));
  ASSERT_EQ(sessions_seen.size(), 3u);
  for (std::uint32_t token : sessions_seen) EXPECT_EQ(SessionFromToken(token), session_.get());
}

TEST_F(FakeSessionTest, SettingsReachTheEngine) {
  struct Case {
    const char* what;
    std::uint32_t signatures, heuristics, sensitivity, rtp, option1, option2, advanced, adware, unsafe;
    std::uint32_t disable_sfx, limit_on, limit;
    std::uint8_t f51, f52, f53;
    std::uint32_t f54;
    EngineOptions options;
  };
  // Heuristics are sent as sensitivity + 1, or 0 when switched off: sensitivity 2 gives 3. The two
  // unsaved options become bits 0 and 1 of the option bits, so 9 in the second one gives 2. Adware
  // and unsafe are reduced to 0 or 1, but the limit switch passes through as 7. With
  // self-extractor detection off, the last three option words are 0 even though a limit is set.
  const Case cases[] = {
      {"defaults", 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 1, 0, {1, 0, 1, 0, 0}},
      {"heuristics off", 1, 0, 3, 0, 1, 0, 1, 0, 5, 0, 7, 4096, 1, 0, 0, 1, {0, 1, 1, 7, 4096}},
      {"sfx off", 0x101, 1, 2, 1, 0, 9, 1, 2, 0, 1, 1, 4096, 1, 3, 1, 2, {1, 0, 0, 0, 0}},
  };
  EngineAdvancedHeuristics heuristics_seen{};
  EngineOptions options_seen{};
  // Replaces the fixture's answers. The inputs are copied while the command runs, 8 bytes for the
  // heuristics and five 32-bit words for the options.
  engine_->on_command = [&](EngineCpu&, const CommandCall& call) -> std::uint32_t {
    if (call.command == kCmdAdvancedHeuristics)
      std::memcpy(&heuristics_seen, GuestSpace::Instance().HostPointer(call.in, 8), 8);
    if (call.command == kCmdOptions)
      std::memcpy(&options_seen, GuestSpace::Instance().HostPointer(call.in, 20), 20);
    return 0;
  };
  for (const Case& c : cases) {
    ScanSettings& s = session_->settings;
    s.signatures_enable = c.signatures;
    s.heuristics_enable = c.heuristics;
    s.heur_sensitivity = c.sensitivity;
    s.targets[kTargetRtp].enable = c.rtp;
    s.unsaved_option1 = c.option1;
    s.unsaved_option2 = c.option2;
    s.adv_heur_enable = c.advanced;
    s.scan_app_adware = c.adware;
    s.scan_app_unsafe = c.unsafe;
    s.disable_selfextract_detection = c.disable_sfx;
    s.enable_selfextract_size_limit = c.limit_on;
    s.selfextract_size_limit = c.limit;
    engine_->commands.clear();
    PushSessionOptions(session_.get());
    EXPECT_EQ(Val(block()->signatures), c.f51) << c.what;
    EXPECT_EQ(Val(block()->heuristics), c.f52) << c.what;
    EXPECT_EQ(Val(block()->runtime_packers), c.f53) << c.what;
    EXPECT_EQ(Val(block()->option_bits), c.f54) << c.what;
    // The comparison covers the complete log, so an extra command or the reverse order fails as
    // well.
    EXPECT_EQ(Commands(), std::vector<std::uint32_t>({kCmdAdvancedHeuristics, kCmdOptions})) << c.what;
    EXPECT_EQ(Val(heuristics_seen.tag[0]), 'N');
    EXPECT_EQ(Val(heuristics_seen.tag[1]), 'C');
    EXPECT_EQ(Val(heuristics_seen.one), 1);
    EXPECT_EQ(Val(heuristics_seen.value), c.advanced) << c.what;
    EXPECT_EQ(0, std::memcmp(&options_seen, &c.options, sizeof(EngineOptions))) << c.what;
  }
}

TEST_F(FakeSessionTest, DefaultExtensionsAreCutAndCopied) {
  // Each entry takes 8 bytes, a guest address and a group word, and an entry with address 0 ends
  // the list.
  const GuestAddress list = GuestSpace::Instance().Allocate(8 * 4, GuestProtection::kReadWrite);
  auto* entries = static_cast<EngineDefaultExtension*>(GuestSpace::Instance().HostPointer(list, 32));
  entries[0] = {GuestAnsi("EXE"), 1};
  entries[1] = {GuestAnsi("LONGEXTENSION"), 2};
  entries[2] = {GuestAnsi("DBX"), 4};
  entries[3] = {0, 0};
  engine_->on_command = [&](EngineCpu&, const CommandCall& call) -> std::uint32_t {
    if (call.command != kCmdDefaultExtensions) return kFailed;
    GuestStore32(call.out, list);
    return 0;
  };
  DefaultExtensionTable table{};
  ASSERT_EQ(QueryDefaultExtensions(session_.get(), &table), 1);
  ASSERT_EQ(table.count, 3u);
  EXPECT_STREQ(table.entries[0].extension, "EXE");
  EXPECT_EQ(table.entries[0].groups, 1u);
  // Ten characters are kept: the 13 of LONGEXTENSION become LONGEXTENS, and the groups stay with
  // the shortened text.
  EXPECT_STREQ(table.entries[1].extension, "LONGEXTENS");
  EXPECT_EQ(table.entries[1].groups, 2u);
  EXPECT_STREQ(table.entries[2].extension, "DBX");
  FreeDefaultExtensionTable(&table);
  EXPECT_EQ(table.count, 0u);
  EXPECT_EQ(table.entries, nullptr);

  // The effective filter: EXE, and with archive scanning LONGEXTENS.
  session_->settings.targets[kTargetArch].enable = 1;
  // Counters from earlier work must go back to 0 when the filter is rebuilt.
  session_->counters[0] = session_->counters[1] = 5;
  ASSERT_EQ(RebuildSessionExtensions(session_.get()), 1);
  ASSERT_EQ(session_->filter.count, 2u);
  EXPECT_EQ(std::u16string(session_->filter.entries[0].text), u"EXE");
  EXPECT_EQ(std::u16string(session_->filter.entries[1].text), u"LONGEXTENS");
  EXPECT_EQ(session_->filter.all_files, 0u);
  EXPECT_EQ(session_->counters[0], 0u);
  EXPECT_EQ(session_->counters[1], 0u);

  // A list whose end lies off the space ends where the space ends.
  const GuestAddress end = GuestSpace::kGuestBase + GuestSpace::kSpaceSize;
  // This entry fills the last 8 bytes of the space, so there is no room for an end entry and the
  // count has to stop at 1.
  auto* last = static_cast<EngineDefaultExtension*>(GuestSpace::Instance().RawPointer(end - 8, 8));
  *last = {GuestAnsi("COM"), 1};
  engine_->on_command = [&](EngineCpu&, const CommandCall& call) -> std::uint32_t {
    GuestStore32(call.out, end - 8);
    return 0;
  };
  ASSERT_EQ(QueryDefaultExtensions(session_.get(), &table), 1);
  EXPECT_EQ(table.count, 1u);
  FreeDefaultExtensionTable(&table);
  *last = {0, 0};
}

TEST_F(FakeSessionTest, VersionTextComesFromTheSystemCodePage) {
  std::uint32_t build = 0, date = 0, valid_until = 0;
  win::WCHAR text[32];
  std::uint32_t capacity = 32;
  EXPECT_EQ(GetEngineVersion(session_.get(), &build, &date, &valid_until, text, &capacity), 1);
  EXPECT_EQ(build, 1234u);
  // Dates are packed as year, month and day, so this one is 17 May 2024.
  EXPECT_EQ(date, (2024u << 16) | (5u << 8) | 17u);
  EXPECT_EQ(valid_until, (2025u << 16) | (1u << 8) | 2u);
  EXPECT_EQ(std::u16string(text), u"Версия 4.1");
  // Capacity goes in as room in characters, terminator included, and comes out as the length
  // without it: 6 letters, a space and "4.1" make 10.
  EXPECT_EQ(capacity, 10u);
  // A version text that fills its 96 bytes without an end stops there.
  std::memset(session_->engine.header.version_text, 'v', sizeof(session_->engine.header.version_text));
  win::WCHAR wide[128];
  capacity = 128;
  // The numbers can be left out by passing null. The buffer is larger than the text field, so the
  // 96 comes from the field's size and not from the buffer's.
  GetEngineVersion(session_.get(), nullptr, nullptr, nullptr, wide, &capacity);
  EXPECT_EQ(capacity, 96u);
}

TEST(SessionOperations, ClearSessionZeroesTheRecordAndDropsItsToken) {
  auto session = NewSession();
  const std::uint32_t token = SessionToken(session.get());
  ASSERT_EQ(SessionFromToken(token), session.get());
  session->stop = 1;
  session->settings.log_all = 1;
  ClearSession(session.get());
  EXPECT_EQ(SessionFromToken(token), nullptr);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(session.get());
  // The bytes are checked one by one, padding included. A new member of ScanSession whose cleared
  // value is not zero bytes would break this.
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(ScanSession), [](std::uint8_t b) { return b == 0; }));
}

TEST(SessionOperations, QueryDefaultExtensionsNeedsALoadedEngine) {
  auto session = NewSession();
  DefaultExtensionTable table{};
  // NewSession gives a session without an engine. The query has to fail and leave the table empty,
  // so there is nothing to free.
  EXPECT_EQ(QueryDefaultExtensions(session.get(), &table), 0);
  EXPECT_EQ(table.count, 0u);
}

TEST(SessionOperations, AddExtensionBoundedStopsAtThreeHundred) {
  std::vector<ExtensionEntry> list(kExtensionListMax);
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < kExtensionListMax; ++i) {
    // Each i gives a different text, so no entry can be taken for a duplicate. For i = 299 the
    // letters are 299 % 26 = 13 and 299 / 26 = 11, which makes ENL.
    const char16_t text[4] = {u'E', static_cast<char16_t>(u'A' + i % 26), static_cast<char16_t>(u'A' + i / 26), 0};
    ASSERT_EQ(AddExtensionBounded(list.data(), text, &count), 1);
  }
  EXPECT_EQ(count, kExtensionListMax);
  // Once the list is full, a further extension is refused and the count stays put; the array has
  // no slot for it.
  EXPECT_EQ(AddExtensionBounded(list.data(), u"ZZZ", &count), 0);
  EXPECT_EQ(count, kExtensionListMax);
}

TEST(SessionOperations, BuildSessionExtensionListKeepsOrHandsOver) {
  DefaultExtensionEntry defaults[] = {{"exe", 1}, {"zip", 2}};
  DefaultExtensionTable table{2, defaults};
  auto session = NewSession();
  ScanSettings settings{};
  // An empty added extension stands for files without one, which the builder reports through
  // no_extension.
  ExtensionEntry added[1] = {{u""}};
  int no_extension = 0;
  int all_files = 0;
  ASSERT_EQ(BuildSessionExtensionList(&table, &settings, added, 1, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                      session.get(), &no_extension, &all_files, 1),
            1);
  EXPECT_EQ(no_extension, 1);
  EXPECT_EQ(session->filter.entries, nullptr);  // kept: freed, not handed over
  ASSERT_EQ(BuildSessionExtensionList(&table, &settings, added, 1, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                      session.get(), &no_extension, &all_files, 0),
            1);
  // The two entries are the empty one and EXE, put in upper case. zip belongs to group 2, which
  // the zeroed settings do not switch on. With a last argument of 0 the list passes to the
  // session, so the test frees it.
  ASSERT_EQ(session->filter.count, 2u);
  EXPECT_EQ(std::u16string(session->filter.entries[1].text), u"EXE");
  FreeExtensionFilter(&session->filter);
}

TEST(SessionOperations, ClearSessionHooksAndInitState) {
  auto session = NewSession();
  session->outcome_flags = 0x68;
  session->stop = 1;
  // Marks the difference between the two calls: clearing the hooks resets the outcome flags and
  // the stop request but keeps `acting`.
  session->acting = 1;
  ClearSessionHooks(session.get());
  EXPECT_EQ(session->outcome_flags, 0u);
  EXPECT_EQ(session->stop, 0u);
  EXPECT_EQ(session->acting, 1u);
  session->result_text_mode = 2;
  InitSessionState(session.get());
  EXPECT_EQ(session->engine_loaded, 1u);
  EXPECT_EQ(session->result_text_mode, 0u);
  EXPECT_EQ(session->filter.count, 0u);
  EXPECT_EQ(AcquireEngine(session.get()), 1);
  ReleaseEngine(session.get());
  EXPECT_EQ(AcquireArchiveModule(session.get()), 1);
  ReleaseArchiveModule(session.get());
  // Each acquire above is matched by a release, and the depth must be back at 0; a lock still
  // counted here would mean that one of the releases did not undo its acquire.
  EXPECT_EQ(session->lock_depth, 0u);
}

// Against our engine module files.
using testing::EngineFileSessionTest;

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

TEST_F(EngineFileSessionTest, OpensOurEngineAndBindsTheSession) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  EXPECT_EQ(session_->engine_loaded, 1u);
  EngineInterface* block = InterfaceOf(&session_->engine);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(Val(block->session_bound), 1);
  EXPECT_NE(session_->engine_token, 0u);
  // The token in the engine's block and the one kept in the session must be equal, because
  // callbacks find their session through the block's copy.
  EXPECT_EQ(Val(block->session), session_->engine_token);
  EXPECT_EQ(SessionFromToken(block->session), session_.get());
  const OrvexEngineProbe probe = Probe();
  EXPECT_EQ(Val(probe.magic), ORVEX_PROBE_MAGIC);
  EXPECT_EQ(Val(probe.initialised), 1u);

  std::uint32_t build = 0, date = 0, valid_until = 0;
  win::WCHAR text[64];
  std::uint32_t capacity = 64;
  EXPECT_EQ(GetEngineVersion(session_.get(), &build, &date, &valid_until, text, &capacity), 1);
  EXPECT_EQ(build, static_cast<std::uint32_t>(ORVEX_ENGINE_BUILD));
  EXPECT_EQ(date, (2025u << 16) | (1u << 8) | 1u);
  EXPECT_EQ(valid_until, (2099u << 16) | (12u << 8) | 31u);
  EXPECT_EQ(std::u16string(text), u"ORVEX test engine 1.0");
  EXPECT_EQ(capacity, 21u);
  // Room for 6 characters leaves 5 and the terminator, so the text is cut after ORVEX and the
  // length returned is 5.
  capacity = 6;
  GetEngineVersion(session_.get(), nullptr, nullptr, nullptr, text, &capacity);
  EXPECT_EQ(std::u16string(text), u"ORVEX");
  EXPECT_EQ(capacity, 5u);
}

TEST_F(EngineFileSessionTest, ValidationDecidesWhetherTheEngineIsKept) {
  struct Case {
    const char* variant;
    int result;
    std::uint32_t loaded;
  };
  const Case cases[] = {
      {"orvex.000", 0, 1},
      {"orvex-noval.000", 0, 1},     // command 15 fails: accepted
      {"orvex-refuses.000", 7, 0},   // verdict 0: refused and unloaded
      {"orvex-nostrs.000", 7, 0},    // our engine refuses itself without signatures
      {"orvex-damaged.000", 1, 0},
      {"orvex-v3.000", 2, 0},
  };
  GuestAddress callbacks[kHostCallbackCount];
  ASSERT_TRUE(HostCallbackAddresses(callbacks));  // made once per process, before counting
  for (const Case& c : cases) {
    const std::u16string folder = Install(c.variant);
    // Measured after the module file is in place and before it is opened, so the difference at the
    // end of the round is what opening and closing left in the guest space.
    const std::uint64_t before = GuestSpace::Instance().allocated_bytes();
    EXPECT_EQ(OpenEngineSession(session_.get(), folder.c_str(), 0), c.result) << c.variant;
    EXPECT_EQ(session_->engine_loaded, c.loaded) << c.variant;
    EXPECT_EQ(session_->engine.cpu != nullptr, c.loaded != 0) << c.variant;
    // Runs after refused and failed opens too, so closing must cope with a session that kept no
    // engine. The next round reuses the same session.
    CloseEngineSession(session_.get());
    EXPECT_EQ(GuestSpace::Instance().allocated_bytes(), before) << c.variant;
  }
}

TEST_F(EngineFileSessionTest, DetectsTheTestFileAndReportsCleanFiles) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  ApplySessionSettings(session_.get());
  ObjectRecord* eicar = FileObject("eicar.com", ORVEX_SAMPLE_EICAR);
  EXPECT_NE(EngineScanObject(eicar, 0), 0u);
  EXPECT_STREQ(session_->latest.name, "EICAR-Test-File");
  EXPECT_EQ(session_->latest.word, ORVEX_RESULT_WORD_BASE + 1);

  // Scanned straight after a detection, so the empty name shows that the previous result does not
  // linger in the session.
  ObjectRecord* clean = FileObject("clean.txt", "nothing to see here");
  EXPECT_EQ(EngineScanObject(clean, 0), 0u);
  EXPECT_STREQ(session_->latest.name, "");
  EXPECT_EQ(session_->latest.container, 0);

  ObjectRecord* dual = FileObject("dual.bin", std::string("xx") + ORVEX_MARK_DUAL);
  EXPECT_NE(EngineScanObject(dual, 0), 0u);
  EXPECT_STREQ(session_->latest.name, ORVEX_NAME_DUAL);
  EXPECT_STREQ(session_->latest.second_name, ORVEX_SECOND_NAME_DUAL);
  EXPECT_NE(dual->sample, 0u);  // our engine keeps sample data on detections

  const OrvexEngineProbe probe = Probe();
  EXPECT_EQ(Val(probe.session), session_->engine_token);
  // One scan for each of the three objects; the count would be higher if the session called the
  // scan entry twice for a detection.
  EXPECT_EQ(Val(probe.scans), 3u);
}

TEST_F(EngineFileSessionTest, SettingsAndKindChainAsTheEngineReceivedThem) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  ScanSettings& s = session_->settings;
  // The defaults come first, because they would otherwise overwrite the values chosen below.
  DefaultScanSettings(&s, nullptr, 0, 0);
  s.heur_sensitivity = 2;
  s.adv_heur_enable = 1;
  s.unsaved_option2 = 1;
  s.scan_app_unsafe = 1;
  s.enable_selfextract_size_limit = 1;
  s.selfextract_size_limit = 3000;
  ApplySessionSettings(session_.get());
  ObjectRecord* parent = FileObject("outer.bin", "outer");
  parent->kind = kKindArchive;
  ObjectRecord* object = FileObject("inner.bin", "inner");
  object->parent = GuestAddressOf(parent);
  EngineScanObject(object, 1);

  const OrvexEngineProbe probe = Probe();
  EXPECT_EQ(Val(probe.signatures_on), 1);
  // Sensitivity 2 is sent as 3, and the second unsaved option alone gives option bits of 2. The
  // option words are adware, unsafe, self-extractors, limit switch and limit.
  EXPECT_EQ(Val(probe.heuristics), 3);
  EXPECT_EQ(Val(probe.packers_on), 1);
  EXPECT_EQ(Val(probe.option_bits), 2u);
  EXPECT_EQ(Val(probe.advanced_heuristics), 1u);
  const std::uint32_t options[5] = {1, 1, 1, 1, 3000};
  EXPECT_EQ(0, std::memcmp(probe.options, options, sizeof(options)));
  EXPECT_EQ(Val(probe.call_mode), kCallModeClean);
  EXPECT_EQ(Val(probe.kind_chain.count), 2u);
  EXPECT_EQ(Val(probe.kind_chain.kinds[0]), 0xFF);
  EXPECT_EQ(Val(probe.kind_chain.kinds[1]), kKindArchive);
  EXPECT_EQ(Val(probe.kind_chain.display_name), object->display_name);

  s.disable_selfextract_detection = 1;
  // Sends the changed settings without a new scan. The probe is fetched anew because the copy
  // above was taken before the change. Turning detection off also zeroes the limit switch and the
  // limit of 3000.
  PushSessionOptions(session_.get());
  const std::uint32_t off[5] = {1, 1, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(Probe().options, off, sizeof(off)));
}

TEST_F(EngineFileSessionTest, DefaultExtensionsAndFilterFromOurEngine) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  DefaultExtensionTable table{};
  ASSERT_EQ(QueryDefaultExtensions(session_.get(), &table), 1);
  EXPECT_GT(table.count, 0u);
  EXPECT_EQ(DefaultExtensionTableHas(&table, u"EXE", kExtensionGroupAlways), 1);
  FreeDefaultExtensionTable(&table);
  DefaultScanSettings(&session_->settings, nullptr, 0, 0);
  ASSERT_EQ(ApplySessionSettings(session_.get()), 1);
  EXPECT_GT(session_->filter.count, 0u);
  CloseEngineSession(session_.get());
  // Closing also drops the extension filter built from the engine's list, and the query then fails
  // as it does for a session that has no engine.
  EXPECT_EQ(session_->filter.entries, nullptr);
  EXPECT_EQ(QueryDefaultExtensions(session_.get(), &table), 0);
}

TEST_F(EngineFileSessionTest, FaultingEngineMarksEveryObjectAndGoesOn) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex-fault.000").c_str(), 0), 0);
  // The second round matters most: the engine must still be callable after recovering from the
  // first fault, and the probe must count both recoveries.
  for (int i = 0; i < 2; ++i) {
    ObjectRecord* object = FileObject("any" + std::to_string(i) + ".bin", ORVEX_SAMPLE_EICAR);
    EXPECT_EQ(EngineScanObject(object, 0), 0u);
    EXPECT_EQ(object->state & kStateEngineFault, kStateEngineFault);
  }
  EXPECT_EQ(Val(Probe().recoveries), 2u);
}

TEST_F(EngineFileSessionTest, PackedParentLeavesOnlyTheArchiveBit) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  ApplySessionSettings(session_.get());
  ObjectRecord* packed = FileObject("packed.exe", std::string(ORVEX_MAGIC_PACKED) + "payload");
  EngineScanObject(packed, 0);
  EXPECT_EQ(packed->container_bits, static_cast<std::uint32_t>(ORVEX_CONTAINER_RTP));
  EXPECT_STREQ(packed->packer_name, ORVEX_NAME_PACKER_TYPE);

  ObjectRecord* sfx = FileObject("inner.exe", std::string(ORVEX_MAGIC_SFX) + "payload");
  // Linking to the packed object after its scan lets its container bits apply to the child, whose
  // self-extractor bit is then removed and with it the container flag.
  sfx->parent = GuestAddressOf(packed);
  EngineScanObject(sfx, 0);
  EXPECT_EQ(sfx->container_bits, 0u);
  EXPECT_EQ(session_->latest.container, 0);

  // The same contents without a parent keep the bit, which shows that the 0 above came from the
  // parent and not from the engine failing to recognise the file.
  ObjectRecord* lone_sfx = FileObject("lone.exe", std::string(ORVEX_MAGIC_SFX) + "payload");
  EngineScanObject(lone_sfx, 0);
  EXPECT_EQ(lone_sfx->container_bits, static_cast<std::uint32_t>(ORVEX_CONTAINER_SFX));
  EXPECT_STREQ(lone_sfx->container_type_name, ORVEX_NAME_SFX_TYPE);
}

TEST_F(EngineFileSessionTest, MemoryBlockByCommandFive) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex.000").c_str(), 0), 0);
  const std::string text = std::string("....") + ORVEX_MARK_CLEANABLE + "....";
  const GuestAddress memory = GuestSpace::Instance().Allocate(static_cast<std::uint32_t>(text.size()),
                                                               GuestProtection::kReadWrite);
  std::memcpy(GuestSpace::Instance().HostPointer(memory, static_cast<std::uint32_t>(text.size())), text.data(),
              text.size());
  // The object's file is empty and the mark lies in guest memory alone, so the detection can come
  // from nowhere but the memory command. The scan count of 0 confirms that the scan entry was not
  // used.
  ObjectRecord* object = FileObject("process.mem", "");
  object->kind = kKindMemory;
  object->memory_flag = 1;
  object->memory_address = memory;
  object->memory_size = static_cast<std::uint32_t>(text.size());
  EXPECT_EQ(EngineScanObject(object, 0), 1u);
  EXPECT_EQ(object->sample, 0u);
  EXPECT_EQ(Val(Probe().scans), 0u);
  GuestSpace::Instance().Release(memory);
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// The chunks of a module file as stored (unpacked, not relocated).
std::vector<ModuleChunkData> ReadChunks(const std::u16string& path) {
  std::vector<ModuleChunkData> chunks;
  // Checks here are EXPECT and not ASSERT, because ASSERT can be used only in functions that
  // return void.
  win::HANDLE file = OpenFileRetrying(path.c_str());
  EXPECT_NE(file, win::INVALID_HANDLE_VALUE);
  ModuleFileHeader file_header{};
  ModuleHeader header{};
  // Each reader moves this position on, so the calls have to follow the file's layout: file
  // header, module header, then a header and its data for each chunk.
  std::uint32_t position = 0;
  EXPECT_EQ(ReadModuleFileHeader(file, &position, &file_header), 0);
  EXPECT_EQ(ReadModuleHeader(file, &position, file_header, &header), 0);
  HostChunkMemory memory;
  for (;;) {
    ModuleChunkHeader chunk{};
    // The chunk with the NULL tag ends the list. A header that cannot be read ends it too, so the
    // caller then gets the chunks read up to that point.
    if (ReadChunkHeader(file, &position, &chunk, file_header) != 0 || chunk.tag == kChunkTagNULL) break;
    std::uint8_t* bytes = nullptr;
    EXPECT_EQ(ReadChunk(file, file_header, chunk, memory, &bytes), 0);
    ModuleChunkData data;
    data.tag = chunk.tag;
    data.bytes.assign(bytes, bytes + chunk.unpacked_size);
    // ReadChunk takes the buffer from `memory`, so it goes back there once the bytes are copied.
    memory.Release(bytes);
    chunks.push_back(std::move(data));
  }
  win::CloseHandle(file);
  return chunks;
}

TEST_F(EngineFileSessionTest, CompanionIsTakenOnlyWhenAsked) {
  // The delay is a setting outside the fixture, so the end of the test puts the normal value back.
  SetOpenRetryDelayForTesting(0);
  const std::u16string folder = Install("orvex.000");
  // A companion that leaves every chunk as it is but carries build 2002.
  std::vector<ModuleChunkData> patches;
  for (const ModuleChunkData& base : ReadChunks(folder + kEngineFileName)) {
    ModuleChunkData patch;
    patch.tag = base.tag;
    // Old and new contents are the same bytes, so applying the patch gives the chunk back
    // unchanged. The size and checksum below describe that result, not the patch data.
    patch.bytes = MakeChunkPatch(base.bytes, base.bytes, ChunkPatchMode::kPlain);
    patch.patched_size = static_cast<std::uint32_t>(base.bytes.size());
    patch.patched_crc = Crc32Update(base.bytes.data(), base.bytes.size(), 0);
    patches.push_back(std::move(patch));
  }
  ModuleHeader header{};
  std::strcpy(header.version_text, "ORVEX test engine 1.1");
  header.build = 2002;
  // Names the build whose chunks the patches were made from, while `build` above is the one a
  // session reports once the companion is applied.
  header.base_build = ORVEX_ENGINE_BUILD;
  header.flags = kModuleFlagCompanion;
  header.date = (2025u << 16) | (2u << 8) | 1u;
  const std::u16string companion = folder + kEngineCompanionName;
  win::HANDLE out = win::CreateFileW(companion.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                     win::FILE_ATTRIBUTE_NORMAL, 0);
  ASSERT_NE(out, win::INVALID_HANDLE_VALUE);
  ASSERT_EQ(WriteModuleFile(0, header, patches, 77, out), 0);
  // The file was created with share mode 0, so it must be closed before a session can open it.
  win::CloseHandle(out);

  struct Case {
    int use_companion;
    std::uint32_t build;
  };
  // Both files lie in the folder in both rounds, so the reported build depends on the argument
  // alone: the engine's own build with 0, and 2002 with 1.
  for (const Case& c : {Case{0, ORVEX_ENGINE_BUILD}, Case{1, 2002}}) {
    ASSERT_EQ(OpenEngineSession(session_.get(), folder.c_str(), c.use_companion), 0);
    std::uint32_t build = 0;
    GetEngineVersion(session_.get(), &build, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(build, c.build) << c.use_companion;
    CloseEngineSession(session_.get());
  }
  SetOpenRetryDelayForTesting(kOpenRetryMilliseconds);
}

}  // namespace
}  // namespace orvex
