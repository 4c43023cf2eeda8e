// Thin control classes of the class library over the control messages.
#pragma once

#include <string>

#include "platform/ui/afx.h"
#include "platform/ui/commctrl.h"

namespace afx {

// The header of a report list (CListCtrl::GetHeaderCtrl).
class CHeaderCtrl : public CWnd {
 public:
  // HDM_GETITEMCOUNT answers -1 on failure, so a loop bound taken from here is then negative and
  // the loop body does not run.
  int GetItemCount() const { return static_cast<int>(SendMessage(HDM_GETITEMCOUNT)); }
  // The caller sets item->mask first, since the control fills in just the fields the mask names;
  // for text, pszText and cchTextMax must also describe a buffer.
  BOOL GetItem(int index, HDITEMW* item) const {
    return static_cast<BOOL>(SendMessage(HDM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL SetItem(int index, HDITEMW* item) {
    return static_cast<BOOL>(SendMessage(HDM_SETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  // Returns the index the new item received, or -1 on failure. An index at or past the current
  // count appends at the end.
  int InsertItem(int index, HDITEMW* item) {
    return static_cast<int>(SendMessage(HDM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL DeleteItem(int index) { return static_cast<BOOL>(SendMessage(HDM_DELETEITEM, static_cast<WPARAM>(index))); }
  BOOL GetItemRect(int index, RECT* rect) const {
    return static_cast<BOOL>(SendMessage(HDM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(rect)));
  }
  // The caller fills info->pt in header client coordinates; the control writes flags and iItem
  // back, and the return is the item index or -1.
  int HitTest(HDHITTESTINFO* info) const {
    return static_cast<int>(SendMessage(HDM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
  }
  // Turns a left-to-right position into an item index. With the order array {2, 0, 1},
  // OrderToIndex(0) is 2, because item 2 is displayed first.
  int OrderToIndex(int order) const { return static_cast<int>(SendMessage(HDM_ORDERTOINDEX, static_cast<WPARAM>(order))); }
  // The array comes first here and the count first in SetOrderArray. The count should equal
  // GetItemCount(), and the array must have room for that many ints.
  BOOL GetOrderArray(int* order, int count) const {
    return static_cast<BOOL>(SendMessage(HDM_GETORDERARRAY, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(order)));
  }
  BOOL SetOrderArray(int count, int* order) {
    return static_cast<BOOL>(SendMessage(HDM_SETORDERARRAY, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(order)));
  }
};

// Wraps a list-view window. Rows and columns are zero-based, and results are the raw message
// results, so -1 means "none" or "failed" in the index-returning calls. The one piece of state
// kept on this side is m_header; rows, texts and selection live in the control.
class CListCtrl : public CWnd {
 public:
  // This body runs before m_header is destroyed, so the CWnd destructor of that member finds no
  // handle to act on.
  ~CListCtrl() override { m_header.m_hWnd = 0; }  // the wrapper never owns the header
  // The header's own object when one is attached, else a wrapper kept here.
  CHeaderCtrl* GetHeaderCtrl() {
    HWND header = static_cast<HWND>(SendMessage(LVM_GETHEADER));
    // A list with no header window gives null, so callers must test the pointer before using it.
    if (!header) return nullptr;
    // The dynamic_cast also yields null when the handle is attached to an object of some other
    // CWnd class; the code then falls through to the wrapper below.
    if (auto* attached = dynamic_cast<CHeaderCtrl*>(CWnd::FromHandlePermanent(header))) return attached;
    // The handle is stored anew on each such call, so a pointer returned earlier refers to the
    // same wrapper and follows the latest header. It is valid as long as this list object lives.
    m_header.m_hWnd = header;
    return &m_header;
  }
  int HitTest(LVHITTESTINFO* info) const {
    return static_cast<int>(SendMessage(LVM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
  }
  // Packs the point (list client coordinates) into the structure form and unpacks the result: the
  // row under the point or -1, with the LVHT_* part in flags when the caller asked for it.
  int HitTest(POINT point, UINT* flags = nullptr) const {
    LVHITTESTINFO info{};
    info.pt = point;
    int item = HitTest(&info);
    if (flags) *flags = info.flags;
    return item;
  }
  // Unlike HitTest, this also fills in info->iSubItem, so it is the one to use when the column
  // under the point matters.
  int SubItemHitTest(LVHITTESTINFO* info) const {
    return static_cast<int>(SendMessage(LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(info)));
  }
  BOOL GetItemRect(int row, RECT* rect, UINT code) const {
    if (!rect) return FALSE;
    // The message reads the wanted part (an LVIR_* code) from rect->left and then overwrites the
    // structure with the result, so whatever the caller had in left is lost even on failure.
    rect->left = static_cast<LONG>(code);
    return static_cast<BOOL>(SendMessage(LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(rect)));
  }
  BOOL GetSubItemRect(int row, int column, int code, RECT& rect) const {
    // The same in-and-out use of the rectangle as in GetItemRect, with two inputs: top carries the
    // column and left the LVIR_* part. Both must be written before the send.
    rect.top = column;
    rect.left = code;
    return static_cast<BOOL>(SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&rect)));
  }
  // The comparison function receives the lParam values of the two rows, as stored by InsertItem or
  // SetItemData, and `data` as its third argument. Rows that share the same lParam cannot be told
  // apart by it.
  BOOL SortItems(PFNLVCOMPARE compare, LPARAM data) {
    return static_cast<BOOL>(SendMessage(LVM_SORTITEMS, static_cast<WPARAM>(data), reinterpret_cast<LPARAM>(compare)));
  }
  // Here the comparison function receives the current row indexes instead of the lParam values, so
  // it can read the texts of the rows. In both forms `data` travels in wParam and the function
  // pointer in lParam.
  BOOL SortItemsEx(PFNLVCOMPARE compare, LPARAM data) {
    return static_cast<BOOL>(SendMessage(LVM_SORTITEMSEX, static_cast<WPARAM>(data), reinterpret_cast<LPARAM>(compare)));
  }
  // The search starts after row `start`, which is itself excluded; -1 starts at the first row. The
  // result is the row found or -1.
  int FindItem(LVFINDINFOW* find, int start = -1) const {
    return static_cast<int>(SendMessage(LVM_FINDITEMW, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(find)));
  }
  BOOL GetCheck(int row) const {
    const auto state = static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
    // The state image index sits in bits 12 to 15: 1 is the empty box, 2 the ticked one. 0x2000
    // gives 2 - 1 = 1, TRUE; 0x1000 gives 0, FALSE; a row with no state image gives -1, FALSE. The
    // cast to int must precede the subtraction, since an unsigned 0 - 1 would wrap to a large
    // positive number.
    return static_cast<int>(state >> 12) - 1 > 0 ? TRUE : FALSE;
  }
  BOOL SetCheck(int row, BOOL check = TRUE) {
    LVITEMW item{};
    // The counterpart of the test in GetCheck: image 2 (0x2000) for ticked, image 1 (0x1000) for
    // empty. The mask on the next line confines the change to those bits, so selection and focus
    // stay as they are.
    item.state = INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
    item.stateMask = LVIS_STATEIMAGEMASK;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
  }
  // The edit control over the label (a CEdit in the original library).
  CWnd* EditLabel(int row) {
    return CWnd::FromHandle(static_cast<HWND>(SendMessage(LVM_EDITLABELW, static_cast<WPARAM>(row))));
  }
  CWnd* GetEditControl() const { return CWnd::FromHandle(static_cast<HWND>(SendMessage(LVM_GETEDITCONTROL))); }
  BOOL CancelEditLabel() { return static_cast<BOOL>(SendMessage(LVM_CANCELEDITLABEL)); }
  // For an LVS_OWNERDATA list this sets the number of rows; for an ordinary list it merely
  // reserves room and adds no rows.
  void SetItemCount(int count) { SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(count)); }
  // Sends the same message as SetItemCount but with LVSICF_* flags, which matter for LVS_OWNERDATA
  // lists. The default flag avoids repainting the whole list when the rows affected are not in
  // view.
  BOOL SetItemCountEx(int count, DWORD flags = LVSICF_NOINVALIDATEALL) {
    return static_cast<BOOL>(SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(count), flags));
  }
  // Count first here, array first in GetColumnOrderArray. Entry i of the array is the index of the
  // column displayed at position i from the left.
  BOOL SetColumnOrderArray(int count, int* order) {
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNORDERARRAY, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(order)));
  }
  BOOL GetColumnOrderArray(int* order, int count) const {
    return static_cast<BOOL>(SendMessage(LVM_GETCOLUMNORDERARRAY, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(order)));
  }
  BOOL SetColumn(int index, const LVCOLUMNW* column) {
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(column)));
  }
  // column->mask selects what is read; asking for LVCF_TEXT also needs pszText and cchTextMax set
  // by the caller.
  BOOL GetColumn(int index, LVCOLUMNW* column) const {
    return static_cast<BOOL>(SendMessage(LVM_GETCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(column)));
  }
  // Counts the rows that fit completely in the view, whether or not the list holds that many.
  int GetCountPerPage() const { return static_cast<int>(SendMessage(LVM_GETCOUNTPERPAGE)); }
  // Marks the rows first to last, both included, for repainting; the painting itself happens with
  // the next paint message.
  BOOL RedrawItems(int first, int last) {
    return static_cast<BOOL>(SendMessage(LVM_REDRAWITEMS, static_cast<WPARAM>(first), last));
  }
  int InsertColumn(int index, const std::u16string& heading, int format = LVCFMT_LEFT, int width = -1) {
    // LVCOLUMNW wants a writable pointer, while the heading is const; the copy provides one and
    // lives until the message has returned.
    std::u16string text = heading;
    // A negative width leaves LVCF_WIDTH out of the mask, so the -1 stored in the structure is
    // ignored. InsertColumn(0, heading) thus sends text and format alone, while a width of 80 adds
    // the width bit. The trailing index lands in iSubItem, which has no mask bit here and is
    // ignored as well.
    LVCOLUMNW column{LVCF_TEXT | LVCF_FMT | (width >= 0 ? LVCF_WIDTH : 0u), format, width, text.data(), 0, index};
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column)));
  }
  // Returns the row actually used, or -1. In a list with a sort style that row can differ from
  // `index`, so later calls for the new row should use the returned value.
  int InsertItem(int index, const std::u16string& text, LPARAM data = 0) {
    std::u16string copy = text;
    LVITEMW item{};
    // LVIF_PARAM is set even for the default data, so the row's lParam is written as 0 explicitly.
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = index;
    item.pszText = copy.data();
    item.lParam = data;
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // Column 0 is the row's own label. The row travels in wParam and the message reads just iSubItem
  // and pszText, which is why neither mask nor iItem is set.
  BOOL SetItemText(int row, int column, const std::u16string& text) {
    std::u16string copy = text;
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = copy.data();
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
  }
  std::u16string GetItemText(int row, int column) const {
    WCHAR buffer[1024];
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    // The size counts the terminator, so at most 1023 characters come back and a longer text is
    // cut.
    item.cchTextMax = 1024;
    // Must come before the send: if the message fails and writes nothing, the returned string is
    // empty instead of built from uninitialized memory.
    buffer[0] = 0;
    SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buffer;
  }
  BOOL SetItemData(int row, LPARAM data) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    // LVM_SETITEMW takes the row from the structure, not from wParam, so iItem has to be filled in
    // here.
    item.iItem = row;
    item.lParam = data;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // The structure starts zeroed and the message result is not looked at, so an invalid row returns
  // 0, the same as a row whose stored value is 0.
  LPARAM GetItemData(int row) const {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.lParam;
  }
  // Bits outside `mask` are left alone. SetItemState(3, 0, LVIS_SELECTED) deselects row 3 and
  // keeps its focus and check state.
  BOOL SetItemState(int row, UINT state, UINT mask) {
    LVITEMW item{};
    item.state = state;
    item.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
  }
  UINT GetItemState(int row, UINT mask) const {
    return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(row), mask));
  }
  // `start` itself is excluded and -1 begins before the first row. To walk the selection, start
  // with GetNextItem(-1, LVNI_SELECTED) and pass each result back in until -1 is returned.
  int GetNextItem(int start, UINT flags) const {
    return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(start), flags));
  }
  BOOL SetColumnWidth(int column, int width) {
    // The width is cut to 16 bits with a zero high word. LVSCW_AUTOSIZE (-1) therefore travels as
    // 0x0000FFFF, and the receiver has to read the low word as a signed value.
    return static_cast<BOOL>(SendMessage(LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(static_cast<WORD>(width), 0)));
  }
  int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
  UINT GetSelectedCount() const { return static_cast<UINT>(SendMessage(LVM_GETSELECTEDCOUNT)); }
  // The rows below move up by one, so code that deletes several rows by index should go from the
  // highest row to the lowest.
  BOOL DeleteItem(int row) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(row))); }
  BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
  // With `partial` TRUE a row that is partly in view is good enough and the list does not scroll
  // for it.
  BOOL EnsureVisible(int row, BOOL partial) {
    return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), partial));
  }
  int GetTopIndex() const { return static_cast<int>(SendMessage(LVM_GETTOPINDEX)); }
  // The zero wParam means "no mask", so the whole set of LVS_EX_* styles is replaced. To add one
  // style, combine it with GetExtendedStyle() first. The previous set is returned.
  DWORD SetExtendedStyle(DWORD style) {
    return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style));
  }
  DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
  BOOL SetBkColor(COLORREF c) { return static_cast<BOOL>(SendMessage(LVM_SETBKCOLOR, 0, c)); }
  BOOL SetTextColor(COLORREF c) { return static_cast<BOOL>(SendMessage(LVM_SETTEXTCOLOR, 0, c)); }
  // Colours the cells behind the text; SetBkColor colours the list's own background. CLR_NONE
  // makes the text background transparent.
  BOOL SetTextBkColor(COLORREF c) { return static_cast<BOOL>(SendMessage(LVM_SETTEXTBKCOLOR, 0, c)); }

 private:
  // Borrowed handle: GetHeaderCtrl stores it and the destructor clears it. The header window
  // belongs to the list window.
  CHeaderCtrl m_header;
};

}  // namespace afx

