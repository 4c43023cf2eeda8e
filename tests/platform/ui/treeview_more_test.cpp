// The tree view as its callers use it: hit tests at the places it draws,
// clicks found again through GetMessagePos, label editing, tips, vetoes
// and the order of notifications, sorting, custom draw and the class
// library's wrapper.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QTreeWidget>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/messages.h"
#include "platform/threads.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/imagelist.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

// Opaque values as alpha, red, green, blue, the form in which Pixel() returns a picture's pixels,
// so they can be compared directly.
constexpr std::uint32_t kRed = 0xFFFF0000u;
constexpr std::uint32_t kBlue = 0xFF0000FFu;
constexpr std::uint32_t kYellow = 0xFFFFFF00u;

// What the parent heard, in order.
struct Heard {
  UINT code = 0;
  // Depends on the code: the cause of a selection change, the direction of an expand, the virtual
  // key of TVN_KEYDOWN, or the new state of an item change.
  UINT action = 0;
  HTREEITEM old_item = 0;
  HTREEITEM new_item = 0;
  // The lParam of the item concerned; for WM_CONTEXTMENU the packed screen point.
  LPARAM param = 0;
  std::u16string text;
  // Tells a cancelled label edit, which has no text pointer, from one that was committed with an
  // empty text.
  bool null_text = false;
  // For TVN_ITEMCHANGING and TVN_ITEMCHANGED this holds the old state instead.
  UINT flags = 0;        // NM_CLICK & co.: TVHT_* at GetMessagePos
  // For the label edit notifications this holds the handle of the edit control instead.
  HTREEITEM caret = 0;   // NM_CLICK & co.: the caret while the parent hears
  int level = -1;        // custom draw
  DWORD stage = 0;
  int text_max = 0;
};

// The parent's answers, set by each test.
struct Answers {
  // A nonzero answer also ends the handling before the notification is recorded, so a veto given
  // here does not show up in the heard list. Zero goes on to the recording and the answers below.
  std::function<LRESULT(NMHDR*)> on_notify;  // first say; nonzero is the answer
  // TRUE refuses the edit, so the default lets it begin.
  LRESULT begin_edit = FALSE;
  // TRUE accepts the new text; FALSE keeps the old label.
  LRESULT end_edit = TRUE;
  // TRUE refuses both opening and closing, since the same notification asks for either.
  LRESULT expanding = FALSE;
  std::u16string info_tip;
};

// Both pointers lead to the running fixture. They are null between tests, when TreeParent leaves
// notifications to the default procedure.
std::vector<Heard>* g_heard = nullptr;
Answers* g_answers = nullptr;

// Copies the parts shared by the notifications that carry an NMTREEVIEWW. The header is the first
// member of that record, which is what makes the cast work.
Heard FromTree(NMHDR* header) {
  Heard heard;
  heard.code = header->code;
  auto* tree = reinterpret_cast<NMTREEVIEWW*>(header);
  heard.action = tree->action;
  heard.old_item = tree->itemOld.hItem;
  heard.new_item = tree->itemNew.hItem;
  // A deletion describes the item that goes in itemOld; the other notifications recorded here
  // describe theirs in itemNew.
  heard.param = header->code == TVN_DELETEITEMW ? tree->itemOld.lParam : tree->itemNew.lParam;
  return heard;
}

// Plays the program's window around the tree: it records what it hears, in order, and answers from
// g_answers. Recording comes before answering, so a request refused through expanding or
// begin_edit is still in the list.
LRESULT TreeParent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CONTEXTMENU && g_heard) {
    Heard heard;
    heard.code = WM_CONTEXTMENU;
    heard.new_item = static_cast<HTREEITEM>(wparam);  // the window clicked
    heard.param = lparam;
    g_heard->push_back(heard);
    return 0;
  }
  if (message != WM_NOTIFY || !g_heard || !g_answers) return DefWindowProcW(hwnd, message, wparam, lparam);
  auto* header = reinterpret_cast<NMHDR*>(lparam);
  // The test's own handler comes first and can fill in the record, as for TVN_GETDISPINFO, even
  // when it returns 0 to let the normal recording go on.
  if (g_answers->on_notify)
    if (LRESULT answer = g_answers->on_notify(header)) return answer;
  switch (header->code) {
    case TVN_SELCHANGINGW:
    case TVN_SELCHANGEDW:
    case TVN_DELETEITEMW:
    case TVN_ITEMEXPANDEDW:
      g_heard->push_back(FromTree(header));
      return 0;
    case TVN_ITEMEXPANDINGW:
      g_heard->push_back(FromTree(header));
      return g_answers->expanding;
    case NM_CLICK:
    case NM_DBLCLK:
    case NM_RCLICK: {
      // As callers do: where was the click, and what is there?
      DWORD pos = GetMessagePos();
      // The words are taken as signed, because a screen point may be negative: 0xFFF4 has to
      // become -12 and not 65524.
      POINT point{static_cast<SHORT>(LOWORD(pos)), static_cast<SHORT>(HIWORD(pos))};
      ScreenToClient(header->hwndFrom, &point);
      TVHITTESTINFO hit{point, 0, 0};
      Heard heard;
      heard.code = header->code;
      // The hit test also writes the flags into hit, so they are read after this call.
      heard.new_item = TreeView_HitTest(header->hwndFrom, &hit);
      heard.flags = hit.flags;
      heard.caret = static_cast<HTREEITEM>(SendMessageW(header->hwndFrom, TVM_GETNEXTITEM, TVGN_CARET, 0));
      g_heard->push_back(heard);
      return 0;
    }
    case NM_RETURN: {
      Heard heard;
      heard.code = header->code;
      g_heard->push_back(heard);
      return 0;
    }
    case TVN_KEYDOWN: {
      Heard heard;
      heard.code = header->code;
      heard.action = reinterpret_cast<NMTVKEYDOWN*>(header)->wVKey;
      g_heard->push_back(heard);
      return 0;
    }
    case TVN_ITEMCHANGINGW:
    case TVN_ITEMCHANGEDW: {
      auto* change = reinterpret_cast<NMTVITEMCHANGE*>(header);
      Heard heard;
      heard.code = header->code;
      heard.new_item = change->hItem;
      // An item change needs both states, so the new one goes into action and the old one into
      // flags.
      heard.action = change->uStateNew;
      heard.flags = change->uStateOld;
      heard.param = change->lParam;
      g_heard->push_back(heard);
      return 0;
    }
    case TVN_BEGINLABELEDITW:
    case TVN_ENDLABELEDITW:
    case TVN_SETDISPINFOW: {
      auto* info = reinterpret_cast<NMTVDISPINFOW*>(header);
      Heard heard;
      heard.code = header->code;
      heard.new_item = info->item.hItem;
      heard.param = info->item.lParam;
      // Noted apart because text stays empty for a null pointer as well as for an empty string.
      heard.null_text = info->item.pszText == nullptr;
      if (info->item.pszText) heard.text = info->item.pszText;
      // The edit exists while the parent is asked.
      heard.caret = static_cast<HTREEITEM>(SendMessageW(header->hwndFrom, TVM_GETEDITCONTROL, 0, 0));
      g_heard->push_back(heard);
      // The three codes share one record but not one answer: TRUE means refuse for the beginning
      // and accept for the end.
      if (header->code == TVN_BEGINLABELEDITW) return g_answers->begin_edit;
      if (header->code == TVN_ENDLABELEDITW) return g_answers->end_edit;
      return 0;
    }
    case TVN_GETINFOTIPW: {
      auto* tip = reinterpret_cast<NMTVGETINFOTIPW*>(header);
      Heard heard;
      heard.code = header->code;
      heard.new_item = tip->hItem;
      heard.param = tip->lParam;
      heard.text_max = tip->cchTextMax;
      // Read before the buffer is overwritten below, so a test can see what the tree had put
      // there.
      heard.text = tip->pszText;
      g_heard->push_back(heard);
      // Appends the item's data as one digit, which shows that the right item was asked about:
      // data 5 turns the prefix into "Подсказка 5". This works for data from 0 to 9.
      std::u16string text = g_answers->info_tip + std::u16string(1, static_cast<char16_t>(u'0' + tip->lParam));
      // At most cchTextMax - 1 units are copied, which leaves room for the terminator.
      int n = std::min<int>(static_cast<int>(text.size()), tip->cchTextMax - 1);
      std::copy_n(text.data(), n, tip->pszText);
      tip->pszText[n] = 0;
      return 0;
    }
    default:
      return 0;
  }
}

// Makes a square icon of one opaque colour. The caller owns it and has to destroy it.
HICON SolidIcon(int size, std::uint32_t argb) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size * size), argb);
  return CreateIconFromPixels(size, size, pixels.data());
}

// Makes an image list with one square per colour, in the given order, so an index into colours is
// also the image index. The caller owns the list; tests put theirs into lists for TearDown.
HIMAGELIST SolidList(int size, const std::vector<std::uint32_t>& colours) {
  HIMAGELIST list = ImageList_Create(size, size, ILC_COLOR32 | ILC_MASK, static_cast<int>(colours.size()), 0);
  for (std::uint32_t colour : colours) {
    HICON icon = SolidIcon(size, colour);
    ImageList_AddIcon(list, icon);
    // The list has its own copy of the picture by now, so the icon can go.
    DestroyIcon(icon);
  }
  return list;
}

