/*
 * Implements the property pages through which the user edits the current scan profile: targets,
 * results log, actions, setup and profile assignment. On activation a page copies the shared
 * profile record into its controls, and when left it copies them back, so the record, not the
 * controls, carries state from page to page. A locked profile greys the controls through
 * ApplyLock, which runs after a page's own enabling. The log page differs in that it mirrors
 * result lines kept elsewhere and can clean a single infected entry. The profile page can replace
 * the whole record, and then has the owner dialog reload the pages.
 */
#include "scanner/app/scanner_pages.h"

#include <algorithm>
#include <cstring>

#include "common/common_settings.h"
#include "common/extension_model.h"
#include "common/settings_lock.h"
#include "common/system_helpers.h"
#include "common/ui/action_radios.h"
#include "common/ui/extension_dialogs.h"
#include "common/strings.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/wnet.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/shell_icons.h"
#include "scanner/app/command_line.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scan_worker.h"
#include "scanner/app/scanner_app.h"
#include "scanner/app/scanner_dialogs.h"
#include "scanner/app/scanner_dlg.h"
#include "scanner/app/target_class.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

using namespace win;
using afx::CDialog;
using afx::CWnd;

namespace {

constexpr int kDriveColumnText[3] = {118, 119, 120};
// Indexed directly by the GetDriveTypeW result, 0 (unknown) to 6 (DRIVE_RAMDISK), so the order of
// these ids must follow the Windows constants.
constexpr int kDriveTypeText[7] = {182, 176, 177, 178, 179, 180, 181};
constexpr UINT kCleanLineCommand = 32772;
constexpr UINT kClearLogCommand = 32771;
constexpr UINT kLineInfoCommand = 32773;

std::u16string Text(int id) { return LoadScannerString(id); }

// Returns a reference to the live record, not a copy, so a page's assignments take effect at once
// for the other pages.
ScanProfileRecord& Record() { return CurrentProfile().record; }

void Enable(CWnd* page, int id, bool on) {
  if (CWnd* item = page->GetDlgItem(id)) item->EnableWindow(on ? TRUE : FALSE);
}
bool Checked(const CWnd* page, int id) { return page->IsDlgButtonChecked(id) == BST_CHECKED; }
// Takes the raw stored value or a masked bit: a nonzero number of whatever size shows as checked.
void Check(CWnd* page, int id, std::uint32_t on) { page->CheckDlgButton(id, on ? BST_CHECKED : BST_UNCHECKED); }

// The command-line profile is recognised only by its name, compared without regard to case with
// the localised text. No separate flag is consulted.
bool CommandLineProfileCurrent() {
  return lstrcmpiW(CurrentProfile().name, Text(kCommandLineProfileNameId).c_str()) == 0;
}

// A row toggles its check when clicked (the special edition).
void ToggleRowOnClick(afx::CListCtrl* list, NMHDR* header) {
  if (!Globals().special_edition) return;
  const auto* click = reinterpret_cast<NMITEMACTIVATE*>(header);
  // iItem is -1 when the click lands on empty space below the rows, which must not reach SetCheck.
  if (click->iItem >= 0) list->SetCheck(click->iItem, list->GetCheck(click->iItem) ? FALSE : TRUE);
}

// A new icon from the shell for the path, added to the list's images; the
// image's index, -1 when there is none.
int AddShellIcon(HIMAGELIST images, const WCHAR* path) {
  SHFILEINFOW info{};
  if (!images || !SHGetFileInfoW(path, 0, &info, sizeof(info), SHGFI_ICON | SHGFI_SMALLICON)) return -1;
  const int index = ImageList_AddIcon(images, info.hIcon);
  // ImageList_AddIcon copies the picture, while the icon handle from SHGFI_ICON belongs to the
  // caller. Without this call one handle would leak per icon.
  DestroyIcon(info.hIcon);
  return index;
}

void SetRowImage(afx::CListCtrl* list, int row, int image) {
  if (image < 0) return;
  LVITEMW item{};
  // With only LVIF_IMAGE in the mask, the row's text, item data and check state stay untouched.
  // FillDrives depends on that, since it stores the drive type in the item data before setting the
  // image.
  item.mask = LVIF_IMAGE;
  item.iItem = row;
  item.iImage = image;
  list->SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
}

void SpecialListLook(afx::CListCtrl* list) {
  DWORD style = LVS_EX_CHECKBOXES;
  if (Globals().special_edition) style |= LVS_EX_FULLROWSELECT;
  list->SetExtendedStyle(style);
}

}  // namespace

// ---- The base ------------------------------------------------------------------

CScannerPage::CScannerPage(UINT id, CScannerDlg* owner) : CPropertyPage(id), owner_(owner) {
  MapMessage(WM_HELP, [this](WPARAM, LPARAM) -> LRESULT {
    OpenScannerHelp(m_hWnd, template_id());
    return TRUE;
  });
}

BOOL CScannerPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  if (Globals().special_edition) ScaleForSpecialEdition(this, &font_);
  return TRUE;
}

BOOL CScannerPage::OnSetActive() {
  // loaded_ is set only after the controls hold real values. Until then OnKillActive must not
  // save, or a page that was never shown would overwrite the record with blank controls.
  LoadFromRecord();
  loaded_ = true;
  return TRUE;
}

BOOL CScannerPage::OnKillActive() {
  if (loaded_) SaveToRecord();
  return TRUE;
}

// Disables the direct children whose ids are not in keep. It never enables anything, so callers
// set their own enabled states first and call this last; a later Enable would reopen a control in
// a locked profile.
void CScannerPage::ApplyLock(std::initializer_list<int> keep) {
  if (!CurrentProfile().locked) return;
  for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    const int id = win::GetDlgCtrlID(child);
    if (std::find(keep.begin(), keep.end(), id) == keep.end()) win::EnableWindow(child, FALSE);
  }
}

// ---- Targets -----------------------------------------------------------------------