// ---- Animation control ----------------------------------------------------------------
#include "common/resource_chain.h"

namespace afx {

// Wraps the animation control, which plays one AVI clip at a time. Open has to succeed before Play
// or Seek has something to show, and the two Open forms without a module look for the clip along
// the resource chain.
class CAnimateCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(ANIMATE_CLASSW, nullptr, style, rect, parent, id);
  }
  // A file path or the name of an "AVI" resource, taken from the first
  // module of the resource chain that holds it, else from the resource
  // module; null closes the clip.
  BOOL Open(LPCWSTR name) {
    // A null name skips the search, as there is nothing to look for.
    HINSTANCE module = name ? orvex::FindResourceModule(name, u"AVI") : 0;
    // This is also the route for a file path: no module holds a resource of that name, so the
    // control receives the resource module together with the path.
    if (!module) module = AfxGetResourceHandle();
    return static_cast<BOOL>(SendMessage(ACM_OPENW, static_cast<WPARAM>(module), reinterpret_cast<LPARAM>(name)));
  }
  // The number is packed into the pointer value and passed to the name form, so an id gets the
  // same chain search as a name. Ids are 16 bits wide; higher bits are dropped.
  BOOL Open(UINT id) { return Open(MAKEINTRESOURCEW(static_cast<WORD>(id))); }
  // The "AVI" resource of a given module (one found on the resource chain).
  BOOL Open(HINSTANCE module, LPCWSTR name) {
    return static_cast<BOOL>(SendMessage(ACM_OPENW, static_cast<WPARAM>(module), reinterpret_cast<LPARAM>(name)));
  }
  // Both frame numbers share one LPARAM at 16 bits each. Passing -1 for `to` becomes 0xFFFF, which
  // stands for the last frame, and -1 for `repeat` plays until stopped.
  BOOL Play(UINT from, UINT to, UINT repeat) {
    return static_cast<BOOL>(SendMessage(ACM_PLAY, static_cast<WPARAM>(repeat),
                                         static_cast<LPARAM>(MAKELONG(static_cast<WORD>(from), static_cast<WORD>(to)))));
  }
  BOOL Stop() { return static_cast<BOOL>(SendMessage(ACM_STOP)); }
  BOOL Close() { return Open(static_cast<LPCWSTR>(nullptr)); }
  // Plays a range of one frame once, which leaves that frame on display.
  BOOL Seek(UINT frame) { return Play(frame, frame, 1); }
  BOOL IsPlaying() const { return static_cast<BOOL>(SendMessage(ACM_ISPLAYING)); }
};

}  // namespace afx

