/*
 * Loads bitmaps and hands their GDI handles to the caller's bitmap object, both loaders sharing
 * one attach step.
 */
#include "console/bitmap_loaders.h"

#include "common/gif_decoder.h"

namespace orvex::console {

namespace {

BOOL AttachLoaded(afx::CBitmap* bitmap, win::HBITMAP loaded) {
  if (!loaded) return FALSE;
  if (bitmap->Attach(loaded)) return TRUE;
  // The object refused the handle, so nobody else would free it.
  win::DeleteObject(loaded);
  return FALSE;
}

}  // namespace

BOOL LoadBitmapResource(afx::CBitmap* bitmap, std::uint32_t id) {
  return AttachLoaded(bitmap, LoadResourceImage(id, 0));
}

BOOL LoadBitmapFromModule(afx::CBitmap* bitmap, win::HMODULE module, std::uint32_t id) {
  return AttachLoaded(bitmap, LoadImageResource(module, id, 0));
}

}  // namespace orvex::console
