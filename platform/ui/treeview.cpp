// The tree view over QTreeWidget. The items live in the window's state
// (handles, order, texts, data, states); the widget keeps the rows, the
// scrolling and the keyboard, while the tree lays out and paints each row
// itself (indent, button, state image, image, label) so that hit tests,
// item rectangles and custom draw name the pixels the user sees. What the
// user does becomes the tree's notifications, in the order Windows sends
// them.
#include <QApplication>
#include <QFocusEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"

namespace win::ui {

namespace {

// Implements the tree view's window procedure and the Qt widget that shows it, both working on one
// TreeState attached to the window. Messages and user input meet in shared functions for the
// caret, expansion, check boxes and label edits, which ask the parent through WM_NOTIFY before
// they change a node. The parent may delete items or destroy the window while it answers, so
// window, state and node are looked up again after such a call. The node is changed first and then
// pushed to Qt with syncing set, which keeps Qt's signals from returning as user actions.
// Painting, hit tests and item rectangles take their positions from BoxOf.
constexpr int kDefaultIndent = 19;
constexpr int kMinimumIndent = 4;
constexpr int kTextMargin = 2;   // between the label's edge and its text
constexpr int kButtonBox = 9;    // the [+] box
constexpr int kInfoTipSize = 1024;
// Both sides of a check image in pixels. MakeCheckImages draws its box and tick at fixed
// coordinates up to 13, so a value below 14 would send those writes outside the rows they are
// meant for.
constexpr int kCheckSize = 16;

// One item as the tree knows it. Nodes refer to each other by handle and not by pointer, so a link
// to a deleted item is found out by a failed lookup in TreeState::nodes.
struct TreeNode {
  HTREEITEM parent = 0;  // 0 at the top level
  std::vector<HTREEITEM> children;
  std::u16string text;
  // While this is set, text is not consulted: NodeText asks the parent on each read. The parent
  // can end that by adding TVIF_DI_SETITEM to its answer, which stores the text and clears the
  // flag.
  bool text_callback = false;
  LPARAM param = 0;
  // The TVIS_ bits, with two small numbers packed among the flags: the overlay index, read by
  // shifting right 8, and the state image index, read by shifting right 12. A checked item
  // therefore carries 0x2000, state image 2, and an unchecked one 0x1000.
  UINT state = 0;
  int image = 0;
  int selected_image = 0;
  int children_flag = I_CHILDRENAUTO;  // cChildren as given; auto: from the children
  // The row in the widget, null until AddWidgetItem makes it. It belongs to the Qt tree, and
  // deleting it also deletes the rows below it, so DeleteSubtree deletes just the topmost one.
  QTreeWidgetItem* qt = nullptr;
};

struct TreeState : ControlState {
  // A std::map leaves its other elements where they are on insert and erase, so a TreeNode pointer
  // goes stale when its own handle is erased. A notification to the parent can bring that about.
  std::map<HTREEITEM, TreeNode> nodes;
  std::vector<HTREEITEM> roots;
  // Handles count up from 1. Zero stays free to mean no item or the top level, and the number of a
  // deleted item is not handed out to the next one, so an old handle fails in Node instead of
  // naming a stranger.
  HTREEITEM next_handle = 1;
  HTREEITEM caret = 0;
  HTREEITEM drop = 0;
  // Set while the tree itself changes the widget. The handlers of Qt's signals return at once when
  // they see it; without it, showing an expansion that TVM_EXPAND asked for would be taken for a
  // second, user-made one and notify the parent again.
  bool syncing = false;
  bool keyboard = false;  // the caret moves under a key
  HIMAGELIST images[3] = {0, 0, 0};  // TVSIL_NORMAL, unused, TVSIL_STATE
  HIMAGELIST check_images = 0;       // made for TVS_CHECKBOXES; its owner destroys it
  int indent = kDefaultIndent;
  int item_height = -1;  // -1: from the font and the images
  COLORREF back = CLR_INVALID, text = CLR_INVALID;
  // Label editing.
  HWND edit = 0;
  // The item under the edit, set and cleared together with edit. The delegate leaves out the label
  // text of this item while it is set.
  HTREEITEM editing = 0;
  // Tooltips: the tree's own (made on first need) or one given to it.
  HWND tooltip = 0;
  HWND own_tooltip = 0;
  // Set once the question of a tooltip is settled, either because the tree tried to make its own
  // or because TVM_SETTOOLTIPS was sent. A parent that sets the tooltip to 0 thus keeps a tree
  // without tips, since none is made afterwards.
  bool tooltip_made = false;
  POINT tip_point{0, 0};  // client point the pointer rests on
  // Keeps the tip's characters alive after the WM_NOTIFY handler returns, because the tooltip is
  // given a pointer into this string and reads it later.
  std::u16string tip_text;
};

// Creates the state on first use, so callers need no null test. The cast is unchecked and holds
// only for windows of this class. The pointer lives no longer than the window's control, which is
// why callers repeat GetWindow and StateOf after the parent has run.
TreeState* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<TreeState>();
  return static_cast<TreeState*>(window.control.get());
}

// Null for handle 0 and for a handle that is not in the map. This is the one test of whether a
// handle is still good, and callers repeat it after a notification.
TreeNode* Node(TreeState* s, HTREEITEM item) {
  if (!item) return nullptr;
  auto it = s->nodes.find(item);
  return it == s->nodes.end() ? nullptr : &it->second;
}

// The live child list of a parent, or the roots for parent 0; changes through the reference take
// effect in the state. A nonzero parent must be known to exist, because operator[] would otherwise
// add an empty node under that handle.
std::vector<HTREEITEM>& Siblings(TreeState* s, HTREEITEM parent) {
  return parent ? s->nodes[parent].children : s->roots;
}

// Counts the steps up to the top: 0 for a root, 2 for a grandchild of a root. An unknown handle
// also gives 0.
int LevelOf(TreeState* s, HTREEITEM item) {
  int level = 0;
  for (TreeNode* node = Node(s, item); node && node->parent; node = Node(s, node->parent)) ++level;
  return level;
}

// Climbs from the item through its parents. An item is not its own ancestor, so collapsing the
// caret item itself does not count as hiding the caret.
bool IsAncestor(TreeState* s, HTREEITEM ancestor, HTREEITEM item) {
  for (TreeNode* node = Node(s, item); node && node->parent; node = Node(s, node->parent))
    if (node->parent == ancestor) return true;
  return false;
}

// Shown when every parent is expanded.
bool Reachable(TreeState* s, HTREEITEM item) {
  // Checks the parents and not the item, whose own expanded bit has no bearing on whether its row
  // shows. One collapsed parent anywhere on the way up is enough to hide it.
  for (TreeNode* node = Node(s, item); node && node->parent;) {
    TreeNode* up = Node(s, node->parent);
    if (!up || !(up->state & TVIS_EXPANDED)) return false;
    node = up;
  }
  // Roots and unknown handles both pass the loop without a test, so the lookup here separates
  // them: true for a root, false for an unknown handle.
  return Node(s, item) != nullptr;
}

// Sends WM_NOTIFY and waits for the answer. The parent's code runs inside this call and may delete
// items or destroy the tree, so pointers taken before it must be fetched again. Without a parent
// the answer is 0, which callers read as permission and as default drawing.
LRESULT Notify(HWND hwnd, NMHDR* header) {
  HWND parent = ::win::GetParent(hwnd);
  if (!parent) return 0;
  header->hwndFrom = hwnd;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

LRESULT NotifyCode(HWND hwnd, UINT code) {
  NMHDR header{0, 0, code};
  return Notify(hwnd, &header);
}

// Fills what notifications say about an item. For handle 0 or an unknown item the structure stays
// all zero with an empty mask, as when there was no old caret. The text is left out, so describing
// an item never triggers a request for a callback text.
void Describe(TreeState* s, HTREEITEM item, TVITEMW* out) {
  *out = TVITEMW{};
  TreeNode* node = Node(s, item);
  if (!node) return;
  out->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
  out->hItem = item;
  out->lParam = node->param;
  out->state = node->state;
  out->stateMask = 0xFFFFFFFFu;
}

// Either item may be 0 when the notification concerns only one of them. The result is the parent's
// answer; for the notifications sent before a change, nonzero refuses it.
LRESULT NotifyTree(HWND hwnd, UINT code, UINT action, HTREEITEM old_item, HTREEITEM new_item) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  TreeState* s = StateOf(*window);
  NMTREEVIEWW notice{};
  notice.hdr.code = code;
  notice.action = action;
  Describe(s, old_item, &notice.itemOld);
  Describe(s, new_item, &notice.itemNew);
  return Notify(hwnd, &notice.hdr);
}

// What the parent answers for the callback parts of an item; with
// TVIF_DI_SETITEM in its answer the tree keeps the answer.
struct Shown {
  std::u16string text;
  int image = 0;
  int selected_image = 0;
  int children = 0;
};

// Asks for the parts named in mask. The image and child fields start with the node's present
// values, so what the parent leaves untouched comes back unchanged, and the text starts empty.
// Callers should use just the fields they asked for.
Shown AskDispInfo(HWND hwnd, HTREEITEM item, UINT mask) {
  Shown shown;
  auto window = GetWindow(hwnd);
  if (!window) return shown;
  TreeNode* node = Node(StateOf(*window), item);
  if (!node) return shown;
  WCHAR buffer[1024] = {};
  NMTVDISPINFOW info{};
  info.hdr.code = TVN_GETDISPINFOW;
  info.item.mask = mask;
  info.item.hItem = item;
  info.item.state = node->state;
  info.item.stateMask = 0xFFFFFFFFu;
  info.item.lParam = node->param;
  info.item.pszText = buffer;
  info.item.cchTextMax = 1024;
  info.item.iImage = node->image;
  info.item.iSelectedImage = node->selected_image;
  info.item.cChildren = node->children_flag;
  Notify(hwnd, &info.hdr);
  // A parent may fill all 1024 units without ending the text. Forcing the last one to zero bounds
  // a text written into the buffer to 1023 units.
  buffer[1023] = 0;
  if ((mask & TVIF_TEXT) && info.item.pszText && info.item.pszText != LPSTR_TEXTCALLBACKW) {
    // The parent may point at a text of its own; it is read up to the
    // capacity the tree gave.
    const WCHAR* text = info.item.pszText;
    std::size_t n = 0;
    while (n < 1023 && text[n]) ++n;
    shown.text.assign(text, n);
  }
  shown.image = info.item.iImage;
  shown.selected_image = info.item.iSelectedImage;
  shown.children = info.item.cChildren;
  if (info.item.mask & TVIF_DI_SETITEM) {
    // The node pointer from before the notification may be stale by now, so the answer is stored
    // through a new lookup and is dropped when the item or the window has gone.
    window = GetWindow(hwnd);
    if (!window) return shown;
    if (TreeNode* keep = Node(StateOf(*window), item)) {
      // Clearing the callback flag together with storing the text makes NodeText use the stored
      // copy from here on. Storing an image or a child count has the same effect, because it
      // overwrites the callback value in the field.
      if (mask & TVIF_TEXT) keep->text_callback = false, keep->text = shown.text;
      if (mask & TVIF_IMAGE) keep->image = shown.image;
      if (mask & TVIF_SELECTEDIMAGE) keep->selected_image = shown.selected_image;
      if (mask & TVIF_CHILDREN) keep->children_flag = shown.children;
    }
  }
  return shown;
}

// Returns a copy. For a callback text this sends a notification, so a caller holding a TreeNode
// pointer must look the node up again afterwards.
std::u16string NodeText(HWND hwnd, TreeState* s, HTREEITEM item) {
  TreeNode* node = Node(s, item);
  if (!node) return u"";
  if (!node->text_callback) return node->text;
  return AskDispInfo(hwnd, item, TVIF_TEXT).text;
}

// Picks the selected or the normal image number and asks the parent when that number is
// I_IMAGECALLBACK. Like NodeText, it can run the parent's code and leave the caller's node pointer
// stale.
int NodeImage(HWND hwnd, TreeState* s, HTREEITEM item, bool selected) {
  TreeNode* node = Node(s, item);
  if (!node) return -1;
  int image = selected ? node->selected_image : node->image;
  if (image != I_IMAGECALLBACK) return image;
  Shown shown = AskDispInfo(hwnd, item, selected ? TVIF_SELECTEDIMAGE : TVIF_IMAGE);
  return selected ? shown.selected_image : shown.image;
}

// Real children win over the flag. With none, a positive cChildren still counts, which lets a
// parent show a button on an empty item and add its children when TVN_ITEMEXPANDINGW arrives.
// I_CHILDRENAUTO is negative, so an empty item with it has no children.
bool HasChildren(HWND hwnd, TreeState* s, HTREEITEM item) {
  TreeNode* node = Node(s, item);
  if (!node) return false;
  if (!node->children.empty()) return true;
  if (node->children_flag == I_CHILDRENCALLBACK) return AskDispInfo(hwnd, item, TVIF_CHILDREN).children > 0;
  return node->children_flag > 0;
}

// Copies what fits and always ends the text: with capacity 5, "abcdefg" becomes "abcd" and a zero.
// A null target or a capacity of zero or less writes nothing.
void CopyText(const std::u16string& text, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return;
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

// The way back from a Qt row to its node: AddWidgetItem stores the handle under Qt::UserRole. A
// null row gives 0, which Node treats as no item.
HTREEITEM HandleOf(const QTreeWidgetItem* item) {
  return item ? static_cast<HTREEITEM>(item->data(0, Qt::UserRole).toUInt()) : 0;
}

COLORREF FromQColor(const QColor& color) { return RGB(color.red(), color.green(), color.blue()); }

// The state images the tree draws: the caller's list, else ours for check
// boxes. Image n of the list shows state image n (image 0 is never shown).
HIMAGELIST StateList(Window& window, TreeState* s) {
  if (s->images[TVSIL_STATE]) return s->images[TVSIL_STATE];
  return (window.style & TVS_CHECKBOXES) ? s->check_images : 0;
}

// Our check boxes: blank, unchecked, checked.
HIMAGELIST MakeCheckImages() {
  // The list is returned to the caller, which keeps it in check_images. Three images are appended
  // in order so that the index equals the state image number: 0 wholly transparent, 1 an empty
  // box, 2 a box with a tick.
  HIMAGELIST list = ImageList_Create(kCheckSize, kCheckSize, ILC_COLOR32 | ILC_MASK, 3, 0);
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<std::uint32_t> pixels(kCheckSize * kCheckSize, 0);
    if (kind > 0) {
      for (int y = 2; y <= 13; ++y)
        for (int x = 2; x <= 13; ++x) {
          bool edge = x == 2 || x == 13 || y == 2 || y == 13;
          // Pixels are stored row by row with alpha in the top byte. The box's corner at (2,2) is
          // element 2 * 16 + 2 = 34, and what lies outside the box keeps alpha 0.
          pixels[y * kCheckSize + x] = edge ? 0xFF808080u : 0xFFFFFFFFu;
        }
      if (kind == 2) {
        // The tick: down from (4,7) to (6,9), then up to (11,4), two pixels thick.
        auto dot = [&](int x, int y) {
          pixels[y * kCheckSize + x] = 0xFF000000u;
          pixels[(y + 1) * kCheckSize + x] = 0xFF000000u;
        };
        // The first stroke takes x 4, 5, 6 to y 7, 8, 9. The second starts one column further and
        // climbs from y 8 at x 7 to y 4 at x 11. With the extra pixel below each dot, the lowest
        // row touched is 10, well inside the frame.
        for (int x = 4; x <= 6; ++x) dot(x, 7 + (x - 4));
        for (int x = 7; x <= 11; ++x) dot(x, 9 - (x - 6));
      }
    }
    HICON icon = CreateIconFromPixels(kCheckSize, kCheckSize, pixels.data());
    // The index -1 appends, so the loop variable and the image's index in the list stay equal.
    ImageList_ReplaceIcon(list, -1, icon);
    DestroyIcon(icon);
  }
  return list;
}

class TreeWidget;
TreeWidget* WidgetFor(Window& window);
bool ChangeCaret(HWND hwnd, HTREEITEM item, UINT action);
bool ExpandItem(HWND hwnd, HTREEITEM item, UINT code, bool by_user);
bool ToggleCheck(HWND hwnd, HTREEITEM item);
HWND EditLabel(HWND hwnd, HTREEITEM item);
bool EndEdit(HWND hwnd, bool cancel);

// Where the parts of one row lie, in the viewport's coordinates.
struct ItemBox {
  // False when the item is unknown, lies under a collapsed parent or has no row laid out; the
  // other fields then mean nothing. When true, the parts touch from left to right, each right edge
  // being the next part's left edge, and right and bottom edges lie just outside the part.
  bool valid = false;
  int top = 0, bottom = 0;
  int level = 0;
  int slot_left = 0, slot_right = 0;  // the indent slot of the item's own button
  bool button = false;
  int state_left = 0, state_right = 0;
  int image_left = 0, image_right = 0;
  int label_left = 0, label_right = 0;
};

// Draws and measures the rows for the view. It keeps the window's handle instead of pointers and
// finds window, widget and state anew in each call, because a notification during painting can
// change them.
class TreeDelegate : public QStyledItemDelegate {
 public:
  TreeDelegate(HWND hwnd, QObject* view) : QStyledItemDelegate(view), hwnd_(hwnd) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  HWND hwnd_;
};

// The Qt side of one tree. It turns mouse, keyboard and focus events into calls of the shared
// functions and keeps no item data of its own beyond the last press and a pending edit. Its signal
// handlers cover changes Qt makes by itself, such as the arrow keys moving the current row.
class TreeWidget : public QTreeWidget {
 public:
  TreeWidget(HWND hwnd, QWidget* parent) : QTreeWidget(parent), hwnd_(hwnd), delegate_(hwnd, this) {
    setHeaderHidden(true);
    setColumnCount(1);
    setItemDelegate(&delegate_);
    // Qt may measure one row and use its height for all, which fits because ItemHeight gives the
    // same height for the whole tree.
    setUniformRowHeights(true);
    // The selection is painted from TVIS_SELECTED, label editing uses an edit window, and a double
    // click is judged in mouseDoubleClickEvent. Qt's own versions of these are switched off so
    // that they do not act a second time.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(false);
    setAnimated(false);
    setIndentation(kDefaultIndent);
    edit_timer_.setSingleShot(true);
    // The item is taken out before the edit starts, since EditLabel runs the parent's code and may
    // lead back here. The window is checked because a timer can fire after the window has gone.
    QObject::connect(&edit_timer_, &QTimer::timeout, this, [this] {
      HTREEITEM item = pending_edit_;
      pending_edit_ = 0;
      if (item && OwnWindow(hwnd_, this)) EditLabel(hwnd_, item);
    });
    // Qt has already moved its current row when this runs. If the parent refuses the change,
    // ChangeCaret calls Sync, which puts the current row back on the old caret.
    QObject::connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
      auto window = OwnWindow(hwnd_, this);
      if (!window || StateOf(*window)->syncing || !current) return;
      ChangeCaret(hwnd_, HandleOf(current), StateOf(*window)->keyboard ? TVC_BYKEYBOARD : TVC_BYMOUSE);
    });
    QObject::connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { CheckChanged(item); });
    QObject::connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Expanded(item, true); });
    QObject::connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) { Expanded(item, false); });
  }
  // The items the base class drops on its way out are nothing to tell.
  ~TreeWidget() override { QObject::disconnect(this, nullptr, nullptr, nullptr); }
  void Sync(TreeState* s);
  void Show(TreeState* s, HTREEITEM item);
  // Client coordinates are the widget's; the rows live in the viewport.
  QPoint Offset() const { return QPoint(frameWidth(), frameWidth()); }
  ItemBox BoxOf(HTREEITEM item);
  int ItemHeight();
  // To be called after a change that moves rows or their parts: indent, item height, font, image
  // lists or style. Repainting alone would draw with row positions that Qt still has from before.
  void Relayout() {
    setIndentation(indent());
    doItemsLayout();
    viewport()->update();
  }
  int indent() {
    auto window = OwnWindow(hwnd_, this);
    return window ? StateOf(*window)->indent : kDefaultIndent;
  }
  // Asks the parent for custom draw over `painter` (the viewport's), with
  // the DC in client coordinates.
  LRESULT AskDraw(QPainter* painter, NMTVCUSTOMDRAW* draw, HFONT* font = nullptr);
  // Clears the item as well as stopping the timer, so that a timeout already on its way finds
  // nothing to edit.
  void CancelPendingEdit() {
    pending_edit_ = 0;
    edit_timer_.stop();
  }
  // The parent's answer to the opening custom draw stage of the current paint. paintEvent sets it
  // before the rows are drawn, and the delegate reads it to learn whether the parent wants to be
  // asked for each item.
  LRESULT paint_answer = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // Left empty so that the base class does not treat a move with the button down as a drag over
  // the rows.
  void mouseMoveEvent(QMouseEvent*) override {}
  void keyPressEvent(QKeyEvent* event) override;
  // The repaint matters because a selected row looks different with and without the focus. The
  // parent is told last, since its code may destroy the window.
  void focusInEvent(QFocusEvent* event) override {
    QTreeWidget::focusInEvent(event);
    viewport()->update();
    if (OwnWindow(hwnd_, this)) NotifyCode(hwnd_, NM_SETFOCUS);
  }
  void focusOutEvent(QFocusEvent* event) override {
    QTreeWidget::focusOutEvent(event);
    viewport()->update();
    if (OwnWindow(hwnd_, this)) NotifyCode(hwnd_, NM_KILLFOCUS);
  }
  bool viewportEvent(QEvent* event) override;

 private:
  // Shifts a point from the viewport to client coordinates by the frame's width: with a frame of
  // 2, the viewport point (10,5) is (12,7) for the parent and for HitTest.
  POINT ClientPoint(const QPointF& viewport_point) const {
    QPoint p = viewport_point.toPoint() + Offset();
    return POINT{p.x(), p.y()};
  }
  // A click's place becomes GetMessagePos for the notifications it sends.
  void RecordInput(POINT client) {
    POINT screen = client;
    ClientToScreen(hwnd_, &screen);
    SetMessagePos(screen, GetTickCount());
  }
  void CheckChanged(QTreeWidgetItem* item);
  // Reached when Qt opened or closed a row itself, as on a key. The node still holds the old state
  // at this point, so ExpandItem sees a real change and asks the parent; if that is refused, Show
  // sets the row back from the node.
  void Expanded(QTreeWidgetItem* item, bool expanded) {
    auto window = OwnWindow(hwnd_, this);
    if (!window || StateOf(*window)->syncing) return;
    HTREEITEM handle = HandleOf(item);
    ExpandItem(hwnd_, handle, expanded ? TVE_EXPAND : TVE_COLLAPSE, true);
    // Refused or not, the widget shows the state that stays.
    window = OwnWindow(hwnd_, this);
    if (window) Show(StateOf(*window), handle);
  }

  HWND hwnd_;
  TreeDelegate delegate_;
  QTimer edit_timer_;
  HTREEITEM pending_edit_ = 0;
  // What the button went down on. The release acts on this item and these flags, not on whatever
  // lies under the pointer by then.
  HTREEITEM press_item_ = 0;
  UINT press_flags_ = 0;
  // Pairs a release with its press. A double click clears it, so the release that follows is
  // ignored and sends no further NM_CLICK.
  bool pressed_ = false;
};

