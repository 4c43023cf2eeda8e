// The report list beyond its items: owner data with images and states,
// clicks and hit tests, the header and its notices, sorting, searching
// and label editing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/ui/afx_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// What the parent heard, in order.
struct Heard {
  // NM_CUSTOMDRAW and LVN_GETDISPINFOW are answered but not recorded, so repaints between two
  // steps don't disturb the sequences the tests compare.
  UINT code = 0;
  UINT_PTR id = 0;
  // What this holds depends on the notice: the row for changes, clicks and edits, the header item
  // for HDN_*, iFrom for the two range notices and iStart for a search.
  int item = 0;
  // The column for clicks and column clicks, but iTo for LVN_ODCACHEHINT and LVN_ODSTATECHANGED.
  int sub = 0;
  UINT old_state = 0;
  UINT new_state = 0;
  POINT pt{0, 0};
  int width = -1;  // HDN_*: the item's width when given
  // Tells a null text pointer from an empty string. A cancelled label edit is recognised by this
  // being false.
  bool has_text = false;
  std::u16string text;
};

// The parent's answers, set by each test.
struct Answers {
  std::vector<Heard> heard;
  // The default -1 matches no real row, so ordinary changes go through.
  int refuse_changing_row = -1;  // LVN_ITEMCHANGING of this row answers TRUE
  bool refuse_begin_edit = false;
  // The answer to LVN_ENDLABELEDITW. TRUE keeps the text here, whereas TRUE in the refuse_* fields
  // forbids something.
  bool keep_edit = true;
  bool refuse_track = false;
  bool refuse_header_change = false;
  // Returned as the result of LVN_ODFINDITEMW: a row index, or -1 for not found.
  int find_answer = -1;
  // Owner data.
  int dispinfo_calls = 0;
  // Start values outside the range of rows, so the first row asked for replaces both. A test that
  // measures a second paint has to put them back first, since they only widen.
  int min_row = 1 << 30, max_row = -1;
  // The OR of the masks of the requests so far; it shows which kinds of data the list asked for,
  // not how often.
  UINT masks_asked = 0;
  // When set, even rows report state image 2 (checked) and odd rows 1 (unchecked). Otherwise every
  // row reports 1.
  bool check_even = false;
  std::u16string callback_text = u"от родителя";
  int callback_image = 1;
};
// Points at the running test's answers. It is null between tests, and Parent then hands its
// messages to DefWindowProcW.
Answers* g = nullptr;

// The window procedure of the lists' parent. It copies what a notice carries into a Heard record
// and returns the answer the test has chosen. Copying matters because the notice structures belong
// to the sender, while the tests look at the records after the call has returned.
LRESULT Parent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_NOTIFY || !g) return DefWindowProcW(hwnd, message, wparam, lparam);
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  // Filled in by the case that handles the code. A case that returns without push_back leaves no
  // trace in the record.
  Heard h;
  h.code = header->code;
  h.id = header->idFrom;
  switch (header->code) {
    case NM_CUSTOMDRAW:
      return CDRF_DODEFAULT;
    case LVN_GETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(lparam);
      ++g->dispinfo_calls;
      // Requests are counted and their rows bounded instead of being recorded one by one, so a
      // test can check that painting 100000 rows touches just the visible ones.
      g->min_row = std::min(g->min_row, info->item.iItem);
      g->max_row = std::max(g->max_row, info->item.iItem);
      g->masks_asked |= info->item.mask;
      if (info->item.mask & LVIF_TEXT) {
        std::u16string text = g->callback_text;
        // The item's lParam picks the text. Zero gives a text made from the position, so row 3,
        // column 1 reads "row 3/1". Any other value gives callback_text. Tests of callback items
        // therefore insert them with a nonzero lParam.
        if (info->item.lParam == 0) {
          std::string plain = "row " + std::to_string(info->item.iItem) + "/" + std::to_string(info->item.iSubItem);
          // Copying char by char into UTF-16 works because the built text is plain ASCII.
          text.assign(plain.begin(), plain.end());
        }
        std::copy(text.begin(), text.end(), info->item.pszText);
        info->item.pszText[text.size()] = 0;
      }
      // With lParam zero, the image follows the row's parity: row 0 gets image 0 and row 1 gets
      // image 1. With a nonzero lParam the test's callback_image is used.
      if (info->item.mask & LVIF_IMAGE) info->item.iImage = info->item.lParam ? g->callback_image : info->item.iItem % 2;
      // State images count from 1 and sit in bits 12 to 15 of the state, so index 2 becomes
      // 0x2000.
      if (info->item.mask & LVIF_STATE)
        info->item.state = INDEXTOSTATEIMAGEMASK(g->check_even && info->item.iItem % 2 == 0 ? 2 : 1);
      return 0;
    }
    case LVN_ITEMCHANGING:
    case LVN_ITEMCHANGED:
    case LVN_COLUMNCLICK: {
      // The three notices share NMLISTVIEW. For a column click the column is in iSubItem, and
      // iItem is -1.
      auto* change = reinterpret_cast<NMLISTVIEW*>(lparam);
      h.item = change->iItem;
      h.sub = change->iSubItem;
      h.old_state = change->uOldState;
      h.new_state = change->uNewState;
      g->heard.push_back(h);
      // TRUE vetoes the change. The test of the code keeps the two other notices of this case at 0
      // even when they concern the refused row.
      return header->code == LVN_ITEMCHANGING && change->iItem == g->refuse_changing_row;
    }
    case NM_RETURN:
      g->heard.push_back(h);
      return 0;
    case NM_CLICK:
    case NM_RCLICK:
    case NM_DBLCLK:
    case LVN_ITEMACTIVATE: {
      auto* click = reinterpret_cast<NMITEMACTIVATE*>(lparam);
      h.item = click->iItem;
      h.sub = click->iSubItem;
      h.pt = click->ptAction;
      g->heard.push_back(h);
      return 0;
    }
    case LVN_ODCACHEHINT: {
      // The range is folded into item and sub, both ends inclusive.
      auto* hint = reinterpret_cast<NMLVCACHEHINT*>(lparam);
      h.item = hint->iFrom;
      h.sub = hint->iTo;
      g->heard.push_back(h);
      return 0;
    }
    case LVN_ODSTATECHANGED: {
      auto* range = reinterpret_cast<NMLVODSTATECHANGE*>(lparam);
      h.item = range->iFrom;
      h.sub = range->iTo;
      h.old_state = range->uOldState;
      h.new_state = range->uNewState;
      g->heard.push_back(h);
      return 0;
    }
    case LVN_ODFINDITEMW: {
      auto* find = reinterpret_cast<NMLVFINDITEMW*>(lparam);
      // iStart is the first row to look at, which is one past the row given to LVM_FINDITEMW.
      h.item = find->iStart;
      h.has_text = find->lvfi.psz != nullptr;
      if (find->lvfi.psz) h.text = find->lvfi.psz;
      g->heard.push_back(h);
      return g->find_answer;
    }
    case LVN_BEGINLABELEDITW:
    case LVN_ENDLABELEDITW:
    case LVN_SETDISPINFOW: {
      auto* info = reinterpret_cast<NMLVDISPINFOW*>(lparam);
      h.item = info->item.iItem;
      // The pointer is tested before it is read, since a cancelled edit ends with a null pszText.
      h.has_text = info->item.pszText != nullptr;
      if (info->item.pszText) h.text = info->item.pszText;
      g->heard.push_back(h);
      // The two edit notices have opposite senses: TRUE to the beginning refuses the edit, TRUE to
      // the end accepts the new text.
      if (header->code == LVN_BEGINLABELEDITW) return g->refuse_begin_edit;
      if (header->code == LVN_ENDLABELEDITW) return g->keep_edit;
      return 0;
    }
    case HDN_ITEMCLICKW:
    case HDN_ITEMDBLCLICKW:
    case HDN_DIVIDERDBLCLICKW:
    case HDN_BEGINTRACKW:
    case HDN_TRACKW:
    case HDN_ENDTRACKW:
    case HDN_ITEMCHANGINGW:
    case HDN_ITEMCHANGEDW: {
      auto* notice = reinterpret_cast<NMHEADERW*>(lparam);
      h.item = notice->iItem;
      // pitem may be null, and cxy means something only when its mask has HDI_WIDTH. In other
      // cases width stays at -1.
      if (notice->pitem && (notice->pitem->mask & HDI_WIDTH)) h.width = notice->pitem->cxy;
      g->heard.push_back(h);
      // TRUE to HDN_BEGINTRACKW or HDN_ITEMCHANGINGW refuses. The remaining header notices get 0.
      if (header->code == HDN_BEGINTRACKW) return g->refuse_track;
      if (header->code == HDN_ITEMCHANGINGW) return g->refuse_header_change;
      return 0;
    }
    default:
      return 0;
  }
}

// Pixels are 0x00RRGGBB, so red is in the third byte and blue in the lowest.
constexpr std::uint32_t kRed = 0x00FF0000u, kBlue = 0x000000FFu;

