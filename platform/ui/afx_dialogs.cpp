/*
 * Runs the system's file and folder choosers modally and turns what they leave in their buffers
 * into path strings. The file dialog keeps its buffers as members and points the chooser's
 * structure at them, so the getters parse that structure and mean something once DoModal has
 * returned IDOK. While the chooser runs, a static hook finds its object through two maps under one
 * mutex, first by structure address, then by window, and turns notifications into virtual calls.
 * The folder picker is simpler: its callback gets the object directly, and the path is stored only
 * on success.
 */
#include "platform/ui/afx_dialogs.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>

namespace afx {

namespace {

constexpr std::size_t kSingleFileChars = MAX_PATH;
// Room for a folder and many names when several may be chosen.
constexpr std::size_t kMultiFileChars = 32768;

// "a|b|c|d||" becomes "a\0b\0c\0d\0\0"; always ends in two zeros.
std::u16string ChooserFilter(LPCWSTR filter) {
  std::u16string out = filter ? filter : u"";
  // Trailing zeros are trimmed before two are added, so "a|b", "a|b|" and "a|b||" give the same
  // result.
  std::replace(out.begin(), out.end(), u'|', u'\0');
  while (out.size() >= 1 && out.back() == 0) out.pop_back();
  if (out.empty()) return std::u16string(2, u'\0');
  out.push_back(0);
  out.push_back(0);
  return out;
}

// The dialogs whose chooser runs, by their structure (the hook's lParam).
std::mutex g_running_mutex;
// Callers hold g_running_mutex while they use the map. It is allocated once and not freed, so it
// stays usable during static destruction.
std::map<const OPENFILENAMEW*, CFileDialog*>& Running() {
  static auto* map = new std::map<const OPENFILENAMEW*, CFileDialog*>;
  return *map;
}

// Takes the mutex itself, so a caller must not already hold it: std::mutex is not recursive.
CFileDialog* RunningDialog(const OPENFILENAMEW* ofn) {
  std::lock_guard<std::mutex> lock(g_running_mutex);
  auto it = Running().find(ofn);
  return it == Running().end() ? nullptr : it->second;
}

// The hook dialogs of those choosers; DWLP_USER stays the caller's hook's.
std::map<HWND, CFileDialog*>& Hooked() {
  static auto* map = new std::map<HWND, CFileDialog*>;
  return *map;
}

CString NameOf(const CString& path) {
  int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  return path.Mid(slash + 1);
}

}  // namespace

CFileDialog::CFileDialog(BOOL open_file_dialog, LPCWSTR default_ext, LPCWSTR file_name, DWORD flags, LPCWSTR filter,
                         CWnd* parent)
    : open_(open_file_dialog) {
  m_pParentWnd = parent;
  if (default_ext) default_ext_ = default_ext;
  if (filter) filter_ = ChooserFilter(filter);
  file_.assign(kSingleFileChars, 0);
  title_.assign(kSingleFileChars, 0);
  if (file_name) {
    std::u16string name = file_name;
    // A longer name is cut to MAX_PATH - 1 = 259 characters, which leaves the last zero as
    // terminator.
    std::size_t n = std::min(name.size(), file_.size() - 1);
    std::copy_n(name.data(), n, file_.data());
  }
  m_ofn.lStructSize = sizeof(m_ofn);
  m_ofn.lpstrFile = file_.data();
  m_ofn.nMaxFile = static_cast<DWORD>(file_.size());
  m_ofn.lpstrFileTitle = title_.data();
  m_ofn.nMaxFileTitle = static_cast<DWORD>(title_.size());
  // The structure points at the member copies, so the caller's strings need not outlive the
  // constructor.
  m_ofn.lpstrDefExt = default_ext ? default_ext_.c_str() : nullptr;
  m_ofn.lpstrFilter = filter ? filter_.c_str() : nullptr;
  // Filter indexes count from 1; the first pair is preselected.
  m_ofn.nFilterIndex = filter ? 1 : 0;
  m_ofn.Flags = flags | OFN_EXPLORER | OFN_ENABLEHOOK;
}

std::intptr_t CFileDialog::DoModal() {
  // Many files need more room than one path; a buffer the caller set stays.
  if ((m_ofn.Flags & OFN_ALLOWMULTISELECT) && m_ofn.lpstrFile == file_.data() && file_.size() < kMultiFileChars) {
    std::vector<WCHAR> bigger(kMultiFileChars, 0);
    std::copy(file_.begin(), file_.end(), bigger.begin());
    // The swap keeps the initial name but moves the storage, so pointer and size in the structure
    // must be set again.
    file_.swap(bigger);
    m_ofn.lpstrFile = file_.data();
    m_ofn.nMaxFile = static_cast<DWORD>(file_.size());
  }
  if (!m_ofn.hwndOwner && m_pParentWnd) m_ofn.hwndOwner = m_pParentWnd->m_hWnd;
  // Our hook reaches this object through the structure; a hook the caller
  // set is called first for every message.
  if (m_ofn.lpfnHook != &CFileDialog::HookProc) {
    // On a second DoModal our hook is already installed and this is skipped; otherwise user_hook_
    // would become HookProc and call itself without end.
    user_hook_ = (m_ofn.Flags & OFN_ENABLEHOOK) ? m_ofn.lpfnHook : nullptr;
    m_ofn.lpfnHook = &CFileDialog::HookProc;
  }
  m_ofn.Flags |= OFN_ENABLEHOOK;
  {
    // Registration must precede the chooser, which sends WM_INITDIALOG from inside its call. The
    // lock ends before that call, because the hook takes the same mutex.
    std::lock_guard<std::mutex> lock(g_running_mutex);
    Running()[&m_ofn] = this;
  }
  BOOL chosen = open_ ? GetOpenFileNameW(&m_ofn) : GetSaveFileNameW(&m_ofn);
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    Running().erase(&m_ofn);
  }
  return chosen ? IDOK : IDCANCEL;
}

