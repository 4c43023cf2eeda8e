// The common controls beyond the standard ones: their classes, messages
// and notifications, with the Win32 values.
#pragma once

#include "platform/ui/controls.h"

namespace win {

inline constexpr char16_t WC_TABCONTROL[] = u"SysTabControl32";

// WM_NOTIFY codes are negative numbers kept in the UINT code field.
constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);

// The numbers are the Win32 ones and mean something only to a tab control. Messages of other
// classes reuse ranges, so the window a message goes to decides how it is read.
constexpr UINT TCM_GETITEMCOUNT = 0x1304;
constexpr UINT TCM_DELETEITEM = 0x1308;
constexpr UINT TCM_DELETEALLITEMS = 0x1309;
constexpr UINT TCM_GETCURSEL = 0x130B;
constexpr UINT TCM_SETCURSEL = 0x130C;
constexpr UINT TCM_ADJUSTRECT = 0x1328;
// lParam MAKELPARAM(width, height); the previous size comes back. The
// width binds only with TCS_FIXEDWIDTH.
constexpr UINT TCM_SETITEMSIZE = 0x1329;
constexpr DWORD TCS_FIXEDWIDTH = 0x0400;
constexpr UINT TCM_GETITEMW = 0x133C;
constexpr UINT TCM_SETITEMW = 0x133D;
constexpr UINT TCM_INSERTITEMW = 0x133E;

// The bits differ from family to family: 0x0008 is the lParam bit here, but in LVIF_* and TVIF_*
// it is the state bit and lParam is 0x0004. A mask must be built from the flags of its own
// control.
constexpr UINT TCIF_TEXT = 0x0001;
constexpr UINT TCIF_IMAGE = 0x0002;
constexpr UINT TCIF_PARAM = 0x0008;

// Travels by address in the lParam of the item messages. mask says which fields count, so a field
// filled without its bit is ignored. For a read, pszText is the caller's buffer and cchTextMax its
// capacity in characters.
struct TCITEMW {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
};

}  // namespace win

namespace win {

inline constexpr char16_t TRACKBAR_CLASS[] = u"msctls_trackbar32";
inline constexpr char16_t UPDOWN_CLASS[] = u"msctls_updown32";

// Trackbar (slider).
constexpr DWORD TBS_VERT = 0x0002;
// Messages from WM_USER up belong to the window class: WM_USER + 1 is TBM_GETRANGEMIN to a
// trackbar and TTM_ACTIVATE to a tooltip. Sent to the wrong window, the number is taken for
// another request.
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;
// Carries both ends in one lParam, minimum in the low word and maximum in the high word, so they
// are limited to 16 bits. TBM_SETRANGEMIN and TBM_SETRANGEMAX take one end each as a whole lParam.
constexpr UINT TBM_SETRANGE = WM_USER + 6;
constexpr UINT TBM_SETRANGEMIN = WM_USER + 7;
constexpr UINT TBM_SETRANGEMAX = WM_USER + 8;
constexpr UINT TBM_SETTICFREQ = WM_USER + 20;
constexpr UINT TBM_SETPAGESIZE = WM_USER + 21;
constexpr UINT TBM_SETLINESIZE = WM_USER + 23;
// Trackbar codes arrive in the low word of wParam of WM_HSCROLL or WM_VSCROLL, not as WM_NOTIFY
// codes.
constexpr WORD TB_THUMBPOSITION = 4;
constexpr WORD TB_THUMBTRACK = 5;
constexpr WORD TB_ENDTRACK = 8;

// Up-down with a buddy.
constexpr DWORD UDS_WRAP = 0x0001;
constexpr DWORD UDS_SETBUDDYINT = 0x0002;
constexpr DWORD UDS_ALIGNRIGHT = 0x0004;
constexpr DWORD UDS_ALIGNLEFT = 0x0008;
constexpr DWORD UDS_AUTOBUDDY = 0x0010;
constexpr DWORD UDS_ARROWKEYS = 0x0020;
constexpr DWORD UDS_HORZ = 0x0040;
constexpr DWORD UDS_NOTHOUSANDS = 0x0080;
// The 16-bit form packs the upper limit in the low word and the lower limit in the high word, the
// reverse of TBM_SETRANGE. UDM_SETRANGE32 takes the lower limit in wParam and the upper in lParam.
constexpr UINT UDM_SETRANGE = WM_USER + 101;
constexpr UINT UDM_GETRANGE = WM_USER + 102;
constexpr UINT UDM_SETPOS = WM_USER + 103;
constexpr UINT UDM_GETPOS = WM_USER + 104;
constexpr UINT UDM_SETBUDDY = WM_USER + 105;
constexpr UINT UDM_GETBUDDY = WM_USER + 106;
constexpr UINT UDM_SETRANGE32 = WM_USER + 111;
constexpr UINT UDM_GETRANGE32 = WM_USER + 112;
constexpr UINT UDM_SETPOS32 = WM_USER + 113;
constexpr UINT UDM_GETPOS32 = WM_USER + 114;
// Comes before the position changes, so the parent can still alter the step or refuse it with a
// nonzero answer.
constexpr UINT UDN_DELTAPOS = static_cast<UINT>(-722);
// These equal TB_THUMBPOSITION and TB_ENDTRACK (4 and 8). A scroll handler that serves both an
// up-down and a trackbar must tell them apart by the control handle in lParam, not by the code.
constexpr WORD SB_THUMBPOSITION = 4;
constexpr WORD SB_ENDSCROLL = 8;

// hdr comes first, as in the other notification structures, so that the lParam of WM_NOTIFY can be
// read as an NMHDR until the code tells the real type. iPos is the position before the step and
// iDelta the proposed change, which the handler may rewrite.
struct NMUPDOWN {
  NMHDR hdr;
  int iPos;
  int iDelta;
};

// The arrows of an up-down, as the user presses them (also for tests):
// +1 is the up (or right) arrow.
void PressUpDownArrow(HWND updown, int direction);

}  // namespace win