// Builds a 16 by 16 image list with red at index 0 and blue at index 1. The caller owns it; the
// tests store it in the fixture's images so that TearDown destroys it.
HIMAGELIST TwoColourImages() {
  HIMAGELIST list = ImageList_Create(16, 16, ILC_COLOR32, 2, 2);
  for (std::uint32_t colour : {kRed, kBlue}) {
    std::vector<std::uint32_t> pixels(16 * 16, colour);
    HBITMAP bitmap = CreateBitmapFromPixels(16, 16, pixels.data());
    ImageList_Add(list, bitmap, 0);
    // The image list holds its own copy of the pixels after ImageList_Add, so the bitmap can go at
    // once.
    DeleteObject(bitmap);
  }
  return list;
}

// Counts pixels whose three channels each differ from the colour by less than 50, which absorbs
// blending and style shading. For (0, 200, 0) a green of 151 to 249 passes, with red and blue
// below 50. A null area means the whole image, and an area reaching outside it is clipped.
int CountNear(const QImage& image, QColor colour, QRect area = QRect()) {
  int n = 0;
  QRect all = area.isNull() ? image.rect() : area.intersected(image.rect());
  // QRect's right() and bottom() are the last pixel inside, hence the <=. An empty intersection
  // has right() below left(), so nothing is counted.
  for (int y = all.top(); y <= all.bottom(); ++y)
    for (int x = all.left(); x <= all.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 50 && std::abs(c.green() - colour.green()) < 50 &&
          std::abs(c.blue() - colour.blue()) < 50)
        ++n;
    }
  return n;
}

// Gives null when the window's widget is not a tree view.
QTreeView* ViewOf(HWND list) { return dynamic_cast<QTreeView*>(ui::WidgetOf(list)); }

// Mouse input as the user gives it, at a point of the list's client area.
void Mouse(HWND list, QEvent::Type type, POINT at, Qt::MouseButton button = Qt::LeftButton,
           Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // The tests speak in client coordinates of the list, but Qt delivers mouse events to the
  // viewport, which lies below the header. The viewport's offset is taken off first: were it at y
  // = 24, a client y of 30 would become 6.
  QTreeView* view = ViewOf(list);
  ASSERT_TRUE(view);
  QPointF local = QPointF(at.x, at.y) - QPointF(view->viewport()->mapTo(view, QPoint(0, 0)));
  // Qt's buttons are those still down after the event, so a release of the single button reports
  // none.
  Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  QMouseEvent event(type, local, view->viewport()->mapToGlobal(local), button, buttons, modifiers);
  // sendEvent runs the handlers before it returns, so the notices are already recorded when the
  // helper comes back.
  QApplication::sendEvent(view->viewport(), &event);
}
void Click(HWND list, POINT at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  Mouse(list, QEvent::MouseButtonPress, at, Qt::LeftButton, modifiers);
  Mouse(list, QEvent::MouseButtonRelease, at, Qt::LeftButton, modifiers);
}
// The sequence Qt itself delivers: press, release, double click, release. The double click event
// stands in for the second press.
void DoubleClick(HWND list, POINT at) {
  Click(list, at);
  Mouse(list, QEvent::MouseButtonDblClick, at);
  Mouse(list, QEvent::MouseButtonRelease, at);
}
// The point is in the header viewport's own coordinates and is not shifted as in Mouse. The button
// is the left one throughout, so a caller sending a release passes Qt::NoButton for the buttons
// still down.
void HeaderMouse(HWND list, QEvent::Type type, QPoint at, Qt::MouseButtons buttons = Qt::LeftButton) {
  QHeaderView* header = ViewOf(list)->header();
  QMouseEvent event(type, QPointF(at), header->viewport()->mapToGlobal(QPointF(at)), Qt::LeftButton, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(header->viewport(), &event);
}
// Sends the key straight to the widget, past the focus. The text matters for keys that stand for
// characters, such as the letter of a type-ahead search.
void Key(QWidget* widget, Qt::Key key, const QString& text = QString()) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &release);
}

POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

class UiListViewMore : public ::testing::Test {
 protected:
  // The window class is registered once for the suite, while the parent window is made afresh for
  // each test.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Parent;
    window_class.lpszClassName = u"OrvexListMoreParent";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    orvex::testing::ReleaseModifierKeys();
    // Set before the parent window exists, so that notices from its children find a place to go
    // from the start.
    g = &answers;
    parent = CreateWindowExW(0, u"OrvexListMoreParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 360, 240, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // Destroying the parent takes the child lists with it, so the image list outlives the windows
    // that use it. g is cleared last, which leaves notices sent during the destruction a live
    // record.
    DestroyWindow(parent);
    if (images) ImageList_Destroy(images);
    g = nullptr;
  }
  // Makes a report list with control id 77, the id the tests expect in the list's own notices. Its
  // columns are 120 wide, so three of them fill the 360 of the list exactly. columns may be at
  // most 3, the number of names below.
  HWND MakeList(DWORD style, DWORD ex_style = 0, int columns = 2) {
    HWND list = CreateWindowExW(0, WC_LISTVIEW, u"", WS_CHILD | WS_VISIBLE | LVS_REPORT | style, 0, 0, 360, 240,
                                parent, static_cast<HMENU>(77), 0, nullptr);
    // The first argument is the mask of bits to touch. Passing the same value twice sets the
    // wanted bits and leaves the others as they were.
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, ex_style, ex_style);
    std::u16string names[] = {u"Объект", u"Результат", u"Путь"};
    for (int i = 0; i < columns; ++i) {
      LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 120, names[i].data(), 0, 0};
      SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    return list;
  }
  // A null text makes a callback item, whose text the parent supplies. An image of -100 means none
  // was given; -1 can't serve for that because it is I_IMAGECALLBACK. Returns the index of the new
  // row.
  int Insert(HWND list, int at, const char16_t* text, LPARAM data, int image = -100) {
    // LVITEMW wants a writable pointer, so the literal is copied. The copy lives until
    // SendMessageW has returned.
    std::u16string copy = text ? text : u"";
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM | (image != -100 ? LVIF_IMAGE : 0u);
    item.iItem = at;
    item.pszText = text ? copy.data() : LPSTR_TEXTCALLBACKW;
    item.lParam = data;
    item.iImage = image;
    return static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  }
  void SetText(HWND list, int row, int column, const char16_t* text) {
    std::u16string copy = text;
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = copy.data();
    SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
  }
  std::u16string Text(HWND list, int row, int column = 0) {
    // Zero-filled, so a call that writes nothing reads as an empty string.
    WCHAR buffer[128] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 128;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buffer;
  }
  RECT ItemRect(HWND list, int row, int code) {
    // The message takes its LVIR_* code in the rectangle's left member and overwrites it with the
    // result.
    RECT r{code, 0, 0, 0};
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)));
    return r;
  }
  RECT SubItemRect(HWND list, int row, int column, int code) {
    // Here left carries the LVIR_* code and top the column on the way in.
    RECT r{code, column, 0, 0};
    EXPECT_TRUE(SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)));
    return r;
  }
  // sub chooses between the hit test that knows columns and the plain one. In both cases the
  // returned index has to agree with iItem in the structure.
  LVHITTESTINFO Hit(HWND list, POINT at, bool sub) {
    LVHITTESTINFO info{};
    info.pt = at;
    int item = static_cast<int>(
        SendMessageW(list, sub ? LVM_SUBITEMHITTEST : LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(item, info.iItem);
    return info;
  }
  // The first point left of the icon whose hit is the state image.
  POINT CheckBoxPoint(HWND list, int row) {
    // Walks from the row's left edge towards the icon at mid height. The three pixels added to the
    // first hit move the point off the box's very edge. The area's width depends on the style, so
    // it is searched for and not computed.
    RECT icon = ItemRect(list, row, LVIR_ICON);
    RECT bounds = ItemRect(list, row, LVIR_BOUNDS);
    for (int x = bounds.left; x < icon.left; ++x) {
      POINT at{x, Centre(icon).y};
      if (Hit(list, at, false).flags == LVHT_ONITEMSTATEICON) return POINT{x + 3, at.y};
    }
    ADD_FAILURE() << "no state image in row " << row;
    return POINT{0, 0};
  }
  UINT State(HWND list, int row, UINT mask) {
    return static_cast<UINT>(SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), mask));
  }
  std::vector<UINT> Codes() {
    // Yields one code per record in the same order, so a position found here also indexes
    // answers.heard.
    std::vector<UINT> codes;
    for (const Heard& h : answers.heard) codes.push_back(h.code);
    return codes;
  }
  // What the list shows, painted now.
  void Render(HWND list) {
    // grab() paints the widget into a pixmap before returning, which makes the list ask for what
    // it shows at a moment the test controls.
    last = ViewOf(list)->grab().toImage();
    ASSERT_FALSE(last.isNull());
  }

  // Google Test builds a new fixture object for each test, so the answers start from their
  // defaults.
  Answers answers;
  HWND parent = 0;
  HIMAGELIST images = 0;
  QImage last;
};

