// The small COM beyond shell links: GUID texts, in-process servers named
// in HKEY_CLASSES_ROOT ("CLSID\{...}\InprocServer32", loaded with
// LoadLibraryW and asked through "DllGetClassObject"), and the system's
// component-category manager, which keeps the categories below
// HKEY_CLASSES_ROOT "Component Categories": one key per category named by
// its GUID text, with the description under the locale in hexadecimal
// ("409").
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

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
extern const GUID IID_IClassFactory;
// What an in-process server exports as "DllGetClassObject".
using DLLGETCLASSOBJECT = HRESULT (*)(const GUID& clsid, const GUID& iid, void** out);

// An object of the class's in-process server (CoCreateInstance asks here
// for classes it does not know itself); REGDB_E_CLASSNOTREG when the class
// names no server that loads. The server stays loaded.
HRESULT CreateInprocServerInstance(const GUID& clsid, const GUID& iid, void** out);

}  // namespace win