// Gives each test a parent window whose notifications land in heard and are answered from answers.
// The helpers wrap the tree's messages and send Qt events straight to its widgets, so the tests
// need no real mouse or keyboard.
class UiTreeMore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = TreeParent;
    window_class.lpszClassName = u"OrvexTreeMoreParent";
    RegisterClassW(&window_class);
  }
  void SetUp() override {
    g_heard = &heard;
    g_answers = &answers;
    // Stands away from the screen's origin, so a client point and its screen point differ and a
    // mix-up of the two would be noticed.
    parent = CreateWindowExW(0, u"OrvexTreeMoreParent", u"", WS_POPUP | WS_VISIBLE, 40, 30, 320, 240, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // The parent goes first and takes its trees along, while heard can still record their
    // deletions. The image lists follow once no tree uses them, and the pointers are cleared last.
    if (IsWindow(parent)) DestroyWindow(parent);
    for (HIMAGELIST list : lists) ImageList_Destroy(list);
    QCoreApplication::processEvents();
    g_heard = nullptr;
    g_answers = nullptr;
  }
  // Makes a visible child at the parent's origin. The size matters to tests that count on rows
  // scrolling off or on labels that do not fit.
  HWND MakeTree(DWORD style, int width = 300, int height = 200) {
    return CreateWindowExW(0, WC_TREEVIEW, u"", WS_CHILD | WS_VISIBLE | style, 0, 0, width, height, parent,
                           static_cast<HMENU>(77), 0, nullptr);
  }
  // Adds an item as the last child of its parent. A null text makes a callback label, which the
  // tree asks the parent for through TVN_GETDISPINFO.
  HTREEITEM Insert(HWND tree, HTREEITEM under, const char16_t* text, LPARAM data, int image = 0) {
    TVINSERTSTRUCTW insert{};
    insert.hParent = under;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    // The record wants a writable buffer, so the text is copied; the copy lives until the message
    // has been handled.
    std::u16string copy = text ? text : u"";
    insert.item.pszText = text ? copy.data() : LPSTR_TEXTCALLBACKW;
    insert.item.lParam = data;
    insert.item.iImage = image;
    insert.item.iSelectedImage = image;
    return static_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  // Covers the whole TVGN_* family. Codes such as TVGN_CARET need no item and use the default of
  // 0.
  HTREEITEM Next(HWND tree, UINT code, HTREEITEM item = 0) {
    return static_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, code, static_cast<LPARAM>(item)));
  }
  // Reads the label through the message a program would use, so a callback label is asked for
  // anew. If nothing is written, the zeroed buffer gives an empty string.
  std::u16string Text(HWND tree, HTREEITEM item) {
    WCHAR buffer[128] = {};
    TVITEMW info{};
    info.mask = TVIF_TEXT;
    info.hItem = item;
    info.pszText = buffer;
    info.cchTextMax = 128;
    SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&info));
    return buffer;
  }
  // Gives the label alone, in client coordinates, not the whole row. The item must not be inside a
  // closed parent, or the check fails and the rectangle stays zero.
  RECT LabelRect(HWND tree, HTREEITEM item) {
    RECT rect{};
    EXPECT_TRUE(TreeView_GetItemRect(tree, item, &rect, TRUE));
    return rect;
  }
  // Qt delivers mouse and tooltip events to the viewport, not to the tree widget itself. The
  // result is null when the handle has no QTreeWidget behind it.
  QWidget* Viewport(HWND tree) {
    auto* widget = dynamic_cast<QTreeWidget*>(ui::WidgetOf(tree));
    return widget ? widget->viewport() : nullptr;
  }
  // A click as Qt delivers it, at a client point of the tree.
  void Mouse(HWND tree, QEvent::Type type, POINT at, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* viewport = Viewport(tree);
    ASSERT_NE(viewport, nullptr);
    // A client point counts from the tree's corner and Qt's from the viewport's, so the viewport's
    // offset is taken off.
    QPointF local(at.x - viewport->x(), at.y - viewport->y());
    // The buttons argument is the state after the event: the button is down for a press, and none
    // is for a release.
    QMouseEvent event(type, local, viewport->mapToGlobal(local), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
  }
  void Click(HWND tree, POINT at, Qt::MouseButton button = Qt::LeftButton) {
    Mouse(tree, QEvent::MouseButtonPress, at, button);
    Mouse(tree, QEvent::MouseButtonRelease, at, button);
  }
  // Sends only the press, straight to the widget, so the widget need not have the focus. The text
  // matters for characters that the tree searches by.
  void Key(QWidget* widget, Qt::Key key, const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
  }
  // Draws the window into a private PNG and reads it back. The file is removed once the picture is
  // loaded, and the fixed format makes pixel values comparable.
  QImage Render(HWND window) {
    std::string path = orvex::testing::PrivatePath("treeview_more.png");
    EXPECT_TRUE(RenderWindowToPng(window, path.c_str()));
    QImage image(QString::fromStdString(path));
    std::remove(path.c_str());
    return image.convertToFormat(QImage::Format_RGB32);
  }
  // Forces the alpha to full, so the comparison with the colour constants rests on red, green and
  // blue alone.
  static std::uint32_t Pixel(const QImage& image, POINT p) { return image.pixel(p.x, p.y) | 0xFF000000u; }
  // Picks out one code and keeps the order of arrival. It returns a copy, so the result stays
  // valid after heard is cleared.
  std::vector<Heard> Only(UINT code) {
    std::vector<Heard> out;
    for (const Heard& h : heard)
      if (h.code == code) out.push_back(h);
    return out;
  }
  // A two-level tree with 16-pixel images and 12-pixel state images.
  struct Sample {
    HWND tree = 0;
    HTREEITEM disks = 0, c = 0, d = 0, mail = 0;
  };
  // Builds Disks with C: and D: under it and Mail beside it, with data 1, 2, 3 and 4 in that
  // order. Disks is open, and nothing is selected.
  Sample MakeSample(DWORD style = TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT) {
    Sample sample;
    sample.tree = MakeTree(style);
    HIMAGELIST images = SolidList(16, {kRed, kRed});
    // Index 0 means no state image, so yellow must not appear anywhere, and state 1 shows the
    // first blue.
    HIMAGELIST states = SolidList(12, {kYellow, kBlue, kBlue});
    lists.push_back(images);
    lists.push_back(states);
    SendMessageW(sample.tree, TVM_SETIMAGELIST, TVSIL_NORMAL, images);
    SendMessageW(sample.tree, TVM_SETIMAGELIST, TVSIL_STATE, states);
    sample.disks = Insert(sample.tree, TVI_ROOT, u"Диски", 1);
    sample.c = Insert(sample.tree, sample.disks, u"C:", 2);
    sample.d = Insert(sample.tree, sample.disks, u"D:", 3);
    sample.mail = Insert(sample.tree, TVI_ROOT, u"Почта", 4);
    for (HTREEITEM item : {sample.disks, sample.c, sample.d, sample.mail}) {
      TVITEMW state{};
      state.mask = TVIF_STATE;
      state.hItem = item;
      // The index is kept in bits 12 to 15 of the state, so index 1 is 0x1000. The mask below
      // limits the change to those bits.
      state.state = INDEXTOSTATEIMAGEMASK(1);
      state.stateMask = TVIS_STATEIMAGEMASK;
      SendMessageW(sample.tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&state));
    }
    SendMessageW(sample.tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(sample.disks));
    // Building the tree causes notifications too; tests should hear only what they do themselves.
    heard.clear();
    return sample;
  }

  HWND parent = 0;
  std::vector<Heard> heard;
  Answers answers;
  std::vector<HIMAGELIST> lists;
};