// ---- Thin controls, tooltips and image lists (class library) -----------------------
#include <algorithm>

#include "platform/timeapi.h"
#include "platform/ui/afx_string.h"
#include "platform/ui/imagelist.h"

namespace afx {

// Wraps the button class: push buttons, check boxes, radio buttons and group boxes differ just in
// the style given to Create. Images are handed over as plain handles, and the setters return the
// handle they displaced.
class CButton : public CWnd {
 public:
  BOOL Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_BUTTON, text, style, rect, parent, id);
  }
  // Returns BST_UNCHECKED (0), BST_CHECKED (1) or BST_INDETERMINATE (2), so a three-state box
  // needs a comparison rather than a truth test.
  int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
  void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
  // A combination of bits: the check state in the low two, plus flags such as BST_PUSHED and
  // BST_FOCUS. Mask out the part wanted before comparing.
  UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
  // Changes the pressed look alone; the check state is SetCheck's.
  void SetState(BOOL highlight) { SendMessage(BM_SETSTATE, static_cast<WPARAM>(highlight)); }
  // The low 16 bits of a window style belong to the window class (BS_* here), the high 16 to the
  // general WS_* styles, hence the mask.
  UINT GetButtonStyle() const { return GetStyle() & 0xFFFF; }
  void SetButtonStyle(UINT style, BOOL redraw = TRUE) { SendMessage(BM_SETSTYLE, style, redraw); }
  // Returns the icon shown before, or 0. The button does not take ownership, so the caller
  // destroys both the old and the new icon, the new one after the button has stopped using it.
  HICON SetIcon(HICON icon) {
    return static_cast<HICON>(SendMessage(BM_SETIMAGE, IMAGE_ICON, static_cast<LPARAM>(icon)));
  }
  HICON GetIcon() const { return static_cast<HICON>(SendMessage(BM_GETIMAGE, IMAGE_ICON)); }
  HBITMAP SetBitmap(HBITMAP bitmap) {
    return static_cast<HBITMAP>(SendMessage(BM_SETIMAGE, IMAGE_BITMAP, static_cast<LPARAM>(bitmap)));
  }
  HBITMAP GetBitmap() const { return static_cast<HBITMAP>(SendMessage(BM_GETIMAGE, IMAGE_BITMAP)); }
};

// Wraps the edit control. Positions are zero-based character indexes into the whole text, also in
// a multi-line edit, where the line methods convert between such indexes and line numbers.
class CEdit : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_EDIT, u"", style, rect, parent, id);
  }
  void SetLimitText(UINT max) { SendMessage(EM_SETLIMITTEXT, max); }
  // A limit of 0 selects the control's own maximum, not an empty text. The limit applies to what
  // the user enters; text set by the program may be longer.
  void LimitText(int max = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(max)); }
  UINT GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
  // Start in the low word and end in the high word, so positions above 65535 do not fit. Use the
  // two-reference form for long texts.
  DWORD GetSel() const { return static_cast<DWORD>(SendMessage(EM_GETSEL)); }
  void GetSel(int& start, int& end) const {
    DWORD s = 0, e = 0;
    // The control writes full 32-bit positions through the two pointers; the send is synchronous,
    // so pointing at locals is fine.
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
    start = static_cast<int>(s);
    end = static_cast<int>(e);
  }
  // SetSel(0, -1) selects the whole text and a start of -1 removes the selection. `no_scroll` does
  // not alter what is sent.
  void SetSel(int start, int end, BOOL no_scroll = FALSE) {
    (void)no_scroll;
    SendMessage(EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
  }
  void SetSel(DWORD selection, BOOL no_scroll = FALSE) {
    // The casts to SHORT keep -1 intact: 0xFFFF0000 unpacks to start 0 and end -1, which selects
    // everything, where an unsigned reading would give 65535. Positions above 32767 need the
    // two-int form.
    SetSel(static_cast<SHORT>(LOWORD(selection)), static_cast<SHORT>(HIWORD(selection)), no_scroll);
  }
  // With an empty selection the text is inserted at the caret. `can_undo` decides whether the user
  // can undo the replacement.
  void ReplaceSel(LPCWSTR text, BOOL can_undo = FALSE) {
    SendMessage(EM_REPLACESEL, static_cast<WPARAM>(can_undo), reinterpret_cast<LPARAM>(text));
  }
  // A character of 0 turns masking off and shows the text as typed.
  void SetPasswordChar(WCHAR c) { SendMessage(EM_SETPASSWORDCHAR, c); }
  WCHAR GetPasswordChar() const { return static_cast<WCHAR>(SendMessage(EM_GETPASSWORDCHAR)); }
  BOOL SetReadOnly(BOOL read_only = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, static_cast<WPARAM>(read_only))); }
  BOOL GetModify() const { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }
  void SetModify(BOOL modified = TRUE) { SendMessage(EM_SETMODIFY, static_cast<WPARAM>(modified)); }
  int GetLineCount() const { return static_cast<int>(SendMessage(EM_GETLINECOUNT)); }
  // Takes a character index; -1 asks for the line holding the caret, or the start of the selection
  // if there is one.
  int LineFromChar(int index = -1) const {
    return static_cast<int>(SendMessage(EM_LINEFROMCHAR, static_cast<WPARAM>(index)));
  }
  // The inverse of LineFromChar: the index of the line's first character, or -1 for a line past
  // the end. The default -1 means the caret's line.
  int LineIndex(int line = -1) const { return static_cast<int>(SendMessage(EM_LINEINDEX, static_cast<WPARAM>(line))); }
  // `index` is a character index, not a line number. For the length of line n, call
  // LineLength(LineIndex(n)).
  int LineLength(int index = -1) const {
    return static_cast<int>(SendMessage(EM_LINELENGTH, static_cast<WPARAM>(index)));
  }
  // Copies line `index` into `buffer` (room for `capacity` characters, no
  // terminator added, as the message does); the count copied.
  int GetLine(int index, LPWSTR buffer, int capacity) const {
    // The size is passed inside the buffer, so there must be room for at least one character
    // before anything is written.
    if (!buffer || capacity <= 0) return 0;
    // EM_GETLINE reads the capacity from the first 16-bit unit of the buffer and then overwrites
    // it with text. The cap stops a large capacity from wrapping: 100000 is sent as 65535 instead
    // of 34464.
    buffer[0] = static_cast<WCHAR>(std::min(capacity, 0xFFFF));
    return static_cast<int>(SendMessage(EM_GETLINE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
  }
};

class CStatic : public CWnd {
 public:
  // Statics created without an id share the default 0xFFFF, so one that has to be looked up later
  // needs an id of its own.
  BOOL Create(LPCWSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF) {
    return CWnd::Create(WC_STATIC, text, style, rect, parent, id);
  }
  // STM_SETICON carries the handle in wParam and needs no type, whereas SetBitmap below sends the
  // type in wParam and the handle in lParam. Both return the previous image, which stays the
  // caller's to free.
  HICON SetIcon(HICON icon) { return static_cast<HICON>(SendMessage(STM_SETICON, static_cast<WPARAM>(icon))); }
  HICON GetIcon() const { return static_cast<HICON>(SendMessage(STM_GETICON)); }
  HBITMAP SetBitmap(HBITMAP bitmap) {
    return static_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, static_cast<LPARAM>(bitmap)));
  }
  HBITMAP GetBitmap() const { return static_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP)); }
};

