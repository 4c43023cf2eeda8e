/*
 * Runs four modal dialogs: a list where suspicious files are approved or refused, two forms that
 * gather text for a submission, and one that takes the parameters of an application to run. The
 * list works on the caller's own records and writes decisions into them only when its send button
 * is pressed. The other three keep their fields in public members that data exchange moves to and
 * from the controls, so a caller fills them before DoModal and reads them after OK. Where an OK
 * button depends on typed text, edit notifications recompute its state.
 */
#include "console/sample_dialogs.h"

#include <algorithm>
#include <cstring>

#include "console/gui_utilities.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/choosers.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"

namespace orvex::console {

namespace {

constexpr UINT kSampleListId = 438;
constexpr int kFileList = 1162;
constexpr int kSelectAll = 1062;
constexpr int kDontAsk = 201;
constexpr int kSendButton = 1190;
constexpr int kFileColumnString = 549;

constexpr UINT kSampleCommentId = 439;
constexpr UINT kSampleSendId = 440;
constexpr int kCommentEdit = 1169;
constexpr int kMailEdit = 1165;
constexpr int kSendFileEdit = 1172;
constexpr int kSendBrowse = 1173;
constexpr int kSendFilterString = 410;

constexpr UINT kRunAppId = 280;
constexpr int kRunFile = 1112;
constexpr int kRunFileBrowse = 1113;
constexpr int kRunFolder = 1114;
constexpr int kRunFolderBrowse = 1115;
constexpr int kRunCommandLine = 1116;
constexpr DWORD kRunPathChars = 260;

bool EditEmpty(HWND dialog, int id) { return win::GetWindowTextLengthW(win::GetDlgItem(dialog, id)) == 0; }

bool IsMouseMessage(UINT message) { return message >= win::WM_MOUSEFIRST && message <= win::WM_MOUSELAST; }

}  // namespace

std::u16string SuspiciousFilePath(const SuspiciousFileRecord& record) {
  // The path starts at an odd byte: copied out rather than read in place.
  char16_t path[kSuspiciousPathChars + 1] = {};
  // The buffer is one character longer than the field and starts zeroed, so a path that fills all
  // kSuspiciousPathChars still ends in a null.
  std::memcpy(path, record.service_data + kSuspiciousPathOffset, kSuspiciousPathChars * sizeof(char16_t));
  return path;
}

// ---- The approval list --------------------------------------------------------------------

CSampleListDlg::CSampleListDlg(SuspiciousFileRecord* records, std::size_t count, afx::CWnd* parent)
    : CDialog(kSampleListId, parent), records_(records), count_(count) {
  // Inserting and ticking rows raises this notification too. While filling_ is set it is ignored,
  // as a recount for each row would see a half-filled list; whoever sets the flag calls
  // UpdateStates once afterwards.
  MapNotify(kFileList, win::LVN_ITEMCHANGED, [this](win::NMHDR*, win::LRESULT*) {
    if (!filling_) UpdateStates();
  });
  MapCommand(kSelectAll, win::BN_CLICKED, [this] { OnSelectAll(); });
  MapCommand(kSendButton, win::BN_CLICKED, [this] { OnSend(); });
}

win::BOOL CSampleListDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Every control whose id is also a string's has that string as its tip.
  if (tips_.Create(this)) {
    for (HWND child = win::GetWindow(m_hWnd, win::GW_CHILD); child; child = win::GetWindow(child, win::GW_HWNDNEXT)) {
      const int id = win::GetDlgCtrlID(child);
      if (id <= 0) continue;
      const std::u16string tip = ConsoleString(id);
      if (!tip.empty()) tips_.AddTool(afx::CWnd::FromHandle(child), tip.c_str());
    }
    tips_.Activate(win::TRUE);
  }
  list_.SubclassDlgItem(kFileList, this);
  // The check box style has to be on before the rows are filled: SetCheck works through state
  // images that the list has only with this style.
  list_.SetExtendedStyle(list_.GetExtendedStyle() | win::LVS_EX_CHECKBOXES | win::LVS_EX_FULLROWSELECT);
  win::RECT client{};
  list_.GetClientRect(&client);
  // Room is left for a vertical scroll bar: a client width of 300 with a bar of 17 gives a column
  // of 283. A very narrow list gives 0, not a negative width.
  list_.InsertColumn(0, ConsoleString(kFileColumnString), win::LVCFMT_LEFT,
                     std::max<int>(0, client.right - client.left - win::GetSystemMetrics(win::SM_CXVSCROLL)));
  filling_ = true;
  for (std::size_t i = 0; i < count_; ++i) {
    // The record's index travels as item data, which is how OnSend gets from a row back to its
    // record.
    const int row = list_.InsertItem(static_cast<int>(i), SuspiciousFilePath(records_[i]), static_cast<win::LPARAM>(i));
    // The byte means "not ticked", so a record that has 0 there starts ticked.
    list_.SetCheck(row, records_[i].service_data[kSuspiciousUntickedOffset] == 0 ? win::TRUE : win::FALSE);
  }
  filling_ = false;
  list_.SetColumnWidth(0, win::LVSCW_AUTOSIZE);
  UpdateStates();
  return win::TRUE;
}