CTargetsPage::CTargetsPage(CScannerDlg* owner) : CScannerPage(kTargetsPage, owner) {
  MapCommand(1009, BN_CLICKED, [this] { CheckDrivesOfType(DRIVE_FIXED, Checked(this, 1009)); });
  MapCommand(1010, BN_CLICKED, [this] { CheckDrivesOfType(DRIVE_REMOTE, Checked(this, 1010)); });
  // Shared by the check-all and uncheck-all buttons. The following_ guard stops each SetCheck from
  // triggering FollowDriveChecks through LVN_ITEMCHANGED, and one call at the end brings the two
  // group boxes in line with the rows.
  auto all_drives = [this](bool on) {
    following_ = true;
    for (int i = 0; i < drives.GetItemCount(); ++i) drives.SetCheck(i, on);
    following_ = false;
    Check(this, 1009, on);
    Check(this, 1010, on);
    FollowDriveChecks();
  };
  MapCommand(1014, BN_CLICKED, [all_drives] { all_drives(true); });
  MapCommand(1013, BN_CLICKED, [all_drives] { all_drives(false); });
  MapCommand(1016, BN_CLICKED, [this] {
    for (int i = 0; i < targets.GetItemCount(); ++i) targets.SetCheck(i, TRUE);
  });
  MapCommand(1015, BN_CLICKED, [this] {
    for (int i = 0; i < targets.GetItemCount(); ++i) targets.SetCheck(i, FALSE);
  });
  MapCommand(1004, BN_CLICKED, [this] {
    // The callback tells the dialog whether the typed path was accepted. AddTargetPath adds the
    // row itself, so nothing has to be collected after DoModal.
    CAddTargetDlg add(239, [this](const std::u16string& path) { return AddTargetPath(path) == 1; }, this);
    add.DoModal();
  });
  MapCommand(1007, BN_CLICKED, [this] { OnRemove(); });
  // Fires for user clicks and for SetCheck calls from code alike. following_ marks the batches
  // where the summary is worked out once afterwards.
  MapNotify(1000, LVN_ITEMCHANGED, [this](NMHDR*, LRESULT*) {
    if (!following_) FollowDriveChecks();
  });
  MapNotify(1003, LVN_ITEMCHANGED, [this](NMHDR*, LRESULT*) {
    Enable(this, 1007, targets.GetSelectedCount() > 0 && !CurrentProfile().locked);
  });
  MapNotify(1000, NM_CLICK, [this](NMHDR* header, LRESULT*) { ToggleRowOnClick(&drives, header); });
  MapNotify(1003, NM_CLICK, [this](NMHDR* header, LRESULT*) { ToggleRowOnClick(&targets, header); });
}

BOOL CTargetsPage::OnInitDialog() {
  CScannerPage::OnInitDialog();
  drives.SubclassDlgItem(1000, this);
  targets.SubclassDlgItem(1003, this);
  SpecialListLook(&drives);
  SpecialListLook(&targets);
  RECT r{};
  drives.GetClientRect(&r);
  const int width = r.right - r.left;
  // The third column takes what the first two leave, so rounding never leaves a gap. A client
  // width of 350 gives 49, 140 and 161.
  const int first = width / 7 - 1, second = width * 2 / 5;
  const int widths[3] = {first, second, width - first - second};
  for (int i = 0; i < 3; ++i) drives.InsertColumn(i, Text(kDriveColumnText[i]), LVCFMT_LEFT, widths[i]);
  targets.GetClientRect(&r);
  targets.InsertColumn(0, Text(232), LVCFMT_LEFT, r.right - r.left);
  drive_images_ = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 8);
  drives.SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, static_cast<LPARAM>(drive_images_));
  // Folder, mail store (no icon of its own here: a folder's) and file.
  target_images_ = ImageList_Create(16, 16, ILC_COLOR32 | ILC_MASK, 3, 1);
  // The order of these two additions matters: AddTarget refers to the images by position, 0 for
  // folders and 1 for files.
  AddShellIcon(target_images_, Globals().program_folder[0] ? Globals().program_folder : u"C:\\");
  AddShellIcon(target_images_, u"");
  targets.SendMessage(LVM_SETIMAGELIST, LVSIL_SMALL, static_cast<LPARAM>(target_images_));
  FillDrives();
  return TRUE;
}

CTargetsPage::~CTargetsPage() {
  if (drive_images_) ImageList_Destroy(drive_images_);
  if (target_images_) ImageList_Destroy(target_images_);
}

// Rebuilds the rows from the drives Windows reports now. The drive type is kept as item data,
// where CheckDrivesOfType and FollowDriveChecks read it, so neither has to query the drive again.
void CTargetsPage::FillDrives() {
  drives.DeleteAllItems();
  // Index -1 empties the image list, so a refill doesn't pile new icons on top of the old ones.
  if (drive_images_) ImageList_Remove(drive_images_, -1);
  const DWORD present = GetLogicalDrives();
  for (int i = 0; i < kProfileDriveCount; ++i) {
    // Bit 0 stands for A:, bit 1 for B:, and so on. A mask of 0x0C lists C: and D:.
    if (!(present & (1u << i))) continue;
    std::u16string root = u"A:\\";
    root[0] = static_cast<WCHAR>(u'A' + i);
    const UINT type = GetDriveTypeW(root.c_str());
    // Two forms are needed: GetDriveTypeW and the shell icon get the root "C:\", while
    // WNetGetConnectionW expects the bare device name "C:".
    const std::u16string letter = root.substr(0, 2);
    const int row = drives.InsertItem(drives.GetItemCount(), letter, static_cast<LPARAM>(type));
    SetRowImage(&drives, row, AddShellIcon(drive_images_, root.c_str()));
    // A type past DRIVE_RAMDISK would index beyond the text table, so it is shown with the text of
    // type 0.
    drives.SetItemText(row, 1, Text(kDriveTypeText[type <= DRIVE_RAMDISK ? type : 0]));
    WCHAR remote[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    if (type == DRIVE_REMOTE && WNetGetConnectionW(letter.c_str(), remote, &length) == NO_ERROR)
      drives.SetItemText(row, 2, remote);
  }
}

void CTargetsPage::CheckDrivesOfType(UINT type, bool check) {
  // Held during the loop so that the group boxes are recomputed once, after the last row, instead
  // of after each changed row.
  following_ = true;
  for (int i = 0; i < drives.GetItemCount(); ++i)
    if (static_cast<UINT>(drives.GetItemData(i)) == type) drives.SetCheck(i, check);
  following_ = false;
  FollowDriveChecks();
}

// Derives the two group boxes from the rows. Box 1009 is checked when a fixed drive exists and no
// fixed or RAM drive is unchecked; box 1010 does the same for network drives. A group without
// drives is unchecked and disabled. For example, C: checked and D: unchecked, both fixed, clears
// 1009.
void CTargetsPage::FollowDriveChecks() {
  bool local_all = true, network_all = true, any_local = false, any_network = false;
  for (int i = 0; i < drives.GetItemCount(); ++i) {
    const UINT type = static_cast<UINT>(drives.GetItemData(i));
    const bool on = drives.GetCheck(i) != FALSE;
    if (type == DRIVE_FIXED || type == DRIVE_RAMDISK) local_all = local_all && on;
    if (type == DRIVE_FIXED) any_local = true;
    if (type == DRIVE_REMOTE) {
      any_network = true;
      network_all = network_all && on;
    }
  }
  Check(this, 1009, any_local && local_all);
  Check(this, 1010, any_network && network_all);
  // A locked profile has already had these boxes disabled by ApplyLock, and enabling them here
  // would undo that.
  if (!CurrentProfile().locked) {
    Enable(this, 1009, any_local);
    Enable(this, 1010, any_network);
  }
}

// Adds a row, or only updates the check of an existing one with the same kind and the same text
// ignoring case. Row i of the list and entries[i] always describe the same target, so both are
// appended together and neither may be sorted or changed alone.
void CTargetsPage::AddTarget(const std::u16string& text, std::uint32_t kind, int store_index, std::uint32_t value,
                             bool checked) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == kind && EqualIgnoreCase(entries[i].text.c_str(), text.c_str())) {
      targets.SetCheck(static_cast<int>(i), checked);
      return;
    }
  }
  // Mail stores come only from the mail library's list, and there is none.
  if (kind == kEntryMailStore && store_index < 0) return;
  entries.push_back(TargetEntry{text, kind, store_index, value});
  const int row = targets.InsertItem(targets.GetItemCount(), text);
  // Images: 0 folder (also for mail stores), 1 file.
  SetRowImage(&targets, row, kind == kEntryFile ? 1 : 0);
  targets.SetCheck(row, checked);
  targets.EnsureVisible(row, FALSE);
}