// Wraps the combo box. Item indexes are zero-based; the index-returning calls give CB_ERR (-1) on
// failure, and adding strings can also give CB_ERRSPACE (-2), so test for a negative result.
class CComboBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_COMBOBOX, u"", style, rect, parent, id);
  }
  // With CBS_SORT the string goes to its sorted place, otherwise to the end. Use the returned
  // index for a following SetItemData.
  int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  // Ignores CBS_SORT and puts the string exactly at `index`; -1 appends.
  int InsertString(int index, LPCWSTR text) {
    return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
  }
  // Returns the number of strings left, not an index. The strings after the deleted one move down
  // by one.
  int DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
  // An index of -1 clears the selection, and the call then returns -1 although it worked. The
  // parent gets no CBN_SELCHANGE for a change made this way, so the caller has to update whatever
  // depends on it.
  int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
  int GetLBTextLen(int index) const { return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index))); }
  // The caller's buffer must hold GetLBTextLen()+1 characters.
  int GetLBText(int index, LPWSTR buffer) const {
    return static_cast<int>(SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
  }
  // Applies the buffer rule above on the caller's behalf: ask for the length, make room, then let
  // the raw form fill the string.
  void GetLBText(int index, CString& text) const {
    int length = GetLBTextLen(index);
    // A bad index reports -1; the text is emptied so that the caller does not keep a value from an
    // earlier call, and GetBuffer is not given a negative length.
    if (length < 0) {
      text.Empty();
      return;
    }
    GetLBText(index, text.GetBuffer(length));
    // The control wrote straight into the string's memory, so its stored length has to be brought
    // back in line with the terminator.
    text.ReleaseBuffer();
  }
  // Matches strings that begin with `text`, ignoring case. The search starts after `start` and
  // wraps round to the top; -1 covers the list from its first entry.
  int FindString(int start, LPCWSTR text) const {
    return static_cast<int>(SendMessage(CB_FINDSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  // The whole string has to match, still ignoring case; `start` works as in FindString.
  int FindStringExact(int start, LPCWSTR text) const {
    return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  // Finds by prefix like FindString and makes the match the current selection; without a match it
  // returns -1 and the selection stays.
  int SelectString(int start, LPCWSTR text) {
    return static_cast<int>(SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
  }
  // An error comes back as -1 converted to DWORD_PTR, the same value as a stored item datum of -1.
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index)));
  }
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, static_cast<WPARAM>(show)); }
  BOOL GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }
  BOOL LimitText(int max) { return static_cast<BOOL>(SendMessage(CB_LIMITTEXT, static_cast<WPARAM>(max))); }
};

