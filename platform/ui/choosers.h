// File and folder choosers: GetOpenFileNameW, GetSaveFileNameW and
// SHBrowseForFolderW over Qt's file dialog. Paths cross as Windows paths
// (the drive table maps them to Linux folders).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace win {

constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_ENABLEHOOK = 0x00000020;
constexpr DWORD OFN_ENABLETEMPLATE = 0x00000040;
constexpr DWORD OFN_ENABLETEMPLATEHANDLE = 0x00000080;
constexpr DWORD OFN_NOVALIDATE = 0x00000100;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;
constexpr DWORD OFN_CREATEPROMPT = 0x00002000;
constexpr DWORD OFN_SHAREAWARE = 0x00004000;
constexpr DWORD OFN_NOREADONLYRETURN = 0x00008000;
constexpr DWORD OFN_EXPLORER = 0x00080000;
constexpr DWORD OFN_NODEREFERENCELINKS = 0x00100000;
constexpr DWORD OFN_ENABLESIZING = 0x00800000;

constexpr DWORD FNERR_BUFFERTOOSMALL = 0x3003;
constexpr DWORD CDERR_INITIALIZATION = 0x0002;
constexpr DWORD CDERR_FINDRESFAILURE = 0x0006;
constexpr DWORD CDERR_LOADRESFAILURE = 0x0007;

using LPOFNHOOKPROC = std::uintptr_t (*)(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCWSTR lpstrFilter;  // pairs of description and patterns ("*.txt;*.log"), ending in an empty one
  LPWSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;  // 1-based
  LPWSTR lpstrFile;    // in: the initial name; out: the path (or folder and names)
  DWORD nMaxFile;
  LPWSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCWSTR lpstrInitialDir;
  LPCWSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCWSTR lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  LPCWSTR lpTemplateName;
  void* pvReserved;
  DWORD dwReserved;
  DWORD FlagsEx;
};

// FALSE for a cancel (CommDlgExtendedError 0) or a failure (its code).
BOOL GetOpenFileNameW(OPENFILENAMEW* request);
BOOL GetSaveFileNameW(OPENFILENAMEW* request);
DWORD CommDlgExtendedError();

// ---- Hooks of the file choosers (OFN_ENABLEHOOK, Explorer style) ---------------
// The hook runs a child dialog of the chooser (from lpTemplateName of
// hInstance with OFN_ENABLETEMPLATE, else an empty one): WM_INITDIALOG with
// the OPENFILENAMEW* in lParam, then WM_NOTIFY with an OFNOTIFYW from the
// chooser's window, which answers the CDM_ messages. A hook that sets
// DWLP_MSGRESULT non-zero on CDN_FILEOK (and returns TRUE) keeps the
// chooser open.
constexpr UINT CDN_INITDONE = static_cast<UINT>(-601);
constexpr UINT CDN_SELCHANGE = static_cast<UINT>(-602);
constexpr UINT CDN_FOLDERCHANGE = static_cast<UINT>(-603);
constexpr UINT CDN_SHAREVIOLATION = static_cast<UINT>(-604);
constexpr UINT CDN_HELP = static_cast<UINT>(-605);
constexpr UINT CDN_FILEOK = static_cast<UINT>(-606);
constexpr UINT CDN_TYPECHANGE = static_cast<UINT>(-607);

// wparam the buffer's size in characters, lparam the buffer; the answer is
// the size needed with the terminator (the text is not copied when the
// buffer is smaller), negative on failure.
constexpr UINT CDM_GETSPEC = WM_USER + 100;
constexpr UINT CDM_GETFILEPATH = WM_USER + 101;
constexpr UINT CDM_GETFOLDERPATH = WM_USER + 102;
// wparam the control id (IDOK, IDCANCEL), lparam the text.
constexpr UINT CDM_SETCONTROLTEXT = WM_USER + 104;
constexpr UINT CDM_SETDEFEXT = WM_USER + 106;

