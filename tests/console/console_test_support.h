// What the control centre's window tests share: a test in its own root
// with the UI started and the test program's resources first on the
// resource-module chain, and the clipboard's text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/resource_chain.h"
#include "platform/global_memory.h"
#include "platform/modules.h"
#include "platform/ui/clipboard.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console::testing {

class ConsoleUiTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
  }
};

// The CF_TEXT on the clipboard, as its bytes.
inline std::string ClipboardText() {
  std::string text;
  if (!win::OpenClipboard(0)) return "(no clipboard)";
  if (win::HANDLE data = win::GetClipboardData(win::CF_TEXT)) {
    if (const char* bytes = static_cast<const char*>(win::GlobalLock(data))) text = bytes;
    win::GlobalUnlock(data);
  }
  win::CloseClipboard();
  return text;
}

}  // namespace orvex::console::testing