// Null when the window has no widget or one of another kind; callers then skip the widget part and
// work on the state alone.
TreeWidget* WidgetFor(Window& window) { return dynamic_cast<TreeWidget*>(window.widget.data()); }

// The tallest of the font plus 3 and each image list's height plus 1, made even unless
// TVS_NONEVENHEIGHT is set. A font 16 high gives 19, 16-pixel images give 17, so the row becomes
// 19 and then 20.
int DefaultItemHeight(Window& window, TreeState* s) {
  QFontMetrics metrics(WindowFont(window.hwnd));
  int height = metrics.height() + 3;
  int cx = 0, cy = 0;
  if (ImageList_GetIconSize(s->images[TVSIL_NORMAL], &cx, &cy)) height = std::max(height, cy + 1);
  if (ImageList_GetIconSize(StateList(window, s), &cx, &cy)) height = std::max(height, cy + 1);
  if (!(window.style & TVS_NONEVENHEIGHT) && (height & 1)) ++height;
  return height;
}

int TreeWidget::ItemHeight() {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return 16;
  TreeState* s = StateOf(*window);
  return s->item_height > 0 ? s->item_height : DefaultItemHeight(*window, s);
}

// Used for measuring in BoxOf as well as for painting. A bold label measured with the plain font
// would come out too narrow, and its end would miss the background and the hit test.
QFont ItemFont(HWND hwnd, const TreeNode& node) {
  QFont font = WindowFont(hwnd);
  if (node.state & TVIS_BOLD) font.setBold(true);
  return font;
}

// Adds the widths from left to right, in viewport coordinates. With the row's left at 38, an
// indent of 19 and two lists of 16-pixel images, the slot is 19 to 38, the state image 38 to 54,
// the image 54 to 70, and the label starts at 70. The parent may be asked for the child count and
// the text on the way.
ItemBox TreeWidget::BoxOf(HTREEITEM item) {
  ItemBox box;
  auto window = OwnWindow(hwnd_, this);
  if (!window) return box;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, item);
  if (!node || !node->qt || !Reachable(s, item)) return box;
  QRect row = visualItemRect(node->qt);
  // Qt gives an empty rectangle for a row it has not laid out, and such a row has no place to
  // report.
  if (row.height() <= 0) return box;
  box.valid = true;
  box.top = row.top();
  box.bottom = row.top() + row.height();
  box.level = LevelOf(s, item);
  const int x0 = row.left();
  // A root without TVS_LINESATROOT has no slot of its own. Both edges then fall together, so it
  // draws no button and a hit test cannot land on one.
  if (box.level > 0 || rootIsDecorated()) {
    box.slot_left = x0 - s->indent;
    box.slot_right = x0;
    box.button = (window->style & TVS_HASBUTTONS) && HasChildren(hwnd_, s, item);
  } else {
    box.slot_left = box.slot_right = x0;
  }
  int x = x0;
  int cx = 0, cy = 0;
  box.state_left = x;
  if (ImageList_GetIconSize(StateList(*window, s), &cx, &cy)) x += cx;
  box.state_right = x;
  box.image_left = x;
  if (ImageList_GetIconSize(s->images[TVSIL_NORMAL], &cx, &cy)) x += cx;
  box.image_right = x;
  node = Node(s, item);  // a callback above may have changed the map
  if (!node) return ItemBox{};
  QFontMetrics metrics(ItemFont(hwnd_, *node));
  box.label_left = x;
  // The margin counts on both sides: a text 50 pixels wide makes a label of 54, and painting
  // starts the text 2 pixels in.
  box.label_right = x + metrics.horizontalAdvance(ToQString(NodeText(hwnd_, s, item))) + 2 * kTextMargin;
  return box;
}