namespace win {

inline constexpr char16_t WC_LISTVIEW[] = u"SysListView32";

// LVS_ICON is zero, so testing a style with & LVS_ICON gives zero for every list. The icon view
// has to be recognised by the absence of the other view bits.
constexpr DWORD LVS_ICON = 0x0000;
constexpr DWORD LVS_REPORT = 0x0001;
constexpr DWORD LVS_SINGLESEL = 0x0004;
constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
constexpr DWORD LVS_OWNERDRAWFIXED = 0x0400;
constexpr DWORD LVS_OWNERDATA = 0x1000;
constexpr DWORD LVS_NOCOLUMNHEADER = 0x4000;
constexpr DWORD LVS_NOSORTHEADER = 0x8000;
// Extended list styles live in a word of their own, set with LVM_SETEXTENDEDLISTVIEWSTYLE. They
// overlap the window styles: 0x0004 is LVS_EX_CHECKBOXES here but LVS_SINGLESEL in the window
// style, and the compiler does not catch a mix-up.
constexpr DWORD LVS_EX_CHECKBOXES = 0x0004;
constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020;
constexpr DWORD LVS_EX_LABELTIP = 0x4000;

constexpr UINT LVM_SETBKCOLOR = 0x1001;
constexpr UINT LVM_GETITEMCOUNT = 0x1004;
constexpr UINT LVM_DELETEITEM = 0x1008;
constexpr UINT LVM_DELETEALLITEMS = 0x1009;
constexpr UINT LVM_GETNEXTITEM = 0x100C;
constexpr UINT LVM_ENSUREVISIBLE = 0x1013;
constexpr UINT LVM_REDRAWITEMS = 0x1015;
constexpr UINT LVM_GETHEADER = 0x101F;
constexpr UINT LVM_DELETECOLUMN = 0x101C;
constexpr UINT LVM_GETCOLUMNWIDTH = 0x101D;
constexpr UINT LVM_SETCOLUMNWIDTH = 0x101E;
// Negative widths are requests, not sizes: the first fits the column to its items, the second
// takes the header text into account too.
constexpr int LVSCW_AUTOSIZE = -1;
constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;
constexpr UINT LVM_SETTEXTCOLOR = 0x1024;
constexpr UINT LVM_SETTEXTBKCOLOR = 0x1026;
constexpr UINT LVM_GETTOPINDEX = 0x1027;
constexpr UINT LVM_SETITEMSTATE = 0x102B;
constexpr UINT LVM_GETITEMSTATE = 0x102C;
constexpr UINT LVM_SETITEMCOUNT = 0x102F;
constexpr UINT LVM_GETSELECTEDCOUNT = 0x1032;
// wParam is the mask of the styles to change and lParam their new values. A mask of 0 replaces the
// whole set, so setting one style that way clears the others.
constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = 0x1036;
constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = 0x1037;
constexpr UINT LVM_GETITEMW = 0x104B;
constexpr UINT LVM_SETITEMW = 0x104C;
constexpr UINT LVM_INSERTITEMW = 0x104D;
constexpr UINT LVM_GETCOLUMNW = 0x105F;
constexpr UINT LVM_INSERTCOLUMNW = 0x1061;
constexpr UINT LVM_GETITEMTEXTW = 0x1073;
constexpr UINT LVM_SETITEMTEXTW = 0x1074;

constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;
constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;
constexpr UINT LVIS_CUT = 0x0004;
constexpr UINT LVIS_DROPHILITED = 0x0008;
constexpr UINT LVIS_OVERLAYMASK = 0x0F00;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
// Puts a one-based state image index in bits 12 to 15, where 0 means no state image: 2 becomes
// 0x2000. The field holds 0 to 15; 16 gives 0x10000, outside LVIS_STATEIMAGEMASK.
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }
// Puts an overlay index in bits 8 to 11: 3 becomes 0x0300. The index must stay below 16, since 16
// gives 0x1000, which reads as state image 1.
constexpr UINT INDEXTOOVERLAYMASK(UINT i) { return i << 8; }
constexpr UINT LVNI_ALL = 0x0000;
constexpr UINT LVNI_FOCUSED = 0x0001;
constexpr UINT LVNI_SELECTED = 0x0002;
constexpr UINT LVCF_FMT = 0x0001;
constexpr UINT LVCF_WIDTH = 0x0002;
constexpr UINT LVCF_TEXT = 0x0004;
constexpr UINT LVCF_SUBITEM = 0x0008;
constexpr int LVCFMT_LEFT = 0;
constexpr int LVCFMT_RIGHT = 1;
constexpr int LVCFMT_CENTER = 2;
constexpr WPARAM LVSICF_NOINVALIDATEALL = 1;
constexpr WPARAM LVSICF_NOSCROLL = 2;

// The cast makes -2 into 0xFFFFFFFE, so compare hdr.code with these constants and not with a plain
// negative number. NM_* codes are shared by several controls, so a parent also has to check which
// control sent them.
constexpr UINT NM_CLICK = static_cast<UINT>(-2);
constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
// Sent before the change, and a TRUE answer refuses it; LVN_ITEMCHANGED follows a change that was
// made.
constexpr UINT LVN_ITEMCHANGING = static_cast<UINT>(-100);
constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
constexpr UINT LVN_INSERTITEM = static_cast<UINT>(-102);
constexpr UINT LVN_DELETEITEM = static_cast<UINT>(-103);
constexpr UINT LVN_DELETEALLITEMS = static_cast<UINT>(-104);
constexpr UINT LVN_KEYDOWN = static_cast<UINT>(-155);
constexpr UINT LVN_GETDISPINFOW = static_cast<UINT>(-177);

// state counts only for the bits set in stateMask, which lets a caller change the selection
// without touching the focus or the check box. iSubItem 0 is the item itself; higher numbers are
// the further report columns.
struct LVITEMW {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
struct LVCOLUMNW {
  UINT mask;
  int fmt;
  int cx;
  LPWSTR pszText;
  int cchTextMax;
  int iSubItem;
};
// uChanged holds LVIF_* bits. To see an item become selected, check for LVIF_STATE and then that
// LVIS_SELECTED is in uNewState and not in uOldState; looking at uNewState alone also reacts to
// focus changes of a selected item.
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
// A question and its answer in one block: item.mask says what the list wants, and the handler
// fills those fields of item in place.
struct NMLVDISPINFOW {
  NMHDR hdr;
  LVITEMW item;
};
#pragma pack(push, 1)
// Packed to one byte so that flags follows wVKey directly. With a 24-byte NMHDR, flags sits at
// offset 26, where normal alignment would move it to 28. It is therefore misaligned, so read it
// through the structure and not through a UINT pointer.
struct NMLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
#pragma pack(pop)

}  // namespace win

