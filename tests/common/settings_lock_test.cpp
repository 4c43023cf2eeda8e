/*
 * Tests the password lock on the settings, from the stored check value to the unlocked state that
 * lasts within one process. Lock stores the check, a scripted prompt supplies g_typed, and
 * UnlockSettings decides whether the two agree. The tests steer and watch the prompt through
 * globals. The unlocked state and the installed prompt outlive a single test, so the fixture
 * resets them around each one.
 */
#include "common/settings_lock.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/codecs.h"
#include "common/common_settings.h"
#include "common/registry_access.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::RootedTest;

// What the user "types" into the prompt, and what the prompt saw.
std::u16string g_typed;
int g_confirm = 1;
int g_calls = 0;
std::uint32_t g_expected = 0;

// Stands in for the user. The call is counted and the expected check recorded before the cancel
// test, so both can be examined after a cancelled prompt too.
int TypingPrompt(std::uint32_t expected, WCHAR* password, int capacity) {
  ++g_calls;
  g_expected = expected;
  if (!g_confirm) return 0;
  // The capacity includes the terminator: with room for 4, "Секрет" is cut to three letters. It
  // must be at least 1.
  std::size_t length = g_typed.size() < static_cast<std::size_t>(capacity) ? g_typed.size() : capacity - 1;
  for (std::size_t i = 0; i < length; ++i) password[i] = g_typed[i];
  password[length] = 0;
  return 1;
}

// Locks the settings with a password, as the settings page stores it.
void Lock(const char16_t* password) {
  win::HKEY key = 0;
  // A failing ASSERT leaves only this helper, and the calling test carries on.
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductRootKey, &key, win::KEY_ALL_ACCESS), 0);
  win::RegCloseKey(key);
  CommonSettings s;
  CommonSettingsDefaults(&s);
  s.LockSettings = 1;
  // Only the 16-bit check is stored, not the password. The group mask keeps the other defaults in
  // s from being written.
  s.LockPassword = SettingsLockCheck(password);
  ASSERT_EQ(SaveCommonSettings(&s, kCommonGroupLock), 1);
}

class SettingsLockTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    InitSettingsLock();
    SetSettingsLockPrompt(TypingPrompt);
    g_typed.clear();
    g_confirm = 1;
    g_calls = 0;
  }
  // The prompt and the unlocked state belong to the process, so without this they would leak into
  // the next test.
  void TearDown() override {
    SetSettingsLockPrompt(nullptr);
    RelockSettings();
    RootedTest::TearDown();
  }
};

TEST_F(SettingsLockTest, CheckValueIsTheCrc16OfTheCodePageText) {
  // "пароль" in CP1251.
  const char ansi[] = "\xEF\xE0\xF0\xEE\xEB\xFC";
  struct Case {
    const char16_t* password;
    std::uint16_t check;
  } cases[] = {
      {u"123456789", 0x31C3},
      {u"", 0},
      {nullptr, 0},
      {u"пароль", Crc16Update(ansi, 6, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingsLockCheck(c.password), c.check);
  // Only the first 1,000 bytes count.
  std::u16string longer(1500, u'я');
  std::u16string first(1000, u'я');
  EXPECT_EQ(SettingsLockCheck(longer.c_str()), SettingsLockCheck(first.c_str()));
  EXPECT_NE(SettingsLockCheck(first.c_str()), SettingsLockCheck(std::u16string(999, u'я').c_str()));
}

TEST_F(SettingsLockTest, StoredFormIsTagAndCheckInPackageId) {
  Lock(u"Секрет");
  win::HKEY info = 0;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, &info), 0);
  DWORD stored = 0;
  EXPECT_EQ(ReadRegistryDword(info, u"PackageID", &stored), 1);
  win::RegCloseKey(info);
  const char ansi[] = "\xD1\xE5\xEA\xF0\xE5\xF2";  // "Секрет" in CP1251
  // The tag fills the upper 16 bits and the check the lower ones. A check of 0x31C3 would be
  // stored as the tag followed by 31C3.
  EXPECT_EQ(stored, (static_cast<DWORD>(LOCK_TAG) << 16) | Crc16Update(ansi, 6, 0));
}

