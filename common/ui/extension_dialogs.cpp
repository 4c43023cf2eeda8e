/*
 * Two modal dialogs let the user edit which file extensions are scanned. The editor loads the
 * added, removed and excluded lists from the settings into members, and its buttons change only
 * those members. After a change, Refresh has EnumExtensionList merge them with the default table,
 * then redraws the rows, check boxes and captions from the result. OnOK is the one place that
 * writes the lists back. The small add dialog only supplies a text, which the editor normalises
 * before storing it.
 */
#include "common/ui/extension_dialogs.h"

#include <algorithm>

#include "common/resource_chain.h"
#include "common/ui/ui_strings.h"
#include "platform/text.h"

namespace orvex {

CAddExtensionDlg::CAddExtensionDlg(afx::CWnd* parent) : CDialog(kAddExtensionDialogId, parent) {
  MapCommand(kAddExtensionEdit, win::EN_CHANGE, [this] { UpdateOkButton(); });
}

// Runs once at start and again on each EN_CHANGE, so OK is enabled only while the edit holds at
// least one character.
void CAddExtensionDlg::UpdateOkButton() {
  win::HWND edit = win::GetDlgItem(m_hWnd, kAddExtensionEdit);
  win::EnableWindow(win::GetDlgItem(m_hWnd, win::IDOK), win::GetWindowTextLengthW(edit) > 0 ? win::TRUE : win::FALSE);
}

win::BOOL CAddExtensionDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // Comes after the base call, which moves m_extension into the edit, so the button matches the
  // text actually shown.
  UpdateOkButton();
  return win::TRUE;
}

void CAddExtensionDlg::DoDataExchange(afx::CDataExchange* dx) {
  // The transfer comes before the check because DDV_MaxChars tests the value DDX_Text has just
  // read.
  afx::DDX_Text(dx, kAddExtensionEdit, m_extension);
  afx::DDV_MaxChars(dx, m_extension, kMaxExtensionChars);
}

// ---- CExtensionEditorDlg ---------------------------------------------------------

namespace {

// The width the list leaves for its vertical scroll bar.
constexpr int kVerticalScrollBarWidth = 17;

// Every list change is kept to the lists' own size.
constexpr std::uint32_t kListMaximum = kExtensionListMax;

struct InsertContext {
  CCheckListCtrl* list;
};

// Inserting at the current item count appends, so rows come in the order in which
// EnumExtensionList reports them.
void InsertEntry(void* context, const WCHAR* extension) {
  auto* insert = static_cast<InsertContext*>(context);
  insert->list->InsertItem(insert->list->GetItemCount(), extension);
}

}  // namespace

CExtensionEditorDlg::CExtensionEditorDlg(afx::CWnd* parent) : CDialog(kExtensionEditorDialogId, parent) {
  MapCommand(kExtensionEditorAdd, win::BN_CLICKED, [this] { OnAdd(); });
  MapCommand(kExtensionEditorDelete, win::BN_CLICKED, [this] { OnDelete(); });
  MapCommand(kExtensionEditorDefault, win::BN_CLICKED, [this] { OnDefault(); });
  MapCommand(kExtensionEditorAllFiles, win::BN_CLICKED, [this] { OnAllFiles(); });
  MapCommand(kExtensionEditorNoExtension, win::BN_CLICKED, [this] { OnNoExtension(); });
  MapNotify(kExtensionEditorList, win::LVN_ITEMCHANGED, [this](win::NMHDR*, win::LRESULT*) {
    // The notification can arrive before OnInitDialog has subclassed the list, while m_list has no
    // window to ask for its selection.
    if (!m_list.m_hWnd) return;
    win::EnableWindow(win::GetDlgItem(m_hWnd, kExtensionEditorDelete), m_list.GetSelectedCount() > 0 ? win::TRUE : win::FALSE);
  });
}

win::BOOL CExtensionEditorDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_list.SubclassDlgItem(kExtensionEditorList, this);
  win::RECT client;
  m_list.GetClientRect(&client);
  // One column, as wide as the list less a vertical scroll bar.
  m_list.InsertColumn(0, u"", win::LVCFMT_LEFT, std::max<int>(0, client.right - client.left - kVerticalScrollBarWidth));
  m_list.SetExtendedStyle(m_list.GetExtendedStyle() | win::LVS_EX_FULLROWSELECT);
  m_list.m_deleteAllowed = 1;
  m_list.m_onDelete = [this] { OnDelete(); };
  // Without settings the three lists stay empty, and RebuildItems shows no rows.
  if (m_settings) {
    m_added = m_settings->added;
    m_removed = m_settings->removed;
    m_excluded = m_settings->excluded;
  }
  Refresh();
  return win::TRUE;
}

