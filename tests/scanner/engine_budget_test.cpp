// A run-away engine call: our engine's loop marker never returns, the CPU's
// time budget ends the call, and the session marks the object and goes on
// scanning the next ones with the same engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/engines/engine_abi.h"
#include "outside/engines/samples.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

template <typename T>
T Val(T value) {
  return value;
}

class EngineBudgetTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    session_ = std::make_unique<ScanSession>();
    std::memset(static_cast<void*>(session_.get()), 0, sizeof(ScanSession));
  }
  void TearDown() override {
    for (ObjectRecord* object : objects_) {
      FreeGuestBlock(object->sample);
      FreeGuestBlock(object->path);
      FreeObjectRecord(object);
    }
    CloseEngineSession(session_.get());
    RootedTest::TearDown();
  }
  // An installation folder (Windows form, ending with "\") with our engine.
  std::u16string Install() {
    const std::string folder = Path("engine");
    const std::string bytes = testing::ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex.000");
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
    EXPECT_TRUE(testing::WriteFileBytes(folder + "/orvex.000", bytes));
    return win::LinuxToWindowsPath(folder) + u"\\";
  }
  ObjectRecord* FileObject(const std::string& name, const std::string& bytes) {
    const std::string file = Path(name);
    EXPECT_TRUE(testing::WriteFileBytes(file, bytes));
    ObjectRecord* object = NewObjectRecord();
    object->session = session_->engine_token;
    object->kind = kKindUnknown;
    object->result_index = -1;
    object->path = NewGuestText(win::LinuxToWindowsPath(file).c_str());
    object->display_name = object->path;
    objects_.push_back(object);
    return object;
  }
  OrvexEngineProbe Probe() {
    const GuestAddress out = GuestSpace::Instance().Allocate(sizeof(OrvexEngineProbe), GuestProtection::kReadWrite);
    OrvexEngineProbe probe{};
    EXPECT_NE(EngineCommandLocked(session_.get(), ORVEX_CMD_PROBE, 0, out), -1);
    std::memcpy(&probe, GuestSpace::Instance().HostPointer(out, sizeof(probe)), sizeof(probe));
    GuestSpace::Instance().Release(out);
    return probe;
  }

  std::unique_ptr<ScanSession> session_;
  std::vector<ObjectRecord*> objects_;
};

TEST_F(EngineBudgetTest, LoopingScanEndsOnTheBudgetAndTheNextObjectsAreScanned) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install().c_str(), 0), 0);
  ApplySessionSettings(session_.get());
  ASSERT_NE(session_->engine.cpu, nullptr);
  session_->engine.cpu->set_budget_ms(100);

  const struct Case {
    const char* file;
    std::string content;
    std::uint32_t result;
    bool fault;
    const char* name;
  } cases[] = {
      {"loop.exe", std::string("head") + ORVEX_MARK_LOOP, 0, true, nullptr},
      {"eicar.com", ORVEX_SAMPLE_EICAR, 1, false, ORVEX_NAME_EICAR},
      {"loop2.exe", ORVEX_MARK_LOOP, 0, true, nullptr},
      {"dual.bin", std::string("xx") + ORVEX_MARK_DUAL, 1, false, ORVEX_NAME_DUAL},
      {"clean.txt", "nothing to see here", 0, false, ""},
  };
  std::uint32_t faults = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ObjectRecord* object = FileObject(c.file, c.content);
    EXPECT_EQ(EngineScanObject(object, 0), c.result);
    EXPECT_EQ((object->state & kStateEngineFault) != 0, c.fault);
    if (c.fault) {
      ++faults;
      // The budget ended the call, not a fault of the engine's own.
      EXPECT_EQ(session_->engine.cpu->fault_text(), "budget exceeded");
      EXPECT_EQ(object->sample, 0u);
    } else {
      EXPECT_STREQ(session_->latest.name, c.name);
    }
  }
  // Each run-away call went through the engine's recovery entry, and every
  // object reached the scan entry.
  const OrvexEngineProbe probe = Probe();
  EXPECT_EQ(Val(probe.recoveries), faults);
  EXPECT_EQ(Val(probe.scans), static_cast<std::uint32_t>(std::size(cases)));
}

}  // namespace
}  // namespace orvex