struct OFNOTIFYW {
  NMHDR hdr;
  OPENFILENAMEW* lpOFN;
  LPWSTR pszFile;
};

// ---- Folders -------------------------------------------------------------------

struct ITEMIDLIST;  // opaque here: a folder chosen
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;
using LPITEMIDLIST = ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND dialog, UINT message, LPARAM lparam, LPARAM data);

constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr UINT BIF_STATUSTEXT = 0x0004;
constexpr UINT BIF_EDITBOX = 0x0010;
constexpr UINT BIF_VALIDATE = 0x0020;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BIF_NONEWFOLDERBUTTON = 0x0200;

constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
constexpr UINT BFFM_VALIDATEFAILEDW = 4;  // lparam: the name typed; non-zero keeps the chooser open
constexpr UINT BFFM_ENABLEOK = WM_USER + 101;
constexpr UINT BFFM_SETSELECTIONW = WM_USER + 103;
constexpr UINT BFFM_SETSTATUSTEXTW = WM_USER + 104;

struct BROWSEINFOW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;  // MAX_PATH characters: the chosen folder's name
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;  // BFFM_INITIALIZED with a window that takes BFFM_SETSELECTIONW
  LPARAM lParam;
  int iImage;
};

// Null for a cancel; free the result with CoTaskMemFree. The callback gets
// BFFM_INITIALIZED, then BFFM_SELCHANGED (with an item list it must not
// keep) for the first selection and every later one.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* request);
// The folder's Windows path (MAX_PATH characters).
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path);
void* CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(void* block);

// ---- The seam for tests ---------------------------------------------------------

enum class ChooserKind { kOpen, kSave, kFolder };

struct ChooserRequest {
  ChooserKind kind;
  std::u16string title;
  std::u16string folder;  // the initial folder (Windows path), may be empty
  std::u16string name;    // the initial file name
  std::vector<std::u16string> filters;  // as Qt shows them: "Text (*.txt *.log)"
  int filter_index;       // 0-based
  DWORD flags;
};

// Ours, in the manner of a CBT hook: called on the GUI thread once a chooser
// shows. The hook (or code it starts) answers with AnswerChooser or
// CancelChooser. Returns the previous hook.
using ChooserShownHook = void (*)(const ChooserRequest& request);
ChooserShownHook SetChooserShownHook(ChooserShownHook hook);
// Accepts the open chooser with these Windows paths (one unless it allows
// several) and the 0-based filter, as the user's OK would after the
// chooser's own checks; false, leaving it open, when no chooser is open or
// a check fails (a file that must exist and does not), or once the chooser
// was answered or cancelled.
bool AnswerChooser(const std::vector<std::u16string>& paths, int filter_index = -1);
bool CancelChooser();

// Ours: what the open chooser shows now; false when none is open.
struct ChooserView {
  HWND window = 0;       // the chooser as its hooks and callbacks see it
  HWND hook_dialog = 0;  // the file chooser hook's child dialog
  std::u16string folder;
  std::u16string selection;
  std::u16string status;  // BFFM_SETSTATUSTEXTW
  bool ok_enabled = true;  // BFFM_ENABLEOK
};
bool GetChooserView(ChooserView* view);
// Ours: the user picks an item without closing the chooser: a file (its
// folder opened first if it differs: CDN_FOLDERCHANGE, then
// CDN_SELCHANGE), or a folder of the folder chooser (BFFM_SELCHANGED).
bool SelectInChooser(const std::u16string& path);
// Ours: a name typed into the folder chooser's edit box (BIF_EDITBOX), then
// OK: relative names are taken under the selection. A folder that exists is
// chosen; otherwise, with BIF_VALIDATE, the callback hears
// BFFM_VALIDATEFAILEDW and a zero answer closes the chooser with no result
// (true); else it stays open (false).
bool TypeInChooser(const std::u16string& text);

}  // namespace win