// Trailing backslashes are stripped before classifying, and a folder then gets exactly one back.
// "C:\Data" and "C:\Data\\" both become "C:\Data\", so AddTarget sees them as duplicates. Returns
// 1 when the path was accepted and 0 when ClassifyTarget gives zero or less.
int CTargetsPage::AddTargetPath(const std::u16string& given) {
  std::u16string path = given;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  const int kind = ClassifyTarget(path.c_str());
  if (kind <= 0) return 0;
  if (kind == kTargetIsFile || kind == kTargetIsPattern || kind == kTargetIsSharePattern) {
    AddTarget(path, kEntryFile, -1, 0, true);
  } else {
    AddTarget(path + u"\\", kEntryFolder, -1, 0, true);
  }
  return 1;
}

void CTargetsPage::OnRemove() {
  // Goes from the bottom up because a deletion shifts the rows below it. Going down, the row after
  // a deleted one would be skipped.
  for (int i = targets.GetItemCount() - 1; i >= 0; --i) {
    if (!(targets.GetItemState(i, LVIS_SELECTED) & LVIS_SELECTED)) continue;
    // A mail store whose value is 1 stays listed even when it is selected.
    if (entries[i].kind == kEntryMailStore && entries[i].value == 1) continue;
    // The row and its entry go together, which keeps list positions equal to positions in entries.
    targets.DeleteItem(i);
    entries.erase(entries.begin() + i);
  }
  Enable(this, 1007, targets.GetSelectedCount() > 0);
}

void CTargetsPage::LoadFromRecord() {
  const ScanProfileRecord& r = Record();
  // The rows are set one at a time, so the group boxes would be recomputed from a half-loaded
  // list. FollowDriveChecks runs once further down instead, when the targets are in place too.
  following_ = true;
  for (int i = 0; i < drives.GetItemCount(); ++i) {
    const std::u16string letter = drives.GetItemText(i, 0);
    // Maps the drive letter to its slot in the record: "C:" gives 'C' - 'A' = 2, so Drives[2]
    // decides the check.
    const int index = letter.empty() ? -1 : letter[0] - u'A';
    drives.SetCheck(i, index >= 0 && index < kProfileDriveCount && r.Drives[index] == 1);
  }
  following_ = false;
  targets.DeleteAllItems();
  entries.clear();
  // The stored count is capped at the array size, so that a larger number in the record cannot
  // lead the loop past the end of targets.
  const std::uint32_t count = std::min(r.target_count, kMaxProfileTargets);
  for (std::uint32_t i = 0; i < count; ++i) {
    const ProfileTarget& t = r.targets[i];
    if (t.path[0] == 0) continue;
    // The two low bits of flags hold the kind, and kTargetSelected in the same word holds the
    // check. SaveToRecord packs them the same way.
    const std::uint32_t kind = t.flags & 0x3;
    AddTarget(t.path, kind == kEntryMailStore ? kEntryMailStore : kind, kind == kEntryMailStore ? -1 : 0, 0,
              (t.flags & kTargetSelected) != 0);
  }
  // The load repeats on each activation. Paths already in the list are matched by AddTarget, so
  // they get checked rather than listed twice.
  if (CommandLineProfileCurrent())
    for (const std::u16string& given : CommandLineTargets()) AddTargetPath(given);
  FollowDriveChecks();
  Enable(this, 1007, targets.GetSelectedCount() > 0);
  ApplyLock();
}

void CTargetsPage::SaveToRecord() {
  ScanProfileRecord& r = Record();
  // Cleared first, because only present and checked drives are written below. A drive that is in
  // the profile but not currently listed therefore loses its mark on saving.
  std::memset(r.Drives, 0, sizeof(r.Drives));
  for (int i = 0; i < drives.GetItemCount(); ++i) {
    if (!drives.GetCheck(i)) continue;
    const std::u16string letter = drives.GetItemText(i, 0);
    const int index = letter.empty() ? -1 : letter[0] - u'A';
    if (index >= 0 && index < kProfileDriveCount) r.Drives[index] = 1;
  }
  std::uint32_t n = 0;
  // Entries past kMaxProfileTargets are not stored. target_count is set from n afterwards, so
  // slots beyond it may keep old data and must not be read.
  for (std::size_t i = 0; i < entries.size() && n < kMaxProfileTargets; ++i, ++n) {
    ProfileTarget& t = r.targets[n];
    // Zeroing the slot first removes leftovers of a longer path that was stored there before.
    std::memset(&t, 0, sizeof(t));
    CopyString(t.path, entries[i].text.c_str(), kTargetPathChars);
    t.flags = entries[i].kind | (targets.GetCheck(static_cast<int>(i)) ? kTargetSelected : 0);
  }
  r.target_count = n;
}

// Reads the live controls, not the record, and appends to the vectors without clearing them.
// Drives come first as roots such as "C:\", then the checked entries; mail stores go to the second
// vector by index because they are not file paths.
void CTargetsPage::CollectTargets(std::vector<std::u16string>* out, std::vector<int>* stores) {
  for (int i = 0; i < drives.GetItemCount(); ++i)
    if (drives.GetCheck(i)) out->push_back(drives.GetItemText(i, 0) + u"\\");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!targets.GetCheck(static_cast<int>(i))) continue;
    if (entries[i].kind == kEntryMailStore) {
      if (entries[i].store_index >= 0) stores->push_back(entries[i].store_index);
    } else {
      out->push_back(entries[i].text);
    }
  }
}