namespace win {

// Custom draw (NM_CUSTOMDRAW), asked of the parent while a list paints.
constexpr UINT NM_CUSTOMDRAW = static_cast<UINT>(-12);
// A stage is a combination of bits: an item before painting is 0x00010001, and with CDDS_SUBITEM
// added 0x00030001. Compare the whole value, because a test for CDDS_PREPAINT alone matches all
// three levels.
constexpr DWORD CDDS_PREPAINT = 0x00000001;
constexpr DWORD CDDS_POSTPAINT = 0x00000002;
constexpr DWORD CDDS_ITEM = 0x00010000;
constexpr DWORD CDDS_ITEMPREPAINT = CDDS_ITEM | CDDS_PREPAINT;
constexpr DWORD CDDS_ITEMPOSTPAINT = CDDS_ITEM | CDDS_POSTPAINT;
constexpr DWORD CDDS_SUBITEM = 0x00020000;
constexpr LRESULT CDRF_DODEFAULT = 0x00;
constexpr LRESULT CDRF_NEWFONT = 0x02;
constexpr LRESULT CDRF_SKIPDEFAULT = 0x04;
constexpr LRESULT CDRF_NOTIFYPOSTPAINT = 0x10;
constexpr LRESULT CDRF_NOTIFYITEMDRAW = 0x20;
// Has the same value as CDRF_NOTIFYITEMDRAW; the stage it is returned from gives it its meaning.
// From CDDS_PREPAINT it asks for item stages, from CDDS_ITEMPREPAINT for sub-item stages.
constexpr LRESULT CDRF_NOTIFYSUBITEMDRAW = 0x20;
constexpr UINT CDIS_SELECTED = 0x0001;
constexpr UINT CDIS_FOCUS = 0x0010;
// A real colour leaves the top byte zero, so this value cannot be mistaken for one.
constexpr COLORREF CLR_DEFAULT = 0xFF000000u;
constexpr UINT ODT_LISTVIEW = 102;

// dwItemSpec depends on the control: an item index for a list, an item handle for a tree. It is
// pointer-sized, while tree handles are 32 bits.
struct NMCUSTOMDRAW {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  std::uintptr_t dwItemSpec;
  UINT uItemState;
  LPARAM lItemlParam;
};
// The header of a report list: a window of its own (LVM_GETHEADER), a child
// of the list, whose NM_CUSTOMDRAW stages go to the list while it paints.
inline constexpr char16_t WC_HEADER[] = u"SysHeader32";
constexpr UINT HDM_GETITEMCOUNT = 0x1200;

// Starts with nmcd, which starts with hdr, so one lParam pointer serves for the notification code,
// the stage and the list's own fields. The handler changes the colours by writing clrText and
// clrTextBk here.
struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iSubItem;
};

}  // namespace win