TEST_F(UiTreeMore, HitTestsNameThePartsWhereTheTreeDrawsThem) {
  Sample s = MakeSample();
  const int indent = static_cast<int>(SendMessageW(s.tree, TVM_GETINDENT, 0, 0));
  ASSERT_GT(indent, 12);
  RECT disks = LabelRect(s.tree, s.disks);
  RECT c = LabelRect(s.tree, s.c);
  RECT mail = LabelRect(s.tree, s.mail);
  // Each level sits one indent further right; the rows follow each other.
  EXPECT_EQ(c.left - disks.left, indent);
  EXPECT_EQ(c.top, disks.bottom);
  // Disks, C: and D: take up three rows above Mail while Disks is open.
  EXPECT_EQ(mail.top - disks.top, 3 * (disks.bottom - disks.top));
  RECT row{};
  ASSERT_TRUE(TreeView_GetItemRect(s.tree, s.c, &row, FALSE));
  EXPECT_EQ(row.left, 0);
  EXPECT_EQ(row.right, 300);
  EXPECT_EQ(row.top, c.top);
  // A hidden item has no rectangle.
  SendMessageW(s.tree, TVM_EXPAND, TVE_COLLAPSE, static_cast<LPARAM>(s.disks));
  EXPECT_FALSE(TreeView_GetItemRect(s.tree, s.c, &row, TRUE));
  // Opened again because the rectangles measured above are used from here on, and they hold only
  // for the open tree.
  SendMessageW(s.tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(s.disks));

  auto mid = [](const RECT& r) { return (r.top + r.bottom) / 2; };
  // Left of the label: 16 pixels of image, 12 of state image, then the
  // item's indent slot (its button when it has children).
  struct Case {
    const char* what;
    POINT at;
    UINT flags;
    HTREEITEM item;
  };
  // With L as the label's left edge, the image covers L - 16 to L - 1 and the state image L - 28
  // to L - 17. The middle of the item's own slot is L - 28 - indent / 2, and the slot of its
  // parent lies one more indent to the left. Points outside the 300 by 200 client area belong to
  // no item and can combine two directions.
  const Case cases[] = {
      {"label", {disks.left + 3, mid(disks)}, TVHT_ONITEMLABEL, s.disks},
      {"label end", {disks.right - 1, mid(disks)}, TVHT_ONITEMLABEL, s.disks},
      {"right of label", {disks.right + 1, mid(disks)}, TVHT_ONITEMRIGHT, s.disks},
      {"icon", {disks.left - 8, mid(disks)}, TVHT_ONITEMICON, s.disks},
      {"icon's first column", {disks.left - 16, mid(disks)}, TVHT_ONITEMICON, s.disks},
      {"state icon", {disks.left - 17, mid(disks)}, TVHT_ONITEMSTATEICON, s.disks},
      {"state icon start", {disks.left - 28, mid(disks)}, TVHT_ONITEMSTATEICON, s.disks},
      {"button", {disks.left - 28 - indent / 2, mid(disks)}, TVHT_ONITEMBUTTON, s.disks},
      {"no button without children", {mail.left - 28 - indent / 2, mid(mail)}, TVHT_ONITEMINDENT, s.mail},
      {"child's icon", {c.left - 1, mid(c)}, TVHT_ONITEMICON, s.c},
      {"child's own slot", {c.left - 28 - indent / 2, mid(c)}, TVHT_ONITEMINDENT, s.c},
      {"child's parent slot", {c.left - 28 - indent - indent / 2, mid(c)}, TVHT_ONITEMINDENT, s.c},
      {"child's label", {c.left + 1, mid(c)}, TVHT_ONITEMLABEL, s.c},
      {"below the last row", {20, mail.bottom + 5}, TVHT_NOWHERE, 0},
      {"above", {20, -3}, TVHT_ABOVE, 0},
      {"below", {20, 205}, TVHT_BELOW, 0},
      {"to the left", {-2, mid(disks)}, TVHT_TOLEFT, 0},
      {"to the right", {301, mid(disks)}, TVHT_TORIGHT, 0},
      {"above and to the right", {305, -1}, TVHT_ABOVE | TVHT_TORIGHT, 0},
  };
  for (const Case& k : cases) {
    TVHITTESTINFO hit{k.at, 0, 0};
    // The item comes back twice, as the result and in the record, and callers may use either, so
    // both are checked.
    HTREEITEM item = TreeView_HitTest(s.tree, &hit);
    EXPECT_EQ(hit.flags, k.flags) << k.what;
    EXPECT_EQ(item, k.item) << k.what;
    EXPECT_EQ(hit.hItem, k.item) << k.what;
  }

  // The pixels at those places are the parts: the image, the state image,
  // the button's frame around its centre, the label's text.
  ShowWindow(parent, SW_SHOW);
  QImage image = Render(s.tree);
  EXPECT_EQ(Pixel(image, {disks.left - 8, mid(disks)}), kRed);
  EXPECT_EQ(Pixel(image, {disks.left - 16, mid(disks)}), kRed);
  EXPECT_EQ(Pixel(image, {disks.left - 17, mid(disks)}), kBlue);  // state image 1 is image 1 of the list
  EXPECT_EQ(Pixel(image, {disks.left - 28, mid(disks)}), kBlue);
  // One column to the left of the state image, where its colour must have ended.
  EXPECT_NE(Pixel(image, {disks.left - 29, mid(disks)}), kBlue);
  EXPECT_EQ(Pixel(image, {disks.left - 28 - indent / 2, mid(disks)}) & 0xFFFFFF, 0u);  // the [-]'s bar
  EXPECT_EQ(Pixel(image, {mail.left - 28 - indent / 2, mid(mail) - 3}) & 0xFFFFFF, 0xFFFFFFu);
  // Counts pixels whose lowest byte is well below that of the white background. The limit is loose
  // because text may be drawn with softened edges.
  int dark = 0;
  for (int x = disks.left; x < disks.right; ++x)
    for (int y = disks.top; y < disks.bottom; ++y)
      if ((Pixel(image, {x, y}) & 0xFF) < 0x60) ++dark;
  EXPECT_GT(dark, 10);  // the label's text
  // Image 0 of the state list (yellow) is never shown: index 0 is "no state image".
  int yellow = 0;
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (Pixel(image, {x, y}) == kYellow) ++yellow;
  EXPECT_EQ(yellow, 0);
}

TEST_F(UiTreeMore, AClickIsFoundAgainThroughGetMessagePosBeforeTheSelectionMoves) {
  Sample s = MakeSample();
  RECT mail = LabelRect(s.tree, s.mail);
  RECT disks = LabelRect(s.tree, s.disks);
  const int mid_mail = (mail.top + mail.bottom) / 2;
  // On the icon.
  Click(s.tree, {mail.left - 5, mid_mail});
  // The press and the release together make one NM_CLICK.
  std::vector<Heard> clicks = Only(NM_CLICK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].new_item, s.mail);
  EXPECT_EQ(clicks[0].flags, TVHT_ONITEMICON);
  EXPECT_EQ(clicks[0].caret, 0u);  // not yet selected
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.mail);
  std::vector<Heard> changed = Only(TVN_SELCHANGEDW);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].action, TVC_BYMOUSE);
  EXPECT_EQ(changed[0].new_item, s.mail);
  EXPECT_EQ(changed[0].param, 4);
  // NM_CLICK comes before TVN_SELCHANGING.
  ASSERT_GE(heard.size(), 3u);
  // A parent that looks at the caret in NM_CLICK therefore still sees the old selection, which the
  // recorded caret of 0 confirms.
  EXPECT_EQ(heard[0].code, NM_CLICK);
  EXPECT_EQ(heard[1].code, TVN_SELCHANGINGW);

  // On the label of another item: told apart from the icon.
  heard.clear();
  Click(s.tree, {disks.left + 4, (disks.top + disks.bottom) / 2});
  clicks = Only(NM_CLICK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].new_item, s.disks);
  EXPECT_EQ(clicks[0].flags, TVHT_ONITEMLABEL);
  // Mail is still the caret while the parent hears of the click on Disks; the selection moves only
  // afterwards.
  EXPECT_EQ(clicks[0].caret, s.mail);
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.disks);

  // The right button: NM_RCLICK at its point; the selection stays.
  heard.clear();
  Click(s.tree, {mail.left + 2, mid_mail}, Qt::RightButton);
  clicks = Only(NM_RCLICK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].new_item, s.mail);
  EXPECT_EQ(clicks[0].flags, TVHT_ONITEMLABEL);
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.disks);
  // Unanswered, it becomes WM_CONTEXTMENU at the screen point.
  std::vector<Heard> menus = Only(WM_CONTEXTMENU);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].new_item, s.tree);
  POINT screen{mail.left + 2, mid_mail};
  // The menu message carries a screen point, so the client point is converted before the
  // comparison.
  ClientToScreen(s.tree, &screen);
  EXPECT_EQ(GET_X_LPARAM(menus[0].param), screen.x);
  EXPECT_EQ(GET_Y_LPARAM(menus[0].param), screen.y);

  // A double click on a label: NM_DBLCLK, then the item opens or closes.
  heard.clear();
  Mouse(s.tree, QEvent::MouseButtonDblClick, {disks.left + 4, (disks.top + disks.bottom) / 2});
  Mouse(s.tree, QEvent::MouseButtonRelease, {disks.left + 4, (disks.top + disks.bottom) / 2});
  clicks = Only(NM_DBLCLK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].flags, TVHT_ONITEMLABEL);
  // The double click is sent without a first press, so no single click may be reported for it.
  EXPECT_TRUE(Only(NM_CLICK).empty());
  // The sample starts with Disks open, so the double click closes it.
  EXPECT_EQ(SendMessageW(s.tree, TVM_GETITEMSTATE, s.disks, TVIS_EXPANDED), 0);
  EXPECT_EQ(Only(TVN_ITEMEXPANDEDW).size(), 1u);
}

