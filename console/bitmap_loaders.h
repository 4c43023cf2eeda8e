// The bitmaps of the skinned windows, loaded into a bitmap object.
#pragma once

#include "console/win_names.h"
#include <cstdint>

#include "platform/ui/afx_gdi.h"

namespace orvex::console {

// The bitmap of the resource-module chain with that id ("GIF" resources
// for ids with the top bit) attached to `bitmap`; FALSE when none loads or
// the object already holds one.
BOOL LoadBitmapResource(afx::CBitmap* bitmap, std::uint32_t id);
// With bit 31 of the id set, the module's GIF resource of the low 16 bits
// decoded; otherwise its BITMAP resource.
BOOL LoadBitmapFromModule(afx::CBitmap* bitmap, win::HMODULE module, std::uint32_t id);

}  // namespace orvex::console
