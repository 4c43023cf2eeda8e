/*
 * Shows the quarantined entries in a five-column list and turns button and menu commands into
 * requests to the kernel service. Rescan refreshes entries_ and ShowRows copies them into list_;
 * SelectedRows uses the item data set there to look up entries_ again. Commands arrive in
 * OnCommand, pass UnlockSettings and then go out through the link that Link() finds. Restores run
 * through SendQuarantineRestore, which may ask the user and send a second time. Restoring,
 * deleting and a successful add finish with Rescan, while sending a sample leaves the list alone.
 */
#include "console/quarantine_panel.h"

#include <algorithm>
#include <atomic>

#include "common/common_settings.h"
#include "common/kernel_link.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "console/panel_lists.h"
#include "console/sample_dialogs.h"
#include "console/skin_controls.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/afx_menu.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/menus.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kListId = 1005;
constexpr UINT kAddButton = 1163;
constexpr UINT kSendFileButton = 1166;
constexpr UINT kDelete = 32774;
constexpr UINT kRestore = 32781;
constexpr UINT kRestoreTo = 32782;
constexpr UINT kAdd = 32785;
constexpr UINT kSend = 32786;
constexpr DWORD kSkinnedListStyle = 7;
// Restore questions are cut to this length after the path has been put into the text, so a long
// path can cost the end of the question.
constexpr std::size_t kQuestionChars = 1023;

// Every tenth refresh of the process is skipped.
std::atomic<unsigned> g_refreshes{0};

std::u16string Format(int id, const std::u16string& argument) {
  afx::CString text;
  text.Format(ConsoleString(id).c_str(), argument.c_str());
  return text.GetString();
}

int Box(HWND owner, const std::u16string& text, int caption, UINT style) {
  return win::MessageBoxW(owner, text.c_str(), ConsoleString(caption).c_str(), style);
}

// Cuts after the last separator of either kind: "C:\a/b.exe" gives "b.exe". A path without a
// separator comes back whole, and one that ends in a separator gives an empty name.
std::u16string NamePart(const std::u16string& path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Restore and send requests name an entry by its information file and these two words, not by its
// offset, so both words have to be taken from the same entry header.
void Identifier(const QuarantineRow& row, std::uint32_t id[2]) {
  QuarantineEntryView view;
  ViewQuarantineEntry(row.file->bytes, row.offset, &view);
  id[0] = view.header.identifier;
  id[1] = view.header.zero80;
}

// An entry that cannot be viewed gives an empty path instead of an error, so callers that build
// messages or names from it need no check of their own.
std::u16string PathOf(const QuarantineRow& row) {
  QuarantineEntryView view;
  return ViewQuarantineEntry(row.file->bytes, row.offset, &view) ? view.path : std::u16string();
}

// A submission dialog run with the stored contact address; on OK the
// address typed is kept for the next one.
template <class SubmissionDialog>
bool AskSubmission(SubmissionDialog* dialog) {
  // The samples group is loaded before the dialog and written back after OK with just SampleMail
  // replaced, so its other settings keep the values loaded here. Any answer but OK returns before
  // the save, and the stored address stays as it was.
  KernelSettings kernel{};
  LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
  dialog->m_mail = kernel.SampleMail;
  if (dialog->DoModal() != win::IDOK) return false;
  CopyStringTo(dialog->m_mail.c_str(), kernel.SampleMail, static_cast<int>(std::size(kernel.SampleMail)));
  SaveKernelSettings(&kernel, kKernelGroupSamples);
  return true;
}

// A failure gives an empty folder, which QuarantineList::Refresh takes as the order to empty the
// list.
std::u16string ConfiguredFolder() {
  WCHAR folder[kQuarantineFolderChars];
  if (!GetQuarantineFolder(folder, kQuarantineFolderChars)) return {};
  return folder;
}

}  // namespace