// Wraps the list box. GetCurSel and SetCurSel are for single-selection boxes; SetSel, GetSelCount
// and GetSelItems are for boxes created with a multiple-selection style.
class CListBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_LISTBOX, u"", style, rect, parent, id);
  }
  int AddString(LPCWSTR text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
  int InsertString(int index, LPCWSTR text) {
    return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
  }
  int DeleteString(UINT index) { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }
  void ResetContent() { SendMessage(LB_RESETCONTENT); }
  int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
  int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
  int GetTextLen(int index) const { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index))); }
  // `buffer` must have room for GetTextLen(index) + 1 characters; the message has no way to pass a
  // size.
  int GetText(int index, LPWSTR buffer) const {
    return static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
  }
  void GetText(int index, CString& text) const {
    int length = GetTextLen(index);
    // As in the combo box: -1 for a bad index leaves an empty text and skips the buffer call.
    if (length < 0) {
      text.Empty();
      return;
    }
    GetText(index, text.GetBuffer(length));
    text.ReleaseBuffer();
  }
  int FindStringExact(int start, LPCWSTR text) const {
    return static_cast<int>(SendMessage(LB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  int FindString(int start, LPCWSTR text) const {
    return static_cast<int>(SendMessage(LB_FINDSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  int SelectString(int start, LPCWSTR text) {
    return static_cast<int>(SendMessage(LB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
  }
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(index)));
  }
  // Positive when selected, 0 when not, -1 on error. Test for > 0, because a plain truth test
  // would take the error for a selection.
  int GetSel(int index) const { return static_cast<int>(SendMessage(LB_GETSEL, static_cast<WPARAM>(index))); }
  int SetSel(int index, BOOL select = TRUE) {
    // The flag goes into wParam and the index into lParam, the reverse of the parameter order. An
    // index of -1 applies the change to the whole box.
    return static_cast<int>(SendMessage(LB_SETSEL, static_cast<WPARAM>(select), static_cast<LPARAM>(index)));
  }
  int GetSelCount() const { return static_cast<int>(SendMessage(LB_GETSELCOUNT)); }
  // `items` needs room for `max` ints; the return is how many indexes were written, or -1 for a
  // single-selection box.
  int GetSelItems(int max, int* items) const {
    return static_cast<int>(SendMessage(LB_GETSELITEMS, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(items)));
  }
  int GetTopIndex() const { return static_cast<int>(SendMessage(LB_GETTOPINDEX)); }
  int SetTopIndex(int index) { return static_cast<int>(SendMessage(LB_SETTOPINDEX, static_cast<WPARAM>(index))); }
};

class CSliderCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(TRACKBAR_CLASS, nullptr, style, rect, parent, id);
  }
  int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
  // The TRUE asks the control to redraw the thumb at its new place.
  void SetPos(int pos) { SendMessage(TBM_SETPOS, TRUE, pos); }
  int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
  int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
  void GetRange(int& minimum, int& maximum) const {
    minimum = GetRangeMin();
    maximum = GetRangeMax();
  }
  void SetRange(int minimum, int maximum, BOOL redraw = FALSE) {
    // Both limits share one LPARAM at 16 bits each, so a maximum of 100000 would arrive as 34464.
    // SetRangeMin and SetRangeMax send a full value each and suit wider ranges.
    SendMessage(TBM_SETRANGE, static_cast<WPARAM>(redraw), MAKELPARAM(static_cast<WORD>(minimum), static_cast<WORD>(maximum)));
  }
  void SetRangeMin(int minimum, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMIN, static_cast<WPARAM>(redraw), minimum); }
  void SetRangeMax(int maximum, BOOL redraw = FALSE) { SendMessage(TBM_SETRANGEMAX, static_cast<WPARAM>(redraw), maximum); }
  // Takes effect on a slider created with TBS_AUTOTICKS; a frequency of 10 over 0 to 100 places a
  // mark every 10 units.
  void SetTicFreq(int frequency) { SendMessage(TBM_SETTICFREQ, static_cast<WPARAM>(frequency)); }
  // The distance moved by Page Up, Page Down or a click beside the thumb; SetLineSize is for the
  // arrow keys. Both return the previous size.
  int SetPageSize(int size) { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
  int SetLineSize(int size) { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }
};

// Wraps the up-down control and its buddy, the window that displays the number. The methods ending
// in 32 carry full ints; the others pack their values into 16 bits.
class CSpinButtonCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(UPDOWN_CLASS, nullptr, style, rect, parent, id);
  }
  // UDM_SETRANGE wants the upper limit in the low word and the lower in the high word, the
  // opposite of the progress bar. SetRange(0, 100) sends 0x00000064; swapping the words would
  // reverse the direction of the arrows.
  void SetRange(short lower, short upper) { SendMessage(UDM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(upper), static_cast<WORD>(lower))); }
  void SetRange32(int lower, int upper) { SendMessage(UDM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
  void GetRange32(int& lower, int& upper) const {
    SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower), reinterpret_cast<LPARAM>(&upper));
  }
  int SetPos32(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS32, 0, pos)); }
  // With `error`, TRUE when the buddy's text is no position in range.
  int GetPos32(BOOL* error = nullptr) const {
    return static_cast<int>(SendMessage(UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(error)));
  }
  // Only the low 16 bits of `pos` are sent; for values outside the range of a short use SetPos32.
  int SetPos(int pos) { return static_cast<int>(SendMessage(UDM_SETPOS, 0, MAKELPARAM(static_cast<WORD>(pos), 0))); }
  // The raw result of UDM_GETPOS: the position is in the low word and a nonzero high word reports
  // an error. GetPos32 gives a plain number with a separate error flag.
  int GetPos() const { return static_cast<int>(SendMessage(UDM_GETPOS)); }
  // A null buddy sends a zero handle. The return wraps the window that was the buddy before.
  CWnd* SetBuddy(CWnd* buddy) {
    return FromHandle(static_cast<HWND>(SendMessage(UDM_SETBUDDY, buddy ? buddy->m_hWnd : 0)));
  }
  CWnd* GetBuddy() const { return FromHandle(static_cast<HWND>(SendMessage(UDM_GETBUDDY))); }
  // 10 or 16; the previous base, 0 when the control refuses it.
  int SetBase(int base) { return static_cast<int>(SendMessage(UDM_SETBASE, static_cast<WPARAM>(base))); }
  UINT GetBase() const { return static_cast<UINT>(SendMessage(UDM_GETBASE)); }
};

class CDateTimeCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(DATETIMEPICK_CLASSW, nullptr, style, rect, parent, id);
  }
  // GDT_VALID with the time, GDT_NONE when the picker holds none.
  DWORD GetTime(SYSTEMTIME* time) const {
    return static_cast<DWORD>(SendMessage(DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(time)));
  }
  // Null: no time (a picker with DTS_SHOWNONE).
  BOOL SetTime(const SYSTEMTIME* time = nullptr) {
    // The flag and the pointer have to agree: GDT_VALID makes the control read the time, GDT_NONE
    // makes it ignore lParam.
    return static_cast<BOOL>(SendMessage(DTM_SETSYSTEMTIME, time ? GDT_VALID : GDT_NONE, reinterpret_cast<LPARAM>(time)));
  }
  // A null format restores the default display of the picker's style.
  BOOL SetFormat(LPCWSTR format) { return static_cast<BOOL>(SendMessage(DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(format))); }
  // Either end may be null: no limit there.
  BOOL SetRange(const SYSTEMTIME* minimum, const SYSTEMTIME* maximum) {
    // An end the caller left null stays zeroed and its flag stays unset, so the control does not
    // read it as a date. With just a minimum, flags is GDTR_MIN and range[1] is ignored.
    SYSTEMTIME range[2] = {};
    WPARAM flags = 0;
    if (minimum) {
      range[0] = *minimum;
      flags |= GDTR_MIN;
    }
    if (maximum) {
      range[1] = *maximum;
      flags |= GDTR_MAX;
    }
    return static_cast<BOOL>(SendMessage(DTM_SETRANGE, flags, reinterpret_cast<LPARAM>(range)));
  }
  // The returned GDTR_MIN and GDTR_MAX bits tell which limits exist. Check them before using the
  // outputs, as an end without a limit holds no real date.
  DWORD GetRange(SYSTEMTIME* minimum, SYSTEMTIME* maximum) const {
    SYSTEMTIME range[2] = {};
    auto flags = static_cast<DWORD>(SendMessage(DTM_GETRANGE, 0, reinterpret_cast<LPARAM>(range)));
    if (minimum) *minimum = range[0];
    if (maximum) *maximum = range[1];
    return flags;
  }
};

class CProgressCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(PROGRESS_CLASS, nullptr, style, rect, parent, id);
  }
  // Lower limit in the low word, upper in the high word, the reverse of CSpinButtonCtrl::SetRange.
  // Use SetRange32 for limits beyond a short.
  void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(static_cast<WORD>(lower), static_cast<WORD>(upper))); }
  void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
  void GetRange(int& lower, int& upper) const {
    PBRANGE range{};
    // TRUE merely selects which limit the message returns; both are read from the structure, so
    // the return value is dropped.
    SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    lower = range.iLow;
    upper = range.iHigh;
  }
  // The previous position.
  int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
  int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
  // Moves by `delta`, which may be negative, and returns the position before the move.
  int OffsetPos(int delta) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta))); }
  int SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
  // Advances by the SetStep amount and starts again from the minimum when it passes the maximum.
  // Returns the previous position.
  int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
};

class CTabCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_TABCONTROL, nullptr, style, rect, parent, id);
  }
  LONG InsertItem(int index, LPCWSTR text) {
    // Gives the message a writable buffer and turns a null text into an empty label.
    std::u16string copy = text ? text : u"";
    TCITEMW item{};
    // Just the text is set; a tab that needs an image or an lParam goes through the TCITEMW form
    // below.
    item.mask = TCIF_TEXT;
    item.pszText = copy.data();
    return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)));
  }
  LONG InsertItem(int index, TCITEMW* item) {
    return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL GetItem(int index, TCITEMW* item) const {
    return static_cast<BOOL>(SendMessage(TCM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item)));
  }
  BOOL DeleteItem(int index) { return static_cast<BOOL>(SendMessage(TCM_DELETEITEM, static_cast<WPARAM>(index))); }
  BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(TCM_DELETEALLITEMS)); }
  int GetCurSel() const { return static_cast<int>(SendMessage(TCM_GETCURSEL)); }
  // Returns the index selected before, or -1. The parent gets no TCN_SELCHANGE, so the caller must
  // switch the visible page itself.
  int SetCurSel(int index) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(index))); }
  int GetItemCount() const { return static_cast<int>(SendMessage(TCM_GETITEMCOUNT)); }
  // Works in place. FALSE turns the control's window rectangle into the area left for the page;
  // TRUE goes the other way, from a wanted page area to the window size it needs.
  void AdjustRect(BOOL larger, RECT* rect) { SendMessage(TCM_ADJUSTRECT, static_cast<WPARAM>(larger), reinterpret_cast<LPARAM>(rect)); }
};