// ---- The results list --------------------------------------------------------------

CLogPage::CLogPage(CScannerDlg* owner) : CScannerPage(kLogPage, owner) {
  MapCommand(1014, BN_CLICKED, [this] {
    // Written to the record at once, not just when the page is left, because SyncLines reads the
    // record to decide whether to follow the newest line.
    Record().Scroll = Checked(this, 1014) ? 1 : 0;
    if (Record().Scroll && list.GetItemCount() > 0) list.EnsureVisible(list.GetItemCount() - 1, FALSE);
  });
  MapNotify(1001, NM_RCLICK, [this](NMHDR*, LRESULT*) {
    POINT at{};
    GetCursorPos(&at);
    OnContextMenu(at);
  });
  // GetNextItem gives -1 when no row is selected, and ShowLine ignores that value.
  MapNotify(1001, NM_DBLCLK, [this](NMHDR*, LRESULT*) { ShowLine(list.GetNextItem(-1, LVNI_SELECTED)); });
  MapNotify(1001, COLORLIST_PARENT_DRAW,
            [this](NMHDR* header, LRESULT*) { DrawLine(reinterpret_cast<NMLVCUSTOMDRAW*>(header)); });
  // Menu commands arrive with notification code 0, unlike the button clicks above. OnContextMenu
  // names this page as the menu's owner so that they come here.
  MapCommand(kClearLogCommand, 0, [this] { Clear(); });
  MapCommand(kCleanLineCommand, 0, [this] { CleanLine(list.GetNextItem(-1, LVNI_SELECTED)); });
  MapCommand(kLineInfoCommand, 0, [this] { ShowLine(list.GetNextItem(-1, LVNI_SELECTED)); });
}

BOOL CLogPage::OnInitDialog() {
  CScannerPage::OnInitDialog();
  list.SubclassDlgItem(1001, this);
  list.SetExtendedStyle(LVS_EX_FULLROWSELECT);
  list.SetStyle(kColorListCustomDraw | kColorListParentDraw);
  RECT r{};
  list.GetClientRect(&r);
  list.InsertColumn(0, Text(102), LVCFMT_LEFT, r.right - r.left);
  SendDlgItemMessageW(m_hWnd, kControlProgressBar, PBM_SETRANGE32, 0, 100);
  return TRUE;
}

void CLogPage::LoadFromRecord() { Check(this, 1014, Record().Scroll); }
void CLogPage::SaveToRecord() { Record().Scroll = Checked(this, 1014) ? 1 : 0; }

// Brings the list up to date with the stored result lines. shown_ counts the rows already
// inserted: changed lines below it are rewritten, later ones are picked up by the append loop.
// With shown_ 5, seven stored lines and changed {2, 6}, row 2 is rewritten and rows 5 and 6 are
// inserted with their current text.
void CLogPage::SyncLines(const std::vector<int>& changed) {
  const int count = ResultsLineCount();
  for (int index : changed) {
    if (index >= shown_ || index < 0) continue;
    const ResultsLine line = ResultsLineAt(index);
    list.SetItemText(index, 0, line.text);
    list.SetItemData(index, line.data);
  }
  for (; shown_ < count; ++shown_) {
    const ResultsLine line = ResultsLineAt(shown_);
    list.InsertItem(shown_, line.text);
    // The item data travels with the row because DrawLine receives only that value and takes the
    // line's kind from its low byte.
    list.SetItemData(shown_, line.data);
  }
  if (Record().Scroll && count > 0) list.EnsureVisible(count - 1, FALSE);
}

void CLogPage::DrawLine(NMLVCUSTOMDRAW* draw) {
  // Selected rows keep the selection's own colours.
  if (draw->nmcd.dwDrawStage != CDDS_ITEMPREPAINT || (draw->nmcd.uItemState & CDIS_SELECTED)) return;
  const COLORREF colour = LineColour(static_cast<std::uint32_t>(draw->nmcd.lItemlParam) & 0xFF);
  // A line whose colour equals the window background would be invisible, so it is drawn in the
  // normal text colour.
  draw->clrText = colour == GetSysColor(COLOR_WINDOW) ? GetSysColor(COLOR_WINDOWTEXT) : colour;
}

void CLogPage::Clear() {
  ClearResultsLines();
  list.DeleteAllItems();
  // Must return to 0 along with the two clears. Otherwise SyncLines would take new lines for rows
  // already shown and never insert them.
  shown_ = 0;
}

// Allows cleaning only for a single selected row, with no scan running, on a line that is marked
// infected and records a file name. CleanLine asks again before acting, since the menu's greying
// alone doesn't protect it.
bool CLogPage::CanCleanLine(int line) const {
  if (line < 0 || line >= shown_ || list.GetSelectedCount() != 1 || owner_->Scanning()) return false;
  const ResultsLine item = ResultsLineAt(line);
  return (item.data & 0xFF) == kLineInfected && (item.data >> kLineNameShift) != 0;
}

void CLogPage::CleanLine(int line) {
  if (!CanCleanLine(line)) return;
  const ResultsLine item = ResultsLineAt(line);
  // The bits above kLineNameShift give the length of the file name at the start of the text. A
  // length of 8 on a line beginning "C:\a.exe" yields just that path, without the message after
  // it.
  const std::u16string name = item.text.substr(0, std::min<std::size_t>(item.data >> kLineNameShift, item.text.size()));
  PrepareScanSettings(1);
  ClearAllSessionHooks();
  // The line number is passed along with the name, and the same row is re-read by SyncLines
  // straight afterwards. That call also appends lines stored in the meantime.
  ScanFile(WorkerSession(), name.c_str(), 0, line);
  SyncLines({line});
}

void CLogPage::ShowLine(int line) {
  if (line < 0 || line >= shown_) return;
  const std::u16string text = ResultsLineAt(line).text;
  if (text.empty()) return;
  CInfoTextDlg info(text, this);
  info.DoModal();
}

void CLogPage::OnContextMenu(POINT screen) {
  afx::CMenu menu;
  if (!menu.LoadMenu(kLogMenu)) return;
  afx::CMenu* popup = menu.GetSubMenu(0);
  if (!popup) return;
  const int line = list.GetNextItem(-1, LVNI_SELECTED);
  popup->EnableMenuItem(kCleanLineCommand, MF_BYCOMMAND | (CanCleanLine(line) ? MF_ENABLED : MF_GRAYED));
  const bool has_text = line >= 0 && line < shown_ && !ResultsLineAt(line).text.empty();
  popup->EnableMenuItem(kLineInfoCommand, MF_BYCOMMAND | (has_text ? MF_ENABLED : MF_GRAYED));
  popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, screen.x, screen.y, this);
}

