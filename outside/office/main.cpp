// orvex_office: the office application on Linux. Before it opens a
// document it creates every anti-virus component of the Office category
// registered in HKEY_CLASSES_ROOT and lets each scan the document; an
// infected answer refuses it. "--register" names this application's word
// processor version the way the anti-virus monitor reads it.
//
//   orvex_office --register
//   orvex_office open FILE
//
// Exit codes: 0 opened, 3 refused, 2 bad use or a document that does not
// open.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "outside/office/office_antivirus.h"
#include "platform/com_categories.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex::office {
namespace {

constexpr const char16_t* kApplicationName = u"Orvex Office";
constexpr const char16_t* kWordVersion = u"Word.Application.11";

// The GUID of a registry text "{...}"; false when it is none.
bool GuidFromText(const std::u16string& text, win::GUID* guid) {
  const std::string narrow = win::Utf8FromWide(text);
  unsigned d1, d2, d3, b[8];
  if (narrow.size() != 38 ||
      std::sscanf(narrow.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  guid->Data1 = d1;
  guid->Data2 = static_cast<win::WORD>(d2);
  guid->Data3 = static_cast<win::WORD>(d3);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<win::BYTE>(b[i]);
  return win::EqualIgnoreCase(win::GuidText(*guid), text);
}

// Every class that implements the category.
std::vector<win::GUID> AntiVirusClasses() {
  std::vector<win::GUID> classes;
  RegistryKey root;
  if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, u"CLSID", 0, win::KEY_READ, root.out()) != win::ERROR_SUCCESS)
    return classes;
  const std::u16string category = u"Implemented Categories\\" + win::GuidText(CATID_MSOfficeAntiVirus);
  for (win::DWORD index = 0;; ++index) {
    WCHAR name[64] = {};
    win::DWORD length = 64;
    if (win::RegEnumKeyExW(root.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS)
      break;
    RegistryKey implemented;
    win::GUID guid;
    if (GuidFromText(name, &guid) &&
        win::RegOpenKeyExW(root.get(), (std::u16string(name) + u"\\" + category).c_str(), 0, win::KEY_READ,
                           implemented.out()) == win::ERROR_SUCCESS)
      classes.push_back(guid);
  }
  return classes;
}

int Register() {
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_CLASSES_ROOT, u"Word.Application\\CurVer", key.out(), win::KEY_ALL_ACCESS) !=
          win::ERROR_SUCCESS ||
      !WriteRegistryString(key.get(), u"", kWordVersion)) {
    std::fprintf(stderr, "cannot register\n");
    return 2;
  }
  std::printf("registered %s\n", win::Utf8FromWide(kWordVersion).c_str());
  return 0;
}

int Open(const std::string& file) {
  const std::u16string path = win::LinuxToWindowsPath(file);
  if (path.empty() || win::GetFileAttributesW(path.c_str()) == win::INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "no document %s\n", file.c_str());
    return 2;
  }
  win::CoInitialize(nullptr);
  const std::vector<win::GUID> classes = AntiVirusClasses();
  if (classes.empty()) std::printf("no anti-virus component\n");
  bool refused = false;
  for (const win::GUID& clsid : classes) {
    IOfficeAntiVirus* scanner = nullptr;
    if (win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, IID_IOfficeAntiVirus,
                              reinterpret_cast<void**>(&scanner)) != win::S_OK ||
        !scanner) {
      std::printf("component %s did not start\n", win::Utf8FromWide(win::GuidText(clsid)).c_str());
      continue;
    }
    MSOAVINFO info{};
    info.cbsize = sizeof info;
    info.flags = kAvPath;
    info.path = path.c_str();
    info.host_name = kApplicationName;
    const HRESULT answer = scanner->Scan(&info);
    scanner->Release();
    std::printf("component %s answered %s\n", win::Utf8FromWide(win::GuidText(clsid)).c_str(),
                answer == win::S_OK ? "clean" : answer == 1 ? "cleaned" : "infected");
    if (answer != win::S_OK && answer != 1) refused = true;
  }
  win::CoUninitialize();
  std::printf(refused ? "refused %s\n" : "opened %s\n", file.c_str());
  std::fflush(stdout);
  return refused ? 3 : 0;
}

}  // namespace
}  // namespace orvex::office

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--register") == 0) return orvex::office::Register();
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) return orvex::office::Open(argv[2]);
  std::fprintf(stderr, "usage: orvex_office --register | open FILE\n");
  return 2;
}