// The steps build on one another: the label click selects row 1, the box click checks row 2, the
// icon click moves the selection to row 0 and the right click brings it back to row 1 for the
// keyboard.
TEST_F(UiListViewMore, ClicksOnLabelIconAndCheckBoxNotifyInOrder) {
  HWND list = MakeList(0, LVS_EX_CHECKBOXES);
  images = TwoColourImages();
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, static_cast<LPARAM>(images));
  for (int i = 0; i < 3; ++i) Insert(list, i, u"файл", 10 + i, 0);
  const UINT unchecked = INDEXTOSTATEIMAGEMASK(1), checked = INDEXTOSTATEIMAGEMASK(2);

  // A click on the label selects and focuses the row in one change, then NM_CLICK.
  POINT label = Centre(ItemRect(list, 1, LVIR_LABEL));
  EXPECT_EQ(Hit(list, label, false).flags, LVHT_ONITEMLABEL);
  Click(list, label);
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ITEMCHANGING, LVN_ITEMCHANGED, NM_CLICK}));
  EXPECT_EQ(answers.heard[1].item, 1);
  // The old state is not zero: with LVS_EX_CHECKBOXES a new row already has state image 1, and the
  // notice carries the state image bits along with the others.
  EXPECT_EQ(answers.heard[1].old_state, unchecked);
  EXPECT_EQ(answers.heard[1].new_state, unchecked | LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(answers.heard[2].item, 1);
  EXPECT_EQ(answers.heard[2].sub, 0);
  EXPECT_EQ(answers.heard[2].pt.x, label.x);
  EXPECT_EQ(answers.heard[2].pt.y, label.y);

  // A click on the check box toggles the state image only.
  answers.heard.clear();
  POINT box = CheckBoxPoint(list, 2);
  Click(list, box);
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ITEMCHANGING, LVN_ITEMCHANGED, NM_CLICK}));
  EXPECT_EQ(answers.heard[0].item, 2);
  EXPECT_EQ(answers.heard[0].old_state, unchecked);
  // Neither LVIS_SELECTED nor LVIS_FOCUSED is in the new state, which shows that the box click
  // leaves the selection alone.
  EXPECT_EQ(answers.heard[0].new_state, checked);
  EXPECT_EQ(answers.heard[2].item, 2);
  EXPECT_EQ(State(list, 2, LVIS_STATEIMAGEMASK), checked);
  EXPECT_EQ(State(list, 1, LVIS_SELECTED), LVIS_SELECTED);  // the selection stays
  EXPECT_TRUE(ListView_GetCheckState(list, 2));
  EXPECT_FALSE(ListView_GetCheckState(list, 0));

  // The parent's veto keeps the old state; the click is still told.
  answers.heard.clear();
  // With the veto in force the second notice of the pair is missing, while NM_CLICK still follows.
  answers.refuse_changing_row = 2;
  Click(list, box);
  EXPECT_EQ(Codes(), (std::vector<UINT>{LVN_ITEMCHANGING, NM_CLICK}));
  EXPECT_EQ(State(list, 2, LVIS_STATEIMAGEMASK), checked);
  answers.refuse_changing_row = -1;

  // A click on the icon of row 0 moves the selection: row 1 lets go first.
  answers.heard.clear();
  POINT icon = Centre(ItemRect(list, 0, LVIR_ICON));
  EXPECT_EQ(Hit(list, icon, false).flags, LVHT_ONITEMICON);
  Click(list, icon);
  // One pair for the row losing the selection and one for the row gaining it, so records 1 and 3
  // are the two completed changes.
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ITEMCHANGING, LVN_ITEMCHANGED, LVN_ITEMCHANGING, LVN_ITEMCHANGED, NM_CLICK}));
  EXPECT_EQ(answers.heard[1].item, 1);
  // The mask strips the state image bits, which stay set on both rows.
  EXPECT_EQ(answers.heard[1].new_state & (LVIS_SELECTED | LVIS_FOCUSED), 0u);
  EXPECT_EQ(answers.heard[3].item, 0);
  EXPECT_EQ(answers.heard[3].new_state & (LVIS_SELECTED | LVIS_FOCUSED), LVIS_SELECTED | LVIS_FOCUSED);

  // A double click: NM_DBLCLK, then the activation, and no extra NM_CLICK.
  answers.heard.clear();
  DoubleClick(list, icon);
  // Row 0 is already selected and focused, so the first click of the pair changes no state and
  // yields NM_CLICK alone.
  EXPECT_EQ(Codes(), (std::vector<UINT>{NM_CLICK, NM_DBLCLK, LVN_ITEMACTIVATE}));
  EXPECT_EQ(answers.heard.back().item, 0);

  // A right click is NM_RCLICK with the row under the point.
  answers.heard.clear();
  Mouse(list, QEvent::MouseButtonPress, label, Qt::RightButton);
  Mouse(list, QEvent::MouseButtonRelease, label, Qt::RightButton);
  ASSERT_FALSE(answers.heard.empty());
  // Just the last record is looked at, because the press may first move the selection to row 1.
  EXPECT_EQ(answers.heard.back().code, NM_RCLICK);
  EXPECT_EQ(answers.heard.back().item, 1);

  // The space bar toggles the focused row's box; Enter activates the row.
  SetFocus(list);
  Key(ViewOf(list), Qt::Key_Space, QStringLiteral(" "));
  // Row 1 has the focus from the right click, and its box was still unchecked.
  EXPECT_EQ(State(list, 1, LVIS_STATEIMAGEMASK), checked);
  answers.heard.clear();
  Key(ViewOf(list), Qt::Key_Return);
  ASSERT_EQ(Codes(), (std::vector<UINT>{NM_RETURN, LVN_ITEMACTIVATE}));
  // NM_RETURN carries no row, so the item is checked on the second record.
  EXPECT_EQ(answers.heard[1].item, 1);
  // The macros set the box too.
  ListView_SetCheckState(list, 0, TRUE);
  EXPECT_EQ(State(list, 0, LVIS_STATEIMAGEMASK), checked);
  ListView_SetCheckState(list, 0, FALSE);
  EXPECT_EQ(State(list, 0, LVIS_STATEIMAGEMASK), unchecked);
}