// ---- Tree view --------------------------------------------------------------------
namespace win {

inline constexpr char16_t WC_TREEVIEW[] = u"SysTreeView32";

// Items are 32-bit handles of the tree they belong to; the special
// insertion places are the Win32 values cut to 32 bits.
using HTREEITEM = std::uint32_t;
// These are small negative numbers in Win32: -0x10000 cut to 32 bits is 0xFFFF0000. An item handle
// must not take one of these four values, or it would be read as a place.
constexpr HTREEITEM TVI_ROOT = 0xFFFF0000u;
constexpr HTREEITEM TVI_FIRST = 0xFFFF0001u;
constexpr HTREEITEM TVI_LAST = 0xFFFF0002u;
constexpr HTREEITEM TVI_SORT = 0xFFFF0003u;

constexpr DWORD TVS_HASBUTTONS = 0x0001;
constexpr DWORD TVS_HASLINES = 0x0002;
constexpr DWORD TVS_LINESATROOT = 0x0004;
constexpr DWORD TVS_EDITLABELS = 0x0008;
constexpr DWORD TVS_DISABLEDRAGDROP = 0x0010;
constexpr DWORD TVS_SHOWSELALWAYS = 0x0020;
constexpr DWORD TVS_CHECKBOXES = 0x0100;
constexpr DWORD TVS_TRACKSELECT = 0x0200;
constexpr DWORD TVS_SINGLEEXPAND = 0x0400;
constexpr DWORD TVS_FULLROWSELECT = 0x1000;

constexpr UINT TV_FIRST = 0x1100;
constexpr UINT TVM_DELETEITEM = TV_FIRST + 1;
constexpr UINT TVM_EXPAND = TV_FIRST + 2;
constexpr UINT TVM_GETCOUNT = TV_FIRST + 5;
// wParam is a TVGN_* relation and lParam the item to start from. TVM_SELECTITEM takes the same
// codes, but there they say which role the item gets, such as TVGN_CARET for the selection.
constexpr UINT TVM_GETNEXTITEM = TV_FIRST + 10;
constexpr UINT TVM_SELECTITEM = TV_FIRST + 11;
constexpr UINT TVM_GETVISIBLECOUNT = TV_FIRST + 16;
constexpr UINT TVM_SORTCHILDREN = TV_FIRST + 19;
constexpr UINT TVM_ENSUREVISIBLE = TV_FIRST + 20;
constexpr UINT TVM_SETBKCOLOR = TV_FIRST + 29;
constexpr UINT TVM_SETTEXTCOLOR = TV_FIRST + 30;
constexpr UINT TVM_GETITEMSTATE = TV_FIRST + 39;
constexpr UINT TVM_INSERTITEMW = TV_FIRST + 50;
constexpr UINT TVM_GETITEMW = TV_FIRST + 62;
constexpr UINT TVM_SETITEMW = TV_FIRST + 63;

// NEXT and PREVIOUS move among siblings, while the VISIBLE forms move through the rows as
// displayed. A full walk of the tree therefore needs CHILD, NEXT and PARENT, because collapsed
// branches have no displayed rows.
constexpr UINT TVGN_ROOT = 0x0;
constexpr UINT TVGN_NEXT = 0x1;
constexpr UINT TVGN_PREVIOUS = 0x2;
constexpr UINT TVGN_PARENT = 0x3;
constexpr UINT TVGN_CHILD = 0x4;
constexpr UINT TVGN_FIRSTVISIBLE = 0x5;
constexpr UINT TVGN_NEXTVISIBLE = 0x6;
constexpr UINT TVGN_PREVIOUSVISIBLE = 0x7;
constexpr UINT TVGN_DROPHILITE = 0x8;
constexpr UINT TVGN_CARET = 0x9;
constexpr UINT TVGN_LASTVISIBLE = 0xA;

// These are values and not separate bits: TVE_TOGGLE is 3, so a test with & TVE_EXPAND is also
// true for a toggle. Mask off the higher flags and compare the remainder.
constexpr WPARAM TVE_COLLAPSE = 0x1;
constexpr WPARAM TVE_EXPAND = 0x2;
constexpr WPARAM TVE_TOGGLE = 0x3;

constexpr UINT TVIF_TEXT = 0x0001;
constexpr UINT TVIF_IMAGE = 0x0002;
constexpr UINT TVIF_PARAM = 0x0004;
constexpr UINT TVIF_STATE = 0x0008;
constexpr UINT TVIF_HANDLE = 0x0010;
constexpr UINT TVIF_SELECTEDIMAGE = 0x0020;
constexpr UINT TVIF_CHILDREN = 0x0040;
constexpr UINT TVIS_SELECTED = 0x0002;
constexpr UINT TVIS_CUT = 0x0004;
constexpr UINT TVIS_DROPHILITED = 0x0008;
constexpr UINT TVIS_BOLD = 0x0010;
constexpr UINT TVIS_EXPANDED = 0x0020;
constexpr UINT TVIS_OVERLAYMASK = 0x0F00;
constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;

// Found in NMTREEVIEWW::action for the selection notifications. For the expanding notifications
// the same field holds a TVE_* code instead.
constexpr UINT TVC_UNKNOWN = 0;
constexpr UINT TVC_BYMOUSE = 1;
constexpr UINT TVC_BYKEYBOARD = 2;

constexpr UINT TVN_KEYDOWN = static_cast<UINT>(-412);
constexpr UINT TVN_SELCHANGINGW = static_cast<UINT>(-450);
constexpr UINT TVN_SELCHANGEDW = static_cast<UINT>(-451);
constexpr UINT TVN_GETDISPINFOW = static_cast<UINT>(-452);
constexpr UINT TVN_ITEMEXPANDINGW = static_cast<UINT>(-454);
constexpr UINT TVN_ITEMEXPANDEDW = static_cast<UINT>(-455);
constexpr UINT TVN_DELETEITEMW = static_cast<UINT>(-458);
constexpr UINT TVN_ITEMCHANGEDW = static_cast<UINT>(-419);

// As in LVITEMW, stateMask selects the bits of state that count. Handles are 32 bits, so on a
// 64-bit build the layout is 16 bytes up to pszText, 8 for it, 16 for four ints and 8 for lParam,
// 48 in all.
struct TVITEMW {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
};
// Repeats the fields of TVITEMW in the same order and adds its own after lParam, so code that
// knows only the short form can read the front part. Keep that prefix identical. The added fields
// may be read only when the mask asks for them, as a sender of the short form did not supply them.
struct TVITEMEXW {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPWSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
  int iIntegral;
  UINT uStateEx;
  HWND hwnd;
  int iExpandedImage;
  int iReserved;
};
struct TVINSERTSTRUCTW {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  // Both members begin with the same fields, so mask is at the same place whichever one the caller
  // filled. The union has the size of the longer form even when item is used.
  union {
    TVITEMEXW itemex;
    TVITEMW item;
  };
};
// Which of itemOld and itemNew is filled depends on the code: a selection change uses both, an
// expansion itemNew, a deletion itemOld. The texts are not supplied; ask the tree by hItem.
struct NMTREEVIEWW {
  NMHDR hdr;
  UINT action;
  TVITEMW itemOld;
  TVITEMW itemNew;
  POINT ptDrag;
};
struct NMTVITEMCHANGE {
  NMHDR hdr;
  UINT uChanged;
  HTREEITEM hItem;
  UINT uStateNew;
  UINT uStateOld;
  LPARAM lParam;
};
#pragma pack(push, 1)
// Packed for the same reason as NMLVKEYDOWN: flags comes right after the two-byte wVKey, without
// padding.
struct NMTVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
#pragma pack(pop)

// ---- Date and time picker -----------------------------------------------------------

inline constexpr char16_t DATETIMEPICK_CLASSW[] = u"SysDateTimePick32";

constexpr DWORD DTS_UPDOWN = 0x0001;
constexpr DWORD DTS_SHOWNONE = 0x0002;
constexpr DWORD DTS_SHORTDATEFORMAT = 0x0000;
constexpr DWORD DTS_LONGDATEFORMAT = 0x0004;
// Contains the DTS_UPDOWN bit (0x0009 is 0x0008 | 0x0001). To recognise a time picker, compare
// style & DTS_TIMEFORMAT with DTS_TIMEFORMAT; a nonzero result alone also matches a date picker
// with arrows.
constexpr DWORD DTS_TIMEFORMAT = 0x0009;

// This range overlaps the list view's: 0x1004 is DTM_SETRANGE here and LVM_GETITEMCOUNT there.
constexpr UINT DTM_FIRST = 0x1000;
constexpr UINT DTM_GETSYSTEMTIME = DTM_FIRST + 1;
constexpr UINT DTM_SETSYSTEMTIME = DTM_FIRST + 2;
constexpr UINT DTM_GETRANGE = DTM_FIRST + 3;
constexpr UINT DTM_SETRANGE = DTM_FIRST + 4;
constexpr UINT DTM_SETFORMATW = DTM_FIRST + 50;

// DTM_GETSYSTEMTIME answers with GDT_VALID, GDT_NONE or this. GDT_VALID is 0, so the result must
// not be tested as a success flag.
constexpr LRESULT GDT_ERROR = -1;
constexpr WPARAM GDT_VALID = 0;
constexpr WPARAM GDT_NONE = 1;
constexpr WPARAM GDTR_MIN = 0x0001;
constexpr WPARAM GDTR_MAX = 0x0002;

constexpr UINT DTN_DATETIMECHANGE = static_cast<UINT>(-759);

// With GDT_NONE the user has cleared the date, and st holds no date to use. That state needs the
// DTS_SHOWNONE style.
struct NMDATETIMECHANGE {
  NMHDR hdr;
  DWORD dwFlags;  // GDT_VALID or GDT_NONE
  SYSTEMTIME st;
};

// ---- Tooltips -------------------------------------------------------------------

inline constexpr char16_t TOOLTIPS_CLASSW[] = u"tooltips_class32";

constexpr DWORD TTS_ALWAYSTIP = 0x01;
constexpr DWORD TTS_NOPREFIX = 0x02;
constexpr DWORD TTS_BALLOON = 0x40;

constexpr UINT TTF_IDISHWND = 0x0001;
constexpr UINT TTF_CENTERTIP = 0x0002;
// Lets the tooltip watch the tool window's mouse messages itself. Without it the owner has to pass
// them on with TTM_RELAYEVENT, or no tip appears on hover.
constexpr UINT TTF_SUBCLASS = 0x0010;
constexpr UINT TTF_TRACK = 0x0020;
constexpr UINT TTF_ABSOLUTE = 0x0080;
constexpr UINT TTF_TRANSPARENT = 0x0100;

constexpr UINT TTM_ACTIVATE = WM_USER + 1;
constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
constexpr UINT TTM_RELAYEVENT = WM_USER + 7;
constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
constexpr UINT TTM_TRACKACTIVATE = WM_USER + 17;
constexpr UINT TTM_TRACKPOSITION = WM_USER + 18;
constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
constexpr UINT TTM_POP = WM_USER + 28;
constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
constexpr UINT TTM_DELTOOLW = WM_USER + 51;
constexpr UINT TTM_NEWTOOLRECTW = WM_USER + 52;
constexpr UINT TTM_GETTEXTW = WM_USER + 56;
constexpr UINT TTM_UPDATETIPTEXTW = WM_USER + 57;

constexpr UINT TTN_GETDISPINFOW = static_cast<UINT>(-530);
constexpr UINT TTN_SHOW = static_cast<UINT>(-521);
constexpr UINT TTN_POP = static_cast<UINT>(-522);

// The text is asked of the tool's window (TTN_GETDISPINFOW) each time.
inline const LPWSTR LPSTR_TEXTCALLBACKW = reinterpret_cast<LPWSTR>(static_cast<std::intptr_t>(-1));

// The caller sets cbSize before sending. hwnd and uId together identify the tool, so later
// messages about it must repeat the same pair; rect matters when uId is not a window handle.
struct TTTOOLINFOW {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;  // with TTF_IDISHWND the tool window's handle
  RECT rect;
  HINSTANCE hinst;
  LPWSTR lpszText;  // a string, a string resource id of hinst, or LPSTR_TEXTCALLBACKW
  LPARAM lParam;
  void* lpReserved;
};
// The handler may copy the text to szText, which holds 79 characters and the terminator, or point
// lpszText at a longer one. Such a buffer must outlive the handler, so it cannot be a local array.
struct NMTTDISPINFOW {
  NMHDR hdr;
  LPWSTR lpszText;
  WCHAR szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};

// Ours: the text the tooltip would show for a point of a tool window
// (client coordinates), asked as a hover asks it; false when no tool of
// the tooltip covers the point or the tooltip is inactive.
bool TooltipTextAt(HWND tooltip, HWND tool_window, POINT point, std::u16string* text);

}  // namespace win

