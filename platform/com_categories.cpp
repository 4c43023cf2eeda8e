/*
 * Reads and writes the class and category keys below HKEY_CLASSES_ROOT, building each path from
 * the braced text that GuidText makes. CreateInprocServerInstance goes from a class id to a
 * registry path, a loaded library, its class factory and at last the object.
 * CreateComponentCategoriesManager needs no registry entry: it makes the local CategoriesManager,
 * whose two category methods create and delete one key per category. Objects are counted by
 * reference, and each creator drops its own reference once the caller has one.
 */
#include "platform/com_categories.h"

#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace win {
namespace {

constexpr GUID kManagerClass = {0x0002E005, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kCatRegisterInterface = {0x0002E012, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kClassFactoryInterface = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr const WCHAR* kCategoriesKey = u"Component Categories";

class CategoriesManager final : public ICatRegister {
 public:
  // *out is cleared before the interface check, so a refused request leaves null there. A
  // successful one adds the reference that the caller must release.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, kCatRegisterInterface)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<ICatRegister*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  // Entries are written in order and the first failure ends the call with E_FAIL; categories
  // written before it stay registered. A count of 0 succeeds even with a null array.
  HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) override {
    if (count && !categories) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      const std::u16string path = std::u16string(kCategoriesKey) + u"\\" + GuidText(categories[i].catid);
      HKEY key = 0;
      if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
          ERROR_SUCCESS)
        return E_FAIL;
      char locale[16];
      // The value name is the locale in hexadecimal without a prefix or leading zeros: 1033
      // becomes "409".
      std::snprintf(locale, sizeof locale, "%x", static_cast<unsigned>(categories[i].lcid));
      WCHAR description[128];
      std::memcpy(description, categories[i].szDescription, sizeof description);
      // Ends the local copy within its 128 characters, so lstrlenW below stays inside the array
      // even when the caller filled all of them.
      description[127] = 0;
      const std::u16string name = WideFromUtf8(locale);
      // The size is in bytes and counts the terminator: a description of 3 characters is stored as
      // (3 + 1) * 2 = 8 bytes.
      const LONG written = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(description),
                                          static_cast<DWORD>((lstrlenW(description) + 1) * sizeof(WCHAR)));
      RegCloseKey(key);
      if (written != ERROR_SUCCESS) return E_FAIL;
    }
    return S_OK;
  }

  HRESULT UnRegisterCategories(ULONG count, const GUID* categories) override {
    if (count && !categories) return E_POINTER;
    HKEY key = 0;
    // Without the parent key there is nothing to remove, so a failed open counts as success.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kCategoriesKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return S_OK;
    for (ULONG i = 0; i < count; ++i) RegDeleteKeyW(key, GuidText(categories[i]).c_str());  // a category key holds only values
    RegCloseKey(key);
    return S_OK;
  }

 private:
  // Starts at 1 for the code that creates the object, which must call Release once.
  ULONG references_ = 1;
};

}  // namespace

const GUID CLSID_StdComponentCategoriesMgr = kManagerClass;
const GUID IID_ICatRegister = kCatRegisterInterface;
const GUID IID_IClassFactory = kClassFactoryInterface;

// Failures up to finding the export give REGDB_E_CLASSNOTREG; from then on the server's own status
// is passed back.
HRESULT CreateInprocServerInstance(const GUID& clsid, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::u16string path = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  WCHAR server[MAX_PATH + 1] = {};
  // The query may fill MAX_PATH characters of a zeroed array one longer, so a value stored without
  // its terminator still ends.
  DWORD type = 0, size = MAX_PATH * sizeof(WCHAR);
  const LONG read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(server), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || type != REG_SZ || !server[0]) return REGDB_E_CLASSNOTREG;
  HMODULE library = LoadLibraryW(server);
  if (!library) return REGDB_E_CLASSNOTREG;
  auto get_class_object = reinterpret_cast<DLLGETCLASSOBJECT>(GetProcAddress(library, "DllGetClassObject"));
  if (!get_class_object) {
    FreeLibrary(library);
    return REGDB_E_CLASSNOTREG;
  }
  IClassFactory* factory = nullptr;
  HRESULT status = get_class_object(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  // S_OK without a factory becomes E_FAIL, so the null pointer is not used below.
  if (status != S_OK || !factory) return status != S_OK ? status : E_FAIL;
  status = factory->CreateInstance(nullptr, iid, out);
  factory->Release();
  return status;
}

int StringFromGUID2(const GUID& guid, LPWSTR text, int capacity) {
  if (!text || capacity < 39) return 0;
  const std::u16string formatted = GuidText(guid);
  std::memcpy(text, formatted.c_str(), (formatted.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(formatted.size() + 1);
}

// The text has 32 digits, 4 hyphens and 2 braces, 38 characters, so it fits the 40-byte buffer
// with its terminator.
std::u16string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return WideFromUtf8(text);
}

HRESULT CreateComponentCategoriesManager(const GUID& iid, void** out) {
  auto* manager = new CategoriesManager;
  const HRESULT status = manager->QueryInterface(iid, out);
  // Drops the creation reference. After a successful query the caller's reference remains; after a
  // failed one this deletes the manager.
  manager->Release();
  return status;
}

}  // namespace win
