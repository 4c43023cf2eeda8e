// The scan module's UI plug-in, loaded as the control centre loads it: the
// scan task's profile chosen from the host's list, and the cleaning of
// start-up files by a scanner that records how it was started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/scan_channel.h"
#include "common/module_object.h"
#include "common/ui/host_codes.h"
#include "common/ui/ui_module.h"
#include "outside/ui_orvex/orvex_ui_module.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"

namespace orvex::orvexui {
namespace {

using orvex::testing::ReadFileBytes;

// UTF-16 names, each closed by a zero, with one more zero closing the list.
std::u16string g_profiles;  // the host's answer to code 26, ends included
int g_host_calls = 0;

// Plays the host's side of the callback. A null or short buffer gets the needed size in bytes and
// kStatusBufferTooSmall, so a caller can ask for the size first and then call again. Codes other
// than the profile list are declined.
DWORD ORVEX_STDCALL Host(DWORD, DWORD, DWORD, DWORD code, const void*, DWORD, void* out, DWORD* out_length,
                         DWORD*) {
  ++g_host_calls;
  if (code != HOSTUI_PROFILE_LIST || !out_length) return kStatusNotHandled;
  const DWORD size = static_cast<DWORD>(g_profiles.size() * 2);
  if (!out || *out_length < size) {
    *out_length = size;
    return kStatusBufferTooSmall;
  }
  std::memcpy(out, g_profiles.data(), size);
  *out_length = size;
  return kStatusOk;
}

std::vector<std::u16string> g_listed;
// Index of the list row that Drive chooses; a test sets it before it opens the dialog.
int g_pick = -1;  // -1 cancels
// Runs as the dialog-shown hook and stands in for the user: it copies the list into g_listed,
// saves a picture, then picks a row or cancels. The button command is posted, not sent, so the
// hook returns before the dialog handles it and closes.
void Drive(HWND dialog) {
  HWND list = win::GetDlgItem(dialog, kProfileList);
  g_listed.clear();
  const auto count = win::SendMessageW(list, win::LB_GETCOUNT, 0, 0);
  for (win::WPARAM i = 0; i < static_cast<win::WPARAM>(count); ++i) {
    char16_t text[128] = {};
    win::SendMessageW(list, win::LB_GETTEXT, i, reinterpret_cast<win::LPARAM>(text));
    g_listed.push_back(text);
  }
  win::RenderWindowToPng(dialog, orvex::testing::PrivatePath("dialog_3101.png").c_str());
  if (g_pick < 0) {
    win::PostMessageW(dialog, win::WM_COMMAND, win::IDCANCEL, 0);
    return;
  }
  // Sent, and so finished before the posted OK is handled; otherwise the dialog could read the old
  // selection.
  win::SendMessageW(list, win::LB_SETCURSEL, static_cast<win::WPARAM>(g_pick), 0);
  win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0);
}

// Takes the length from the string, so zeros inside it survive; two bytes for each UTF-16 unit.
std::string Utf16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

class UiOrvexTest : public orvex::testing::RootedTest {
 protected:
  // The order matters: the install folder is written before the plug-in loads, and UI_INIT comes
  // before the other calls.
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    const std::u16string path = win::LinuxToWindowsPath(ORVEX_BIN_DIR "/ui_orvex.dll");
    library_ = win::LoadLibraryW(path.c_str());
    ASSERT_NE(library_, 0u);
    ioctl_ = reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(library_, "OrvexIoctl"));
    ASSERT_NE(ioctl_, nullptr);
    // The function's address is itself the input value, not a pointer to it, hence the size of a
    // ModuleCallback.
    ASSERT_EQ(Call(UI_INIT, reinterpret_cast<const void*>(&Host), sizeof(ModuleCallback), nullptr, nullptr), 0u);
    // Reset after UI_INIT so that calls made while initialising don't count in a test.
    g_host_calls = 0;
    win::SetDialogShownHook(&Drive);
  }
  void TearDown() override {
    // Taken off first, so a dialog in a later test can't be answered by this driver.
    win::SetDialogShownHook(nullptr);
    RootedTest::TearDown();
  }
  DWORD Call(DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result = nullptr) {
    return ioctl_(kScanModuleId, 0, 0, code, in, in_length, out, out_length, result);
  }
  // UI_EDIT_TASK_PARAMS on a new task document; the edited text or "".
  std::string EditNewTask(DWORD* result) {
    // The input ends with the head, so no existing parameters follow it and the plug-in starts a
    // new document.
    const EditTaskInput head{sizeof(EditTaskInput), 0, sizeof(EditTaskInput), 0};
    std::string out(4096, '\0');
    DWORD length = static_cast<DWORD>(out.size());
    *result = 0;
    // The call returns 0 even when the user cancels; result tells whether there is edited text.
    // length goes in as the buffer's size and comes back as the length of the text.
    EXPECT_EQ(Call(UI_EDIT_TASK_PARAMS, &head, sizeof(head), out.data(), &length, result), 0u);
    return *result ? out.substr(0, length) : "";
  }
  // A scanner that writes its folder and arguments, one per line.
  void InstallRecordingScanner() {
    // The script takes the scanner's place in the test root. printf repeats its format for each
    // argument, so a path with a space still fills one line, and any wrong splitting would show as
    // an extra line.
    const std::string script = Path("orvex");
    ASSERT_TRUE(orvex::testing::WriteFileBytes(
        script, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"$(dirname \"$0\")/started.txt\"\n"));
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  }

  HMODULE library_ = 0;
  OrvexIoctlFn ioctl_ = nullptr;
};