std::uintptr_t CFileDialog::HookProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // Only this message carries the structure, so the window is recorded here for later ones.
    // Messages that come earlier find no object and return 0.
    CFileDialog* self = RunningDialog(reinterpret_cast<const OPENFILENAMEW*>(lparam));
    std::lock_guard<std::mutex> lock(g_running_mutex);
    if (self) Hooked()[dialog] = self;
  }
  CFileDialog* self = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_running_mutex);
    auto it = Hooked().find(dialog);
    if (it != Hooked().end()) self = it->second;
    // The entry goes with the window's last message, since handles can be reused. self is already
    // read, so the caller's hook still sees this message.
    if (message == WM_NCDESTROY && it != Hooked().end()) Hooked().erase(it);
  }
  if (!self) return 0;
  if (self->user_hook_) {
    // A nonzero answer from the caller's hook ends handling, so the virtual methods are not run
    // for that message.
    if (std::uintptr_t handled = self->user_hook_(dialog, message, wparam, lparam)) return handled;
  }
  if (message != WM_NOTIFY) return 0;
  auto* notice = reinterpret_cast<OFNOTIFYW*>(lparam);
  switch (notice->hdr.code) {
    case CDN_INITDONE: self->OnInitDone(); return 0;
    case CDN_SELCHANGE: self->OnFileNameChange(); return 0;
    case CDN_FOLDERCHANGE: self->OnFolderChange(); return 0;
    case CDN_TYPECHANGE: self->OnTypeChange(); return 0;
    case CDN_FILEOK:
      if (self->OnFileNameOK()) {
        // Refusing the name takes both the message result and a nonzero return.
        SetWindowLongPtrW(dialog, DWLP_MSGRESULT, 1);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

CString CFileDialog::GetPathName() const { return CString(m_ofn.lpstrFile); }

CString CFileDialog::GetFileName() const {
  if (m_ofn.lpstrFileTitle && m_ofn.lpstrFileTitle[0]) return CString(m_ofn.lpstrFileTitle);
  return NameOf(GetPathName());
}

CString CFileDialog::GetFileExt() const {
  // The offset counts to the character after the dot: 7 for "C:\a\b.txt". Zero means no extension.
  if (m_ofn.nFileExtension == 0 || !m_ofn.lpstrFile) return CString();
  return CString(m_ofn.lpstrFile + m_ofn.nFileExtension);
}

CString CFileDialog::GetFileTitle() const {
  CString name = GetFileName();
  int dot = name.ReverseFind(u'.');
  // Only the last dot counts, and not a leading one: "a.tar.gz" gives "a.tar", ".profile" stays
  // whole.
  return dot > 0 ? name.Left(dot) : name;
}

CString CFileDialog::GetFolderPath() const {
  CString path = GetPathName();
  // Several files: the first string is the folder itself.
  if ((m_ofn.Flags & OFN_ALLOWMULTISELECT) && m_ofn.nFileOffset > 0 && m_ofn.lpstrFile[m_ofn.nFileOffset - 1] == 0)
    return path;
  int slash = std::max(path.ReverseFind(u'\\'), path.ReverseFind(u'/'));
  return slash < 0 ? CString() : path.Left(slash);
}

// A position is an address inside lpstrFile, so it holds only while that buffer stays in place and
// unchanged.
POSITION CFileDialog::GetStartPosition() const {
  return m_ofn.lpstrFile && m_ofn.lpstrFile[0] ? reinterpret_cast<POSITION>(m_ofn.lpstrFile) : nullptr;
}

// With "C:\dir", "a.txt", "b.txt" stored zero-separated, the first call skips the folder, returns
// "C:\dir\a.txt" and sets position to offset 13. The second returns "C:\dir\b.txt" and sets it to
// null, because another zero follows.
CString CFileDialog::GetNextPathName(POSITION& position) const {
  auto* at = reinterpret_cast<const WCHAR*>(position);
  const WCHAR* buffer = m_ofn.lpstrFile;
  const WCHAR* end = buffer + m_ofn.nMaxFile;
  if (!at || at < buffer || at >= end) {
    position = nullptr;
    return CString();
  }
  if (at == buffer) {
    // One path, or the folder followed by names.
    const WCHAR* next = std::find(buffer, end, u'\0');
    if (!(m_ofn.Flags & OFN_ALLOWMULTISELECT) || next + 1 >= end || next[1] == 0) {
      position = nullptr;
      return CString(buffer, static_cast<int>(next - buffer));
    }
    at = next + 1;
  }
  const WCHAR* name_end = std::find(at, end, u'\0');
  CString name(at, static_cast<int>(name_end - at));
  position = (name_end + 1 < end && name_end[1] != 0) ? reinterpret_cast<POSITION>(const_cast<WCHAR*>(name_end + 1))
                                                     : nullptr;
  // A name that is a full path already stands as it is.
  if (name.GetLength() >= 2 && (name[1] == u':' || (name[0] == u'\\' && name[1] == u'\\'))) return name;
  CString folder(buffer);
  // A drive root such as "C:\" already ends in a backslash and gets no second one.
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  return folder + name;
}

// ---- Folders -------------------------------------------------------------------

CFolderPickerDialog::CFolderPickerDialog(LPCWSTR folder, DWORD flags, CWnd* parent)
    : start_(folder ? CString(folder) : CString()), parent_(parent) {
  m_bi.ulFlags = flags ? static_cast<UINT>(flags) : BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
}

int CFolderPickerDialog::Callback(HWND dialog, UINT message, LPARAM, LPARAM data) {
  auto* self = reinterpret_cast<CFolderPickerDialog*>(data);
  // The start folder can be selected only once the window exists; TRUE says the parameter is a
  // path string, not an item list.
  if (message == BFFM_INITIALIZED && !self->start_.IsEmpty())
    SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(self->start_.GetString()));
  return 0;
}

std::intptr_t CFolderPickerDialog::DoModal() {
  WCHAR name[MAX_PATH] = {};
  // Works on a copy, so the pointer to the local name buffer does not stay in m_bi. lpfn and
  // lParam set there by a caller are replaced.
  BROWSEINFOW info = m_bi;
  if (!info.hwndOwner && parent_) info.hwndOwner = parent_->m_hWnd;
  info.pszDisplayName = name;
  if (!m_strTitle.IsEmpty()) info.lpszTitle = m_strTitle.GetString();
  info.lpfn = &CFolderPickerDialog::Callback;
  info.lParam = reinterpret_cast<LPARAM>(this);
  PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
  if (!list) return IDCANCEL;
  WCHAR path[MAX_PATH] = {};
  BOOL found = SHGetPathFromIDListW(list, path);
  // The list belongs to this function and is freed before the result is tested, so both exits
  // release it. An item without a file system path counts as cancel and leaves path_ as it was.
  CoTaskMemFree(list);
  if (!found) return IDCANCEL;
  path_ = path;
  return IDOK;
}

}  // namespace afx