// Mouse messages go to the child controls, so the tip window learns of them only by this relay. It
// is skipped while no tip window exists.
win::BOOL CSampleListDlg::PreTranslateMessage(win::MSG* msg) {
  if (tips_.m_hWnd && IsMouseMessage(msg->message)) tips_.RelayEvent(msg);
  return CDialog::PreTranslateMessage(msg);
}

// Derives both boxes from the ticks. With 5 rows, 0 ticked clears the select-all box, 5 tick it
// and 2 make it indeterminate. Zero is tested first, so an empty list shows an unticked box
// although 0 also equals its row count.
void CSampleListDlg::UpdateStates() {
  const int rows = list_.GetItemCount();
  int ticked = 0;
  for (int row = 0; row < rows; ++row)
    if (list_.GetCheck(row)) ++ticked;
  win::EnableWindow(win::GetDlgItem(m_hWnd, kDontAsk), ticked > 0 ? win::TRUE : win::FALSE);
  const UINT state = ticked == 0 ? win::BST_UNCHECKED : ticked == rows ? win::BST_CHECKED : win::BST_INDETERMINATE;
  win::CheckDlgButton(m_hWnd, kSelectAll, state);
}

// The box has already moved on (unticked, ticked, indeterminate, as
// Windows cycles them): indeterminate clears the list, anything else fills it.
void CSampleListDlg::OnSelectAll() {
  // From a mixed list the click moves the box from indeterminate to unticked, so all rows get
  // ticked, and UpdateStates then shows the box as ticked.
  const bool tick = win::IsDlgButtonChecked(m_hWnd, kSelectAll) != win::BST_INDETERMINATE;
  filling_ = true;
  for (int row = 0; row < list_.GetItemCount(); ++row) list_.SetCheck(row, tick ? win::TRUE : win::FALSE);
  filling_ = false;
  UpdateStates();
}

// Gives each listed record an explicit answer, approved or refused. Cancelling never comes through
// here and leaves the records as they were.
void CSampleListDlg::OnSend() {
  for (int row = 0; row < list_.GetItemCount(); ++row) {
    const auto index = static_cast<std::size_t>(list_.GetItemData(row));
    if (index < count_) records_[index].approval_state = list_.GetCheck(row) ? kSampleApproved : kSampleRefused;
  }
  EndDialog(win::IsDlgButtonChecked(m_hWnd, kDontAsk) == win::BST_CHECKED ? kSamplesSendAlways : kSamplesSend);
}

void CSampleListDlg::OnCancel() { EndDialog(kSamplesCancelled); }

// The dialog keeps a raw pointer to the vector's elements, so the vector must not grow or shrink
// while it is open. Any answer but the two sending ones, such as DoModal's -1 on failure, counts
// as cancelled.
int RunSampleList(win::HWND owner, std::vector<SuspiciousFileRecord>* records) {
  CSampleListDlg dialog(records->data(), records->size(), owner ? afx::CWnd::FromHandle(owner) : nullptr);
  const auto answer = dialog.DoModal();
  return answer == kSamplesSend || answer == kSamplesSendAlways ? static_cast<int>(answer) : kSamplesCancelled;
}

// ---- The comment of quarantined files -----------------------------------------------------

CSampleCommentDlg::CSampleCommentDlg(afx::CWnd* parent) : CDialog(kSampleCommentId, parent) {
  MapCommand(kCommentEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
}

win::BOOL CSampleCommentDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  UpdateOkButton();
  return win::TRUE;
}

void CSampleCommentDlg::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Text(dx, kCommentEdit, m_comment);
  afx::DDX_Text(dx, kMailEdit, m_mail);
}

// Asks the control for its length, not m_comment, which lags behind the typing until the next data
// exchange. The mail address may stay empty.
void CSampleCommentDlg::UpdateOkButton() { EnableDlgControl(*this, win::IDOK, !EditEmpty(m_hWnd, kCommentEdit)); }

// ---- Any file for analysis ----------------------------------------------------------------

