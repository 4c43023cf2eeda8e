// The class library over the window layer: the application object, CWnd
// with its handle map and message dispatch by number, CDialog (modal,
// modeless and a hidden modal run) from dialog resources, and data exchange
// between dialog controls and members.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/accelerators.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"

namespace afx {

using namespace win;

class CDataExchange;

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = 0;
  HWND GetSafeHwnd() const { return this ? m_hWnd : 0; }
  operator HWND() const { return m_hWnd; }

  // The object attached to a window; null for windows without one.
  static CWnd* FromHandlePermanent(HWND hwnd);
  // As FromHandlePermanent, else a per-thread temporary wrapper that lives
  // as long as the window.
  static CWnd* FromHandle(HWND hwnd);

  BOOL Attach(HWND hwnd);
  HWND Detach();
  // Takes over the window's procedure; unhandled messages go to the old one.
  BOOL SubclassWindow(HWND hwnd);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  // Called once the window is attached by SubclassWindow.
  virtual void PreSubclassWindow() {}
  HWND UnsubclassWindow();

  virtual BOOL CreateEx(DWORD ex_style, LPCWSTR class_name, LPCWSTR window_name, DWORD style, const RECT& rect,
                        CWnd* parent, UINT id, LPVOID param = nullptr);
  virtual BOOL Create(LPCWSTR class_name, LPCWSTR window_name, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  virtual BOOL DestroyWindow();

  LRESULT SendMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) const;

  void SetWindowText(const std::u16string& text);
  std::u16string GetWindowText() const;
  CWnd* GetDlgItem(int id) const;
  int GetDlgCtrlID() const;
  CWnd* GetParent() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int command);
  void ShowScrollBar(UINT bar, BOOL show = TRUE);
  BOOL IsWindowVisible() const;
  BOOL IsZoomed() const { return win::IsZoomed(m_hWnd); }
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
  UINT_PTR SetTimer(UINT_PTR id, UINT milliseconds, TIMERPROC proc = nullptr);
  BOOL KillTimer(UINT_PTR id);
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(const RECT& rect, BOOL repaint = TRUE);
  void GetClientRect(RECT* rect) const;
  void GetWindowRect(RECT* rect) const;
  CWnd* SetFocus();
  void Invalidate(BOOL erase = TRUE);
  void UpdateWindow();
  void SetFont(HFONT font, BOOL redraw = TRUE);
  HFONT GetFont() const;
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void SetDlgItemText(int id, const std::u16string& text);
  std::u16string GetDlgItemText(int id) const;

  // Data exchange: DoDataExchange between controls and members; FALSE
  // when a value failed validation (the control then has the focus).
  BOOL UpdateData(BOOL save_and_validate = TRUE);
  virtual void DoDataExchange(CDataExchange* dx);

  // ---- Dispatch ---------------------------------------------------------
  // Key messages (WM_KEYDOWN, WM_SYSKEYDOWN, WM_CHAR, WM_SYSCHAR) before
  // they reach their window, for this window and every one inside it (an
  // accelerator table is translated here); TRUE eats the message.
  virtual BOOL PreTranslateMessage(MSG* msg);
  // PreTranslateMessage of the windows from msg->hwnd up through their
  // parents, stopping after `stop`; TRUE when one took the message.
  static BOOL WalkPreTranslateTree(HWND stop, MSG* msg);
  // Every message of the window comes here first.
  virtual LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  // The handlers and virtuals below; TRUE with *result when handled.
  virtual BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // The window's original procedure.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wparam, LPARAM lparam);
  virtual BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  virtual BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result);
  // A notification, command, draw or colour message for this control that
  // its parent received (message reflection); TRUE when taken.
  virtual BOOL OnChildNotify(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // The default passes the timer on to the window's own procedure, so a
  // subclassed control keeps its timers.
  virtual void OnTimer(UINT_PTR id);
  virtual void OnDestroy() {}
  // After the window is gone; the object may delete itself here.
  virtual void PostNcDestroy() {}

  // Message maps as tables: handlers by message number, by command id and
  // notification code, by control id and WM_NOTIFY code, and reflected
  // notifications of this control itself.
  using MessageHandler = std::function<LRESULT(WPARAM wparam, LPARAM lparam)>;
  using CommandHandler = std::function<void()>;
  using NotifyHandler = std::function<void(NMHDR* header, LRESULT* result)>;
  void MapMessage(UINT message, MessageHandler handler);
  void MapCommand(UINT id, WORD code, CommandHandler handler);
  void MapCommandRange(UINT first, UINT last, WORD code, std::function<void(UINT id)> handler);
  void MapNotify(UINT id, UINT code, NotifyHandler handler);
  // A handler returning TRUE keeps the parent from seeing the notification.
  void MapReflectedNotify(UINT code, std::function<BOOL(NMHDR* header, LRESULT* result)> handler);
  void MapReflectedCommand(WORD code, std::function<BOOL()> handler);

 protected:
  WNDPROC m_pfnSuper = nullptr;

 private:
  friend LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  friend void AttachOnCreate(HWND hwnd, void* context);
  LRESULT Dispatch(UINT message, WPARAM wparam, LPARAM lparam);
  bool ReflectToChild(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  bool timer_passed_on_ = false;  // set by the default OnTimer

  struct CommandEntry {
    UINT first;
    UINT last;
    WORD code;
    std::function<void(UINT)> handler;
  };
  struct NotifyEntry {
    UINT id;
    UINT code;
    NotifyHandler handler;
  };
  std::map<UINT, MessageHandler> messages_;
  std::vector<CommandEntry> commands_;
  std::vector<NotifyEntry> notifies_;
  std::map<UINT, std::function<BOOL(NMHDR*, LRESULT*)>> reflected_notifies_;
  std::map<WORD, std::function<BOOL()>> reflected_commands_;
  bool temporary_ = false;
};

LRESULT AfxWndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
// A WindowCreateHook that subclasses the new window for the CWnd passed.
void AttachOnCreate(HWND hwnd, void* context);

// ---- Data exchange -----------------------------------------------------------

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL save_and_validate) : m_bSaveAndValidate(save_and_validate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  // The control of that id (remembered for Fail); 0 when missing.
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Ends the exchange as failed: the last control prepared gets the focus
  // (an edit's text selected) and UpdateData returns FALSE.
  [[noreturn]] void Fail();

  int m_idLastControl = 0;
  BOOL m_bEditLastControl = FALSE;
};

