/*
 * Writes, removes and checks the class-root registry entries that make the COM server an Office
 * anti-virus component, and reads the versions of Word and Internet Explorer. Registration goes
 * through the system's category manager first, then writes the class and ProgID keys, and last the
 * type library. The check looks only at the CLSID below the versioned ProgID, which is the last of
 * the required keys to be written, so a first registration that stopped earlier still reads as not
 * registered.
 */
#include "plugins/ogrd/ogrd_registration.h"

#include <cstring>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/com_categories.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/ogrd/ogrd_com.h"

namespace orvex::ogrd {
namespace {

constexpr win::LCID kEnglishLocale = 1033;
constexpr int kClassIdChars = 128;
// Counted in bytes; halved where it is used, which gives a buffer of 50 UTF-16 units.
constexpr int kCurVerBytes = 100;
constexpr const WCHAR* kProgId = u"Ogrd.OrvexOgrd";
constexpr const WCHAR* kProgIdVersion = u"Ogrd.OrvexOgrd.1";
constexpr const WCHAR* kClassName = u"OrvexOgrd Class";

// Makes the key below HKEY_CLASSES_ROOT and writes its default value (none:
// the key only) and one named value.
bool WriteKey(const std::u16string& path, const WCHAR* text = nullptr, const WCHAR* name = nullptr,
              const WCHAR* value = nullptr) {
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_CLASSES_ROOT, path.c_str(), key.out(), win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return false;
  if (text && !WriteRegistryString(key.get(), u"", text)) return false;
  // A caller that passes a name must pass a value with it, since only the name is tested.
  if (name && !WriteRegistryString(key.get(), name, value)) return false;
  return true;
}

// Runs `use` with the category manager on a COM-initialised thread.
template <class F>
bool WithCategoryManager(F use) {
  // Success is S_OK or 1 (S_FALSE, the thread was initialised already), and each of them needs its
  // own CoUninitialize. A failure, such as a thread that already uses another threading model,
  // must not be balanced, yet the manager is still tried, as COM may be running there.
  const win::HRESULT started = win::CoInitialize(nullptr);
  win::ICatRegister* manager = nullptr;
  bool done = false;
  if (win::CoCreateInstance(win::CLSID_StdComponentCategoriesMgr, nullptr, win::CLSCTX_INPROC_SERVER,
                            win::IID_ICatRegister, reinterpret_cast<void**>(&manager)) == win::S_OK &&
      manager) {
    done = use(manager);
    // The manager has to be released before COM is shut down on this thread.
    manager->Release();
  }
  if (started == win::S_OK || started == 1) win::CoUninitialize();
  return done;
}

}  // namespace

bool CanRegisterCategories() {
  // The callback does nothing, so the answer depends only on whether the manager could be created;
  // no category is changed.
  return WithCategoryManager([](win::ICatRegister*) { return true; });
}

bool SetOfficeCategory(bool on) {
  return WithCategoryManager([on](win::ICatRegister* manager) {
    if (!on) return manager->UnRegisterCategories(1, &kOfficeAntiVirusCategory) == win::S_OK;
    win::CATEGORYINFO info{};
    info.catid = kOfficeAntiVirusCategory;
    info.lcid = kEnglishLocale;
    const std::u16string description = u"OfficeAntiVirus";
    // Copies the terminator too: 15 characters and the zero make 16 units, or 32 bytes.
    std::memcpy(info.szDescription, description.c_str(), (description.size() + 1) * sizeof(WCHAR));
    return manager->RegisterCategories(1, &info) == win::S_OK;
  });
}

bool RegisterOfficeScanner(const WCHAR* install_folder) {
  if (!SetOfficeCategory(true)) return false;
  const std::u16string folder = install_folder ? install_folder : u"";
  // The file name is appended as it is, so the folder must end in a backslash: "C:\App\" gives
  // "C:\App\Ogrd.dll". A null folder leaves the bare file name.
  const std::u16string server = folder + kServerFile;
  const std::u16string clsid = std::u16string(u"CLSID\\") + kServerClassKey;
  // The chain stops at the first key that fails, and the keys written before it stay. The
  // versioned ProgID's CLSID must remain last, because IsOfficeScannerRegistered takes it as the
  // sign of a finished registration.
  const bool written =
      WriteKey(clsid, kClassName) && WriteKey(clsid + u"\\Implemented Categories") &&
      WriteKey(clsid + u"\\Implemented Categories\\" + kOfficeAntiVirusCategoryKey) &&
      WriteKey(clsid + u"\\InprocServer32", server.c_str(), u"ThreadingModel", u"Apartment") &&
      WriteKey(clsid + u"\\ProgID", kProgIdVersion) && WriteKey(clsid + u"\\Programmable") &&
      WriteKey(clsid + u"\\TypeLib", kServerTypeLibraryKey) &&
      WriteKey(clsid + u"\\VersionIndependentProgID", kProgId) && WriteKey(kProgId, kClassName) &&
      WriteKey(std::u16string(kProgId) + u"\\CLSID", kServerClassKey) &&
      WriteKey(std::u16string(kProgId) + u"\\CurVer", kProgIdVersion) && WriteKey(kProgIdVersion, kClassName) &&
      WriteKey(std::u16string(kProgIdVersion) + u"\\CLSID", kServerClassKey);
  if (!written) return false;
  const std::u16string library = std::u16string(u"TypeLib\\") + kServerTypeLibraryKey + u"\\1.0";
  WriteKey(library, u"Ogrd 1.0 Type Library");
  WriteKey(library + u"\\0");
  WriteKey(library + u"\\0\\win32", server.c_str());
  WriteKey(library + u"\\FLAGS", u"0");
  WriteKey(library + u"\\HELPDIR", folder.c_str());
  return true;
}

// Removes whole trees, so values and subkeys added below these keys go as well. Results are not
// reported; a caller that needs to know can ask IsOfficeScannerRegistered afterwards.
void UnregisterOfficeScanner() {
  SetOfficeCategory(false);
  DeleteRegistryTree(win::HKEY_CLASSES_ROOT, (std::u16string(u"CLSID\\") + kServerClassKey).c_str());
  DeleteRegistryTree(win::HKEY_CLASSES_ROOT, kProgId);
  DeleteRegistryTree(win::HKEY_CLASSES_ROOT, kProgIdVersion);
  DeleteRegistryTree(win::HKEY_CLASSES_ROOT, (std::u16string(u"TypeLib\\") + kServerTypeLibraryKey).c_str());
}

bool IsOfficeScannerRegistered() {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, (std::u16string(kProgIdVersion) + u"\\CLSID").c_str(), 0,
                         win::KEY_READ, key.out()) != win::ERROR_SUCCESS)
    return false;
  WCHAR text[kClassIdChars] = {};
  if (!ReadRegistryString(key.get(), u"", text, kClassIdChars)) return false;
  // Case is ignored because the same class id may be written with either upper-case or lower-case
  // hex digits.
  return win::EqualIgnoreCase(text, kServerClassKey);
}