// ---- Actions ----------------------------------------------------------------------------

namespace {

using ActionButton = ActionRadio;
constexpr auto& kInfectedButtons = kDetectionActionRadios;
constexpr auto& kUncleanableButtons = kUncleanableActionRadios;
constexpr int kKindText[kScanTargetCount] = {3412, 3413, 3414, 3418, 3415, 3416, 3417, 3419};
constexpr std::uint32_t kQuarantineBit = kQuarantineActionBit;

// Kinds found inside files, such as archives and mailboxes, are listed only while file scanning is
// on as well. The remaining kinds depend on their own switch alone.
bool KindListed(const ScanSettings& s, int kind) {
  if (!s.targets[kind].enable) return false;
  switch (kind) {
    case kTargetArch:
    case kTargetSfx:
    case kTargetRtp:
    case kTargetMime:
    case kTargetMbx:
      return s.targets[kTargetFile].enable != 0;
    default:
      return true;
  }
}

}  // namespace

CActPage::CActPage(CScannerDlg* owner) : CScannerPage(kActPage, owner) {
  MapCommand(1039, CBN_SELCHANGE, [this] {
    // The same buttons serve whichever kind is chosen, so the choices of the old kind must be
    // stored before LoadKind overwrites them. shown_kind_ still names the old kind here.
    if (shown_kind_ >= 0) StoreKind(shown_kind_);
    const int sel = static_cast<int>(SendDlgItemMessageW(m_hWnd, 1039, CB_GETCURSEL, 0, 0));
    // The kind comes from the item data, not the row number, because unlisted kinds leave gaps.
    // With kinds 0 and 2 listed, row 1 means kind 2.
    if (sel >= 0) LoadKind(static_cast<int>(SendDlgItemMessageW(m_hWnd, 1039, CB_GETITEMDATA, sel, 0)));
  });
  for (const ActionButton& b : kInfectedButtons)
    MapCommand(b.id, BN_CLICKED, [this] {
      FollowInfectedChoice();
      if (shown_kind_ >= 0) StoreKind(shown_kind_);
      UpdateHint();
    });
  for (const ActionButton& b : kUncleanableButtons)
    MapCommand(b.id, BN_CLICKED, [this] {
      if (shown_kind_ >= 0) StoreKind(shown_kind_);
      UpdateHint();
    });
  for (int box : {1037, 1038})
    MapCommand(box, BN_CLICKED, [this] {
      if (shown_kind_ >= 0) StoreKind(shown_kind_);
      UpdateHint();
    });
  MapCommand(1040, BN_CLICKED, [this] {
    if (ScannerMessageById(m_hWnd, 4080, kTitleId, MB_YESNOCANCEL | MB_ICONQUESTION, IDCANCEL, 0) != IDYES) return;
    SetDefaultTargetActions(&Record().settings);
    // The buttons must be reloaded from the new defaults, or the next StoreKind would write the
    // old choices back over them.
    if (shown_kind_ >= 0) LoadKind(shown_kind_);
    UpdateHint();
  });
}

BOOL CActPage::OnInitDialog() {
  CScannerPage::OnInitDialog();
  return TRUE;
}

std::vector<int> CActPage::ListedKinds() const {
  std::vector<int> kinds;
  for (int kind = 0; kind < kScanTargetCount; ++kind)
    if (KindListed(Record().settings, kind)) kinds.push_back(kind);
  return kinds;
}

// Rebuilds the combo from the kinds now enabled, which may have changed on the setup page. The
// kind shown before stays selected if it is still listed; otherwise the first one is taken.
void CActPage::FillKinds() {
  HWND combo = GetDlgItem(1039)->m_hWnd;
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  const std::vector<int> kinds = ListedKinds();
  int select = -1;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::u16string text = Text(kKindText[kinds[i]]);
    const int at = static_cast<int>(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    SendMessageW(combo, CB_SETITEMDATA, at, kinds[i]);
    if (kinds[i] == shown_kind_) select = at;
  }
  if (kinds.empty()) {
    // -1 means that no kind is shown. The handlers and SaveToRecord test for it before calling
    // StoreKind, which would otherwise index targets with it.
    shown_kind_ = -1;
    for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
      win::EnableWindow(child, FALSE);
    return;
  }
  if (select < 0) select = 0;
  SendMessageW(combo, CB_SETCURSEL, select, 0);
  // Undoes the blanket disabling done when no kind was listed. LoadKind then sets the buttons and
  // ends with ApplyLock, which greys these two again for a locked profile, so it has to come last.
  win::EnableWindow(combo, TRUE);
  Enable(this, 1040, true);
  // select is a combo position used as an index into kinds, which relies on the combo keeping the
  // order in which the strings were added.
  LoadKind(kinds[select]);
}

// Shows one kind's stored actions and enables just the choices that AllowedActions permits for it.
// An action word holds one action bit plus an optional quarantine bit, so the quarantine bit is
// masked off before comparing with a button: 4 with quarantine checks the button for 4 and also
// box 1037.
void CActPage::LoadKind(int kind) {
  shown_kind_ = kind;
  const ScanTargetSettings& word = Record().settings.targets[kind];
  const ScanTargetSettings& allowed = AllowedActions().targets[kind];
  for (const ActionButton& b : kInfectedButtons) {
    Enable(this, b.id, (allowed.action & b.bit) != 0);
    Check(this, b.id, (word.action & ~kQuarantineBit) == b.bit);
  }
  for (const ActionButton& b : kUncleanableButtons) {
    Enable(this, b.id, (allowed.uncl_action & b.bit) != 0);
    Check(this, b.id, (word.uncl_action & ~kQuarantineBit) == b.bit);
  }
  Check(this, 1037, word.action & kQuarantineBit);
  Check(this, 1038, word.uncl_action & kQuarantineBit);
  Enable(this, 1037, (allowed.action & kQuarantineBit) != 0);
  Enable(this, 1038, (allowed.uncl_action & kQuarantineBit) != 0);
  FollowInfectedChoice();
  ApplyLock();
}

// The second group applies only while button 1021 of the first is chosen, so it is greyed
// otherwise. The checks in it are left alone, and the earlier choice is still there when 1021 is
// chosen again.
void CActPage::FollowInfectedChoice() {
  if (shown_kind_ < 0) return;
  const ScanTargetSettings& allowed = AllowedActions().targets[shown_kind_];
  const bool clean = Checked(this, 1021);
  for (const ActionButton& b : kUncleanableButtons) Enable(this, b.id, clean && (allowed.uncl_action & b.bit));
  Enable(this, 1038, clean && (allowed.uncl_action & kQuarantineBit));
}

