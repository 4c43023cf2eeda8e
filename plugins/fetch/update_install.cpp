#include "plugins/fetch/update_install.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "common/system_helpers.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/root.h"
#include "platform/text.h"
#include "plugins/fetch/module_writer.h"
#include "plugins/fetch/rar_reader.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/update_packages.h"
#include "scanner/engine/module_file.h"

namespace orvex::fetch {

namespace {

constexpr int kInstallResultStrings[] = {123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 136, 344, 347, 348, 372};

bool Same(const WCHAR* a, const WCHAR* b) { return win::lstrcmpiW(a, b) == 0; }

// Temporary files made by one install step; all deleted when it ends.
class TempFiles {
 public:
  ~TempFiles() {
    for (const std::u16string& path : paths_) DeleteFileRetry(path.c_str());
  }
  // A new file with the prefix; empty when none could be made.
  std::u16string Make(const WCHAR* prefix) {
    WCHAR path[260];
    if (!FetchTempFile(prefix, path, 260)) return {};
    paths_.emplace_back(path);
    return paths_.back();
  }
  void Keep(const std::u16string& path) { paths_.push_back(path); }
  void Drop(const std::u16string& path) {
    DeleteFileRetry(path.c_str());
    std::erase(paths_, path);
  }

 private:
  std::vector<std::u16string> paths_;
};

std::u16string HeaderText(const std::u16string& header, const WCHAR* key, const WCHAR* fallback) {
  WCHAR value[260];
  win::GetPrivateProfileStringW(u"update_info", key, fallback, value, 260, header.c_str());
  return value;
}

std::int32_t HeaderInt(const std::u16string& header, const WCHAR* key, std::int32_t fallback) {
  return static_cast<std::int32_t>(win::GetPrivateProfileIntW(u"update_info", key, fallback, header.c_str()));
}

// A header names the engine file inside the installation folder: a plain
// name only, never a path or "..".
bool IsPlainFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (WCHAR c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c < 0x20) return false;
  return true;
}

// One package read: its payload file and header copy.
struct ReadPackage {
  std::u16string payload;
  std::u16string header;
};

int ReadInto(const WCHAR* package, bool skip_signature, TempFiles* temp, ReadPackage* out) {
  out->payload = temp->Make(u"OUP");
  if (out->payload.empty()) return kInstallNotWritten;
  WCHAR header[260];
  const int result = ReadUpdatePackage(package, out->payload.c_str(), header, 260, skip_signature);
  if (header[0]) {
    out->header = header;
    temp->Keep(out->header);
  }
  return result;
}

std::uint32_t ModuleBuildOf(const std::u16string& path) {
  ModuleFileHeader file_header;
  ModuleHeader header;
  if (ReadModuleHeadersOf(path.c_str(), &file_header, &header) != 0) return 0xFFFFFFFFu;
  return header.build;
}

// One step of the chain: `base` and the piece's payload into `output`.
bool CompileStep(const std::u16string& base, const std::u16string& piece, const std::u16string& output,
                 bool stored, std::uint32_t expected_build) {
  HANDLE file = win::CreateFileW(output.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                 win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  const int result = CompileModuleFile(stored ? kWriteStoredChunks : 0, base.c_str(), piece.c_str(), file);
  win::CloseHandle(file);
  // A piece the compiler left out (not a companion of this base) gives the
  // base back under the old build: that step did not apply.
  return result == 0 && ModuleBuildOf(output) == expected_build;
}

}  // namespace

int InstallResultStringId(DWORD result) {
  return result < std::size(kInstallResultStrings) ? kInstallResultStrings[result] : 125;
}

bool FetchTempFolder(WCHAR* folder, int capacity) {
  const std::string linux_folder = win::InstallRoot() + "/temp";
  ::mkdir(linux_folder.c_str(), 0700);
  struct stat info{};
  if (::stat(linux_folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if ((info.st_mode & 0777) != 0700) ::chmod(linux_folder.c_str(), 0700);
  std::u16string text = win::LinuxToWindowsPath(linux_folder);
  if (text.empty()) return false;
  if (text.back() != u'\\') text += u'\\';
  if (static_cast<int>(text.size()) >= capacity) return false;
  CopyString(folder, text.c_str(), capacity);
  return true;
}

bool FetchTempFile(const WCHAR* prefix, WCHAR* path, int capacity) {
  WCHAR folder[260], name[260];
  if (!FetchTempFolder(folder, 260) || !win::GetTempFileNameW(folder, prefix, 0, name)) return false;
  if (win::lstrlenW(name) >= capacity) {
    DeleteFileRetry(name);
    return false;
  }
  CopyString(path, name, capacity);
  return true;
}

bool ExtractPackageMember(const WCHAR* archive, const WCHAR* target, const WCHAR* member, bool copy_when_not_rar) {
  HANDLE file = OpenFileRetry(archive, win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING,
                              win::FILE_ATTRIBUTE_NORMAL);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  if (copy_when_not_rar) {
    char magic[4] = {};
    DWORD got = 0;
    const bool rar = win::ReadFile(file, magic, 4, &got, nullptr) && got == 4 && std::memcmp(magic, "Rar!", 4) == 0;
    if (!rar) {
      win::CloseHandle(file);
      return CopyFileRetry(archive, target);
    }
  }
  std::string wanted;
  if (member) {
    wanted = win::AnsiFromWide(member);
    if (wanted.size() > 260) wanted.resize(260);
  }
  RarReader* reader = nullptr;
  bool extracted = false;
  if (RarOpen(file, RarMemberLimit(), &reader) == 0) {
    char name[1025];
    while (RarNextMember(reader, name, sizeof(name)) == 0) {
      if (member && win::lstrcmpiW(win::WideFromAnsi(name).c_str(), win::WideFromAnsi(wanted).c_str()) != 0) continue;
      HANDLE out = win::CreateFileW(target, win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                    win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL | win::FILE_FLAG_WRITE_THROUGH, 0);
      if (out != win::INVALID_HANDLE_VALUE) {
        extracted = RarExtractMember(reader, out) == 0;
        win::CloseHandle(out);
        // What failed its check is not left behind as if it were good.
        if (!extracted) DeleteFileRetry(target);
      }
      break;
    }
    RarClose(reader);
  }
  win::CloseHandle(file);
  return extracted;
}

DWORD InstallEngine(const Items& items, bool skip_signature, const WCHAR* type) {
  const int base_index = FindEngineItem(0, items, type);
  if (base_index < 0) return kInstallNoBase;
  TempFiles temp;
  ReadPackage base;
  int result = ReadInto(items[base_index].file, skip_signature, &temp, &base);
  if (result != 0) return result;
  const std::u16string file_name = HeaderText(base.header, u"filename", u"orvex.xxx");
  const std::u16string registry_name = HeaderText(base.header, u"buildregname", u"XxxBuild");
  if (!IsPlainFileName(file_name)) return kInstallDamaged;
  std::int32_t build = HeaderInt(base.header, u"build", -1);

  std::vector<ReadPackage> pieces;
  std::vector<std::int32_t> builds;
  int failure = 0;
  for (std::int32_t level = 1; level <= 9; ++level) {
    const int index = FindEngineItem(level, items, type);
    if (index < 0) break;
    ReadPackage piece;
    failure = ReadInto(items[index].file, skip_signature, &temp, &piece);
    if (failure != 0) break;
    if (HeaderInt(piece.header, u"base", 0) != build) {
      temp.Drop(piece.payload);
      temp.Drop(piece.header);
      break;
    }
    build = HeaderInt(piece.header, u"build", -1);
    pieces.push_back(piece);
    builds.push_back(build);
  }
  if (failure == kInstallSignature) return kInstallSignature;

  // Apply the pieces; the current file stays the last good one.
  std::u16string current = base.payload;
  std::int32_t applied_build = HeaderInt(base.header, u"build", -1);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::u16string output = temp.Make(u"OUP");
    const bool last = i + 1 == pieces.size();
    if (output.empty() ||
        !CompileStep(current, pieces[i].payload, output, !last, static_cast<std::uint32_t>(builds[i]))) {
      failure = kInstallWrong;
      break;
    }
    temp.Drop(current);
    current = output;
    applied_build = builds[i];
  }

  // Beside the old file first, then over it in one rename.
  WCHAR install_dir[324];
  if (!ReadInstallDir(install_dir, 324)) return kInstallNotReplaced;
  AddTrailingBackslash(install_dir, 324);
  const std::u16string target = std::u16string(install_dir) + file_name;
  const std::u16string beside = target + u".new";
  if (!CopyFileRetry(current.c_str(), beside.c_str())) {
    DeleteFileRetry(beside.c_str());
    return kInstallNotReplaced;
  }
  if (!win::MoveFileExW(beside.c_str(), target.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileRetry(beside.c_str());
    return kInstallNotReplaced;
  }
  RegistryKey components;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kInstalledComponentsKey, components.out(),
                      win::KEY_READ | win::KEY_WRITE) != 0 ||
      !WriteRegistryDword(components.get(), registry_name.c_str(), static_cast<DWORD>(applied_build)))
    return kInstallRegistryFailed;
  return static_cast<DWORD>(failure);
}

DWORD InstallEngines(const Items& items, bool skip_signature, const Installed& installed) {
  DWORD result = 0;
  for (const InstalledBuild& entry : installed) {
    if (entry.kind != kInstalledEngine || (entry.flags & kInstalledUpToDate)) continue;
    const DWORD one = InstallEngine(items, skip_signature, entry.name);
    if (one != 0) result = one;
  }
  return result;
}

std::string SetupSettingsDocument(const Items& items, bool include_engines, const WCHAR* install_dir,
                                  const WCHAR* platform) {
  const auto ansi = [](const WCHAR* text) { return win::AnsiFromWide(text); };
  std::string text = "<?xml version=\"1.0\"?>\r\n<ORVEXGLOBALSETUP>\r\n <DISPLAY TITLE=\"\"></DISPLAY>\r\n";
  text += " <SETUP REQUIRED_OS=\"" + ansi(platform) + "\" INSTALLPATH=\"" + ansi(install_dir) +
          "\" DAT_CNT=\"0\"></SETUP>\r\n <COMPONENTS>\r\n";
  for (const VersionItem& item : items)
    if (item.category == kCategoryComponent && (item.flags & kItemPresent) && (item.flags & kItemOlderInstalled))
      text += "  <COMPONENT ARCHIVE=\"" + ansi(item.file) + "\" />\r\n";
  text += " </COMPONENTS>\r\n";
  if (include_engines) {
    text += " <ENGINES>\r\n";
    for (const VersionItem& item : items) {
      if (item.category != kCategoryEngine) continue;
      const int base = FindEngineItem(0, items, item.type);
      if (base >= 0) text += "  <ENGINE FILE=\"" + ansi(items[base].file) + "\" />\r\n";
    }
    text += " </ENGINES>\r\n";
  }
  text += "</ORVEXGLOBALSETUP>\r\n";
  return text;
}

DWORD RunComponentSetup(const Items& items, bool include_engines, DWORD* exit_code) {
  *exit_code = 0;
  const WCHAR* platform = IsWindowsNT() ? u"WINNT" : u"WIN98";
  const auto offered = [](const VersionItem& item) {
    return (item.flags & kItemPresent) && (item.flags & kItemOlderInstalled);
  };
  const VersionItem* provider = nullptr;
  std::u16string provider_setup;
  for (const VersionItem& item : items) {
    if (!offered(item)) continue;
    std::u16string setup = item.setup;
    if (Same(item.type, u"base")) {
      WCHAR header[260];
      if (ReadUpdatePackage(item.file, nullptr, header, 260, true) == 0) {
        setup = HeaderText(header, u"setup", u"");
        DeleteFileRetry(header);
      }
    }
    if (!setup.empty()) {
      provider = &item;
      provider_setup = setup;
      break;
    }
  }
  for (const VersionItem& item : items)
    if (item.category == kCategoryComponent && offered(item) && !Same(item.platform, platform) &&
        !Same(item.platform, u"win32"))
      return kInstallOtherPlatform;

  // Nothing the set-up program is given runs or installs unless its
  // package verifies now: a signature the user waived for a download, or
  // a package kept from an earlier run, does not count.
  for (const VersionItem& item : items)
    if (((item.category == kCategoryComponent && offered(item)) || &item == provider) &&
        ReadUpdatePackage(item.file, kNoPayloadTarget, nullptr, 0, false) != 0)
      return kInstallSignature;

  TempFiles temp;
  WCHAR install_dir[324];
  if (!ReadInstallDir(install_dir, 324)) install_dir[0] = 0;
  const std::u16string document = temp.Make(u"ox");
  if (document.empty()) return kInstallNotWritten;
  {
    const std::string text = SetupSettingsDocument(items, include_engines, install_dir, platform);
    HANDLE file = win::CreateFileW(document.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                   win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file == win::INVALID_HANDLE_VALUE) return kInstallNotWritten;
    DWORD written = 0;
    const bool ok = win::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    win::CloseHandle(file);
    if (!ok) return kInstallNotWritten;
  }

  std::u16string program;
  if (provider) {
    program = temp.Make(u"OU");
    if (program.empty() || !ExtractPackageMember(provider->file, program.c_str(), provider_setup.c_str(), false))
      return kInstallDamaged;
    // Runnable only now, and only by its owner.
    if (::chmod(win::WindowsToLinuxPath(program).c_str(), 0700) != 0) return kInstallSetupNotStarted;
  } else {
    std::u16string folder = install_dir;
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    program = folder + u"setup\\setup.exe";
  }
  std::u16string command = u"osetup.exe /silentmode /noreboot /settings=\"" + document + u"\"";
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  if (!win::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, win::FALSE,
                           win::NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &process))
    return kInstallSetupNotStarted;
  WaitOneWithMessages(process.hProcess, win::INFINITE);
  DWORD code = 0;
  DWORD result = kInstallSetupNotStarted;
  if (win::GetExitCodeProcess(process.hProcess, &code)) {
    *exit_code = code;
    result = code == 0 || code == 3010 ? kInstallDone : kInstallSetupFailed;
  }
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  return result;
}

}  // namespace orvex::fetch
