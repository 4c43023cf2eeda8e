// One layer per process: a host program and the recording plug-in share
// handles, registry keys and windows both ways, while each keeps its own
// resource instance and texts.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/resource_chain.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/plugin_interface.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace orvex;
using win::HKEY;
using win::HWND;

constexpr DWORD kRecordingId = ModuleId("TREC");

DWORD ORVEX_STDCALL HostCallback(DWORD, DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD*,
                                 DWORD*) {
  return kStatusOk;
}

class SharedLayerTest : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }

  void SetUp() override {
    RootedTest::SetUp();
    SetResourceInstance(win::GetModuleHandleW(nullptr));
  }

  // Loads a plug-in by its Linux path and initialises it.
  OrvexIoctlFn Load(const std::string& path, win::HMODULE* module) {
    *module = win::LoadLibraryW(win::WideFromUtf8(path).c_str());
    if (!*module) return nullptr;
    auto ioctl = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(*module, kOrvexIoctlExport));
    if (!ioctl) return nullptr;
    InitReply reply{};
    DWORD reply_length = sizeof(reply);
    DWORD status = ioctl(kRecordingId, 0, 0, MOD_INIT, reinterpret_cast<const void*>(&HostCallback),
                         sizeof(ServiceHostCallback), &reply, &reply_length, nullptr);
    if (status != kStatusOk || reply.size != 8 || reply.status_block_size != 4) return nullptr;
    return ioctl;
  }

  static std::u16string PluginString(OrvexIoctlFn ioctl, DWORD id) {
    char16_t text[256] = {};
    DWORD length = sizeof(text);
    if (ioctl(kRecordingId, 0, 0, 0x30002, &id, sizeof(id), text, &length, nullptr) != kStatusOk)
      return u"(failed)";
    return text;
  }
};

TEST_F(SharedLayerTest, ExportsAreFoundByNameAndByOrdinal) {
  win::HMODULE module = win::LoadLibraryW(win::WideFromUtf8(ORVEX_RECORDING_PLUGIN).c_str());
  ASSERT_NE(module, 0u);
  EXPECT_EQ(win::GetProcAddress(module, kOrvexIoctlExport),
            win::GetProcAddress(module, win::MAKEINTRESOURCEA(kOrvexIoctlOrdinal)));
  EXPECT_EQ(win::GetProcAddress(module, kExeProcExport),
            win::GetProcAddress(module, win::MAKEINTRESOURCEA(kExeProcOrdinal)));
  EXPECT_NE(win::GetProcAddress(module, kExeProcExport), nullptr);
  // Nothing of the framework but the exports is visible.
  EXPECT_EQ(win::GetProcAddress(module, "_ZN5orvex25GetServiceModuleInstanceEv"), nullptr);
  win::FreeLibrary(module);
}

TEST_F(SharedLayerTest, HandlesKeysAndWindowsCrossThePluginBoundaryBothWays) {
  win::HMODULE module = 0;
  OrvexIoctlFn ioctl = Load(ORVEX_RECORDING_PLUGIN, &module);
  ASSERT_NE(ioctl, nullptr);

  const win::HANDLE event = win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr);
  HKEY key = 0;
  ASSERT_EQ(win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"Software\\OrvexTest\\Host", 0, nullptr, 0,
                                 win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const HWND window =
      win::CreateWindowExW(0, u"STATIC", u"окно", win::WS_POPUP, 0, 0, 40, 20, 0, 0, 0, nullptr);
  ASSERT_NE(event, 0u);
  ASSERT_NE(window, 0u);

  const DWORD mine[3] = {event, key, window};
  DWORD theirs[3] = {};
  DWORD length = sizeof(theirs);
  ASSERT_EQ(ioctl(kRecordingId, 0, 0, 0x30001, mine, sizeof(mine), theirs, &length, nullptr), kStatusOk);

  // The plug-in used the host's objects...
  EXPECT_EQ(win::WaitForSingleObject(event, 0), win::WAIT_OBJECT_0);
  DWORD value = 0, size = sizeof(value), type = 0;
  EXPECT_EQ(win::RegQueryValueExW(key, u"FromPlugin", nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 1u);
  char16_t title[64] = {};
  win::GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::u16string(title), u"модуль");

  // ...and the host uses the plug-in's.
  EXPECT_EQ(win::WaitForSingleObject(theirs[0], 0), win::WAIT_OBJECT_0);
  value = 0;
  size = sizeof(value);
  EXPECT_EQ(win::RegQueryValueExW(theirs[1], u"Made", nullptr, &type, reinterpret_cast<win::BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 7u);
  win::GetWindowTextW(theirs[2], title, 64);
  EXPECT_EQ(std::u16string(title), u"окно модуля");

  win::CloseHandle(theirs[0]);
  win::RegCloseKey(theirs[1]);
  win::DestroyWindow(theirs[2]);
  win::CloseHandle(event);
  win::RegCloseKey(key);
  win::DestroyWindow(window);
  win::FreeLibrary(module);
}

TEST_F(SharedLayerTest, EachSideLoadsItsOwnString) {
  win::HMODULE module = 0;
  OrvexIoctlFn ioctl = Load(ORVEX_RECORDING_PLUGIN, &module);
  ASSERT_NE(ioctl, nullptr);
  // The plug-in's resource library lies beside it.
  EXPECT_EQ(PluginString(ioctl, 1), u"строка ресурсной библиотеки");

  // A copy without the library falls back to its own file.
  const std::string alone = Path("alone");
  fs::create_directories(alone);
  fs::copy_file(ORVEX_RECORDING_PLUGIN, alone + "/svc_recording.so");
  win::HMODULE alone_module = 0;
  OrvexIoctlFn alone_ioctl = Load(alone + "/svc_recording.so", &alone_module);
  ASSERT_NE(alone_ioctl, nullptr);
  EXPECT_EQ(PluginString(alone_ioctl, 1), u"строка модуля");

  char16_t text[64] = {};
  ASSERT_EQ(LoadModuleString(1, text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"строка программы");
  // Nobody's texts changed the others'.
  EXPECT_EQ(PluginString(ioctl, 1), u"строка ресурсной библиотеки");
  EXPECT_EQ(GetResourceInstance(), win::GetModuleHandleW(nullptr));
  win::FreeLibrary(alone_module);
  win::FreeLibrary(module);
}

TEST_F(SharedLayerTest, ACopyOfTheProgramFolderRunsTheScanner) {
  const std::string copy = Path("copied/bin");
  fs::create_directories(copy);
  fs::copy(ORVEX_BIN_DIR, copy, fs::copy_options::recursive);
  const std::string data = Path("data");
  fs::create_directories(data);
  ASSERT_TRUE(orvex::testing::WriteFileBytes(data + "/clean.txt", "nothing here\n"));
  const std::string command = "env -u ORVEX_ROOT '" + copy + "/orvex' /noquestion '" + data + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
