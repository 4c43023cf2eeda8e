// The internet monitor's list dialogs: each edits a text that its page
// keeps ('|'-separated entries), never the registry.
#pragma once

#include <string>
#include <vector>

#include "common/ui/list_controls.h"
#include "platform/ui/afx_controls.h"
#include "plugins/ngrd_ui/settings_dialog.h"
#include "plugins/ngrd_ui/user_agents.h"

namespace orvex::ngrd {

constexpr int IDD_EXCLUDED_APPS = 1006;
constexpr int IDD_HTTP_COMPAT = 1009;
constexpr int IDD_HTTP_SERVERS = 10509;
constexpr int IDD_SERVER_ADDRESS = 1017;
constexpr int IDD_POP3_COMPAT = 10504;
constexpr int IDC_LIST_ICON = 1022;
constexpr int IDC_LIST = 1023;
constexpr int IDC_LIST_ADD = 1024;
constexpr int IDC_LIST_REMOVE = 1025;
constexpr int IDC_AGENTS = 1033;
constexpr int IDC_EXPLANATION = 1016;
constexpr int IDC_ADDRESS = 1059;
constexpr int IDC_COMPAT_SLIDER = 1013;
constexpr int IDC_COMPAT_TEXT = 1014;
// Our message for a list too long for its setting.
constexpr int kIdsListTooLong = 101;

// The non-empty entries of a '|'-separated text.
std::vector<std::u16string> SplitList(const std::u16string& text);
// The entries joined by '|'; false when the result would not fit in
// `capacity` characters with its terminator.
bool JoinList(const std::vector<std::u16string>& entries, int capacity, std::u16string* text);
// A typed server address as the list keeps it: a leading "http:" or
// "https:" (any case), then leading slashes and backslashes, and
// everything from the first ':' on, removed.
std::u16string StripServerAddress(const std::u16string& typed);

// The POP3 compatibility slider: position 0 when the monitor may not change
// messages, else 1 with the medium fix and 2 without it; and back (0 leaves
// the fix as it was).
int Pop3CompatPosition(bool write, bool wouldblock_fix);
void ApplyPop3CompatPosition(int position, int* write, int* wouldblock_fix);

// List-box dialogs over a text.
class CTextListDlg : public CNgrdDialog {
 public:
  CTextListDlg(int template_id, std::u16string* text, int capacity, afx::CWnd* parent);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  // The list box's wrapper lets go of the window before it is gone.
  void OnDestroy() override { list_.Detach(); }
  void OnRemove();
  virtual void OnAdd() = 0;
  // The question before removing an entry (its %s).
  virtual int RemoveQuestion() const = 0;

  afx::CListBox list_;

 protected:
  std::u16string* text_;
  int capacity_;
};

class CExcludedAppsDlg : public CTextListDlg {
 public:
  explicit CExcludedAppsDlg(CCfgAdv* page, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnAdd() override;
  int RemoveQuestion() const override { return 60; }
};

class CHttpServersDlg : public CTextListDlg {
 public:
  explicit CHttpServersDlg(std::u16string* text, afx::CWnd* parent = nullptr);
  void OnAdd() override;
  int RemoveQuestion() const override { return 97; }
};

class CServerAddressDlg : public CNgrdDialog {
 public:
  explicit CServerAddressDlg(afx::CWnd* parent = nullptr);
  void DoDataExchange(afx::CDataExchange* dx) override;
  std::u16string m_address;
};

class CHttpCompatDlg : public CNgrdDialog {
 public:
  explicit CHttpCompatDlg(CCfgHttp* page, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  // A click at a point of the list's client area.
  void OnListClick(int row, int column, win::POINT point);

  CColorListCtrl list_;
  CUserAgentList agents_;
  bool old_controls_ = false;  // comctl32 4.70 or older: clicks change nothing

 private:
  void FillRow(int row);
  CCfgHttp* page_;
};

class CPop3CompatDlg : public CNgrdDialog {
 public:
  explicit CPop3CompatDlg(CCfgPop3* page, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnDestroy() override { slider_.Detach(); }
  void ShowDescription();

  afx::CSliderCtrl slider_;

 private:
  CCfgPop3* page_;
};

}  // namespace orvex::ngrd
