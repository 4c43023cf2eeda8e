/*
 * Runs the Windows file and folder choosers on Qt's file dialog. The calling thread unpacks its
 * request into a Run; RunOnGui builds and shows the dialog on the GUI thread and puts the outcome
 * back, from which the caller's structure or item list is filled. Meanwhile g_active points at the
 * chooser's ActiveChooser, through which an invisible window answers the messages of hooks and
 * callbacks. The user's OK and an answer given by code both have to pass ApproveChoice before a
 * choice is taken.
 */
#include "platform/ui/choosers.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window_internal.h"

namespace win {

namespace {

// One per thread, since each caller asks for its own last error. RunOnGui may be on another
// thread, so it reports through Run::error and RunFileChooser copies the value here.
thread_local DWORD t_error = 0;

// Marks the blocks MakeItemList builds, so that SHGetPathFromIDListW can tell them from other item
// lists.
constexpr std::uint32_t kItemListMagic = 0x4C444946;  // "FIDL"

// Stops at the user's OK before it closes the chooser: the hook's CDN_FILEOK
// and the OK state the folder callback set decide.
class HookedFileDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  // RunOnGui fills this with a lambda that refers to its locals, so it must not be called once
  // exec() has returned.
  std::function<bool()> before_accept;
  void accept() override {
    if (before_accept && !before_accept()) return;
    QFileDialog::accept();
  }
};

// The state of one chooser on screen. It lives on RunOnGui's stack, so late signals must compare
// its address with g_active before they look inside.
struct ActiveChooser {
  QPointer<QFileDialog> dialog;
  ChooserRequest request;
  bool answered = false;
  bool ended = false;  // answered or cancelled: later calls do nothing
  std::vector<std::u16string> answer;
  // Zero-based; while it is -1, request.filter_index is used instead.
  int filter = -1;
  OPENFILENAMEW* ofn = nullptr;   // file choosers
  BROWSEINFOW* browse = nullptr;  // the folder chooser
  HWND window = 0;
  // Child dialog that receives the WM_NOTIFY messages; 0 when the request has no hook.
  HWND hook_dialog = 0;
  std::u16string default_ext;
  // folder and selection hold Windows paths, the form hooks and callbacks see; Qt's dialog is
  // given Linux ones.
  std::u16string folder;
  std::u16string selection;
  std::u16string status;
  bool ok_enabled = true;
  // Depth of running folder callbacks. Above 0, TellBrowseSelection notes a change instead of
  // calling back again.
  int in_callback = 0;
  bool selection_pending = false;
};
// A chooser opened from inside a hook saves this pointer and restores it at its end, so it names
// the innermost one.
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
    // Empty patterns mean that at already stands on the list's final zero. Stepping over it would
    // leave the caller's buffer, so the walk ends below.
    if (!patterns.empty()) at += patterns.size() + 1;
    std::replace(patterns.begin(), patterns.end(), u';', u' ');
    // "Text (*.txt)" already names its patterns as Qt reads them.
    const std::u16string suffix = u"(" + patterns + u")";
    // For the patterns "*.txt" the suffix is "(*.txt)": "Text (*.txt)" stays as it is, and "Text"
    // becomes "Text (*.txt)".
    const bool named = description.size() >= suffix.size() &&
                       description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0;
    out.push_back(named ? description : description + u" " + suffix);
    if (patterns.empty()) break;
  }
  return out;
}