void DDX_Check(CDataExchange* dx, int id, int& value);
// `id` is the first radio button of its group (WS_GROUP); the value is the
// index of the checked one among the group's radio buttons, -1 for none.
void DDX_Radio(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, std::u16string& value);
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDV_MaxChars(CDataExchange* dx, const std::u16string& value, int count);
void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum);

// ---- Dialogs -------------------------------------------------------------------

class CDialog : public CWnd {
 public:
  CDialog() = default;
  explicit CDialog(UINT template_id, CWnd* parent = nullptr);
  CDialog(LPCWSTR template_name, CWnd* parent = nullptr);

  // From the resource-module chain (newest first), else the resource
  // instance, else the program. IDOK, IDCANCEL, the EndDialog value, or -1
  // when the dialog cannot be made.
  virtual std::intptr_t DoModal();
  // A modal run that leaves the dialog hidden (a main dialog that lives in
  // the tray); it ends with EndDialog like any other.
  std::intptr_t DoModalHidden();
  // Modeless.
  virtual BOOL Create(UINT template_id, CWnd* parent = nullptr);
  BOOL CreateIndirect(const DialogTemplate& dialog_template, CWnd* parent = nullptr);
  void EndDialog(int result);

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();

  // Ours: the template to use instead of a resource.
  void SetTemplate(const DialogTemplate& dialog_template);

  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;

  UINT m_nIDHelp = 0;
  LPCWSTR m_lpszTemplateName = nullptr;
  CWnd* m_pParentWnd = nullptr;

 protected:
  // Makes the window from the template (hidden); FALSE when it cannot.
  BOOL CreateFromTemplate(CWnd* parent);
  bool LoadTemplate(DialogTemplate* out, HINSTANCE* instance) const;

 private:
  friend class CPropertySheet;
  std::intptr_t RunModal(bool show);
  bool has_template_ = false;
  DialogTemplate template_;
  bool modal_ = false;
};

// ---- The application -------------------------------------------------------------

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  virtual BOOL InitInstance() { return TRUE; }
  // Runs the GUI thread's loop until WM_QUIT; its exit code.
  virtual int Run();
  virtual int ExitInstance() { return exit_code_; }

  CWnd* m_pMainWnd = nullptr;
  HINSTANCE m_hInstance = 0;
  // Ours: a table translated against the main window after the windows'
  // own PreTranslateMessage steps (0: none).
  HACCEL m_hAccelTable = 0;
  // The windows' steps from the message's window up to the main window,
  // then the main window's own (for keys of other top-level windows),
  // then m_hAccelTable.
  virtual BOOL PreTranslateMessage(MSG* msg);

  // Ours: makes Qt's application (offscreen when asked through
  // QT_QPA_PLATFORM), starts the window layer, then InitInstance, Run and
  // ExitInstance as a program's main would.
  int RunApplication(int argc, char** argv);

 private:
  int exit_code_ = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
// The current deliverable's handles (platform/module_state.h): the
// instance defaults to the deliverable's own module, the resource handle to
// the resource instance and then the instance.
HINSTANCE AfxGetInstanceHandle();
void AfxSetInstanceHandle(HINSTANCE module);
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT help_id = 0);
int AfxMessageBox(UINT string_id, UINT type = MB_OK, UINT help_id = UINT(-1));