TEST_F(UiTreeMore, TheButtonExpandsAndTheParentMayRefuse) {
  Sample s = MakeSample();
  const int indent = static_cast<int>(SendMessageW(s.tree, TVM_GETINDENT, 0, 0));
  RECT disks = LabelRect(s.tree, s.disks);
  // Past the 16 pixels of image and 12 of state image, in the middle of the item's slot, where its
  // button is drawn.
  POINT button{disks.left - 28 - indent / 2, (disks.top + disks.bottom) / 2};
  // Refused: it stays open.
  answers.expanding = TRUE;
  Click(s.tree, button);
  ASSERT_EQ(Only(TVN_ITEMEXPANDINGW).size(), 1u);
  // The item is open, so the button asks to collapse it. The request is heard although it is then
  // refused.
  EXPECT_EQ(Only(TVN_ITEMEXPANDINGW)[0].action, TVE_COLLAPSE);
  EXPECT_TRUE(Only(TVN_ITEMEXPANDEDW).empty());
  EXPECT_EQ(SendMessageW(s.tree, TVM_GETITEMSTATE, s.disks, TVIS_EXPANDED), static_cast<LRESULT>(TVIS_EXPANDED));
  EXPECT_EQ(Next(s.tree, TVGN_NEXTVISIBLE, s.disks), s.c);
  // Allowed: it closes, and the user's expanding is asked every time.
  answers.expanding = FALSE;
  heard.clear();
  Click(s.tree, button);
  EXPECT_EQ(SendMessageW(s.tree, TVM_GETITEMSTATE, s.disks, TVIS_EXPANDED), 0);
  // On the button NM_CLICK comes last, after the item has changed; on a label it comes first. A
  // parent that handles both cannot count on one order.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].code, TVN_ITEMEXPANDINGW);
  EXPECT_EQ(heard[1].code, TVN_ITEMEXPANDEDW);
  EXPECT_EQ(heard[1].new_item, s.disks);
  EXPECT_EQ(heard[1].param, 1);
  EXPECT_EQ(heard[2].code, NM_CLICK);
  EXPECT_EQ(heard[2].flags, TVHT_ONITEMBUTTON);
  EXPECT_EQ(Next(s.tree, TVGN_NEXTVISIBLE, s.disks), s.mail);
  heard.clear();
  Click(s.tree, button);
  EXPECT_EQ(Only(TVN_ITEMEXPANDINGW).size(), 1u);
  // Disks had been opened before, yet the parent is asked again: a click on the button does not
  // skip the question as a repeated TVM_EXPAND does.
  EXPECT_EQ(Only(TVN_ITEMEXPANDINGW)[0].action, TVE_EXPAND);
}

TEST_F(UiTreeMore, TvmExpandAsksOnlyUntilTheItemWasExpandedOnce) {
  HWND tree = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM lazy = Insert(tree, TVI_ROOT, u"Папка", 1);
  TVITEMW children{};
  children.mask = TVIF_CHILDREN;
  children.hItem = lazy;
  // Claims children that do not exist yet, so the item can be expanded and the parent gets its
  // chance to fill it.
  children.cChildren = 1;
  SendMessageW(tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&children));
  // The parent fills the children while it is asked, and may refuse.
  answers.expanding = TRUE;
  EXPECT_FALSE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(lazy)));
  // After a refusal the once-expanded mark is not set either, so the next attempt asks again.
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, lazy, TVIS_EXPANDED | TVIS_EXPANDEDONCE), 0);
  answers.expanding = FALSE;
  answers.on_notify = [&](NMHDR* header) -> LRESULT {
    // Adds the child while the tree is still asking. The 0 returned below lets the expansion go on
    // and the notification be recorded.
    if (header->code == TVN_ITEMEXPANDINGW) Insert(tree, lazy, u"Файл", 2);
    return 0;
  };
  heard.clear();
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(lazy)));
  EXPECT_EQ(Only(TVN_ITEMEXPANDINGW).size(), 1u);
  EXPECT_EQ(Only(TVN_ITEMEXPANDEDW).size(), 1u);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, lazy, TVIS_EXPANDED | TVIS_EXPANDEDONCE),
            static_cast<LRESULT>(TVIS_EXPANDED | TVIS_EXPANDEDONCE));
  EXPECT_NE(Next(tree, TVGN_CHILD, lazy), 0u);
  answers.on_notify = nullptr;
  heard.clear();
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, static_cast<LPARAM>(lazy)));
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(lazy)));
  // TVIS_EXPANDEDONCE is set by now, so neither closing nor opening by message asks the parent.
  EXPECT_TRUE(Only(TVN_ITEMEXPANDINGW).empty());
  // TVE_COLLAPSERESET drops the children and asks again next time.
  heard.clear();
  // The reset flag is given together with TVE_COLLAPSE: the item closes, its child is deleted with
  // a notification, and the once-expanded mark is cleared.
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE | TVE_COLLAPSERESET, static_cast<LPARAM>(lazy)));
  EXPECT_EQ(Next(tree, TVGN_CHILD, lazy), 0u);
  EXPECT_EQ(Only(TVN_DELETEITEMW).size(), 1u);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, lazy, TVIS_EXPANDEDONCE), 0);
  heard.clear();
  EXPECT_TRUE(SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(lazy)));
  // The cleared mark makes the tree ask again. No handler refills the item this time, but the
  // expansion still succeeds.
  EXPECT_EQ(Only(TVN_ITEMEXPANDINGW).size(), 1u);
}

TEST_F(UiTreeMore, KeysMoveTheCaretByKeyboardAndAreHeard) {
  Sample s = MakeSample();
  // Gives the keys a starting point; the notifications this causes are cleared away on the next
  // line.
  SendMessageW(s.tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(s.disks));
  heard.clear();
  QWidget* widget = ui::WidgetOf(s.tree);
  // Disks is open, so the row below it is its first child.
  Key(widget, Qt::Key_Down);
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.c);
  ASSERT_FALSE(Only(TVN_KEYDOWN).empty());
  EXPECT_EQ(Only(TVN_KEYDOWN)[0].action, static_cast<UINT>(VK_DOWN));
  ASSERT_EQ(Only(TVN_SELCHANGEDW).size(), 1u);
  EXPECT_EQ(Only(TVN_SELCHANGEDW)[0].action, TVC_BYKEYBOARD);
  EXPECT_EQ(Only(TVN_SELCHANGEDW)[0].old_item, s.disks);
  // Refused: the caret stays.
  answers.on_notify = [](NMHDR* header) -> LRESULT { return header->code == TVN_SELCHANGINGW ? TRUE : 0; };
  // Without the veto this key would move the caret on to D:.
  Key(widget, Qt::Key_Down);
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.c);
  // A character the parent excludes takes no part in the search; one it
  // lets through finds the item.
  answers.on_notify = [](NMHDR* header) -> LRESULT { return header->code == TVN_KEYDOWN ? TRUE : 0; };
  // Only Mail, "Почта", begins with this letter, so the caret would jump there if the character
  // took part in the search.
  Key(widget, Qt::Key_P, QString::fromUtf16(u"П"));
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.c);
  answers.on_notify = nullptr;
  Key(widget, Qt::Key_P, QString::fromUtf16(u"П"));
  EXPECT_EQ(Next(s.tree, TVGN_CARET), s.mail);
  heard.clear();
  Key(widget, Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(Only(NM_RETURN).size(), 1u);
}

