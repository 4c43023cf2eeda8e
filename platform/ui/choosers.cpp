#include "platform/ui/choosers.h"

#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

thread_local DWORD t_error = 0;

struct ActiveChooser {
  QPointer<QFileDialog> dialog;
  ChooserRequest request;
  bool answered = false;
  bool ended = false;  // answered or cancelled: later calls do nothing
  std::vector<std::u16string> answer;
  int filter = -1;
};
ActiveChooser* g_active = nullptr;  // on the GUI thread
ChooserShownHook g_hook = nullptr;

// "Text\0*.txt;*.log\0All\0*.*\0\0" as Qt's "Text (*.txt *.log)".
std::vector<std::u16string> ParseFilters(LPCWSTR filter) {
  std::vector<std::u16string> out;
  if (!filter) return out;
  for (const WCHAR* at = filter; *at;) {
    std::u16string description = at;
    at += description.size() + 1;
    std::u16string patterns = at;
    if (!patterns.empty()) at += patterns.size() + 1;
    std::replace(patterns.begin(), patterns.end(), u';', u' ');
    out.push_back(description + u" (" + patterns + u")");
    if (patterns.empty()) break;
  }
  return out;
}

std::u16string FolderOf(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

std::u16string NameOf(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

QString LinuxFolder(const std::u16string& windows_folder) {
  if (windows_folder.empty()) return {};
  return QString::fromStdString(WindowsToLinuxPath(windows_folder));
}

std::u16string WindowsPath(const QString& linux_path) { return LinuxToWindowsPath(linux_path.toStdString()); }

struct Run {
  ChooserRequest request;
  DWORD ofn_flags = 0;
  std::u16string default_ext;
  BROWSEINFOW* browse = nullptr;
  bool accepted = false;
  std::vector<std::u16string> paths;
  int filter = 0;
};

// The window a browse callback talks to while the folder chooser shows.
LRESULT BrowseProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == BFFM_SETSELECTIONW && g_active && g_active->dialog) {
    // wparam TRUE: a path; FALSE: an item list of ours.
    std::u16string path;
    if (wparam) {
      if (lparam) path = reinterpret_cast<LPCWSTR>(lparam);
    } else {
      WCHAR buffer[MAX_PATH] = {};
      if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lparam), buffer)) path = buffer;
    }
    if (!path.empty()) {
      g_active->request.folder = path;
      g_active->dialog->setDirectory(LinuxFolder(path));
    }
    return 0;
  }
  if (message == BFFM_SETSTATUSTEXTW || message == BFFM_ENABLEOK) return 0;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND MakeBrowseWindow() {
  static const bool registered = [] {
    WNDCLASSW info{};
    info.lpfnWndProc = BrowseProc;
    info.lpszClassName = u"OrvexFolderChooser";
    return RegisterClassW(&info) != 0;
  }();
  if (!registered) return 0;
  return CreateWindowExW(0, u"OrvexFolderChooser", u"", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
}

// The hook answers once the dialog runs its loop: a timer that comes
// earlier (something may spin events while the dialog is being set up)
// waits for the next turn.
void CallHookWhenShown(QFileDialog* dialog, const ChooserRequest& request) {
  QTimer::singleShot(0, dialog, [dialog, request] {
    if (!dialog->isVisible()) {
      CallHookWhenShown(dialog, request);
      return;
    }
    if (g_hook) g_hook(request);
  });
}

void RunOnGui(void* context) {
  auto* run = static_cast<Run*>(context);
  const ChooserRequest& request = run->request;
  QFileDialog dialog(nullptr, ui::ToQString(request.title));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (request.kind == ChooserKind::kFolder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else if (request.kind == ChooserKind::kSave) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !(run->ofn_flags & OFN_OVERWRITEPROMPT));
  } else {
    dialog.setFileMode((run->ofn_flags & OFN_ALLOWMULTISELECT) ? QFileDialog::ExistingFiles
                       : (run->ofn_flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile
                                                              : QFileDialog::AnyFile);
  }
  QStringList filters;
  for (const auto& filter : request.filters) filters << ui::ToQString(filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    if (request.filter_index >= 0 && request.filter_index < filters.size())
      dialog.selectNameFilter(filters[request.filter_index]);
  }
  if (!run->default_ext.empty()) dialog.setDefaultSuffix(ui::ToQString(run->default_ext));
  if (!request.folder.empty()) dialog.setDirectory(LinuxFolder(request.folder));
  if (!request.name.empty()) dialog.selectFile(ui::ToQString(request.name));

  ActiveChooser active;
  active.dialog = &dialog;
  active.request = request;
  ActiveChooser* outer = g_active;
  g_active = &active;
  HWND browse_window = 0;
  if (run->browse && run->browse->lpfn) {
    browse_window = MakeBrowseWindow();
    run->browse->lpfn(browse_window, BFFM_INITIALIZED, 0, run->browse->lParam);
  }
  if (g_hook) CallHookWhenShown(&dialog, active.request);
  int result = dialog.exec();
  g_active = outer;
  if (browse_window) DestroyWindow(browse_window);
  run->accepted = result == QDialog::Accepted;
  if (!run->accepted) return;
  if (active.answered) {
    run->paths = active.answer;
    run->filter = active.filter >= 0 ? active.filter : std::max(0, request.filter_index);
  } else {
    for (const QString& file : dialog.selectedFiles()) run->paths.push_back(WindowsPath(file));
    run->filter = std::max<int>(0, static_cast<int>(filters.indexOf(dialog.selectedNameFilter())));
  }
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

BOOL RunFileChooser(OPENFILENAMEW* ofn, ChooserKind kind) {
  t_error = 0;
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
    t_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  Run run;
  run.ofn_flags = ofn->Flags;
  run.request.kind = kind;
  run.request.flags = ofn->Flags;
  if (ofn->lpstrTitle) run.request.title = ofn->lpstrTitle;
  else run.request.title = kind == ChooserKind::kSave ? u"Сохранить как" : u"Открыть";
  std::u16string initial(ofn->lpstrFile, std::find(ofn->lpstrFile, ofn->lpstrFile + ofn->nMaxFile, u'\0'));
  run.request.name = NameOf(initial);
  run.request.folder = FolderOf(initial);
  if (run.request.folder.empty() && ofn->lpstrInitialDir) run.request.folder = ofn->lpstrInitialDir;
  run.request.filters = ParseFilters(ofn->lpstrFilter);
  run.request.filter_index = ofn->nFilterIndex ? static_cast<int>(ofn->nFilterIndex) - 1 : 0;
  if (ofn->lpstrDefExt) run.default_ext = ofn->lpstrDefExt;
  RunOnGuiThread(RunOnGui, &run);
  if (!run.accepted || run.paths.empty()) return FALSE;

  // A name without an extension gets the default one.
  if (!run.default_ext.empty())
    for (auto& path : run.paths)
      if (NameOf(path).find(u'.') == std::u16string::npos) path += u"." + run.default_ext;

  std::u16string out;
  WORD offset = 0;
  WORD extension = 0;
  if (run.paths.size() > 1 && (ofn->Flags & OFN_ALLOWMULTISELECT)) {
    // The folder, then each name, each ending in a zero, then one more.
    std::u16string folder = FolderOf(run.paths.front());
    out = folder;
    out.push_back(u'\0');
    offset = static_cast<WORD>(out.size());
    for (const auto& path : run.paths) {
      out += NameOf(path);
      out.push_back(u'\0');
    }
  } else {
    out = run.paths.front();
    std::size_t name_at = out.size() - NameOf(out).size();
    offset = static_cast<WORD>(name_at);
    std::size_t dot = out.find_last_of(u'.');
    extension = dot != std::u16string::npos && dot >= name_at ? static_cast<WORD>(dot + 1) : 0;
    out.push_back(u'\0');
  }
  out.push_back(u'\0');
  // Room for the text and its single terminating zero is enough for one path.
  std::size_t needed = run.paths.size() > 1 ? out.size() : out.size() - 1;
  if (needed > ofn->nMaxFile) {
    t_error = FNERR_BUFFERTOOSMALL;
    // The size needed, in the buffer's first character, as Windows leaves it.
    ofn->lpstrFile[0] = static_cast<WCHAR>(std::min<std::size_t>(needed, 0xFFFF));
    return FALSE;
  }
  std::copy_n(out.data(), needed, ofn->lpstrFile);
  ofn->nFileOffset = offset;
  ofn->nFileExtension = extension;
  ofn->nFilterIndex = static_cast<DWORD>(run.filter + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
    std::u16string title = NameOf(run.paths.front());
    std::size_t n = std::min<std::size_t>(title.size(), ofn->nMaxFileTitle - 1);
    std::copy_n(title.data(), n, ofn->lpstrFileTitle);
    ofn->lpstrFileTitle[n] = 0;
  }
  return TRUE;
}

constexpr std::uint32_t kItemListMagic = 0x4C444946;  // "FIDL"

}  // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* request) { return RunFileChooser(request, ChooserKind::kOpen); }
BOOL GetSaveFileNameW(OPENFILENAMEW* request) { return RunFileChooser(request, ChooserKind::kSave); }
DWORD CommDlgExtendedError() { return t_error; }

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* request) {
  if (!request) return nullptr;
  Run run;
  run.request.kind = ChooserKind::kFolder;
  run.request.flags = request->ulFlags;
  run.request.filter_index = 0;
  if (request->lpszTitle) run.request.title = request->lpszTitle;
  WCHAR root[MAX_PATH] = {};
  if (request->pidlRoot && SHGetPathFromIDListW(request->pidlRoot, root)) run.request.folder = root;
  run.browse = request;
  RunOnGuiThread(RunOnGui, &run);
  if (!run.accepted || run.paths.empty()) return nullptr;
  std::u16string path = run.paths.front();
  if (path.size() >= MAX_PATH) return nullptr;
  if (request->pszDisplayName) {
    std::u16string name = NameOf(path);
    if (name.empty()) name = path;
    std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), n, request->pszDisplayName);
    request->pszDisplayName[n] = 0;
  }
  const std::size_t bytes = sizeof(std::uint32_t) + (path.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(bytes));
  if (!block) return nullptr;
  std::memcpy(block, &kItemListMagic, sizeof(kItemListMagic));
  std::memcpy(block + sizeof(kItemListMagic), path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
  if (!list || !path) return FALSE;
  std::uint32_t magic;
  std::memcpy(&magic, list, sizeof(magic));
  if (magic != kItemListMagic) {
    path[0] = 0;
    return FALSE;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(list) + sizeof(magic);
  for (std::size_t i = 0; i < MAX_PATH; ++i) {
    char16_t c;
    std::memcpy(&c, text + i * sizeof(char16_t), sizeof(c));
    path[i] = c;
    if (!c) return TRUE;
  }
  path[MAX_PATH - 1] = 0;
  return FALSE;
}

void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

ChooserShownHook SetChooserShownHook(ChooserShownHook hook) {
  ChooserShownHook previous = g_hook;
  g_hook = hook;
  return previous;
}

bool AnswerChooser(const std::vector<std::u16string>& paths, int filter_index) {
  if (!g_active || !g_active->dialog || g_active->ended || paths.empty()) return false;
  const ChooserRequest& request = g_active->request;
  if (paths.size() > 1 && !(request.flags & OFN_ALLOWMULTISELECT)) return false;
  if (request.kind == ChooserKind::kOpen && (request.flags & OFN_FILEMUSTEXIST))
    for (const auto& path : paths)
      if (!Exists(path)) return false;
  if (request.kind == ChooserKind::kFolder && !Exists(paths.front())) return false;
  g_active->answered = true;
  g_active->answer = paths;
  g_active->filter = filter_index;
  g_active->ended = true;
  static_cast<QDialog*>(g_active->dialog.data())->done(QDialog::Accepted);
  return true;
}

bool CancelChooser() {
  if (!g_active || !g_active->dialog || g_active->ended) return false;
  g_active->ended = true;
  static_cast<QDialog*>(g_active->dialog.data())->done(QDialog::Rejected);
  return true;
}

}  // namespace win