// Ours: Qt's application object and the window layer for programs and tests
// that do not run a CWinApp; safe to call more than once.
void EnsureUiApplication();
// Ours: routes the layer's key messages through AfxGetApp()->PreTranslateMessage
// (or the windows' steps when there is no application object).
void InstallKeyMessageFilter();

}  // namespace afx

// ---- Property sheets ---------------------------------------------------------------

namespace afx {

constexpr int ID_APPLY_NOW = 0x3021;
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;
constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
constexpr DWORD PSWIZB_DISABLEDFINISH = 0x8;
constexpr DWORD PSH_WIZARD = 0x20;
constexpr DWORD PSH_NOAPPLYNOW = 0x80;
constexpr DWORD PSH_HASHELP = 0x200;
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_OK = 3;
constexpr int PSBTN_APPLYNOW = 4;
constexpr int PSBTN_CANCEL = 5;

class CPropertySheet;

// A page: a child dialog of its sheet, made when it is first shown.
class CPropertyPage : public CDialog {
 public:
  explicit CPropertyPage(UINT template_id, UINT caption_id = 0);

  // FALSE: the page is skipped (a wizard moves on in the same direction).
  virtual BOOL OnSetActive() { return TRUE; }
  // FALSE vetoes leaving the page; by default the page's data exchange.
  virtual BOOL OnKillActive() { return UpdateData(TRUE); }
  // OK and Apply of the sheet, for every page that was made.
  virtual BOOL OnApply();
  void OnOK() override {}
  void OnCancel() override {}
  virtual void OnReset() {}
  virtual BOOL OnQueryCancel() { return TRUE; }
  // 0: the next (previous) page; -1: stay; a template id: that page.
  virtual LRESULT OnWizardNext() { return 0; }
  virtual LRESULT OnWizardBack() { return 0; }
  // FALSE keeps the wizard open.
  virtual BOOL OnWizardFinish() { return TRUE; }
  void SetModified(BOOL changed = TRUE);

  UINT template_id() const { return template_id_; }
  std::u16string caption() const;
  CPropertySheet* sheet() const { return sheet_; }

 private:
  friend class CPropertySheet;
  UINT template_id_;
  UINT caption_id_;
  CPropertySheet* sheet_ = nullptr;
  bool modified_ = false;
};

class CPropertySheet : public CWnd {
 public:
  explicit CPropertySheet(const std::u16string& caption = u"", CWnd* parent = nullptr, UINT select_page = 0);
  ~CPropertySheet() override;

  void AddPage(CPropertyPage* page);
  void RemovePage(int index);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int index) const;
  CPropertyPage* GetActivePage() const;
  int GetActiveIndex() const { return active_; }
  int GetPageIndex(const CPropertyPage* page) const;
  // With a page's leave and enter checks (a refused leave keeps the page).
  BOOL SetActivePage(int index);
  BOOL SetActivePage(CPropertyPage* page);
  void SetWizardMode() { m_psh_dwFlags |= PSH_WIZARD; }
  bool IsWizard() const { return (m_psh_dwFlags & PSH_WIZARD) != 0; }
  void SetWizardButtons(DWORD flags);
  void SetTitle(const std::u16string& title);
  BOOL PressButton(int button);
  void EndDialog(int result);

  // Modal: IDOK, IDCANCEL, or ID_WIZFINISH for a finished wizard; -1 when
  // the sheet cannot be made.
  virtual std::intptr_t DoModal();
  // Modeless, or embedded in another window with WS_CHILD.
  virtual BOOL Create(CWnd* parent = nullptr, DWORD style = DWORD(-1), DWORD ex_style = 0);

  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;

  DWORD m_psh_dwFlags = 0;
  CWnd* m_pParentWnd = nullptr;

 private:
  BOOL Build(HWND parent, DWORD style, DWORD ex_style);
  bool MakePage(int index);
  // Activates `index`, or the next page in `direction` that accepts;
  // false when none does.
  bool Activate(int index, int direction);
  bool LeaveActive();
  void Finish(int result);
  void LayoutButtons();

  std::u16string caption_;
  std::vector<CPropertyPage*> pages_;
  int active_ = -1;
  UINT start_page_ = 0;
  HWND tab_ = 0;
  RECT page_rect_{0, 0, 0, 0};
  DWORD wizard_buttons_ = PSWIZB_BACK | PSWIZB_NEXT;
  bool ended_ = false;
  bool modal_ = false;
  int result_ = 0;
};

}  // namespace afx

// ---- The hourglass during long work (cursors.cpp) ----------------------------------
namespace afx {

// Shows the wait cursor over the program's windows for the scope's life;
// scopes nest.
class CWaitCursor {
 public:
  CWaitCursor() { win::BeginWaitCursor(); }
  ~CWaitCursor() { win::EndWaitCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
  // Shows it again after something (a message box) changed the cursor.
  void Restore() { win::SetCursor(win::LoadCursorW(0, win::IDC_WAIT)); }
};

}  // namespace afx