// ---- Tree view: hit tests, label editing, tips, sorting, custom draw ----------------
namespace win {

constexpr DWORD TVS_RTLREADING = 0x0040;
constexpr DWORD TVS_NOTOOLTIPS = 0x0080;
constexpr DWORD TVS_INFOTIP = 0x0800;
constexpr DWORD TVS_NOSCROLL = 0x2000;
constexpr DWORD TVS_NONEVENHEIGHT = 0x4000;
constexpr DWORD TVS_NOHSCROLL = 0x8000;

constexpr UINT TVM_GETITEMRECT = TV_FIRST + 4;
constexpr UINT TVM_GETINDENT = TV_FIRST + 6;
constexpr UINT TVM_SETINDENT = TV_FIRST + 7;
constexpr UINT TVM_GETEDITCONTROL = TV_FIRST + 15;
constexpr UINT TVM_HITTEST = TV_FIRST + 17;
constexpr UINT TVM_SORTCHILDRENCB = TV_FIRST + 21;
constexpr UINT TVM_ENDEDITLABELNOW = TV_FIRST + 22;
constexpr UINT TVM_SETTOOLTIPS = TV_FIRST + 24;
constexpr UINT TVM_GETTOOLTIPS = TV_FIRST + 25;
constexpr UINT TVM_SETITEMHEIGHT = TV_FIRST + 27;
constexpr UINT TVM_GETITEMHEIGHT = TV_FIRST + 28;
constexpr UINT TVM_GETBKCOLOR = TV_FIRST + 31;
constexpr UINT TVM_GETTEXTCOLOR = TV_FIRST + 32;
constexpr UINT TVM_EDITLABELW = TV_FIRST + 65;

// These three bits stand for fields that exist only in TVITEMEXW: iIntegral, uStateEx and
// iExpandedImage. They must not be set in the mask of a plain TVITEMW, which ends before those
// fields.
constexpr UINT TVIF_INTEGRAL = 0x0080;
constexpr UINT TVIF_STATEEX = 0x0100;
constexpr UINT TVIF_EXPANDEDIMAGE = 0x0200;
// Set by the handler in its answer to TVN_GETDISPINFOW: the tree then keeps the supplied value and
// stops asking for it.
constexpr UINT TVIF_DI_SETITEM = 0x1000;
constexpr UINT TVIS_EXPANDEDONCE = 0x0040;
constexpr UINT TVIS_EXPANDPARTIAL = 0x0080;
constexpr UINT TVIS_USERMASK = 0xF000;
// Image and child-count sentinels share the numbers -1 and -2, so the field they stand in decides
// the meaning.
constexpr int I_IMAGECALLBACK = -1;
constexpr int I_IMAGENONE = -2;
constexpr int I_CHILDRENCALLBACK = -1;
constexpr int I_CHILDRENAUTO = -2;

constexpr UINT TVHT_NOWHERE = 0x0001;
constexpr UINT TVHT_ONITEMICON = 0x0002;
constexpr UINT TVHT_ONITEMLABEL = 0x0004;
constexpr UINT TVHT_ONITEMINDENT = 0x0008;
constexpr UINT TVHT_ONITEMBUTTON = 0x0010;
constexpr UINT TVHT_ONITEMRIGHT = 0x0020;
constexpr UINT TVHT_ONITEMSTATEICON = 0x0040;
// Works out to 0x0046. The indent, the expand button and the space right of the label are left
// out, so a hit there can return an item and still fail this test.
constexpr UINT TVHT_ONITEM = TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON;
constexpr UINT TVHT_ABOVE = 0x0100;
constexpr UINT TVHT_BELOW = 0x0200;
constexpr UINT TVHT_TORIGHT = 0x0400;
constexpr UINT TVHT_TOLEFT = 0x0800;

// Flags added to a TVE_* action, not actions themselves: TVE_COLLAPSE | TVE_COLLAPSERESET is
// 0x8001, which collapses the item and removes its children.
constexpr WPARAM TVE_EXPANDPARTIAL = 0x4000;
constexpr WPARAM TVE_COLLAPSERESET = 0x8000;

constexpr UINT NM_RETURN = static_cast<UINT>(-4);
constexpr UINT NM_RDBLCLK = static_cast<UINT>(-6);
constexpr UINT NM_SETFOCUS = static_cast<UINT>(-7);
constexpr UINT NM_KILLFOCUS = static_cast<UINT>(-8);
constexpr UINT TVN_SETDISPINFOW = static_cast<UINT>(-453);
constexpr UINT TVN_BEGINLABELEDITW = static_cast<UINT>(-459);
// pszText is null when the user cancelled the edit. Otherwise a nonzero answer accepts the new
// label and zero keeps the old one.
constexpr UINT TVN_ENDLABELEDITW = static_cast<UINT>(-460);
constexpr UINT TVN_GETINFOTIPW = static_cast<UINT>(-414);
constexpr UINT TVN_ITEMCHANGINGW = static_cast<UINT>(-417);

// Custom draw answer of a tree item: no images.
constexpr LRESULT TVCDRF_NOIMAGES = 0x00010000;

struct TVHITTESTINFO {
  POINT pt;  // client coordinates
  UINT flags;
  HTREEITEM hItem;
};
struct NMTVDISPINFOW {
  NMHDR hdr;
  TVITEMW item;
};
struct NMTVDISPINFOEXW {
  NMHDR hdr;
  TVITEMEXW item;
};
// pszText is a buffer supplied by the sender: write at most cchTextMax characters into it,
// terminator included.
struct NMTVGETINFOTIPW {
  NMHDR hdr;
  LPWSTR pszText;
  int cchTextMax;
  HTREEITEM hItem;
  LPARAM lParam;
};
struct NMTVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  COLORREF clrText;
  COLORREF clrTextBk;
  int iLevel;
};
using PFNTVCOMPARE = int (*)(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort);
// Orders the direct children of hParent, not deeper levels. lpfnCompare gets the lParams of two
// items, so these must hold enough to compare by; lParam here is handed through as lParamSort.
struct TVSORTCB {
  HTREEITEM hParent;
  PFNTVCOMPARE lpfnCompare;
  LPARAM lParam;
};

