// The class library's file and folder choosers over the layer's
// GetOpenFileNameW / GetSaveFileNameW and SHBrowseForFolderW.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/afx.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/choosers.h"

namespace afx {

struct __POSITION {};
using POSITION = __POSITION*;

class CFileDialog : public CDialog {
 public:
  // `filter` in the library's form: "Text (*.txt)|*.txt|All|*.*||".
  explicit CFileDialog(BOOL open_file_dialog, LPCWSTR default_ext = nullptr, LPCWSTR file_name = nullptr,
                       DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                       CWnd* parent = nullptr);

  // The structure passed to the chooser; callers may change it before
  // DoModal (a bigger lpstrFile for many files, lpstrInitialDir, lpstrTitle).
  OPENFILENAMEW m_ofn{};

  // IDOK or IDCANCEL (also when the chooser fails: CommDlgExtendedError
  // says why).
  std::intptr_t DoModal() override;

  CString GetPathName() const;
  CString GetFileName() const;
  CString GetFileExt() const;
  CString GetFileTitle() const;
  CString GetFolderPath() const;
  BOOL GetReadOnlyPref() const { return (m_ofn.Flags & OFN_READONLY) != 0; }
  // The chosen paths one by one (OFN_ALLOWMULTISELECT).
  POSITION GetStartPosition() const;
  CString GetNextPathName(POSITION& position) const;

  // The filter in the chooser's double-null form.
  const std::u16string& filter() const { return filter_; }

 protected:
  // The chooser's notifications, through the hook the dialog installs.
  virtual void OnInitDone() {}
  virtual void OnFileNameChange() {}
  virtual void OnFolderChange() {}
  virtual void OnTypeChange() {}
  // TRUE refuses the name and keeps the chooser open.
  virtual BOOL OnFileNameOK() { return FALSE; }

 private:
  static std::uintptr_t HookProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

  BOOL open_;
  std::u16string default_ext_;
  std::u16string filter_;
  std::vector<WCHAR> file_;
  std::vector<WCHAR> title_;
  LPOFNHOOKPROC user_hook_ = nullptr;
};

// Picks a folder (SHBrowseForFolderW), starting in `folder`.
class CFolderPickerDialog {
 public:
  explicit CFolderPickerDialog(LPCWSTR folder = nullptr, DWORD flags = 0, CWnd* parent = nullptr);
  virtual ~CFolderPickerDialog() = default;
  std::intptr_t DoModal();
  CString GetPathName() const { return path_; }
  CString GetFolderPath() const { return path_; }

  BROWSEINFOW m_bi{};
  // The chooser's title text.
  CString m_strTitle;

 private:
  static int Callback(HWND dialog, UINT message, LPARAM lparam, LPARAM data);
  CString start_;
  CString path_;
  CWnd* parent_;
};

}  // namespace afx