TEST_F(SettingsLockTest, UnlockedSettingsNeedNoPassword) {
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(g_calls, 0);
  SetSettingsLockPrompt(nullptr);
  EXPECT_EQ(UnlockSettings(), 1);
}

TEST_F(SettingsLockTest, PasswordsUnlockOrNot) {
  struct Case {
    const char16_t* typed;
    int confirm;
    int unlocked;
  } cases[] = {
      {u"Секрет", 1, 1},
      {u"секрет", 1, 0},  // case matters
      {u"Секрет ", 1, 0},
      {u"", 1, 0},
      {u"Секрет", 0, 0},  // cancelled
  };
  Lock(u"Секрет");
  for (const auto& c : cases) {
    // Without this the success of the first case would carry over, and the later ones would unlock
    // without being asked.
    RelockSettings();
    g_typed = c.typed;
    g_confirm = c.confirm;
    g_calls = 0;
    EXPECT_EQ(UnlockSettings(), c.unlocked);
    EXPECT_EQ(SettingsUnlocked(), c.unlocked);
    // One prompt for each attempt: a wrong password is not asked for again.
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(g_expected, SettingsLockCheck(u"Секрет"));
  }
}

TEST_F(SettingsLockTest, UnlockLastsUntilRelocked) {
  Lock(u"Секрет");
  g_typed = u"Секрет";
  ASSERT_EQ(UnlockSettings(), 1);
  g_typed = u"wrong";
  // The wrong text does no harm, because an unlocked process is not prompted again.
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(g_calls, 1) << "asked once";
  RelockSettings();
  EXPECT_EQ(UnlockSettings(), 0);
  EXPECT_EQ(g_calls, 2);
  g_typed = u"Секрет";
  EXPECT_EQ(UnlockSettings(), 1);
  InitSettingsLock();
  EXPECT_EQ(SettingsUnlocked(), 0);
}

TEST_F(SettingsLockTest, LockedWithoutPromptStaysLocked) {
  Lock(u"Секрет");
  SetSettingsLockPrompt(nullptr);
  EXPECT_EQ(UnlockSettings(), 0);
  EXPECT_EQ(SettingsUnlocked(), 0);
}

// Four letters give 26^4 = 456,976 texts for 65,536 possible checks, so a repeat is certain. On a
// repeat emplace keeps the earlier entry, which gives the first of the pair.
TEST_F(SettingsLockTest, PasswordsWithTheSameCheckBothUnlock) {
  // The check is 16 bits: find two short passwords that share it.
  std::map<std::uint16_t, std::u16string> seen;
  std::u16string first, second;
  for (char16_t a = u'a'; a <= u'z' && second.empty(); ++a)
    for (char16_t b = u'a'; b <= u'z' && second.empty(); ++b)
      for (char16_t c = u'a'; c <= u'z' && second.empty(); ++c)
        for (char16_t d = u'a'; d <= u'z' && second.empty(); ++d) {
          std::u16string text = {a, b, c, d};
          auto [it, inserted] = seen.emplace(SettingsLockCheck(text.c_str()), text);
          if (!inserted) {
            first = it->second;
            second = text;
          }
        }
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  Lock(first.c_str());
  for (const auto& typed : {first, second}) {
    RelockSettings();
    g_typed = typed;
    EXPECT_EQ(UnlockSettings(), 1);
  }
}

// The exit code tells which step failed: 10 if the process starts unlocked, 11 if unlocking
// succeeds. A child that did not see the stored lock would also end with 11.
ORVEX_TEST_CHILD(starts_locked) {
  if (SettingsUnlocked()) return 10;
  return UnlockSettings() == 0 ? 0 : 11;  // locked, and no prompt here
}

TEST_F(SettingsLockTest, UnlockBelongsToOneProcess) {
  Lock(u"Секрет");
  g_typed = u"Секрет";
  ASSERT_EQ(UnlockSettings(), 1);
  EXPECT_EQ(orvex::testing::RunChild("starts_locked"), 0);
  EXPECT_EQ(SettingsUnlocked(), 1);
}

}  // namespace
}  // namespace orvex
