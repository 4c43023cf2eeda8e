/*
 * Checks the window registry on one small tree: a dialog with children a and b, and a1 under a.
 * The steps build on each other, from parent links and enumeration through enabling to removal, so
 * their order matters.
 */
#include "platform/windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/errors.h"
#include "platform/threads.h"

namespace {

using namespace win;

// Logs each OnEnable call, so a test can count notifications as well as see their values.
class CountingWindow : public WindowObject {
 public:
  void OnEnable(bool enabled) override { changes.push_back(enabled); }
  std::vector<bool> changes;
};

TEST(Windows, TreeEnableAndEnumeration) {
  auto top = std::make_shared<CountingWindow>();
  HWND dialog = RegisterWindowObject(top, 0);
  ASSERT_NE(dialog, 0u);
  HWND a = RegisterWindowObject(std::make_shared<CountingWindow>(), dialog);
  HWND a1 = RegisterWindowObject(std::make_shared<CountingWindow>(), a);
  HWND b = RegisterWindowObject(std::make_shared<CountingWindow>(), dialog);
  EXPECT_EQ(GetParent(a1), a);
  EXPECT_EQ(GetParent(dialog), 0u);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(a, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());

  std::vector<HWND> seen;
  // A lambda without captures converts to the callback pointer; the vector travels through the
  // LPARAM instead.
  ASSERT_TRUE(EnumChildWindows(dialog, [](HWND w, LPARAM p) -> BOOL {
    reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
    return TRUE;
  }, reinterpret_cast<LPARAM>(&seen)));
  // Depth first: a1 follows its parent a and precedes b.
  EXPECT_EQ(seen, (std::vector<HWND>{a, a1, b}));

  EXPECT_TRUE(IsWindowEnabled(dialog));
  EXPECT_FALSE(EnableWindow(dialog, FALSE));  // was enabled
  EXPECT_TRUE(EnableWindow(dialog, FALSE));   // was disabled
  EXPECT_FALSE(IsWindowEnabled(dialog));
  // Two disabling calls, one notification: only a real change of state is reported.
  EXPECT_EQ(top->changes, (std::vector<bool>{false}));

  ASSERT_TRUE(UnregisterWindowObject(a));
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindow(a1));
  EXPECT_TRUE(IsWindow(b));
  // FALSE also means "was enabled", so the last error tells the failure apart.
  EXPECT_FALSE(EnableWindow(a1, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(RegisterWindowObject(std::make_shared<CountingWindow>(), a), 0u);
  UnregisterWindowObject(dialog);
  EXPECT_FALSE(IsWindow(b));
}

}  // namespace
