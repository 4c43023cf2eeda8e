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
#include "tests/scanner/engine_file_session.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

template <typename T>
T Val(T value) {
  return value;
}

using EngineBudgetTest = testing::EngineFileSessionTest;

TEST_F(EngineBudgetTest, LoopingScanEndsOnTheBudgetAndTheNextObjectsAreScanned) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install().c_str(), 0), 0);
  ApplySessionSettings(session_.get());
  ASSERT_NE(session_->engine.cpu, nullptr);
  const std::uint32_t full_budget = session_->engine.cpu->budget_ms();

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
    // Only the run-away calls get the short budget: an ordinary scan on a
    // slow (sanitizer) build may well take longer than it.
    session_->engine.cpu->set_budget_ms(c.fault ? 100 : full_budget);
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