// The separator is dropped: "C:\docs\a.txt" gives "C:\docs". A bare name gives an empty folder.
std::u16string FolderOf(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Gives the whole text when there is no separator, and an empty name when the path ends in one.
std::u16string NameOf(const std::u16string& path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

QString LinuxFolder(const std::u16string& windows_folder) {
  if (windows_folder.empty()) return {};
  return QString::fromStdString(WindowsToLinuxPath(windows_folder));
}

std::u16string WindowsPath(const QString& linux_path) { return LinuxToWindowsPath(linux_path.toStdString()); }

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool IsFolder(const std::u16string& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Carries one call to the GUI thread and back: the calling thread sets the fields down to browse,
// RunOnGui the last four.
struct Run {
  ChooserRequest request;
  DWORD ofn_flags = 0;
  std::u16string default_ext;
  OPENFILENAMEW* ofn = nullptr;
  BROWSEINFOW* browse = nullptr;
  bool accepted = false;
  std::vector<std::u16string> paths;
  int filter = 0;
  DWORD error = 0;
};

// A name without an extension gets the default one; only its first three
// characters are used, as documented.
std::vector<std::u16string> WithDefaultExtension(std::vector<std::u16string> paths, const std::u16string& ext) {
  // Only the name is searched for a dot, so "C:\v1.2\notes" with "json" becomes
  // "C:\v1.2\notes.jso".
  if (ext.empty()) return paths;
  for (auto& path : paths)
    if (NameOf(path).find(u'.') == std::u16string::npos) path += u"." + ext.substr(0, 3);
  return paths;
}

// The chosen paths into the caller's structure; 0 or FNERR_BUFFERTOOSMALL.
DWORD FillResult(OPENFILENAMEW* ofn, const std::vector<std::u16string>& paths, int filter) {
  // The whole text is built first and copied only if it fits, so a buffer that is too small keeps
  // its old text apart from the first character.
  std::u16string out;
  WORD offset = 0;
  WORD extension = 0;
  if (paths.size() > 1 && (ofn->Flags & OFN_ALLOWMULTISELECT)) {
    // The folder, then each name, each ending in a zero, then one more.
    std::u16string folder = FolderOf(paths.front());
    out = folder;
    out.push_back(u'\0');
    offset = static_cast<WORD>(out.size());
    for (const auto& path : paths) {
      out += NameOf(path);
      out.push_back(u'\0');
    }
  } else {
    // "C:\a\b.txt" has 10 characters: the name starts at 5, the extension at 7, and needed comes
    // to 11 with one zero.
    out = paths.front();
    std::size_t name_at = out.size() - NameOf(out).size();
    offset = static_cast<WORD>(name_at);
    // A dot before the name belongs to a folder, so "C:\v1.2\notes" reports extension 0.
    std::size_t dot = out.find_last_of(u'.');
    extension = dot != std::u16string::npos && dot >= name_at ? static_cast<WORD>(dot + 1) : 0;
    out.push_back(u'\0');
  }
  out.push_back(u'\0');
  // Room for the text and its single terminating zero is enough for one path.
  std::size_t needed = paths.size() > 1 ? out.size() : out.size() - 1;
  if (needed > ofn->nMaxFile) {
    // The size needed, in the buffer's first character, as Windows leaves it.
    ofn->lpstrFile[0] = static_cast<WCHAR>(std::min<std::size_t>(needed, 0xFFFF));
    return FNERR_BUFFERTOOSMALL;
  }
  std::copy_n(out.data(), needed, ofn->lpstrFile);
  ofn->nFileOffset = offset;
  ofn->nFileExtension = extension;
  // nFilterIndex counts from 1, filter from 0.
  ofn->nFilterIndex = static_cast<DWORD>(filter + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0) {
    std::u16string title = NameOf(paths.front());
    // The title is cut to fit with its zero, unlike the path above, which is refused when too
    // long.
    std::size_t n = std::min<std::size_t>(title.size(), ofn->nMaxFileTitle - 1);
    std::copy_n(title.data(), n, ofn->lpstrFileTitle);
    ofn->lpstrFileTitle[n] = 0;
  }
  return 0;
}

// An item list of ours: the magic, then the path with its terminator.
PIDLIST_ABSOLUTE MakeItemList(const std::u16string& path) {
  // A path of 7 characters takes 4 + 8 * 2 = 20 bytes. The receiver owns the block and frees it
  // with CoTaskMemFree; it is null when memory runs out.
  const std::size_t bytes = sizeof(std::uint32_t) + (path.size() + 1) * sizeof(char16_t);
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(bytes));
  if (!block) return nullptr;
  std::memcpy(block, &kItemListMagic, sizeof(kItemListMagic));
  std::memcpy(block + sizeof(kItemListMagic), path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

// ---- Hooks and callbacks ---------------------------------------------------------

bool HasFileHook(const ActiveChooser* a) { return a->ofn && (a->ofn->Flags & OFN_ENABLEHOOK) && a->ofn->lpfnHook && a->hook_dialog; }

// Returns the hook's answer, or 0 without a hook, which ApproveChoice takes as consent. notice can
// live on the stack because SendMessageW returns after the message has been handled.
LRESULT NotifyHook(ActiveChooser* a, UINT code) {
  if (!HasFileHook(a)) return 0;
  OFNOTIFYW notice{};
  notice.hdr.hwndFrom = a->window;
  notice.hdr.idFrom = 0;
  notice.hdr.code = code;
  notice.lpOFN = a->ofn;
  return SendMessageW(a->hook_dialog, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice));
}

// Without a callback the answer is 0. in_callback is a counter, not a flag, because a callback can
// itself cause another call before it returns.
int CallBrowse(ActiveChooser* a, UINT message, LPARAM lparam) {
  if (!a->browse || !a->browse->lpfn) return 0;
  ++a->in_callback;
  int r = a->browse->lpfn(a->window, message, lparam, a->browse->lParam);
  --a->in_callback;
  return r;
}

// BFFM_SELCHANGED for the current selection; a change made from inside a
// callback is told once that callback returns.
void TellBrowseSelection(ActiveChooser* a) {
  if (!a->browse || !a->browse->lpfn) return;
  if (a->in_callback) {
    a->selection_pending = true;
    return;
  }
  // If the callback sends BFFM_SETSELECTIONW, the nested call only sets selection_pending and the
  // loop then reports the new path. The list is freed after each call, so a callback must not keep
  // the pointer.
  do {
    a->selection_pending = false;
    PIDLIST_ABSOLUTE list = MakeItemList(a->selection);
    if (!list) return;
    CallBrowse(a, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(list));
    CoTaskMemFree(list);
  } while (a->selection_pending);
}

// The user's OK for these paths: false when the hook or callback state
// refuses it (the chooser stays open).
bool ApproveChoice(ActiveChooser* a, const std::vector<std::u16string>& paths) {
  if (a->request.kind == ChooserKind::kFolder) return a->ok_enabled;
  if (!HasFileHook(a)) return true;
  // The hook reads the choice from the structure, as it would on Windows.
  std::vector<std::u16string> named = WithDefaultExtension(paths, a->default_ext);
  if (!named.empty()) FillResult(a->ofn, named, a->filter >= 0 ? a->filter : std::max(0, a->request.filter_index));
  // Zero from the hook accepts the choice; any other value keeps the chooser open.
  return NotifyHook(a, CDN_FILEOK) == 0;
}

// Returns the size needed in characters, zero included, even when nothing is copied, so a null
// buffer can be used to ask for it: "a.txt" answers 6.
int CopyAnswer(const std::u16string& text, WPARAM capacity, LPARAM buffer) {
  const int needed = static_cast<int>(text.size() + 1);
  auto* out = reinterpret_cast<LPWSTR>(buffer);
  if (!out || capacity < static_cast<WPARAM>(needed)) return needed;
  std::copy_n(text.c_str(), needed, out);
  return needed;
}

// The chooser as a window: CDM_ messages of file-chooser hooks, BFFM_
// messages of folder callbacks.
LRESULT ChooserProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // window is still 0 while the window is being created, and g_active has moved on when it is
  // destroyed, so messages at both ends get the default handling.
  ActiveChooser* a = g_active && g_active->window == hwnd ? g_active : nullptr;
  if (!a) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (a->request.kind == ChooserKind::kFolder) {
    switch (message) {
      case BFFM_SETSELECTIONW: {
        // wparam TRUE: a path; FALSE: an item list of ours.
        std::u16string path;
        if (wparam) {
          if (lparam) path = reinterpret_cast<LPCWSTR>(lparam);
        } else {
          WCHAR buffer[MAX_PATH] = {};
          if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lparam), buffer)) path = buffer;
        }
        // A null pointer or an unreadable item list leaves path empty, and the selection stays as
        // it was.
        if (!path.empty()) {
          a->request.folder = path;
          // Stored before setDirectory, so a directoryEntered signal for the same folder is
          // dropped as no change.
          a->folder = path;
          a->selection = path;
          if (a->dialog) a->dialog->setDirectory(LinuxFolder(path));
          TellBrowseSelection(a);
        }
        return 0;
      }
      case BFFM_SETSTATUSTEXTW:
        a->status = lparam ? std::u16string(reinterpret_cast<LPCWSTR>(lparam)) : std::u16string();
        return 0;
      case BFFM_ENABLEOK:
        // Takes effect in ApproveChoice, when the user presses OK.
        a->ok_enabled = lparam != 0;
        return 0;
      default:
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
  }
  switch (message) {
    // For the three queries wparam is the buffer's capacity in characters and lparam the buffer.
    case CDM_GETSPEC:
      return CopyAnswer(NameOf(a->selection), wparam, lparam);
    case CDM_GETFILEPATH:
      return CopyAnswer(a->selection, wparam, lparam);
    case CDM_GETFOLDERPATH:
      return CopyAnswer(a->folder, wparam, lparam);
    case CDM_SETCONTROLTEXT:
      if (a->dialog && lparam) {
        QString text = ui::ToQString(reinterpret_cast<LPCWSTR>(lparam));
        if (wparam == IDOK) a->dialog->setLabelText(QFileDialog::Accept, text);
        else if (wparam == IDCANCEL) a->dialog->setLabelText(QFileDialog::Reject, text);
      }
      return 0;
    case CDM_SETDEFEXT:
      a->default_ext = lparam ? std::u16string(reinterpret_cast<LPCWSTR>(lparam)) : std::u16string();
      if (a->dialog) a->dialog->setDefaultSuffix(ui::ToQString(a->default_ext));
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

HWND MakeChooserWindow(const std::u16string& title) {
  // Registration runs once, at the first chooser. A failure is remembered, and later choosers get
  // no window either.
  static const bool registered = [] {
    WNDCLASSW info{};
    info.lpfnWndProc = ChooserProc;
    info.lpszClassName = u"OrvexChooser";
    return RegisterClassW(&info) != 0;
  }();
  if (!registered) return 0;
  // Has no size and no WS_VISIBLE: the window exists to receive messages and to be the hook
  // dialog's parent.
  return CreateWindowExW(0, u"OrvexChooser", title.c_str(), WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
}

// The hook procedure of each hook dialog; the one being made is bound on
// its first message.
std::map<HWND, LPOFNHOOKPROC>& HookProcs() {
  // Never deleted, so the map still exists if a window sends its last messages during program
  // exit.
  static auto* map = new std::map<HWND, LPOFNHOOKPROC>;
  return *map;
}
LPOFNHOOKPROC g_pending_hook = nullptr;

std::intptr_t HookDialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto it = HookProcs().find(hwnd);
  LPOFNHOOKPROC hook = nullptr;
  if (it != HookProcs().end()) {
    hook = it->second;
  } else if (g_pending_hook) {
    hook = g_pending_hook;
    HookProcs()[hwnd] = hook;
  }
  if (!hook) return FALSE;
  auto result = static_cast<std::intptr_t>(hook(hwnd, message, wparam, lparam));
  // Erased after the hook has seen its last message. Windows can reuse a handle, and a stale entry
  // would send a new dialog's messages to the old hook.
  if (message == WM_NCDESTROY) HookProcs().erase(hwnd);
  return result;
}

// The hook's child dialog; false with the error when its template is missing.
bool MakeHookDialog(ActiveChooser* a, DWORD* error) {
  OPENFILENAMEW* ofn = a->ofn;
  // Having no hook counts as success; hook_dialog stays 0 and NotifyHook then does nothing.
  if (!ofn || !(ofn->Flags & OFN_ENABLEHOOK) || !ofn->lpfnHook) return true;
  DialogTemplate tmpl;
  HINSTANCE instance = ofn->hInstance;
  if (ofn->Flags & OFN_ENABLETEMPLATE) {
    if (!ofn->lpTemplateName || !LoadDialogTemplate(instance, ofn->lpTemplateName, &tmpl)) {
      *error = CDERR_FINDRESFAILURE;
      return false;
    }
    // As a popup with a caption the template would be a window of its own. It has to be a child,
    // and it stays hidden until it has a place in the grid.
    tmpl.style = (tmpl.style & ~(WS_POPUP | WS_CAPTION | WS_VISIBLE)) | WS_CHILD | DS_CONTROL;
  } else {
    tmpl.style = WS_CHILD | DS_CONTROL | DS_3DLOOK;
  }
  // Set just for the creation, whose first message binds the hook to the new handle.
  g_pending_hook = ofn->lpfnHook;
  a->hook_dialog = CreateDialogFromTemplate(instance, tmpl, a->window, HookDialogProc, reinterpret_cast<LPARAM>(ofn));
  g_pending_hook = nullptr;
  if (!a->hook_dialog) {
    *error = CDERR_LOADRESFAILURE;
    return false;
  }
  // The template's controls show below the chooser's own.
  if (ofn->Flags & OFN_ENABLETEMPLATE) {
    QWidget* widget = ui::WidgetOf(a->hook_dialog);
    if (widget && a->dialog) {
      if (auto* grid = qobject_cast<QGridLayout*>(a->dialog->layout())) {
        // Keeps the layout from squeezing the controls below the template's size.
        widget->setMinimumSize(widget->size());
        // rowCount() names the first free row, and the controls span all columns.
        grid->addWidget(widget, grid->rowCount(), 0, 1, grid->columnCount());
        widget->show();
      }
    }
  }
  return true;
}

// The hook answers once the dialog runs its loop: a timer that comes
// earlier (something may spin events while the dialog is being set up)
// waits for the next turn.
void CallHookWhenShown(QFileDialog* dialog, const ChooserRequest& request) {
  // The dialog is the timer's context, so destroying it cancels the call. The request is captured
  // by value and does not depend on the caller's copy.
  QTimer::singleShot(0, dialog, [dialog, request] {
    if (!dialog->isVisible()) {
      CallHookWhenShown(dialog, request);
      return;
    }
    if (g_hook) g_hook(request);
  });
}

// What a user does in Qt's dialog reaches the hooks as on Windows. With a
// test hook installed the test drives the chooser instead (SelectInChooser),
// so that the file model's late signals cannot reorder what it sees.
void ConnectUserEvents(HookedFileDialog* dialog, ActiveChooser* a) {
  QObject::connect(dialog, &QFileDialog::currentChanged, dialog, [a](const QString& path) {
    // The chooser's state may be gone when a late signal arrives, so its address is compared
    // before ended is read.
    if (g_active != a || a->ended) return;
    SelectInChooser(WindowsPath(path));
  });
  QObject::connect(dialog, &QFileDialog::directoryEntered, dialog, [a](const QString& path) {
    if (g_active != a || a->ended) return;
    std::u16string folder = WindowsPath(path);
    if (folder == a->folder) return;
    a->folder = folder;
    if (a->request.kind == ChooserKind::kFolder) {
      a->selection = folder;
      TellBrowseSelection(a);
    } else {
      NotifyHook(a, CDN_FOLDERCHANGE);
    }
  });
  QObject::connect(dialog, &QFileDialog::filterSelected, dialog, [a, dialog](const QString& filter) {
    if (g_active != a || a->ended) return;
    // -1 when the text is not in the list, and nFilterIndex is then left alone. Otherwise it is
    // updated before CDN_TYPECHANGE, so the hook reads the new index.
    a->filter = static_cast<int>(dialog->nameFilters().indexOf(filter));
    if (a->ofn && a->filter >= 0) a->ofn->nFilterIndex = static_cast<DWORD>(a->filter + 1);
    NotifyHook(a, CDN_TYPECHANGE);
  });
}

// Runs one chooser from set-up to close. The order matters: g_active and the window come before
// the hook dialog, which is that window's child, and the first notifications come after the hook
// dialog exists and before the loop starts.
void RunOnGui(void* context) {
  auto* run = static_cast<Run*>(context);
  const ChooserRequest& request = run->request;
  HookedFileDialog dialog(nullptr, ui::ToQString(request.title));
  // MakeHookDialog puts the hook's controls into this dialog's grid layout, which a native dialog
  // does not offer.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (request.kind == ChooserKind::kFolder) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else if (request.kind == ChooserKind::kSave) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt asks before overwriting unless told not to, the reverse of the OFN flag.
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
  if (!run->default_ext.empty()) dialog.setDefaultSuffix(ui::ToQString(run->default_ext.substr(0, 3)));
  if (!request.folder.empty()) dialog.setDirectory(LinuxFolder(request.folder));
  if (!request.name.empty()) dialog.selectFile(ui::ToQString(request.name));

  // Declared after dialog and so destroyed before it. Signals sent while dialog is torn down are
  // harmless because g_active no longer points here by then.
  ActiveChooser active;
  active.dialog = &dialog;
  active.request = request;
  active.ofn = run->ofn;
  active.browse = run->browse;
  active.default_ext = run->default_ext;
  active.folder = request.folder;
  if (request.kind == ChooserKind::kFolder) active.selection = request.folder;
  else if (!request.name.empty()) active.selection = request.folder.empty() ? request.name : request.folder + u"\\" + request.name;
  ActiveChooser* outer = g_active;
  g_active = &active;
  active.window = MakeChooserWindow(request.title);
  dialog.before_accept = [&active, &dialog] {
    std::vector<std::u16string> paths;
    for (const QString& file : dialog.selectedFiles()) paths.push_back(WindowsPath(file));
    return ApproveChoice(&active, paths);
  };

  if (!MakeHookDialog(&active, &run->error)) {
    // run->error is set and accepted stays false, so the caller reports an error and not a cancel.
    g_active = outer;
    if (active.window) DestroyWindow(active.window);
    return;
  }
  if (request.kind == ChooserKind::kFolder) {
    if (active.browse && active.browse->lpfn) {
      CallBrowse(&active, BFFM_INITIALIZED, 0);
      // A selection made during BFFM_INITIALIZED was only noted, so it is told now. With no start
      // folder and no such change there is nothing to tell.
      if (!active.selection.empty() || active.selection_pending) TellBrowseSelection(&active);
    }
  } else {
    NotifyHook(&active, CDN_INITDONE);
    NotifyHook(&active, CDN_FOLDERCHANGE);
  }
  if (!g_hook) ConnectUserEvents(&dialog, &active);
  if (g_hook) CallHookWhenShown(&dialog, active.request);
  int result = dialog.exec();
  // Restored before the windows are destroyed, so their last messages no longer reach active.
  g_active = outer;
  if (active.hook_dialog) DestroyWindow(active.hook_dialog);
  if (active.window) DestroyWindow(active.window);
  run->accepted = result == QDialog::Accepted;
  if (!run->accepted) return;
  // AnswerChooser does not enter its paths in Qt's dialog, so they are taken from active and not
  // from selectedFiles().
  if (active.answered) {
    run->paths = active.answer;
    run->filter = active.filter >= 0 ? active.filter : std::max(0, request.filter_index);
  } else {
    for (const QString& file : dialog.selectedFiles()) run->paths.push_back(WindowsPath(file));
    // indexOf gives -1 when the request had no filters, which becomes 0.
    run->filter = std::max<int>(0, static_cast<int>(filters.indexOf(dialog.selectedNameFilter())));
  }
}

// FALSE stands for a cancel as well as an error; after a cancel t_error stays 0.
BOOL RunFileChooser(OPENFILENAMEW* ofn, ChooserKind kind) {
  t_error = 0;
  if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
    t_error = CDERR_INITIALIZATION;
    return FALSE;
  }
  Run run;
  run.ofn = ofn;
  run.ofn_flags = ofn->Flags;
  run.request.kind = kind;
  run.request.flags = ofn->Flags;
  if (ofn->lpstrTitle) run.request.title = ofn->lpstrTitle;
  else run.request.title = kind == ChooserKind::kSave ? u"Сохранить как" : u"Открыть";
  // The search stops at nMaxFile, so a buffer without a zero is not read past its end.
  std::u16string initial(ofn->lpstrFile, std::find(ofn->lpstrFile, ofn->lpstrFile + ofn->nMaxFile, u'\0'));
  run.request.name = NameOf(initial);
  run.request.folder = FolderOf(initial);
  // A folder in lpstrFile takes precedence over lpstrInitialDir.
  if (run.request.folder.empty() && ofn->lpstrInitialDir) run.request.folder = ofn->lpstrInitialDir;
  run.request.filters = ParseFilters(ofn->lpstrFilter);
  // The caller counts from 1: 3 becomes 2, and 0 also selects the first filter.
  run.request.filter_index = ofn->nFilterIndex ? static_cast<int>(ofn->nFilterIndex) - 1 : 0;
  if (ofn->lpstrDefExt) run.default_ext = ofn->lpstrDefExt;
  // run is on this stack and read right afterwards, so this depends on RunOnGuiThread returning
  // only when RunOnGui is done.
  RunOnGuiThread(RunOnGui, &run);
  if (run.error) {
    t_error = run.error;
    return FALSE;
  }
  if (!run.accepted || run.paths.empty()) return FALSE;
  run.paths = WithDefaultExtension(run.paths, run.default_ext);
  if (DWORD error = FillResult(ofn, run.paths, run.filter)) {
    t_error = error;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL GetOpenFileNameW(OPENFILENAMEW* request) { return RunFileChooser(request, ChooserKind::kOpen); }
BOOL GetSaveFileNameW(OPENFILENAMEW* request) { return RunFileChooser(request, ChooserKind::kSave); }
DWORD CommDlgExtendedError() { return t_error; }

// Null stands for a cancel and a failure alike, and t_error is not touched. The caller owns the
// returned list and frees it with CoTaskMemFree.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* request) {
  if (!request) return nullptr;
  Run run;
  run.request.kind = ChooserKind::kFolder;
  run.request.flags = request->ulFlags;
  run.request.filter_index = 0;
  if (request->lpszTitle) run.request.title = request->lpszTitle;
  WCHAR root[MAX_PATH] = {};
  // The chooser starts in this folder; a list without our magic is ignored.
  if (request->pidlRoot && SHGetPathFromIDListW(request->pidlRoot, root)) run.request.folder = root;
  run.browse = request;
  RunOnGuiThread(RunOnGui, &run);
  if (!run.accepted || run.paths.empty()) return nullptr;
  std::u16string path = run.paths.front();
  // SHGetPathFromIDListW has room for MAX_PATH - 1 characters and a zero, so a longer path could
  // not be read back from the list.
  if (path.size() >= MAX_PATH) return nullptr;
  if (request->pszDisplayName) {
    std::u16string name = NameOf(path);
    // A path that ends in a separator, such as "C:\", has no name part and is given whole.
    if (name.empty()) name = path;
    std::size_t n = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::copy_n(name.data(), n, request->pszDisplayName);
    request->pszDisplayName[n] = 0;
  }
  return MakeItemList(path);
}

// path must have room for MAX_PATH characters, since no length is passed in.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE list, LPWSTR path) {
  if (!list || !path) return FALSE;
  std::uint32_t magic;
  std::memcpy(&magic, list, sizeof(magic));
  if (magic != kItemListMagic) {
    path[0] = 0;
    return FALSE;
  }
  const auto* text = reinterpret_cast<const unsigned char*>(list) + sizeof(magic);
  // The list does not store its length, so the copy runs up to the zero. Text that is longer than
  // the buffer is cut and the call fails.
  for (std::size_t i = 0; i < MAX_PATH; ++i) {
    char16_t c;
    std::memcpy(&c, text + i * sizeof(char16_t), sizeof(c));
    path[i] = c;
    if (!c) return TRUE;
  }
  path[MAX_PATH - 1] = 0;
  return FALSE;
}

// malloc(0) may return null, which would look like a lack of memory, so at least one byte is
// requested.
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

// Install the hook before a chooser opens: RunOnGui decides during set-up whether to connect the
// user's events. The previous hook is returned so that it can be put back.
ChooserShownHook SetChooserShownHook(ChooserShownHook hook) {
  ChooserShownHook previous = g_hook;
  g_hook = hook;
  return previous;
}

// Acts as the user's OK for these paths, after the checks the request's flags call for.
// ApproveChoice is called directly because done() does not go through accept().
bool AnswerChooser(const std::vector<std::u16string>& paths, int filter_index) {
  if (!g_active || !g_active->dialog || g_active->ended || paths.empty()) return false;
  ActiveChooser* a = g_active;
  const ChooserRequest& request = a->request;
  if (paths.size() > 1 && !(request.flags & OFN_ALLOWMULTISELECT)) return false;
  if (request.kind == ChooserKind::kOpen && (request.flags & OFN_FILEMUSTEXIST))
    for (const auto& path : paths)
      if (!Exists(path)) return false;
  if (request.kind == ChooserKind::kFolder && !Exists(paths.front())) return false;
  // Set before ApproveChoice, which writes it to nFilterIndex for the hook to read.
  if (filter_index >= 0) a->filter = filter_index;
  if (!ApproveChoice(a, paths)) return false;
  if (g_active != a || a->ended || !a->dialog) return false;  // the hook closed it meanwhile
  a->answered = true;
  a->answer = paths;
  a->filter = filter_index;
  // Set before done(), so that code running while the dialog closes already finds the chooser
  // finished.
  a->ended = true;
  // QFileDialog makes done() protected, so it is called through QDialog.
  static_cast<QDialog*>(a->dialog.data())->done(QDialog::Accepted);
  return true;
}

// accepted stays false in RunOnGui, so a file chooser returns FALSE with error 0 and a folder
// chooser null.
bool CancelChooser() {
  if (!g_active || !g_active->dialog || g_active->ended) return false;
  g_active->ended = true;
  static_cast<QDialog*>(g_active->dialog.data())->done(QDialog::Rejected);
  return true;
}

// The texts are copies and outlast the chooser; the two window handles do not.
bool GetChooserView(ChooserView* view) {
  if (!g_active || !g_active->dialog || g_active->ended || !view) return false;
  view->window = g_active->window;
  view->hook_dialog = g_active->hook_dialog;
  view->folder = g_active->folder;
  view->selection = g_active->selection;
  view->status = g_active->status;
  view->ok_enabled = g_active->ok_enabled;
  return true;
}

// Stores each value before its notification, since a hook may ask for it with CDM_GETFOLDERPATH or
// CDM_GETFILEPATH. Going from "C:\a\x.txt" to "C:\b\y.txt" sends CDN_FOLDERCHANGE and then
// CDN_SELCHANGE; going to "C:\a\z.txt" sends only the second. Selecting the same path again sends
// nothing.
bool SelectInChooser(const std::u16string& path) {
  if (!g_active || !g_active->dialog || g_active->ended || path.empty()) return false;
  ActiveChooser* a = g_active;
  if (a->request.kind == ChooserKind::kFolder) {
    if (path == a->selection) return true;
    a->selection = path;
    a->folder = path;
    TellBrowseSelection(a);
    return true;
  }
  std::u16string folder = FolderOf(path);
  if (!folder.empty() && folder != a->folder) {
    a->folder = folder;
    NotifyHook(a, CDN_FOLDERCHANGE);
  }
  if (path == a->selection) return true;
  a->selection = path;
  NotifyHook(a, CDN_SELCHANGE);
  return true;
}

// Acts as text entered in the folder chooser's edit box, which the request must have asked for
// with BIF_EDITBOX. True means that the chooser has ended, with a folder or as a cancel.
bool TypeInChooser(const std::u16string& text) {
  if (!g_active || !g_active->dialog || g_active->ended || text.empty()) return false;
  ActiveChooser* a = g_active;
  if (a->request.kind != ChooserKind::kFolder || !(a->request.flags & BIF_EDITBOX)) return false;
  // A colon after the first character or two leading backslashes make the text absolute. Otherwise
  // it goes below the selection: "new" under "C:\docs" becomes "C:\docs\new".
  const bool absolute = text.size() >= 2 && (text[1] == u':' || (text[0] == u'\\' && text[1] == u'\\'));
  std::u16string path = absolute || a->selection.empty() ? text : a->selection + u"\\" + text;
  if (IsFolder(path)) return AnswerChooser({path});
  if (!(a->request.flags & BIF_VALIDATE)) return false;
  std::u16string name = text;
  // The callback gets the text as typed, not the joined path. Nonzero keeps the chooser open; 0,
  // also the answer without a callback, dismisses it.
  if (CallBrowse(a, BFFM_VALIDATEFAILEDW, reinterpret_cast<LPARAM>(name.c_str())) != 0) return false;
  // The callback may have ended the chooser itself, and done() must not run a second time.
  if (g_active != a || a->ended || !a->dialog) return true;
  a->ended = true;
  static_cast<QDialog*>(a->dialog.data())->done(QDialog::Rejected);
  return true;
}

}  // namespace win