TEST_F(UiListViewMore, SubItemHitTestsAndRectangles) {
  HWND list = MakeList(0, 0, 3);
  for (int i = 0; i < 4; ++i) {
    Insert(list, i, u"имя", i);
    SetText(list, i, 1, u"итог");
    SetText(list, i, 2, u"C:\\путь");
  }
  RECT bounds = ItemRect(list, 1, LVIR_BOUNDS);
  EXPECT_EQ(bounds.right - bounds.left, 360);  // three columns of 120
  RECT row0 = ItemRect(list, 0, LVIR_BOUNDS);
  EXPECT_GT(row0.top, 0);  // the header sits above the first row
  // Rows follow one another without a gap: the bottom of a rectangle is exclusive and equals the
  // top of the next row.
  EXPECT_EQ(bounds.top, row0.bottom);
  for (int column = 0; column < 3; ++column) {
    RECT cell = SubItemRect(list, 1, column, LVIR_LABEL);
    LVHITTESTINFO hit = Hit(list, Centre(cell), true);
    EXPECT_EQ(hit.iItem, 1) << column;
    EXPECT_EQ(hit.iSubItem, column);
    EXPECT_EQ(hit.flags, LVHT_ONITEMLABEL);
    // Column 0 is left out because LVIR_BOUNDS for it means the whole row, 360 wide here and not
    // 120.
    if (column > 0) {
      RECT whole = SubItemRect(list, 1, column, LVIR_BOUNDS);
      EXPECT_EQ(whole.left - bounds.left, 120 * column);  // the list's frame comes first
      EXPECT_EQ(whole.right - whole.left, 120);
    }
  }
  // Without full-row selection a plain hit test finds items only in the first column.
  RECT second = SubItemRect(list, 2, 1, LVIR_LABEL);
  EXPECT_EQ(Hit(list, Centre(second), false).iItem, -1);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  EXPECT_EQ(Hit(list, Centre(second), false).iItem, 2);
  // Below the rows, and outside the window.
  RECT last = ItemRect(list, 3, LVIR_BOUNDS);
  // The point has to be below row 3 yet still inside the 240 high list; otherwise the answer would
  // be LVHT_BELOW.
  LVHITTESTINFO below = Hit(list, POINT{10, last.bottom + 20}, true);
  EXPECT_EQ(below.iItem, -1);
  EXPECT_EQ(below.flags, LVHT_NOWHERE);
  EXPECT_EQ(Hit(list, POINT{-5, 50}, true).flags, LVHT_TOLEFT);
  EXPECT_EQ(Hit(list, POINT{10, 500}, true).flags, LVHT_BELOW);
  // x = 400 is past the width of 360 and y = -3 is above the top, so both direction flags come
  // back together.
  EXPECT_EQ(Hit(list, POINT{400, -3}, false).flags, LVHT_TORIGHT | LVHT_ABOVE);
  // Sent directly, since ItemRect expects success and row 9 doesn't exist.
  RECT r{LVIR_BOUNDS, 0, 0, 0};
  EXPECT_FALSE(SendMessageW(list, LVM_GETITEMRECT, 9, reinterpret_cast<LPARAM>(&r)));
  // Reordered columns move their cells.
  int order[] = {2, 0, 1};
  // The array goes from screen position to column index: {2, 0, 1} puts column 2 leftmost, then 0,
  // then 1.
  EXPECT_TRUE(SendMessageW(list, LVM_SETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(order)));
  int back[3] = {};
  EXPECT_TRUE(SendMessageW(list, LVM_GETCOLUMNORDERARRAY, 3, reinterpret_cast<LPARAM>(back)));
  EXPECT_EQ(std::vector<int>(back, back + 3), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(SubItemRect(list, 1, 2, LVIR_BOUNDS).left, bounds.left);
  Insert(list, 0, u"новый", 9);  // new rows leave the order alone
  EXPECT_EQ(SubItemRect(list, 1, 2, LVIR_BOUNDS).left, bounds.left);
  // The insertion at 0 pushed the former row 1 down to row 2. Column 0 still reads as the name
  // although it is now drawn second.
  EXPECT_EQ(Text(list, 2), u"имя");
  // x = 60 is in the middle of the leftmost section, which shows column 2. The hit test answers
  // with the column's index and not its position on screen.
  LVHITTESTINFO moved = Hit(list, POINT{60, Centre(SubItemRect(list, 1, 0, LVIR_LABEL)).y}, true);
  EXPECT_EQ(moved.iSubItem, 2);
  HWND header = ListView_GetHeader(list);
  EXPECT_EQ(SendMessageW(header, HDM_ORDERTOINDEX, 0, 0), 2);
}

TEST_F(UiListViewMore, OwnerDataPaintsOnlyTheVisibleRowsWithTheParentsImages) {
  HWND list = MakeList(LVS_OWNERDATA, LVS_EX_CHECKBOXES);
  images = TwoColourImages();
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, static_cast<LPARAM>(images));
  SendMessageW(list, LVM_SETITEMCOUNT, 100000, LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
  // The page size depends on the row height of the style. The two asserts after it keep the bounds
  // below meaningful: more than a few rows, but far fewer than the 100000 items.
  const int per_page = static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
  ASSERT_GT(per_page, 3);
  ASSERT_LT(per_page, 40);
  // Cleared after the setup, so requests made by the earlier messages don't count towards the
  // paint.
  answers.dispinfo_calls = 0;
  answers.check_even = true;
  Render(list);
  // Each visible cell once, give or take the partly shown row and Qt's row-height probe.
  EXPECT_GT(answers.dispinfo_calls, 0);
  // Two columns for per_page + 2 rows, plus four spare requests. With 10 rows to a page the limit
  // is 28.
  EXPECT_LE(answers.dispinfo_calls, (per_page + 2) * 2 + 4);
  EXPECT_LE(answers.max_row, per_page + 1);
  EXPECT_TRUE(answers.masks_asked & LVIF_IMAGE);
  EXPECT_TRUE(answers.masks_asked & LVIF_STATE);
  // Searched for instead of comparing the whole sequence, since where the hint falls among other
  // notices is not what is being tested.
  auto hint = std::find_if(answers.heard.begin(), answers.heard.end(),
                           [](const Heard& h) { return h.code == LVN_ODCACHEHINT; });
  ASSERT_NE(hint, answers.heard.end());
  EXPECT_EQ(hint->item, 0);
  // iTo is inclusive, so per_page full rows end at per_page - 1. A partly shown row may add to
  // that.
  EXPECT_GE(hint->sub, per_page - 1);
  EXPECT_LE(hint->sub, per_page + 1);
  // Row 0 shows image 0 (red), row 1 image 1 (blue), as the parent said.
  RECT icon0 = ItemRect(list, 0, LVIR_ICON), icon1 = ItemRect(list, 1, LVIR_ICON);
  // RECT's right and bottom are exclusive, so the differences are the width and height QRect
  // wants.
  auto area = [](const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); };
  // A 16 by 16 icon has 256 pixels, so 100 is well below a full picture but far above stray
  // pixels.
  EXPECT_GT(CountNear(last, QColor(255, 0, 0), area(icon0)), 100);
  EXPECT_GT(CountNear(last, QColor(0, 0, 255), area(icon1)), 100);
  EXPECT_EQ(CountNear(last, QColor(0, 0, 255), area(icon0)), 0);
  // The parent's state images are the check boxes.
  EXPECT_EQ(State(list, 0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
  EXPECT_FALSE(ListView_GetCheckState(list, 1));

  // Far down, only the rows there are asked.
  SendMessageW(list, LVM_ENSUREVISIBLE, 50000, FALSE);
  // Back to the start values; otherwise row 0 from the first paint would still be the smallest.
  answers.min_row = 1 << 30;
  answers.max_row = -1;
  answers.dispinfo_calls = 0;
  Render(list);
  // A page of slack on both sides, because row 50000 may end up at the top, at the bottom or
  // between.
  EXPECT_GE(answers.min_row, 50000 - per_page - 1);
  EXPECT_LE(answers.max_row, 50000 + per_page + 1);
  EXPECT_LE(answers.dispinfo_calls, (per_page + 2) * 2 + 4);
  // A new count with LVSICF_NOSCROLL keeps the place.
  const LRESULT top = SendMessageW(list, LVM_GETTOPINDEX, 0, 0);
  // Makes sure that the list really scrolled. With a top index of 0 the comparison after the new
  // count would prove nothing.
  EXPECT_GT(top, 40000);
  SendMessageW(list, LVM_SETITEMCOUNT, 100050, LVSICF_NOSCROLL);
  EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), top);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100050);
}

TEST_F(UiListViewMore, OwnerDataRangeSelectionAndSearchGoToTheParent) {
  HWND list = MakeList(LVS_OWNERDATA);
  SendMessageW(list, LVM_SETITEMCOUNT, 1000, 0);
  // A plain click first, to give the Shift click its anchor at row 1.
  Click(list, Centre(ItemRect(list, 1, LVIR_LABEL)));
  answers.heard.clear();
  Click(list, Centre(ItemRect(list, 5, LVIR_LABEL)), Qt::ShiftModifier);
  auto range = std::find_if(answers.heard.begin(), answers.heard.end(),
                            [](const Heard& h) { return h.code == LVN_ODSTATECHANGED; });
  ASSERT_NE(range, answers.heard.end());
  // The range notice covers rows 2 to 4, strictly between the anchor and the clicked row. Counting
  // rows 1 and 5 gives the five selected ones checked below.
  EXPECT_EQ(range->item, 2);
  EXPECT_EQ(range->sub, 4);
  EXPECT_EQ(range->new_state, LVIS_SELECTED);
  EXPECT_EQ(range->old_state, 0u);
  EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 5);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 5);
  // All rows at once: one change of item -1.
  answers.heard.clear();
  LVITEMW none{};
  // state stays 0 with LVIS_SELECTED in the mask, which means clearing the selection and leaving
  // the focus alone.
  none.stateMask = LVIS_SELECTED;
  SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
  // The exact comparison also says that no LVN_ITEMCHANGING goes before this change.
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ITEMCHANGED}));
  EXPECT_EQ(answers.heard[0].item, -1);
  EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 0);

  // LVM_FINDITEMW asks the parent.
  answers.heard.clear();
  answers.find_answer = 321;
  std::u16string wanted = u"row 3";
  LVFINDINFOW find{};
  find.flags = LVFI_STRING | LVFI_PARTIAL;
  find.psz = wanted.c_str();
  EXPECT_EQ(SendMessageW(list, LVM_FINDITEMW, 10, reinterpret_cast<LPARAM>(&find)), 321);
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ODFINDITEMW}));
  // The search starts after row 10, so the parent is told to begin at 11. Its answer 321 comes
  // back as the message's result.
  EXPECT_EQ(answers.heard[0].item, 11);
  EXPECT_EQ(answers.heard[0].text, u"row 3");
}