void CExtensionEditorDlg::Refresh() {
  // Must come first: it sets m_allFiles, which picks both captions below.
  RebuildItems();
  SetDlgItemText(kExtensionEditorLabel,
                 ChainString(m_allFiles ? kExtensionExcludedLabelString : kExtensionScannedLabelString));
  SetDlgItemText(kExtensionEditorNoExtension,
                 ChainString(m_allFiles ? kExtensionNotByExtensionString : kExtensionByExtensionString));
}

void CExtensionEditorDlg::RebuildItems() {
  if (!m_list.m_hWnd) return;
  // Scroll position, focus and selection are read before DeleteAllItems, which discards them.
  const int top = m_list.GetTopIndex();
  int focused = m_list.GetNextItem(-1, win::LVNI_FOCUSED);
  int selected = m_list.GetNextItem(-1, win::LVNI_SELECTED);
  m_list.DeleteAllItems();
  InsertContext insert{&m_list};
  int no_extension = 0, all_files = 0;
  if (m_table && m_settings)
    EnumExtensionList(m_table, m_settings, m_added.entries, m_added.count, m_removed.entries, m_removed.count,
                      m_excluded.entries, m_excluded.count, InsertEntry, &insert, &no_extension, &all_files, 1,
                      nullptr);
  // Both flags are derived from the lists on every rebuild, so the check boxes show what the lists
  // amount to and not merely the last click.
  m_allFiles = all_files;
  m_noExtension = no_extension;
  const int count = m_list.GetItemCount();
  if (count > 0) {
    // The old top row at the top again: scroll to the end, then back to it.
    m_list.EnsureVisible(count - 1, win::FALSE);
    m_list.EnsureVisible(std::min(top, count - 1), win::FALSE);
    // With nothing selected or focused before (-1 and -1), both go to row 0. A remembered row 5 in
    // a list that now has 5 rows becomes row 4.
    if (selected < 0) selected = 0;
    if (focused < 0) focused = selected;
    selected = std::min(selected, count - 1);
    focused = std::min(focused, count - 1);
    m_list.SetItemState(focused, win::LVIS_FOCUSED, win::LVIS_FOCUSED);
    m_list.SetItemState(selected, win::LVIS_SELECTED, win::LVIS_SELECTED);
  }
  // Set here as well as in the notification handler, since an emptied list skips the block above
  // and must still disable the button.
  win::EnableWindow(win::GetDlgItem(m_hWnd, kExtensionEditorDelete), m_list.GetSelectedCount() > 0 ? win::TRUE : win::FALSE);
  CheckDlgButton(kExtensionEditorAllFiles, m_allFiles ? win::BST_CHECKED : win::BST_UNCHECKED);
  CheckDlgButton(kExtensionEditorNoExtension, m_noExtension ? win::BST_CHECKED : win::BST_UNCHECKED);
  m_list.RecalcWidestText();
}

// The text must already be upper-case, because only the row's side is converted. If no row
// matches, the selection that RebuildItems restored stays.
void CExtensionEditorDlg::SelectText(const std::u16string& text) {
  for (int row = 0, count = m_list.GetItemCount(); row < count; ++row) {
    if (win::ToUpper(m_list.GetItemText(row, 0)) != text) continue;
    // Drops the restored selection first, so that the found row ends up as the only one selected.
    for (int other = m_list.GetNextItem(-1, win::LVNI_SELECTED); other >= 0;
         other = m_list.GetNextItem(other, win::LVNI_SELECTED))
      m_list.SetItemState(other, 0, win::LVIS_SELECTED);
    m_list.EnsureVisible(row, win::FALSE);
    m_list.SetItemState(row, win::LVIS_SELECTED | win::LVIS_FOCUSED, win::LVIS_SELECTED | win::LVIS_FOCUSED);
    return;
  }
}