std::uint32_t SendQuarantineRestore(KernelLink& link, const QuarantineRestoreRequest& request,
                                    const std::function<int(const std::u16string& target)>& ask,
                                    std::u16string* target) {
  // The caller's request stays as it was; the confirmed target and the overwrite flag are set in
  // this copy alone.
  QuarantineRestoreRequest sent = request;
  // Round 0 sends the request as given. Round 1 is reached when the target exists and the user
  // said Yes, and its result is final, so the user is asked at most once.
  for (int round = 0; round < 2; ++round) {
    std::uint8_t bytes[sizeof(sent)];
    EncodeLinkRecord(sent, bytes);
    std::uint8_t answer[sizeof(QuarantineRestoreReply)] = {};
    // When the request itself fails, *target keeps what the last decoded reply put there, or the
    // caller's value if there was none.
    if (link.KernelRequest(KERNEL_QUARANTINE, bytes, sizeof(bytes), answer, sizeof(answer)) != 0) return kRestoreRefused;
    const auto reply = DecodeLinkRecord<QuarantineRestoreReply>(answer);
    *target = FieldText(reply.target);
    if (reply.result != kRestoreTargetExists || round == 1) return reply.result;
    // No and Cancel give the same result, which callers treat as "left as it was" and not as an
    // error.
    if (ask(*target) != win::IDYES) return kRestoreTargetExists;
    // The replacement goes to the place the user confirmed.
    std::fill(std::begin(sent.target), std::end(sent.target), 0);
    // The field was just zeroed and at most kQuarantinePathChars - 1 characters are copied, so a
    // terminating zero always remains.
    std::copy_n(target->begin(), std::min<std::size_t>(target->size(), kQuarantinePathChars - 1), sent.target);
    sent.overwrite = 1;
  }
  return kRestoreRefused;
}

CQuarantinePanel::CQuarantinePanel() : CPanelBase(228) {}

CQuarantinePanel::~CQuarantinePanel() {
  // The window has to go while list_ and the overrides of this class still exist; by the time the
  // base destructor runs, both are gone.
  if (m_hWnd) DestroyWindow();
}

// A link given through set_link wins over the main window's. Without either the result is null,
// and each command has to check for that.
KernelLink* CQuarantinePanel::Link() {
  if (link_) return link_;
  CMainWnd* main = MainWindow();
  return main ? &main->link() : nullptr;
}

BOOL CQuarantinePanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  list_.SubclassDlgItem(kListId, this);
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  // The order of the headings fixes the column numbers: 0 is the date, and 1 to 4 must match the
  // SetItemText calls in ShowRows.
  int column = 0;
  for (const int heading : {487, 488, 490, 491, 492})
    list_.InsertColumn(column++, ConsoleString(heading), win::LVCFMT_LEFT, 100);
  Rescan();
  return TRUE;
}

void CQuarantinePanel::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  CPanelBase::SetGraphicMode(skinned, bitmaps);
  // The mode may be set before the dialog has a window; there is no list to restyle then.
  if (m_hWnd) ApplyListLook(*this, list_, skinned, kSkinnedListStyle, 0);
}

void CQuarantinePanel::OnRefresh(win::WPARAM) {
  // The counter starts at 0, so calls 1, 11, 21 and so on are skipped. It is shared by the whole
  // process and not kept per panel.
  if (g_refreshes.fetch_add(1) % 10 == 0) return;
  Rescan();
}

void CQuarantinePanel::Rescan() {
  // The count is compared as well because Refresh reports changes in the rows, not whether the
  // control shows them. With both in step the list is not refilled, which keeps the user's
  // selection and scroll position.
  if (entries_.Refresh(ConfiguredFolder()) || list_.GetItemCount() != static_cast<int>(entries_.rows().size()))
    ShowRows();
}

void CQuarantinePanel::ShowRows() {
  if (!list_.m_hWnd) return;
  // Redrawing is off while the list is emptied and filled, so the user does not see it grow row by
  // row. It must be switched on again below, or the control stays unpainted.
  list_.SendMessage(win::WM_SETREDRAW, FALSE);
  list_.DeleteAllItems();
  int index = 0;
  for (const QuarantineRow& row : entries_.rows()) {
    QuarantineEntryView view;
    if (!ViewQuarantineEntry(row.file->bytes, row.offset, &view)) continue;
    const QuarantineRowTexts texts = RowTexts(view);
    char16_t date[128];
    const win::FILETIME time{view.header.time_low, view.header.time_high};
    FormatFileTime(time, date, 128);
    const int item = list_.InsertItem(index, date, static_cast<win::LPARAM>(index));
    list_.SetItemText(item, 1, texts.path);
    list_.SetItemText(item, 2, texts.size);
    list_.SetItemText(item, 3, texts.reason);
    list_.SetItemText(item, 4, texts.count);
    ++index;
  }
  list_.SendMessage(win::WM_SETREDRAW, TRUE);
  list_.Invalidate();
}