// Tools are added without TTF_SUBCLASS, as the library does: the owner
// relays its mouse messages with RelayEvent.
class CToolTipCtrl : public CWnd {
 public:
  BOOL Create(CWnd* parent, DWORD style = 0) {
    // The rectangle is empty because a tooltip sizes and places itself when it shows.
    return CWnd::CreateEx(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | style, RECT{0, 0, 0, 0}, parent, 0);
  }
  // Id 0: the tool is the window itself (TTF_IDISHWND, notifications to
  // its parent); otherwise a rectangle of the window with that id.
  BOOL AddTool(CWnd* wnd, LPCWSTR text = LPSTR_TEXTCALLBACKW, const RECT* rect = nullptr, UINT_PTR id = 0) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    // The rectangle counts for tools with a nonzero id; for a whole-window tool the control uses
    // the window's own area.
    if (rect) info.rect = *rect;
    // The default LPSTR_TEXTCALLBACKW is a marker, not a string: the control then asks the tool's
    // notification window for the text whenever the tip is about to show.
    info.lpszText = const_cast<LPWSTR>(text);
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
  }
  // A string resource of the resource handle.
  BOOL AddTool(CWnd* wnd, UINT text_id, const RECT* rect = nullptr, UINT_PTR id = 0) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    if (rect) info.rect = *rect;
    // lpszText holds a resource number instead of a pointer, and hinst names the module from which
    // the control loads that string. The two belong together.
    info.hinst = AfxGetResourceHandle();
    info.lpszText = MAKEINTRESOURCEW(static_cast<WORD>(text_id));
    return static_cast<BOOL>(SendMessage(TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info)));
  }
  // A tool is found by its window and id together, so pass the same pair as to AddTool. The same
  // goes for the other methods that take them.
  void DelTool(CWnd* wnd, UINT_PTR id = 0) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    SendMessage(TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  }
  void UpdateTipText(LPCWSTR text, CWnd* wnd, UINT_PTR id = 0) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    info.lpszText = const_cast<LPWSTR>(text);
    SendMessage(TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
  }
  void UpdateTipText(UINT text_id, CWnd* wnd, UINT_PTR id = 0) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    info.hinst = AfxGetResourceHandle();
    info.lpszText = MAKEINTRESOURCEW(static_cast<WORD>(text_id));
    SendMessage(TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&info));
  }
  // Meant for rectangle tools, that is a nonzero id; call it when the owner's layout moves the
  // area.
  void SetToolRect(CWnd* wnd, UINT_PTR id, const RECT& rect) {
    TTTOOLINFOW info = ToolInfo(wnd, id);
    info.rect = rect;
    SendMessage(TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&info));
  }
  void GetText(CString& text, CWnd* wnd, UINT_PTR id = 0) const {
    // Zeroed, so an unknown tool yields an empty text. The 1024 sent in wParam below tells the
    // control the size, terminator included.
    WCHAR buffer[1024] = {};
    TTTOOLINFOW info = ToolInfo(wnd, id);
    info.lpszText = buffer;
    SendMessage(TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(&info));
    text = buffer;
  }
  int GetToolCount() const { return static_cast<int>(SendMessage(TTM_GETTOOLCOUNT)); }
  // All three delays from one value (TTDT_AUTOMATIC).
  void SetDelayTime(UINT delay) { SendMessage(TTM_SETDELAYTIME, TTDT_AUTOMATIC, MAKELPARAM(static_cast<WORD>(delay), 0)); }
  // `duration` selects which delay to set (a TTDT_* code) and `time` is the value in milliseconds.
  // It is cut to 16 bits: 70000 would be sent as 4464.
  void SetDelayTime(DWORD duration, int time) {
    SendMessage(TTM_SETDELAYTIME, duration, MAKELPARAM(static_cast<WORD>(time), 0));
  }
  int GetDelayTime(DWORD duration) const { return static_cast<int>(SendMessage(TTM_GETDELAYTIME, duration)); }
  // Setting a width is also what lets a tip break into several lines; -1 removes the limit.
  // Returns the previous width.
  int SetMaxTipWidth(int width) { return static_cast<int>(SendMessage(TTM_SETMAXTIPWIDTH, 0, width)); }
  void Activate(BOOL activate) { SendMessage(TTM_ACTIVATE, static_cast<WPARAM>(activate)); }
  void Pop() { SendMessage(TTM_POP); }
  void RelayEvent(LPMSG msg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg)); }

 private:
  // Builds the key shared by the tool methods. For a button in a dialog with id 0, hwnd is the
  // dialog and uId the button's handle; for id 5 on the dialog itself, hwnd is the dialog and uId
  // is 5. A change here must suit adding and finding alike, or existing tools are no longer
  // matched.
  static TTTOOLINFOW ToolInfo(CWnd* wnd, UINT_PTR id) {
    TTTOOLINFOW info{};
    // The control checks the size to know which form of the structure it was given, so it must be
    // set before the send.
    info.cbSize = sizeof(info);
    HWND hwnd = wnd ? wnd->m_hWnd : 0;
    if (id == 0) {
      info.hwnd = win::GetParent(hwnd);
      info.uFlags = TTF_IDISHWND;
      info.uId = hwnd;
    } else {
      info.hwnd = hwnd;
      info.uId = id;
    }
    return info;
  }
};

// Owns one image list handle, from Create or Attach until Detach or DeleteImageList. Other classes
// borrow the handle, so this object has to outlive the controls that draw from it.
class CImageList {
 public:
  CImageList() = default;
  ~CImageList() { DeleteImageList(); }
  // Copying is disabled because two objects holding the same handle would both destroy it.
  CImageList(const CImageList&) = delete;
  CImageList& operator=(const CImageList&) = delete;

  HIMAGELIST m_hImageList = 0;
  // Lends the handle for calls that take an HIMAGELIST; ownership stays here.
  operator HIMAGELIST() const { return m_hImageList; }  // NOLINT
  HIMAGELIST GetSafeHandle() const { return this ? m_hImageList : 0; }

