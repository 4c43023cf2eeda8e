// The submission dialogs (the approval list of suspicious files (438), the
// comment for quarantined files (439), any file with a comment (440)) and
// the run-application task's parameters (280).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"

namespace orvex::console {

// The path of a service record, copied out.
std::u16string SuspiciousFilePath(const SuspiciousFileRecord& record);

// The approval list's answers.
constexpr int kSamplesSend = 1;
constexpr int kSamplesCancelled = 2;
constexpr int kSamplesSendAlways = 3;

class CSampleListDlg : public afx::CDialog {
 public:
  CSampleListDlg(SuspiciousFileRecord* records, std::size_t count, afx::CWnd* parent = nullptr);

  win::BOOL OnInitDialog() override;
  void OnCancel() override;
  win::BOOL PreTranslateMessage(win::MSG* msg) override;

 private:
  void UpdateStates();
  void OnSelectAll();
  void OnSend();

  SuspiciousFileRecord* records_;
  std::size_t count_;
  afx::CListCtrl list_;
  afx::CToolTipCtrl tips_;
  bool filling_ = false;
};

// 1 send, 3 send and stop asking, 2 cancelled.
int RunSampleList(win::HWND owner, std::vector<SuspiciousFileRecord>* records);

// The comment and contact address of quarantined files sent for analysis.
class CSampleCommentDlg : public afx::CDialog {
 public:
  explicit CSampleCommentDlg(afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  std::u16string m_comment;
  std::u16string m_mail;

 private:
  void UpdateOkButton();
};

// Any file sent for analysis, with a comment and the contact address.
class CSampleSendDlg : public afx::CDialog {
 public:
  explicit CSampleSendDlg(afx::CWnd* parent = nullptr);
  win::BOOL OnInitDialog() override;
  void DoDataExchange(afx::CDataExchange* dx) override;

  std::u16string m_file;
  std::u16string m_comment;
  std::u16string m_mail;

 private:
  void UpdateOkButton();
  void OnBrowse();
};

// The parameters of the task that runs an external application: OK only
// when the file, its environment variables expanded, opens for reading.
class CRunAppDlg : public afx::CDialog {
 public:
  explicit CRunAppDlg(afx::CWnd* parent = nullptr);
  void DoDataExchange(afx::CDataExchange* dx) override;
  void OnOK() override;

  std::u16string m_file;
  std::u16string m_folder;
  std::u16string m_command_line;

 private:
  void OnBrowseFile();
  void OnBrowseFolder();
};

int RunApplicationDialog(win::HWND owner, std::u16string* file, std::u16string* folder, std::u16string* command_line);

}  // namespace orvex::console
