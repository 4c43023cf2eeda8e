/*
 * Builds each dialog around the same pattern: the constructor maps control ids to handlers,
 * OnInitDialog fills the controls, and the closing handlers carry the user's choices out. Findings
 * are reached from an object record through its session token to that session's result list, and
 * the formatter turns them into text. Choices go to the current profile's record, the running
 * session's settings, the registry or the caller's own data. Questions and notices pass through
 * Ask, so the scanner's message-box rules hold here too. The base OnInitDialog has to run before a
 * control is touched, and fields are read before the base class ends a dialog.
 */
#include "scanner/app/scanner_dialogs.h"

#include <algorithm>
#include <cstring>

#include "common/registry_access.h"
#include "common/result_records.h"
#include "common/settings_lock.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui/afx_dialogs.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/imagelist.h"
#include "scanner/app/scan_log.h"
#include "scanner/app/scan_profile.h"
#include "scanner/app/scanner_app.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"

namespace orvex {

using namespace win;
using afx::CDialog;
using afx::CWnd;

namespace {

constexpr int kEncyclopediaNameChars = 64;
// Bounds the shortened names added to a lookup; a name with fewer dots stops earlier.
constexpr int kEncyclopediaShortForms = 10;
constexpr int kProfileNameMaxChars = 63;
constexpr int kTargetEditChars = 260;
// Object kinds without rename and delete in the prompt: archives,
// self-extractors, MIME objects, mailboxes and memory.
constexpr std::uint32_t kNoRenameKinds = (1u << 2) | (1u << 3) | (1u << 5) | (1u << 6) | (1u << 7);
// Tested in the session's ui_flags; when set, the prompt's rename button stays disabled whatever
// the object allows.
constexpr std::uint32_t kSessionNoRename = 0x2;
// Tested in the object's state to choose which of a target's two stored actions a lasting answer
// replaces.
constexpr std::uint32_t kObjectCleanable = 0x80;
// Two bits, 0x2000000 and 0x400000, added to the answer together.
constexpr std::uint32_t kSubmitMarks = 0x2400000;
constexpr int kObjectKindMemory = 7;
constexpr DWORD kAdvHeurHelpContext = 1003;
// A DWORD of 1 under the profile's settings key suppresses the warning; an absent value counts as
// 0 and shows it.
constexpr WCHAR kAdvHeurValue[] = u"DONTSHOW_AH_WARNING";

std::u16string Text(int id) { return LoadScannerString(id); }

std::u16string WithConfigName(int id, const WCHAR* name) {
  const TemplateValue value{u"CONFIG_NAME", 0, name};
  return FormatStringValues(id, &value, 1);
}

int Ask(HWND owner, const std::u16string& text, int caption_id, UINT style, int default_answer) {
  return ScannerMessageWithCaptionId(owner, text.c_str(), caption_id, style, default_answer, 0);
}

// The record holds a token, not a pointer, so the session is looked up at each use. Null comes
// back for a null object, and callers test the result.
ScanSession* SessionOf(ObjectRecord* object) { return object ? SessionFromToken(object->session) : nullptr; }
ResultList* ResultsOf(ObjectRecord* object) {
  ScanSession* session = SessionOf(object);
  return session ? static_cast<ResultList*>(session->report_context) : nullptr;
}

// The object's memory-file name ("?MEM" objects: the file behind them).
std::u16string MemoryFileOf(ObjectRecord* object) {
  // A missing path and a path that yields no text both end as an empty string, so callers need to
  // test for emptiness alone.
  const char16_t* saved = object && object->saved_path ? GuestText(object->saved_path) : nullptr;
  return saved ? saved : u"";
}

void EnableItem(CWnd* dialog, int id, bool on) {
  // An id absent from the dialog template is passed over.
  if (CWnd* item = dialog->GetDlgItem(id)) item->EnableWindow(on ? TRUE : FALSE);
}

}  // namespace

// ---- Help ------------------------------------------------------------------

void OpenScannerHelp(HWND caller, DWORD context) {
  HtmlHelpW(caller, u"ms-its:orvex.chm", HH_HELP_CONTEXT, context);
}

// "Win32.Foo.A" gives "Win32.Foo.A;Win32.Foo;Win32": each round cuts the previous short form at
// its last dot, and a form without a dot ends the loop. A name with no dot is returned unchanged.
std::u16string EncyclopediaKeywords(const std::u16string& name) {
  std::u16string keywords = name;
  std::u16string shorter = name;
  for (int i = 0; i < kEncyclopediaShortForms; ++i) {
    const std::size_t dot = shorter.rfind(u'.');
    if (dot == std::u16string::npos) break;
    shorter.resize(dot);
    keywords += u';';
    keywords += shorter;
  }
  return keywords;
}

// Looks at the first finding alone and opens nothing without one. A finding with a name goes to
// the keyword lookup; one with just the heuristics field goes to a fixed topic; one with neither
// opens nothing.
void OpenThreatEncyclopedia(ObjectRecord* object, const WCHAR* folder) {
  ResultList* list = ResultsOf(object);
  if (!list || list->count == 0 || !list->items[0].infection) return;
  const WCHAR* infection = list->items[0].infection;
  WCHAR name[kEncyclopediaNameChars + 1] = {};
  WCHAR heuristics[kEncyclopediaNameChars + 1] = {};
  GetInfectionField(infection, kSubName, name, kEncyclopediaNameChars + 1);
  const bool heur = GetInfectionField(infection, kSubHeur, heuristics, kEncyclopediaNameChars + 1);
  const std::u16string file = std::u16string(folder ? folder : u"") + u"orvexcyclo.chm";
  if (name[0] == 0) {
    if (heur) HtmlHelpW(0, file.c_str(), HH_DISPLAY_TOPIC, reinterpret_cast<DWORD_PTR>(u"system\\heur.htm"));
    return;
  }
  // The link structure points into this string, so it has to live until HtmlHelpW returns.
  const std::u16string keywords = EncyclopediaKeywords(name);
  HH_AKLINK link{};
  link.cbStruct = sizeof(link);
  link.pszKeywords = keywords.c_str();
  // When no keyword matches, the help viewer shows its index.
  link.fIndexOnFail = TRUE;
  HtmlHelpW(0, file.c_str(), HH_KEYWORD_LOOKUP, reinterpret_cast<DWORD_PTR>(&link));
}

// ---- Special edition ----------------------------------------------------------

void ScaleForSpecialEdition(CWnd* dialog, HFONT* font) {
  // The height below comes to -17: 13 * 96 is 1248, adding half of 72 for rounding gives 1284, and
  // the division by 72 truncates to 17. A negative height asks for character height without
  // internal leading.
  LOGFONTW look{};
  // 13 points at 96 dots per inch.
  look.lfHeight = -(13 * 96 + 36) / 72;
  look.lfWeight = FW_NORMAL;
  look.lfCharSet = 0xCC;
  std::memcpy(look.lfFaceName, u"MS Shell Dlg", sizeof(u"MS Shell Dlg"));
  // An existing handle is reused. The caller's variable keeps the font, because the controls hold
  // just the handle and do not own it.
  if (!*font) *font = CreateFontIndirectW(&look);
  // Integer arithmetic in tenths, cut toward zero: 75 becomes 120 and 33 becomes 52.
  auto scale = [](LONG v) { return static_cast<LONG>(v * 16 / 10); };
  RECT outer{};
  dialog->GetWindowRect(&outer);
  for (HWND child = GetWindow(dialog->m_hWnd, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    RECT r{};
    GetWindowRect(child, &r);
    POINT at{r.left, r.top};
    // GetWindowRect answers in screen coordinates while a child is moved in its parent's client
    // coordinates, so the corner is converted. Width and height need no conversion.
    ScreenToClient(dialog->m_hWnd, &at);
    win::MoveWindow(child, scale(at.x), scale(at.y), scale(r.right - r.left), scale(r.bottom - r.top), FALSE);
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(*font), FALSE);
  }
  dialog->SetFont(*font, FALSE);
  // The corner measured at the start is kept, so the dialog grows to the right and downward.
  dialog->MoveWindow(outer.left, outer.top, scale(outer.right - outer.left), scale(outer.bottom - outer.top));
}

// ---- The prompt ------------------------------------------------------------------

CVirusFoundDlg::CVirusFoundDlg(ObjectRecord* object, CWnd* parent)
    : CDialog(kVirusFoundDialog, parent), object_(object) {
  MapCommand(1030, BN_CLICKED, [this] { Answer(kActionClean); });
  MapCommand(1027, BN_CLICKED, [this] { Answer(kActionRename); });
  MapCommand(1028, BN_CLICKED, [this] { Answer(kActionDelete); });
  MapCommand(1034, BN_CLICKED, [this] { Answer(kActionMethod1); });
  MapCommand(1032, BN_CLICKED, [this] {
    // Exit stops the scan whatever `break` says; the object is left alone.
    ForceStopScan();
    // The answer is set directly and not through Answer, so neither the "rest of the run" box nor
    // the quarantine and submit boxes have an effect on exit.
    answer_ = kActionNone;
    EndDialog(IDCANCEL);
  });
  MapCommand(1033, BN_CLICKED, [this] { OpenThreatEncyclopedia(object_, u".\\"); });
  // The details open on top of the prompt, which stays open and still waits for its answer.
  MapCommand(1078, BN_CLICKED, [this] {
    CDetailsDlg details(object_, this);
    details.DoModal();
  });
}

BOOL CVirusFoundDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (Globals().special_edition) ScaleForSpecialEdition(this, &font_);
  ResultList* list = ResultsOf(object_);
  std::u16string text;
  // The index is checked at both ends because the formatter reads the list with it. Outside the
  // list the text starts empty and just the additions below can appear.
  if (list && object_->result_index >= 0 && static_cast<std::uint32_t>(object_->result_index) < list->count) {
    WCHAR line[2048] = {};
    // The second slot alone gets a buffer here; the other parts of the result text are passed as
    // null with size 0.
    ResultTextOut out{{nullptr, 0}, {line, 2048}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    FormatResultItem(object_->result_index, list->items, static_cast<int>(list->count), ScannerActionTexts(),
                     0x40002, &out);
    text = line;
  }
  const std::uint32_t allowed = object_->allowed_actions;
  const std::uint32_t kind = static_cast<std::uint32_t>(object_->kind);
  // A memory object gets its own note, plus the file behind it when one is recorded. Other objects
  // get a note when they lie inside a parent and cannot be cleaned.
  if (object_->kind == kObjectKindMemory) {
    text += u" " + Text(3455);
    const std::u16string file = MemoryFileOf(object_);
    if (!file.empty()) text += u" " + Text(501) + file;
  } else if (object_->parent && !(allowed & kActionClean)) {
    text += u" " + Text(3456);
  }
  SetDlgItemText(1031, text);
  HICON icon = LoadIconW(afx::AfxGetResourceHandle(), MAKEINTRESOURCEW(kScannerIcon));
  for (int id : {1062, 1063})
    if (CWnd* item = GetDlgItem(id)) item->SendMessage(STM_SETICON, static_cast<WPARAM>(icon));
  ScanSession* session = SessionOf(object_);
  // The limit of 32 keeps the shift defined, and a negative kind turns into a huge unsigned number
  // and fails it too. The mask is 0xEC: kind 2 finds its bit set and is not movable, kind 4 finds
  // it clear and is.
  const bool movable = kind < 32 && !((kNoRenameKinds >> kind) & 1);
  const bool rename_forbidden = session && (session->ui_flags & kSessionNoRename);
  EnableItem(this, 1030, allowed & kActionClean);
  // Rename needs the object's permission, a session that does not forbid it and a movable kind.
  // Delete does not look at the session flag.
  EnableItem(this, 1027, (allowed & kActionRename) && !rename_forbidden && movable);
  EnableItem(this, 1028, (allowed & kActionDelete) && movable);
  EnableItem(this, 1034, allowed & kActionMethod1);
  EnableItem(this, 1035, allowed & kActionQuarantine);
  EnableItem(this, 1069, allowed & kActionSubmit);
  // Whether a box can be used comes from allowed_actions, but its first state comes from actions,
  // the choice already made for the object.
  CheckDlgButton(1035, (object_->actions & kActionQuarantine) ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(1069, (object_->actions & kActionSubmit) ? BST_CHECKED : BST_UNCHECKED);
  SetForegroundWindow(m_hWnd);
  return TRUE;
}

void CVirusFoundDlg::OnCancel() {
  // The skip button is IDCANCEL.
  answer_ = kActionNone;
  // A skip goes through Answer, so the "rest of the run" box can make skipping the lasting choice,
  // and the quarantine and submit boxes still count.
  Answer(kActionNone);
}

void CVirusFoundDlg::Answer(std::uint32_t action) {
  answer_ = action;
  // The kind indexes the targets array, so a kind outside it is never stored; the answer then
  // holds for this object alone.
  if (IsDlgButtonChecked(1029) && object_->kind >= 0 && object_->kind < kScanTargetCount) {
    // The choice holds for the rest of the run: in the record and in the
    // worker's copy of it, which the engine host reads for the next object.
    const bool cleanable = (object_->state & kObjectCleanable) != 0;
    // Stores the bare action, before the quarantine and submit bits join answer_. A cleanable
    // object sets the target's action, another one its uncl_action.
    auto store = [&](ScanSettings& settings) {
      ScanTargetSettings& target = settings.targets[object_->kind];
      (cleanable ? target.action : target.uncl_action) = action;
    };
    store(CurrentProfile().record.settings);
    if (ScanSession* session = SessionOf(object_)) store(session->settings);
  }
  if (IsDlgButtonChecked(1035)) answer_ |= kActionQuarantine;
  // The box may have started checked from the object's actions, so the permission is tested again
  // before the marks are added.
  if (IsDlgButtonChecked(1069) && (object_->allowed_actions & kActionSubmit)) answer_ |= kSubmitMarks;
  // The closing code follows the button alone. A skip with quarantine checked ends as IDCANCEL
  // while answer_ still carries the quarantine bit, so callers should read answer().
  EndDialog(static_cast<int>(action == kActionNone ? IDCANCEL : IDOK));
}

CDetailsDlg::CDetailsDlg(ObjectRecord* object, CWnd* parent) : CDialog(kDetailsDialog, parent), object_(object) {
  MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
    Layout();
    return 0;
  });
  MapMessage(WM_GETMINMAXINFO, [this](WPARAM, LPARAM lparam) {
    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
    // Windows can send this message before OnInitDialog has measured the window. While the
    // rectangle is empty the system's own minimum stays in force.
    if (initial_.right > initial_.left) {
      info->ptMinTrackSize.x = initial_.right - initial_.left;
      info->ptMinTrackSize.y = initial_.bottom - initial_.top;
    }
    return 0;
  });
}