  BOOL Create(int cx, int cy, UINT flags, int initial, int grow) {
    return Attach(ImageList_Create(cx, cy, flags, initial, grow));
  }
  // Takes ownership on TRUE. It refuses a zero handle and refuses while a list is already held, so
  // Detach or DeleteImageList comes first; on FALSE the handle is still the caller's.
  BOOL Attach(HIMAGELIST list) {
    if (m_hImageList || !list) return FALSE;
    m_hImageList = list;
    return TRUE;
  }
  // Hands ownership to the caller: with the member cleared, the destructor destroys nothing.
  HIMAGELIST Detach() {
    HIMAGELIST list = m_hImageList;
    m_hImageList = 0;
    return list;
  }
  BOOL DeleteImageList() {
    if (!m_hImageList) return FALSE;
    // Detach clears the member before the list is destroyed, so no stale handle remains. A second
    // call returns FALSE and the object can take a new list.
    return ImageList_Destroy(Detach());
  }
  // Returns the index of the first new image, or -1. A bitmap several images wide adds several at
  // once: 64 pixels with a 16-pixel image width gives four. The list copies the pixels, so the
  // caller still deletes both bitmaps.
  int Add(HBITMAP bitmap, HBITMAP mask) { return ImageList_Add(m_hImageList, bitmap, mask); }
  // Add(bitmap, mask colour) under its own name: handles and colours are
  // both 32-bit values here, so the two Add forms cannot share one.
  int AddMasked(HBITMAP bitmap, COLORREF mask_color) { return ImageList_AddMasked(m_hImageList, bitmap, mask_color); }
  int Add(HICON icon) { return ImageList_AddIcon(m_hImageList, icon); }
  int Replace(int image, HICON icon) { return ImageList_ReplaceIcon(m_hImageList, image, icon); }
  // Through an icon made of the two bitmaps.
  BOOL Replace(int image, HBITMAP bitmap, HBITMAP mask) {
    // The check matters because ImageList_ReplaceIcon treats -1 as "append", which would grow the
    // list instead of replacing an image.
    if (image < 0 || image >= GetImageCount()) return FALSE;
    ICONINFO info{TRUE, 0, 0, mask, bitmap};
    HICON icon = CreateIconIndirect(&info);
    if (!icon) return FALSE;
    // Success is reported as the index written, so it must equal the one asked for; -1 means
    // failure.
    BOOL done = ImageList_ReplaceIcon(m_hImageList, image, icon) == image;
    // The list holds its own copy of the picture, so the temporary icon is released whether or not
    // the replacement worked. The caller's two bitmaps are untouched.
    DestroyIcon(icon);
    return done;
  }
  // The images after it move down by one, so indexes stored elsewhere need adjusting; -1 removes
  // them all.
  BOOL Remove(int image) { return ImageList_Remove(m_hImageList, image); }
  int GetImageCount() const { return ImageList_GetImageCount(m_hImageList); }
  BOOL Draw(HDC dc, int image, POINT point, UINT style) {
    return ImageList_Draw(m_hImageList, image, dc, point.x, point.y, style);
  }
  // Creates a new icon, which the caller has to release with DestroyIcon.
  HICON ExtractIcon(int image) { return ImageList_GetIcon(m_hImageList, image, ILD_NORMAL); }
  // `overlay` is a one-based overlay number, the one later given to INDEXTOOVERLAYMASK when
  // drawing.
  BOOL SetOverlayImage(int image, int overlay) { return ImageList_SetOverlayImage(m_hImageList, image, overlay); }
};

}  // namespace afx