TEST_F(UiTreeMore, CheckBoxesToggleOnTheStateIconAndWithSpace) {
  HWND tree = MakeTree(TVS_CHECKBOXES | TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM item = Insert(tree, TVI_ROOT, u"Архивы", 5);
  HTREEITEM other = Insert(tree, TVI_ROOT, u"Почта", 6);
  // Ours: a state list of blank, unchecked and checked.
  HIMAGELIST states = static_cast<HIMAGELIST>(SendMessageW(tree, TVM_GETIMAGELIST, TVSIL_STATE, 0));
  ASSERT_NE(states, 0u);
  EXPECT_EQ(ImageList_GetImageCount(states), 3);
  int cx = 0, cy = 0;
  ImageList_GetIconSize(states, &cx, &cy);
  // The check state is the state image index less one: index 1 gives 0, unchecked, and index 2
  // gives 1, checked.
  EXPECT_EQ(TreeView_GetCheckState(tree, item), 0);
  RECT label = LabelRect(tree, item);
  // This tree has no list of normal images, so the state image stands directly to the left of the
  // label and its middle is half its width away.
  POINT box{label.left - cx / 2, (label.top + label.bottom) / 2};
  TVHITTESTINFO hit{box, 0, 0};
  EXPECT_EQ(TreeView_HitTest(tree, &hit), item);
  EXPECT_EQ(hit.flags, TVHT_ONITEMSTATEICON);
  heard.clear();
  Click(tree, box);
  EXPECT_EQ(TreeView_GetCheckState(tree, item), 1);
  // Exactly three: the click, the question and the change. Selection notifications would raise the
  // count.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].code, NM_CLICK);
  EXPECT_EQ(heard[0].flags, TVHT_ONITEMSTATEICON);
  EXPECT_EQ(heard[1].code, TVN_ITEMCHANGINGW);
  EXPECT_EQ(heard[2].code, TVN_ITEMCHANGEDW);
  EXPECT_EQ(heard[2].new_item, item);
  // The change goes from index 1 to index 2, which is 0x1000 to 0x2000 in the state bits.
  EXPECT_EQ(heard[2].action & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
  EXPECT_EQ(heard[2].flags & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
  EXPECT_EQ(heard[2].param, 5);
  EXPECT_EQ(Next(tree, TVGN_CARET), 0u);  // the check box does not select
  // Refused: it stays checked.
  answers.on_notify = [](NMHDR* header) -> LRESULT { return header->code == TVN_ITEMCHANGINGW ? TRUE : 0; };
  Click(tree, box);
  EXPECT_EQ(TreeView_GetCheckState(tree, item), 1);
  answers.on_notify = nullptr;
  // Space toggles the caret's box.
  SendMessageW(tree, TVM_SELECTITEM, TVGN_CARET, static_cast<LPARAM>(other));
  // The caret is on the other item, so its box changes while the first one keeps its state.
  Key(ui::WidgetOf(tree), Qt::Key_Space, QStringLiteral(" "));
  EXPECT_EQ(TreeView_GetCheckState(tree, other), 1);
  EXPECT_EQ(TreeView_GetCheckState(tree, item), 1);
  // The functions set it too, without asking.
  EXPECT_TRUE(TreeView_SetCheckState(tree, item, FALSE));
  EXPECT_EQ(TreeView_GetCheckState(tree, item), 0);
  // The picture: checked shows the tick's black pixels, unchecked none.
  QImage image = Render(tree);
  RECT other_label = LabelRect(tree, other);
  // Counts pure black pixels in the strip, as wide as the state image, to the left of the label.
  auto blacks = [&](const RECT& label_rect) {
    int n = 0;
    for (int x = label_rect.left - cx; x < label_rect.left; ++x)
      for (int y = label_rect.top; y < label_rect.bottom; ++y)
        if ((Pixel(image, {x, y}) & 0xFFFFFF) == 0) ++n;
    return n;
  };
  // At this point the second item is checked by the space key, and the first was cleared just
  // before the picture was taken.
  EXPECT_GT(blacks(other_label), 8);
  EXPECT_EQ(blacks(label), 0);
  // The state list outlives the tree: its owner destroys it, as documented,
  // so the handle it holds never names somebody else's list.
  DestroyWindow(tree);
  // The list is still whole after the tree has gone. It is not in lists, so it is destroyed here.
  EXPECT_EQ(ImageList_GetImageCount(states), 3);
  EXPECT_TRUE(ImageList_Destroy(states));
}

TEST_F(UiTreeMore, LabelEditingCommitsCancelsAndCanBeRefused) {
  HWND tree = MakeTree(TVS_EDITLABELS | TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM item = Insert(tree, TVI_ROOT, u"Старое", 7);
  HTREEITEM other = Insert(tree, TVI_ROOT, u"Другое", 8);
  // Without an edit in progress there is no control to return.
  EXPECT_EQ(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0), 0);
  HWND edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(item)));
  ASSERT_NE(edit, 0u);
  // The handle returned by TVM_EDITLABELW and the one the tree reports must be the same control.
  EXPECT_EQ(static_cast<HWND>(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0)), edit);
  EXPECT_EQ(Next(tree, TVGN_CARET), item);  // editing selects
  std::vector<Heard> begins = Only(TVN_BEGINLABELEDITW);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].new_item, item);
  EXPECT_EQ(begins[0].param, 7);
  EXPECT_EQ(begins[0].text, u"Старое");
  EXPECT_EQ(begins[0].caret, edit);  // TVM_GETEDITCONTROL works while the parent is asked
  // A real edit of the layer, a child of the tree, over the label.
  WCHAR name[32] = {};
  GetClassNameW(edit, name, 32);
  EXPECT_EQ(std::u16string(name), std::u16string(WC_EDIT));
  EXPECT_EQ(GetParent(edit), tree);
  WCHAR text[64] = {};
  GetWindowTextW(edit, text, 64);
  EXPECT_EQ(std::u16string(text), u"Старое");
  RECT label = LabelRect(tree, item);
  RECT placed{};
  GetWindowRect(edit, &placed);
  POINT origin{label.left, label.top};
  // GetWindowRect gives screen coordinates and the label rectangle client ones, so the label's
  // corner is converted first.
  ClientToScreen(tree, &origin);
  EXPECT_EQ(placed.left, origin.x);
  EXPECT_EQ(placed.top, origin.y);
  // Asks a dialog to leave its keys alone. Without this, Enter and Escape would go to the dialog's
  // buttons instead of ending the edit.
  EXPECT_TRUE(SendMessageW(edit, WM_GETDLGCODE, 0, 0) & DLGC_WANTALLKEYS);
  // Enter commits; the parent's TRUE keeps the text.
  SetWindowTextW(edit, u"Новое");
  heard.clear();
  Key(ui::WidgetOf(edit), Qt::Key_Return, QStringLiteral("\r"));
  std::vector<Heard> ends = Only(TVN_ENDLABELEDITW);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].text, u"Новое");
  EXPECT_FALSE(ends[0].null_text);
  EXPECT_EQ(ends[0].param, 7);
  // The label changes only after the parent has accepted the text in TVN_ENDLABELEDIT.
  EXPECT_EQ(Text(tree, item), u"Новое");
  EXPECT_EQ(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0), 0);
  // Ending the edit destroys the control, so a handle must not be kept from one edit to the next.
  EXPECT_FALSE(IsWindow(edit));

  // The parent's FALSE keeps the old text.
  answers.end_edit = FALSE;
  edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(item)));
  ASSERT_NE(edit, 0u);
  SetWindowTextW(edit, u"Отвергнуто");
  // The Enter of the number pad, which Qt reports as a key of its own, ends the edit as Return
  // does.
  Key(ui::WidgetOf(edit), Qt::Key_Enter, QStringLiteral("\r"));
  EXPECT_EQ(Text(tree, item), u"Новое");
  answers.end_edit = TRUE;

  // Escape cancels: a null text.
  edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(item)));
  ASSERT_NE(edit, 0u);
  SetWindowTextW(edit, u"Не то");
  heard.clear();
  Key(ui::WidgetOf(edit), Qt::Key_Escape);
  ends = Only(TVN_ENDLABELEDITW);
  ASSERT_EQ(ends.size(), 1u);
  // A parent must therefore look for a null pointer before it reads the text.
  EXPECT_TRUE(ends[0].null_text);
  EXPECT_EQ(Text(tree, item), u"Новое");
  EXPECT_FALSE(IsWindow(edit));

  // Losing the focus commits.
  edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(other)));
  ASSERT_NE(edit, 0u);
  SetWindowTextW(edit, u"Ушёл фокус");
  // Sent straight to the edit, so the outcome does not depend on which window really has the
  // focus.
  QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
  QApplication::sendEvent(ui::WidgetOf(edit), &out);
  EXPECT_EQ(Text(tree, other), u"Ушёл фокус");
  EXPECT_EQ(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0), 0);

  // TVM_ENDEDITLABELNOW: cancel or keep.
  edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(other)));
  SetWindowTextW(edit, u"Сразу");
  heard.clear();
  // The wParam means cancel: TRUE drops the text, FALSE commits it as Enter would.
  EXPECT_TRUE(SendMessageW(tree, TVM_ENDEDITLABELNOW, TRUE, 0));
  ASSERT_EQ(Only(TVN_ENDLABELEDITW).size(), 1u);
  EXPECT_TRUE(Only(TVN_ENDLABELEDITW)[0].null_text);
  EXPECT_EQ(Text(tree, other), u"Ушёл фокус");
  edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(other)));
  SetWindowTextW(edit, u"Сразу");
  EXPECT_TRUE(SendMessageW(tree, TVM_ENDEDITLABELNOW, FALSE, 0));
  EXPECT_EQ(Text(tree, other), u"Сразу");
  // The edit has ended already, so there is nothing left to end and the message fails.
  EXPECT_FALSE(SendMessageW(tree, TVM_ENDEDITLABELNOW, FALSE, 0));

  // The parent refuses to begin: no edit.
  answers.begin_edit = TRUE;
  heard.clear();
  EXPECT_EQ(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(item)), 0);
  EXPECT_EQ(SendMessageW(tree, TVM_GETEDITCONTROL, 0, 0), 0);
  // An edit that did not begin must not be reported as ended.
  EXPECT_TRUE(Only(TVN_ENDLABELEDITW).empty());
  // Without TVS_EDITLABELS nothing is edited.
  answers.begin_edit = FALSE;
  HWND plain = MakeTree(0);
  HTREEITEM fixed = Insert(plain, TVI_ROOT, u"Нельзя", 1);
  EXPECT_EQ(SendMessageW(plain, TVM_EDITLABELW, 0, static_cast<LPARAM>(fixed)), 0);
}

TEST_F(UiTreeMore, ACallbackLabelEditedGoesBackAsSetDispInfo) {
  HWND tree = MakeTree(TVS_EDITLABELS);
  // The text lives with the parent, and the tree keeps just the mark that it has to ask.
  std::u16string stored = u"Из родителя";
  answers.on_notify = [&](NMHDR* header) -> LRESULT {
    if (header->code == TVN_GETDISPINFOW) {
      auto* info = reinterpret_cast<NMTVDISPINFOW*>(header);
      if (info->item.mask & TVIF_TEXT) {
        // Copies into the buffer that the tree provides. It must hold the text and the terminator,
        // which the short strings used here do not strain.
        std::copy(stored.begin(), stored.end(), info->item.pszText);
        info->item.pszText[stored.size()] = 0;
      }
    }
    // The way back: the tree hands over the accepted text for the parent to store.
    if (header->code == TVN_SETDISPINFOW) stored = reinterpret_cast<NMTVDISPINFOW*>(header)->item.pszText;
    // Zero lets TVN_ENDLABELEDIT reach the normal answer, which is TRUE; only an accepted text
    // comes back as TVN_SETDISPINFO.
    return 0;
  };
  HTREEITEM item = Insert(tree, TVI_ROOT, nullptr, 3);
  HWND edit = static_cast<HWND>(SendMessageW(tree, TVM_EDITLABELW, 0, static_cast<LPARAM>(item)));
  ASSERT_NE(edit, 0u);
  WCHAR text[64] = {};
  GetWindowTextW(edit, text, 64);
  // The edit starts with the text the parent supplied, not with an empty field.
  EXPECT_EQ(std::u16string(text), u"Из родителя");
  SetWindowTextW(edit, u"Обратно");
  EXPECT_TRUE(SendMessageW(tree, TVM_ENDEDITLABELNOW, FALSE, 0));
  EXPECT_EQ(stored, u"Обратно");
  // Reading the label asks the parent again, so the new text is seen because stored has changed.
  EXPECT_EQ(Text(tree, item), u"Обратно");
}