// Goes by what is checked, not by what is enabled, so a greyed second group keeps its stored
// value. If no button of a group is checked, that group's word stays as it was, quarantine bit
// included.
void CActPage::StoreKind(int kind) {
  ScanTargetSettings& word = Record().settings.targets[kind];
  for (const ActionButton& b : kInfectedButtons)
    if (Checked(this, b.id)) word.action = b.bit | (Checked(this, 1037) ? kQuarantineBit : 0);
  for (const ActionButton& b : kUncleanableButtons)
    if (Checked(this, b.id)) word.uncl_action = b.bit | (Checked(this, 1038) ? kQuarantineBit : 0);
}

// Shows the hint if a listed kind departs from the expected pairs, ignoring quarantine. Action 4
// passes with whatever follow-up, and action 2 passes only with follow-up 4. So 2 with 4 keeps the
// hint hidden, while 2 with 1 shows it.
void CActPage::UpdateHint() {
  bool differs = false;
  for (int kind : ListedKinds()) {
    const ScanTargetSettings& w = Record().settings.targets[kind];
    const std::uint32_t action = w.action & ~kQuarantineBit, uncl = w.uncl_action & ~kQuarantineBit;
    if (action != 4 && action != 2) differs = true;
    if (action == 2 && uncl != 4) differs = true;
  }
  if (CWnd* hint = GetDlgItem(1046)) hint->ShowWindow(differs ? SW_SHOW : SW_HIDE);
}

void CActPage::LoadFromRecord() {
  FillKinds();
  UpdateHint();
}

void CActPage::SaveToRecord() {
  if (shown_kind_ >= 0) StoreKind(shown_kind_);
}

// ---- Settings --------------------------------------------------------------------------

namespace {

// Ties a check box to the record member it edits. Loading and saving walk the same table, so a new
// row covers both directions; rules for enabling the box belong in FollowChecks.
struct SetupBox {
  int id;
  std::uint32_t* (*field)(ScanProfileRecord& r);
};
// A lambda without captures converts to the plain function pointer in SetupBox. The expression
// must name a 32-bit unsigned member of r, since its address is returned.
#define ORVEX_FIELD(expr) [](ScanProfileRecord& r) -> std::uint32_t* { return &(expr); }
const SetupBox kSetupBoxes[] = {
    {1011, ORVEX_FIELD(r.settings.targets[kTargetFile].enable)},
    {1013, ORVEX_FIELD(r.settings.targets[kTargetBoot].enable)},
    {1015, ORVEX_FIELD(r.settings.targets[kTargetMem].enable)},
    {1010, ORVEX_FIELD(r.settings.targets[kTargetArch].enable)},
    {1022, ORVEX_FIELD(r.settings.targets[kTargetSfx].enable)},
    {1021, ORVEX_FIELD(r.settings.targets[kTargetRtp].enable)},
    {1012, ORVEX_FIELD(r.settings.targets[kTargetMbx].enable)},
    {1014, ORVEX_FIELD(r.ntfs_ads_enable)},
    {1020, ORVEX_FIELD(r.settings.signatures_enable)},
    {1019, ORVEX_FIELD(r.settings.heuristics_enable)},
    {1108, ORVEX_FIELD(r.settings.adv_heur_enable)},
    {1109, ORVEX_FIELD(r.settings.scan_app_adware)},
    {1110, ORVEX_FIELD(r.settings.scan_app_unsafe)},
    {1017, ORVEX_FIELD(r.settings.log_all)},
    {1018, ORVEX_FIELD(r.beep)},
    {1036, ORVEX_FIELD(r.mapi_enable)},
    {1027, ORVEX_FIELD(r.logfile)},
    {1028, ORVEX_FIELD(r.logfile_w)},
};
#undef ORVEX_FIELD

}  // namespace

CSetupPage::CSetupPage(CScannerDlg* owner) : CScannerPage(kSetupPage, owner) {
  for (int id : {1011, 1027, 1029, 1030}) MapCommand(id, BN_CLICKED, [this] { FollowChecks(); });
  MapCommand(1020, BN_CLICKED, [this] { OnSignatures(); });
  MapCommand(1019, BN_CLICKED, [this] { OnHeuristics(); });
  MapCommand(1108, BN_CLICKED, [this] {
    // The button has already flipped when the click arrives, so checked means it was just switched
    // on. Switching it off needs no warning.
    if (!Checked(this, 1108)) return;
    CAdvHeurWarningDlg warning(this);
    warning.DoModal();
  });
  MapCommand(5, BN_CLICKED, [this] { OnExtensions(); });
  MapCommand(1054, BN_CLICKED, [this] {
    CNoticesDlg notices(this);
    notices.DoModal();
  });
}

BOOL CSetupPage::OnInitDialog() {
  CScannerPage::OnInitDialog();
  SendDlgItemMessageW(m_hWnd, 1033, EM_LIMITTEXT, kTargetPathChars, 0);
  return TRUE;
}

void CSetupPage::LoadFromRecord() {
  ScanProfileRecord& r = Record();
  for (const SetupBox& box : kSetupBoxes) Check(this, box.id, *box.field(r));
  CheckRadioButton(m_hWnd, 1029, 1030, r.logfile_s ? 1030 : 1029);
  SetDlgItemText(1032, std::u16string(win::WideFromLinuxBytes(std::to_string(r.logfile_m))));
  SetDlgItemText(1033, r.logfile_n);
  FollowChecks();
}

void CSetupPage::SaveToRecord() {
  ScanProfileRecord& r = Record();
  // Whatever nonzero number was loaded, a checked box is saved as exactly 1.
  for (const SetupBox& box : kSetupBoxes) *box.field(r) = Checked(this, box.id) ? 1 : 0;
  r.logfile_s = Checked(this, 1030) ? 1 : 0;
  const std::u16string size = GetDlgItemText(1032);
  std::uint32_t kilobytes = 0;
  // Only digits count and other characters are skipped: "1,024" gives 1024, and an empty field
  // gives 0.
  for (char16_t c : size)
    if (c >= u'0' && c <= u'9') kilobytes = kilobytes * 10 + static_cast<std::uint32_t>(c - u'0');
  r.logfile_m = kilobytes;
  CopyString(r.logfile_n, GetDlgItemText(1033).c_str(), kLogFileNameChars);
  ScanSettings& s = r.settings;
  // The MIME kind has no box in the table, so it is derived from the archive and mailbox switches.
  // This must follow the loop that has just stored those two: archives off with mailboxes on gives
  // 1.
  s.targets[kTargetMime].enable = (s.targets[kTargetArch].enable || s.targets[kTargetMbx].enable) ? 1 : 0;
  s.unsaved_option1 = 1;
}

