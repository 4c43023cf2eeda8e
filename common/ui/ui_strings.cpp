#include "common/ui/ui_strings.h"

#include "common/resource_chain.h"
#include "platform/ui/afx.h"

namespace orvex {

std::u16string ChainString(int id) {
  // Strings are stored sixteen to a block; the chain is searched for the block.
  win::LPCWSTR block = win::MAKEINTRESOURCEW(static_cast<win::WORD>(id / 16 + 1));
  HMODULE module = FindResourceModule(block, win::RT_STRING);
  if (!module) module = afx::AfxGetResourceHandle();
  WCHAR buffer[512];
  LoadResourceString(module, id, buffer, 512);
  return buffer;
}

}  // namespace orvex
