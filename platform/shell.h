// The shell's special folders, COM start-up and shell links, over the
// freedesktop conventions: the desktop is the XDG desktop folder, the
// programs folders are the "applications" folders of the XDG data
// directories, and a shell link is saved as a desktop entry (".lnk" becomes
// ".desktop") that starts the target program with its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/modules.h"  // HRESULT, S_OK, E_FAIL
#include "platform/streams.h"  // GUID
#include "platform/wintypes.h"

namespace win {

// The folders SHGetSpecialFolderPathW knows.
constexpr int CSIDL_PROGRAMS = 2;                   // $XDG_DATA_HOME/applications
constexpr int CSIDL_DESKTOPDIRECTORY = 16;          // the user's XDG desktop folder
constexpr int CSIDL_COMMON_PROGRAMS = 23;           // first $XDG_DATA_DIRS entry + /applications
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 25;   // none: there is no desktop shared by all users
constexpr int CSIDL_LOCAL_APPDATA = 28;             // $XDG_DATA_HOME; of an impersonated user: ~/.local/share

// The folder as a Windows path without a trailing backslash (MAX_PATH
// characters). With `create` a missing folder is made with its parents.
// FALSE for an unknown id, a folder that has no place here, or one that
// does not fit.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);

// Makes the folder with every missing parent. ERROR_SUCCESS, or
// ERROR_ALREADY_EXISTS when it was there, or the failure.
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, void* security);

constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT STG_E_WRITEFAULT = static_cast<HRESULT>(0x8003001Du);
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

// Per thread, counted as COM counts them. S_OK the first time, S_FALSE
// (1) after.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IShellLinkW : public IUnknown {
 public:
  virtual HRESULT SetPath(LPCWSTR file) = 0;
  virtual HRESULT SetArguments(LPCWSTR arguments) = 0;
  virtual HRESULT SetDescription(LPCWSTR description) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR folder) = 0;
};

class IPersistFile : public IUnknown {
 public:
  // Writes the desktop entry at ShellLinkFilePath(file); `remember` is
  // ignored.
  virtual HRESULT Save(LPCWSTR file, BOOL remember) = 0;
};

extern const GUID CLSID_ShellLink;
extern const GUID IID_IUnknown;
extern const GUID IID_IShellLinkW;
extern const GUID IID_IPersistFile;

bool IsEqualGUID(const GUID& a, const GUID& b);

// CLSID_ShellLink and CLSID_StdComponentCategoriesMgr are built in; another
// class is made by its in-process server (com_categories.h). Needs
// CoInitialize on the thread.
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid,
                         void** out);

// The file a link saved at `link_path` lies in: ".lnk" (any case) becomes
// ".desktop"; another name is kept.
std::u16string ShellLinkFilePath(std::u16string_view link_path);

// A desktop entry of type Application.
struct DesktopEntry {
  std::string name;
  std::string comment;
  std::string exec;     // already quoted (DesktopExecArgument); field codes as given
  std::string path;     // the working folder, Linux form; empty: none
  std::vector<std::string> mime_types;
  bool no_display = false;
};

// One argument of an Exec line: quoted when it holds anything but letters,
// digits and "-_./=+,:@", with the characters the format reserves escaped,
// and "%" doubled so that it is no field code.
// `always_quote` quotes a plain one too.
std::string DesktopExecArgument(std::string_view argument, bool always_quote = false);

// Writes the entry to the file (Linux path) through a new file renamed over
// it; TRUE when written. SetLastError on failure.
BOOL WriteDesktopEntry(const std::string& linux_path, const DesktopEntry& entry);

}  // namespace win