TEST_F(UiListViewMore, CallbackTextsAndImagesAreAskedOfOrdinaryLists) {
  HWND list = MakeList(0);
  images = TwoColourImages();
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, static_cast<LPARAM>(images));
  // The nonzero lParam 7 makes Parent answer with callback_text and callback_image rather than
  // values built from the row number.
  Insert(list, 0, nullptr, 7, I_IMAGECALLBACK);  // text and image from the parent
  Insert(list, 1, u"свой", 8, 0);
  EXPECT_EQ(Text(list, 0), u"от родителя");
  EXPECT_EQ(Text(list, 1), u"свой");
  answers.callback_image = 1;
  Render(list);
  RECT icon0 = ItemRect(list, 0, LVIR_ICON);
  // Row 0 would be red if its image followed the row's parity. Blue shows that the image came from
  // callback_image.
  EXPECT_GT(CountNear(last, QColor(0, 0, 255), QRect(icon0.left, icon0.top, icon0.right - icon0.left,
                                                     icon0.bottom - icon0.top)),
            100);
  LVITEMW get{};
  get.mask = LVIF_IMAGE;
  get.iItem = 0;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&get));
  // Reading the item asks the parent too, so the result is the real index 1 and not
  // I_IMAGECALLBACK.
  EXPECT_EQ(get.iImage, 1);
  // An indent of two moves the first column's picture by two image widths.
  const LONG before = ItemRect(list, 1, LVIR_ICON).left;
  LVITEMW indent{};
  indent.mask = LVIF_INDENT;
  indent.iItem = 1;
  indent.iIndent = 2;
  SendMessageW(list, LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&indent));
  // Two steps of 16 pixels each, the width of the images in the small image list.
  EXPECT_EQ(ItemRect(list, 1, LVIR_ICON).left - before, 32);
  // Zeroed before reading back, so the 2 must come from the list and not from the structure sent
  // before.
  indent.iIndent = 0;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&indent));
  EXPECT_EQ(indent.iIndent, 2);
}

TEST_F(UiListViewMore, AClickOnTheFocusedLabelStartsEditing) {
  HWND list = MakeList(LVS_EDITLABELS);
  Insert(list, 0, u"имя", 1);
  SetFocus(list);
  // Editing by clicks needs the keyboard focus, which some platform plugins don't grant; the test
  // is then skipped rather than failed.
  if (GetFocus() != list) GTEST_SKIP() << "no keyboard focus on this platform";
  POINT label = Centre(ItemRect(list, 0, LVIR_LABEL));
  Click(list, label);  // selects and focuses
  // The first click gives the row its focus and must not open the edit.
  EXPECT_EQ(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0), 0);
  Click(list, label);
  // The edit opens after a delay, run from the event loop, so events are pumped until its window
  // exists. The loop gives up after 200 rounds, at least a second in sleeping alone, and the
  // assert below then fails.
  for (int i = 0; i < 200 && !SendMessageW(list, LVM_GETEDITCONTROL, 0, 0); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(5000);
  }
  HWND edit = static_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0));
  ASSERT_TRUE(edit);
  auto begin = std::find_if(answers.heard.begin(), answers.heard.end(),
                            [](const Heard& h) { return h.code == LVN_BEGINLABELEDITW; });
  ASSERT_NE(begin, answers.heard.end());
  EXPECT_EQ(begin->item, 0);
  // Ends the edit before TearDown and checks that the control forgets its window.
  Key(ui::WidgetOf(edit), Qt::Key_Escape);
  EXPECT_EQ(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0), 0);
}

TEST_F(UiListViewMore, FindItemByParamTextPrefixAndWrap) {
  HWND list = MakeList(0);
  const char16_t* names[] = {u"alpha", u"Beta", u"gamma", u"beta2"};
  for (int i = 0; i < 4; ++i) Insert(list, i, names[i], 100 + i);
  struct Case {
    UINT flags;
    const char16_t* text;
    LPARAM param;
    // The row after which the search begins, so -1 starts at row 0.
    int start;
    int expected;
  };
  // Starting after row 1, the prefix "bet" skips "Beta" and finds "beta2" at 3. Starting after row
  // 0, "alp" misses "alpha" at 0 unless LVFI_WRAP brings the search round to it.
  const Case cases[] = {
      {LVFI_PARAM, nullptr, 102, -1, 2},
      {LVFI_STRING, u"beta", 0, -1, 1},  // case does not matter
      {LVFI_STRING, u"bet", 0, -1, -1},  // a whole text
      {LVFI_STRING | LVFI_PARTIAL, u"bet", 0, 1, 3},
      {LVFI_STRING | LVFI_PARTIAL, u"alp", 0, 0, -1},
      {LVFI_STRING | LVFI_PARTIAL | LVFI_WRAP, u"alp", 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::u16string text = c.text ? c.text : u"";
    LVFINDINFOW find{};
    find.flags = c.flags;
    // The pointer goes into the local text above, which lives until the message has been answered.
    find.psz = c.text ? text.c_str() : nullptr;
    find.lParam = c.param;
    EXPECT_EQ(SendMessageW(list, LVM_FINDITEMW, static_cast<WPARAM>(c.start), reinterpret_cast<LPARAM>(&find)),
              c.expected)
        << c.flags << " start " << c.start;
  }
  // Type-ahead: the keys move the focus to the next match.
  SetFocus(list);
  Key(ViewOf(list), Qt::Key_G, QStringLiteral("g"));
  // The focus and the selection both move to "gamma", the one name starting with g.
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 2);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
}

// For LVM_SORTITEMS, where a and b are the items' lParam values. With sign 1 the pair (1, 3) gives
// 2, so 3 goes first; with sign -1 the order is ascending.
int CALLBACK_ByParamDescending(LPARAM a, LPARAM b, LPARAM sign) { return static_cast<int>((b - a) * sign); }
// The list CALLBACK_ByText reads from. It has to be set before the sort, as that comparison gets
// bare row numbers and no window.
HWND g_sorted = 0;
// For LVM_SORTITEMSEX, where a and b are row indexes and not lParam values, so the texts have to
// be fetched from the list. They are compared by UTF-16 code unit, which puts the four Cyrillic
// letters used here in alphabetical order.
int CALLBACK_ByText(LPARAM a, LPARAM b, LPARAM) {
  WCHAR x[64] = {}, y[64] = {};
  LVITEMW item{};
  item.pszText = x;
  item.cchTextMax = 64;
  SendMessageW(g_sorted, LVM_GETITEMTEXTW, static_cast<WPARAM>(a), reinterpret_cast<LPARAM>(&item));
  item.pszText = y;
  SendMessageW(g_sorted, LVM_GETITEMTEXTW, static_cast<WPARAM>(b), reinterpret_cast<LPARAM>(&item));
  return std::u16string(x).compare(y);
}

TEST_F(UiListViewMore, SortsByParamAndByIndexKeepingStates) {
  HWND list = MakeList(0);
  const char16_t* names[] = {u"в", u"а", u"г", u"б"};
  // The lParams are 1 to 4 in order of insertion, which lets them be told apart from the row
  // indexes 0 to 3.
  for (int i = 0; i < 4; ++i) Insert(list, i, names[i], i + 1);
  LVITEMW select{};
  select.state = select.stateMask = LVIS_SELECTED;
  SendMessageW(list, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&select));  // "г", lParam 3
  EXPECT_TRUE(SendMessageW(list, LVM_SORTITEMS, 1, reinterpret_cast<LPARAM>(&CALLBACK_ByParamDescending)));
  std::vector<std::u16string> texts;
  for (int i = 0; i < 4; ++i) texts.push_back(Text(list, i));
  // The lParams now run 4, 3, 2, 1. The selected "г" with lParam 3 has gone from row 2 to row 1
  // and kept its state.
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"б", u"г", u"а", u"в"}));
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
  g_sorted = list;
  EXPECT_TRUE(SendMessageW(list, LVM_SORTITEMSEX, 0, reinterpret_cast<LPARAM>(&CALLBACK_ByText)));
  texts.clear();
  for (int i = 0; i < 4; ++i) texts.push_back(Text(list, i));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"а", u"б", u"в", u"г"}));
  LVITEMW get{};
  get.mask = LVIF_PARAM;
  get.iItem = 3;
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&get));
  // The lParam travels with the row: "г" is last by text and still carries its 3.
  EXPECT_EQ(get.lParam, 3);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 3);
  HWND owner = MakeList(LVS_OWNERDATA);
  // The items of an owner data list belong to the parent, so there is nothing for the list to
  // reorder and the message fails.
  EXPECT_FALSE(SendMessageW(owner, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(&CALLBACK_ByText)));
}

