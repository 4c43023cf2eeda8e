// The class library's owner of a bitmap handle: the object deletes the
// bitmap it holds when it goes or takes another.
#pragma once

#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"

namespace afx {

using namespace win;

class CBitmap {
 public:
  CBitmap() = default;
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
  ~CBitmap() { DeleteObject(); }
  // Takes `bitmap` (0 leaves the object empty); FALSE when it already holds one.
  BOOL Attach(HBITMAP bitmap) {
    if (handle_ || !bitmap) return FALSE;
    handle_ = bitmap;
    return TRUE;
  }
  HBITMAP Detach() {
    HBITMAP bitmap = handle_;
    handle_ = 0;
    return bitmap;
  }
  BOOL DeleteObject() {
    if (!handle_) return FALSE;
    const BOOL deleted = win::DeleteObject(Detach());
    return deleted;
  }
  HBITMAP GetSafeHandle() const { return handle_; }
  operator HBITMAP() const { return handle_; }

 private:
  HBITMAP handle_ = 0;
};

}  // namespace afx
