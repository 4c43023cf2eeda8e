// Dialogs from DLGTEMPLATE and DLGTEMPLATEEX records (dialog units through
// the dialog font, as Windows converts them), the dialog manager's default
// handling, modal and modeless runs, and message boxes.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/winuser.h"

namespace win {

#pragma pack(push, 2)
struct DLGTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
};
struct DLGITEMTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  SHORT x;
  SHORT y;
  SHORT cx;
  SHORT cy;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(DLGTEMPLATE) == 18);
static_assert(sizeof(DLGITEMTEMPLATE) == 18);

// A name or an ordinal, as templates hold class names, titles and menus.
struct TemplateName {
  bool is_ordinal = false;
  WORD ordinal = 0;
  std::u16string text;
};

struct DialogItemTemplate {
  DWORD help_id = 0;
  DWORD ex_style = 0;
  DWORD style = 0;
  SHORT x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;
  TemplateName window_class;
  TemplateName title;
  std::vector<BYTE> creation_data;
};

struct DialogTemplate {
  bool extended = false;
  DWORD help_id = 0;
  DWORD ex_style = 0;
  DWORD style = 0;
  SHORT x = 0, y = 0, cx = 0, cy = 0;
  TemplateName menu;
  TemplateName window_class;
  std::u16string title;
  bool has_font = false;
  WORD point_size = 0;
  WORD weight = 0;
  BYTE italic = 0;
  BYTE charset = 0;
  std::u16string face;
  std::vector<DialogItemTemplate> items;
};

// False when the record is cut short or malformed.
bool ParseDialogTemplate(const void* data, SIZE_T size, DialogTemplate* out);
// The dialog resource of a module, parsed; false when missing or malformed.
bool LoadDialogTemplate(HINSTANCE module, LPCWSTR name, DialogTemplate* out);

// Ours: the pixel size a template's dialog gets through its font.
void DialogTemplatePixelSize(const DialogTemplate& dialog_template, LONG* width, LONG* height);

// The DLGPROC answers TRUE for a message it handled (its result then in
// DWLP_MSGRESULT), FALSE for the dialog manager's default.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* dialog_template, HWND parent, DLGPROC proc,
                                LPARAM param);
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param);
// Ours: from a parsed template.
HWND CreateDialogFromTemplate(HINSTANCE instance, const DialogTemplate& dialog_template, HWND parent, DLGPROC proc,
                              LPARAM param);
// Modal: the owner is disabled while the dialog runs. -1 when the dialog
// cannot be made.
std::intptr_t DialogBoxIndirectParamW(HINSTANCE instance, const void* dialog_template, HWND owner, DLGPROC proc,
                                      LPARAM param);
std::intptr_t DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, std::intptr_t result);
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
BOOL MapDialogRect(HWND dialog, RECT* rect);
LONG GetDialogBaseUnits();
// The next (previous) visible, enabled WS_TABSTOP control, wrapping;
// controls of child dialogs with WS_EX_CONTROLPARENT or DS_CONTROL count
// as the dialog's own.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// The next (previous) visible, enabled control of the control's group (from
// a WS_GROUP control up to the next one), wrapping within the group.
HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous);

// WM_GETDLGCODE answers.
constexpr LRESULT DLGC_WANTARROWS = 0x0001;
constexpr LRESULT DLGC_WANTTAB = 0x0002;
constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
constexpr LRESULT DLGC_HASSETSEL = 0x0008;
constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
constexpr LRESULT DLGC_WANTCHARS = 0x0080;
constexpr LRESULT DLGC_STATIC = 0x0100;
constexpr LRESULT DLGC_BUTTON = 0x2000;

// Keyboard navigation of a dialog for a message of one of its controls:
// Tab and Shift+Tab move among the tab stops (into a radio group's checked
// button), the arrows within a group (checking auto radio buttons), Enter
// and Escape press the default button and Cancel, unless the control asks
// for the key (WM_GETDLGCODE). Other messages for the dialog's windows are
// dispatched. TRUE when the message was the dialog's. The layer runs the
// same navigation for the keys Qt delivers to a dialog's controls.
BOOL IsDialogMessageW(HWND dialog, MSG* msg);

// Ours: runs a dialog made by CreateDialog* as a modal one (disabling the
// owner) until EndDialog; shown first unless `show` is false (a modal run
// that stays hidden).
std::intptr_t RunModalDialog(HWND dialog, bool show);
// Ours: true once EndDialog was called for the dialog.
bool DialogEnded(HWND dialog, std::intptr_t* result);

constexpr WORD DC_HASDEFID = 0x534B;

// ---- Message boxes ----------------------------------------------------------
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_DEFMASK = 0x00000F00;
constexpr UINT MB_APPLMODAL = 0x00000000;
constexpr UINT MB_SYSTEMMODAL = 0x00001000;
constexpr UINT MB_TASKMODAL = 0x00002000;
constexpr UINT MB_SETFOREGROUND = 0x00010000;
constexpr UINT MB_TOPMOST = 0x00040000;

// A dialog of the dialog class with a text (id 0xFFFF), one button per
// answer (ids IDOK...). From a thread other than the GUI thread it runs
// on the GUI thread while the caller waits. 0 when it cannot be shown.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// Ours: the box on screen that a MessageBoxW call of that thread made (every
// box runs on the GUI thread, whoever called), 0 when there is none.
HWND MessageBoxOfThread(DWORD thread_id);

// The display's alarm sound for a message-box type (MB_ICON*, MB_OK or
// 0xFFFFFFFF; every type rings the same bell). Safe from any thread: the
// GUI thread sounds it, the caller does not wait. FALSE when there is no
// GUI thread to sound it.
BOOL MessageBeep(UINT type);
// Ours: the types of the beeps asked for since the last call, oldest first.
std::vector<UINT> TakeMessageBeepsForTesting();

// Ours, in the manner of a CBT hook: called on the GUI thread once each
// modal dialog (message boxes included) runs its loop, so tests can answer
// it. Returns the previous hook.
using DialogShownHook = void (*)(HWND dialog);
DialogShownHook SetDialogShownHook(DialogShownHook hook);

}  // namespace win