// The pointers lead into the vector held by entries_ and must not be used after a Refresh, which
// may rebuild it. They come in the order of the list, from top to bottom.
std::vector<const QuarantineRow*> CQuarantinePanel::SelectedRows() {
  std::vector<const QuarantineRow*> rows;
  for (int item = list_.GetNextItem(-1, win::LVNI_SELECTED); item >= 0;
       item = list_.GetNextItem(item, win::LVNI_SELECTED)) {
    // The item data is the number ShowRows gave the item. The range check drops a number for which
    // entries_ has no row.
    const auto index = static_cast<std::size_t>(list_.GetItemData(item));
    if (index < entries_.rows().size()) rows.push_back(&entries_.rows()[index]);
  }
  return rows;
}

bool CQuarantinePanel::FolderFits() const {
  // A folder the request's field cannot hold whole would be cut to another.
  return entries_.folder().size() < kQuarantinePathChars;
}

// An empty folder_target sends an empty target. Otherwise it must end with a backslash, because
// the file name is appended directly: "D:\out\" and an entry from "C:\a\b.exe" give
// "D:\out\b.exe".
void CQuarantinePanel::RestoreSelected(const std::u16string& folder_target) {
  KernelLink* link = Link();
  if (!link || !FolderFits()) return;
  std::vector<const QuarantineRow*> rows = SelectedRows();
  // The last selected first.
  std::reverse(rows.begin(), rows.end());
  for (const QuarantineRow* row : rows) {
    std::uint32_t id[2];
    Identifier(*row, id);
    const std::u16string target = folder_target.empty() ? u"" : folder_target + NamePart(PathOf(*row));
    const QuarantineRestoreRequest request = RestoreRequest(entries_.folder(), row->file->name, id, target, 0);
    std::u16string shown;
    // The first request goes out with overwrite 0, so an existing target comes back as a question.
    // The path in the question and in the error box is the one the service replied with, which
    // matters when the target sent was empty.
    const std::uint32_t result = SendQuarantineRestore(
        *link, request,
        [&](const std::u16string& path) {
          return Box(m_hWnd, Format(493, path).substr(0, kQuestionChars), 559,
                     win::MB_YESNOCANCEL | win::MB_ICONQUESTION);
        },
        &shown);
    // kRestoreTargetExists is no failure here: it is also the result when the user declines to
    // overwrite. Other failures are shown and the loop goes on with the next row.
    if (result != kRestoreDone && result != kRestoreTargetExists)
      Box(m_hWnd, Format(494, shown), 555, win::MB_OK | win::MB_ICONERROR);
  }
  Rescan();
}

void CQuarantinePanel::DeleteSelected() {
  KernelLink* link = Link();
  if (!link || !FolderFits()) return;
  // Rows of the same information file travel in one request. The replies are not looked at; the
  // Rescan below shows which entries remain.
  for (const std::vector<std::uint8_t>& request : DeleteRequests(entries_.folder(), SelectedRows())) {
    std::uint32_t reply = 0;
    link->KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &reply, 4);
  }
  Rescan();
}

