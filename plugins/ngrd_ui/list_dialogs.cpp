/*
 * Lets the user edit settings that belong to a page object through a pointer to the page or its
 * text. Each dialog fills its controls from the page when it opens, works on the controls or on
 * its own model, and writes back only in OnOK, so cancelling leaves the page as it was. The page
 * must therefore outlive the dialog. List texts pass through SplitList on the way in and JoinList
 * on the way out, and a result too long for its setting keeps the dialog open.
 */
#include "plugins/ngrd_ui/list_dialogs.h"

#include <cstring>

#include "common/system_helpers.h"
#include "platform/text.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/imagelist.h"

namespace orvex::ngrd {

using namespace win;

namespace {

constexpr COLORREF kActiveColour = 0x0000C800;    // RGB(0, 200, 0)
constexpr COLORREF kInactiveColour = 0x000000FF;  // RGB(255, 0, 0)
constexpr int kColumnWidth = 150;
constexpr int kModeColumn = 2;
constexpr DWORD kListStyle = 17;  // custom draw, parent draw

// The resource string must hold one wide-string placeholder, because the argument goes through a
// variable argument list that checks no types.
std::u16string Format(int id, const std::u16string& argument) {
  afx::CString text;
  text.Format(NgrdString(id).c_str(), argument.c_str());
  return text.GetString();
}

std::u16string ListText(const afx::CListBox& list, int index) {
  afx::CString text;
  list.GetText(index, text);
  return text.GetString();
}

bool StartsWithIgnoreCase(const std::u16string& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoreCase(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

// "a||b" gives "a" (0 to 1), skips the empty piece at 2, then takes "b" (3 to 4).
std::vector<std::u16string> SplitList(const std::u16string& text) {
  std::vector<std::u16string> entries;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(u'|', at);
    if (end == std::u16string::npos) end = text.size();
    if (end > at) entries.push_back(text.substr(at, end - at));
    // When the last piece ends at text.size(), this moves one past it and ends the loop; an empty
    // text passes through once and yields nothing.
    at = end + 1;
  }
  return entries;
}

bool JoinList(const std::vector<std::u16string>& entries, int capacity, std::u16string* text) {
  std::u16string joined;
  for (const std::u16string& entry : entries) {
    // Testing the joined text rather than an index means that leading empty entries add no
    // separator.
    if (!joined.empty()) joined += u'|';
    joined += entry;
  }
  // The extra 1 is the terminator: "ab" and "c" join to 4 characters and need a capacity of 5. On
  // failure the caller's text is untouched.
  if (joined.size() + 1 > static_cast<std::size_t>(capacity)) return false;
  *text = joined;
  return true;
}

std::u16string StripServerAddress(const std::u16string& typed) {
  std::u16string address = typed;
  // The scheme has to go before the cut at the first ':', which would otherwise leave just "http".
  // At most one scheme is removed.
  for (std::u16string_view scheme : {std::u16string_view(u"https:"), std::u16string_view(u"http:")})
    if (StartsWithIgnoreCase(address, scheme)) {
      address.erase(0, scheme.size());
      break;
    }
  const std::size_t host = address.find_first_not_of(u"/\\");
  // Input of slashes alone becomes empty, which CHttpServersDlg::OnAdd declines to add.
  address.erase(0, host == std::u16string::npos ? address.size() : host);
  const std::size_t colon = address.find(u':');
  if (colon != std::u16string::npos) address.erase(colon);
  return address;
}

// ---- List-box dialogs ----------------------------------------------------------------

CTextListDlg::CTextListDlg(int template_id, std::u16string* text, int capacity, afx::CWnd* parent)
    : CNgrdDialog(static_cast<UINT>(template_id), parent), text_(text), capacity_(capacity) {
  // OnAdd is virtual and runs at click time, when the derived object is complete, so each dialog
  // gets its own way of adding.
  MapCommand(IDC_LIST_ADD, BN_CLICKED, [this] { OnAdd(); });
  MapCommand(IDC_LIST_REMOVE, BN_CLICKED, [this] { OnRemove(); });
}

BOOL CTextListDlg::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  list_.Attach(GetDlgItem(IDC_LIST)->m_hWnd);
  for (const std::u16string& entry : SplitList(*text_)) list_.AddString(entry.c_str());
  return TRUE;
}

void CTextListDlg::OnRemove() {
  const int selected = list_.GetCurSel();
  // GetCurSel gives a negative value when nothing is selected.
  if (selected < 0) return;
  if (NgrdMessageBox(m_hWnd, Format(RemoveQuestion(), ListText(list_, selected)), 45, MB_YESNO | MB_ICONQUESTION) ==
      IDYES)
    list_.DeleteString(static_cast<UINT>(selected));
}

// Rebuilds the text from the list box, the sole holder of additions and removals until now. If it
// does not fit, returning without EndDialog keeps the entries on screen so the user can remove
// some and try again.
void CTextListDlg::OnOK() {
  std::vector<std::u16string> entries;
  for (int i = 0; i < list_.GetCount(); ++i) entries.push_back(ListText(list_, i));
  // A list that its setting cannot hold whole is not cut: the user decides.
  std::u16string joined;
  if (!JoinList(entries, capacity_, &joined)) {
    NgrdMessageBox(m_hWnd, kIdsListTooLong, 39, MB_OK | MB_ICONWARNING);
    return;
  }
  *text_ = joined;
  EndDialog(IDOK);
}

CExcludedAppsDlg::CExcludedAppsDlg(CCfgAdv* page, afx::CWnd* parent)
    : CTextListDlg(IDD_EXCLUDED_APPS, &page->exclude_text_, kExcludeListChars, parent) {}

BOOL CExcludedAppsDlg::OnInitDialog() {
  CTextListDlg::OnInitDialog();
  // With a null instance this loads a shared system icon, which must not be destroyed, so no
  // handle is kept.
  if (HICON icon = LoadIconW(0, IDI_WARNING))
    SendDlgItemMessageW(m_hWnd, IDC_LIST_ICON, STM_SETICON, static_cast<WPARAM>(icon), 0);
  return TRUE;
}

void CExcludedAppsDlg::OnAdd() {
  // Kept in a local because the chooser receives only a pointer to its characters, which must stay
  // valid through DoModal.
  const std::u16string filter = NgrdString(59);
  afx::CFileDialog chooser(TRUE, u"exe", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST,
                           filter.c_str(), this);
  if (chooser.DoModal() != IDOK) return;
  list_.AddString(chooser.GetPathName().GetString());
}

CHttpServersDlg::CHttpServersDlg(std::u16string* text, afx::CWnd* parent)
    : CTextListDlg(IDD_HTTP_SERVERS, text, kPassiveHostListChars, parent) {}

void CHttpServersDlg::OnAdd() {
  CServerAddressDlg address(this);
  if (address.DoModal() != IDOK) return;
  const std::u16string host = StripServerAddress(address.m_address);
  if (!host.empty()) list_.AddString(host.c_str());
}

CServerAddressDlg::CServerAddressDlg(afx::CWnd* parent) : CNgrdDialog(IDD_SERVER_ADDRESS, parent) {}

void CServerAddressDlg::DoDataExchange(afx::CDataExchange* dx) { afx::DDX_Text(dx, IDC_ADDRESS, m_address); }

// ---- Downloading programs ---------------------------------------------------------------

CHttpCompatDlg::CHttpCompatDlg(CCfgHttp* page, afx::CWnd* parent) : CNgrdDialog(IDD_HTTP_COMPAT, parent), page_(page) {
  DllVersion version{};
  // 4.70 counts as old, 4.71 and 5.80 do not. If the version cannot be read, the flag stays false
  // and clicks work.
  if (GetComctlVersion(&version))
    old_controls_ = version.major < 4 || (version.major == 4 && version.minor <= 70);
  MapNotify(IDC_AGENTS, NM_CLICK, [this](NMHDR* header, LRESULT*) {
    const auto* click = reinterpret_cast<NMITEMACTIVATE*>(header);
    OnListClick(click->iItem, click->iSubItem, click->ptAction);
  });
  MapNotify(IDC_AGENTS, COLORLIST_PARENT_DRAW, [this](NMHDR* header, LRESULT*) {
    auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
    if (draw->iSubItem != kModeColumn) return;
    const auto records = agents_.Records();
    // The item's lParam is the record index given at insertion, so the colour follows the record
    // and not the row's position.
    const std::size_t index = static_cast<std::size_t>(draw->nmcd.lItemlParam);
    if (index < records.size()) draw->clrText = records[index].active ? kActiveColour : kInactiveColour;
  });
}

// Redraws one row from its record, both at start and after a toggle. The text is split at the
// first backslash: "Name\1.0" shows "Name" and "1.0", while text without one goes whole into
// column 0 and leaves column 1 empty.
void CHttpCompatDlg::FillRow(int row) {
  const auto records = agents_.Records();
  const std::size_t index = static_cast<std::size_t>(list_.GetItemData(row));
  if (index >= records.size()) return;
  const std::u16string text = WideFromAnsi(records[index].text);
  const std::size_t slash = text.find(u'\\');
  list_.SetItemText(row, 0, text.substr(0, slash));
  list_.SetItemText(row, 1, slash == std::u16string::npos ? u"" : text.substr(slash + 1));
  list_.SetItemText(row, 2, NgrdString(records[index].active ? 82 : 83));
}

BOOL CHttpCompatDlg::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  SetDlgItemText(IDC_EXPLANATION, NgrdString(79));
  list_.SubclassDlgItem(IDC_AGENTS, this);
  list_.SetStyle(kListStyle);
  list_.SetExtendedStyle(list_.GetExtendedStyle() | LVS_EX_LABELTIP);
  list_.InsertColumn(0, NgrdString(80), LVCFMT_LEFT, kColumnWidth);
  list_.InsertColumn(1, NgrdString(96), LVCFMT_LEFT, kColumnWidth);
  list_.InsertColumn(2, NgrdString(81), LVCFMT_LEFT, kColumnWidth);
  // The records must be loaded before the rows are inserted, since each row stores a record index
  // and FillRow looks it up.
  agents_.Load(page_->active_text_.c_str());
  const auto records = agents_.Records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // FillRow gets the row the control returned, while the stored index i ties that row to its
    // record.
    const int row = list_.InsertItem(static_cast<int>(i), u"", static_cast<LPARAM>(i));
    FillRow(row);
  }
  return TRUE;
}