TEST_F(UiListViewMore, LabelEditCommitCancelAndVeto) {
  HWND list = MakeList(LVS_EDITLABELS);
  Insert(list, 0, u"первый", 1);
  Insert(list, 1, u"второй", 2);
  Insert(list, 2, nullptr, 3);  // a callback text
  SetFocus(list);

  // The message returns the edit's window, or 0 when no edit starts. The focus is given to the
  // list beforehand.
  HWND edit = static_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 1, 0));
  ASSERT_TRUE(edit);
  EXPECT_EQ(static_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0)), edit);
  EXPECT_EQ(GetParent(edit), list);
  ASSERT_FALSE(answers.heard.empty());
  // Searched for, because selecting and focusing the row for the edit may leave other records
  // around it.
  auto begin = std::find_if(answers.heard.begin(), answers.heard.end(),
                            [](const Heard& h) { return h.code == LVN_BEGINLABELEDITW; });
  ASSERT_NE(begin, answers.heard.end());
  EXPECT_EQ(begin->item, 1);
  EXPECT_EQ(begin->text, u"второй");
  EXPECT_EQ(State(list, 1, LVIS_SELECTED | LVIS_FOCUSED), LVIS_SELECTED | LVIS_FOCUSED);
  // The edit lies over the label.
  RECT label = ItemRect(list, 1, LVIR_LABEL), place{};
  GetWindowRect(edit, &place);
  RECT list_place{};
  GetWindowRect(list, &list_place);
  // Both window rectangles are in screen coordinates, so their difference is the edit's place
  // within the list. Two pixels are allowed for frames.
  EXPECT_NEAR(place.left - list_place.left, label.left, 2);
  EXPECT_NEAR(place.top - list_place.top, label.top, 2);

  // Enter keeps the new text when the parent answers TRUE.
  SetWindowTextW(edit, u"новый");
  answers.heard.clear();
  Key(ui::WidgetOf(edit), Qt::Key_Return);
  // Clearing the record just before the key leaves the end of the edit as the single notice
  // expected.
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ENDLABELEDITW}));
  EXPECT_TRUE(answers.heard[0].has_text);
  EXPECT_EQ(answers.heard[0].text, u"новый");
  EXPECT_EQ(Text(list, 1), u"новый");
  // The handle is dead once the edit has ended, so each following step takes a new one from
  // LVM_EDITLABELW.
  EXPECT_FALSE(IsWindow(edit));
  EXPECT_EQ(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0), 0);

  // Escape cancels: no text, nothing changes.
  edit = static_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 0, 0));
  ASSERT_TRUE(edit);
  SetWindowTextW(edit, u"забыто");
  answers.heard.clear();
  Key(ui::WidgetOf(edit), Qt::Key_Escape);
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ENDLABELEDITW}));
  EXPECT_FALSE(answers.heard[0].has_text);
  EXPECT_EQ(Text(list, 0), u"первый");

  // The parent's FALSE drops the text; its TRUE to the beginning refuses the edit.
  answers.keep_edit = false;
  edit = static_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 0, 0));
  SetWindowTextW(edit, u"отвергнуто");
  // The keypad's Enter is used here, so both Enter keys are covered. The edit commits, but the
  // parent's FALSE leaves the old text in place.
  Key(ui::WidgetOf(edit), Qt::Key_Enter);
  EXPECT_EQ(Text(list, 0), u"первый");
  answers.keep_edit = true;
  answers.refuse_begin_edit = true;
  EXPECT_EQ(SendMessageW(list, LVM_EDITLABELW, 0, 0), 0);
  EXPECT_EQ(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0), 0);
  answers.refuse_begin_edit = false;

  // LVM_EDITLABELW with -1 cancels the edit under way.
  edit = static_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 0, 0));
  ASSERT_TRUE(edit);
  answers.heard.clear();
  // Cancelling this way looks the same to the parent as Escape: LVN_ENDLABELEDITW with a null
  // text.
  SendMessageW(list, LVM_EDITLABELW, static_cast<WPARAM>(-1), 0);
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ENDLABELEDITW}));
  EXPECT_FALSE(answers.heard[0].has_text);
  EXPECT_FALSE(IsWindow(edit));

  // A callback item's new text goes back to the parent.
  edit = static_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 2, 0));
  ASSERT_TRUE(edit);
  SetWindowTextW(edit, u"родителю");
  answers.heard.clear();
  Key(ui::WidgetOf(edit), Qt::Key_Return);
  // The list holds no text of its own for a callback item, so after the parent's TRUE it passes
  // the new text on with LVN_SETDISPINFOW.
  ASSERT_EQ(Codes(), (std::vector<UINT>{LVN_ENDLABELEDITW, LVN_SETDISPINFOW}));
  EXPECT_EQ(answers.heard[1].item, 2);
  EXPECT_EQ(answers.heard[1].text, u"родителю");
}

TEST_F(UiListViewMore, HeaderClickBecomesColumnClick) {
  HWND list = MakeList(0);
  HWND header = ListView_GetHeader(list);
  ASSERT_TRUE(header);
  EXPECT_EQ(GetParent(header), list);
  // The header starts with id 0, which is what its first notice carries below.
  EXPECT_EQ(GetDlgCtrlID(header), 0);
  EXPECT_EQ(static_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0)), header);
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
  RECT second{};
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&second)));
  EXPECT_EQ(second.left, 120);
  EXPECT_EQ(second.right, 240);
  // The middle of the second item, x = 180, far from the dividers at 120 and 240.
  QPoint at((second.left + second.right) / 2, (second.top + second.bottom) / 2);
  HeaderMouse(list, QEvent::MouseButtonPress, at);
  HeaderMouse(list, QEvent::MouseButtonRelease, at, Qt::NoButton);
  // The header is a child of the list, yet its notice reaches the list's parent, ahead of the
  // list's own LVN_COLUMNCLICK.
  ASSERT_EQ(Codes(), (std::vector<UINT>{HDN_ITEMCLICKW, LVN_COLUMNCLICK}));
  EXPECT_EQ(answers.heard[0].item, 1);
  EXPECT_EQ(answers.heard[0].id, 0u);
  EXPECT_EQ(answers.heard[1].item, -1);
  EXPECT_EQ(answers.heard[1].sub, 1);
  // The second notice comes from the list itself and so bears the list's id 77, not the header's.
  EXPECT_EQ(answers.heard[1].id, 77u);
  // A program may give the header an id of its own.
  SetWindowLongW(header, GWL_ID, 1150);
  answers.heard.clear();
  HeaderMouse(list, QEvent::MouseButtonPress, at);
  HeaderMouse(list, QEvent::MouseButtonRelease, at, Qt::NoButton);
  ASSERT_FALSE(answers.heard.empty());
  EXPECT_EQ(answers.heard[0].id, 1150u);
  // A double click on an item is told too.
  answers.heard.clear();
  HeaderMouse(list, QEvent::MouseButtonDblClick, at);
  HeaderMouse(list, QEvent::MouseButtonRelease, at, Qt::NoButton);
  ASSERT_FALSE(answers.heard.empty());
  // No click was sent beforehand, so the double click is the first thing recorded.
  EXPECT_EQ(answers.heard[0].code, HDN_ITEMDBLCLICKW);
  EXPECT_EQ(answers.heard[0].item, 1);
  // Without sort buttons the header's items are no buttons.
  HWND plain = MakeList(LVS_NOSORTHEADER);
  ListView_GetHeader(plain);
  answers.heard.clear();
  // The point is reused: this list has the same two columns of 120. The events go straight to its
  // header, so the other list at the same place doesn't get them.
  HeaderMouse(plain, QEvent::MouseButtonPress, at);
  HeaderMouse(plain, QEvent::MouseButtonRelease, at, Qt::NoButton);
  EXPECT_TRUE(answers.heard.empty());
  DestroyWindow(plain);
  // Hit tests on the header.
  struct Case {
    POINT pt;
    UINT flags;
    int item;
  };
  // The items cover 0 to 240 of a header 360 wide. x = 120 is on the border and counts as the
  // divider of the item to its left, 0. x = 300 is inside the header but past the items, so it
  // hits nothing.
  const Case cases[] = {
      {{60, 5}, HHT_ONHEADER, 0},   {{180, 5}, HHT_ONHEADER, 1}, {{120, 5}, HHT_ONDIVIDER, 0},
      {{300, 5}, HHT_NOWHERE, -1}, {{-4, 5}, HHT_TOLEFT, -1},   {{60, 400}, HHT_BELOW, -1},
  };
  for (const Case& c : cases) {
    HDHITTESTINFO info{};
    info.pt = c.pt;
    EXPECT_EQ(SendMessageW(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)), c.item) << c.pt.x;
    EXPECT_EQ(info.flags, c.flags) << c.pt.x;
    EXPECT_EQ(info.iItem, c.item);
  }
}