// The documented sizes with 32-bit handles (HWND, HDC, HTREEITEM), for
// both pointer widths.
static_assert(sizeof(void*) != 8 || sizeof(TVITEMW) == 48);
// Each check reads as "if pointers have this width, the size is this": on a 64-bit build the first
// half is true and the 32-bit size is not looked at. A field added, moved or retyped stops the
// build here.
static_assert(sizeof(void*) != 4 || sizeof(TVITEMW) == 40);
static_assert(sizeof(void*) != 8 || sizeof(TVITEMEXW) == 72);
static_assert(sizeof(void*) != 4 || sizeof(TVITEMEXW) == 60);
static_assert(sizeof(void*) != 8 || sizeof(NMTREEVIEWW) == 136);
static_assert(sizeof(void*) != 4 || sizeof(NMTREEVIEWW) == 104);
// Holds no pointers, so one size fits both widths: 8 for the point, 4 for flags and 4 for the
// handle.
static_assert(sizeof(TVHITTESTINFO) == 16);
static_assert(sizeof(void*) != 8 || sizeof(TVINSERTSTRUCTW) == 80);
static_assert(sizeof(void*) != 4 || sizeof(TVINSERTSTRUCTW) == 68);
static_assert(sizeof(void*) != 8 || sizeof(NMTVDISPINFOW) == 72);
static_assert(sizeof(void*) != 4 || sizeof(NMTVDISPINFOW) == 52);
static_assert(sizeof(void*) != 8 || sizeof(NMTVGETINFOTIPW) == 48);
static_assert(sizeof(void*) != 4 || sizeof(NMTVGETINFOTIPW) == 28);
static_assert(sizeof(void*) != 8 || sizeof(NMTVCUSTOMDRAW) == 88);
static_assert(sizeof(void*) != 4 || sizeof(NMTVCUSTOMDRAW) == 60);
static_assert(sizeof(void*) != 8 || sizeof(TVSORTCB) == 24);
static_assert(sizeof(void*) != 4 || sizeof(TVSORTCB) == 12);