// ---- Tree control (class library) ------------------------------------------------------
namespace afx {

// Wraps the tree view. Items are named by HTREEITEM handles, with 0 for "no item", and a handle is
// valid until its item is deleted. Most item accessors fill a TVITEMW and go through GetItem or
// SetItem, where the mask says which fields count.
class CTreeCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CWnd::Create(WC_TREEVIEW, u"", style, rect, parent, id);
  }

  HTREEITEM InsertItem(const TVINSERTSTRUCTW* insert) {
    return static_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(insert)));
  }
  // Collects the arguments into the structure and sends it through the form above. Arguments whose
  // TVIF_* bit is missing from `mask` are ignored.
  HTREEITEM InsertItem(UINT mask, LPCWSTR text, int image, int selected_image, UINT state, UINT state_mask,
                       LPARAM data, HTREEITEM parent, HTREEITEM after) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = mask;
    insert.item.pszText = const_cast<LPWSTR>(text);
    insert.item.iImage = image;
    insert.item.iSelectedImage = selected_image;
    insert.item.state = state;
    insert.item.stateMask = state_mask;
    insert.item.lParam = data;
    return InsertItem(&insert);
  }
  HTREEITEM InsertItem(LPCWSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST) {
    // The zeros for images, state and data have no bits in the mask, so they are placeholders and
    // not settings.
    return InsertItem(TVIF_TEXT, text, 0, 0, 0, 0, 0, parent, after);
  }
  HTREEITEM InsertItem(LPCWSTR text, int image, int selected_image, HTREEITEM parent = TVI_ROOT,
                       HTREEITEM after = TVI_LAST) {
    return InsertItem(TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE, text, image, selected_image, 0, 0, 0, parent, after);
  }

  // The caller sets hItem and the mask, and for text a buffer with its size, before the call.
  BOOL GetItem(TVITEMW* item) const { return static_cast<BOOL>(SendMessage(TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(item))); }
  BOOL SetItem(TVITEMW* item) { return static_cast<BOOL>(SendMessage(TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(item))); }
  CString GetItemText(HTREEITEM item) const {
    WCHAR buffer[1024];
    // Leaves an empty string if the item cannot be read. As in the list control, 1023 characters
    // is the most that comes back.
    buffer[0] = 0;
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_TEXT;
    info.hItem = item;
    info.pszText = buffer;
    info.cchTextMax = 1024;
    GetItem(&info);
    return CString(static_cast<LPCWSTR>(buffer));
  }
  BOOL SetItemText(HTREEITEM item, LPCWSTR text) {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_TEXT;
    info.hItem = item;
    info.pszText = const_cast<LPWSTR>(text);
    return SetItem(&info);
  }
  // The structure starts zeroed, so an unreadable item gives 0, the same as a stored 0.
  DWORD_PTR GetItemData(HTREEITEM item) const {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_PARAM;
    info.hItem = item;
    GetItem(&info);
    return static_cast<DWORD_PTR>(info.lParam);
  }
  BOOL SetItemData(HTREEITEM item, DWORD_PTR data) {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_PARAM;
    info.hItem = item;
    info.lParam = static_cast<LPARAM>(data);
    return SetItem(&info);
  }
  UINT GetItemState(HTREEITEM item, UINT mask) const {
    return static_cast<UINT>(SendMessage(TVM_GETITEMSTATE, item, mask));
  }
  // Just the bits in `mask` change: state 0 with mask TVIS_BOLD removes bold and nothing else.
  BOOL SetItemState(HTREEITEM item, UINT state, UINT mask) {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_STATE;
    info.hItem = item;
    info.state = state;
    info.stateMask = mask;
    return SetItem(&info);
  }
  BOOL GetItemImage(HTREEITEM item, int& image, int& selected_image) const {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    info.hItem = item;
    // The outputs are written even when the read fails, so look at the returned value before
    // trusting the image numbers.
    BOOL done = GetItem(&info);
    image = info.iImage;
    selected_image = info.iSelectedImage;
    return done;
  }
  BOOL SetItemImage(HTREEITEM item, int image, int selected_image) {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    info.hItem = item;
    info.iImage = image;
    info.iSelectedImage = selected_image;
    return SetItem(&info);
  }
  BOOL ItemHasChildren(HTREEITEM item) const {
    TVITEMW info{};
    info.mask = TVIF_HANDLE | TVIF_CHILDREN;
    info.hItem = item;
    // cChildren is the control's flag for showing an expand button. A tree that fills its branches
    // on demand can set it before any child exists, so TRUE does not promise that GetChildItem
    // finds one.
    return GetItem(&info) && info.cChildren != 0;
  }

  // The one navigation message behind the getters below, which differ just in the TVGN_* code; 0
  // means there is no such item. To list a branch, take GetChildItem and follow GetNextSiblingItem
  // until 0, fetching the next sibling before deleting an item.
  HTREEITEM GetNextItem(HTREEITEM item, UINT code) const {
    return static_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, code, static_cast<LPARAM>(item)));
  }
  HTREEITEM GetRootItem() const { return GetNextItem(0, TVGN_ROOT); }
  HTREEITEM GetChildItem(HTREEITEM item) const { return GetNextItem(item, TVGN_CHILD); }
  HTREEITEM GetNextSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXT); }
  HTREEITEM GetPrevSiblingItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PREVIOUS); }
  HTREEITEM GetParentItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PARENT); }
  HTREEITEM GetFirstVisibleItem() const { return GetNextItem(0, TVGN_FIRSTVISIBLE); }
  HTREEITEM GetNextVisibleItem(HTREEITEM item) const { return GetNextItem(item, TVGN_NEXTVISIBLE); }
  HTREEITEM GetPrevVisibleItem(HTREEITEM item) const { return GetNextItem(item, TVGN_PREVIOUSVISIBLE); }
  HTREEITEM GetSelectedItem() const { return GetNextItem(0, TVGN_CARET); }
  HTREEITEM GetDropHilightItem() const { return GetNextItem(0, TVGN_DROPHILITE); }
  UINT GetCount() const { return static_cast<UINT>(SendMessage(TVM_GETCOUNT)); }
  // The number of rows that fit in the window, not the number of items expanded.
  UINT GetVisibleCount() const { return static_cast<UINT>(SendMessage(TVM_GETVISIBLECOUNT)); }

  // The code chooses the role given to the item: selection, drop highlight or top row. An item of
  // 0 clears the selection or the highlight.
  BOOL Select(HTREEITEM item, UINT code) {
    return static_cast<BOOL>(SendMessage(TVM_SELECTITEM, code, static_cast<LPARAM>(item)));
  }
  // The parent is notified of the change and can refuse it in TVN_SELCHANGING, so the selection
  // may be unchanged afterwards.
  BOOL SelectItem(HTREEITEM item) { return Select(item, TVGN_CARET); }
  // The highlight is separate from the selection and stays until it is cleared with
  // SelectDropTarget(0), for instance when a drag ends.
  BOOL SelectDropTarget(HTREEITEM item) { return Select(item, TVGN_DROPHILITE); }
  BOOL SelectSetFirstVisible(HTREEITEM item) { return Select(item, TVGN_FIRSTVISIBLE); }
  BOOL Expand(HTREEITEM item, UINT code) {
    return static_cast<BOOL>(SendMessage(TVM_EXPAND, code, static_cast<LPARAM>(item)));
  }
  BOOL EnsureVisible(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_ENSUREVISIBLE, 0, static_cast<LPARAM>(item))); }

  // `flags` (may be null) gets the TVHT_* part under the point.
  HTREEITEM HitTest(POINT point, UINT* flags = nullptr) const {
    TVHITTESTINFO info{point, 0, 0};
    HTREEITEM item = static_cast<HTREEITEM>(SendMessage(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
    if (flags) *flags = info.flags;
    return item;
  }
  HTREEITEM HitTest(TVHITTESTINFO* info) const {
    return static_cast<HTREEITEM>(SendMessage(TVM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
  }
  // FALSE when the item lies under a collapsed parent, in which case `rect` is not meaningful.
  // `text_only` limits the result to the label instead of the full row.
  BOOL GetItemRect(HTREEITEM item, RECT* rect, BOOL text_only) const {
    return TreeView_GetItemRect(m_hWnd, item, rect, text_only);
  }

  // The label's edit window, or 0 when the parent refused.
  HWND EditLabel(HTREEITEM item) { return static_cast<HWND>(SendMessage(TVM_EDITLABELW, 0, static_cast<LPARAM>(item))); }
  HWND GetEditControl() const { return static_cast<HWND>(SendMessage(TVM_GETEDITCONTROL)); }
  // TRUE drops what the user typed, FALSE keeps it.
  BOOL EndEditLabelNow(BOOL cancel) { return static_cast<BOOL>(SendMessage(TVM_ENDEDITLABELNOW, cancel)); }

  // The helper gives 1 for ticked, 0 for empty and -1 for an item with no check box. Comparing
  // with 1 keeps the -1 from counting as ticked.
  BOOL GetCheck(HTREEITEM item) const { return TreeView_GetCheckState(m_hWnd, item) == 1; }
  BOOL SetCheck(HTREEITEM item, BOOL check = TRUE) { return TreeView_SetCheckState(m_hWnd, item, check); }

  // Sorts the direct children of `item` by label; deeper levels keep their order.
  BOOL SortChildren(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_SORTCHILDREN, 0, static_cast<LPARAM>(item))); }
  // The structure names the parent item, the comparison function and its extra argument. The
  // function receives the lParam values of two children, so these must identify them.
  BOOL SortChildrenCB(const TVSORTCB* sort) {
    return static_cast<BOOL>(SendMessage(TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(sort)));
  }
  // Removes the item with everything below it, so handles into that branch become invalid.
  // TVI_ROOT empties the tree, which DeleteAllItems relies on.
  BOOL DeleteItem(HTREEITEM item) { return static_cast<BOOL>(SendMessage(TVM_DELETEITEM, 0, static_cast<LPARAM>(item))); }
  BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }

  // The previous list of that kind (TVSIL_NORMAL, TVSIL_STATE).
  HIMAGELIST SetImageList(HIMAGELIST list, int kind) {
    return static_cast<HIMAGELIST>(SendMessage(TVM_SETIMAGELIST, static_cast<WPARAM>(kind), static_cast<LPARAM>(list)));
  }
  // Passes on a borrowed handle: the CImageList remains the owner and must live as long as the
  // tree uses it. Null removes the list of that kind.
  HIMAGELIST SetImageList(CImageList* list, int kind) { return SetImageList(list ? list->m_hImageList : 0, kind); }
  HIMAGELIST GetImageList(int kind) const {
    return static_cast<HIMAGELIST>(SendMessage(TVM_GETIMAGELIST, static_cast<WPARAM>(kind)));
  }
  UINT GetIndent() const { return static_cast<UINT>(SendMessage(TVM_GETINDENT)); }
  void SetIndent(UINT indent) { SendMessage(TVM_SETINDENT, indent); }
  SHORT GetItemHeight() const { return static_cast<SHORT>(SendMessage(TVM_GETITEMHEIGHT)); }
  // Returns the previous height. An odd height is rounded down to an even one unless the tree has
  // TVS_NONEVENHEIGHT, and -1 restores the default.
  SHORT SetItemHeight(SHORT height) { return static_cast<SHORT>(SendMessage(TVM_SETITEMHEIGHT, static_cast<WPARAM>(height))); }
  // Returns the previous colour; passing -1 goes back to the system colour. SetTextColor works the
  // same way.
  COLORREF SetBkColor(COLORREF color) { return static_cast<COLORREF>(SendMessage(TVM_SETBKCOLOR, 0, static_cast<LPARAM>(color))); }
  COLORREF SetTextColor(COLORREF color) {
    return static_cast<COLORREF>(SendMessage(TVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(color)));
  }
  // A result of -1 means that the tree uses the system colour, so do not treat it as a real colour
  // value.
  COLORREF GetBkColor() const { return static_cast<COLORREF>(SendMessage(TVM_GETBKCOLOR)); }
  COLORREF GetTextColor() const { return static_cast<COLORREF>(SendMessage(TVM_GETTEXTCOLOR)); }
  HWND GetToolTips() const { return static_cast<HWND>(SendMessage(TVM_GETTOOLTIPS)); }
  HWND SetToolTips(HWND tooltip) { return static_cast<HWND>(SendMessage(TVM_SETTOOLTIPS, tooltip)); }
};

}  // namespace afx