BOOL CDetailsDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The size at opening becomes the smallest size the user can drag to.
  GetWindowRect(&initial_);
  list_.SubclassDlgItem(1055, this);
  list_.InsertColumn(0, Text(499), LVCFMT_LEFT, 200);
  list_.InsertColumn(1, Text(500), LVCFMT_LEFT, 150);
  ResultList* list = ResultsOf(object_);
  // A missing result list gives an empty table, since the pointer is part of the loop condition.
  for (std::uint32_t i = 0; list && i < list->count; ++i) {
    WCHAR object[1024] = {}, infection[512] = {};
    ResultTextOut out{{nullptr, 0}, {object, 1024}, {infection, 512}, {nullptr, 0}, {nullptr, 0}};
    FormatResultItem(static_cast<int>(i), list->items, static_cast<int>(list->count), ScannerActionTexts(), kFormRow,
                     &out);
    std::u16string shown = object;
    // A finding without object text shows the memory file's name in its place.
    if (shown.empty()) shown = MemoryFileOf(object_);
    const int row = list_.InsertItem(list_.GetItemCount(), shown);
    list_.SetItemText(row, 1, infection);
  }
  Layout();
  return TRUE;
}

void CDetailsDlg::Layout() {
  // WM_SIZE can arrive before the list is attached to its control; there is nothing to place until
  // then, and OnInitDialog calls Layout itself at its end.
  if (!list_.m_hWnd) return;
  RECT client{};
  GetClientRect(&client);
  CWnd* close = GetDlgItem(IDCANCEL);
  RECT button{};
  close->GetWindowRect(&button);
  const int bw = button.right - button.left, bh = button.bottom - button.top;
  const int margin = 10;
  // With a 400 by 300 client area and a 75 by 23 button, the list is 380 by 247 and ends at 257.
  // The button stands at 162, 267, leaving 10 pixels above and below it.
  list_.MoveWindow(margin, margin, client.right - 2 * margin, client.bottom - 3 * margin - bh);
  close->MoveWindow((client.right - bw) / 2, client.bottom - margin - bh, bw, bh);
}