TEST_F(UiTreeMore, InfoTipsComeFromTheParentWhenThePointerRests) {
  HWND tree = MakeTree(TVS_INFOTIP | TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM item = Insert(tree, TVI_ROOT, u"Сканер", 5);
  HWND tips = static_cast<HWND>(SendMessageW(tree, TVM_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tips, 0u);
  WCHAR name[32] = {};
  GetClassNameW(tips, name, 32);
  EXPECT_EQ(std::u16string(name), std::u16string(TOOLTIPS_CLASSW));
  answers.info_tip = u"Подсказка ";
  RECT label = LabelRect(tree, item);
  POINT at{label.left + 3, (label.top + label.bottom) / 2};
  QWidget* viewport = Viewport(tree);
  QPoint local(at.x - viewport->x(), at.y - viewport->y());
  // This is the event Qt sends when the pointer has rested for a while; sending it directly saves
  // the wait.
  QHelpEvent rest(QEvent::ToolTip, local, viewport->mapToGlobal(local));
  QApplication::sendEvent(viewport, &rest);
  std::vector<Heard> asked = Only(TVN_GETINFOTIPW);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].new_item, item);
  EXPECT_EQ(asked[0].param, 5);
  // The size of the buffer offered, counting the terminator.
  EXPECT_EQ(asked[0].text_max, 1024);
  EXPECT_EQ(asked[0].text, u"");  // the label fits: nothing to start from
  // The tree's tooltip gives the parent's text for that point.
  std::u16string text;
  EXPECT_TRUE(TooltipTextAt(tips, tree, at, &text));
  EXPECT_EQ(text, u"Подсказка 5");
  // Qt's own tip window must show the same text as the layer's tooltip control reports.
  EXPECT_EQ(QToolTip::text(), QString::fromUtf16(u"Подсказка 5"));
  QToolTip::hideText();
  // Away from any item nothing is asked.
  heard.clear();
  // The tree has one row at the top, so a height of 150 is well below it.
  QPoint empty(20 - viewport->x(), 150 - viewport->y());
  QHelpEvent nowhere(QEvent::ToolTip, empty, viewport->mapToGlobal(empty));
  QApplication::sendEvent(viewport, &nowhere);
  EXPECT_TRUE(Only(TVN_GETINFOTIPW).empty());

  // A tooltip given to the tree takes the place of its own.
  HWND mine = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP, 0, 0, 0, 0, parent, 0, 0, nullptr);
  // Setting a tooltip returns the one it replaces, here the tree's own.
  EXPECT_EQ(static_cast<HWND>(SendMessageW(tree, TVM_SETTOOLTIPS, mine, 0)), tips);
  EXPECT_EQ(static_cast<HWND>(SendMessageW(tree, TVM_GETTOOLTIPS, 0, 0)), mine);
  EXPECT_TRUE(TooltipTextAt(mine, tree, at, &text));
}

TEST_F(UiTreeMore, LabelTipsOnlyForLabelsThatDoNotFit) {
  // At 90 pixels wide the long label is cut off while the short one fits.
  HWND tree = MakeTree(TVS_LINESATROOT, 90, 100);
  HTREEITEM longer = Insert(tree, TVI_ROOT, u"Очень длинное название раздела", 1);
  HTREEITEM shorter = Insert(tree, TVI_ROOT, u"Кор", 2);
  HWND tips = static_cast<HWND>(SendMessageW(tree, TVM_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tips, 0u);
  // Rests the pointer on the item's label and returns what the tooltip would show there. The text
  // stays empty when there is none.
  auto tip_at = [&](HTREEITEM item) {
    RECT label = LabelRect(tree, item);
    POINT at{label.left + 2, (label.top + label.bottom) / 2};
    QWidget* viewport = Viewport(tree);
    QPoint local(at.x - viewport->x(), at.y - viewport->y());
    QHelpEvent rest(QEvent::ToolTip, local, viewport->mapToGlobal(local));
    QApplication::sendEvent(viewport, &rest);
    std::u16string text;
    TooltipTextAt(tips, tree, at, &text);
    return text;
  };
  EXPECT_EQ(tip_at(longer), u"Очень длинное название раздела");
  EXPECT_EQ(tip_at(shorter), u"");
  // Without TVS_INFOTIP the tip is the label itself, and the parent is not asked for one.
  EXPECT_TRUE(Only(TVN_GETINFOTIPW).empty());
  QToolTip::hideText();
  // TVS_NOTOOLTIPS: no tooltip at all.
  HWND quiet = MakeTree(TVS_NOTOOLTIPS);
  EXPECT_EQ(SendMessageW(quiet, TVM_GETTOOLTIPS, 0, 0), 0);
}

TEST_F(UiTreeMore, DeletingTellsOfEveryItemChildrenFirstAlsoWhenTheTreeGoes) {
  HWND tree = MakeTree(TVS_HASBUTTONS);
  HTREEITEM top = Insert(tree, TVI_ROOT, u"Верх", 1);
  HTREEITEM middle = Insert(tree, top, u"Середина", 2);
  HTREEITEM low = Insert(tree, middle, u"Низ", 3);
  HTREEITEM side = Insert(tree, top, u"Сбоку", 4);
  HTREEITEM alone = Insert(tree, TVI_ROOT, u"Один", 5);
  EXPECT_TRUE(SendMessageW(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(top)));
  std::vector<Heard> gone = Only(TVN_DELETEITEMW);
  ASSERT_EQ(gone.size(), 4u);
  // Children go before their parent, at every depth: low before middle, then side, and top last. A
  // parent may thus free what hangs on an item without losing what its children still need.
  const HTREEITEM order[] = {low, middle, side, top};
  const LPARAM params[] = {3, 2, 4, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(gone[i].old_item, order[i]) << i;
    EXPECT_EQ(gone[i].param, params[i]) << i;
  }
  heard.clear();
  // One item is left, and destroying the window reports it as an explicit deletion would, so data
  // tied to items can be freed in one place.
  DestroyWindow(tree);
  gone = Only(TVN_DELETEITEMW);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].old_item, alone);
  EXPECT_EQ(gone[0].param, 5);
}

// A negative result puts a first, so larger data comes first: 3, 2, 1.
int CompareDescending(LPARAM a, LPARAM b, LPARAM sort) {
  // The value from the TVSORTCB record has to reach the callback unchanged.
  EXPECT_EQ(sort, 0x5157);
  return a > b ? -1 : a < b ? 1 : 0;
}

TEST_F(UiTreeMore, SortingByCallbackAndByText) {
  HWND tree = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT);
  HTREEITEM root = Insert(tree, TVI_ROOT, u"Корень", 0);
  HTREEITEM b = Insert(tree, root, u"бета", 2);
  HTREEITEM a = Insert(tree, root, u"Альфа", 1);
  HTREEITEM c = Insert(tree, root, u"гамма", 3);
  HTREEITEM z = Insert(tree, b, u"я", 9);
  HTREEITEM y = Insert(tree, b, u"Ю", 8);
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(root));
  TVSORTCB sort{root, CompareDescending, 0x5157};
  EXPECT_TRUE(SendMessageW(tree, TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(&sort)));
  EXPECT_EQ(Next(tree, TVGN_CHILD, root), c);
  EXPECT_EQ(Next(tree, TVGN_NEXT, c), b);
  EXPECT_EQ(Next(tree, TVGN_NEXT, b), a);
  // z was inserted before y and still is, although both hang under an item that has itself been
  // moved.
  EXPECT_EQ(Next(tree, TVGN_CHILD, b), z);  // one level only
  auto* widget = dynamic_cast<QTreeWidget*>(ui::WidgetOf(tree));
  ASSERT_NE(widget, nullptr);
  // The order is kept in the Qt widget as well, so what is drawn matches what the messages report.
  EXPECT_EQ(widget->topLevelItem(0)->child(0)->text(0), QString::fromUtf16(u"гамма"));
  EXPECT_TRUE(widget->topLevelItem(0)->isExpanded());
  // By text, without regard to case, down every level.
  EXPECT_TRUE(SendMessageW(tree, TVM_SORTCHILDREN, TRUE, static_cast<LPARAM>(root)));
  EXPECT_EQ(Next(tree, TVGN_CHILD, root), a);
  EXPECT_EQ(Next(tree, TVGN_NEXT, a), b);
  EXPECT_EQ(Next(tree, TVGN_NEXT, b), c);
  // Capital "Ю" sorts before "я" by its letter, and the TRUE in wParam is what carries the sort
  // down to this level.
  EXPECT_EQ(Next(tree, TVGN_CHILD, b), y);
  EXPECT_EQ(Next(tree, TVGN_NEXT, y), z);
  // The parent named here is not an item of the tree, so the sort is refused.
  TVSORTCB bad{0x7777, CompareDescending, 0x5157};
  EXPECT_FALSE(SendMessageW(tree, TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(&bad)));
}