void CHttpCompatDlg::OnListClick(int row, int column, POINT point) {
  if (old_controls_) return;
  // When the notification names no row, the click point is tested to find both row and column.
  if (row < 0) {
    LVHITTESTINFO hit{};
    hit.pt = point;
    list_.SubItemHitTest(&hit);
    row = hit.iItem;
    column = hit.iSubItem;
  }
  // Only a click in the mode column toggles a record.
  if (row < 0 || column != kModeColumn) return;
  const std::size_t index = static_cast<std::size_t>(list_.GetItemData(row));
  const auto records = agents_.Records();
  if (index >= records.size()) return;
  agents_.SetActive(index, !records[index].active);
  // FillRow fetches the records again, so the row shows the state just set.
  FillRow(row);
}

void CHttpCompatDlg::OnOK() {
  char text[kActiveUaListChars];
  // Toggles live in agents_ until here. If the active entries do not fit the buffer, the page
  // keeps its old text and the dialog stays open.
  if (!agents_.ActiveText(text, kActiveUaListChars)) {
    NgrdMessageBox(m_hWnd, kIdsListTooLong, 39, MB_OK | MB_ICONWARNING);
    return;
  }
  page_->active_text_ = text;
  EndDialog(IDOK);
}

// ---- POP3 compatibility -------------------------------------------------------------