// ---- Suspicious files ------------------------------------------------------------------

CSuspiciousFilesDlg::CSuspiciousFilesDlg(std::vector<SuspiciousFileEntry>* files, CWnd* parent)
    : CDialog(kSuspiciousFilesDialog, parent), files_(files) {
  MapNotify(1066, LVN_ITEMCHANGED, [this](NMHDR*, LRESULT*) { FollowList(); });
  // Acts as select-all: with 3 of 5 rows checked it checks all five, and with all five checked it
  // clears them.
  MapCommand(1067, BN_CLICKED, [this] {
    int checked = 0;
    for (int i = 0; i < list_.GetItemCount(); ++i) checked += list_.GetCheck(i) ? 1 : 0;
    const bool all = checked == list_.GetItemCount();
    // Each SetCheck raises LVN_ITEMCHANGED. The flag keeps FollowList from recounting per row, and
    // one call afterwards sets the final state.
    filling_ = true;
    for (int i = 0; i < list_.GetItemCount(); ++i) list_.SetCheck(i, all ? FALSE : TRUE);
    filling_ = false;
    FollowList();
  });
  MapCommand(3, BN_CLICKED, [this] {
    // Row i stands for entry i because OnInitDialog appends the rows in the vector's order. The
    // choices go straight into the caller's vector; leaving by cancel does not change them.
    for (int i = 0; i < list_.GetItemCount() && i < static_cast<int>(files_->size()); ++i)
      (*files_)[i].choice = list_.GetCheck(i) ? 3 : 2;
    EndDialog(IsDlgButtonChecked(1073) ? 3 : 1);
  });
}