TEST_F(UiTreeMore, NavigationMetricsAndColours) {
  HWND tree = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT, 200, 100);
  std::vector<HTREEITEM> items;
  // Twelve rows do not fit into 100 pixels at the heights used below, so the tree has something to
  // scroll.
  for (int i = 0; i < 12; ++i) items.push_back(Insert(tree, TVI_ROOT, u"Строка", i));
  HTREEITEM child = Insert(tree, items[3], u"Внутри", 100);
  // Item height: set, rounded to even, -1 back to the default.
  const LRESULT initial = SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0);
  EXPECT_GT(initial, 10);
  // Setting a height returns the one before it. 25 is odd and becomes 24.
  EXPECT_EQ(SendMessageW(tree, TVM_SETITEMHEIGHT, 25, 0), initial);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0), 24);
  RECT first = LabelRect(tree, items[0]);
  RECT second = LabelRect(tree, items[1]);
  EXPECT_EQ(second.top - first.top, 24);
  // Only whole rows count: 100 / 24 gives 4, and the partly visible fifth is left out.
  EXPECT_EQ(SendMessageW(tree, TVM_GETVISIBLECOUNT, 0, 0), 100 / 24);
  EXPECT_EQ(SendMessageW(tree, TVM_SETITEMHEIGHT, static_cast<WPARAM>(-1), 0), 24);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMHEIGHT, 0, 0), initial);
  SendMessageW(tree, TVM_SETITEMHEIGHT, 20, 0);
  // Indent moves the children's labels.
  SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, static_cast<LPARAM>(items[3]));
  SendMessageW(tree, TVM_SETINDENT, 30, 0);
  EXPECT_EQ(SendMessageW(tree, TVM_GETINDENT, 0, 0), 30);
  EXPECT_EQ(LabelRect(tree, child).left - LabelRect(tree, items[3]).left, 30);
  // Visible order and the first visible row after scrolling.
  EXPECT_EQ(Next(tree, TVGN_FIRSTVISIBLE), items[0]);
  EXPECT_EQ(Next(tree, TVGN_NEXTVISIBLE, items[3]), child);
  EXPECT_EQ(Next(tree, TVGN_PREVIOUSVISIBLE, items[4]), child);
  // This is the last item that is not inside a closed parent, whether or not it is scrolled into
  // view.
  EXPECT_EQ(Next(tree, TVGN_LASTVISIBLE), items[11]);
  EXPECT_EQ(Next(tree, TVGN_NEXTVISIBLE, items[11]), 0u);
  ShowWindow(parent, SW_SHOW);
  QCoreApplication::processEvents();
  // With this code the message scrolls the item to the top instead of selecting it.
  EXPECT_TRUE(SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, static_cast<LPARAM>(items[5])));
  EXPECT_EQ(Next(tree, TVGN_FIRSTVISIBLE), items[5]);
  // A row scrolled off the top still has a rectangle, with a negative top; an item inside a closed
  // parent has none.
  EXPECT_LT(LabelRect(tree, items[0]).top, 0);
  SendMessageW(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, static_cast<LPARAM>(items[0]));
  SendMessageW(tree, TVM_ENSUREVISIBLE, 0, static_cast<LPARAM>(items[11]));
  RECT last = LabelRect(tree, items[11]);
  // The whole row must lie inside the 100 pixels of the client area, not just a part of it.
  EXPECT_GE(last.top, 0);
  EXPECT_LE(last.bottom, 100);
  // Ensure-visible opens the parents of a hidden item.
  SendMessageW(tree, TVM_EXPAND, TVE_COLLAPSE, static_cast<LPARAM>(items[3]));
  // The answer is FALSE because a parent had to be opened on the way; the next check shows that it
  // was.
  EXPECT_FALSE(SendMessageW(tree, TVM_ENSUREVISIBLE, 0, static_cast<LPARAM>(child)));
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, items[3], TVIS_EXPANDED), static_cast<LRESULT>(TVIS_EXPANDED));
  // Drop highlight.
  EXPECT_TRUE(SendMessageW(tree, TVM_SELECTITEM, TVGN_DROPHILITE, static_cast<LPARAM>(items[2])));
  EXPECT_EQ(Next(tree, TVGN_DROPHILITE), items[2]);
  EXPECT_EQ(SendMessageW(tree, TVM_GETITEMSTATE, items[2], TVIS_DROPHILITED), static_cast<LRESULT>(TVIS_DROPHILITED));
  // Colours: the previous one comes back, -1 for the system's.
  EXPECT_EQ(SendMessageW(tree, TVM_GETBKCOLOR, 0, 0), -1);
  // Returns the previous colour, and -1 says that none had been set.
  EXPECT_EQ(SendMessageW(tree, TVM_SETBKCOLOR, 0, RGB(1, 2, 3)), -1);
  EXPECT_EQ(SendMessageW(tree, TVM_SETBKCOLOR, 0, RGB(4, 5, 6)), static_cast<LRESULT>(RGB(1, 2, 3)));
  EXPECT_EQ(SendMessageW(tree, TVM_GETBKCOLOR, 0, 0), static_cast<LRESULT>(RGB(4, 5, 6)));
  EXPECT_EQ(SendMessageW(tree, TVM_SETTEXTCOLOR, 0, RGB(7, 8, 9)), -1);
  EXPECT_EQ(SendMessageW(tree, TVM_GETTEXTCOLOR, 0, 0), static_cast<LRESULT>(RGB(7, 8, 9)));
}

TEST_F(UiTreeMore, CallbackImagesAndChildrenAreAskedAndKeptOnRequest) {
  Sample s = MakeSample();
  int image_asks = 0, children_asks = 0;
  answers.on_notify = [&](NMHDR* header) -> LRESULT {
    if (header->code != TVN_GETDISPINFOW) return 0;
    auto* info = reinterpret_cast<NMTVDISPINFOW*>(header);
    if (info->item.mask & (TVIF_IMAGE | TVIF_SELECTEDIMAGE)) {
      ++image_asks;
      // Image 1 of the sample's list is red like image 0, so the pixel check below expects red.
      info->item.iImage = info->item.iSelectedImage = 1;
    }
    if (info->item.mask & TVIF_CHILDREN) {
      ++children_asks;
      info->item.cChildren = 1;
      // Makes the tree store this answer. The image answers do not set it, so the images are asked
      // for again.
      info->item.mask |= TVIF_DI_SETITEM;  // asked once
    }
    return 0;
  };
  TVITEMW change{};
  change.mask = TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
  change.hItem = s.mail;
  change.iImage = change.iSelectedImage = I_IMAGECALLBACK;
  change.cChildren = I_CHILDRENCALLBACK;
  SendMessageW(s.tree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&change));
  const int indent = static_cast<int>(SendMessageW(s.tree, TVM_GETINDENT, 0, 0));
  RECT mail = LabelRect(s.tree, s.mail);
  // The middle of Mail's slot: the tree must know whether the item has children to tell a button
  // from a bare indent.
  TVHITTESTINFO hit{{mail.left - 28 - indent / 2, (mail.top + mail.bottom) / 2}, 0, 0};
  TreeView_HitTest(s.tree, &hit);
  EXPECT_EQ(hit.flags, TVHT_ONITEMBUTTON);
  EXPECT_EQ(children_asks, 1);
  TreeView_HitTest(s.tree, &hit);
  // The stored count is used the second time, so the parent is not asked again.
  EXPECT_EQ(children_asks, 1);
  TVITEMW read{};
  read.mask = TVIF_CHILDREN | TVIF_IMAGE;
  read.hItem = s.mail;
  const int asks_before = image_asks;
  SendMessageW(s.tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&read));
  EXPECT_EQ(read.cChildren, 1);
  EXPECT_EQ(read.iImage, 1);  // asked, not the stored I_IMAGECALLBACK
  // The image and the child count were both requested, but only the image still needs an answer
  // from the parent.
  EXPECT_EQ(image_asks, asks_before + 1);
  // The image is asked for when the row is painted.
  QImage image = Render(s.tree);
  EXPECT_GT(image_asks, 0);
  EXPECT_EQ(Pixel(image, {mail.left - 8, (mail.top + mail.bottom) / 2}), kRed);
}