// The painter is shifted back by the frame's offset so that the DC's origin is the client corner,
// matching the rectangles sent along. Whatever the parent changes in draw is left there for the
// caller to read. The save and restore keep the shift from reaching later drawing.
LRESULT TreeWidget::AskDraw(QPainter* painter, NMTVCUSTOMDRAW* draw, HFONT* font) {
  painter->save();
  painter->translate(-Offset());
  HDC dc = MakePainterDC(painter, hwnd_);
  draw->nmcd.hdr.code = NM_CUSTOMDRAW;
  draw->nmcd.hdc = dc;
  LRESULT answer = Notify(hwnd_, &draw->nmcd.hdr);
  // CDRF_NEWFONT: the font the parent selected into the DC.
  if (font) *font = (answer & CDRF_NEWFONT) ? static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT)) : 0;
  // The font has to be read from the DC before this call, as the DC ends here.
  ReleasePainterDC(dc);
  painter->restore();
  return answer;
}

// Runs the control-wide stages around Qt's painting: the parent is asked first, then the rows are
// drawn through the delegate, then the parent is asked again if it wanted to be. The parent can
// destroy the window at the first stage, hence the second check before the base class runs.
void TreeWidget::paintEvent(QPaintEvent* event) {
  if (!OwnWindow(hwnd_, this)) return;
  paint_answer = 0;
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd_, &client);
  {
    // The inner block ends this painter before the base class opens its own on the viewport; Qt
    // does not allow two active painters on one widget.
    QPainter painter(viewport());
    NMTVCUSTOMDRAW draw{};
    draw.nmcd.dwDrawStage = CDDS_PREPAINT;
    draw.nmcd.rc = client;
    draw.clrText = draw.clrTextBk = CLR_DEFAULT;
    paint_answer = AskDraw(&painter, &draw);
  }
  if (!OwnWindow(hwnd_, this)) return;
  // CDRF_SKIPDEFAULT leaves out the rows altogether, and with them the item stages. The closing
  // stage does not depend on it.
  if (!(paint_answer & CDRF_SKIPDEFAULT)) QTreeWidget::paintEvent(event);
  if (paint_answer & CDRF_NOTIFYPOSTPAINT) {
    QPainter painter(viewport());
    NMTVCUSTOMDRAW draw{};
    draw.nmcd.dwDrawStage = CDDS_POSTPAINT;
    draw.nmcd.rc = client;
    draw.clrText = draw.clrTextBk = CLR_DEFAULT;
    AskDraw(&painter, &draw);
  }
}

// Lines (TVS_HASLINES) and the [+]/[-] button (TVS_HASBUTTONS) in the
// indent slots, where hit tests find them.
void TreeWidget::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const {
  // The const has to be cast away because BoxOf may ask the parent and is not const, while Qt
  // fixes this method's signature.
  auto* self = const_cast<TreeWidget*>(this);
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  TreeState* s = StateOf(*window);
  painter->fillRect(rect, palette().brush(QPalette::Base));
  HTREEITEM item = static_cast<HTREEITEM>(index.data(Qt::UserRole).toUInt());
  ItemBox box = self->BoxOf(item);
  TreeNode* node = Node(s, item);
  // A root without a slot has neither lines nor a button, so nothing remains to draw beyond the
  // background filled above.
  if (!box.valid || !node || box.slot_right <= box.slot_left) return;
  const int mid_y = (box.top + box.bottom) / 2;
  const int centre = (box.slot_left + box.slot_right) / 2;
  painter->save();
  if (window->style & TVS_HASLINES) {
    painter->setPen(QPen(QColor(0x80, 0x80, 0x80), 1, Qt::DotLine));
    auto& siblings = Siblings(s, node->parent);
    auto at = std::find(siblings.begin(), siblings.end(), item);
    const bool has_next = at != siblings.end() && at + 1 != siblings.end();
    // The line starts at the row's top when something lies above to join: an earlier sibling or
    // the parent. Only the first root begins at mid height, just as a last sibling ends there.
    const bool has_before = at != siblings.begin() || node->parent;
    painter->drawLine(centre, mid_y, box.slot_right - 1, mid_y);
    painter->drawLine(centre, has_before ? box.top : mid_y, centre, has_next ? box.bottom - 1 : mid_y);
    // Ancestors with later siblings carry their line through this row.
    int slot_right = box.slot_left;
    // Walks outwards one slot for each ancestor. For an item of level 2 with its slot at 38 to 57
    // and an indent of 19, the parent's line is at 38 - 19 + 9 = 28 and the root's at 19 - 19 + 9
    // = 9, the same centres those rows use for themselves. A root without a slot ends the walk.
    for (HTREEITEM up = node->parent; up; up = Node(s, up)->parent) {
      TreeNode* up_node = Node(s, up);
      if (!up_node || (LevelOf(s, up) == 0 && !rootIsDecorated())) break;
      auto& up_siblings = Siblings(s, up_node->parent);
      auto up_at = std::find(up_siblings.begin(), up_siblings.end(), up);
      const int up_centre = slot_right - s->indent + s->indent / 2;
      if (up_at != up_siblings.end() && up_at + 1 != up_siblings.end())
        painter->drawLine(up_centre, box.top, up_centre, box.bottom - 1);
      slot_right -= s->indent;
    }
  }
  if (box.button) {
    // With the centre at 28 the box covers 24 to 32, nine pixels. The outline is drawn one less in
    // width and height because drawRect with a one-pixel pen reaches one pixel past its rectangle.
    QRect square(centre - kButtonBox / 2, mid_y - kButtonBox / 2, kButtonBox, kButtonBox);
    painter->setPen(QPen(QColor(0x80, 0x80, 0x80), 1));
    painter->setBrush(QColor(0xFF, 0xFF, 0xFF));
    painter->drawRect(square.adjusted(0, 0, -1, -1));
    painter->setPen(QPen(QColor(0, 0, 0), 1));
    painter->drawLine(square.left() + 2, mid_y, square.right() - 2, mid_y);
    // The horizontal stroke alone reads as minus; the vertical one makes it a plus while the item
    // is collapsed.
    if (!(node->state & TVIS_EXPANDED)) painter->drawLine(centre, square.top() + 2, centre, square.bottom() - 2);
  }
  painter->restore();
}

// The width starts at the state image because Qt adds the indentation itself. An item without a
// valid box reports width 0 but keeps the common row height.
QSize TreeDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto window = OwnWindow(hwnd_, this);
  TreeWidget* tree = window ? WidgetFor(*window) : nullptr;
  if (!tree) return QSize(0, 16);
  ItemBox box = tree->BoxOf(static_cast<HTREEITEM>(index.data(Qt::UserRole).toUInt()));
  const int width = box.valid ? box.label_right - box.state_left : 0;
  return QSize(width, tree->ItemHeight());
}

// One row as Windows paints it, shaped by the parent's custom draw: the
// state image, the image (the selected one for the caret), the label with
// its background, the focus frame.
void TreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem&, const QModelIndex& index) const {
  auto window = OwnWindow(hwnd_, this);
  TreeWidget* tree = window ? WidgetFor(*window) : nullptr;
  if (!tree) return;
  TreeState* s = StateOf(*window);
  const HTREEITEM item = static_cast<HTREEITEM>(index.data(Qt::UserRole).toUInt());
  ItemBox box = tree->BoxOf(item);
  TreeNode* node = Node(s, item);
  if (!box.valid || !node) return;
  const bool focused = tree->hasFocus();
  const bool selected = (node->state & TVIS_SELECTED) != 0;
  // A selected row in a tree without the focus is painted plain unless TVS_SHOWSELALWAYS is set. A
  // drop target is highlighted whatever the focus.
  const bool highlighted = (selected && (focused || (window->style & TVS_SHOWSELALWAYS))) ||
                           (node->state & TVIS_DROPHILITED);
  const COLORREF window_text = s->text != CLR_INVALID ? s->text : FromQColor(tree->palette().color(QPalette::Text));
  const COLORREF window_back = s->back != CLR_INVALID ? s->back : FromQColor(tree->palette().color(QPalette::Base));
  COLORREF text = highlighted ? GetSysColor(COLOR_HIGHLIGHTTEXT) : window_text;
  COLORREF back = highlighted ? GetSysColor(COLOR_HIGHLIGHT) : window_back;
  QFont font = ItemFont(hwnd_, *node);
  const LPARAM param = node->param;
  const QPoint off = tree->Offset();
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd_, &client);
  const RECT row{client.left, box.top + off.y(), client.right, box.bottom + off.y()};
  LRESULT answer = 0;
  // Sends one item stage and takes the answer into text, back and font, which it holds by
  // reference. What the parent sets before the item is painted therefore colours the label below
  // and is offered again at the stage after it.
  auto item_draw = [&](DWORD stage) {
    NMTVCUSTOMDRAW draw{};
    draw.nmcd.dwDrawStage = stage;
    draw.nmcd.rc = row;
    draw.nmcd.dwItemSpec = item;
    draw.nmcd.uItemState = (selected ? CDIS_SELECTED : 0) | (s->caret == item && focused ? CDIS_FOCUS : 0);
    draw.nmcd.lItemlParam = param;
    draw.clrText = text;
    draw.clrTextBk = back;
    draw.iLevel = box.level;
    HFONT chosen = 0;
    LRESULT result = tree->AskDraw(painter, &draw, &chosen);
    // CLR_DEFAULT means the parent has no wish of its own, so the colour chosen so far stays.
    if (draw.clrText != CLR_DEFAULT) text = draw.clrText;
    if (draw.clrTextBk != CLR_DEFAULT) back = draw.clrTextBk;
    if (chosen)
      if (auto object = GdiObjectFromHandle(chosen); object && object->type == OBJ_FONT) font = FontFromLogFont(object->font);
    return result;
  };
  // Items are announced only if the parent asked for that in its answer to the whole paint. Since
  // it may change the item while answering, the box and the node are fetched again before drawing
  // goes on.
  if (tree->paint_answer & CDRF_NOTIFYITEMDRAW) {
    answer = item_draw(CDDS_ITEMPREPAINT);
    window = OwnWindow(hwnd_, this);
    if (!window) return;
    box = tree->BoxOf(item);
    node = Node(s, item);
    if (!box.valid || !node) return;
  }
  if (!(answer & CDRF_SKIPDEFAULT)) {
    painter->save();
    const int height = box.bottom - box.top;
    if (HIMAGELIST states = StateList(*window, s)) {
      // The bits 0x2000 give index 2. Index 0 means no state image, so nothing is drawn, though
      // the space stays reserved by BoxOf. Pictures are centred in height: 16 pixels in a row of
      // 20 start 2 below the top.
      const int state_index = static_cast<int>((node->state & TVIS_STATEIMAGEMASK) >> 12);
      QImage picture = state_index > 0 ? ComposeItemImage(states, state_index, 0, -1, 0) : QImage();
      if (!picture.isNull()) painter->drawImage(box.state_left, box.top + (height - picture.height()) / 2, picture);
    }
    if (s->images[TVSIL_NORMAL] && !(answer & TVCDRF_NOIMAGES)) {
      const int overlay = static_cast<int>((node->state & TVIS_OVERLAYMASK) >> 8);
      // May ask the parent for a callback image, so the node is looked up again right after.
      const int image = NodeImage(hwnd_, s, item, selected);
      node = Node(s, item);
      if (!node) {
        // The painter belongs to the view and goes on to other rows, so the save above must be
        // undone on this early way out too.
        painter->restore();
        return;
      }
      QImage picture = ComposeItemImage(0, -1, s->images[TVSIL_NORMAL], image, overlay);
      if (!picture.isNull()) painter->drawImage(box.image_left, box.top + (height - picture.height()) / 2, picture);
    }
    QRect label(box.label_left, box.top, box.label_right - box.label_left, height);
    // Just the highlighted row stretches to the right edge; other labels keep their own width. The
    // 1 is taken off because QRect's right edge is part of the rectangle.
    if ((window->style & TVS_FULLROWSELECT) && highlighted) label.setRight(tree->viewport()->width() - 1);
    painter->fillRect(label, ToQColor(back));
    painter->setFont(font);
    painter->setPen(ToQColor(text));
    // The text of the item being edited hides under the edit.
    if (s->editing != item)
      painter->drawText(label.adjusted(kTextMargin, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                        ToQString(NodeText(hwnd_, s, item)));
    // The focus frame follows the caret, not the selected look, so a drop target does not get one.
    if (s->caret == item && focused) {
      painter->setPen(QPen(ToQColor(text), 1, Qt::DotLine));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(label.adjusted(0, 0, -1, -1));
    }
    painter->restore();
  }
  // Sent even when the parent skipped the default drawing, provided its answer asked for it.
  if (answer & CDRF_NOTIFYPOSTPAINT) item_draw(CDDS_ITEMPOSTPAINT);
}