BOOL CSuspiciousFilesDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  list_.SubclassDlgItem(1066, this);
  list_.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  RECT r{};
  list_.GetClientRect(&r);
  list_.InsertColumn(0, Text(392), LVCFMT_LEFT, r.right - r.left);
  // Inserting rows raises the same notification as a user's click, so following is held off until
  // the list is full.
  filling_ = true;
  for (const SuspiciousFileEntry& entry : *files_) {
    // The packed record's name is not aligned for WCHAR: copied out first.
    WCHAR name[sizeof(entry.name) / sizeof(WCHAR)];
    std::memcpy(name, entry.name, sizeof(name));
    // Ends the copy even when the name fills the whole field; the last character is given up for
    // that.
    name[sizeof(name) / sizeof(WCHAR) - 1] = 0;
    const int row = list_.InsertItem(list_.GetItemCount(), name);
    // Entries marked submit_mode_one start unchecked, the others checked.
    list_.SetCheck(row, entry.submit_mode_one ? FALSE : TRUE);
  }
  filling_ = false;
  FollowList();
  return TRUE;
}

void CSuspiciousFilesDlg::FollowList() {
  if (filling_ || !list_.m_hWnd) return;
  int checked = 0;
  const int count = list_.GetItemCount();
  for (int i = 0; i < count; ++i) checked += list_.GetCheck(i) ? 1 : 0;
  // No check is tested first, so an empty list shows as unchecked although 0 also equals its
  // count. With 2 of 5 rows checked the box shows the third state.
  CheckDlgButton(1067, checked == 0 ? BST_UNCHECKED : checked == count ? BST_CHECKED : BST_INDETERMINATE);
  // The extra option makes sense just with something selected, so it is disabled at zero.
  EnableItem(this, 1073, checked > 0);
}