TEST_F(UiTreeMore, CustomDrawShapesEachRow) {
  Sample s = MakeSample();
  ShowWindow(parent, SW_SHOW);
  std::vector<Heard> stages;
  // Keeps its own list of drawing stages, because the common window procedure does not record
  // NM_CUSTOMDRAW.
  answers.on_notify = [&](NMHDR* header) -> LRESULT {
    if (header->code != NM_CUSTOMDRAW) return 0;
    auto* draw = reinterpret_cast<NMTVCUSTOMDRAW*>(header);
    Heard h;
    h.stage = draw->nmcd.dwDrawStage;
    h.new_item = static_cast<HTREEITEM>(draw->nmcd.dwItemSpec);
    h.level = draw->iLevel;
    h.param = draw->nmcd.lItemlParam;
    stages.push_back(h);
    // Without this answer to the first stage the tree would send no notifications for the single
    // rows and none at the end.
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT;
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
      if (draw->nmcd.lItemlParam == 2) {  // C: green on its label
        // Text and background get the same green, so the label becomes one solid block that can be
        // counted pixel by pixel.
        draw->clrTextBk = RGB(0, 0xFF, 0);
        draw->clrText = RGB(0, 0xFF, 0);
        // Only this row asks for a notification after it is drawn, which is why the loop below
        // accepts C: alone at that stage.
        return CDRF_NOTIFYPOSTPAINT;
      }
      if (draw->nmcd.lItemlParam == 3) return CDRF_SKIPDEFAULT;  // D: the parent draws it
      if (draw->nmcd.lItemlParam == 4) return TVCDRF_NOIMAGES;
    }
    return CDRF_DODEFAULT;
  };
  QImage image = Render(s.tree);
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front().stage, CDDS_PREPAINT);
  EXPECT_EQ(stages.back().stage, CDDS_POSTPAINT);
  bool c_seen = false, c_post = false;
  for (const Heard& h : stages) {
    if (h.stage == CDDS_ITEMPREPAINT && h.new_item == s.c) {
      c_seen = true;
      EXPECT_EQ(h.level, 1);
      EXPECT_EQ(h.param, 2);
    }
    if (h.stage == CDDS_ITEMPREPAINT && h.new_item == s.disks) {
      EXPECT_EQ(h.level, 0);
    }
    if (h.stage == CDDS_ITEMPOSTPAINT && h.new_item == s.c) c_post = true;
    if (h.stage == CDDS_ITEMPOSTPAINT) {
      EXPECT_EQ(h.new_item, s.c);
    }
  }
  EXPECT_TRUE(c_seen);
  EXPECT_TRUE(c_post);
  RECT c = LabelRect(s.tree, s.c);
  RECT d = LabelRect(s.tree, s.d);
  RECT mail = LabelRect(s.tree, s.mail);
  int green = 0;
  for (int x = c.left; x < c.right; ++x)
    for (int y = c.top; y < c.bottom; ++y)
      if ((Pixel(image, {x, y}) & 0xFFFFFF) == 0x00FF00u) ++green;
  // Every pixel of the label rectangle must be green, so the colour fills it to the edges.
  EXPECT_EQ(green, (c.right - c.left) * (c.bottom - c.top));
  EXPECT_EQ(Pixel(image, {c.left - 8, (c.top + c.bottom) / 2}), kRed);
  EXPECT_NE(Pixel(image, {d.left - 8, (d.top + d.bottom) / 2}), kRed);     // skipped
  EXPECT_NE(Pixel(image, {mail.left - 8, (mail.top + mail.bottom) / 2}), kRed);  // no images
  // 20 pixels to the left lies inside the state image, which covers 28 to 17. Leaving out the
  // images does not leave out this one.
  EXPECT_EQ(Pixel(image, {mail.left - 20, (mail.top + mail.bottom) / 2}), kBlue);  // the state image stays
}

TEST_F(UiTreeMore, TheClassLibraryWrapperDrivesTheMessages) {
  HWND hwnd = MakeTree(TVS_HASBUTTONS | TVS_LINESATROOT | TVS_CHECKBOXES | TVS_EDITLABELS);
  afx::CTreeCtrl tree;
  // The wrapper works on a window that was made without it.
  ASSERT_TRUE(tree.Attach(hwnd));
  HIMAGELIST images = SolidList(16, {kRed, kBlue});
  lists.push_back(images);
  // Returns the list that was set before, which is none.
  EXPECT_EQ(tree.SetImageList(images, TVSIL_NORMAL), 0u);
  EXPECT_EQ(tree.GetImageList(TVSIL_NORMAL), images);
  HTREEITEM root = tree.InsertItem(u"Корень");
  HTREEITEM first = tree.InsertItem(u"Первый", 1, 0, root);
  // TVI_FIRST puts this item ahead of the one inserted earlier, so it becomes the root's first
  // child.
  HTREEITEM second = tree.InsertItem(TVIF_TEXT | TVIF_PARAM, u"Второй", 0, 0, 0, 0, 42, root, TVI_FIRST);
  EXPECT_EQ(tree.GetRootItem(), root);
  EXPECT_EQ(tree.GetChildItem(root), second);
  EXPECT_EQ(tree.GetNextSiblingItem(second), first);
  EXPECT_EQ(tree.GetParentItem(first), root);
  EXPECT_EQ(tree.GetCount(), 3u);
  EXPECT_EQ(std::u16string(tree.GetItemText(second).GetString()), u"Второй");
  EXPECT_TRUE(tree.SetItemText(second, u"Изменён"));
  EXPECT_EQ(std::u16string(tree.GetItemText(second).GetString()), u"Изменён");
  EXPECT_EQ(tree.GetItemData(second), 42u);
  EXPECT_TRUE(tree.SetItemData(first, 7));
  EXPECT_EQ(tree.GetItemData(first), 7u);
  // Start values that no image index equals, so the 1 checked below must come from the call.
  int image = -1, selected = -1;
  EXPECT_TRUE(tree.GetItemImage(first, image, selected));
  EXPECT_EQ(image, 1);
  EXPECT_TRUE(tree.Expand(root, TVE_EXPAND));
  EXPECT_TRUE(tree.SelectItem(first));
  EXPECT_EQ(tree.GetSelectedItem(), first);
  RECT label{};
  ASSERT_TRUE(tree.GetItemRect(first, &label, TRUE));
  UINT flags = 0;
  EXPECT_EQ(tree.HitTest(POINT{label.left + 1, label.top + 1}, &flags), first);
  EXPECT_EQ(flags, TVHT_ONITEMLABEL);
  EXPECT_FALSE(tree.GetCheck(first));
  EXPECT_TRUE(tree.SetCheck(first));
  EXPECT_TRUE(tree.GetCheck(first));
  HWND edit = tree.EditLabel(first);
  ASSERT_NE(edit, 0u);
  EXPECT_EQ(tree.GetEditControl(), edit);
  // TRUE cancels the edit, so the label is unchanged when the children are sorted below.
  EXPECT_TRUE(tree.EndEditLabelNow(TRUE));
  EXPECT_TRUE(tree.SortChildren(root));
  EXPECT_EQ(tree.GetChildItem(root), second);  // "Изменён" before "Первый"
  EXPECT_TRUE(tree.ItemHasChildren(root));
  EXPECT_FALSE(tree.ItemHasChildren(first));
  tree.EnsureVisible(first);
  EXPECT_TRUE(tree.DeleteItem(first));
  // Root and second are left; deleting the item took no others with it.
  EXPECT_EQ(tree.GetCount(), 2u);
  EXPECT_TRUE(tree.DeleteAllItems());
  EXPECT_EQ(tree.GetCount(), 0u);
  // Lets go of the handle before the wrapper is destroyed. The window belongs to the fixture's
  // parent and goes with it.
  tree.Detach();
}

TEST_F(UiTreeMore, CustomDrawMayGiveARowItsOwnFont) {
  HWND tree = MakeTree(TVS_LINESATROOT);
  // Both rows have the same text, so a difference in height can come only from the font.
  HTREEITEM small = Insert(tree, TVI_ROOT, u"ШШШШ", 1);
  HTREEITEM large = Insert(tree, TVI_ROOT, u"ШШШШ", 2);
  // Makes the rows tall enough for the 30-pixel font, so its letters are not cut off.
  SendMessageW(tree, TVM_SETITEMHEIGHT, 40, 0);
  LOGFONTW big{};
  big.lfHeight = -30;
  HFONT font = CreateFontIndirectW(&big);
  ASSERT_NE(font, 0u);
  answers.on_notify = [&](NMHDR* header) -> LRESULT {
    if (header->code != NM_CUSTOMDRAW) return 0;
    auto* draw = reinterpret_cast<NMTVCUSTOMDRAW*>(header);
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT && draw->nmcd.lItemlParam == 2) {
      // The font is chosen by selecting it into the device context, and the answer tells the tree
      // that it has changed.
      SelectObject(draw->nmcd.hdc, font);
      return CDRF_NEWFONT;
    }
    return CDRF_DODEFAULT;
  };
  QImage image = Render(tree);
  // The height of the dark pixels of each row: the new font's is larger.
  auto ink = [&](HTREEITEM item) {
    RECT row{};
    TreeView_GetItemRect(tree, item, &row, FALSE);
    int top = row.bottom, bottom = row.top;
    for (int x = 0; x < 200; ++x)
      for (int y = row.top; y < row.bottom; ++y)
        if ((Pixel(image, {x, y}) & 0xFF) < 0x60) top = std::min(top, y), bottom = std::max(bottom, y);
    return bottom - top;
  };
  EXPECT_GT(ink(large), ink(small) + 6);
  DeleteObject(font);
}

TEST_F(UiTreeMore, PostedMessagesCarryTheCursorAndSetGetMessagePos) {
  SetMessagePos(POINT{-12, 345}, 1000);
  // The point is packed as two words: -12 becomes 0xFFF4 in the low word and 345 is 0x0159 in the
  // high word, together 0x0159FFF4.
  EXPECT_EQ(GetMessagePos(), static_cast<DWORD>(MAKELONG(static_cast<WORD>(-12), 345)));
  EXPECT_EQ(GetMessageTime(), 1000);
  // Posted while the place is still (-12, 345), which the message has to keep.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP + 5, 0, 0));
  // Moves the thread's place on before the message is taken, so a message that took the current
  // place would show (1, 2).
  SetMessagePos(POINT{1, 2}, 2000);
  MSG msg{};
  // The filter lets through this one message, so others waiting in the queue cannot change the
  // place.
  ASSERT_TRUE(PeekMessageW(&msg, 0, WM_APP + 5, WM_APP + 5, PM_REMOVE));
  EXPECT_EQ(msg.pt.x, -12);
  EXPECT_EQ(msg.pt.y, 345);
  // Taking the message makes its place and time the thread's.
  EXPECT_EQ(GetMessagePos(), static_cast<DWORD>(MAKELONG(static_cast<WORD>(-12), 345)));
  EXPECT_EQ(static_cast<DWORD>(GetMessageTime()), msg.time);
}

}  // namespace
