// The common dialogs' texts: the resource-module chain first, then the
// framework's resource module.
#include <gtest/gtest.h>

#include "common/resource_chain.h"
#include "common/ui/ui_strings.h"
#include "platform/modules.h"
#include "platform/ui/afx.h"

namespace orvex {
namespace {

class ChainStringTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetResourceChainForTesting();
    afx::AfxSetResourceHandle(saved_);
  }
  // Read while the fixture is constructed, before a test body changes the handle, so TearDown can
  // put the earlier value back.
  HMODULE saved_ = afx::AfxGetResourceHandle();
};

TEST_F(ChainStringTest, TheChainThenTheFrameworksModuleHoldTheText) {
  const HMODULE own = win::GetModuleHandleW(nullptr);
  // The first row has no framework module and the second no chain, so each source is proved alone;
  // the third has both, and a missing string gives an empty text.
  struct Case {
    const char* name;
    bool on_chain;
    HMODULE framework;
    int id;
    std::u16string text;
  } cases[] = {
      {"on the chain", true, 0, 4019, u"Неверный пароль."},
      {"in the framework's module", false, own, 4019, u"Неверный пароль."},
      {"a missing string", true, own, 4013, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the module pushed by the first row would answer for the second.
    ResetResourceChainForTesting();
    if (c.on_chain) PushResourceModule(own);
    afx::AfxSetResourceHandle(c.framework);
    EXPECT_EQ(ChainString(c.id), c.text);
  }
}

}  // namespace
}  // namespace orvex