void CQuarantinePanel::SendSelected(const std::u16string& comment) {
  KernelLink* link = Link();
  if (!link) return;
  std::vector<std::u16string> queued;
  for (const QuarantineRow* row : SelectedRows()) {
    std::uint32_t id[2];
    Identifier(*row, id);
    const std::vector<std::uint8_t> request = SendEntryRequest(entries_.folder(), row->file->name, id, comment);
    std::uint32_t reply = 0;
    // The first failure ends the loop, and clearing the queue suppresses the success box, even for
    // entries queued before it.
    if (link->KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &reply, 4) != 0) {
      Box(m_hWnd, Format(556, PathOf(*row)), 555, win::MB_OK | win::MB_ICONERROR);
      queued.clear();
      break;
    }
    queued.push_back(PathOf(*row));
  }
  // One path and several have separate texts; several are joined with line breaks into a single
  // argument. An empty selection or a failure leaves the queue empty, and nothing is shown.
  if (queued.size() == 1) {
    Box(m_hWnd, Format(600, queued[0]), 559, win::MB_OK | win::MB_ICONINFORMATION);
  } else if (queued.size() > 1) {
    std::u16string lines;
    for (const std::u16string& path : queued) lines += (lines.empty() ? u"" : u"\n") + path;
    Box(m_hWnd, Format(601, lines), 559, win::MB_OK | win::MB_ICONINFORMATION);
  }
}

bool CQuarantinePanel::AddFile(const std::u16string& path) {
  KernelLink* link = Link();
  const std::vector<std::uint8_t> request = AddRequest(path);
  std::uint32_t reply = 0;
  // Success needs a link, a delivered request and a reply other than 0. A delivered request
  // answered with 0 is a refusal and gets the same error box as a missing link.
  const bool added =
      link && link->KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &reply, 4) == 0 &&
      reply != 0;
  if (!added)
    Box(m_hWnd, Format(557, path), 555, win::MB_OK | win::MB_ICONERROR);
  else
    Rescan();
  return added;
}

void CQuarantinePanel::RestoreElsewhere() {
  const std::vector<const QuarantineRow*> rows = SelectedRows();
  if (rows.empty()) return;
  // Several entries share one folder and keep their own names, so they go through RestoreSelected.
  // A single entry may be given a new name, so it gets a save dialog and its own request.
  if (rows.size() > 1) {
    afx::CFolderPickerDialog picker(nullptr, 0, this);
    picker.m_strTitle = ConsoleString(496).c_str();
    if (picker.DoModal() != win::IDOK) return;
    std::u16string folder = picker.GetPathName().GetString();
    if (folder.empty()) return;
    // RestoreSelected appends names without a separator; a drive root already ends with one, other
    // folders may not.
    if (folder.back() != u'\\') folder += u'\\';
    RestoreSelected(folder);
    return;
  }
  const std::u16string name = NamePart(PathOf(*rows[0])).substr(0, 292);
  const std::size_t dot = name.rfind(u'.');
  std::u16string filter = u"*.*|*.*|";
  // The filter is made of pairs of label and pattern. "setup.exe" gives "*.exe|*.exe|*.*|*.*|",
  // which puts the entry's own type first; a name without a dot offers all files only.
  if (dot != std::u16string::npos) {
    const std::u16string ext = name.substr(dot + 1, 40);
    filter = u"*." + ext + u"|*." + ext + u"|*.*|*.*|";
  }
  afx::CFileDialog chooser(FALSE, u"com", name.c_str(), win::OFN_HIDEREADONLY | win::OFN_OVERWRITEPROMPT,
                           filter.c_str(), this);
  // lpstrTitle keeps just the pointer, so the string needs a name and must outlive DoModal.
  const std::u16string title = ConsoleString(495);
  chooser.m_ofn.lpstrTitle = title.c_str();
  if (chooser.DoModal() != win::IDOK) return;
  KernelLink* link = Link();
  if (!link || !FolderFits()) return;
  std::uint32_t id[2];
  Identifier(*rows[0], id);
  std::u16string shown;
  const std::uint32_t result = SendQuarantineRestore(
      *link, RestoreRequest(entries_.folder(), rows[0]->file->name, id, chooser.GetPathName().GetString(), 0),
      [&](const std::u16string& path) {
        return Box(m_hWnd, Format(493, path).substr(0, kQuestionChars), 559, win::MB_YESNOCANCEL | win::MB_ICONQUESTION);
      },
      &shown);
  if (result != kRestoreDone && result != kRestoreTargetExists)
    Box(m_hWnd, Format(494, shown), 555, win::MB_OK | win::MB_ICONERROR);
  Rescan();
}