// ---- Profiles ----------------------------------------------------------------------

bool ProfileNameAllowed(const std::u16string& name) {
  // The length counts UTF-16 units, so a character outside the basic plane uses two of the 63.
  if (name.empty() || name.size() > kProfileNameMaxChars) return false;
  // The name travels inside a quoted "/config=" argument of the scanner's
  // command line: a quote or a control character would end or split it.
  for (char16_t c : name)
    if (c == u'<' || c == u'>' || c == u'"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

CProfileNameDlg::CProfileNameDlg(int title_id, CWnd* parent) : CDialog(kProfileNameDialog, parent), title_id_(title_id) {
  MapCommand(1026, EN_CHANGE, [this] { EnableItem(this, IDOK, !GetDlgItemText(1026).empty()); });
}

BOOL CProfileNameDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(Text(title_id_));
  SendDlgItemMessageW(m_hWnd, 1026, EM_LIMITTEXT, kProfileNameMaxChars, 0);
  // The field starts empty and no EN_CHANGE has come yet, so the button is disabled by hand.
  EnableItem(this, IDOK, false);
  return TRUE;
}

void CProfileNameDlg::OnOK() {
  // Copied into the public member while the edit control still exists; the caller reads it after
  // DoModal. The characters are not checked here, which CProfilesDlg::OnNew does.
  name = GetDlgItemText(1026);
  if (name.empty()) return;
  CDialog::OnOK();
}

CProfilesDlg::CProfilesDlg(CWnd* parent) : CDialog(kProfilesDialog, parent) {
  MapCommand(3, BN_CLICKED, [this] { OnNew(); });
  MapCommand(4, BN_CLICKED, [this] { OnDelete(); });
}

BOOL CProfilesDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  Fill(CurrentProfile().name);
  return TRUE;
}

// Rebuilds the shared name array and the combo box together, so that their indexes agree.
void CProfilesDlg::Fill(const std::u16string& select) {
  ProfileNameArray& names = Globals().profile_names;
  names.clear();
  ListScanProfiles(&names);
  HWND combo = GetDlgItem(1025)->m_hWnd;
  SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  // Without a match the first profile is selected; with no profiles, -1 leaves the combo without a
  // selection.
  int chosen = names.empty() ? -1 : 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(names[i].text));
    if (lstrcmpiW(names[i].text, select.c_str()) == 0) chosen = static_cast<int>(i);
  }
  // The index counts positions in the name array, so the combo box has to keep insertion order and
  // must not sort.
  SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
}