// 1 checked, 0 unchecked, -1 when the item has no check box.
inline int TreeView_GetCheckState(HWND tree, HTREEITEM item) {
  // The state image is the top field of the masked state: 0x2000 gives 2 - 1 = 1, 0x1000 gives 0,
  // and no image gives -1. The conversion to int comes before the subtraction so that the last
  // case is negative. Since -1 counts as true, compare the result with 1.
  return static_cast<int>((static_cast<UINT>(SendMessageW(tree, TVM_GETITEMSTATE, item, TVIS_STATEIMAGEMASK)) >> 12)) - 1;
}
inline BOOL TreeView_SetCheckState(HWND tree, HTREEITEM item, BOOL check) {
  TVITEMW change{};
  change.mask = TVIF_HANDLE | TVIF_STATE;
  change.hItem = item;
  // Checked is image 2 (0x2000) and unchecked image 1 (0x1000), the inverse of
  // TreeView_GetCheckState. With stateMask limited to the state image, selection, expansion and
  // bold stay as they are.
  change.state = INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
  change.stateMask = TVIS_STATEIMAGEMASK;
  return static_cast<BOOL>(SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&change)));
}
// The item goes in the rectangle's first bytes, as the message wants it.
inline BOOL TreeView_GetItemRect(HWND tree, HTREEITEM item, RECT* rect, BOOL text_only) {
  if (!rect) return FALSE;
  *reinterpret_cast<HTREEITEM*>(rect) = item;
  // A nonzero text_only asks for the label's rectangle, zero for the whole row. Use the rectangle
  // only when the result is nonzero, because the handle was written over its first bytes before
  // the call.
  return static_cast<BOOL>(SendMessageW(tree, TVM_GETITEMRECT, text_only, reinterpret_cast<LPARAM>(rect)));
}
// The caller fills info->pt in client coordinates. The item comes back as the result and in hItem,
// and flags tells which part was hit, so check flags before treating a result as a click on the
// item.
inline HTREEITEM TreeView_HitTest(HWND tree, TVHITTESTINFO* info) {
  return static_cast<HTREEITEM>(SendMessageW(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
}

}  // namespace win

// ---- Animation control --------------------------------------------------------------
namespace win {

inline constexpr char16_t ANIMATE_CLASSW[] = u"SysAnimate32";

constexpr DWORD ACS_CENTER = 0x0001;
constexpr DWORD ACS_TRANSPARENT = 0x0002;
constexpr DWORD ACS_AUTOPLAY = 0x0004;
constexpr DWORD ACS_TIMER = 0x0008;

// ACM_OPEN*: wParam the module of a resource clip (0: the control's own),
// lParam MAKEINTRESOURCE(id), a resource name or a file path; 0 closes.
constexpr UINT ACM_OPENA = WM_USER + 100;
// wParam the repeat count (-1: for ever), lParam MAKELONG(from, to), to -1
// meaning the last frame.
constexpr UINT ACM_PLAY = WM_USER + 101;
constexpr UINT ACM_STOP = WM_USER + 102;
constexpr UINT ACM_OPENW = WM_USER + 103;
constexpr UINT ACM_ISPLAYING = WM_USER + 104;

// WM_COMMAND codes to the parent.
constexpr WORD ACN_START = 1;
constexpr WORD ACN_STOP = 2;

// Passes the style on unchanged, so the caller must include WS_CHILD and, if wanted, WS_VISIBLE.
// The window starts with zero size at the parent's origin; id travels in the menu argument, as for
// other child windows.
inline HWND Animate_Create(HWND parent, UINT id, DWORD style, HINSTANCE instance) {
  return CreateWindowExW(0, ANIMATE_CLASSW, nullptr, style, 0, 0, 0, 0, parent,
                         static_cast<HMENU>(id), instance, nullptr);
}
inline BOOL Animate_OpenEx(HWND animate, HINSTANCE instance, LPCWSTR name) {
  return static_cast<BOOL>(SendMessageW(animate, ACM_OPENW, static_cast<WPARAM>(instance), reinterpret_cast<LPARAM>(name)));
}
inline BOOL Animate_Open(HWND animate, LPCWSTR name) { return Animate_OpenEx(animate, 0, name); }
// The null name arrives as lParam 0, which the open message takes as a request to close the clip.
inline BOOL Animate_Close(HWND animate) { return Animate_Open(animate, nullptr); }
// from and to are cut to 16 bits and packed: frames 2 to 9 give 0x00090002. A to of (UINT)-1
// becomes 0xFFFF, the "last frame" mark, so real frame numbers must stay below that.
inline BOOL Animate_Play(HWND animate, UINT from, UINT to, UINT repeat) {
  return static_cast<BOOL>(SendMessageW(animate, ACM_PLAY, static_cast<WPARAM>(repeat),
                                        static_cast<LPARAM>(MAKELONG(static_cast<WORD>(from), static_cast<WORD>(to)))));
}
inline BOOL Animate_Stop(HWND animate) { return static_cast<BOOL>(SendMessageW(animate, ACM_STOP, 0, 0)); }
inline BOOL Animate_IsPlaying(HWND animate) { return static_cast<BOOL>(SendMessageW(animate, ACM_ISPLAYING, 0, 0)); }
// Plays a range of one frame once, which leaves that frame on display. There is no separate seek
// message.
inline BOOL Animate_Seek(HWND animate, UINT frame) { return Animate_Play(animate, frame, frame, 1); }

// Ours: the frame an animation control shows (-1 with no clip), and a hook
// told of every frame it goes to, for tests and diagnostics. Returns the
// previous hook.
int AnimateCurrentFrame(HWND animate);
using AnimateFrameHook = void (*)(HWND animate, int frame);
// The hook is not bound to one control; its animate argument tells which one moved. A caller that
// installs a hook for a while should put the returned one back afterwards.
AnimateFrameHook SetAnimateFrameHook(AnimateFrameHook hook);

}  // namespace win

// ---- Report list view: owner data, hit tests, header, sorting, label editing ----------
namespace win {

constexpr DWORD LVS_EDITLABELS = 0x0200;
constexpr DWORD LVS_EX_GRIDLINES = 0x0001;
constexpr DWORD LVS_EX_SUBITEMIMAGES = 0x0002;
constexpr DWORD LVS_EX_HEADERDRAGDROP = 0x0010;

constexpr UINT LVM_GETITEMRECT = 0x100E;
constexpr UINT LVM_HITTEST = 0x1012;
constexpr UINT LVM_GETEDITCONTROL = 0x1018;
constexpr UINT LVM_GETCOUNTPERPAGE = 0x1028;
constexpr UINT LVM_SORTITEMS = 0x1030;
constexpr UINT LVM_GETSUBITEMRECT = 0x1038;
constexpr UINT LVM_SUBITEMHITTEST = 0x1039;
// The array lists column indexes by position from the left: {2, 0, 1} shows column 2 first.
// Reordering changes the display only, so iSubItem numbers stay valid.
constexpr UINT LVM_SETCOLUMNORDERARRAY = 0x103A;
constexpr UINT LVM_GETCOLUMNORDERARRAY = 0x103B;
constexpr UINT LVM_SORTITEMSEX = 0x1051;
constexpr UINT LVM_FINDITEMW = 0x1053;
constexpr UINT LVM_SETCOLUMNW = 0x1060;
constexpr UINT LVM_EDITLABELW = 0x1076;
constexpr UINT LVM_CANCELEDITLABEL = 0x10B3;

constexpr UINT LVIF_INDENT = 0x0010;
constexpr UINT LVIF_DI_SETITEM = 0x1000;
// Alignment is a number in the low two bits and not a flag. Mask before comparing: 0x0801 & 0x0003
// is 1, a right-aligned column with an image.
constexpr int LVCFMT_JUSTIFYMASK = 0x0003;
constexpr int LVCFMT_IMAGE = 0x0800;

// Goes in the left field of the rectangle passed with LVM_GETITEMRECT, which the answer then
// overwrites. Set it again before each call when one RECT is reused. LVM_GETSUBITEMRECT also takes
// the sub-item number in top.
constexpr int LVIR_BOUNDS = 0;
constexpr int LVIR_ICON = 1;
constexpr int LVIR_LABEL = 2;
constexpr int LVIR_SELECTBOUNDS = 3;

// LVHT_ABOVE shares its value with LVHT_ONITEMSTATEICON; only a point
// outside the client area gets it, and then no item.
constexpr UINT LVHT_NOWHERE = 0x0001;
constexpr UINT LVHT_ONITEMICON = 0x0002;
constexpr UINT LVHT_ONITEMLABEL = 0x0004;
constexpr UINT LVHT_ONITEMSTATEICON = 0x0008;
// Includes 0x0008, so a point above the list passes this test too. Check iItem for -1 as well.
constexpr UINT LVHT_ONITEM = LVHT_ONITEMICON | LVHT_ONITEMLABEL | LVHT_ONITEMSTATEICON;
constexpr UINT LVHT_ABOVE = 0x0008;
constexpr UINT LVHT_BELOW = 0x0010;
constexpr UINT LVHT_TORIGHT = 0x0020;
constexpr UINT LVHT_TOLEFT = 0x0040;

constexpr UINT LVFI_PARAM = 0x0001;
constexpr UINT LVFI_STRING = 0x0002;
constexpr UINT LVFI_SUBSTRING = 0x0004;
constexpr UINT LVFI_PARTIAL = 0x0008;
constexpr UINT LVFI_WRAP = 0x0020;

constexpr UINT LVKF_ALT = 0x0001;
constexpr UINT LVKF_CONTROL = 0x0002;
constexpr UINT LVKF_SHIFT = 0x0004;

constexpr UINT LVN_BEGINLABELEDITW = static_cast<UINT>(-175);
constexpr UINT LVN_ENDLABELEDITW = static_cast<UINT>(-176);
constexpr UINT LVN_COLUMNCLICK = static_cast<UINT>(-108);
constexpr UINT LVN_ODCACHEHINT = static_cast<UINT>(-113);
constexpr UINT LVN_ITEMACTIVATE = static_cast<UINT>(-114);
constexpr UINT LVN_ODSTATECHANGED = static_cast<UINT>(-115);
constexpr UINT LVN_SETDISPINFOW = static_cast<UINT>(-178);
constexpr UINT LVN_ODFINDITEMW = static_cast<UINT>(-179);

struct LVHITTESTINFO {
  POINT pt;  // client coordinates
  UINT flags;
  int iItem;
  int iSubItem;
  int iGroup;
};
// flags chooses the key: LVFI_PARAM compares lParam, while the string flags compare psz.
struct LVFINDINFOW {
  UINT flags;
  LPCWSTR psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};
// NMLISTVIEW with uKeyFlags (LVKF_* bits) added at the end, so the common part can be read through
// either type. Keep the two in step.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};
// Sent for LVS_OWNERDATA lists ahead of the requests for item data, so the owner can load iFrom to
// iTo, both included, in one go.
struct NMLVCACHEHINT {
  NMHDR hdr;
  int iFrom;
  int iTo;
};
struct NMLVFINDITEMW {
  NMHDR hdr;
  int iStart;
  LVFINDINFOW lvfi;
};
// Reports one state change for a whole range of an owner-data list. A handler that follows only
// LVN_ITEMCHANGED misses such range selections.
struct NMLVODSTATECHANGE {
  NMHDR hdr;
  int iFrom;
  int iTo;
  UINT uNewState;
  UINT uOldState;
};
// Compares two items: by their lParams (LVM_SORTITEMS) or by their
// indexes (LVM_SORTITEMSEX); negative when the first goes first.
using PFNLVCOMPARE = int (*)(LPARAM lParam1, LPARAM lParam2, LPARAM lParamSort);

// The documented sizes with our 32-bit HWND, for both pointer widths.
static_assert(sizeof(void*) != 8 || sizeof(NMITEMACTIVATE) == 72);
static_assert(sizeof(void*) != 4 || sizeof(NMITEMACTIVATE) == 48);
static_assert(sizeof(LVHITTESTINFO) == 24);
static_assert(sizeof(void*) != 8 || sizeof(NMLISTVIEW) == 64);

// The check box of an item is its state image: 1 unchecked, 2 checked.
BOOL ListView_GetCheckState(HWND list, UINT item);
void ListView_SetCheckState(HWND list, UINT item, BOOL check);
HWND ListView_GetHeader(HWND list);

// Header control messages and notifications (the list's header window).
constexpr UINT HDM_DELETEITEM = 0x1202;
constexpr UINT HDM_HITTEST = 0x1206;
constexpr UINT HDM_GETITEMRECT = 0x1207;
constexpr UINT HDM_SETIMAGELIST = 0x1208;
constexpr UINT HDM_GETIMAGELIST = 0x1209;
constexpr UINT HDM_INSERTITEMW = 0x120A;
constexpr UINT HDM_GETITEMW = 0x120B;
constexpr UINT HDM_SETITEMW = 0x120C;
constexpr UINT HDM_ORDERTOINDEX = 0x120F;
constexpr UINT HDM_GETORDERARRAY = 0x1211;
constexpr UINT HDM_SETORDERARRAY = 0x1212;

constexpr UINT HDI_WIDTH = 0x0001;
// The same bit as HDI_WIDTH, since both stand for the one field cxy.
constexpr UINT HDI_HEIGHT = HDI_WIDTH;
constexpr UINT HDI_TEXT = 0x0002;
constexpr UINT HDI_FORMAT = 0x0004;
constexpr UINT HDI_LPARAM = 0x0008;
constexpr UINT HDI_BITMAP = 0x0010;
constexpr UINT HDI_IMAGE = 0x0020;
constexpr UINT HDI_ORDER = 0x0080;

constexpr int HDF_LEFT = 0x0000;
constexpr int HDF_RIGHT = 0x0001;
constexpr int HDF_CENTER = 0x0002;
constexpr int HDF_JUSTIFYMASK = 0x0003;
// The sort arrows share fmt with alignment and content flags. Read fmt, change the arrow bits and
// write it back: text with an up arrow is 0x4400, and writing 0x0400 alone drops HDF_STRING.
constexpr int HDF_SORTDOWN = 0x0200;
constexpr int HDF_SORTUP = 0x0400;
constexpr int HDF_IMAGE = 0x0800;
constexpr int HDF_BITMAP = 0x2000;
constexpr int HDF_STRING = 0x4000;

constexpr UINT HHT_NOWHERE = 0x0001;
constexpr UINT HHT_ONHEADER = 0x0002;
constexpr UINT HHT_ONDIVIDER = 0x0004;
constexpr UINT HHT_ONDIVOPEN = 0x0008;
constexpr UINT HHT_ABOVE = 0x0100;
constexpr UINT HHT_BELOW = 0x0200;
constexpr UINT HHT_TORIGHT = 0x0400;
constexpr UINT HHT_TOLEFT = 0x0800;

constexpr UINT HDN_ITEMCHANGINGW = static_cast<UINT>(-320);
constexpr UINT HDN_ITEMCHANGEDW = static_cast<UINT>(-321);
constexpr UINT HDN_ITEMCLICKW = static_cast<UINT>(-322);
constexpr UINT HDN_ITEMDBLCLICKW = static_cast<UINT>(-323);
constexpr UINT HDN_DIVIDERDBLCLICKW = static_cast<UINT>(-325);
constexpr UINT HDN_BEGINTRACKW = static_cast<UINT>(-326);
constexpr UINT HDN_ENDTRACKW = static_cast<UINT>(-327);
constexpr UINT HDN_TRACKW = static_cast<UINT>(-328);

struct HDITEMW {
  UINT mask;
  int cxy;
  LPWSTR pszText;
  HBITMAP hbm;
  int cchTextMax;
  int fmt;
  LPARAM lParam;
  int iImage;
  int iOrder;
  UINT type;
  void* pvFilter;
  UINT state;
};
struct HDHITTESTINFO {
  POINT pt;  // header client coordinates
  UINT flags;
  int iItem;
};
// pitem can be null for notifications that carry no item data, so check it, and then its mask,
// before reading a field.
struct NMHEADERW {
  NMHDR hdr;
  int iItem;
  int iButton;  // 0 left, 1 right, 2 middle
  HDITEMW* pitem;
};

// ---- Class-library support: tooltip delays, up-down base --------------------------
constexpr UINT TTM_GETDELAYTIME = WM_USER + 21;
// These choose the delay in wParam of TTM_SETDELAYTIME and TTM_GETDELAYTIME. TTDT_AUTOMATIC
// derives the three others from one value, so set it before adjusting them singly.
constexpr WPARAM TTDT_AUTOMATIC = 0;
constexpr WPARAM TTDT_RESHOW = 1;
constexpr WPARAM TTDT_AUTOPOP = 2;
constexpr WPARAM TTDT_INITIAL = 3;
constexpr UINT UDM_SETBASE = WM_USER + 109;
constexpr UINT UDM_GETBASE = WM_USER + 110;
// Ours: the text of the tip the tooltip shows now (after a relayed hover's
// initial delay); false when it shows none.
bool TooltipShownText(HWND tooltip, std::u16string* text);

}  // namespace win
