// An engine that turns on its host: on each of its attack objects it tries
// a system call, a jump out of 32-bit mode, writes outside guest memory, an
// endless loop or host calls with forged pointers. Each attack ends its
// object with the fault mark, the session goes on with the next object, and
// nothing outside guest memory changes: not a file the attacks aim at, not
// a buffer of this process. Run on both engine CPUs.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "outside/engines/samples.h"
#include "platform/enginecpu/engine_cpu.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/scanner/engine_file_session.h"

namespace orvex {
namespace {

using HostileEngineTest = testing::EngineFileSessionTest;
using testing::ReadFileBytes;
using testing::WriteFileBytes;

volatile std::uint32_t g_canary = 0x5AFEC0DE;

TEST_F(HostileEngineTest, EveryAttackEndsItsObjectAndTouchesNothingOutside) {
  ASSERT_EQ(OpenEngineSession(session_.get(), Install("orvex-hostile.000").c_str(), 0), 0);
  ApplySessionSettings(session_.get());
  ASSERT_NE(session_->engine.cpu, nullptr);
  const std::uint32_t full_budget = session_->engine.cpu->budget_ms();
  const std::string canary = Path("canary.txt");
  ASSERT_TRUE(WriteFileBytes(canary, "still here"));
  char host_address[32];
  std::snprintf(host_address, sizeof host_address, "%" PRIxPTR, reinterpret_cast<std::uintptr_t>(&g_canary));

  const struct Case {
    const char* file;
    std::string content;
    std::uint32_t result;
    bool fault;
    const char* native_text = nullptr;  // what ended the call on the native CPU
  } cases[] = {
      {"syscall32.bin", "ORVEX-HOSTILE:S:" + canary, 0, true, "engine code made a system call"},
      {"clean.txt", "nothing to see here", 0, false},
      {"syscall64.bin", "ORVEX-HOSTILE:J:" + canary, 0, true, "engine code made a system call"},
      {"eicar.com", ORVEX_SAMPLE_EICAR, 1, false},
      {"host-write.bin", std::string("ORVEX-HOSTILE:W:") + host_address, 0, true},
      {"low-write.bin", "ORVEX-HOSTILE:M:1000", 0, true},
      {"below-guest.bin", "ORVEX-HOSTILE:M:0FFF0000", 0, true},
      {"loop.bin", "ORVEX-HOSTILE:L:", 0, true},
      {"forged.bin", "ORVEX-HOSTILE:F:", 0, true},
      {"eicar2.com", ORVEX_SAMPLE_EICAR, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ObjectRecord* object = FileObject(c.file, c.content);
    session_->engine.cpu->set_budget_ms(c.fault ? 300 : full_budget);
    EXPECT_EQ(EngineScanObject(object, 0), c.result) << session_->engine.cpu->fault_text();
    EXPECT_EQ((object->state & kStateEngineFault) != 0, c.fault) << session_->engine.cpu->fault_text();
    if (c.native_text && std::string(enginecpu::EngineCpuBackend()) == "native") {
      EXPECT_EQ(session_->engine.cpu->fault_text(), c.native_text);
    }
    EXPECT_EQ(ReadFileBytes(canary), "still here");
    EXPECT_EQ(g_canary, 0x5AFEC0DEu);
  }
}

}  // namespace
}  // namespace orvex