std::u16string CProfilesDlg::Selected() const { return GetDlgItemText(1025); }

// Writes the settings now in use under the selected name. When saving fails the dialog stays open.
void CProfilesDlg::OnOK() {
  const std::u16string name = Selected();
  if (name.empty()) return;
  if (SaveScanProfile(name.c_str(), &CurrentProfile().record)) {
    Ask(m_hWnd, WithConfigName(423, name.c_str()), 312, MB_OK | MB_ICONINFORMATION, IDOK);
    CDialog::OnOK();
  }
}

void CProfilesDlg::OnNew() {
  CProfileNameDlg ask(427, this);
  if (ask.DoModal() != IDOK) return;
  // The order matters: the name is checked for allowed characters, then for a duplicate regardless
  // of case, and the keys are created last, so a refused name leaves nothing behind.
  if (!ProfileNameAllowed(ask.name)) {
    Ask(m_hWnd, Text(432), kCaptionWarningId, MB_OK | MB_ICONEXCLAMATION, IDOK);
    return;
  }
  for (const ProfileName& existing : Globals().profile_names) {
    if (lstrcmpiW(existing.text, ask.name.c_str()) == 0) {
      // Fill clears the array this loop runs over. The name is copied into Fill's string argument
      // first, but afterwards the reference is dead and the loop has to end, as the return does.
      Fill(existing.text);
      Ask(m_hWnd, Text(421), kCaptionWarningId, MB_OK | MB_ICONEXCLAMATION, IDOK);
      return;
    }
  }
  CreateProfileKeys(ask.name.c_str());
  Fill(ask.name);
}

void CProfilesDlg::OnDelete() {
  const std::u16string name = Selected();
  if (name.empty()) return;
  // The profile in use cannot be deleted; the comparison ignores case.
  if (lstrcmpiW(name.c_str(), CurrentProfile().name) == 0) {
    Ask(m_hWnd, Text(434), kCaptionErrorId, MB_OK | MB_ICONERROR, IDOK);
    return;
  }
  // A locked profile has to be unlocked before the confirmation is even asked.
  if (IsProfileLocked(name.c_str()) && !UnlockSettings()) return;
  // Just an explicit Yes deletes. No is the default answer, so a run under `noquestion` keeps the
  // profile.
  if (Ask(m_hWnd, WithConfigName(418, name.c_str()), kTitleId, MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2,
          IDNO) != IDYES)
    return;
  if (!DeleteScanProfile(name.c_str())) Ask(m_hWnd, Text(420), kCaptionErrorId, MB_OK | MB_ICONERROR, IDOK);
  // Runs after a failed deletion too, so the list shows what is really stored.
  Fill(CurrentProfile().name);
}

// ---- Add a target ---------------------------------------------------------------------

CAddTargetDlg::CAddTargetDlg(int title_id, std::function<bool(const std::u16string&)> add, CWnd* parent)
    : CDialog(kAddTargetDialog, parent), title_id_(title_id), add_(std::move(add)) {
  MapCommand(1035, EN_CHANGE, [this] { EnableItem(this, IDOK, !GetDlgItemText(1035).empty()); });
  MapCommand(3, BN_CLICKED, [this] { OnFolder(); });
  MapCommand(4, BN_CLICKED, [this] { OnFile(); });
}

BOOL CAddTargetDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(Text(title_id_));
  SendDlgItemMessageW(m_hWnd, 1035, EM_LIMITTEXT, kTargetEditChars, 0);
  EnableItem(this, IDOK, false);
  return TRUE;
}

void CAddTargetDlg::OnFolder() {
  afx::CFolderPickerDialog picker(nullptr, BIF_RETURNONLYFSDIRS, this);
  picker.m_strTitle = Text(104);
  // The folder is just put into the edit field; it becomes a target when the user presses OK.
  if (picker.DoModal() == IDOK) SetDlgItemText(1035, std::u16string(picker.GetPathName()));
}

void CAddTargetDlg::OnFile() {
  const std::u16string filter = Text(106);
  afx::CFileDialog chooser(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST,
                           filter.c_str(), this);
  const std::intptr_t answer = chooser.DoModal();
  // The chooser may change the working folder; the program's is its own.
  SetCurrentDirectoryW(Globals().program_folder);
  if (answer != IDOK) return;
  std::vector<std::u16string> chosen;
  afx::POSITION position = chooser.GetStartPosition();
  while (position) chosen.push_back(std::u16string(chooser.GetNextPathName(position)));
  // A single file goes to the edit field and waits for OK. Several cannot fit there, so they are
  // added at once and the dialog closes.
  if (chosen.size() == 1) {
    SetDlgItemText(1035, chosen[0]);
    return;
  }
  for (const std::u16string& path : chosen) add_(path);
  if (!chosen.empty()) EndDialog(IDOK);
}

