// The scanner's modal dialogs beside its main window: the prompt for an
// infected object and its details, the suspicious files offered for
// analysis, the profile dialogs, the add-target dialog, the notices, the
// advanced-heuristics warning, the text viewer, the wait dialog, the banner
// and the threat-encyclopedia lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"
#include "scanner/app/scan_worker.h"

namespace orvex {

struct ObjectRecord;
struct ResultList;

// Dialog ids.
constexpr int kProfileNameDialog = 138;
constexpr int kVirusFoundDialog = 139;
constexpr int kProfilesDialog = 140;
constexpr int kNoticesDialog = 141;
constexpr int kDetailsDialog = 142;
constexpr int kAddTargetDialog = 143;
constexpr int kAdvHeurWarningDialog = 144;
constexpr int kSuspiciousFilesDialog = 146;
constexpr int kWaitDialog = 155;
constexpr int kInfoTextDialog = 165;
constexpr int kBannerBitmap = 145;
constexpr int kScannerIcon = 128;
constexpr int kBannerWidth = 158;
constexpr int kBannerHeight = 670;

// The keyword list of a threat name: the name, then up to ten times the
// name cut at its last dot, joined by ";".
std::u16string EncyclopediaKeywords(const std::u16string& name);
// The help of the object's first finding in folder + "orvexcyclo.chm".
void OpenThreatEncyclopedia(ObjectRecord* object, const WCHAR* folder);

// The scanner's help file at a context ("ms-its:orvex.chm").
void OpenScannerHelp(win::HWND caller, win::DWORD context);

// Scales a dialog and its controls by 1.6 and gives them a 13-point font
// (the special edition); `font` keeps the font alive.
void ScaleForSpecialEdition(afx::CWnd* dialog, win::HFONT* font);

class CVirusFoundDlg : public afx::CDialog {
 public:
  explicit CVirusFoundDlg(ObjectRecord* object, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  // The action chosen (1 when nothing, also after 1032).
  std::uint32_t answer() const { return answer_; }

 private:
  void Answer(std::uint32_t action);
  ObjectRecord* object_;
  std::uint32_t answer_ = 1;
  win::HFONT font_ = 0;
};

class CDetailsDlg : public afx::CDialog {
 public:
  CDetailsDlg(ObjectRecord* object, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

 private:
  void Layout();
  ObjectRecord* object_;
  afx::CListCtrl list_;
  win::RECT initial_{};
};

class CSuspiciousFilesDlg : public afx::CDialog {
 public:
  CSuspiciousFilesDlg(std::vector<SuspiciousFileEntry>* files, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

 private:
  void FollowList();
  std::vector<SuspiciousFileEntry>* files_;
  afx::CListCtrl list_;
  bool filling_ = false;
};

class CProfileNameDlg : public afx::CDialog {
 public:
  CProfileNameDlg(int title_id, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  std::u16string name;

 private:
  int title_id_;
};

class CProfilesDlg : public afx::CDialog {
 public:
  explicit CProfilesDlg(afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void Fill(const std::u16string& select);
  std::u16string Selected() const;
  void OnNew();
  void OnDelete();
};

// Whether a new profile's name may be used: not empty, at most 63
// characters, no "<", ">", double quote or control character.
bool ProfileNameAllowed(const std::u16string& name);

class CAddTargetDlg : public afx::CDialog {
 public:
  // `add` adds one path as a checked target; false when it is not found.
  CAddTargetDlg(int title_id, std::function<bool(const std::u16string&)> add, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  void OnFolder();
  void OnFile();
  int title_id_;
  std::function<bool(const std::u16string&)> add_;
};

class CNoticesDlg : public afx::CDialog {
 public:
  explicit CNoticesDlg(afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void OnOK() override;
};

class CAdvHeurWarningDlg : public afx::CDialog {
 public:
  explicit CAdvHeurWarningDlg(afx::CWnd* parent = nullptr);
  std::intptr_t DoModal() override;
  win::BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void StoreChoice();
  win::HFONT link_font_ = 0;
};

class CInfoTextDlg : public afx::CDialog {
 public:
  CInfoTextDlg(std::u16string text, afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;

 private:
  std::u16string text_;
};

// Modeless while the report file is written; the bar runs from 0 to the
// number of lines.
class CWaitDlg : public afx::CDialog {
 public:
  CWaitDlg() : afx::CDialog(kWaitDialog) {}
  win::BOOL Open(afx::CWnd* parent);
  void SetProgress(int done, int total);
  void Close();

 private:
  int total_ = -1;
};

// Paints bitmap 145 stretched to its size.
class CBannerCtrl : public afx::CWnd {
 public:
  CBannerCtrl();
  ~CBannerCtrl() override;
  win::BOOL Create(afx::CWnd* parent, const win::RECT& rect, win::UINT id);

 private:
  void Paint(win::HDC dc);
  win::HBITMAP bitmap_ = 0;
};

}  // namespace orvex