unsigned ReadWordVersion() {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, u"Word.Application\\CurVer", 0, win::KEY_READ, key.out()) !=
      win::ERROR_SUCCESS)
    return 0;
  WCHAR text[kCurVerBytes / 2] = {};
  if (!ReadRegistryString(key.get(), u"", text, kCurVerBytes / 2)) return 0;
  const std::u16string value = text, head = u"Word.Application.";
  if (value.compare(0, head.size(), head) != 0) return 0;
  unsigned version = 0;
  // Reads digits up to the first other character: "Word.Application.16" gives 16, and a value with
  // nothing after the last point gives 0.
  for (std::size_t i = head.size(); i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i)
    version = version * 10 + (value[i] - u'0');
  return version;
}

unsigned ReadIeVersion() {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Internet Explorer\\", 0, win::KEY_READ,
                         key.out()) != win::ERROR_SUCCESS)
    return 0;
  WCHAR text[64] = {};
  if (!ReadRegistryString(key.get(), u"Version", text, 64)) return 0;
  unsigned version = 0;
  // "6.0.2900" gives 6. The buffer starts zeroed, and its terminator also ends the loop.
  for (int i = 0; text[i] >= u'0' && text[i] <= u'9'; ++i) version = version * 10 + (text[i] - u'0');
  return version;
}

}  // namespace orvex::ogrd