void CAddTargetDlg::OnOK() {
  const std::u16string text = GetDlgItemText(1035);
  if (text.empty()) return;
  // A refused path is named in the message and the dialog stays open with the text, ready for
  // correction.
  if (!add_(text)) {
    const TemplateValue value{u"OBJECT", 0, text.c_str()};
    Ask(m_hWnd, FormatStringValues(107, &value, 1), kCaptionErrorId, MB_OK | MB_ICONERROR, IDOK);
    return;
  }
  CDialog::OnOK();
}

// ---- Notices, warning, text, wait ---------------------------------------------------

CNoticesDlg::CNoticesDlg(CWnd* parent) : CDialog(kNoticesDialog, parent) {}

BOOL CNoticesDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const ScanProfileRecord& r = CurrentProfile().record;
  // The three ids are not one ascending range (1051 comes first), so they
  // are set one by one: a range from 1051 down to 1049 holds no button.
  const int radios[3] = {1051, 1048, 1049};
  // A stored value above 2 selects the third button, so one button is always checked.
  const std::uint32_t chosen = std::min<std::uint32_t>(r.sendmail, 2);
  for (std::uint32_t i = 0; i < 3; ++i) CheckDlgButton(radios[i], i == chosen ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(1052, r.sendmailerr ? BST_CHECKED : BST_UNCHECKED);
  return TRUE;
}

void CNoticesDlg::OnOK() {
  ScanProfileRecord& r = CurrentProfile().record;
  // Reverses the order of the radio array: 1049 is 2, 1048 is 1, and anything else is 0. This
  // changes the record in memory; saving it to a profile is a separate step.
  r.sendmail = IsDlgButtonChecked(1049) ? 2 : IsDlgButtonChecked(1048) ? 1 : 0;
  r.sendmailerr = IsDlgButtonChecked(1052) ? 1 : 0;
  CDialog::OnOK();
}

CAdvHeurWarningDlg::CAdvHeurWarningDlg(CWnd* parent) : CDialog(kAdvHeurWarningDialog, parent) {
  MapCommand(1064, STN_CLICKED, [this] { OpenScannerHelp(m_hWnd, kAdvHeurHelpContext); });
  MapMessage(WM_CTLCOLORSTATIC, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    // The message comes for each static control of the dialog; those other than the link keep the
    // default colours.
    if (static_cast<HWND>(lparam) != GetDlgItem(1064)->m_hWnd) return DefWindowProc(WM_CTLCOLORSTATIC, wparam, lparam);
    HDC dc = static_cast<HDC>(wparam);
    SetTextColor(dc, RGB(0, 0, 192));
    SetBkMode(dc, TRANSPARENT);
    if (link_font_) SelectObject(dc, link_font_);
    // The returned brush paints the background behind the transparent text. System colour brushes
    // belong to Windows and must not be deleted.
    return static_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  });
  MapMessage(WM_SETCURSOR, [this](WPARAM wparam, LPARAM lparam) -> LRESULT {
    if (static_cast<HWND>(wparam) == GetDlgItem(1064)->m_hWnd) {
      SetCursor(LoadCursorW(0, IDC_HAND));
      // A dialog procedure hands its message result over through DWLP_MSGRESULT; TRUE stops
      // further cursor handling, which would put the arrow back.
      SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
      return TRUE;
    }
    return DefWindowProc(WM_SETCURSOR, wparam, lparam);
  });
}

std::intptr_t CAdvHeurWarningDlg::DoModal() {
  DWORD hidden = 0;
  if (HKEY key = ProfileOpenExisting(kScanProfileModule, CurrentProfile().name, kProfileSettingsSubkey)) {
    ReadRegistryDword(key, kAdvHeurValue, &hidden);
    RegCloseKey(key);
  }
  // Callers get IDOK without a window, as if the user had accepted the warning.
  if (hidden == 1) return IDOK;
  return CDialog::DoModal();
}

BOOL CAdvHeurWarningDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  LOGFONTW look{};
  // Starts from the control's present font, so the link differs from the text around it by the
  // underline alone.
  GetObjectW(GetDlgItem(1064)->GetFont(), sizeof(look), &look);
  look.lfUnderline = TRUE;
  link_font_ = CreateFontIndirectW(&look);
  GetDlgItem(1064)->SetFont(link_font_);
  return TRUE;
}