// Takes a client point. Outside the client area the direction flags can combine, such as above and
// to the left, and no item is looked for. Inside, the result is the row under the point with the
// part that was hit, or TVHT_NOWHERE below the last row.
TVHITTESTINFO HitTest(HWND hwnd, POINT point) {
  TVHITTESTINFO hit{point, 0, 0};
  auto window = GetWindow(hwnd);
  TreeWidget* tree = window ? WidgetFor(*window) : nullptr;
  if (!tree) {
    hit.flags = TVHT_NOWHERE;
    return hit;
  }
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd, &client);
  if (point.y < client.top) hit.flags |= TVHT_ABOVE;
  if (point.y >= client.bottom) hit.flags |= TVHT_BELOW;
  if (point.x < client.left) hit.flags |= TVHT_TOLEFT;
  if (point.x >= client.right) hit.flags |= TVHT_TORIGHT;
  if (hit.flags) return hit;
  TreeState* s = StateOf(*window);
  const QPoint at = QPoint(point.x, point.y) - tree->Offset();
  // Rows in display order: the one under the point, if any.
  std::vector<HTREEITEM> order;
  // A stack in place of recursion. Items are pushed in reverse so that the first comes off first:
  // with roots A and B and A open over A1 and A2, the order is A, A1, A2, B. Children of collapsed
  // items are not pushed, as they have no row.
  std::vector<HTREEITEM> pending(s->roots.rbegin(), s->roots.rend());
  while (!pending.empty()) {
    HTREEITEM item = pending.back();
    pending.pop_back();
    order.push_back(item);
    TreeNode* node = Node(s, item);
    if (node && (node->state & TVIS_EXPANDED)) pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  for (HTREEITEM item : order) {
    TreeNode* node = Node(s, item);
    if (!node || !node->qt) continue;
    QRect row = tree->visualItemRect(node->qt);
    // Compares with top plus height because QRect::bottom lies one pixel short of that. A point on
    // the border between two rows thus belongs to the lower one.
    if (at.y() < row.top() || at.y() >= row.top() + row.height()) continue;
    ItemBox box = tree->BoxOf(item);
    if (!box.valid) break;
    hit.hItem = item;
    const int x = at.x();
    // The edges rise from left to right, so the first one beyond the point decides. A part of
    // width 0, such as a missing image list, can never match, and the point falls through to the
    // next part.
    if (x < box.slot_left) hit.flags = TVHT_ONITEMINDENT;
    else if (x < box.slot_right) hit.flags = box.button ? TVHT_ONITEMBUTTON : TVHT_ONITEMINDENT;
    else if (x < box.state_right) hit.flags = TVHT_ONITEMSTATEICON;
    else if (x < box.image_right) hit.flags = TVHT_ONITEMICON;
    else if (x < box.label_right) hit.flags = TVHT_ONITEMLABEL;
    else hit.flags = TVHT_ONITEMRIGHT;
    return hit;
  }
  hit.flags = TVHT_NOWHERE;
  return hit;
}

// Handles the tooltip event alone and leaves the others to the base class. Returning true tells Qt
// the event is used up, also when there is nothing to show.
bool TreeWidget::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QTreeWidget::viewportEvent(event);
  // The pointer rests on the tree: its tooltip asks the tree for the text
  // of the item there (TTN_GETDISPINFOW), as a tip of the tree's own.
  auto window = OwnWindow(hwnd_, this);
  if (!window) return true;
  TreeState* s = StateOf(*window);
  auto* help = static_cast<QHelpEvent*>(event);
  // Stored before the tooltip is asked, because its request comes back to TreeProc as a WM_NOTIFY
  // that carries no point and reads this one.
  s->tip_point = ClientPoint(help->pos());
  if (!s->tooltip && !s->tooltip_made) SendMessageW(hwnd_, TVM_GETTOOLTIPS, 0, 0);
  window = OwnWindow(hwnd_, this);
  if (!window) return true;
  s = StateOf(*window);
  std::u16string text;
  if (s->tooltip && TooltipTextAt(s->tooltip, hwnd_, s->tip_point, &text) && !text.empty())
    QToolTip::showText(help->globalPos(), ToQString(text), viewport());
  else
    QToolTip::hideText();
  return true;
}

// The tip of the item at the resting point: the parent's info tip
// (TVS_INFOTIP), else the label when it does not fit the client area.
std::u16string TipText(HWND hwnd, POINT point) {
  auto window = GetWindow(hwnd);
  TreeWidget* tree = window ? WidgetFor(*window) : nullptr;
  if (!tree) return u"";
  TVHITTESTINFO hit = HitTest(hwnd, point);
  // A point on a row's indent, button or empty right part names an item but gets no tip;
  // TVHT_ONITEM covers the images and the label.
  if (!hit.hItem || !(hit.flags & TVHT_ONITEM)) return u"";
  TreeState* s = StateOf(*window);
  ItemBox box = tree->BoxOf(hit.hItem);
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd, &client);
  // The label is in viewport coordinates and the client area is not, so the frame's offset is
  // added before comparing. Either end sticking out counts as cut.
  const bool cut = box.valid && (box.label_right + tree->Offset().x() > client.right ||
                                 box.label_left + tree->Offset().x() < client.left);
  std::u16string label = NodeText(hwnd, s, hit.hItem);
  if (!(window->style & TVS_INFOTIP)) return cut ? label : u"";
  std::vector<WCHAR> buffer(kInfoTipSize, 0);
  // The label goes into the buffer first, so a parent that does not answer leaves it as the tip of
  // a cut item. An item that fits starts with an empty text and shows a tip only if the parent
  // writes one.
  if (cut) CopyText(label, buffer.data(), kInfoTipSize);
  NMTVGETINFOTIPW tip{};
  tip.hdr.code = TVN_GETINFOTIPW;
  tip.pszText = buffer.data();
  tip.cchTextMax = kInfoTipSize;
  tip.hItem = hit.hItem;
  tip.lParam = Node(s, hit.hItem) ? Node(s, hit.hItem)->param : 0;
  Notify(hwnd, &tip.hdr);
  buffer[kInfoTipSize - 1] = 0;
  return std::u16string(buffer.data());
}

// The base class is not called, so Qt moves no current row on a press; selecting waits for the
// release. Only the button acts here. A press also withdraws an edit that was waiting for the
// double-click time to pass.
void TreeWidget::mousePressEvent(QMouseEvent* event) {
  if (!OwnWindow(hwnd_, this)) return;
  POINT client = ClientPoint(event->position());
  RecordInput(client);
  CancelPendingEdit();
  // A click in the tree ends an edit under way, as its focus leaving would.
  if (auto window = OwnWindow(hwnd_, this); window && StateOf(*window)->edit) EndEdit(hwnd_, false);
  if (!OwnWindow(hwnd_, this)) return;
  // The point is looked up after the edit has ended, since a committed label or the parent's
  // handling of it can move or remove rows.
  TVHITTESTINFO hit = HitTest(hwnd_, client);
  press_item_ = hit.hItem;
  press_flags_ = hit.flags;
  pressed_ = true;
  if (event->button() == Qt::LeftButton && (hit.flags & TVHT_ONITEMBUTTON)) ExpandItem(hwnd_, hit.hItem, TVE_TOGGLE, true);
}

void TreeWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (!OwnWindow(hwnd_, this)) return;
  if (!pressed_) return;
  pressed_ = false;
  POINT client = ClientPoint(event->position());
  RecordInput(client);
  // Copied because the notifications below run the parent's code, and the members could be
  // overwritten by a new press before this function is done with them.
  const HTREEITEM item = press_item_;
  const UINT flags = press_flags_;
  if (event->button() == Qt::RightButton) {
    // A nonzero answer means the parent dealt with the right click, and no WM_CONTEXTMENU follows.
    if (NotifyCode(hwnd_, NM_RCLICK) || !OwnWindow(hwnd_, this)) return;
    POINT screen = client;
    ClientToScreen(hwnd_, &screen);
    SendMessageW(hwnd_, WM_CONTEXTMENU, hwnd_, MAKELPARAM(static_cast<WORD>(screen.x), static_cast<WORD>(screen.y)));
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  // The parent hears of the click before the selection moves: it finds
  // the item with TVM_HITTEST at GetMessagePos.
  if (NotifyCode(hwnd_, NM_CLICK)) return;
  auto window = OwnWindow(hwnd_, this);
  if (!window || !item) return;
  TreeState* s = StateOf(*window);
  // A click on a check box changes the check and stops there; the caret stays where it is.
  if ((flags & TVHT_ONITEMSTATEICON) && (window->style & TVS_CHECKBOXES)) {
    ToggleCheck(hwnd_, item);
    return;
  }
  // With TVS_FULLROWSELECT the indent and the space right of the label select too. The button is
  // not among them, as it has already acted on the press.
  const bool on_row = (window->style & TVS_FULLROWSELECT) && (flags & (TVHT_ONITEMINDENT | TVHT_ONITEMRIGHT));
  if (!(flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL | TVHT_ONITEMSTATEICON)) && !on_row) return;
  // Must be read before ChangeCaret, after which the clicked item is the caret either way and the
  // first click would already begin an edit.
  const bool was_caret = s->caret == item;
  ChangeCaret(hwnd_, item, TVC_BYMOUSE);
  window = OwnWindow(hwnd_, this);
  // A second click on the selected label begins editing, once a double
  // click can no longer come.
  if (window && was_caret && (flags & TVHT_ONITEMLABEL) && (window->style & TVS_EDITLABELS)) {
    pending_edit_ = item;
    edit_timer_.start(QApplication::doubleClickInterval());
  }
}

// The second press of a double click arrives here instead of in mousePressEvent. It cancels the
// edit that the first click may have scheduled.
void TreeWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!OwnWindow(hwnd_, this)) return;
  CancelPendingEdit();
  pressed_ = false;
  POINT client = ClientPoint(event->position());
  RecordInput(client);
  if (event->button() == Qt::RightButton) {
    NotifyCode(hwnd_, NM_RDBLCLK);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  // A nonzero answer keeps the item from opening or closing, which is how a parent gives the
  // double click its own meaning.
  if (NotifyCode(hwnd_, NM_DBLCLK) || !OwnWindow(hwnd_, this)) return;
  TVHITTESTINFO hit = HitTest(hwnd_, client);
  if (hit.hItem && (hit.flags & (TVHT_ONITEMICON | TVHT_ONITEMLABEL))) ExpandItem(hwnd_, hit.hItem, TVE_TOGGLE, true);
}

// The parent hears of the key before the tree acts on it. A key without a virtual key code sends
// no notification but still reaches the base class. Return and, with check boxes, space are
// handled here and go no further.
void TreeWidget::keyPressEvent(QKeyEvent* event) {
  if (!OwnWindow(hwnd_, this)) return;
  const UINT key = VirtualKeyOf(event);
  LRESULT excluded = 0;
  if (key) {
    NMTVKEYDOWN notice{};
    notice.hdr.code = TVN_KEYDOWN;
    notice.wVKey = static_cast<WORD>(key);
    excluded = Notify(hwnd_, &notice.hdr);
  }
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  // A character the parent excludes takes no part in the incremental search.
  if (excluded && !event->text().isEmpty() && event->text().at(0).isPrint() && key != static_cast<UINT>(VK_SPACE))
    return;
  TreeState* s = StateOf(*window);
  if (key == static_cast<UINT>(VK_RETURN)) {
    NotifyCode(hwnd_, NM_RETURN);
    return;
  }
  if (key == static_cast<UINT>(VK_SPACE) && (window->style & TVS_CHECKBOXES)) {
    if (s->caret) ToggleCheck(hwnd_, s->caret);
    return;
  }
  // Stays set while the base class handles the key, because currentItemChanged is emitted within
  // that call and reads it to report TVC_BYKEYBOARD. The window is looked up again before it is
  // cleared, since the parent's code may have run meanwhile.
  s->keyboard = true;
  QTreeWidget::keyPressEvent(event);
  window = OwnWindow(hwnd_, this);
  if (window) StateOf(*window)->keyboard = false;
}

// The user's check through the widget item (kept in step with the state
// image): the parent may refuse it and hears of it.
void TreeWidget::CheckChanged(QTreeWidgetItem* item) {
  auto window = OwnWindow(hwnd_, this);
  if (!window || StateOf(*window)->syncing) return;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, HandleOf(item));
  if (!node || !(window->style & TVS_CHECKBOXES)) return;
  // Qt reports other changes of a row through the same signal, so the wanted state image, 2 for
  // checked and 1 for unchecked, is compared with the node's. If they agree there is nothing to
  // ask the parent.
  const UINT wanted = item->checkState(0) == Qt::Checked ? 2u : 1u;
  if (((node->state & TVIS_STATEIMAGEMASK) >> 12) == wanted) return;
  ToggleCheck(hwnd_, HandleOf(item));
  window = OwnWindow(hwnd_, this);
  if (window) Show(StateOf(*window), HandleOf(item));
}