void CQuarantinePanel::ContextMenu(win::LPARAM lparam) {
  ShowListMenu(this, list_, lparam, 222, [this](afx::CMenu* popup, int item) {
    // With no item, the commands that work on entries are greyed, while adding a file is left as
    // it is.
    if (item < 0) {
      for (const UINT id : {kSend, kRestore, kRestoreTo, kDelete}) popup->EnableMenuItem(id, win::MF_GRAYED);
      return;
    }
    KernelSettings kernel{};
    LoadKernelSettings(&kernel, kKernelGroupSamples, 1);
    if (kernel.SampleEnable == 0) popup->EnableMenuItem(kSend, win::MF_GRAYED);
    // One selected entry with nonzero flags is enough to grey the plain restore for the whole
    // selection; restoring to a chosen place stays available.
    for (const QuarantineRow* row : SelectedRows()) {
      QuarantineEntryView view;
      if (ViewQuarantineEntry(row->file->bytes, row->offset, &view) && view.header.flags != 0)
        popup->EnableMenuItem(kRestore, win::MF_GRAYED);
    }
  });
}

LRESULT CQuarantinePanel::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  // The wparam of WM_CONTEXTMENU is the window that was clicked, so clicks outside the list go on
  // to the base class.
  if (message == win::WM_CONTEXTMENU && static_cast<HWND>(wparam) == list_.m_hWnd) {
    ContextMenu(lparam);
    return 0;
  }
  return CPanelBase::WindowProc(message, wparam, lparam);
}

BOOL CQuarantinePanel::OnCommand(win::WPARAM wparam, win::LPARAM lparam) {
  const UINT id = win::LOWORD(static_cast<DWORD>(wparam));
  // The first switch only sorts out foreign commands, so that they reach the base class without
  // passing UnlockSettings. A new command has to be added to both switches.
  switch (id) {
    case kAddButton:
    case kAdd:
    case kSendFileButton:
    case kSend:
    case kRestore:
    case kRestoreTo:
    case kDelete:
      break;
    default:
      return CPanelBase::OnCommand(wparam, lparam);
  }
  // TRUE marks the command as handled, so a refused unlock ends it here.
  if (!UnlockSettings()) return TRUE;
  switch (id) {
    case kAddButton:
    case kAdd: {
      std::u16string filter = ConsoleString(410);
      afx::CFileDialog chooser(TRUE, nullptr, nullptr, win::OFN_FILEMUSTEXIST | win::OFN_HIDEREADONLY, filter.c_str(),
                               this);
      // The index counts from 1, so the second pair of the filter text is preselected.
      chooser.m_ofn.nFilterIndex = 2;
      if (chooser.DoModal() == win::IDOK) AddFile(chooser.GetPathName().GetString());
      break;
    }
    case kSendFileButton: {
      CSampleSendDlg dialog(this);
      if (!AskSubmission(&dialog)) break;
      const std::u16string& path = dialog.m_file;
      KernelLink* link = Link();
      const std::vector<std::uint8_t> request = SendFileRequest(path, dialog.m_comment);
      std::uint32_t reply = 0;
      const bool sent = link && link->KernelRequest(KERNEL_QUARANTINE, request.data(),
                                                    static_cast<DWORD>(request.size()), &reply, 4) == 0;
      // Two things can fail: the request, and the service's handling of the file. The reply is
      // looked at only if the request went through, and kSampleTooBig has its own text.
      if (sent && reply == kSampleQueued)
        Box(m_hWnd, Format(600, path), 559, win::MB_OK | win::MB_ICONINFORMATION);
      else
        Box(m_hWnd, Format(sent && reply == kSampleTooBig ? 604 : 556, path), 555, win::MB_OK | win::MB_ICONERROR);
      break;
    }
    case kSend: {
      CSampleCommentDlg dialog(this);
      if (!AskSubmission(&dialog)) break;
      SendSelected(dialog.m_comment);
      break;
    }
    case kRestore:
      RestoreSelected(u"");
      break;
    case kRestoreTo:
      RestoreElsewhere();
      break;
    case kDelete:
      DeleteSelected();
      break;
  }
  return TRUE;
}

}  // namespace orvex::console
