// A fixture for tests that act on reported infected files: one session with
// a result list, an anchor object that carries the list, and an infection
// text the objects share. Objects made here are freed at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

// The infection every object of the fixture carries.
inline constexpr char16_t kInfectionText[] = u"@INFECT=inf@TYPE=Virus@NAME=Test";

class ReportedObjectsTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    std::filesystem::create_directories(Path("temp"));
    std::filesystem::create_directories(Path("work"));
    session_ = std::make_unique<ScanSession>();
    ClearSession(session_.get());
    InitSessionState(session_.get());
    list_ = std::make_unique<ResultList>();
    InitResultList(list_.get());
    anchor_ = NewObjectRecord();
    anchor_->session = SessionToken(session_.get());
    AttachResultList(anchor_, list_.get());
    infection_ = NewGuestText(kInfectionText);
  }
  void TearDown() override {
    for (ObjectRecord* object : objects_) {
      FreeGuestBlock(object->display_name);
      FreeObjectRecord(object);
    }
    FreeGuestBlock(infection_);
    FreeObjectRecord(anchor_);
    FreeResultList(list_.get());
    CloseEngineSession(session_.get());
    ForgetSessionToken(session_.get());
    RootedTest::TearDown();
  }

  std::u16string Win(const std::string& relative) { return win::LinuxToWindowsPath(Path(relative)); }

  // An infected FILE object for the path, not reported yet.
  ObjectRecord* InfectedFile(const std::string& relative) {
    ObjectRecord* object = NewObjectRecord();
    object->session = SessionToken(session_.get());
    object->result_index = -1;
    object->display_name = NewGuestText(Win(relative).c_str());
    object->path = object->display_name;
    object->kind = kKindFile;
    object->state = kStateDetection;
    object->infection = infection_;
    return object;
  }
  // Reports the object as a detection; the fixture frees it.
  ObjectRecord* Report(ObjectRecord* object) {
    object->result_index = ReportObjectAs(object, kReportDetection, 0, 0);
    objects_.push_back(object);
    return object;
  }

  // The stored quarantine folder, as given.
  void SetQuarantineFolderValue(const std::u16string& value) {
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kQuarantineKey, &key, win::KEY_ALL_ACCESS), 0);
    win::RegSetValueExW(key, kQuarantineValue, 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(value.c_str()),
                        static_cast<win::DWORD>((value.size() + 1) * sizeof(win::WCHAR)));
    win::RegCloseKey(key);
  }
  // Regular files directly in the folder; 0 when it does not exist.
  std::size_t FilesIn(const std::string& relative) {
    std::size_t n = 0;
    if (!std::filesystem::exists(Path(relative))) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(Path(relative))) n += entry.is_regular_file();
    return n;
  }

  std::unique_ptr<ScanSession> session_;
  std::unique_ptr<ResultList> list_;
  ObjectRecord* anchor_ = nullptr;
  GuestAddress infection_ = 0;
  std::vector<ObjectRecord*> objects_;
};

}  // namespace orvex::testing
