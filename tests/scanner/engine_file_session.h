// A session on one of our built engine files (build/tests/engines), in the
// test's own installation root, and file objects for it to scan.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/engines/engine_abi.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

inline std::unique_ptr<ScanSession> NewSession() {
  auto session = std::make_unique<ScanSession>();
  std::memset(static_cast<void*>(session.get()), 0, sizeof(ScanSession));
  return session;
}

// Puts the given test engine into `folder` as orvex.000; returns the folder
// in Windows form, ending with "\\", or empty when the variant is missing.
inline std::u16string InstallTestEngine(const std::string& folder, const std::string& variant) {
  const std::string bytes = ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + variant);
  EXPECT_FALSE(bytes.empty()) << variant;
  EXPECT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  if (bytes.empty() || !WriteFileBytes(folder + "/orvex.000", bytes)) return {};
  return win::LinuxToWindowsPath(folder) + u"\\";
}

class EngineFileSessionTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    session_ = NewSession();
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
  // The installation folder (Windows form, ending with "\") holding the
  // given test engine as orvex.000.
  std::u16string Install(const std::string& variant = "orvex.000") {
    return InstallTestEngine(Path("engine"), variant);
  }
  ObjectRecord* FileObject(const std::string& name, const std::string& bytes) {
    const std::string file = Path(name);
    EXPECT_TRUE(WriteFileBytes(file, bytes));
    ObjectRecord* object = NewObjectRecord();
    object->session = session_->engine_token;
    object->kind = kKindUnknown;
    object->result_index = -1;
    object->path = NewGuestText(win::LinuxToWindowsPath(file).c_str());
    object->display_name = object->path;
    objects_.push_back(object);
    return object;
  }
  // What the engine was given, through our engine's probe command.
  OrvexEngineProbe Probe() {
    using enginecpu::GuestSpace;
    const GuestAddress out =
        GuestSpace::Instance().Allocate(sizeof(OrvexEngineProbe), enginecpu::GuestProtection::kReadWrite);
    OrvexEngineProbe probe{};
    EXPECT_NE(EngineCommandLocked(session_.get(), ORVEX_CMD_PROBE, 0, out), -1);
    std::memcpy(&probe, GuestSpace::Instance().HostPointer(out, sizeof(probe)), sizeof(probe));
    GuestSpace::Instance().Release(out);
    return probe;
  }

  std::unique_ptr<ScanSession> session_;
  std::vector<ObjectRecord*> objects_;
};

}  // namespace orvex::testing