// The widget item of a node: its text, check state and expansion (the
// tree paints the rest itself).
void ShowNode(HWND, Window& window, TreeState* s, HTREEITEM item) {
  // Copies from the node to the row and never the other way. The caller must have set syncing,
  // because setting the check state or the expansion emits the signals that stand for user
  // actions.
  TreeNode* node = Node(s, item);
  if (!node || !node->qt) return;
  QTreeWidgetItem* qt = node->qt;
  // A callback text is asked for only when it is painted or read.
  qt->setText(0, node->text_callback ? QString() : ToQString(node->text));
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (window.style & TVS_CHECKBOXES) {
    flags |= Qt::ItemIsUserCheckable;
    qt->setCheckState(0, ((node->state & TVIS_STATEIMAGEMASK) >> 12) == 2 ? Qt::Checked : Qt::Unchecked);
  }
  qt->setFlags(flags);
  // A child count left to the parent counts as a button here without asking, so that updating a
  // row sends no notification. BoxOf asks for the true answer when the row is laid out or painted.
  const bool button = !node->children.empty() || node->children_flag > 0 || node->children_flag == I_CHILDRENCALLBACK;
  qt->setChildIndicatorPolicy(button ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  qt->setExpanded((node->state & TVIS_EXPANDED) != 0);
}

// Makes the widget item of a new node at its place among its siblings.
void AddWidgetItem(HWND hwnd, Window& window, TreeState* s, HTREEITEM item) {
  // The node must already stand in its parent's child list, as its index there becomes the row's
  // index in the widget.
  TreeWidget* tree = WidgetFor(window);
  TreeNode* node = Node(s, item);
  if (!tree || !node) return;
  auto& siblings = Siblings(s, node->parent);
  int at = static_cast<int>(std::find(siblings.begin(), siblings.end(), item) - siblings.begin());
  auto* qt = new QTreeWidgetItem();
  // This is what HandleOf and the delegate read to get from a row back to its node.
  qt->setData(0, Qt::UserRole, QVariant::fromValue<uint>(item));
  node->qt = qt;
  s->syncing = true;
  TreeNode* parent = node->parent ? Node(s, node->parent) : nullptr;
  if (parent && parent->qt)
    parent->qt->insertChild(at, qt);
  else
    tree->insertTopLevelItem(at, qt);
  ShowNode(hwnd, window, s, item);
  // The parent's row is refreshed as well: a first child can give it a button, and a parent whose
  // node is already marked expanded can now open.
  if (parent) ShowNode(hwnd, window, s, node->parent);
  s->syncing = false;
}

// Updates one row from its node. The earlier value of syncing is put back instead of false, so the
// function can be called from code that is itself in the middle of syncing.
void TreeWidget::Show(TreeState* s, HTREEITEM item) {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  const bool was = s->syncing;
  s->syncing = true;
  ShowNode(hwnd_, *window, s, item);
  s->syncing = was;
  viewport()->update();
}

// Makes Qt's current row follow the caret, or clears it when there is none. The keyboard starts
// from Qt's current row, so a mismatch would send the next arrow key off from the wrong place.
void TreeWidget::Sync(TreeState* s) {
  const bool was = s->syncing;
  s->syncing = true;
  TreeNode* caret = Node(s, s->caret);
  setCurrentItem(caret ? caret->qt : nullptr);
  s->syncing = was;
  viewport()->update();
}

// Expands or collapses an item. The user's expanding always asks the
// parent first (TVN_ITEMEXPANDINGW, TRUE refuses); TVM_EXPAND asks only
// until the item was once expanded (TVIS_EXPANDEDONCE), as documented.
bool ExpandItem(HWND hwnd, HTREEITEM item, UINT code, bool by_user) {
  // Returns true when the item was changed or was already open, false when it was refused,
  // unknown, childless or already collapsed.
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, item);
  if (!node) return false;
  // TVE_TOGGLE is 3, the collapse and expand bits together, so the mask leaves the plain action.
  // TVE_COLLAPSE with TVE_COLLAPSERESET gives 1, and the reset flag is read from code separately.
  const UINT action = code & TVE_TOGGLE;
  if (!action) return false;
  const bool is_open = (node->state & TVIS_EXPANDED) != 0;
  const bool open = action == TVE_EXPAND ? true : action == TVE_COLLAPSE ? false : !is_open;
  if (!HasChildren(hwnd, s, item)) return false;
  node = Node(s, item);
  if (!node) return false;
  if (open == is_open) {
    // Nothing to do; a collapsed item may still drop its children.
    if (!open && (code & TVE_COLLAPSERESET)) {
      // Worked from a copy, because each deletion takes its handle out of node->children. The same
      // holds for the reset further down.
      std::vector<HTREEITEM> children = node->children;
      for (HTREEITEM child : children) SendMessageW(hwnd, TVM_DELETEITEM, 0, static_cast<LPARAM>(child));
      window = GetWindow(hwnd);
      if (window)
        if ((node = Node(StateOf(*window), item)) != nullptr) node->state &= ~TVIS_EXPANDEDONCE;
    }
    return open;
  }
  const bool notify = by_user || !(node->state & TVIS_EXPANDEDONCE);
  const UINT notice = open ? TVE_EXPAND : TVE_COLLAPSE;
  // The state has not changed yet. This is the parent's chance to add the children that are about
  // to show, or to delete the item, so the node is looked up again before it is marked.
  if (notify && NotifyTree(hwnd, TVN_ITEMEXPANDINGW, notice, 0, item)) return false;
  window = GetWindow(hwnd);
  if (!window) return false;
  s = StateOf(*window);
  node = Node(s, item);
  if (!node) return false;
  // Opening also sets TVIS_EXPANDEDONCE, and collapsing leaves it. From then on TVM_EXPAND works
  // in silence in both directions until a collapse with reset clears the bit.
  if (open) node->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  else node->state &= ~TVIS_EXPANDED;
  if (!open && (code & TVE_COLLAPSERESET)) {
    // The children go and the next expanding asks again.
    std::vector<HTREEITEM> children = node->children;
    for (HTREEITEM child : children) SendMessageW(hwnd, TVM_DELETEITEM, 0, static_cast<LPARAM>(child));
    window = GetWindow(hwnd);
    if (!window) return false;
    s = StateOf(*window);
    node = Node(s, item);
    if (!node) return false;
    node->state &= ~TVIS_EXPANDEDONCE;
  }
  if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, item);
  // A caret under a collapsed item moves up to it.
  if (!open && s->caret && IsAncestor(s, item, s->caret)) ChangeCaret(hwnd, item, TVC_UNKNOWN);
  // Sent when the node, the row and the caret are all in their final state, so the parent can
  // query the tree from its handler.
  if (notify) NotifyTree(hwnd, TVN_ITEMEXPANDEDW, notice, 0, item);
  return true;
}

// Opens the parents of an item, top first; true when one had to open.
bool OpenParents(HWND hwnd, HTREEITEM item) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  std::vector<HTREEITEM> chain;
  // Collects the parents from the bottom up and then goes through them in reverse: for an item in
  // B in A the list is B, A, and A opens first. Handles are kept rather than pointers, because
  // each opening may run the parent's code.
  for (TreeNode* node = Node(s, item); node && node->parent; node = Node(s, node->parent)) chain.push_back(node->parent);
  bool opened = false;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    window = GetWindow(hwnd);
    if (!window) return opened;
    TreeNode* up = Node(StateOf(*window), *it);
    // A parent deleted in the meantime is passed over like one that is already open.
    if (!up || (up->state & TVIS_EXPANDED)) continue;
    if (ExpandItem(hwnd, *it, TVE_EXPAND, false)) {
      opened = true;
    } else if ((up = Node(StateOf(*window), *it)) != nullptr) {
      // Refused: the item is still shown, as Windows shows a selected item.
      up->state |= TVIS_EXPANDED;
      if (TreeWidget* tree = WidgetFor(*window)) tree->Show(StateOf(*window), *it);
    }
  }
  return opened;
}

// Moves the selection to an item, or clears it for item 0. The order is: ask the parent, open the
// item's parents, move the TVIS_SELECTED bit, bring the widget in line and scroll, then report.
// Returns false if refused or if the item does not exist.
bool ChangeCaret(HWND hwnd, HTREEITEM item, UINT action) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  if (item && !Node(s, item)) return false;
  HTREEITEM old_item = s->caret;
  // Selecting the caret again succeeds without a notification. This also ends the circle when a
  // change made here comes back through another path.
  if (old_item == item) return true;
  if (NotifyTree(hwnd, TVN_SELCHANGINGW, action, old_item, item)) {
    window = GetWindow(hwnd);
    if (window)
      if (TreeWidget* tree = WidgetFor(*window)) tree->Sync(StateOf(*window));
    return false;
  }
  window = GetWindow(hwnd);
  if (!window) return false;
  s = StateOf(*window);
  if (item && !Node(s, item)) return false;
  // Done before the caret moves, so the row exists when the view scrolls to it. Opening can notify
  // the parent, hence the new lookups after it.
  if (item) OpenParents(hwnd, item);
  window = GetWindow(hwnd);
  if (!window) return false;
  s = StateOf(*window);
  if (TreeNode* old_node = Node(s, old_item)) old_node->state &= ~TVIS_SELECTED;
  if (TreeNode* node = Node(s, item)) node->state |= TVIS_SELECTED;
  // The item may have been deleted while its parents were opened. The caret then becomes 0 rather
  // than a dead handle, and TVN_SELCHANGEDW reports that.
  s->caret = Node(s, item) ? item : 0;
  if (TreeWidget* tree = WidgetFor(*window)) {
    tree->Sync(s);
    if (TreeNode* node = Node(s, s->caret); node && node->qt) tree->scrollToItem(node->qt);
  }
  NotifyTree(hwnd, TVN_SELCHANGEDW, action, old_item, s->caret);
  return true;
}

// The check box steps 1 -> 2 -> 1; the parent may refuse the change
// (TVN_ITEMCHANGINGW) and hears of it (TVN_ITEMCHANGEDW).
bool ToggleCheck(HWND hwnd, HTREEITEM item) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, item);
  if (!node) return false;
  const UINT old_state = node->state;
  const UINT index = (old_state & TVIS_STATEIMAGEMASK) >> 12;
  // Any index other than 2 goes to 2. A state of 0x1022, unchecked, expanded and selected, loses
  // its top digit to become 0x0022 and then gets 0x2000, giving 0x2022.
  const UINT new_state = (old_state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(index == 2 ? 1 : 2);
  NMTVITEMCHANGE notice{};
  notice.hdr.code = TVN_ITEMCHANGINGW;
  notice.uChanged = TVIF_STATE;
  notice.hItem = item;
  notice.uStateNew = new_state;
  notice.uStateOld = old_state;
  notice.lParam = node->param;
  if (Notify(hwnd, &notice.hdr)) {
    window = GetWindow(hwnd);
    if (window)
      if (TreeWidget* tree = WidgetFor(*window)) tree->Show(StateOf(*window), item);
    return false;
  }
  window = GetWindow(hwnd);
  if (!window) return false;
  s = StateOf(*window);
  node = Node(s, item);
  if (!node) return false;
  // Takes over just the state image bits. The parent may have changed other bits of the item while
  // it was asked, and writing new_state whole would undo that.
  node->state = (node->state & ~TVIS_STATEIMAGEMASK) | (new_state & TVIS_STATEIMAGEMASK);
  if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, item);
  notice.hdr.code = TVN_ITEMCHANGEDW;
  notice.uStateNew = node->state;
  Notify(hwnd, &notice.hdr);
  return true;
}

// ---- Label editing ----------------------------------------------------------------

// The edit over a label takes every key (so a dialog keeps Enter and
// Escape away from it); Enter commits, Escape cancels, losing the focus
// commits.
// Every label edit is an edit of the one edit class: its procedure.
WNDPROC g_edit_base = nullptr;

// Stands in front of the edit class's procedure and adds DLGC_WANTALLKEYS to its answer. Until
// g_edit_base is known, as for a message that arrives during the very first replacement, the
// default procedure answers.
LRESULT LabelEditProc(HWND edit, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC base = g_edit_base;
  if (!base) return DefWindowProcW(edit, message, wparam, lparam);
  if (message == WM_GETDLGCODE) return CallWindowProcW(base, edit, message, wparam, lparam) | DLGC_WANTALLKEYS;
  return CallWindowProcW(base, edit, message, wparam, lparam);
}

// Watches the edit's widget for the keys and the focus loss that end an edit. It is made as a
// child of that widget and so goes when the widget goes.
class LabelEditWatcher : public QObject {
 public:
  LabelEditWatcher(HWND tree, HWND edit, QObject* parent) : QObject(parent), tree_(tree), edit_(edit) {}
  bool eventFilter(QObject*, QEvent* event) override {
    // EndEdit clears the state's edit before it destroys the window, so events of the dying edit
    // fail this test and do not end the edit again.
    if (!Current()) return false;
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        EndEdit(tree_, false);
        // True keeps Enter from the edit itself; the same goes for Escape below. Losing the focus
        // is left to run its normal course after the edit has ended.
        return true;
      }
      if (key->key() == Qt::Key_Escape) {
        EndEdit(tree_, true);
        return true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      EndEdit(tree_, false);
    }
    return false;
  }

 private:
  bool Current() const {
    auto window = OwnWindow(tree_, this);
    // The control is tested before StateOf, which would otherwise create a new state for a window
    // that has already lost its own.
    return window && window->control && StateOf(*window)->edit == edit_;
  }
  HWND tree_;
  HWND edit_;
};