TEST(UiOrvexListsTest, StringListsMustEndAndNamesWithQuotesAreRefused) {
  // Six units: a, 0, b, c, 0, 0. The last zero is the empty string that ends the list, so a length
  // of 5 cuts it off and the list is refused, not returned short.
  const std::u16string two = std::u16string(u"a\0bc\0\0", 6);
  EXPECT_EQ(ParseStringList(two.data(), two.size()), (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_EQ(ParseStringList(two.data(), 5), std::nullopt) << "cut before the empty string";
  // A lone zero is a valid list with no names, which is not the same as the nullopt of a broken
  // one.
  EXPECT_EQ(ParseStringList(u"\0", 1), std::vector<std::u16string>{});
  EXPECT_EQ(CleanCommandLine(u"C:\\o\\orvex.exe", {u"C:\\a b.exe", u"C:\\c.dll"}),
            u"\"C:\\o\\orvex.exe\" /clean /noquestion \"C:\\a b.exe\" \"C:\\c.dll\"");
  // Each path is put in quotes, so a quote inside one would close it early and turn the rest into
  // arguments, here /delete. The whole command is refused, as it is when there are no files.
  EXPECT_EQ(CleanCommandLine(u"C:\\orvex.exe", {u"C:\\a.exe\" /delete \"C:\\b"}), std::nullopt);
  EXPECT_EQ(CleanCommandLine(u"C:\\orvex.exe", {}), std::nullopt);
}

TEST_F(UiOrvexTest, TheTasksProfileIsChosenFromTheModulesProfiles) {
  // The length 30 is 13 + 1 and 14 + 1 units for the names and their zeros, plus the closing zero.
  g_profiles = std::u16string(u"Мой компьютер\0Проверка папки\0\0", 30);
  g_pick = 1;
  DWORD result = 0;
  const std::string edited = EditNewTask(&result);
  ASSERT_EQ(result, 1u);
  // At least one, since the plug-in is free to ask for the size in a call of its own.
  EXPECT_GE(g_host_calls, 1);
  EXPECT_EQ(g_listed, (std::vector<std::u16string>{u"Мой компьютер", u"Проверка папки"}));
  std::uint32_t module = 0, action = 0;
  XmlNode* data = nullptr;
  // Parsing the result back shows that it is a whole task document. data points into doc, so it is
  // used up before XmlDocFree.
  XmlDoc* doc = TaskDocParse(edited.data(), static_cast<std::int32_t>(edited.size()), &module, &action, &data);
  ASSERT_NE(doc, nullptr) << edited;
  EXPECT_EQ(module, kScanModuleId);
  char16_t profile[64] = {};
  std::uint32_t capacity = 64;
  ASSERT_EQ(NodeGetString(doc, data, u"PROFILE", profile, &capacity), 1);
  EXPECT_EQ(std::u16string(profile), u"Проверка папки");
  XmlDocFree(doc);
  EXPECT_GT(ReadFileBytes(orvex::testing::PrivatePath("dialog_3101.png")).size(), 1000u);

  // Cancel, or a host with no profiles: nothing changes.
  g_pick = -1;
  EXPECT_EQ(EditNewTask(&result), "");
  EXPECT_EQ(result, 0u);
  g_profiles.clear();
  // A valid pick, so that the empty result comes from the missing profiles and not from a cancel.
  g_pick = 0;
  EXPECT_EQ(EditNewTask(&result), "");
  EXPECT_EQ(result, 0u);
}

TEST_F(UiOrvexTest, CleaningStartsTheScannerOnTheFilesWithoutQuestions) {
  InstallRecordingScanner();
  const std::u16string a = win::LinuxToWindowsPath(Path("a b.exe"));
  const std::u16string b = win::LinuxToWindowsPath(Path("c.dll"));
  // The files need not exist, because the recording script just notes their names.
  const std::string payload = Utf16Bytes(a + u'\0' + b + u'\0' + u'\0');
  // Starts at a value the plug-in doesn't return here, so the 1 below proves that the call wrote
  // it.
  DWORD result = 7;
  DWORD length = 0;
  ASSERT_EQ(Call(kCleanFiles, payload.data(), static_cast<DWORD>(payload.size()), nullptr, &length, &result), 0u);
  EXPECT_EQ(result, 1u);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !ReadFileBytes(Path("started.txt")).empty(); }, 10000));
  // The shell creates started.txt and fills it in steps, so the first wait may see just the folder
  // line. This one waits for the whole text: the folder, the two switches, then both paths in
  // Windows form and in the order given.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return ReadFileBytes(Path("started.txt")) ==
               root() + "\n/clean\n/noquestion\n" + win::Utf8FromWide(a) + "\n" + win::Utf8FromWide(b) + "\n";
      },
      5000))
      << ReadFileBytes(Path("started.txt"));
}

