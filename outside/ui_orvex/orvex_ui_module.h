// The on-demand scan module's UI plug-in ('ORXP'), as far as the control
// centre needs it: a scan task's profile chosen from the module's profiles,
// and the cleaning of infected start-up files by the scanner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/ui/ui_module.h"
#include "platform/ui/afx.h"

namespace orvex::orvexui {

using win::DWORD;

// The private code that cleans the listed files.
constexpr DWORD kCleanFiles = 0x40000;
constexpr win::UINT kProfileDialogId = 3101;
constexpr int kProfileList = 1001;

// The strings of a list of terminated strings ended by an empty one,
// within `chars` characters; nothing when the list does not end there.
std::optional<std::vector<std::u16string>> ParseStringList(const char16_t* list, std::size_t chars);
// The scanner's command line that cleans `files` without asking:
// "<scanner>" /clean /noquestion "<file>"...; nothing when there are no
// files or a name holds a quote (it would end its argument early).
std::optional<std::u16string> CleanCommandLine(const std::u16string& scanner, const std::vector<std::u16string>& files);

// The profile picker: OK takes the selected name.
class CProfileDlg : public afx::CDialog {
 public:
  CProfileDlg(std::vector<std::u16string> profiles, std::u16string current, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  const std::u16string& chosen() const { return chosen_; }

 private:
  std::vector<std::u16string> profiles_;
  std::u16string chosen_;
};

class COrvexUiModule : public CUiModule {
 public:
  COrvexUiModule();
  // The task document's PROFILE, chosen in the profile picker.
  DWORD EditTaskParams(DWORD action, XmlDoc* task) override;
  DWORD ControlEx(DWORD process_id, DWORD thread_id, DWORD code, const void* in, DWORD in_length, void* out,
                  DWORD* out_length, DWORD* result) override;
  // The module's profiles through the host (code 26); empty on failure.
  std::vector<std::u16string> Profiles() const;
};

// Result 1 once the scanner started on the payload's files, else 0.
DWORD StartCleaning(const void* payload, DWORD length);

}  // namespace orvex::orvexui