int Pop3CompatPosition(bool write, bool wouldblock_fix) { return !write ? 0 : wouldblock_fix ? 1 : 2; }

// The inverse of Pop3CompatPosition: 1 gives write 1 and fix 1, 2 gives write 1 and fix 0. At 0
// the fix is not touched, so a stored fix survives while writing is off. Any other position acts
// like 2.
void ApplyPop3CompatPosition(int position, int* write, int* wouldblock_fix) {
  if (position == 0) {
    *write = 0;
    return;
  }
  *write = 1;
  *wouldblock_fix = position == 1 ? 1 : 0;
}

CPop3CompatDlg::CPop3CompatDlg(CCfgPop3* page, afx::CWnd* parent) : CNgrdDialog(IDD_POP3_COMPAT, parent), page_(page) {
  // A horizontal slider reports movement to its parent with WM_HSCROLL; the position is then read
  // from the slider itself, not from the message.
  MapMessage(WM_HSCROLL, [this](WPARAM, LPARAM) -> LRESULT {
    ShowDescription();
    return 0;
  });
}

void CPop3CompatDlg::ShowDescription() {
  static constexpr int kDescriptions[] = {56, 55, 54};
  const int position = slider_.GetPos();
  // The range check guards the array index; position 0 shows string 56 and position 2 shows 54.
  if (position >= 0 && position <= 2) SetDlgItemText(IDC_COMPAT_TEXT, NgrdString(kDescriptions[position]));
}

BOOL CPop3CompatDlg::OnInitDialog() {
  CNgrdDialog::OnInitDialog();
  SetDlgItemText(IDC_EXPLANATION, NgrdString(53));
  slider_.Attach(GetDlgItem(IDC_COMPAT_SLIDER)->m_hWnd);
  slider_.SetRange(0, 2, TRUE);
  slider_.SetPos(Pop3CompatPosition(page_->m_write, page_->m_wouldblock_fix));
  // Setting the position from code sends no WM_HSCROLL, so the first description is shown by hand,
  // after SetPos.
  ShowDescription();
  return TRUE;
}

void CPop3CompatDlg::OnOK() {
  ApplyPop3CompatPosition(slider_.GetPos(), &page_->m_write, &page_->m_wouldblock_fix);
  EndDialog(IDOK);
}

}  // namespace orvex::ngrd
