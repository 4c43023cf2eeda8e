// GUID texts and the system's component-category manager, which keeps the
// categories below HKEY_CLASSES_ROOT "Component Categories": one key per
// category named by its GUID text, with the description under the locale
// in hexadecimal ("409").
#pragma once

#include "platform/shell.h"

namespace win {

using LCID = DWORD;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with the terminator: the
// characters written (39), or 0 when `capacity` is below 39.
int StringFromGUID2(const GUID& guid, LPWSTR text, int capacity);
// The registry form, upper case, with the braces.
std::u16string GuidText(const GUID& guid);

struct CATEGORYINFO {
  GUID catid;
  LCID lcid;
  WCHAR szDescription[128];
};

class ICatRegister : public IUnknown {
 public:
  virtual HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) = 0;
  virtual HRESULT UnRegisterCategories(ULONG count, const GUID* categories) = 0;
};

extern const GUID CLSID_StdComponentCategoriesMgr;
extern const GUID IID_ICatRegister;

// The manager CoCreateInstance hands out for CLSID_StdComponentCategoriesMgr.
HRESULT CreateComponentCategoriesManager(const GUID& iid, void** out);

}  // namespace win