// Opens the edit over an item's label and returns it, or 0 if the tree lacks TVS_EDITLABELS, the
// item has no visible box or the parent refuses. The item first becomes the caret and is scrolled
// into view, because the edit is placed by the label's rectangle.
HWND EditLabel(HWND hwnd, HTREEITEM item) {
  auto window = GetWindow(hwnd);
  if (!window || !(window->style & TVS_EDITLABELS)) return 0;
  TreeState* s = StateOf(*window);
  if (!Node(s, item)) return 0;
  // One edit at a time: an earlier one is committed first, which may run the parent's code before
  // the new item is touched.
  if (s->edit) EndEdit(hwnd, false);
  ChangeCaret(hwnd, item, TVC_UNKNOWN);
  window = GetWindow(hwnd);
  if (!window) return 0;
  s = StateOf(*window);
  TreeWidget* tree = WidgetFor(*window);
  if (!tree || !Node(s, item)) return 0;
  if (TreeNode* node = Node(s, item); node->qt) tree->scrollToItem(node->qt);
  std::u16string text = NodeText(hwnd, s, item);
  ItemBox box = tree->BoxOf(item);
  if (!box.valid) return 0;
  RECT client{0, 0, 0, 0};
  GetClientRect(hwnd, &client);
  const QPoint off = tree->Offset();
  const int left = box.label_left + off.x();
  // The edit reaches 16 pixels past the label but is at least 64 wide, cut at the client's right
  // edge. A label from 70 to 124 gives an edit up to 140, or up to 120 in a client area 120 wide.
  // The creation call then keeps a minimum width of 8.
  const int right = std::min<int>(client.right, std::max(box.label_right + off.x() + 16, left + 64));
  HWND edit = CreateWindowExW(0, WC_EDIT, text.c_str(), WS_CHILD | WS_BORDER | ES_AUTOHSCROLL | ES_LEFT, left,
                              box.top + off.y(), std::max(right - left, 8), box.bottom - box.top, hwnd,
                              static_cast<HMENU>(1), 0, nullptr);
  window = GetWindow(hwnd);
  if (!window || !edit) return 0;
  s = StateOf(*window);
  SendMessageW(edit, WM_SETFONT, static_cast<WPARAM>(window->font), 0);
  // Set before the parent is notified, so that TVM_GETEDITCONTROL answers with the new edit during
  // TVN_BEGINLABELEDITW.
  s->edit = edit;
  s->editing = item;
  WNDPROC base = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LabelEditProc)));
  // The saved procedure must not be LabelEditProc itself, or it would call itself without end.
  if (base && base != LabelEditProc) g_edit_base = base;
  if (QWidget* widget = WidgetOf(edit)) widget->installEventFilter(new LabelEditWatcher(hwnd, edit, widget));
  // The parent may look at the edit (TVM_GETEDITCONTROL) and refuse.
  std::vector<WCHAR> buffer(text.begin(), text.end());
  buffer.push_back(0);
  NMTVDISPINFOW info{};
  info.hdr.code = TVN_BEGINLABELEDITW;
  info.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE | TVIF_TEXT;
  info.item.hItem = item;
  info.item.state = Node(s, item)->state;
  info.item.stateMask = 0xFFFFFFFFu;
  info.item.lParam = Node(s, item)->param;
  info.item.pszText = buffer.data();
  info.item.cchTextMax = static_cast<int>(buffer.size());
  const LRESULT refused = Notify(hwnd, &info.hdr);
  window = GetWindow(hwnd);
  if (!window) return 0;
  s = StateOf(*window);
  // Besides refusing, the parent may have ended the edit or deleted the item from its handler. The
  // edit is destroyed here only if it is still the current one, because otherwise EndEdit has
  // already taken it over.
  if (refused || s->edit != edit || !Node(s, item)) {
    if (s->edit == edit) {
      s->edit = 0;
      s->editing = 0;
      DestroyWindow(edit);
    }
    return 0;
  }
  SendMessageW(edit, EM_SETSEL, 0, -1);
  // The edit was created without WS_VISIBLE, so a refused edit never appears. It is shown and
  // focused once the parent has agreed.
  ShowWindow(edit, SW_SHOW);
  SetFocus(edit);
  if (TreeWidget* tree_widget = WidgetFor(*window)) tree_widget->viewport()->update();
  return edit;
}

// Ends the edit: the parent hears the new text (null when cancelled) and
// keeps it by answering TRUE; a callback text goes back as TVN_SETDISPINFOW.
bool EndEdit(HWND hwnd, bool cancel) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  HWND edit = s->edit;
  HTREEITEM item = s->editing;
  if (!edit) return false;
  // Taken first, so the focus leaving the dying edit ends nothing twice.
  s->edit = 0;
  s->editing = 0;
  // Read while the edit still exists, and before the parent is notified, as its handler might
  // destroy the edit.
  std::u16string text = ui::GetWindow(edit) ? ui::GetWindow(edit)->text : std::u16string();
  std::vector<WCHAR> buffer(text.begin(), text.end());
  buffer.push_back(0);
  TreeNode* node = Node(s, item);
  if (node) {
    NMTVDISPINFOW info{};
    info.hdr.code = TVN_ENDLABELEDITW;
    info.item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_TEXT;
    info.item.hItem = item;
    info.item.lParam = node->param;
    // A null text is how the parent tells a cancelled edit from one committed with an empty text,
    // which arrives as a pointer to a lone zero.
    info.item.pszText = cancel ? nullptr : buffer.data();
    info.item.cchTextMax = cancel ? 0 : static_cast<int>(buffer.size());
    const LRESULT keep = Notify(hwnd, &info.hdr);
    window = GetWindow(hwnd);
    if (window && !cancel && keep) {
      s = StateOf(*window);
      if ((node = Node(s, item)) != nullptr) {
        // The text of a callback item belongs to the parent, so it is handed over and not stored
        // in the node; the next paint asks for it again.
        if (node->text_callback) {
          NMTVDISPINFOW set{};
          set.hdr.code = TVN_SETDISPINFOW;
          set.item.mask = TVIF_TEXT;
          set.item.hItem = item;
          set.item.lParam = node->param;
          set.item.pszText = buffer.data();
          set.item.cchTextMax = static_cast<int>(buffer.size());
          Notify(hwnd, &set.hdr);
        } else {
          node->text = text;
        }
        window = GetWindow(hwnd);
        if (window)
          if (TreeWidget* tree = WidgetFor(*window)) tree->Show(StateOf(*window), item);
      }
    }
  }
  // The parent may have destroyed the edit while it was notified, so its existence is checked
  // first. Afterwards the focus goes back to the tree and the keyboard carries on there.
  if (IsWindow(edit)) DestroyWindow(edit);
  window = GetWindow(hwnd);
  if (window)
    if (TreeWidget* tree = WidgetFor(*window)) {
      tree->viewport()->update();
      tree->setFocus();
    }
  return true;
}

// ---- Deleting, ordering -------------------------------------------------------------

// Depth first, children before their parent, as deleting goes.
void CollectSubtree(TreeState* s, HTREEITEM item, std::vector<HTREEITEM>* out) {
  // For A holding B and D, with C inside B, the order is C, B, D, A. ReorderWidget uses the same
  // walk to refresh whole subtrees.
  TreeNode* node = Node(s, item);
  if (!node) return;
  for (HTREEITEM child : node->children) CollectSubtree(s, child, out);
  out->push_back(item);
}

// Works in three passes: list the subtree, tell the parent of each item while all nodes still
// exist, then remove rows and nodes together. A handler can thus still query the tree during
// TVN_DELETEITEMW. Returns false only if there was nothing to delete at the start.
bool DeleteSubtree(HWND hwnd, HTREEITEM item) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, item);
  if (!node) return false;
  std::vector<HTREEITEM> doomed;
  CollectSubtree(s, item, &doomed);
  // Ended as cancelled before the first notification, so the parent is not given a new text for an
  // item on its way out.
  if (s->edit && std::find(doomed.begin(), doomed.end(), s->editing) != doomed.end()) EndEdit(hwnd, true);
  for (HTREEITEM gone : doomed) {
    auto w = GetWindow(hwnd);
    if (!w) return true;
    TreeState* st = StateOf(*w);
    TreeNode* n = Node(st, gone);
    // A handler may have deleted this item itself in a nested call, which has then already
    // reported it.
    if (!n) continue;
    NMTREEVIEWW notice{};
    notice.hdr.code = TVN_DELETEITEMW;
    notice.action = TVC_UNKNOWN;
    notice.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
    notice.itemOld.hItem = gone;
    notice.itemOld.lParam = n->param;
    Notify(hwnd, &notice.hdr);
  }
  window = GetWindow(hwnd);
  if (!window) return true;
  s = StateOf(*window);
  node = Node(s, item);
  // The item went in a nested deletion during the notifications, so its removal is already
  // complete.
  if (!node) return true;
  auto& siblings = Siblings(s, node->parent);
  siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  HTREEITEM parent = node->parent;
  s->syncing = true;
  delete node->qt;  // takes the children's widget items with it
  s->syncing = false;
  for (HTREEITEM gone : doomed) {
    // A deleted caret becomes 0 without a selection notification, and no neighbour is chosen in
    // its place. Sync below clears Qt's current row to match.
    if (s->caret == gone) s->caret = 0;
    if (s->drop == gone) s->drop = 0;
    s->nodes.erase(gone);
  }
  if (TreeWidget* tree = WidgetFor(*window)) {
    // The parent's row is refreshed because losing its last child can cost it the button.
    if (parent) tree->Show(s, parent);
    tree->Sync(s);
  }
  return true;
}

// Items in display order, only below expanded parents.
void VisibleOrder(TreeState* s, const std::vector<HTREEITEM>& level, std::vector<HTREEITEM>* out) {
  // Walks depth first and enters only expanded items. Items scrolled out of view are included, so
  // visible here means not hidden by a collapsed parent.
  for (HTREEITEM item : level) {
    out->push_back(item);
    TreeNode* node = Node(s, item);
    if (node && (node->state & TVIS_EXPANDED)) VisibleOrder(s, node->children, out);
  }
}

HTREEITEM FirstVisible(Window& window, TreeState* s) {
  std::vector<HTREEITEM> order;
  VisibleOrder(s, s->roots, &order);
  TreeWidget* tree = WidgetFor(window);
  if (!tree) return order.empty() ? 0 : order.front();
  // The first row whose bottom is inside the viewport: the scroll position.
  for (HTREEITEM item : order) {
    TreeNode* node = Node(s, item);
    if (!node || !node->qt) continue;
    QRect row = tree->visualItemRect(node->qt);
    // A row at -20 with height 20 ends at 0 and lies wholly above the view, while one at -5 still
    // shows in part and counts as the first.
    if (row.top() + row.height() > 0) return item;
  }
  return 0;
}

// Answers TVM_GETNEXTITEM; 0 means there is no such item. The root, caret, drop target and first
// or last visible codes ignore the item given, and the others return 0 for an unknown one.
HTREEITEM NextItem(Window& window, TreeState* s, UINT code, HTREEITEM item) {
  TreeNode* node = Node(s, item);
  switch (code) {
    case TVGN_ROOT:
      return s->roots.empty() ? 0 : s->roots.front();
    case TVGN_CARET:
      return s->caret;
    case TVGN_DROPHILITE:
      return s->drop;
    case TVGN_PARENT:
      return node ? node->parent : 0;
    case TVGN_CHILD: {
      // TVGN_CHILD of no item or of TVI_ROOT gives the first root, so a caller can walk the whole
      // tree from the top with the same code.
      if (!item || item == TVI_ROOT) return s->roots.empty() ? 0 : s->roots.front();
      return node && !node->children.empty() ? node->children.front() : 0;
    }
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
      if (!node) return 0;
      auto& siblings = Siblings(s, node->parent);
      auto it = std::find(siblings.begin(), siblings.end(), item);
      if (it == siblings.end()) return 0;
      if (code == TVGN_NEXT) return it + 1 < siblings.end() ? *(it + 1) : 0;
      return it != siblings.begin() ? *(it - 1) : 0;
    }
    case TVGN_FIRSTVISIBLE:
      return FirstVisible(window, s);
    // These go by display order across levels, unlike TVGN_NEXT, which stays among siblings. The
    // last visible item is the last one not hidden by a collapsed parent, even if it lies below
    // the view.
    case TVGN_LASTVISIBLE:
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
      std::vector<HTREEITEM> order;
      VisibleOrder(s, s->roots, &order);
      if (order.empty()) return 0;
      if (code == TVGN_LASTVISIBLE) return order.back();
      auto it = std::find(order.begin(), order.end(), item);
      if (it == order.end()) return 0;
      if (code == TVGN_NEXTVISIBLE) return it + 1 < order.end() ? *(it + 1) : 0;
      return it != order.begin() ? *(it - 1) : 0;
    }
    default:
      return 0;
  }
}