void CAdvHeurWarningDlg::StoreChoice() {
  // An unchecked box writes nothing, so this can turn the warning off but never on again. The
  // value belongs to the current profile.
  if (!IsDlgButtonChecked(1063)) return;
  if (HKEY key = ProfileOpen(kScanProfileModule, CurrentProfile().name, 1, kProfileSettingsSubkey, 0)) {
    WriteRegistryDword(key, kAdvHeurValue, 1);
    RegCloseKey(key);
  }
}

void CAdvHeurWarningDlg::OnOK() {
  // The checkbox has to be read before the base class ends the dialog; the same holds for
  // OnCancel.
  StoreChoice();
  CDialog::OnOK();
}
void CAdvHeurWarningDlg::OnCancel() {
  StoreChoice();
  CDialog::OnCancel();
}

CInfoTextDlg::CInfoTextDlg(std::u16string text, CWnd* parent)
    : CDialog(kInfoTextDialog, parent), text_(std::move(text)) {
  // Help requests do nothing here.
  MapMessage(WM_HELP, [](WPARAM, LPARAM) -> LRESULT { return TRUE; });
}

BOOL CInfoTextDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(1072, text_);
  return TRUE;
}

BOOL CWaitDlg::Open(CWnd* parent) {
  if (!Create(kWaitDialog, parent)) return FALSE;
  // A provisional range, replaced once SetProgress learns the real total.
  SendDlgItemMessageW(m_hWnd, 1051, PBM_SETRANGE32, 0, 100);
  ShowWindow(SW_SHOW);
  return TRUE;
}

void CWaitDlg::SetProgress(int done, int total) {
  if (!m_hWnd) return;
  // total_ starts at -1, so the first call with a real total always sets the range; later calls
  // send it again just when the total changes.
  if (total != total_) {
    total_ = total;
    SendDlgItemMessageW(m_hWnd, 1051, PBM_SETRANGE32, 0, total);
  }
  SendDlgItemMessageW(m_hWnd, 1051, PBM_SETPOS, static_cast<WPARAM>(done), 0);
}

void CWaitDlg::Close() {
  if (m_hWnd) DestroyWindow();
}

// ---- The banner ----------------------------------------------------------------------

namespace {
constexpr WCHAR kBannerClass[] = u"OrvexBanner";
}

CBannerCtrl::CBannerCtrl() {
  // Drawing the picture here and returning TRUE tells Windows the background is done, so no plain
  // fill flashes before WM_PAINT.
  MapMessage(WM_ERASEBKGND, [this](WPARAM wparam, LPARAM) -> LRESULT {
    Paint(static_cast<HDC>(wparam));
    return TRUE;
  });
  MapMessage(WM_PAINT, [this](WPARAM, LPARAM) -> LRESULT {
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint validate the update region; without them Windows would keep sending
    // WM_PAINT.
    HDC dc = BeginPaint(m_hWnd, &paint);
    Paint(dc);
    EndPaint(m_hWnd, &paint);
    return 0;
  });
}

CBannerCtrl::~CBannerCtrl() {
  if (bitmap_) DeleteObject(bitmap_);
}

BOOL CBannerCtrl::Create(CWnd* parent, const RECT& rect, UINT id) {
  WNDCLASSW window_class{};
  // The window class is registered once per process; a later banner finds it and skips this.
  if (!GetClassInfoW(afx::AfxGetInstanceHandle(), kBannerClass, &window_class)) {
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = afx::AfxGetInstanceHandle();
    window_class.lpszClassName = kBannerClass;
    RegisterClassW(&window_class);
  }
  // If the picture cannot be loaded the control is still created, and Paint draws nothing.
  bitmap_ = LoadBitmapW(afx::AfxGetResourceHandle(), MAKEINTRESOURCEW(kBannerBitmap));
  return CWnd::Create(kBannerClass, u"", WS_CHILD | WS_VISIBLE, rect, parent, id);
}

void CBannerCtrl::Paint(HDC dc) {
  if (!dc || !bitmap_) return;
  RECT client{};
  GetClientRect(&client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  // The control's own size while it is smaller than the picture, else all of it.
  const int source_w = width < kBannerWidth ? width : kBannerWidth;
  const int source_h = height < kBannerHeight ? height : kBannerHeight;
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, bitmap_);
  StretchBlt(dc, 0, 0, width, height, memory, 0, 0, source_w, source_h, SRCCOPY);
  // The old bitmap goes back before the context is deleted, so bitmap_ is free of it; GDI does not
  // delete a bitmap that is still selected.
  SelectObject(memory, old);
  DeleteDC(memory);
}

}  // namespace orvex