void CSetupPage::FollowChecks() {
  const bool report = Checked(this, 1027);
  for (int id : {1028, 1029, 1030, 1033}) Enable(this, id, report);
  // The size field needs two things: the report must be on, and radio 1029 chosen rather than
  // 1030.
  Enable(this, 1032, report && Checked(this, 1029));
  const bool files = Checked(this, 1011);
  for (int id : {1021, 1022, 1010, 1012}) Enable(this, id, files);
  // Alternate data streams are a feature of NTFS, so this box needs Windows NT as well as file
  // scanning.
  Enable(this, 1014, files && IsWindowsNT());
  ApplyLock();
}

// Together with OnHeuristics this keeps at least one of boxes 1020 and 1019 checked. Switching
// signatures off while heuristics stay on needs a Yes, and any other answer checks the box again.
// With heuristics already off, the user gets a message and the box is restored.
void CSetupPage::OnSignatures() {
  if (Checked(this, 1020)) return;
  if (Checked(this, 1019)) {
    if (ScannerMessageById(m_hWnd, 498, kCaptionWarningId, MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO,
                           0) != IDYES)
      Check(this, 1020, 1);
    return;
  }
  ScannerMessageById(m_hWnd, 497, kCaptionWarningId, MB_OK | MB_ICONEXCLAMATION, IDOK, 0);
  Check(this, 1020, 1);
}

void CSetupPage::OnHeuristics() {
  // Nothing to do if the box was just switched on, or if signatures remain on as the other
  // detection method.
  if (Checked(this, 1019) || Checked(this, 1020)) return;
  ScannerMessageById(m_hWnd, 497, kCaptionWarningId, MB_OK | MB_ICONEXCLAMATION, IDOK, 0);
  Check(this, 1019, 1);
}

void CSetupPage::OnExtensions() {
  DefaultExtensionTable table{};
  QueryDefaultExtensions(ScannerSession(), &table);
  CExtensionEditorDlg editor(this);
  // The editor gets pointers to the live settings and to the local table, so the table may be
  // freed only after DoModal has returned.
  editor.SetSettings(&Record().settings);
  editor.SetDefaultTable(&table);
  editor.DoModal();
  FreeDefaultExtensionTable(&table);
}

// ---- Profiles -------------------------------------------------------------------------

namespace {
// Radio i stands for slot i + 1, while ReadCcProfile and WriteCcProfile are called with a
// zero-based number, hence the slot - 1 at those calls.
constexpr int kSlotRadios[4] = {1072, 1073, 1074, 1075};
}

CConfigPage::CConfigPage(CScannerDlg* owner) : CScannerPage(kConfigPage, owner) {
  MapCommand(1041, BN_CLICKED, [this] { OnPassword(); });
  MapCommand(6, BN_CLICKED, [this] { OnUnlock(); });
  MapCommand(1057, BN_CLICKED, [this] { OnShext(); });
  MapCommand(1058, BN_CLICKED, [this] { OnCcSlot(); });
  for (int id : kSlotRadios) MapCommand(id, BN_CLICKED, [this] { OnCcSlot(); });
  MapCommand(1040, BN_CLICKED, [this] { OnDefaults(); });
  MapCommand(3, BN_CLICKED, [this] { OnProfiles(); });
  MapCommand(1025, CBN_SELCHANGE, [this] { OnSelectProfile(); });
  MapMessage(kWmActivationChanged, [this](WPARAM, LPARAM) -> LRESULT {
    Refresh();
    return 0;
  });
}

BOOL CConfigPage::OnInitDialog() {
  CScannerPage::OnInitDialog();
  FillProfiles();
  return TRUE;
}

// Reads the profile names afresh and selects the current one. The command-line profile is not
// among the saved names, so while it is current it gets an extra entry at the top, and select
// stays 0 to point at it. If no name matches, the first entry is selected.
void CConfigPage::FillProfiles() {
  ProfileNameArray& names = Globals().profile_names;
  names.clear();
  ListScanProfiles(&names);
  HWND combo = GetDlgItem(1025)->m_hWnd;
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  command_line_entry_ = CommandLineProfileCurrent();
  if (command_line_entry_) {
    const std::u16string text = Text(kCommandLineProfileNameId);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  int select = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int at = static_cast<int>(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i].text)));
    if (!command_line_entry_ && lstrcmpiW(names[i].text, CurrentProfile().name) == 0) select = at;
  }
  SendMessageW(combo, CB_SETCURSEL, select, 0);
}

int CConfigPage::CheckedSlot() const {
  for (int i = 0; i < 4; ++i)
    if (Checked(this, kSlotRadios[i])) return i + 1;
  // With no radio checked, slot 3 is assumed, the same default that Refresh shows.
  return 3;
}

