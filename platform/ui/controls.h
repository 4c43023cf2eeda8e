// The standard controls: their class names, styles, messages and
// notifications, with the Win32 values.
#pragma once

#include "platform/ui/winuser.h"

namespace win {

// Declared inline so that files including this header share one array for each name instead of
// holding a copy each. The text is UTF-16, matching the wide calls below.
inline constexpr char16_t WC_BUTTON[] = u"Button";
inline constexpr char16_t WC_EDIT[] = u"Edit";
inline constexpr char16_t WC_STATIC[] = u"Static";
inline constexpr char16_t WC_LISTBOX[] = u"ListBox";
inline constexpr char16_t WC_COMBOBOX[] = u"ComboBox";
inline constexpr char16_t PROGRESS_CLASS[] = u"msctls_progress32";

// ---- Buttons ------------------------------------------------------------------
constexpr DWORD BS_PUSHBUTTON = 0x0;
// The button kinds up to BS_OWNERDRAW are values of one four-bit field, not flags. BS_AUTOCHECKBOX
// is 0x3, so testing style & BS_DEFPUSHBUTTON would also hit it; mask with BS_TYPEMASK and compare
// for equality.
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_RADIOBUTTON = 0x4;
constexpr DWORD BS_3STATE = 0x5;
constexpr DWORD BS_AUTO3STATE = 0x6;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_USERBUTTON = 0x8;
constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
constexpr DWORD BS_PUSHBOX = 0xA;
constexpr DWORD BS_OWNERDRAW = 0xB;
// Cuts the kind out of a full style. A multiline auto radio button is 0x2009, and 0x2009 & 0xF
// gives 0x9, BS_AUTORADIOBUTTON.
constexpr DWORD BS_TYPEMASK = 0xF;
constexpr DWORD BS_LEFTTEXT = 0x20;
constexpr DWORD BS_ICON = 0x40;
constexpr DWORD BS_BITMAP = 0x80;
constexpr DWORD BS_LEFT = 0x100;
constexpr DWORD BS_RIGHT = 0x200;
// Both horizontal bits together, 0x100 | 0x200. Code must compare style & BS_CENTER with each of
// the three values, since a centered button also passes a plain test for BS_LEFT or BS_RIGHT.
constexpr DWORD BS_CENTER = 0x300;
constexpr DWORD BS_TOP = 0x400;
constexpr DWORD BS_BOTTOM = 0x800;
// Built like BS_CENTER: BS_TOP and BS_BOTTOM both set, so the pair has to be read as one field.
constexpr DWORD BS_VCENTER = 0xC00;
constexpr DWORD BS_PUSHLIKE = 0x1000;
constexpr DWORD BS_MULTILINE = 0x2000;
constexpr DWORD BS_NOTIFY = 0x4000;
constexpr DWORD BS_FLAT = 0x8000;

constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
constexpr UINT BM_SETSTYLE = 0x00F4;
constexpr UINT BM_CLICK = 0x00F5;
constexpr UINT BM_GETIMAGE = 0x00F6;
constexpr UINT BM_SETIMAGE = 0x00F7;

// The first three are check values that exclude each other and are what BM_SETCHECK takes.
// BST_PUSHED and BST_FOCUS are bits that BM_GETSTATE adds on top: a checked button with the focus
// reads 1 | 8 = 9.
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;
constexpr WPARAM BST_INDETERMINATE = 2;
constexpr WPARAM BST_PUSHED = 4;
constexpr WPARAM BST_FOCUS = 8;

// Notification codes travel in the high word of the WM_COMMAND wParam, with the control id in the
// low word. They are unique only within a control class: STN_CLICKED is 0 as well, so the sender
// must be known before a code is read.
constexpr WORD BN_CLICKED = 0;
constexpr WORD BN_DBLCLK = 5;
constexpr WORD BN_SETFOCUS = 6;
constexpr WORD BN_KILLFOCUS = 7;

// Owner draw.
constexpr UINT ODT_MENU = 1;
constexpr UINT ODT_LISTBOX = 2;
constexpr UINT ODT_COMBOBOX = 3;
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODT_STATIC = 5;
// Actions are bits and say why drawing was asked for; the states below are bits too and say how
// the item should look now.
constexpr UINT ODA_DRAWENTIRE = 1;
constexpr UINT ODA_SELECT = 2;
constexpr UINT ODA_FOCUS = 4;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_GRAYED = 0x0002;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_CHECKED = 0x0008;
constexpr UINT ODS_FOCUS = 0x0010;
constexpr UINT ODS_DEFAULT = 0x0020;
constexpr UINT ODS_HOTLIGHT = 0x0040;
constexpr UINT ODS_NOFOCUSRECT = 0x0200;

// Stays inside the process.
struct DRAWITEMSTRUCT {
  // One of the ODT_ values; it decides how the other fields are read. For a menu, hwndItem carries
  // the menu's handle and not a window.
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  // As wide as a pointer, so an item's data can hold an address without being cut.
  std::uintptr_t itemData;
};

// ---- Edit ---------------------------------------------------------------------
constexpr DWORD ES_LEFT = 0x0000;
// Alignment uses the two lowest bits. ES_LEFT is 0 and so can't be found with a bit test; it is
// what remains when neither ES_CENTER nor ES_RIGHT is set.
constexpr DWORD ES_CENTER = 0x0001;
constexpr DWORD ES_RIGHT = 0x0002;
constexpr DWORD ES_MULTILINE = 0x0004;
constexpr DWORD ES_UPPERCASE = 0x0008;
constexpr DWORD ES_LOWERCASE = 0x0010;
constexpr DWORD ES_PASSWORD = 0x0020;
constexpr DWORD ES_AUTOVSCROLL = 0x0040;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD ES_NOHIDESEL = 0x0100;
constexpr DWORD ES_OEMCONVERT = 0x0400;
constexpr DWORD ES_READONLY = 0x0800;
constexpr DWORD ES_WANTRETURN = 0x1000;
constexpr DWORD ES_NUMBER = 0x2000;

constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_GETMODIFY = 0x00B8;
constexpr UINT EM_SETMODIFY = 0x00B9;
constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_LINEINDEX = 0x00BB;
constexpr UINT EM_LINELENGTH = 0x00C1;
constexpr UINT EM_GETLINE = 0x00C4;
constexpr UINT EM_LINEFROMCHAR = 0x00C9;
constexpr UINT EM_REPLACESEL = 0x00C2;
constexpr UINT EM_LIMITTEXT = 0x00C5;
// A second name for the same number. A switch can have a case for one of the two only, as two
// equal case labels don't compile.
constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
constexpr UINT EM_SETPASSWORDCHAR = 0x00CC;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETPASSWORDCHAR = 0x00D2;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;

// Edit codes start at 0x0100, clear of the small codes that buttons, list boxes and combo boxes
// use.
constexpr WORD EN_SETFOCUS = 0x0100;
constexpr WORD EN_KILLFOCUS = 0x0200;
constexpr WORD EN_CHANGE = 0x0300;
constexpr WORD EN_UPDATE = 0x0400;
constexpr WORD EN_MAXTEXT = 0x0501;

// The password character of ES_PASSWORD edits (common controls 6).
constexpr WCHAR kDefaultPasswordChar = 0x25CF;
// The default text limit of an edit.
constexpr int kDefaultEditLimit = 30000;

// ---- Static -------------------------------------------------------------------
constexpr DWORD SS_LEFT = 0x00;
// Like the button kinds, the values up to SS_ETCHEDFRAME are numbers in one field. SS_ICON is
// 0x03, which has the bits of both SS_CENTER and SS_RIGHT.
constexpr DWORD SS_CENTER = 0x01;
constexpr DWORD SS_RIGHT = 0x02;
constexpr DWORD SS_ICON = 0x03;
constexpr DWORD SS_BLACKRECT = 0x04;
constexpr DWORD SS_GRAYRECT = 0x05;
constexpr DWORD SS_WHITERECT = 0x06;
constexpr DWORD SS_BLACKFRAME = 0x07;
constexpr DWORD SS_GRAYFRAME = 0x08;
constexpr DWORD SS_WHITEFRAME = 0x09;
constexpr DWORD SS_SIMPLE = 0x0B;
constexpr DWORD SS_LEFTNOWORDWRAP = 0x0C;
constexpr DWORD SS_OWNERDRAW = 0x0D;
constexpr DWORD SS_BITMAP = 0x0E;
constexpr DWORD SS_ETCHEDHORZ = 0x10;
constexpr DWORD SS_ETCHEDVERT = 0x11;
constexpr DWORD SS_ETCHEDFRAME = 0x12;
// Five bits here against four for buttons, because the etched kinds start at 0x10. A sunken
// SS_ETCHEDHORZ is 0x1010, and masking gives back 0x10; BS_TYPEMASK would turn it into 0, SS_LEFT.
constexpr DWORD SS_TYPEMASK = 0x1F;
constexpr DWORD SS_NOPREFIX = 0x80;
constexpr DWORD SS_NOTIFY = 0x100;
constexpr DWORD SS_CENTERIMAGE = 0x200;
constexpr DWORD SS_RIGHTJUST = 0x400;
constexpr DWORD SS_SUNKEN = 0x1000;
constexpr DWORD SS_ENDELLIPSIS = 0x4000;
constexpr DWORD SS_PATHELLIPSIS = 0x8000;

constexpr UINT STM_SETICON = 0x0170;
constexpr UINT STM_GETICON = 0x0171;
constexpr UINT STM_SETIMAGE = 0x0172;
constexpr UINT STM_GETIMAGE = 0x0173;
// Static controls send these only when created with SS_NOTIFY.
constexpr WORD STN_CLICKED = 0;
constexpr WORD STN_DBLCLK = 1;

// ---- List box -------------------------------------------------------------------
constexpr DWORD LBS_NOTIFY = 0x0001;
// Sorting applies to LB_ADDSTRING; LB_INSERTSTRING puts the item at the index given, whatever the
// order.
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_MULTIPLESEL = 0x0008;
constexpr DWORD LBS_HASSTRINGS = 0x0040;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr DWORD LBS_EXTENDEDSEL = 0x0800;

constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETSEL = 0x0185;
// For single-selection lists. Lists with LBS_MULTIPLESEL or LBS_EXTENDEDSEL change their selection
// through LB_SETSEL.
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETSEL = 0x0187;
constexpr UINT LB_GETCURSEL = 0x0188;
// The message carries no buffer size, so the caller must first ask LB_GETTEXTLEN and leave room
// for one more character, the terminator.
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETTOPINDEX = 0x018E;
constexpr UINT LB_GETSELCOUNT = 0x0190;
constexpr UINT LB_GETSELITEMS = 0x0191;
constexpr UINT LB_SETTOPINDEX = 0x0197;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;
constexpr UINT LB_SELECTSTRING = 0x018C;
constexpr UINT LB_FINDSTRING = 0x018F;
// Signed, so compare the LRESULT before storing it in an unsigned type. An item whose data is -1
// can't be told from an error by the value of LB_GETITEMDATA alone.
constexpr LRESULT LB_ERR = -1;
constexpr WORD LBN_SELCHANGE = 1;
constexpr WORD LBN_DBLCLK = 2;

// ---- Combo box -------------------------------------------------------------------
constexpr DWORD CBS_SIMPLE = 0x0001;
// The kind is a two-bit value: CBS_DROPDOWNLIST (3) contains the bits of CBS_SIMPLE (1) and
// CBS_DROPDOWN (2). Mask with 3 and compare.
constexpr DWORD CBS_DROPDOWN = 0x0002;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
constexpr DWORD CBS_SORT = 0x0100;
constexpr DWORD CBS_HASSTRINGS = 0x0200;

constexpr UINT CB_LIMITTEXT = 0x0141;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
// Has the same buffer rule as LB_GETTEXT: take the size from CB_GETLBTEXTLEN plus the terminator.
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SELECTSTRING = 0x014D;
constexpr UINT CB_FINDSTRING = 0x014C;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_SHOWDROPDOWN = 0x014F;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_ERR = -1;
constexpr WORD CBN_SELCHANGE = 1;
constexpr WORD CBN_DBLCLK = 2;
constexpr WORD CBN_SETFOCUS = 3;
constexpr WORD CBN_KILLFOCUS = 4;
constexpr WORD CBN_EDITCHANGE = 5;
constexpr WORD CBN_DROPDOWN = 7;
constexpr WORD CBN_CLOSEUP = 8;

// ---- Progress bar -------------------------------------------------------------------
constexpr UINT PBM_SETRANGE = WM_USER + 1;
// Messages from WM_USER up belong to the window class, so the same number sent to a control of
// another class means something else.
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
// Takes the low end in wParam and the high end in lParam as full integers, where PBM_SETRANGE
// packs both into lParam as 16-bit words.
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr DWORD PBS_SMOOTH = 0x01;
// Receives both ends of the range from PBM_GETRANGE, when its address is passed in lParam.
struct PBRANGE {
  int iLow;
  int iHigh;
};

// ---- Dialog helpers over the controls ---------------------------------------------
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
// Checks one button and clears the others whose ids lie from first to last, both included, so the
// ids of a group should be consecutive.
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// The capacity counts characters, including the terminator; longer text is cut to fit.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int capacity);
// The flag decides how the bits are written: 0xFFFFFFFF becomes "-1" when signed and "4294967295"
// when not.
BOOL SetDlgItemInt(HWND dialog, int id, UINT value, BOOL is_signed);
// A result of 0 may be a real zero or a failure, and only translated tells them apart. A signed
// read still comes back as UINT, so "-5" arrives as 4294967291 and must be cast to int.
UINT GetDlgItemInt(HWND dialog, int id, BOOL* translated, BOOL is_signed);

}  // namespace win
