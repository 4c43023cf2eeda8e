/*
 * Maps Windows shell folders and shell links onto the Linux desktop's own folders and .desktop
 * files. A thread calls CoInitialize, gets a link object from CoCreateInstance, fills in its texts
 * and calls Save, which translates the target and folder to Linux paths, quotes the command line
 * and hands a DesktopEntry to WriteDesktopEntry. The setters just store text, so the target must
 * be set before Save. The folder lookups read the environment afresh at each call and yield an
 * empty string when nothing fits, which becomes FALSE at the API. The count of initializations is
 * kept per thread.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/com_categories.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"

namespace win {

namespace {

// An unset variable and an empty one give the same result, so callers need one test to fall back
// to their default.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string HomeFolder() {
  std::string home = Environment("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir ? entry->pw_dir : "";
  return "";
}

// XDG_DATA_HOME, by default ~/.local/share.
std::string DataHome() {
  std::string data = Environment("XDG_DATA_HOME");
  // A relative value is passed over in favour of the default, since it would otherwise depend on
  // the current folder.
  if (!data.empty() && data[0] == '/') return data;
  std::string home = HomeFolder();
  return home.empty() ? "" : home + "/.local/share";
}

// The first absolute entry of XDG_DATA_DIRS, by default /usr/local/share.
std::string FirstDataDir() {
  std::string list = Environment("XDG_DATA_DIRS");
  if (list.empty()) list = "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  // An empty or relative entry is skipped: "share::/opt/share" yields "/opt/share". The result may
  // still end in a slash, as the first default entry does, so the caller strips it.
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    std::string entry = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && entry[0] == '/') return entry;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

// XDG_DESKTOP_DIR of the user-dirs.dirs file (XDG_CONFIG_HOME, by default
// ~/.config), "$HOME/..." or absolute; otherwise ~/Desktop.
std::string DesktopFolder() {
  const std::string home = HomeFolder();
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = home.empty() ? "" : home + "/.config";
  std::ifstream dirs(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(dirs, line)) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Five characters are cut, so "$HOME/Desk" with home "/home/u" becomes "/home/u/Desk". A value
    // that is neither this form nor absolute lets the search go on to later lines.
    if (value.compare(0, 5, "$HOME") == 0 && !home.empty()) return home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home.empty() ? "" : home + "/Desktop";
}

// Strips repeated slashes too, but keeps the root: "/a//" becomes "/a" and "/" stays "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Works from the deepest existing folder down: for "/a/b/c" with just "/a" present, the calls
// recurse until stat finds "/a", then make "b" and "c" on the way back. An existing path that is
// not a folder gives false.
bool MakeFolders(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash))) return false;
  // EEXIST counts as success because another process may make the same folder between the stat
  // above and this call.
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Counts CoInitialize calls not yet undone on this thread; CoCreateInstance refuses to work while
// it is zero, whatever other threads have done.
thread_local int t_com_count = 0;

// Windows' own values, so that code comparing them reads as it would there.
constexpr GUID kShellLinkClass = {0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kUnknownInterface = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kShellLinkInterface = {0x000214F9, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID kPersistFileInterface = {0x0000010B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Splits a Windows argument text at blanks outside double quotes; the
// quotes themselves go.
std::vector<std::string> SplitArguments(std::u16string_view text) {
  std::vector<std::string> arguments;
  std::u16string current;
  // `any` tells an argument that is present but empty from no argument at all: a "b c" "" gives
  // three arguments, the last one empty, while a run of blanks adds none.
  bool quoted = false, any = false;
  for (WCHAR c : text) {
    if (c == u'"') {
      quoted = !quoted;
      any = true;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (any) arguments.push_back(Utf8FromWide(current));
      current.clear();
      any = false;
    } else {
      current.push_back(c);
      any = true;
    }
  }
  if (any) arguments.push_back(Utf8FromWide(current));
  return arguments;
}

// The Linux file the link starts: the program as the layer would run it,
// or the plain translation when it is not there (yet).
std::string TargetFile(std::u16string_view target) {
  std::string file = ProgramFileOf(target);
  if (!file.empty()) return file;
  // The length test leaves a target that is nothing but ".exe" whole; otherwise "tool.exe" is
  // looked for as "tool".
  if (target.size() > 4 && EqualIgnoreCase(target.substr(target.size() - 4), u".exe"))
    return WindowsToLinuxPath(target.substr(0, target.size() - 4));
  return WindowsToLinuxPath(target);
}

std::string FolderOf(const std::string& file) {
  std::size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// One object behind two interfaces, with one reference count. It starts with one reference, owned
// by whoever created it, and deletes itself when the last is released, so it must live on the
// heap.
class ShellLink final : public IShellLinkW, public IPersistFile {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown and IShellLinkW share one pointer: both bases lead to IUnknown, and a caller
    // comparing IUnknown pointers must get the same address each time.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IShellLinkW))
      *out = static_cast<IShellLinkW*>(this);
    else if (IsEqualGUID(iid, IID_IPersistFile))
      *out = static_cast<IPersistFile*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is copied to a local because the member is gone once the object has deleted
    // itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT SetPath(LPCWSTR file) override { return Set(&target_, file); }
  HRESULT SetArguments(LPCWSTR arguments) override { return Set(&arguments_, arguments); }
  HRESULT SetDescription(LPCWSTR description) override { return Set(&description_, description); }
  HRESULT SetWorkingDirectory(LPCWSTR folder) override { return Set(&folder_, folder); }

  HRESULT Save(LPCWSTR file, BOOL) override {
    if (!file || !*file) return E_INVALIDARG;
    if (target_.empty()) return E_FAIL;
    const std::string program = TargetFile(target_);
    DesktopEntry entry;
    const std::u16string link = ShellLinkFilePath(file);
    std::u16string stem = link.substr(link.find_last_of(u"\\/") + 1);
    // Cuts at the last dot, so "My.App.lnk", by now "My.App.desktop", is shown as "My.App".
    // Without a dot the whole name stays.
    stem = stem.substr(0, stem.rfind(u'.'));
    entry.name = Utf8FromWide(stem);
    entry.comment = Utf8FromWide(description_);
    entry.exec = DesktopExecArgument(program);
    // Arguments are split first and then quoted one by one, because Windows quoting differs from
    // that of an Exec line. The program path is quoted as a single argument, so blanks in it do
    // not split it.
    for (const std::string& argument : SplitArguments(arguments_)) entry.exec += " " + DesktopExecArgument(argument);
    entry.path = folder_.empty() ? FolderOf(program) : WindowsToLinuxPath(folder_);
    return WriteDesktopEntry(WindowsToLinuxPath(link), entry) ? S_OK : STG_E_WRITEFAULT;
  }

 private:
  static HRESULT Set(std::u16string* field, LPCWSTR text) {
    *field = text ? text : u"";
    return S_OK;
  }
  std::atomic<ULONG> references_{1};
  std::u16string target_, arguments_, description_, folder_;
};

// Escapes of a desktop entry's string values.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The calling thread's user's: an impersonated user's own home, else this
// process's data home.
std::string LocalAppDataFolder() {
  uid_t uid;
  std::vector<gid_t> gids;
  // For another user the environment is not consulted, as it describes this process's own user;
  // the home comes from the password database instead, and must be absolute.
  if (ImpersonatedIdentity(&uid, &gids) && uid != geteuid()) {
    const passwd* entry = getpwuid(uid);
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') return {};
    return WithoutTrailingSlash(entry->pw_dir) + "/.local/share";
  }
  return DataHome();
}

}  // namespace

// These copy compile-time constants, so they already hold their values when static initializers in
// other source files run.
const GUID CLSID_ShellLink = kShellLinkClass;
const GUID IID_IUnknown = kUnknownInterface;
const GUID IID_IShellLinkW = kShellLinkInterface;
const GUID IID_IPersistFile = kPersistFileInterface;

// Comparing bytes works because a GUID's fields (4 + 2 + 2 + 8 bytes) leave no padding between
// them.
bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

BOOL SHGetSpecialFolderPathW(HWND, LPWSTR path, int csidl, BOOL create) {
  if (!path) return FALSE;
  std::string folder;
  switch (csidl) {
    case CSIDL_PROGRAMS: {
      const std::string data = DataHome();
      if (!data.empty()) folder = data + "/applications";
      break;
    }
    case CSIDL_DESKTOPDIRECTORY:
      folder = DesktopFolder();
      break;
    case CSIDL_LOCAL_APPDATA:
      folder = LocalAppDataFolder();
      break;
    case CSIDL_COMMON_PROGRAMS: {
      const std::string data = FirstDataDir();
      if (!data.empty()) folder = WithoutTrailingSlash(data) + "/applications";
      break;
    }
    default:
      break;
  }
  if (folder.empty()) return FALSE;
  folder = WithoutTrailingSlash(folder);
  if (create && !MakeFolders(folder)) return FALSE;
  const std::u16string windows = LinuxToWindowsPath(folder);
  // The limit counts the terminator, which the copy below includes: the longest path accepted is
  // MAX_PATH - 1 units. The caller's buffer must hold MAX_PATH units.
  if (windows.empty() || windows.size() >= MAX_PATH) return FALSE;
  std::memcpy(path, windows.c_str(), (windows.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

// The error code is the return value itself, with ERROR_SUCCESS for a folder newly made; a folder
// already there is reported as ERROR_ALREADY_EXISTS. Missing parents are made as well.
int SHCreateDirectoryExW(HWND, LPCWSTR path, void*) {
  if (!path || !*path) return ERROR_BAD_PATHNAME;
  const std::string folder = WithoutTrailingSlash(WindowsToLinuxPath(path));
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  return MakeFolders(folder) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// S_FALSE still counts as a success and raises the count, so it needs its own CoUninitialize.
HRESULT CoInitialize(void*) { return t_com_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_com_count > 0) --t_com_count;
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD, const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_com_count == 0) return CO_E_NOTINITIALIZED;
  if (outer) return REGDB_E_CLASSNOTREG;
  if (IsEqualGUID(clsid, CLSID_StdComponentCategoriesMgr)) return CreateComponentCategoriesManager(iid, out);
  if (!IsEqualGUID(clsid, CLSID_ShellLink)) return CreateInprocServerInstance(clsid, iid, out);
  auto* link = new ShellLink;
  HRESULT status = static_cast<IShellLinkW*>(link)->QueryInterface(iid, out);
  // Gives up the creator's reference. After a successful query the count goes from 2 to 1 and the
  // caller owns the object; after a failed one it goes from 1 to 0 and the object is deleted.
  static_cast<IShellLinkW*>(link)->Release();
  return status;
}

std::u16string ShellLinkFilePath(std::u16string_view link_path) {
  constexpr std::u16string_view kLink = u".lnk";
  // The ending is compared without regard to case, so "App.LNK" becomes "App.desktop"; other
  // paths, and a bare ".lnk", come back unchanged.
  if (link_path.size() > kLink.size() && EqualIgnoreCase(link_path.substr(link_path.size() - kLink.size()), kLink))
    return std::u16string(link_path.substr(0, link_path.size() - kLink.size())) + u".desktop";
  return std::u16string(link_path);
}

std::string DesktopExecArgument(std::string_view argument, bool always_quote) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=+,:@";
  // An empty argument must be quoted, or it would vanish from the command line.
  bool plain = !argument.empty();
  for (char c : argument) plain = plain && kPlain.find(c) != std::string_view::npos;
  if (plain && !always_quote) return std::string(argument);
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign starts a field code in an Exec line, so a literal one is doubled: 100%
    // becomes "100%%", quotes included.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

BOOL WriteDesktopEntry(const std::string& linux_path, const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + EscapeValue(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + EscapeValue(entry.comment) + "\n";
  // Exec is escaped twice, for the command line and then as a string value: a$b is quoted as
  // "a\$b" and stands in the file as "a\\$b".
  text += "Exec=" + EscapeValue(entry.exec) + "\n";
  if (!entry.path.empty()) text += "Path=" + EscapeValue(entry.path) + "\n";
  if (!entry.mime_types.empty()) {
    text += "MimeType=";
    for (const std::string& type : entry.mime_types) text += EscapeValue(type) + ";";
    text += "\n";
  }
  if (entry.no_display) text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  // The text goes to a neighbouring file that then replaces the real one by rename, so a reader
  // sees the old entry or the whole new one, and a failed write leaves the old one in place.
  const std::string temporary = linux_path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::size_t done = 0;
  // write may take just part of the text or be interrupted by a signal, so it repeats from where
  // it stopped.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A failing close counts as a failed write, since some errors show up there. After an incomplete
  // write this close is skipped by the && and the next line does it, so the descriptor is closed
  // once either way.
  const bool written = done == text.size() && close(fd) == 0;
  if (done != text.size()) close(fd);
  if (!written || rename(temporary.c_str(), linux_path.c_str()) != 0) {
    unlink(temporary.c_str());
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

}  // namespace win