// Compares without regard to case, so "b" and "B" count as equal. The stable sorts then leave
// equal texts in their earlier order.
bool TextBefore(const std::u16string& a, const std::u16string& b) { return ToUpper(a) < ToUpper(b); }

// Puts the widget items of one level in the order of the nodes.
void ReorderWidget(Window& window, TreeState* s, HTREEITEM level_parent) {
  TreeWidget* tree = WidgetFor(window);
  if (!tree) return;
  auto& siblings = Siblings(s, level_parent);
  s->syncing = true;
  TreeNode* p = level_parent ? Node(s, level_parent) : nullptr;
  // Each step puts one row in its final place, so after step i the first i + 1 rows are right. For
  // rows C, A, B and the order A, B, C, the first step gives A, C, B and the second A, B, C.
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    QTreeWidgetItem* qt = Node(s, siblings[i])->qt;
    if (!qt) continue;
    if (p && p->qt) {
      p->qt->removeChild(qt);
      p->qt->insertChild(static_cast<int>(i), qt);
    } else {
      tree->takeTopLevelItem(tree->indexOfTopLevelItem(qt));
      tree->insertTopLevelItem(static_cast<int>(i), qt);
    }
  }
  s->syncing = false;
  // Taking an item out closes it in the widget: show the nodes' states.
  std::vector<HTREEITEM> all;
  for (HTREEITEM child : siblings) CollectSubtree(s, child, &all);
  for (HTREEITEM shown : all) tree->Show(s, shown);
  tree->Sync(s);
}

