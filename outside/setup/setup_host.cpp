/*
 * Prepares the setup document, finds the plug-in libraries, records the installed builds in the
 * registry and runs the plug-ins. No state is kept here between calls; it lives in the document
 * file and in the registry. A plug-in gets only the action and the document's path, so
 * PrepareDocument has to save the document before RunPlugins is called. InstallFolder ends its
 * result in a backslash, and the functions that take that folder append file names to it directly.
 */
#include "outside/setup/setup_host.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "common/xml_tree.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "platform/files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/engine/module_file.h"

namespace orvex::setup {

namespace {

constexpr const WCHAR* kStartMenuGroup = u"Orvex";
// The language an installation starts with; its texts are Russian.
constexpr const WCHAR* kDefaultLanguage = u"RU";
// The value under InstalledComponents that the engine's version-file
// entry names as its `buildregname`.
constexpr const WCHAR* kEngineBuildValue = u"BaseBuild";

}  // namespace

std::u16string WindowsPath(const std::string& path) {
  // A colon in second place marks a Windows path, so "C:\plug\svc_a.so" is only widened. Anything
  // else, relative names included, is converted as a Linux path.
  if (path.size() >= 2 && path[1] == ':') return win::WideFromUtf8(path);
  return win::LinuxToWindowsPath(path);
}

std::u16string InstallFolder() {
  WCHAR folder[orvex::kSetupPathCapacity];
  std::u16string result;
  // The recorded installation folder comes first; the install root serves only when none can be
  // read.
  if (orvex::ReadInstallDir(folder, orvex::kSetupPathCapacity)) result = folder;
  else result = win::LinuxToWindowsPath(win::InstallRoot());
  if (!result.empty() && result.back() != u'\\') result.push_back(u'\\');
  return result;
}

bool PrepareDocument(const std::u16string& path, const std::u16string& install) {
  orvex::XmlDoc* xml = nullptr;
  orvex::XmlNode* root = nullptr;
  // Only a missing file leads to a new document. One that exists but does not parse ends the call
  // before any save, so what earlier actions gathered is not overwritten.
  if (win::GetFileAttributesW(path.c_str()) != win::INVALID_FILE_ATTRIBUTES) {
    xml = orvex::XmlDocLoadFile(path.c_str(), 1);
    if (!xml || orvex::XmlDocParseInput(xml) != orvex::kXmlElement || !(root = orvex::XmlDocRoot(xml))) {
      orvex::XmlDocFree(xml);
      return false;
    }
  } else {
    xml = orvex::XmlDocCreate();
    root = xml ? orvex::XmlDocCreateRoot(xml, u"ORVEX_SETUP") : nullptr;
    if (!root) {
      orvex::XmlDocFree(xml);
      return false;
    }
  }
  std::u16string log = install + u"logs\\setup.log";
  // These three attributes are written anew on each run, while the rest of an existing document
  // stays as it was loaded.
  orvex::XmlNode* setup = orvex::XmlPathFind(xml, root, u"PACKAGE\\SETUP", orvex::kXmlFindOrCreate);
  bool ok = setup && orvex::XmlNodePutAttr(xml, setup, u"INSTALLPATH", install.c_str()) == 0 &&
            orvex::XmlNodePutAttr(xml, setup, u"LOGPATH", log.c_str()) == 0 &&
            orvex::XmlNodePutAttr(xml, setup, u"SM_GROUP", kStartMenuGroup) == 0;
  // From here the tree is released through `doc`, so the failure path frees `doc` and not `xml`.
  auto* doc = new orvex::SetupDoc{xml, root, nullptr, nullptr};
  if (!ok) {
    orvex::SetupDocFree(doc);
    return false;
  }
  // The result is ignored because the folder usually exists from an earlier run.
  win::CreateDirectoryW((install + u"logs").c_str(), nullptr);
  return orvex::SetupDocSave(path.c_str(), doc) == 1;
}

std::vector<std::u16string> ProgramPlugins(const WCHAR* pattern) {
  std::vector<std::u16string> plugins;
  std::u16string folder = win::LinuxToWindowsPath(win::ProgramFolder()) + u"\\";
  win::WIN32_FIND_DATAW found{};
  win::HANDLE find = win::FindFirstFileW((folder + pattern).c_str(), &found);
  if (find == win::INVALID_HANDLE_VALUE) return plugins;
  do {
    if (!(found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY))
      plugins.push_back(folder + found.cFileName);
  } while (win::FindNextFileW(find, &found));
  win::FindClose(find);
  // The search promises no order. Sorting makes it repeatable, which fixes the order of the
  // wizard's pages and which failing plug-in RunPlugins reports.
  std::sort(plugins.begin(), plugins.end());
  return plugins;
}

bool SeedInstalledBuilds(const std::u16string& install) {
  orvex::RegistryKey info;
  if (orvex::RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::kProductInfoKey, info.out(),
                             win::KEY_READ | win::KEY_WRITE) != 0)
    return false;
  WCHAR language[65];
  // The default is written only when the read fails, so a language already set survives a new
  // install.
  if (!orvex::ReadRegistryString(info.get(), u"Language", language, 65) &&
      !orvex::WriteRegistryString(info.get(), u"Language", kDefaultLanguage))
    return false;
  orvex::ModuleFileHeader file_header;
  orvex::ModuleHeader header{};
  // Without a readable engine file there is no build to record. That counts as success, and the
  // language has been seen to by then.
  if (orvex::ReadModuleHeadersOf((install + u"orvex.000").c_str(), &file_header, &header) != 0) return true;
  WCHAR base[256];
  if (!orvex::MakeInstalledComponentName(u"BASE", base, 256)) return false;
  const std::u16string components = orvex::kInstalledComponentsKey;
  orvex::RegistryKey all, component;
  // The same build goes to two places: BaseBuild on the parent key and Build on the BASE
  // component's own subkey. The chain stops at the first step that fails.
  return orvex::RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, components.c_str(), all.out(),
                                win::KEY_READ | win::KEY_WRITE) == 0 &&
         orvex::WriteRegistryDword(all.get(), kEngineBuildValue, header.build) &&
         orvex::RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, (components + u"\\" + base).c_str(), component.out(),
                                win::KEY_READ | win::KEY_WRITE) == 0 &&
         orvex::WriteRegistryDword(component.get(), u"Build", header.build);
}

// A failing plug-in does not stop those after it. Results of 0, 5 and 3 run all three plug-ins and
// return 5.
int RunPlugins(DWORD action, const std::u16string& document, const std::vector<std::u16string>& plugins) {
  int exit_code = 0;
  for (const auto& plugin : plugins) {
    std::string name = win::Utf8FromWide(plugin);
    win::HMODULE library = win::LoadLibraryW(plugin.c_str());
    auto exe_proc = library ? reinterpret_cast<orvex::ExeProcFn>(
                                  win::GetProcAddress(library, orvex::kExeProcExport))
                            : nullptr;
    // Stays in place both when the library does not load and when it lacks the export, so either
    // case counts as a failure.
    DWORD result = kNoPlugin;
    if (exe_proc) result = exe_proc(action, document.c_str());
    else std::fprintf(stderr, "orvexsetup: %s has no %s\n", name.c_str(), orvex::kExeProcExport);
    std::printf("%s: %u\n", name.c_str(), result);
    // Flushed at once so that the line is out before the next plug-in runs, even when the output
    // goes to a file or a pipe.
    std::fflush(stdout);
    if (library) win::FreeLibrary(library);
    if (result != 0 && exit_code == 0) exit_code = static_cast<int>(result);
  }
  return exit_code;
}

}  // namespace orvex::setup