TEST_F(UiOrvexTest, APayloadThatDoesNotReadOrHoldsAQuoteStartsNothing) {
  InstallRecordingScanner();
  // Three ways to fail: a quote inside a name, a text without any closing zero, and a valid but
  // empty list. Each call is still handled with status 0, and result 0 says that nothing was
  // started.
  const std::string quoted = Utf16Bytes(std::u16string(u"C:\\a\" /delete \"C:\\b\0\0", 22));
  const std::string unended = Utf16Bytes(u"C:\\a.exe");
  const std::string empty = Utf16Bytes(std::u16string(u"\0", 1));
  for (const std::string* payload : {&quoted, &unended, &empty}) {
    DWORD result = 7;
    DWORD length = 0;
    ASSERT_EQ(Call(kCleanFiles, payload->data(), static_cast<DWORD>(payload->size()), nullptr, &length, &result), 0u);
    EXPECT_EQ(result, 0u);
  }
  DWORD result = 7, length = 0;
  EXPECT_EQ(Call(kCleanFiles + 1, nullptr, 0, nullptr, &length, &result), kStatusNotHandled);
  // A scanner would start in a process of its own and write its file a little later, so an
  // immediate look could miss a wrong start.
  win::Sleep(300);
  EXPECT_EQ(ReadFileBytes(Path("started.txt")), "");
}

}  // namespace
}  // namespace orvex::orvexui
