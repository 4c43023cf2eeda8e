/*
 * Lets the host's user pick the profile of a scan task and starts the scanner on files the host
 * wants cleaned. For a task, EditTaskParams asks the host for the profile names, shows them in
 * CProfileDlg and writes the choice back as PROFILE. For cleaning, ControlEx passes the host's
 * payload to StartCleaning, which builds a command line and launches orvex.exe. Both paths receive
 * their names as a zero-separated list and decode it with ParseStringList.
 */
#include "outside/ui_orvex/orvex_ui_module.h"

#include <cstring>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/scan_channel.h"
#include "common/ui/host_codes.h"
#include "platform/processes.h"
#include "platform/ui/controls.h"
#include "platform/ui/winuser.h"

namespace orvex::orvexui {

namespace {

constexpr int kProfileChars = 64;
// Profile lists are short; a host asking for more than this is not followed.
constexpr DWORD kProfileListLimit = 1u << 20;

}  // namespace

// Each string ends in a zero and an empty string ends the list: "ab", 0, "c", 0, 0 gives "ab" and
// "c". A lone 0 is a valid empty list. Running out of characters before the empty string gives
// nullopt, so a list that was cut short is not taken for a whole one.
std::optional<std::vector<std::u16string>> ParseStringList(const char16_t* list, std::size_t chars) {
  std::vector<std::u16string> strings;
  std::u16string current;
  for (std::size_t i = 0; i < chars; ++i) {
    if (list[i]) {
      current.push_back(list[i]);
      continue;
    }
    if (current.empty()) return strings;
    strings.push_back(std::move(current));
    // A moved-from string has no promised content, so it is emptied before the next name is
    // gathered.
    current.clear();
  }
  return std::nullopt;
}

std::optional<std::u16string> CleanCommandLine(const std::u16string& scanner,
                                               const std::vector<std::u16string>& files) {
  if (files.empty()) return std::nullopt;
  std::u16string line = u"\"" + scanner + u"\" /clean /noquestion";
  for (const std::u16string& file : files) {
    // A quote inside a name would close its argument early and let the rest be read as further
    // switches, so the whole request is refused.
    if (file.find(u'"') != std::u16string::npos) return std::nullopt;
    line += u" \"" + file + u"\"";
  }
  return line;
}

// Returns 1 once the scanner has been started and 0 otherwise; it does not wait for the cleaning
// to end.
DWORD StartCleaning(const void* payload, DWORD length) {
  if (!payload || length < 2) return 0;
  // An odd last byte is dropped: 7 bytes give 3 characters. The copy also spares the payload from
  // having to be aligned for char16_t.
  std::vector<char16_t> chars(length / 2);
  std::memcpy(chars.data(), payload, chars.size() * 2);
  const auto files = ParseStringList(chars.data(), chars.size());
  if (!files) return 0;
  win::WCHAR install[win::MAX_PATH];
  if (!ReadInstallDir(install, win::MAX_PATH)) return 0;
  std::u16string scanner = install;
  if (!scanner.empty() && scanner.back() != u'\\') scanner += u'\\';
  scanner += u"orvex.exe";
  std::optional<std::u16string> line = CleanCommandLine(scanner, *files);
  if (!line) return 0;
  win::STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win::PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. Naming the
  // program separately keeps spaces in its path from being misread.
  if (!win::CreateProcessW(scanner.c_str(), line->data(), nullptr, nullptr, win::FALSE, 0, nullptr, install, &startup,
                           &process))
    return 0;
  // Closing the handles does not end the scanner; it only gives up our hold on it.
  win::CloseHandle(process.hThread);
  win::CloseHandle(process.hProcess);
  return 1;
}

// ---- The profile picker -------------------------------------------------------------------

CProfileDlg::CProfileDlg(std::vector<std::u16string> profiles, std::u16string current, afx::CWnd* parent)
    : CDialog(kProfileDialogId, parent), profiles_(std::move(profiles)), chosen_(std::move(current)) {
  MapCommand(kProfileList, win::LBN_DBLCLK, [this] { OnOK(); });
}

win::BOOL CProfileDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HWND list = win::GetDlgItem(m_hWnd, kProfileList);
  // A current profile that is not in the list leaves the first entry selected. OnOK uses the list
  // box position as an index into profiles_, so the box has to keep the order of insertion.
  int selected = 0;
  for (std::size_t i = 0; i < profiles_.size(); ++i) {
    win::SendMessageW(list, win::LB_ADDSTRING, 0, reinterpret_cast<win::LPARAM>(profiles_[i].c_str()));
    if (profiles_[i] == chosen_) selected = static_cast<int>(i);
  }
  win::SendMessageW(list, win::LB_SETCURSEL, static_cast<win::WPARAM>(selected), 0);
  return win::TRUE;
}

void CProfileDlg::OnOK() {
  const auto index = win::SendMessageW(win::GetDlgItem(m_hWnd, kProfileList), win::LB_GETCURSEL, 0, 0);
  // Without a selection the index is negative, and the dialog stays open.
  if (index < 0 || static_cast<std::size_t>(index) >= profiles_.size()) return;
  chosen_ = profiles_[static_cast<std::size_t>(index)];
  EndDialog(win::IDOK);
}

// ---- The module object ------------------------------------------------------------------------

COrvexUiModule::COrvexUiModule() : CUiModule(kScanModuleId, u"orvex.chm") {}

std::vector<std::u16string> COrvexUiModule::Profiles() const {
  std::vector<char16_t> buffer(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD length = static_cast<DWORD>(buffer.size() * 2);
    const DWORD status = CallHost(HOSTUI_PROFILE_LIST, 0, nullptr, 0, buffer.data(), &length, nullptr);
    // Lengths are in bytes. The first call offers 2048; if the host asks for 5000, the buffer
    // grows to 2501 characters and the call is repeated once. A second "too small" yields an empty
    // list.
    if (status == kStatusBufferTooSmall && attempt == 0 && length > buffer.size() * 2 && length <= kProfileListLimit) {
      buffer.resize(length / 2 + 1);
      continue;
    }
    if (status != kStatusOk) return {};
    // The reported length is capped at the buffer's size, so parsing cannot run past its end.
    const auto names = ParseStringList(buffer.data(), std::min<std::size_t>(length / 2, buffer.size()));
    return names ? *names : std::vector<std::u16string>{};
  }
  return {};
}

// Returns 1 only when the user confirmed a profile. Without any profiles no dialog appears and the
// result is 0.
DWORD COrvexUiModule::EditTaskParams(DWORD action, XmlDoc* task) {
  (void)action;
  XmlNode* data = TaskDocGetData(task, kXmlFindOrCreate);
  if (!data) return 0;
  const std::vector<std::u16string> profiles = Profiles();
  if (profiles.empty()) return 0;
  char16_t current[kProfileChars] = {};
  std::uint32_t capacity = kProfileChars;
  if (NodeGetString(task, data, u"PROFILE", current, &capacity) != 1) current[0] = 0;
  CProfileDlg dialog(profiles, current, afx::CWnd::FromHandle(main_window()));
  if (dialog.DoModal() != win::IDOK) return 0;
  NodeWrite(task, data, u"PROFILE", NODE_STRING, dialog.chosen().c_str(), 0);
  return 1;
}

DWORD COrvexUiModule::ControlEx(DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void*, DWORD*,
                                DWORD* result) {
  if (code != kCleanFiles) return kStatusNotHandled;
  // The return status only says that the code was recognised; whether the scanner started is told
  // through `result`.
  if (result) *result = StartCleaning(in, in_length);
  return kStatusOk;
}

}  // namespace orvex::orvexui