// Makes the widget and sets what depends on the style bits alone. Layout and check images wait for
// WM_CREATE, when the tree's window procedure first works with the widget.
QWidget* MakeTree(Window& window, QWidget* parent) {
  auto* tree = new TreeWidget(window.hwnd, parent);
  tree->setRootIsDecorated((window.style & TVS_LINESATROOT) != 0);
  // Without a border style the client area is the whole window.
  if (!(window.style & WS_BORDER) && !(window.ex_style & WS_EX_CLIENTEDGE)) tree->setFrameShape(QFrame::NoFrame);
  if (window.style & TVS_NOHSCROLL) tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  if (window.style & TVS_NOSCROLL) {
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  return tree;
}

void ApplyStyle(Window& window) {
  TreeWidget* tree = WidgetFor(window);
  if (!tree) return;
  tree->setRootIsDecorated((window.style & TVS_LINESATROOT) != 0);
  TreeState* s = StateOf(window);
  if ((window.style & TVS_CHECKBOXES) && !s->check_images) s->check_images = MakeCheckImages();
  s->syncing = true;
  // Turning on TVS_CHECKBOXES later gives state image 1, unchecked, to the items that have none;
  // an item with an index already set keeps it. One syncing bracket covers the whole loop, as
  // ShowNode does not set the flag itself.
  for (auto& [handle, node] : s->nodes) {
    if ((window.style & TVS_CHECKBOXES) && !(node.state & TVIS_STATEIMAGEMASK)) node.state |= INDEXTOSTATEIMAGEMASK(1);
    ShowNode(window.hwnd, window, s, handle);
  }
  s->syncing = false;
  tree->Relayout();
}

// Carries out the messages. Window and state are fetched once at the top, and a branch that can
// run the parent's code fetches them again before going on. Invalid handles and null pointers in
// requests give 0 or FALSE.
LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  TreeState* s = StateOf(*window);
  switch (message) {
    case WM_CREATE:
      if (window->style & TVS_CHECKBOXES) s->check_images = MakeCheckImages();
      if (TreeWidget* tree = WidgetFor(*window)) tree->Relayout();
      return 0;
    case WM_DESTROY: {
      // The parent hears of every item going, so it can free their data.
      if (s->edit) {
        // The state lets go of the edit before it is destroyed, so the loss of focus is not taken
        // for a commit. The parent gets no TVN_ENDLABELEDITW here.
        HWND edit = s->edit;
        s->edit = 0;
        s->editing = 0;
        DestroyWindow(edit);
      }
      // Copied, because each deletion shortens s->roots. TVM_DELETEITEM does the same when it
      // clears the whole tree.
      std::vector<HTREEITEM> roots = s->roots;
      for (HTREEITEM root : roots) DeleteSubtree(hwnd, root);
      window = GetWindow(hwnd);
      if (!window) return 0;
      s = StateOf(*window);
      // Just the tooltip the tree made is destroyed. One given through TVM_SETTOOLTIPS is
      // forgotten and left to its owner.
      if (s->own_tooltip && IsWindow(s->own_tooltip)) DestroyWindow(s->own_tooltip);
      s->own_tooltip = 0;
      s->tooltip = 0;
      return 0;
    }
    case WM_STYLECHANGED:
      ApplyStyle(*window);
      return 0;
    case WM_SETFONT: {
      // The default handling goes first, and only then is the window's font read for the widget
      // and the rows laid out anew.
      DefWindowProcW(hwnd, message, wparam, lparam);
      if (TreeWidget* tree = WidgetFor(*window)) {
        tree->setFont(WindowFont(hwnd));
        tree->Relayout();
      }
      return 0;
    }
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lparam);
      if (header && header->code == TTN_GETDISPINFOW && header->hwndFrom == s->tooltip) {
        auto* info = reinterpret_cast<NMTTDISPINFOW*>(lparam);
        std::u16string text = TipText(hwnd, s->tip_point);
        window = GetWindow(hwnd);
        if (!window) return 0;
        s = StateOf(*window);
        s->tip_text = text;
        info->lpszText = s->tip_text.data();
        return 0;
      }
      return 0;
    }
    case TVM_INSERTITEMW: {
      auto* insert = reinterpret_cast<const TVINSERTSTRUCTW*>(lparam);
      if (!insert) return 0;
      HTREEITEM parent = insert->hParent == TVI_ROOT ? 0 : insert->hParent;
      if (parent && !Node(s, parent)) return 0;
      TreeNode node;
      node.parent = parent;
      const TVITEMW& item = insert->item;
      if (item.mask & TVIF_TEXT) {
        if (item.pszText == LPSTR_TEXTCALLBACKW) node.text_callback = true;
        else if (item.pszText) node.text = item.pszText;
      }
      if (item.mask & TVIF_PARAM) node.param = item.lParam;
      // Selection and the once-expanded mark are the tree's to set and are dropped from what the
      // caller gives. TVIS_EXPANDED is accepted, so an item can be inserted open.
      if (item.mask & TVIF_STATE) node.state = item.state & item.stateMask & ~(TVIS_SELECTED | TVIS_EXPANDEDONCE);
      if (item.mask & TVIF_IMAGE) node.image = item.iImage;
      if (item.mask & TVIF_SELECTEDIMAGE) node.selected_image = item.iSelectedImage;
      if (item.mask & TVIF_CHILDREN) node.children_flag = item.cChildren;
      // Check boxes start unchecked (state image 1).
      if ((window->style & TVS_CHECKBOXES) && !(node.state & TVIS_STATEIMAGEMASK)) node.state |= INDEXTOSTATEIMAGEMASK(1);
      auto& siblings = Siblings(s, parent);
      // The end of the list is the default. It also serves TVI_LAST, no hInsertAfter at all, and a
      // handle that is not among these siblings.
      std::size_t at = siblings.size();
      if (insert->hInsertAfter == TVI_FIRST) {
        at = 0;
      } else if (insert->hInsertAfter == TVI_SORT) {
        // Moves past each sibling that does not come after the new text. Inserting "b" into a, B,
        // c stops at c, index 2, so a new item lands behind its equals. A callback text in the new
        // node counts as empty here.
        at = 0;
        while (at < siblings.size() && !TextBefore(node.text, NodeText(hwnd, s, siblings[at]))) ++at;
      } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter) {
        auto it = std::find(siblings.begin(), siblings.end(), insert->hInsertAfter);
        if (it != siblings.end()) at = static_cast<std::size_t>(it - siblings.begin()) + 1;
      }
      HTREEITEM handle = s->next_handle++;
      s->nodes[handle] = node;
      auto& place = Siblings(s, parent);  // the map may have moved the parent's node
      // Reading callback texts for TVI_SORT may have let the parent remove siblings, so the
      // position is limited to the list's present length.
      place.insert(place.begin() + static_cast<std::ptrdiff_t>(std::min(at, place.size())), handle);
      AddWidgetItem(hwnd, *window, s, handle);
      return handle;
    }
    case TVM_DELETEITEM: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      if (!item || item == TVI_ROOT) {
        std::vector<HTREEITEM> roots = s->roots;
        for (HTREEITEM root : roots) DeleteSubtree(hwnd, root);
        return TRUE;
      }
      return DeleteSubtree(hwnd, item) ? TRUE : FALSE;
    }
    case TVM_GETNEXTITEM:
      return NextItem(*window, s, static_cast<UINT>(wparam), static_cast<HTREEITEM>(lparam));
    case TVM_SELECTITEM: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      wparam &= ~static_cast<WPARAM>(0x8000);  // TVSI_NOSINGLEEXPAND: no single-expand here anyway
      if (wparam == TVGN_CARET) return ChangeCaret(hwnd, item, TVC_UNKNOWN) ? TRUE : FALSE;
      if (wparam == TVGN_DROPHILITE) {
        if (TreeNode* old_node = Node(s, s->drop)) old_node->state &= ~TVIS_DROPHILITED;
        // An unknown handle leaves no drop target, and the call returns FALSE. Handle 0 clears the
        // target on purpose and returns TRUE. Neither touches the caret or notifies the parent.
        s->drop = Node(s, item) ? item : 0;
        if (TreeNode* node = Node(s, s->drop)) node->state |= TVIS_DROPHILITED;
        if (TreeWidget* tree = WidgetFor(*window)) tree->viewport()->update();
        return item == 0 || s->drop != 0 ? TRUE : FALSE;
      }
      if (wparam == TVGN_FIRSTVISIBLE) {
        if (!Node(s, item)) return FALSE;
        OpenParents(hwnd, item);
        window = GetWindow(hwnd);
        if (!window) return FALSE;
        s = StateOf(*window);
        if (TreeWidget* tree = WidgetFor(*window); tree && Node(s, item) && Node(s, item)->qt)
          tree->scrollToItem(Node(s, item)->qt, QAbstractItemView::PositionAtTop);
        return TRUE;
      }
      return FALSE;
    }
    case TVM_GETITEMW:
    case TVM_SETITEMW: {
      auto* item = reinterpret_cast<TVITEMW*>(lparam);
      if (!item) return FALSE;
      TreeNode* node = Node(s, item->hItem);
      if (!node) return FALSE;
      if (message == TVM_GETITEMW) {
        const HTREEITEM handle = item->hItem;
        if (item->mask & TVIF_TEXT) CopyText(NodeText(hwnd, s, handle), item->pszText, item->cchTextMax);
        // Reading the text may have asked the parent, so the node is looked up again. The handle
        // was copied beforehand because the caller's structure could change as well.
        if ((node = Node(s, handle)) == nullptr) return FALSE;
        if (item->mask & TVIF_PARAM) item->lParam = node->param;
        // Returns just the bits the caller asked for; with stateMask 0xF000, a state of 0x2022
        // reads as 0x2000.
        if (item->mask & TVIF_STATE) item->state = node->state & item->stateMask;
        // Callback parts are asked of the parent, as the text is.
        UINT asked = 0;
        if ((item->mask & TVIF_IMAGE) && node->image == I_IMAGECALLBACK) asked |= TVIF_IMAGE;
        if ((item->mask & TVIF_SELECTEDIMAGE) && node->selected_image == I_IMAGECALLBACK) asked |= TVIF_SELECTEDIMAGE;
        if ((item->mask & TVIF_CHILDREN) && node->children_flag == I_CHILDRENCALLBACK) asked |= TVIF_CHILDREN;
        Shown shown;
        // The callback parts are gathered into one mask and asked for together, so the parent gets
        // a single notification however many are needed.
        if (asked) {
          shown = AskDispInfo(hwnd, handle, asked);
          window = GetWindow(hwnd);
          if (!window || (node = Node(StateOf(*window), handle)) == nullptr) return FALSE;
        }
        if (item->mask & TVIF_IMAGE) item->iImage = (asked & TVIF_IMAGE) ? shown.image : node->image;
        if (item->mask & TVIF_SELECTEDIMAGE)
          item->iSelectedImage = (asked & TVIF_SELECTEDIMAGE) ? shown.selected_image : node->selected_image;
        if (item->mask & TVIF_CHILDREN)
          item->cChildren = (asked & TVIF_CHILDREN)                ? shown.children
                            : node->children_flag == I_CHILDRENAUTO ? (node->children.empty() ? 0 : 1)
                                                                    : node->children_flag;
        return TRUE;
      }
      if (item->mask & TVIF_TEXT) {
        // A null text is stored as an empty one. Setting a real text ends the callback, and
        // setting the callback drops the stored text.
        node->text_callback = item->pszText == LPSTR_TEXTCALLBACKW;
        node->text = node->text_callback || !item->pszText ? u"" : std::u16string(item->pszText);
      }
      if (item->mask & TVIF_PARAM) node->param = item->lParam;
      // The caret moves only through TVM_SELECTITEM.
      if (item->mask & TVIF_STATE) {
        // Bits outside the mask keep their values: with mask 0xF000 and state 0x2000 the item
        // becomes checked and stays expanded if it was. Set this way, the check and the expansion
        // change without a notification.
        UINT mask = item->stateMask & ~(TVIS_SELECTED | TVIS_EXPANDEDONCE);
        node->state = (node->state & ~mask) | (item->state & mask);
      }
      if (item->mask & TVIF_IMAGE) node->image = item->iImage;
      if (item->mask & TVIF_SELECTEDIMAGE) node->selected_image = item->iSelectedImage;
      if (item->mask & TVIF_CHILDREN) node->children_flag = item->cChildren;
      if (TreeWidget* tree = WidgetFor(*window)) {
        tree->Show(s, item->hItem);
        // A new text, font weight or state can change the label's width, so the layout is redone
        // as well as the row.
        tree->doItemsLayout();
      }
      return TRUE;
    }
    case TVM_GETITEMSTATE: {
      TreeNode* node = Node(s, static_cast<HTREEITEM>(wparam));
      return node ? node->state & static_cast<UINT>(lparam) : 0;
    }
    case TVM_EXPAND:
      return ExpandItem(hwnd, static_cast<HTREEITEM>(lparam), static_cast<UINT>(wparam), false) ? TRUE : FALSE;
    case TVM_GETCOUNT:
      // Counts all items, including those under collapsed parents.
      return static_cast<LRESULT>(s->nodes.size());
    case TVM_GETVISIBLECOUNT: {
      TreeWidget* tree = WidgetFor(*window);
      if (!tree) return 0;
      RECT client{0, 0, 0, 0};
      GetClientRect(hwnd, &client);
      // The frame and a horizontal scroll bar take their share off first. A client height of 204
      // with a frame of 2 leaves 200, which is 10 rows of 20; the division drops a row that shows
      // only in part.
      int height = client.bottom - client.top - 2 * tree->frameWidth();
      if (tree->horizontalScrollBar()->isVisible()) height -= tree->horizontalScrollBar()->height();
      return std::max(0, height) / std::max(1, tree->ItemHeight());
    }
    case TVM_ENSUREVISIBLE: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      if (!Node(s, item)) return FALSE;
      const bool opened = OpenParents(hwnd, item);
      window = GetWindow(hwnd);
      if (!window) return FALSE;
      s = StateOf(*window);
      TreeWidget* tree = WidgetFor(*window);
      TreeNode* node = Node(s, item);
      if (!tree || !node || !node->qt) return FALSE;
      // Read after the parents were opened, so the comparison sees only the scrolling done by
      // scrollToItem.
      const int before = tree->verticalScrollBar()->value();
      tree->scrollToItem(node->qt);
      // Nonzero when the tree scrolled and opened nothing, as documented.
      return !opened && tree->verticalScrollBar()->value() != before ? TRUE : FALSE;
    }
    case TVM_SORTCHILDREN:
    case TVM_SORTCHILDRENCB: {
      const TVSORTCB* sort = message == TVM_SORTCHILDRENCB ? reinterpret_cast<const TVSORTCB*>(lparam) : nullptr;
      if (message == TVM_SORTCHILDRENCB && (!sort || !sort->lpfnCompare)) return FALSE;
      HTREEITEM parent = sort ? sort->hParent : static_cast<HTREEITEM>(lparam);
      if (parent == TVI_ROOT) parent = 0;
      if (parent && !Node(s, parent)) return FALSE;
      const bool recurse = message == TVM_SORTCHILDREN && wparam;
      // Serves as a work list. With recursion, each sorted level adds its children as further
      // levels at the end, so the tree is sorted level by level until no more are added.
      std::vector<HTREEITEM> levels{parent};
      for (std::size_t i = 0; i < levels.size(); ++i) {
        window = GetWindow(hwnd);
        if (!window) return FALSE;
        s = StateOf(*window);
        if (levels[i] && !Node(s, levels[i])) continue;
        // A copy, since the compare function or a callback text runs the parent's code and could
        // change the live list during the sort.
        std::vector<HTREEITEM> order = Siblings(s, levels[i]);
        if (sort) {
          std::vector<LPARAM> params;
          // The values are read once before sorting, and positions are sorted in place of items.
          // The comparisons then do not touch the nodes, which the caller's function might alter.
          for (HTREEITEM h : order) params.push_back(Node(s, h)->param);
          std::vector<std::size_t> index(order.size());
          for (std::size_t k = 0; k < index.size(); ++k) index[k] = k;
          std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
            return sort->lpfnCompare(params[a], params[b], sort->lParam) < 0;
          });
          std::vector<HTREEITEM> sorted;
          for (std::size_t k : index) sorted.push_back(order[k]);
          order = sorted;
        } else {
          std::vector<std::pair<std::u16string, HTREEITEM>> keyed;
          // Each text is fetched once and kept as the key. Asking the parent inside the comparison
          // would send many notifications, and an answer that changed halfway would upset the
          // sort.
          for (HTREEITEM h : order) keyed.emplace_back(NodeText(hwnd, s, h), h);
          std::stable_sort(keyed.begin(), keyed.end(),
                           [](const auto& a, const auto& b) { return TextBefore(a.first, b.first); });
          order.clear();
          for (auto& [text, h] : keyed) order.push_back(h);
        }
        window = GetWindow(hwnd);
        if (!window) return FALSE;
        s = StateOf(*window);
        if (levels[i] && !Node(s, levels[i])) continue;
        // Only items still there, in the new order.
        auto& siblings = Siblings(s, levels[i]);
        // Merges the sorted copy with what is there now: items deleted meanwhile drop out, and
        // items added meanwhile follow at the end. For a sorted a, b, c with b gone and d new, the
        // result is a, c, d.
        std::vector<HTREEITEM> kept;
        for (HTREEITEM h : order)
          if (std::find(siblings.begin(), siblings.end(), h) != siblings.end()) kept.push_back(h);
        for (HTREEITEM h : siblings)
          if (std::find(kept.begin(), kept.end(), h) == kept.end()) kept.push_back(h);
        siblings = kept;
        ReorderWidget(*window, s, levels[i]);
        if (recurse)
          for (HTREEITEM child : Siblings(s, levels[i])) levels.push_back(child);
      }
      return TRUE;
    }
    case TVM_HITTEST: {
      auto* info = reinterpret_cast<TVHITTESTINFO*>(lparam);
      if (!info) return 0;
      TVHITTESTINFO hit = HitTest(hwnd, info->pt);
      info->flags = hit.flags;
      info->hItem = hit.hItem;
      return hit.hItem;
    }
    case TVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      if (!rect) return FALSE;
      // The request passes the item's handle in the memory of the rectangle that receives the
      // answer, so it must be read before the rectangle is written.
      const HTREEITEM item = *reinterpret_cast<const HTREEITEM*>(rect);
      TreeWidget* tree = WidgetFor(*window);
      if (!tree || !Node(s, item)) return FALSE;
      ItemBox box = tree->BoxOf(item);
      if (!box.valid) return FALSE;
      const QPoint off = tree->Offset();
      RECT client{0, 0, 0, 0};
      GetClientRect(hwnd, &client);
      // Nonzero asks for the label alone; otherwise the row across the whole client width is
      // returned. Both add the frame's offset to turn viewport positions into client ones.
      if (wparam)
        *rect = RECT{box.label_left + off.x(), box.top + off.y(), box.label_right + off.x(), box.bottom + off.y()};
      else
        *rect = RECT{client.left, box.top + off.y(), client.right, box.bottom + off.y()};
      return TRUE;
    }
    case TVM_GETINDENT:
      return s->indent;
    case TVM_SETINDENT:
      s->indent = std::max(kMinimumIndent, static_cast<int>(wparam));
      if (TreeWidget* tree = WidgetFor(*window)) tree->Relayout();
      return 0;
    case TVM_GETITEMHEIGHT:
      return WidgetFor(*window) ? WidgetFor(*window)->ItemHeight() : DefaultItemHeight(*window, s);
    case TVM_SETITEMHEIGHT: {
      const int previous = WidgetFor(*window) ? WidgetFor(*window)->ItemHeight() : DefaultItemHeight(*window, s);
      // The low word is read as signed, so 0xFFFF becomes -1, the request to go back to the height
      // from the font and the images.
      int height = static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<DWORD>(wparam))));
      if (height == -1) {
        s->item_height = -1;
      } else {
        height = std::max(1, height);
        // Clears the lowest bit: 21 becomes 20. A height of 1 is left alone, because it would turn
        // into 0, which ItemHeight does not accept as a set height.
        if (!(window->style & TVS_NONEVENHEIGHT) && height > 1) height &= ~1;
        s->item_height = height;
      }
      if (TreeWidget* tree = WidgetFor(*window)) tree->Relayout();
      return previous;
    }
    case TVM_EDITLABELW:
      return EditLabel(hwnd, static_cast<HTREEITEM>(lparam));
    case TVM_GETEDITCONTROL:
      return s->edit;
    case TVM_ENDEDITLABELNOW:
      return EndEdit(hwnd, wparam != 0) ? TRUE : FALSE;
    case TVM_GETTOOLTIPS: {
      if (!s->tooltip && !s->tooltip_made && !(window->style & TVS_NOTOOLTIPS)) {
        // Set before the window is created, so that a request arriving during creation does not
        // make a second one.
        s->tooltip_made = true;
        HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                                   hwnd, 0, 0, nullptr);
        window = GetWindow(hwnd);
        if (!window) return 0;
        s = StateOf(*window);
        if (tip) {
          s->own_tooltip = tip;
          // Goes through the same message a caller would use, which stores the tooltip and
          // registers the tree with it as a tool.
          SendMessageW(hwnd, TVM_SETTOOLTIPS, tip, 0);
        }
      }
      return s->tooltip;
    }
    case TVM_SETTOOLTIPS: {
      HWND previous = s->tooltip;
      s->tooltip = static_cast<HWND>(wparam);
      s->tooltip_made = true;
      if (s->tooltip) {
        // The tree is one tool of its tooltip: the text comes from the
        // tree, for the item the pointer rests on.
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_TRANSPARENT;
        tool.hwnd = hwnd;
        tool.uId = hwnd;
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        // The tool is the whole tree window, so the tooltip knows nothing of items. Its callback
        // text makes it ask the tree with TTN_GETDISPINFOW, answered under WM_NOTIFY above.
        SendMessageW(s->tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
      }
      return previous;
    }
    case TVM_GETIMAGELIST:
      if (wparam == TVSIL_NORMAL) return s->images[TVSIL_NORMAL];
      if (wparam == TVSIL_STATE) return StateList(*window, s);
      return 0;
    case TVM_SETIMAGELIST: {
      // Only the two list kinds in use pass, which also keeps wparam within the bounds of the
      // images array.
      if (wparam != TVSIL_NORMAL && wparam != TVSIL_STATE) return 0;
      HIMAGELIST previous = wparam == TVSIL_STATE ? StateList(*window, s) : s->images[wparam];
      // Our check boxes, once replaced, belong to whoever got them back.
      if (wparam == TVSIL_STATE && previous && previous == s->check_images) s->check_images = 0;
      s->images[wparam] = static_cast<HIMAGELIST>(lparam);
      if (TreeWidget* tree = WidgetFor(*window)) tree->Relayout();
      return previous;
    }
    case TVM_SETBKCOLOR:
    case TVM_SETTEXTCOLOR: {
      // A reference, so one piece of code serves both colours and writes straight into the state.
      COLORREF& slot = message == TVM_SETBKCOLOR ? s->back : s->text;
      const COLORREF previous = slot;
      slot = static_cast<COLORREF>(lparam);
      if (window->widget) {
        QPalette palette = window->widget->palette();
        const QPalette::ColorRole role = message == TVM_SETBKCOLOR ? QPalette::Base : QPalette::Text;
        // CLR_INVALID takes the tree back to the application's palette colour. The delegate makes
        // the same choice when it paints, so the area without rows and the labels agree.
        palette.setColor(role, slot != CLR_INVALID ? ToQColor(slot) : QApplication::palette(window->widget).color(role));
        window->widget->setPalette(palette);
        window->widget->update();
      }
      // Passing through LONG keeps the sign: CLR_INVALID, all bits set, comes back as -1 also
      // where LRESULT is wider than 32 bits.
      return static_cast<LRESULT>(static_cast<LONG>(previous));
    }
    case TVM_GETBKCOLOR:
      return static_cast<LRESULT>(static_cast<LONG>(s->back));
    case TVM_GETTEXTCOLOR:
      return static_cast<LRESULT>(static_cast<LONG>(s->text));
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS | 0x0080;  // and DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

// Ties the class name to its two halves, TreeProc for the messages and MakeTree for the widget. It
// must run before the first tree view window is created.
void RegisterTreeView() { AddBuiltinClass(WC_TREEVIEW, TreeProc, MakeTree); }

}  // namespace win::ui