void CExtensionEditorDlg::OnAdd() {
  if (m_added.count >= kListMaximum) {
    std::u16string text = ChainString(kExtensionMaximumString);
    std::u16string caption = ChainString(kExtensionErrorCaptionString);
    win::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), win::MB_ICONEXCLAMATION);
    return;
  }
  CAddExtensionDlg add(this);
  if (add.DoModal() != win::IDOK) return;
  // Upper-cased for the comparison in SelectText, and cut to the longest entry the lists take.
  std::u16string extension = win::ToUpper(add.m_extension).substr(0, kExtensionMaxLength);
  if (m_allFiles) {
    // In this mode the rows are exclusions, and a typed "*" is ignored.
    if (extension != u"*") AddExtensionEntry(extension.c_str(), m_excluded.entries, &m_excluded.count, kListMaximum);
  } else {
    // A typed "*" makes the same call here as ticking the all-files box.
    AddExtensionToLists(m_table, extension.c_str(), &m_added, &m_removed, kListMaximum);
  }
  Refresh();
  SelectText(extension);
}

void CExtensionEditorDlg::OnDelete() {
  int selected = m_list.GetNextItem(-1, win::LVNI_SELECTED);
  if (selected < 0) return;
  std::u16string extension = m_list.GetItemText(selected, 0);
  if (m_allFiles)
    RemoveExtensionEntry(extension.c_str(), m_excluded.entries, &m_excluded.count);
  else
    RemoveExtensionFromLists(m_table, extension.c_str(), &m_added, &m_removed, kListMaximum);
  // When the last row goes, the selection moves up before the rebuild reads it: row 4 of 5 becomes
  // row 3. For a middle row the index is kept, so the entry that moves up into its place is
  // selected.
  if (selected == m_list.GetItemCount() - 1 && selected > 0) {
    m_list.SetItemState(selected, 0, win::LVIS_SELECTED | win::LVIS_FOCUSED);
    m_list.SetItemState(selected - 1, win::LVIS_SELECTED | win::LVIS_FOCUSED, win::LVIS_SELECTED | win::LVIS_FOCUSED);
  }
  Refresh();
}

void CExtensionEditorDlg::OnDefault() {
  std::u16string text = ChainString(kExtensionDefaultQuestionString);
  std::u16string caption = ChainString(kExtensionDefaultCaptionString);
  if (win::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), win::MB_ICONQUESTION | win::MB_YESNOCANCEL) != win::IDYES)
    return;
  // A zero count is enough to empty a list, as the entries are read only together with their
  // count. The settings change only on OK.
  m_added.count = 0;
  m_removed.count = 0;
  m_excluded.count = 0;
  Refresh();
}

void CExtensionEditorDlg::OnAllFiles() {
  if (IsDlgButtonChecked(kExtensionEditorAllFiles) == win::BST_CHECKED)
    AddExtensionToLists(m_table, u"*", &m_added, &m_removed, kListMaximum);
  else
    RemoveExtensionFromLists(m_table, u"*", &m_added, &m_removed, kListMaximum);
  Refresh();
}

// The box has opposite meanings in the two modes: ticked, it adds an exclusion when all files are
// scanned, and otherwise an entry to scan. Refresh swaps its caption to match.
void CExtensionEditorDlg::OnNoExtension() {
  const bool checked = IsDlgButtonChecked(kExtensionEditorNoExtension) == win::BST_CHECKED;
  if (m_allFiles) {
    if (checked)
      AddExtensionEntry(u"", m_excluded.entries, &m_excluded.count, kListMaximum);
    else
      RemoveExtensionEntry(u"", m_excluded.entries, &m_excluded.count);
  } else if (checked) {
    AddExtensionToLists(m_table, u"", &m_added, &m_removed, kListMaximum);
  } else {
    RemoveExtensionFromLists(m_table, u"", &m_added, &m_removed, kListMaximum);
  }
  Refresh();
}

void CExtensionEditorDlg::OnOK() {
  // Stored before the base call closes the dialog, so the caller finds the new lists when DoModal
  // returns. Cancelling does not pass through here and leaves the settings as they were.
  if (m_settings) {
    m_settings->added = m_added;
    m_settings->removed = m_removed;
    m_settings->excluded = m_excluded;
  }
  CDialog::OnOK();
}

}  // namespace orvex