// Sets the page's controls from the stored assignments rather than from the last click. The
// handlers end with it, so an assignment that was refused or not written falls back to what is
// really stored.
void CConfigPage::Refresh() {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  WCHAR name[kProfileNameCapacity] = {};
  ReadShextProfile(name, 0);
  Check(this, 1057, lstrcmpiW(name, CurrentProfile().name) == 0);
  bool in_slot = false;
  int slot = 3;
  // A later match replaces an earlier one, so slot 3 wins over 1, 1 over 2 and 2 over 4. A profile
  // held in slots 4 and 1 is shown as slot 1; one in no slot leaves radio 3 checked and box 1058
  // clear.
  for (int index : {4, 2, 1, 3}) {
    if (ReadCcProfile(name, index - 1, 1) && lstrcmpiW(name, CurrentProfile().name) == 0) {
      in_slot = true;
      slot = index;
    }
  }
  Check(this, 1058, in_slot);
  slot_ = slot;
  CheckRadioButton(m_hWnd, kSlotRadios[0], kSlotRadios[3], kSlotRadios[slot - 1]);
  const bool password = common.LockPassword != kNoLockPassword;
  if (CWnd* box = GetDlgItem(1041)) box->SetWindowText(Text(password ? 431 : 430));
  // Unlocked, the children are all enabled first and the exceptions are then switched off, so the
  // order counts. Locked, only the unlock button, the profiles button and the combo are spared.
  if (!CurrentProfile().locked) {
    for (HWND child = GetWindow(m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
      win::EnableWindow(child, TRUE);
    Enable(this, 6, false);
    Enable(this, 3, !RunOptions().nocfg);
  } else {
    ApplyLock({6, 3, 1025});
    // ApplyLock merely leaves this button as it is, and an earlier unlocked Refresh will have
    // disabled it, so it has to be enabled explicitly.
    Enable(this, 6, true);
  }
  owner_->SetWindowText(owner_->BuildWindowTitle());
  // Comes last because the enabling loop above also turned these radios on. They are usable only
  // while box 1058 is checked and the profile is unlocked.
  const bool slots = Checked(this, 1058) && !CurrentProfile().locked;
  for (int id : kSlotRadios) Enable(this, id, slots);
}

void CConfigPage::LoadFromRecord() {
  Check(this, 1041, Record().pass_prot);
  Check(this, 1059, Record().clean_mode);
  Refresh();
}

void CConfigPage::SaveToRecord() {
  Record().pass_prot = Checked(this, 1041) ? 1 : 0;
  Record().clean_mode = Checked(this, 1059) ? 1 : 0;
}

void CConfigPage::OnPassword() {
  CommonSettings common{};
  LoadCommonSettings(&common, 1);
  // Password protection makes no sense before a lock password exists, so the box is cleared again
  // after the message.
  if (common.LockPassword == kNoLockPassword && Checked(this, 1041)) {
    ScannerMessageById(m_hWnd, 433, kCaptionWarningId, MB_OK | MB_ICONEXCLAMATION, IDOK, 0);
    Check(this, 1041, 0);
  }
  Refresh();
}

void CConfigPage::OnUnlock() {
  CurrentProfile().locked = UnlockSettings() ? 0 : 1;
  Refresh();
  // The other pages hold controls greyed under the old lock state; reloading them applies the new
  // one.
  owner_->LoadPagesFromRecord();
}

void CConfigPage::OnShext() {
  if (!Checked(this, 1057)) return;
  WCHAR assigned[kProfileNameCapacity] = {};
  ReadShextProfile(assigned, 0);
  // A locked profile may be displaced only after UnlockSettings succeeds. The test order means the
  // user is asked only in that case.
  if (!IsProfileLocked(assigned) || UnlockSettings()) WriteShextProfile(CurrentProfile().name);
  Refresh();
}

// Puts the current profile into the chosen slot, provided the slot is empty, its holder is
// unlocked or the user unlocks the settings. With box 1058 clear nothing is written, and Refresh
// shows the stored state.
void CConfigPage::OnCcSlot() {
  const int slot = CheckedSlot();
  if (Checked(this, 1058)) {
    WCHAR held[kProfileNameCapacity] = {};
    const bool read = ReadCcProfile(held, slot - 1, 1) != 0;
    const bool free_to_change = !read || !IsProfileLocked(held) || UnlockSettings();
    if (free_to_change && (!read || lstrcmpiW(held, CurrentProfile().name) != 0)) {
      // Remembers who is pushed out of slot 3 so that it can be put back. Say slot 3 holds A and B
      // is current: choosing slot 3 stores A here and B in the slot, and choosing slot 1 next
      // returns A to slot 3 and puts B in slot 1.
      if (slot == 3) slot3_name_ = read ? held : u"";
      // slot_ is the slot shown by the last Refresh, so this detects a move away from slot 3.
      // Without the restore, B would remain in slot 3 as well, and Refresh, which prefers that
      // slot, would jump back to it.
      if (slot_ == 3 && slot != 3 && !slot3_name_.empty()) WriteCcProfile(slot3_name_.c_str(), 2);
      WriteCcProfile(CurrentProfile().name, slot - 1);
    }
  }
  Refresh();
}

void CConfigPage::OnDefaults() {
  if (ScannerMessageById(m_hWnd, 422, kCaptionWarningId, MB_YESNOCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2, IDNO,
                         0) != IDYES)
    return;
  DefaultCurrentScanProfile(&Record(), 1);
  // The pages must reload at once; otherwise the next save would copy their old control values
  // over the defaults.
  owner_->LoadPagesFromRecord();
  const TemplateValue value{u"CONFIG_NAME", 0, CurrentProfile().name};
  const std::u16string text = FormatStringValues(424, &value, 1);
  ScannerMessageWithCaptionId(m_hWnd, text.c_str(), 312, MB_OK | MB_ICONINFORMATION, IDOK, 0);
}

void CConfigPage::OnProfiles() {
  // Edits still sitting in the controls are written to the record first, so the dialog works with
  // what the user sees. The list is refilled afterwards because profiles may have been added or
  // removed.
  owner_->ApplyPagesToRecord();
  CProfilesDlg profiles(this);
  profiles.DoModal();
  FillProfiles();
  Refresh();
}

// The load comes first: the pages then show the new record, and FillProfiles and Refresh compare
// names with the profile that is now current.
void CConfigPage::LoadChosen(const std::u16string& name) {
  ScanProfileRecord& r = Record();
  LoadScanProfile(name.c_str(), &r, 1, 1, 1);
  owner_->LoadPagesFromRecord();
  FillProfiles();
  Refresh();
}

// Switches profiles, asking first if the current one has unsaved changes. Cancel keeps the current
// profile, Yes opens the profiles dialog before switching, and No switches straight away and drops
// the changes.
void CConfigPage::OnSelectProfile() {
  // Taken before anything else, since FillProfiles, run from other paths, resets the combo's
  // selection.
  const std::u16string chosen = GetDlgItemText(1025);
  const bool command_line = CommandLineProfileCurrent();
  if (command_line && chosen == Text(kCommandLineProfileNameId)) return;
  // Must precede the checksum: edits not yet copied from the controls would otherwise go unnoticed
  // and be lost in the switch.
  owner_->ApplyPagesToRecord();
  CurrentScanProfile& current = CurrentProfile();
  // An unchanged checksum means there is nothing to save, so no question is asked. With nocfg set,
  // the question is skipped whatever has changed.
  if (RunOptions().nocfg || ScanProfileCrc(&current.record) == current.crc) {
    LoadChosen(chosen);
    return;
  }
  int answer;
  if (command_line) {
    answer = ScannerMessageById(m_hWnd, 429, kTitleId, MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO, 0);
  } else {
    const TemplateValue value{u"CONFIG_NAME", 0, current.name};
    const std::u16string text = FormatStringValues(current.record.settings.adv_heur_enable ? 425 : 426, &value, 1);
    answer = ScannerMessageWithCaptionId(m_hWnd, text.c_str(), kTitleId, MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2,
                                         IDNO, 0);
  }
  if (answer == IDCANCEL) {
    // The combo already shows the new name, so refilling it puts the selection back on the profile
    // that stays current.
    FillProfiles();
    return;
  }
  if (answer == IDYES) {
    CProfilesDlg profiles(this);
    profiles.DoModal();
  }
  LoadChosen(chosen);
}

}  // namespace orvex