TEST_F(UiListViewMore, HeaderItemsReadWriteAndRefuse) {
  HWND list = MakeList(0);
  HWND header = ListView_GetHeader(list);
  WCHAR text[32] = {};
  HDITEMW item{};
  item.mask = HDI_TEXT | HDI_WIDTH | HDI_FORMAT;
  item.pszText = text;
  // pszText and cchTextMax go in as the buffer to fill, while cxy and fmt come back as values.
  item.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(std::u16string(text), u"Результат");
  EXPECT_EQ(item.cxy, 120);
  EXPECT_EQ(item.fmt & HDF_JUSTIFYMASK, HDF_LEFT);
  HDITEMW change{};
  change.mask = HDI_WIDTH | HDI_FORMAT | HDI_LPARAM;
  change.cxy = 90;
  change.fmt = HDF_STRING | HDF_RIGHT | HDF_SORTUP;
  change.lParam = 0x55;
  ASSERT_TRUE(SendMessageW(header, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&change)));
  // Width, format and lParam change in one message, and the parent hears a single pair of notices.
  EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_ITEMCHANGINGW, HDN_ITEMCHANGEDW}));
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 90);
  HDITEMW read{};
  read.mask = HDI_FORMAT | HDI_LPARAM;
  SendMessageW(header, HDM_GETITEMW, 1, reinterpret_cast<LPARAM>(&read));
  EXPECT_EQ(read.fmt, HDF_STRING | HDF_RIGHT | HDF_SORTUP);
  EXPECT_EQ(read.lParam, 0x55);
  LVCOLUMNW column{};
  column.mask = LVCF_FMT;
  SendMessageW(list, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
  // The alignment set through the header's format shows up as the column's alignment in the list.
  EXPECT_EQ(column.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_RIGHT);
  // The parent refuses a change.
  answers.refuse_header_change = true;
  change.cxy = 200;
  // The veto applies to the whole message, and the width stays at the earlier 90.
  EXPECT_FALSE(SendMessageW(header, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&change)));
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 90);
  answers.refuse_header_change = false;
  // Items inserted and deleted through the header are the list's columns.
  std::u16string name = u"Дата";
  HDITEMW added{};
  added.mask = HDI_TEXT | HDI_WIDTH;
  added.pszText = name.data();
  added.cxy = 70;
  // Index 5 is past the end, so the item is appended after the two present and gets index 2.
  EXPECT_EQ(SendMessageW(header, HDM_INSERTITEMW, 5, reinterpret_cast<LPARAM>(&added)), 2);
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 2, 0), 70);
  EXPECT_TRUE(SendMessageW(header, HDM_DELETEITEM, 0, 0));
  // Three items less the deleted first one. What was column 1 is now column 0, as its heading
  // shows below.
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
  column.mask = LVCF_TEXT;
  column.pszText = text;
  column.cchTextMax = 32;
  SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  EXPECT_EQ(std::u16string(text), u"Результат");
  // A column changed through the list is the header's item.
  std::u16string renamed = u"Итог";
  LVCOLUMNW rename{};
  rename.mask = LVCF_TEXT | LVCF_WIDTH;
  rename.pszText = renamed.data();
  rename.cx = 60;
  EXPECT_TRUE(SendMessageW(list, LVM_SETCOLUMNW, 0, reinterpret_cast<LPARAM>(&rename)));
  // The structure served for an earlier read, so its mask, buffer and length are set again.
  item.mask = HDI_TEXT | HDI_WIDTH;
  item.pszText = text;
  item.cchTextMax = 32;
  ASSERT_TRUE(SendMessageW(header, HDM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(std::u16string(text), u"Итог");
  EXPECT_EQ(item.cxy, 60);
  RECT first{};
  SendMessageW(header, HDM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
  EXPECT_EQ(first.right - first.left, 60);
}

// LVSCW_AUTOSIZE fits a column to its widest item; _USEHEADER also to its
// heading, and the last column then takes the rest of the list's width.
TEST_F(UiListViewMore, ColumnsAutoSizeToItemsHeadingAndTheRest) {
  HWND list = MakeList(0, 0, 3);
  Insert(list, 0, u"к", 1);
  Insert(list, 1, u"очень длинное имя объекта проверки", 2);
  SetText(list, 0, 1, u"ок");
  auto width = [&](int column) { return static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0)); };
  // The LVSCW_* values are negative and travel in the low word: LVSCW_AUTOSIZE, -1, is sent as
  // 0xFFFF and has to be read back as a signed number.
  auto fit = [&](int column, int how) {
    return SendMessageW(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), MAKELPARAM(static_cast<WORD>(how), 0));
  };
  ASSERT_TRUE(fit(0, LVSCW_AUTOSIZE));
  const int long_name = width(0);
  EXPECT_GT(long_name, 120);  // wider than it was, to show the long name
  ASSERT_TRUE(fit(1, LVSCW_AUTOSIZE));
  const int short_text = width(1);
  // Column 1 shrinks to the two letters of "ок", although its heading is wider. The gap between
  // the two modes is what the next step measures.
  EXPECT_LT(short_text, 60);
  ASSERT_TRUE(fit(1, LVSCW_AUTOSIZE_USEHEADER));
  EXPECT_GT(width(1), short_text);  // "Результат" is wider than "ок"
  // The last column fills what is left of the client width.
  SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(100, 0));
  // Column 2 is the last one, and this rule applies to the last column. The others have their
  // widths fixed by now, so the sum shows how much it took.
  ASSERT_TRUE(fit(2, LVSCW_AUTOSIZE_USEHEADER));
  RECT client;
  GetClientRect(list, &client);
  EXPECT_GE(width(0) + width(1) + width(2), client.right - client.left - 30);  // the frame and a scroll bar at most
  EXPECT_LE(width(0) + width(1) + width(2), client.right - client.left);
}

TEST_F(UiListViewMore, DraggingADividerTracksAndTheParentMayRefuse) {
  HWND list = MakeList(0);
  QHeaderView* header = ViewOf(list)->header();
  const int y = header->height() / 2;
  // A move to the halfway point comes before the final one, so tracking sees more than one step.
  // The release reports no button down.
  auto drag = [&](int from, int to) {
    HeaderMouse(list, QEvent::MouseButtonPress, QPoint(from, y));
    HeaderMouse(list, QEvent::MouseMove, QPoint((from + to) / 2, y));
    HeaderMouse(list, QEvent::MouseMove, QPoint(to, y));
    HeaderMouse(list, QEvent::MouseButtonRelease, QPoint(to, y), Qt::NoButton);
  };
  // The border is at 120, so 119 is just inside the grip of item 0. Moving by 30 gives the width
  // 150 expected below.
  drag(119, 149);
  std::vector<UINT> codes = Codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), HDN_BEGINTRACKW);
  EXPECT_EQ(codes.back(), HDN_ENDTRACKW);
  EXPECT_NE(std::find(codes.begin(), codes.end(), HDN_TRACKW), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), HDN_ITEMCHANGEDW), codes.end());
  EXPECT_EQ(answers.heard.front().item, 0);
  // The first notice carries the width before the drag and the last one the width after it.
  EXPECT_EQ(answers.heard.front().width, 120);
  EXPECT_EQ(answers.heard.back().width, 150);
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), 150);
  // Widening a column pushes its neighbour along and doesn't take space from it.
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 1, 0), 120);

  // A refused start leaves the width alone and tells nothing more.
  answers.heard.clear();
  answers.refuse_track = true;
  // After the first drag the border is at 150, so 149 takes the same grip again. Without the
  // refusal the width would come down to 101.
  drag(149, 100);
  EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINTRACKW}));
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), 150);
  answers.refuse_track = false;
  // A refused change keeps the width too.
  answers.heard.clear();
  answers.refuse_header_change = true;
  drag(149, 100);
  EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), 150);
  // Qt's own section has to agree with the list. Otherwise the picture would show a width that the
  // list doesn't report.
  EXPECT_EQ(header->sectionSize(0), 150);
  codes = Codes();
  EXPECT_EQ(std::find(codes.begin(), codes.end(), HDN_ITEMCHANGEDW), codes.end());
  answers.refuse_header_change = false;
  // A double click on the divider is told as such.
  answers.heard.clear();
  HeaderMouse(list, QEvent::MouseButtonDblClick, QPoint(149, y));
  HeaderMouse(list, QEvent::MouseButtonRelease, QPoint(149, y), Qt::NoButton);
  codes = Codes();
  auto divider = std::find(codes.begin(), codes.end(), HDN_DIVIDERDBLCLICKW);
  ASSERT_NE(divider, codes.end());
  // Codes() has one entry per record, so the distance from its beginning is the index in heard.
  EXPECT_EQ(answers.heard[divider - codes.begin()].item, 0);
}

// The list's own procedure under a subclass that draws its header: item 0
// painted green without the default drawing, item 1 in a big font.
WNDPROC g_list_proc = nullptr;
// While this is 0, item 1 is drawn as usual. The test sets it between two pictures to get one
// without and one with the font.
HFONT g_big_font = 0;
// Collects the stage and item of each custom draw notice while it is set. It points at a local of
// the test and is cleared before that goes out of scope.
std::vector<std::pair<DWORD, int>>* g_header_stages = nullptr;
// Catches NM_CUSTOMDRAW from the header in the list's procedure, which is where the header sends
// its notices, and leaves everything else to the list. g_list_proc must hold the old procedure
// while this one is installed.
LRESULT HeaderDrawingList(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lparam)->code == NM_CUSTOMDRAW &&
      reinterpret_cast<NMHDR*>(lparam)->hwndFrom == ListView_GetHeader(hwnd)) {
    auto* draw = reinterpret_cast<NMCUSTOMDRAW*>(lparam);
    if (g_header_stages) g_header_stages->push_back({draw->dwDrawStage, static_cast<int>(draw->dwItemSpec)});
    // Without this answer the item stages below would not be sent at all.
    if (draw->dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw->dwDrawStage == CDDS_ITEMPREPAINT && draw->dwItemSpec == 0) {
      HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
      FillRect(draw->hdc, &draw->rc, green);
      DeleteObject(green);
      // Keeps the default drawing from covering the green with the item's background and text.
      return CDRF_SKIPDEFAULT;
    }
    if (draw->dwDrawStage == CDDS_ITEMPREPAINT && draw->dwItemSpec == 1 && g_big_font) {
      SelectObject(draw->hdc, g_big_font);
      // Tells the header that the font selected into the DC is to be used for this item.
      return CDRF_NEWFONT;
    }
    return CDRF_DODEFAULT;
  }
  return CallWindowProcW(g_list_proc, hwnd, message, wparam, lparam);
}