CSampleSendDlg::CSampleSendDlg(afx::CWnd* parent) : CDialog(kSampleSendId, parent) {
  MapCommand(kSendFileEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
  MapCommand(kCommentEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
  MapCommand(kSendBrowse, win::BN_CLICKED, [this] { OnBrowse(); });
}

win::BOOL CSampleSendDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Sets the button for the text the caller supplied, before any typing.
  UpdateOkButton();
  return win::TRUE;
}

void CSampleSendDlg::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Text(dx, kSendFileEdit, m_file);
  afx::DDX_Text(dx, kCommentEdit, m_comment);
  afx::DDX_Text(dx, kMailEdit, m_mail);
}

void CSampleSendDlg::UpdateOkButton() {
  EnableDlgControl(*this, win::IDOK, !EditEmpty(m_hWnd, kSendFileEdit) && !EditEmpty(m_hWnd, kCommentEdit));
}

void CSampleSendDlg::OnBrowse() {
  // Only the path is required to exist, whereas the run-application chooser also demands an
  // existing file.
  PickFileInto(*this, kSendFileEdit, nullptr, win::OFN_PATHMUSTEXIST | win::OFN_HIDEREADONLY, kSendFilterString, 2);
}

// ---- The run-application task -------------------------------------------------------------

CRunAppDlg::CRunAppDlg(afx::CWnd* parent) : CDialog(kRunAppId, parent) {
  MapCommand(kRunFileBrowse, win::BN_CLICKED, [this] { OnBrowseFile(); });
  MapCommand(kRunFolderBrowse, win::BN_CLICKED, [this] { OnBrowseFolder(); });
}

void CRunAppDlg::DoDataExchange(afx::CDataExchange* dx) {
  afx::DDX_Text(dx, kRunFile, m_file);
  afx::DDX_Text(dx, kRunFolder, m_folder);
  afx::DDX_Text(dx, kRunCommandLine, m_command_line);
}

// Closes the dialog only if the file can be opened; every other outcome returns early and leaves
// it on screen for correction.
void CRunAppDlg::OnOK() {
  if (!UpdateData(win::TRUE)) return;
  char16_t expanded[kRunPathChars] = {};
  // The result counts the terminating null and is the size needed when the buffer is too small:
  // 260 just fits, 261 does not, and 0 is a failure.
  const DWORD needed = win::ExpandEnvironmentStringsW(m_file.c_str(), expanded, kRunPathChars);
  bool found = false;
  // An expansion that does not fit names no file.
  if (needed != 0 && needed <= kRunPathChars) {
    // Opening serves purely as a test, and the handle is closed at once. Sharing for reading and
    // writing lets a file that others hold open pass where their own sharing permits it. A folder
    // fails, as CreateFile opens one only with the backup-semantics flag.
    win::HANDLE file = win::CreateFileW(expanded, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                                        nullptr, win::OPEN_EXISTING, 0, 0);
    found = file != win::INVALID_HANDLE_VALUE;
    if (found) win::CloseHandle(file);
  }
  if (!found) {
    afx::CString text;
    // Shows the text as typed. m_file is never replaced by the expansion, so the caller also
    // receives it with its variables.
    text.Format(ConsoleString(477).c_str(), m_file.c_str());
    win::MessageBoxW(m_hWnd, text.GetString(), ConsoleString(478).c_str(), win::MB_OK | win::MB_ICONERROR);
    return;
  }
  EndDialog(win::IDOK);
}

void CRunAppDlg::OnBrowseFile() {
  PickFileInto(*this, kRunFile, u"EXE", win::OFN_FILEMUSTEXIST | win::OFN_PATHMUSTEXIST, 479);
}

void CRunAppDlg::OnBrowseFolder() {
  std::u16string folder;
  if (PickFolder(this, 480, &folder)) SetDlgItemText(kRunFolder, folder);
}

// The three strings are both input and output: they preset the fields and are overwritten only
// after OK. Any other answer returns with them untouched.
int RunApplicationDialog(win::HWND owner, std::u16string* file, std::u16string* folder, std::u16string* command_line) {
  CRunAppDlg dialog(owner ? afx::CWnd::FromHandle(owner) : nullptr);
  dialog.m_file = *file;
  dialog.m_folder = *folder;
  dialog.m_command_line = *command_line;
  const int answer = static_cast<int>(dialog.DoModal());
  if (answer != win::IDOK) return answer;
  *file = dialog.m_file;
  *folder = dialog.m_folder;
  *command_line = dialog.m_command_line;
  return answer;
}

}  // namespace orvex::console
