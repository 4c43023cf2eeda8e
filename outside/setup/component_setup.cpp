// setup (InstallDir\setup\setup.exe): the component set-up program's
// stand-in. With /settings="document" it reads the update module's
// settings document, unpacks each component package's RAR payload into the
// installation folder and records the component's build as
// InstalledComponents\<name>\Build. Exit 3010 when a package's header says
// restart=1, 1 when a package or a member name is refused (nothing is
// written then), 2 without a document, else 0.
#include <cstring>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "common/xml_tree.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/fetch/rar_reader.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/update_install.h"
#include "plugins/fetch/update_packages.h"
#include "scanner/engine/quarantine.h"

namespace {

using orvex::fetch::RarReader;
using win::DWORD;
using win::WCHAR;

constexpr int kRefused = 1;
constexpr int kNoDocument = 2;
constexpr int kRestartNeeded = 3010;

// A member goes below the installation folder only: no absolute path, no
// drive, no "..".
bool IsRelativeName(const std::string& name) {
  // Refusing every colon covers a drive prefix such as "C:name" as well as an NTFS stream name. An
  // empty name is refused because the target would then be the folder itself.
  if (name.empty() || name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("\\/", start);
    // Both slashes end a part, because Install later turns "/" into "\". "a\..\b" is refused at
    // its second part, while "a..b" is a single part and passes.
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Run fills in `package` and ReadComponent the rest. `payload` stays empty until a temporary file
// exists, and Run's clean-up loop tests exactly that.
struct Component {
  std::u16string package;
  std::u16string payload;  // the RAR archive, a temporary file
  std::u16string name;
  DWORD build = 0;
  bool restart = false;
  std::vector<std::string> members;
};

// The package's header and payload; the member names checked.
bool ReadComponent(Component* c) {
  WCHAR header[260], payload[260];
  if (!orvex::fetch::FetchTempFile(u"OCS", payload, 260)) return false;
  // Stored before the package is read, so that Run can delete the temporary file even when a later
  // step here returns false.
  c->payload = payload;
  if (orvex::fetch::ReadUpdatePackage(c->package.c_str(), payload, header, 260, true) != 0) return false;
  WCHAR text[64];
  // A missing name reads as empty and is refused below. A missing build reads as 0, and only the
  // exact value 1 asks for a restart.
  win::GetPrivateProfileStringW(u"update_info", u"name", u"", text, 64, header);
  c->name = text;
  c->build = win::GetPrivateProfileIntW(u"update_info", u"build", 0, header);
  c->restart = win::GetPrivateProfileIntW(u"update_info", u"restart", 0, header) == 1;
  orvex::fetch::DeleteFileRetry(header);
  // The name becomes one registry subkey in Install; a backslash in it would put the Build value
  // on a deeper key.
  if (c->name.empty() || c->name.find_first_of(u"\\/") != std::u16string::npos || c->name == u"..") return false;
  const win::HANDLE file = win::CreateFileW(payload, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  RarReader* reader = nullptr;
  bool ok = orvex::fetch::RarOpen(file, orvex::fetch::RarMemberLimit(), &reader) == 0;
  if (ok) {
    char name[1025];
    int next;
    while ((next = orvex::fetch::RarNextMember(reader, name, sizeof(name))) == 0) {
      std::string member = name;
      // Directory entries are not needed: Install creates the folder of each file it extracts. An
      // empty directory in the archive is therefore not created.
      if (orvex::fetch::RarMemberIsDirectory(reader)) continue;
      if (!IsRelativeName(member)) ok = false;
      c->members.push_back(member);
    }
    // The loop ends on any code but 0. Only kRarNoMoreMembers means the list is complete; after
    // any other code `members` may be short, so the package is refused.
    if (next != orvex::fetch::kRarNoMoreMembers) ok = false;
    orvex::fetch::RarClose(reader);
  }
  win::CloseHandle(file);
  return ok;
}

// Extracts the members first and writes Build last, so a failed extraction does not record the new
// build. `folder` must end in a backslash, because the member name is simply appended to it.
bool Install(const Component& c, const std::u16string& folder) {
  for (const std::string& member : c.members) {
    std::u16string target = folder + win::WideFromAnsi(member);
    // With the folder "C:\Orvex\" the member "data/a.bin" becomes "C:\Orvex\data\a.bin", and
    // "C:\Orvex\data" is created first. Only the target is changed: the archive is still asked for
    // the member by the name it listed.
    for (WCHAR& ch : target)
      if (ch == u'/') ch = u'\\';
    const std::size_t slash = target.find_last_of(u'\\');
    if (slash != std::u16string::npos) orvex::CreateDirectoryPath(target.substr(0, slash).c_str());
    if (!orvex::fetch::ExtractPackageMember(c.payload.c_str(), target.c_str(), win::WideFromAnsi(member).c_str(),
                                            false))
      return false;
  }
  orvex::RegistryKey key;
  const std::u16string path = std::u16string(orvex::kInstalledComponentsKey) + u"\\" + c.name;
  return orvex::RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), key.out(), win::KEY_READ | win::KEY_WRITE) ==
             0 &&
         orvex::WriteRegistryDword(key.get(), u"Build", c.build);
}

int Run(const std::u16string& document) {
  orvex::XmlDoc* xml = orvex::XmlDocLoadFile(document.c_str(), 0);
  orvex::XmlNode* root = nullptr;
  if (!xml || orvex::XmlDocParseInput(xml) != orvex::kXmlElement || !(root = orvex::XmlDocRoot(xml))) {
    orvex::XmlDocFree(xml);
    return kNoDocument;
  }
  WCHAR folder[324] = {};
  std::uint32_t capacity = 324;
  orvex::XmlNode* setup = orvex::XmlPathFind(xml, root, u"SETUP", orvex::kXmlFind);
  // Refusing an empty INSTALLPATH also keeps base.back() below valid, which needs at least one
  // character.
  if (!setup || orvex::XmlNodeGetAttr(xml, setup, u"INSTALLPATH", folder, &capacity) != 0 || !folder[0]) {
    orvex::XmlDocFree(xml);
    return kNoDocument;
  }
  std::vector<Component> components;
  // A document without COMPONENTS leaves the list empty, and the run then ends with 0.
  if (orvex::XmlNode* list = orvex::XmlPathFind(xml, root, u"COMPONENTS", orvex::kXmlFind)) {
    orvex::XmlNode* cursor = nullptr;
    while (orvex::XmlNode* element = orvex::XmlNodeFindChild(list, u"COMPONENT", &cursor)) {
      WCHAR archive[324] = {};
      std::uint32_t length = 324;
      // A COMPONENT whose ARCHIVE cannot be read is passed over; it does not refuse the run.
      if (orvex::XmlNodeGetAttr(xml, element, u"ARCHIVE", archive, &length) == 0) {
        components.emplace_back();
        components.back().package = archive;
      }
    }
  }
  // The paths were copied into `folder` and `components`, so the document is no longer needed.
  orvex::XmlDocFree(xml);

  std::u16string base = folder;
  if (base.back() != u'\\') base += u'\\';
  // One refused package sets this for the whole run, and the test before Install then holds back
  // every component, including those that read well.
  int result = 0;
  // Every package and name is checked before anything is written.
  for (Component& c : components)
    if (!ReadComponent(&c)) result = kRefused;
  bool restart = false;
  for (const Component& c : components) {
    if (result == 0 && !Install(c, base)) result = kRefused;
    restart = restart || c.restart;
  }
  for (const Component& c : components)
    if (!c.payload.empty()) orvex::fetch::DeleteFileRetry(c.payload.c_str());
  // A refusal outranks a restart: with result 1 and restart true the exit code is 1, not 3010.
  return result != 0 ? result : restart ? kRestartNeeded : 0;
}

}  // namespace

// Ends through ExitProcess because a Linux exit status keeps only its low 8 bits: 3010 returned
// from main would arrive as 194. When /settings= is given more than once, the last one counts.
int main(int argc, char** argv) {
  std::u16string document;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("/settings=", 0) == 0) document = win::WideFromUtf8(arg.substr(10));
  }
  if (document.empty()) win::ExitProcess(kNoDocument);
  // The whole code goes back to the module, 3010 included.
  win::ExitProcess(static_cast<unsigned>(Run(document)));
}