TEST_F(UiListViewMore, HeaderDrawsSortArrowsAndHonoursCustomDraw) {
  HWND list = MakeList(0);
  HWND header = ListView_GetHeader(list);
  QHeaderView* view = ViewOf(list)->header();
  auto shot = [&](int format) {
    HDITEMW item{};
    item.mask = HDI_FORMAT;
    // HDI_FORMAT replaces the whole format, so HDF_STRING has to be repeated for the heading's
    // text to stay.
    item.fmt = HDF_STRING | format;
    SendMessageW(header, HDM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // Cropped to the first section, so differences elsewhere don't enter the comparison.
    return view->grab().toImage().copy(QRect(0, 0, 120, view->height()));
  };
  QImage plain = shot(0), up = shot(HDF_SORTUP), down = shot(HDF_SORTDOWN);
  EXPECT_NE(up, plain);
  EXPECT_NE(down, plain);
  EXPECT_NE(up, down);
  // The arrows sit at the right end of the section.
  auto differing_columns = [](const QImage& a, const QImage& b) {
    // Finds the first and last column in which two pictures differ. Equal pictures would give the
    // width and -1, so the inequality of up and down is checked before the result is used.
    int left = a.width(), right = -1;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x)
        if (a.pixel(x, y) != b.pixel(x, y)) left = std::min(left, x), right = std::max(right, x);
    return std::make_pair(left, right);
  };
  // The section is 120 wide, so the difference between the arrows must begin in its last quarter.
  EXPECT_GT(differing_columns(up, down).first, 90);
  // The header's window covers the view; HDF_IMAGE items show their picture.
  RECT client{};
  GetClientRect(header, &client);
  EXPECT_EQ(client.bottom, view->height());
  EXPECT_EQ(client.right, view->width());
  images = TwoColourImages();
  SendMessageW(header, HDM_SETIMAGELIST, 0, static_cast<LPARAM>(images));
  HDITEMW picture{};
  // The image index takes effect with both HDI_IMAGE in the mask and HDF_IMAGE in the format.
  picture.mask = HDI_FORMAT | HDI_IMAGE;
  picture.fmt = HDF_STRING | HDF_IMAGE;
  picture.iImage = 0;
  SendMessageW(header, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&picture));
  QImage with_picture = view->grab().toImage();
  // Item 1's section runs from x = 120 to 239. The next check makes sure that the picture didn't
  // appear in item 0 as well.
  EXPECT_GT(CountNear(with_picture, QColor(255, 0, 0), QRect(120, 0, 120, view->height())), 50);
  EXPECT_EQ(CountNear(with_picture, QColor(255, 0, 0), QRect(0, 0, 120, view->height())), 0);
  // Drops the picture again, so that item 1 shows just text when the fonts are compared.
  picture.fmt = HDF_STRING;
  SendMessageW(header, HDM_SETITEMW, 1, reinterpret_cast<LPARAM>(&picture));

  std::vector<std::pair<DWORD, int>> stages;
  g_header_stages = &stages;
  // The old procedure is returned by the same call that installs the new one, and it is what the
  // new one forwards to.
  g_list_proc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HeaderDrawingList)));
  QImage normal = view->grab().toImage();
  LOGFONTW big{};
  // A negative height asks for a character height of 20 pixels instead of a line height.
  big.lfHeight = -20;
  big.lfWeight = FW_BOLD;
  g_big_font = CreateFontIndirectW(&big);
  QImage bigger = view->grab().toImage();
  // Recording stops and the old procedure returns before the checks, so nothing draws through the
  // subclass after the font and the stages are gone.
  g_header_stages = nullptr;
  SetWindowLongPtrW(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_list_proc));
  EXPECT_NE(std::find(stages.begin(), stages.end(), std::make_pair(CDDS_PREPAINT, 0)), stages.end());
  EXPECT_NE(std::find(stages.begin(), stages.end(), std::make_pair(CDDS_ITEMPREPAINT, 1)), stages.end());
  // More than half of the pixels of the 120 wide section must be green, which leaves room for a
  // border.
  EXPECT_GT(CountNear(normal, QColor(0, 200, 0), QRect(0, 0, 120, view->height())), 120 * view->height() / 2);
  // Starts one pixel inside item 1's section and ends before its right border, so a separator line
  // doesn't count.
  EXPECT_EQ(CountNear(normal, QColor(0, 200, 0), QRect(121, 0, 118, view->height())), 0);
  EXPECT_NE(normal.copy(QRect(121, 0, 118, view->height())), bigger.copy(QRect(121, 0, 118, view->height())));
  // Deleted after the subclass has been removed, since HeaderDrawingList selects this font
  // whenever it is set.
  DeleteObject(g_big_font);
  g_big_font = 0;
}

TEST_F(UiListViewMore, ClassLibraryWrappers) {
  HWND list = MakeList(0, LVS_EX_CHECKBOXES);
  // The lParams run 3, 2, 1, so the ascending sort below really has to reverse the rows.
  for (int i = 0; i < 3; ++i) Insert(list, i, u"элемент", 3 - i);
  afx::CListCtrl control;
  ASSERT_TRUE(control.Attach(list));
  EXPECT_FALSE(control.GetCheck(1));
  EXPECT_TRUE(control.SetCheck(1));
  EXPECT_TRUE(control.GetCheck(1));
  RECT label{};
  ASSERT_TRUE(control.GetItemRect(2, &label, LVIR_LABEL));
  RECT cell{};
  ASSERT_TRUE(control.GetSubItemRect(2, 1, LVIR_LABEL, cell));
  LVHITTESTINFO hit{};
  hit.pt = Centre(cell);
  EXPECT_EQ(control.SubItemHitTest(&hit), 2);
  // SubItemHitTest returns the row and leaves the column in the structure.
  EXPECT_EQ(hit.iSubItem, 1);
  UINT flags = 0;
  EXPECT_EQ(control.HitTest(Centre(label), &flags), 2);
  EXPECT_EQ(flags, LVHT_ONITEMLABEL);
  // Reversing three rows leaves the middle one at index 1, and there its check must still be
  // found.
  EXPECT_TRUE(control.SortItems(&CALLBACK_ByParamDescending, -1));  // ascending lParam
  EXPECT_EQ(control.GetItemData(0), 1);
  EXPECT_TRUE(control.GetCheck(1));  // the checked item had lParam 2
  afx::CHeaderCtrl* header = control.GetHeaderCtrl();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->GetItemCount(), 2);
  // The wrapper stands for the header that the list already has and doesn't make another window.
  EXPECT_EQ(header->m_hWnd, ListView_GetHeader(list));
  SetFocus(list);
  afx::CWnd* edit = control.EditLabel(0);
  ASSERT_TRUE(edit);
  EXPECT_EQ(control.GetEditControl(), edit);
  control.CancelEditLabel();
  EXPECT_EQ(control.GetEditControl(), nullptr);
  // The wrapper lets go of the list before it goes out of scope; the window itself is destroyed
  // with the parent in TearDown.
  control.Detach();
}


TEST_F(UiListViewMore, AViewNotYetDeletedLeavesAloneTheWindowThatTookItsHandle) {
  HWND list = MakeList(0);
  Insert(list, 0, u"первый", 1);
  // A QPointer turns null by itself once the object is deleted, so it can tell whether the old
  // view is still there.
  QPointer<QTreeView> old_view = ViewOf(list);
  ASSERT_TRUE(old_view);
  DestroyWindow(list);
  // The view's deletion waits for the event loop; a tree view takes the handle.
  ASSERT_TRUE(old_view);
  HWND tree = CreateWindowExW(0, WC_TREEVIEW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent, 0, 0, nullptr);
  // The case depends on the new window getting the very same handle. If it didn't, the checks
  // below would pass without testing anything.
  ASSERT_EQ(tree, list) << "handles are reused";
  QAbstractItemModel* model = old_view->model();
  // The old model must report itself empty. If it still used the handle, it would put its
  // questions to the tree view that now owns it.
  EXPECT_EQ(model->rowCount({}), 0);
  EXPECT_FALSE(model->data(model->index(0, 0), Qt::DisplayRole).isValid());
  DestroyWindow(tree);
}
}  // namespace
