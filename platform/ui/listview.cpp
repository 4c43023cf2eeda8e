// The report list view (SysListView32) over a QTreeView, and its header
// (SysHeader32): items or owner data, states and check boxes, custom and
// owner draw, hit tests, the header's notices, sorting, searching and
// label editing, with Windows' messages and notification order.
#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win::ui {

namespace {

// The count includes the terminator, so a parent that writes into the buffer can hand back 1023
// characters at most. BeginEdit also uses it as the least size of the buffer it shows the parent.
constexpr int kTextMax = 1024;  // the buffer a callback text is asked into

// A row of a list that keeps its own data. SetCellText grows texts and callback together, and
// inserting or deleting a column shifts both, so an index names the same column in each. A row may
// hold fewer texts than there are columns; GetCell shows the rest as empty.
struct ListItem {
  std::vector<std::u16string> texts;  // by column
  std::vector<bool> callback;         // by column: LPSTR_TEXTCALLBACKW, asked of the parent
  LPARAM param = 0;
  // LVIS_* bits in one word: selection and focus low down, the overlay index in bits 8 to 11, the
  // state image index in bits 12 to 15. With check boxes 0x1000 (index 1) is unchecked and 0x2000
  // (index 2) is checked.
  UINT state = 0;
  int image = I_IMAGENONE;  // I_IMAGECALLBACK asks the parent
  int indent = 0;
};

// A column's place in the vector is its logical index, by which cells, texts and messages name it.
// Where the user sees it is a separate matter, kept in ListState::order and the header view.
struct ListColumn {
  std::u16string text;
  int width = 50;
  int format = LVCFMT_LEFT;  // LVCFMT_*, and the header's HDF_* bits (sort arrows)
  LPARAM header_param = 0;
  // Drawn in the header just when format has HDF_IMAGE and a header image list is set.
  int image = -1;
};

// What a cell shows, as the list keeps it or the parent answers it.
struct Cell {
  std::u16string text;
  int image = I_IMAGENONE;
  UINT state = 0;  // the row's state, with the state image the parent gave
  int indent = 0;
};

// What the list knows, hung on the window's control slot and shared by the window procedures, the
// model, the delegate and both views. The Qt side holds no copy of the texts; it reads this state
// whenever it is asked. Selection and focus do exist twice, here and in Qt's selection model:
// SyncSelection carries them to Qt, Reconcile carries them back.
struct ListState : ControlState {
  std::vector<ListColumn> columns;
  std::vector<ListItem> items;  // empty for owner data, whose rows live in the parent
  int owner_count = 0;
  // Has owner_count entries: the two change together in LVM_SETITEMCOUNT and LVM_DELETEALLITEMS,
  // and StateRef indexes it by row unchecked.
  std::vector<UINT> owner_states;  // selection and focus of owner-data rows
  DWORD ex_style = 0;
  // Set while the rows' states are being pushed into the view. Reconcile returns at once under it;
  // otherwise Qt's selection signals would be read back as changes made by the user and told to
  // the parent.
  bool syncing = false;
  bool header_syncing = false;  // the header follows the columns; no notices
  HWND header = 0;              // the header's window, made when first asked for
  // The four flags are cleared before the widget sends a key or button message and read when the
  // send returns. A window procedure in front of ListProc that swallows the message leaves the
  // default flag false, and Qt then does nothing with the event either.
  bool key_default = false;     // WM_KEYDOWN reached the list's own handling
  bool key_taken = false;       // and used the key
  bool mouse_default = false;   // the same for a button press
  bool mouse_taken = false;
  COLORREF back = CLR_INVALID, text = CLR_INVALID;
  HIMAGELIST images[3] = {0, 0, 0};  // LVSIL_NORMAL, LVSIL_SMALL, LVSIL_STATE
  HIMAGELIST header_images = 0;       // HDM_SETIMAGELIST: pictures of HDF_IMAGE items
  // SyncColumns applies it when it names as many columns as there are. Inserting or deleting a
  // column clears it, since the logical indexes in it would then point at other columns.
  std::vector<int> order;              // columns by place in the header; empty: as inserted
  // While a paint runs each cell is asked of the parent once.
  bool caching = false;
  // Keyed by row and column as GetCell packs them. Emptied at both ends of a paint, so an answer
  // does not outlive the paint it was given for.
  std::unordered_map<std::uint64_t, Cell> cache;
  // Label editing.
  HWND edit = 0;
  // Goes with edit: set when the edit window opens and back to -1 when EndEdit starts.
  // LVM_DELETEITEM compares it to drop an edit whose row goes away.
  int edit_row = -1;
  int edit_pending = -1;  // a click on the focused item's label starts editing
};

// Makes the state on first use, so it can be called before anything was set. The cast is
// unchecked: the control slot of this window must hold a ListState and nothing else.
ListState* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<ListState>();
  return static_cast<ListState*>(window.control.get());
}

bool OwnerData(const Window& window) { return (window.style & LVS_OWNERDATA) != 0; }
int Count(Window& window) {
  ListState* s = StateOf(window);
  return OwnerData(window) ? s->owner_count : static_cast<int>(s->items.size());
}
// The row must lie in 0 to Count - 1. The reference points into a vector, so it must not be kept
// across a notice, whose handler may insert or delete rows and move the storage.
UINT& StateRef(Window& window, int row) {
  ListState* s = StateOf(window);
  return OwnerData(window) ? s->owner_states[row] : s->items[row].state;
}
// Rows of owner data have no lParam of their own, so notices about them carry 0.
LPARAM ParamOf(Window& window, int row) { return OwnerData(window) ? 0 : StateOf(window)->items[row].param; }
// A list given just the normal image list still draws its pictures from that one.
HIMAGELIST SmallImages(ListState* s) { return s->images[LVSIL_SMALL] ? s->images[LVSIL_SMALL] : s->images[LVSIL_NORMAL]; }
// Owner data keeps no state images: the parent gives them.
bool AsksStates(Window& window) {
  ListState* s = StateOf(window);
  return OwnerData(window) && ((s->ex_style & LVS_EX_CHECKBOXES) || s->images[LVSIL_STATE]);
}
// Compares the address, not the characters. The callback marker is no real string and must be
// tested for before the text is read.
bool IsTextCallback(LPCWSTR text) { return text == LPSTR_TEXTCALLBACKW; }

// Sends the notice and waits for the answer. The handler may run anything meanwhile, including
// deleting rows or destroying the list, which is why callers look the window up and check the row
// again afterwards.
LRESULT Notify(HWND hwnd, NMHDR* header) {
  HWND parent = ::win::GetParent(hwnd);
  // Without a parent the answer is 0, which callers read as no objection: LVN_ITEMCHANGING then
  // lets the change through and custom draw falls back to default drawing.
  if (!parent) return 0;
  header->hwndFrom = hwnd;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

LRESULT NotifyItem(HWND hwnd, UINT code, int row, UINT old_state, UINT new_state, UINT changed, LPARAM param,
                   int sub_item = 0) {
  NMLISTVIEW notice{};
  notice.hdr.code = code;
  notice.iItem = row;
  notice.iSubItem = sub_item;
  notice.uOldState = old_state;
  notice.uNewState = new_state;
  notice.uChanged = changed;
  notice.lParam = param;
  return Notify(hwnd, &notice.hdr);
}

// A cell as it is shown: the list's own data, with what is marked as a
// callback (and every cell of owner data) asked of the parent.
Cell GetCell(HWND hwnd, Window& window, int row, int column) {
  // First the cell is filled from what the list keeps, while ask gathers the LVIF_* bits of what
  // is still open. One LVN_GETDISPINFOW then asks for all of them together, and the answer
  // overwrites just those parts.
  ListState* s = StateOf(window);
  // Row in the upper half, column in the lower: row 3, column 2 gives 0x0000000300000002. Going
  // through 32-bit unsigned first keeps a negative number from spreading its sign over the other
  // half.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
                            static_cast<std::uint32_t>(column);
  if (s->caching)
    if (auto it = s->cache.find(key); it != s->cache.end()) return it->second;
  Cell cell;
  UINT ask = 0;
  cell.state = StateRef(window, row);
  const bool images = SmallImages(s) != 0;
  const bool has_image = column == 0 || (s->ex_style & LVS_EX_SUBITEMIMAGES);
  if (!OwnerData(window)) {
    const ListItem& item = s->items[row];
    // A column beyond the row's stored texts is simply empty, with no question to the parent.
    if (column < static_cast<int>(item.texts.size())) {
      if (column < static_cast<int>(item.callback.size()) && item.callback[column]) ask |= LVIF_TEXT;
      else cell.text = item.texts[column];
    }
    if (column == 0) {
      cell.image = item.image;
      cell.indent = item.indent;
      if (item.image == I_IMAGECALLBACK) ask |= LVIF_IMAGE;
    }
  } else {
    // Text is asked for every cell of owner data. Pictures and indent are asked only when there is
    // an image list to draw or measure them with, and the state image only for the first column.
    ask = LVIF_TEXT;
    if (has_image && images) ask |= LVIF_IMAGE;
    if (column == 0 && images) ask |= LVIF_INDENT;
    if (column == 0 && AsksStates(window)) ask |= LVIF_STATE;
  }
  if (ask) {
    WCHAR buffer[kTextMax] = {};
    NMLVDISPINFOW info{};
    info.hdr.code = LVN_GETDISPINFOW;
    info.item.mask = ask;
    info.item.iItem = row;
    info.item.iSubItem = column;
    info.item.state = cell.state;
    // Tells the parent which state bits are wanted: the state image and nothing else. Selection
    // and focus stay the list's own business.
    info.item.stateMask = (ask & LVIF_STATE) ? LVIS_STATEIMAGEMASK : 0;
    info.item.pszText = buffer;
    info.item.cchTextMax = kTextMax;
    info.item.iImage = cell.image;
    info.item.iIndent = cell.indent;
    info.item.lParam = ParamOf(window, row);
    Notify(hwnd, &info.hdr);
    // The parent may have filled the buffer to the brim; the last unit is forced to zero so that
    // reading the text stops.
    buffer[kTextMax - 1] = 0;
    // The parent may either write into the buffer or point pszText at a string of its own, so the
    // pointer is read back rather than the buffer. It is copied here because the parent's string
    // need not last. A null pointer or the callback marker leaves the text as it was.
    if ((ask & LVIF_TEXT) && info.item.pszText && !IsTextCallback(info.item.pszText)) cell.text = info.item.pszText;
    if (ask & LVIF_IMAGE) cell.image = info.item.iImage;
    if (ask & LVIF_INDENT) cell.indent = std::max(0, info.item.iIndent);
    if (ask & LVIF_STATE)
      cell.state = (cell.state & ~LVIS_STATEIMAGEMASK) | (info.item.state & LVIS_STATEIMAGEMASK);
    // The parent may hand the answer over for the list to keep.
    auto again = GetWindow(hwnd);
    // With LVIF_DI_SETITEM the answer becomes the row's own data: the callback mark is cleared, so
    // later calls find the text here and do not ask again. The window and row are checked anew
    // because the handler has just run, and owner data has no item to store into.
    if ((info.item.mask & LVIF_DI_SETITEM) && again && !OwnerData(*again) && row < Count(*again)) {
      ListItem& item = StateOf(*again)->items[row];
      if ((ask & LVIF_TEXT) && column < static_cast<int>(item.callback.size())) {
        item.texts[column] = cell.text;
        item.callback[column] = false;
      }
      if ((ask & LVIF_IMAGE) && column == 0) item.image = cell.image;
    }
  }
  if (s->caching) s->cache[key] = cell;
  return cell;
}

std::u16string CellText(HWND hwnd, Window& window, int row, int column) {
  return GetCell(hwnd, window, row, column).text;
}

// The row's state as callers see it (the parent's state image for owner data).
UINT RowState(HWND hwnd, Window& window, int row) {
  // Where nobody is to be asked, the stored word is already complete and no notice is sent.
  if (!AsksStates(window)) return StateRef(window, row);
  return GetCell(hwnd, window, row, 0).state;
}

// The column must not be negative; a column past the end widens the row. The callback marker
// stores the mark with an empty text, a null pointer stores an empty text without the mark.
void SetCellText(ListItem& item, int column, LPCWSTR text) {
  if (static_cast<int>(item.texts.size()) <= column) item.texts.resize(column + 1);
  if (static_cast<int>(item.callback.size()) <= column) item.callback.resize(column + 1, false);
  item.callback[column] = IsTextCallback(text);
  item.texts[column] = item.callback[column] || !text ? std::u16string() : std::u16string(text);
}

// Changes a row's state as LVM_SETITEMSTATE does: the parent may refuse
// (LVN_ITEMCHANGING answering nonzero) and hears of it afterwards.
bool ChangeState(HWND hwnd, Window& window, int row, UINT state, UINT mask, bool refresh = true);

// Declared early because the header's notices carry the handle of a window that may have to be
// made first.
HWND EnsureHeader(HWND list);
// A notice of the list's header to its parent, the list; the answer.
LRESULT HeaderNotify(HWND list, UINT code, int item, int button, HDITEMW* pitem) {
  // The handle matters beyond politeness: ListProc relays a notice to the parent only if hwndFrom
  // equals the list's header. The notice goes to the list window, not straight to the parent, so
  // the list can add its LVN_COLUMNCLICK.
  HWND header = EnsureHeader(list);
  if (!header) return 0;
  NMHEADERW notice{};
  notice.hdr.hwndFrom = header;
  notice.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(header));
  notice.hdr.code = code;
  notice.iItem = item;
  notice.iButton = button;
  notice.pitem = pitem;
  return SendMessageW(list, WM_NOTIFY, notice.hdr.idFrom, reinterpret_cast<LPARAM>(&notice));
}

// Lets Qt read the list without holding any rows itself. Each call looks the window up again, so a
// view that outlives its window, or is no longer that window's widget, sees an empty model instead
// of stale state.
class ListModel : public QAbstractTableModel {
 public:
  ListModel(HWND hwnd, const QWidget* view) : hwnd_(hwnd), view_(view) {}
  int rowCount(const QModelIndex& parent) const override {
    auto window = OwnWindow(hwnd_, view_);
    return parent.isValid() || !window ? 0 : Count(*window);
  }
  int columnCount(const QModelIndex& parent) const override {
    auto window = OwnWindow(hwnd_, view_);
    // At least one column is reported, so rows can exist and be drawn before a column has been
    // inserted. That is why code given a section number still compares it with columns.size().
    return parent.isValid() || !window ? 0 : std::max<int>(1, static_cast<int>(StateOf(*window)->columns.size()));
  }
  QVariant data(const QModelIndex& index, int role) const override {
    auto window = OwnWindow(hwnd_, view_);
    if (!window || index.row() >= Count(*window)) return {};
    ListState* s = StateOf(*window);
    if (role == Qt::DisplayRole) return ToQString(GetCell(hwnd_, *window, index.row(), index.column()).text);
    if (role == Qt::DecorationRole && (index.column() == 0 || (s->ex_style & LVS_EX_SUBITEMIMAGES))) {
      Cell cell = GetCell(hwnd_, *window, index.row(), index.column());
      // A state image list draws the check boxes itself.
      const int state_index = s->images[LVSIL_STATE] && index.column() == 0
                                  ? static_cast<int>((cell.state & LVIS_STATEIMAGEMASK) >> 12) - 1
                                  : -1;
      // State bits 0x2000 shift down to 2 and, less one, pick picture 1 of the state list; no bits
      // give -1, which draws no state part. The overlay comes from bits 8 to 11, so 0x0100 means
      // overlay 1.
      QImage picture = ComposeItemImage(s->images[LVSIL_STATE], state_index, SmallImages(s), cell.image,
                                        static_cast<int>((cell.state & LVIS_OVERLAYMASK) >> 8));
      // No value at all rather than an empty picture, so the cell has no decoration and the text
      // is not pushed aside for one.
      if (picture.isNull()) return {};
      return picture;
    }
    // Qt's own check box is used only while no state image list is set; with one, the box is part
    // of the decoration above, and answering here too would show two.
    if (role == Qt::CheckStateRole && index.column() == 0 && (s->ex_style & LVS_EX_CHECKBOXES) &&
        !s->images[LVSIL_STATE]) {
      UINT image = (GetCell(hwnd_, *window, index.row(), 0).state & LVIS_STATEIMAGEMASK) >> 12;
      // State image 2 is checked. Index 1, and a row without a state image, show as unchecked.
      return image == 2 ? Qt::Checked : Qt::Unchecked;
    }
    if (role == Qt::TextAlignmentRole && index.column() < static_cast<int>(s->columns.size()))
      return QVariant::fromValue(Alignment(s->columns[index.column()].format));
    if (role == Qt::ToolTipRole && (s->ex_style & LVS_EX_LABELTIP))
      return ToQString(GetCell(hwnd_, *window, index.row(), index.column()).text);
    if (role == Qt::ForegroundRole && s->text != CLR_INVALID) return ToQColor(s->text);
    return {};
  }
  // Check boxes change through the list's own click and key handling.
  Qt::ItemFlags flags(const QModelIndex&) const override { return Qt::ItemIsEnabled | Qt::ItemIsSelectable; }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    auto window = OwnWindow(hwnd_, view_);
    if (!window || orientation != Qt::Horizontal) return {};
    ListState* s = StateOf(*window);
    // Needed even for section 0, since columnCount reports one column when the list has none.
    if (section >= static_cast<int>(s->columns.size())) return {};
    if (role == Qt::DisplayRole) return ToQString(s->columns[section].text);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Alignment(s->columns[section].format));
    // The header's pictures go through the same composer as the rows; state index -1 and overlay 0
    // leave just the image.
    if (role == Qt::DecorationRole && (s->columns[section].format & HDF_IMAGE) && s->header_images) {
      QImage picture = ComposeItemImage(0, -1, s->header_images, s->columns[section].image, 0);
      if (!picture.isNull()) return picture;
    }
    return {};
  }
  // The format word also carries the header's HDF_* bits, so the justification is masked out
  // first. What is neither right nor centred counts as left.
  static Qt::Alignment Alignment(int format) {
    int justify = format & LVCFMT_JUSTIFYMASK;
    Qt::Alignment align = justify == LVCFMT_RIGHT    ? Qt::AlignRight
                          : justify == LVCFMT_CENTER ? Qt::AlignHCenter
                                                     : Qt::AlignLeft;
    return align | Qt::AlignVCenter;
  }
  // Qt forgets selection, current row and section layout in a reset. Call it through Refresh,
  // which puts columns and selection back from the state afterwards.
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void Changed() {
    // With no rows there is no last corner to name, so nothing is emitted.
    if (rowCount({}) > 0) emit dataChanged(index(0, 0), index(rowCount({}) - 1, columnCount({}) - 1));
  }
  // Owner data changes its count without losing the place or the states.
  void BeginCount(int old_count, int new_count) {
    // Qt wants to hear of the rows before the count really changes. From 3 to 5 announces rows 3
    // to 4 as inserted, from 5 to 3 the same two as removed; equal counts announce nothing.
    if (new_count > old_count) beginInsertRows({}, old_count, new_count - 1);
    else if (new_count < old_count) beginRemoveRows({}, new_count, old_count - 1);
  }
  // Must get the same two counts as BeginCount, after owner_count was changed, so that the
  // matching end call is made.
  void EndCount(int old_count, int new_count) {
    if (new_count > old_count) endInsertRows();
    else if (new_count < old_count) endRemoveRows();
  }
  // One row comes or goes: the view keeps its place and the header its order.
  void BeginInsert(int row) { beginInsertRows({}, row, row); }
  void EndInsert() { endInsertRows(); }
  void BeginRemove(int row) { beginRemoveRows({}, row, row); }
  void EndRemove() { endRemoveRows(); }

 private:
  HWND hwnd_;
  const QWidget* view_;
};

// Paints rows as Windows lets a list's parent shape them: owner draw
// (WM_DRAWITEM for whole rows) or custom draw (NM_CUSTOMDRAW per paint, item
// and sub-item, whose answers choose colours, fonts or no default drawing).
class ListDelegate : public QStyledItemDelegate {
 public:
  ListDelegate(HWND hwnd, const QWidget* view) : hwnd_(hwnd), view_(view) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The option the default drawing lays the cell out with.
  void Prepare(QStyleOptionViewItem* option, const QModelIndex& index) const { initStyleOption(option, index); }
  LRESULT paint_answer = 0;  // the CDDS_PREPAINT answer of the paint under way

 protected:
  // The parent's colours and font win over the model's; the first column
  // moves right by its indent (in widths of the small images).
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    // CLR_DEFAULT means the parent gave no colour. The colour is set for highlighted text as well,
    // so it also holds in selected rows.
    if (text_ != CLR_DEFAULT) {
      option->palette.setColor(QPalette::Text, ToQColor(text_));
      option->palette.setColor(QPalette::HighlightedText, ToQColor(text_));
    }
    if (has_font_) option->font = font_;
    auto window = OwnWindow(hwnd_, view_);
    if (window && index.column() == 0 && index.row() < Count(*window)) {
      int cx = 0, cy = 0;
      // An indent of 2 with images 16 wide moves the cell's content 32 pixels to the right.
      // Without an image list there is no width to count in, and the indent is ignored.
      if (ImageList_GetIconSize(SmallImages(StateOf(*window)), &cx, &cy)) {
        int indent = GetCell(hwnd_, *window, index.row(), 0).indent;
        if (indent > 0) option->rect.setLeft(option->rect.left() + indent * cx);
      }
    }
  }

 private:
  // paint is const in Qt, hence the mutable members. These three carry the parent's colour and
  // font from paint into initStyleOption, which the base class calls for itself. They are reset
  // after the cell, so a later Prepare for measuring does not pick up the look of the cell painted
  // last.
  mutable COLORREF text_ = CLR_DEFAULT;
  mutable bool has_font_ = false;
  mutable QFont font_;
  HWND hwnd_;
  const QWidget* view_;
  // The row whose CDDS_ITEMPREPAINT answer is kept below. The parent is asked once per row, and
  // the row's further cells start from the same answer, colours and font.
  mutable int row_ = -1;
  mutable LRESULT row_answer_ = 0;
  mutable COLORREF row_text_ = CLR_DEFAULT, row_back_ = CLR_DEFAULT;
  mutable UINT row_state_ = 0;
  mutable HFONT row_font_ = 0;
};

// The divider of a header section under x (the section it ends), as Qt's
// header finds the handle it resizes; -1 when none.
int DividerAt(const QHeaderView* header, int x) {
  int logical = header->logicalIndexAt(x);
  if (logical < 0) return -1;
  // Uses the style's own grip width, so the answer agrees with the place where the view lets the
  // user grab the divider.
  const int grip = header->style()->pixelMetric(QStyle::PM_HeaderGripMargin, nullptr, header);
  const int start = header->sectionViewportPosition(logical);
  // For a section starting at 100, 80 wide, with a grip of 4: x = 102 belongs to the divider of
  // the section before, x = 178 to this section's own, and x = 140 to none.
  if (x < start + grip) {
    // Walks back by place on screen, not by logical index, because columns may have been dragged
    // about. Hidden sections have no divider to grab and are passed over.
    for (int visual = header->visualIndex(logical) - 1; visual >= 0; --visual) {
      int before = header->logicalIndex(visual);
      if (!header->isSectionHidden(before)) return before;
    }
    return -1;
  }
  if (x > start + header->sectionSize(logical) - grip) return logical;
  return -1;
}

// The list's header view; once the header has its own window, each paint
// asks the list for custom draw as that window (prepaint, each item, after
// paint), with the answers honoured as the list's rows honour them. Its
// clicks, double clicks and divider drags become the header's notices.
class HeaderWidget : public QHeaderView {
 public:
  // Opens a protected measurement of the header view to ListWidget::AutoWidth.
  int ContentWidth(int section) const { return sectionSizeFromContents(section).width(); }
  HeaderWidget(HWND list, QWidget* parent) : QHeaderView(Qt::Horizontal, parent), list_(list) {
    connect(this, &QHeaderView::sectionClicked, this,
            [this](int section) { Tell(HDN_ITEMCLICKW, section, nullptr); });
    connect(this, &QHeaderView::sectionDoubleClicked, this,
            [this](int section) { Tell(HDN_ITEMDBLCLICKW, section, nullptr); });
    connect(this, &QHeaderView::sectionHandleDoubleClicked, this,
            [this](int section) {
              // A double click on a divider fits the column to its items.
              if (!OwnWindow(list_, this)) return;
              // The notice goes out before the column is fitted, so the parent hears of the double
              // click while the old width still stands.
              HeaderNotify(list_, HDN_DIVIDERDBLCLICKW, section, 0, nullptr);
              // LVSCW_AUTOSIZE is -1 and travels as the low word 0xFFFF; ListProc reads that word
              // as signed and gets -1 back.
              SendMessageW(list_, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(section),
                             MAKELPARAM(static_cast<WORD>(LVSCW_AUTOSIZE), 0));
            });
    // This signal also comes when the program sets widths. Resized tells the two apart by
    // header_syncing.
    connect(this, &QHeaderView::sectionResized, this,
            [this](int section, int old_size, int new_size) { Resized(section, old_size, new_size); });
    connect(this, &QHeaderView::sectionMoved, this, [this](int, int, int) { KeepOrder(); });
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Cleared first, so a header without a window of its own paints its sections without asking
    // anyone.
    answer_ = 0;
    HWND header = HeaderWindow();
    if (header) {
      // The painter lives only in this block. Qt allows one active painter on a device, and the
      // base class opens its own on the same viewport right after.
      QPainter painter(viewport());
      answer_ = Ask(header, &painter, CDDS_PREPAINT, 0, RECT{0, 0, viewport()->width(), viewport()->height()}, nullptr);
    }
    QHeaderView::paintEvent(event);
    if (header && (answer_ & CDRF_NOTIFYPOSTPAINT)) {
      QPainter painter(viewport());
      Ask(header, &painter, CDDS_POSTPAINT, 0, RECT{0, 0, viewport()->width(), viewport()->height()}, nullptr);
    }
  }
  void paintSection(QPainter* painter, const QRect& rect, int index) const override {
    HWND header = HeaderWindow();
    LRESULT item = 0;
    HFONT font = 0;
    // QRect's right and bottom are the last pixels inside, RECT's the first ones outside, hence
    // the added 1: a section 50 wide at 0 has right() 49 and becomes 0 to 50.
    RECT r{rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1};
    if (header && (answer_ & CDRF_NOTIFYITEMDRAW)) item = Ask(header, painter, CDDS_ITEMPREPAINT, index, r, &font);
    if (!(item & CDRF_SKIPDEFAULT)) {
      // Save and restore keep a font chosen for one section from reaching the next, which is
      // painted with the same painter.
      painter->save();
      if (item & CDRF_NEWFONT)
        if (auto object = GdiObjectFromHandle(font); object && object->type == OBJ_FONT)
          painter->setFont(FontFromLogFont(object->font));
      QHeaderView::paintSection(painter, rect, index);
      painter->restore();
      // Drawn after the base class so that the section's background does not cover it. A parent
      // that skips default drawing gets no arrow either.
      DrawSortArrow(painter, rect, index);
    }
    if (header && (item & CDRF_NOTIFYPOSTPAINT)) Ask(header, painter, CDDS_ITEMPOSTPAINT, index, r, nullptr);
  }
  // A press on a divider starts tracking, unless the parent refuses it.
  void mousePressEvent(QMouseEvent* event) override {
    const int divider = event->button() == Qt::LeftButton ? DividerAt(this, event->position().toPoint().x()) : -1;
    if (divider >= 0 && sectionResizeMode(divider) == QHeaderView::Interactive) {
      HDITEMW item{};
      item.mask = HDI_WIDTH;
      item.cxy = sectionSize(divider);
      // A nonzero answer to HDN_BEGINTRACKW refuses the drag. The press is then kept from Qt
      // entirely, which would otherwise start resizing.
      if (Tell(HDN_BEGINTRACKW, divider, &item)) {
        swallow_ = true;  // nor does the release become a click
        event->accept();
        return;
      }
      tracking_ = divider;
    }
    QHeaderView::mousePressEvent(event);
  }
  // The header's window has the view's place in the list.
  void resizeEvent(QResizeEvent* event) override {
    QHeaderView::resizeEvent(event);
    // Moves the header's window along with the view. No window is made for this: a list whose
    // header handle was not asked for has nothing to move.
    if (HWND header = HeaderWindow())
      SetWindowPos(header, 0, x(), y(), width(), height(), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (swallow_) event->accept();
    else QHeaderView::mouseMoveEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (swallow_) {
      swallow_ = false;
      event->accept();
      return;
    }
    // The base class handles the release first, so the width reported with HDN_ENDTRACKW is the
    // final one.
    QHeaderView::mouseReleaseEvent(event);
    if (tracking_ >= 0) {
      const int section = tracking_;
      // Cleared before the notice is sent, so a width the handler sets is not taken for part of
      // the drag.
      tracking_ = -1;
      HDITEMW item{};
      item.mask = HDI_WIDTH;
      item.cxy = sectionSize(section);
      Tell(HDN_ENDTRACKW, section, &item);
    }
  }

 private:
  // A notice of the header to the list, while the list is still this view's.
  LRESULT Tell(UINT code, int section, HDITEMW* item) {
    return OwnWindow(list_, this) ? HeaderNotify(list_, code, section, 0, item) : 0;
  }
  // Looks for the header's window without making one. It goes around StateOf for the same reason:
  // a mere paint should not create state.
  HWND HeaderWindow() const {
    auto window = OwnWindow(list_, this);
    if (!window || !window->control) return 0;
    HWND header = static_cast<ListState*>(window->control.get())->header;
    return header && GetWindow(header) ? header : 0;
  }
  // The order the user dragged the columns into outlives the view's resets.
  void KeepOrder() {
    auto window = OwnWindow(list_, this);
    // Model resets and SyncColumns move sections too; only moves made outside them are the user's
    // and worth remembering.
    if (!window || StateOf(*window)->header_syncing) return;
    ListState* s = StateOf(*window);
    s->order.clear();
    // Entry n holds the logical index of the column shown at place n, the form in which
    // LVM_SETCOLUMNORDERARRAY hands it in and SyncColumns reads it.
    for (int visual = 0; visual < count(); ++visual) s->order.push_back(logicalIndex(visual));
  }
  // A width the user changes: tracked, then asked and told as an item change.
  void Resized(int section, int old_size, int new_size) {
    auto window = OwnWindow(list_, this);
    if (!window) return;
    ListState* s = StateOf(*window);
    // Widths being copied from the state into the view are no change to report. The second test
    // covers the one section the model shows when the list has no columns.
    if (s->header_syncing || section >= static_cast<int>(s->columns.size())) return;
    HDITEMW item{};
    item.mask = HDI_WIDTH;
    item.cxy = new_size;
    // HDN_TRACKW is sent only while the user drags this very divider; a resize from elsewhere goes
    // straight to the changing and changed pair.
    if (tracking_ == section) HeaderNotify(list_, HDN_TRACKW, section, 0, &item);
    // Filled in again, because the handler of the notice before could have written to the item.
    item.cxy = new_size;
    // Nonzero refuses the width. The section goes back to its old size under header_syncing;
    // without it, setting the size would bring the signal back into this method and ask again.
    if (HeaderNotify(list_, HDN_ITEMCHANGINGW, section, 0, &item)) {
      if ((window = OwnWindow(list_, this))) {
        StateOf(*window)->header_syncing = true;
        resizeSection(section, old_size);
        StateOf(*window)->header_syncing = false;
      }
      return;
    }
    window = OwnWindow(list_, this);
    if (!window || section >= static_cast<int>(StateOf(*window)->columns.size())) return;
    // Stored before HDN_ITEMCHANGEDW goes out, so a handler that asks for the column's width gets
    // the new one.
    StateOf(*window)->columns[section].width = new_size;
    item.cxy = new_size;
    HeaderNotify(list_, HDN_ITEMCHANGEDW, section, 0, &item);
  }
  void DrawSortArrow(QPainter* painter, const QRect& rect, int index) const {
    auto window = OwnWindow(list_, this);
    if (!window || index >= static_cast<int>(StateOf(*window)->columns.size())) return;
    const int format = StateOf(*window)->columns[index].format;
    // A section under 16 pixels has no room for the arrow. If both sort bits are set, the arrow
    // points up.
    if (!(format & (HDF_SORTUP | HDF_SORTDOWN)) || rect.width() < 16) return;
    const bool up = (format & HDF_SORTUP) != 0;
    // The arrow sits near the right edge: in a section covering 0 to 99 its middle is at 90 and
    // its base runs from 86 to 94.
    const int cx = rect.right() - 9, cy = rect.center().y();
    QPainterPath arrow;
    if (up) {
      arrow.moveTo(cx - 4, cy + 2);
      arrow.lineTo(cx + 4, cy + 2);
      arrow.lineTo(cx, cy - 3);
    } else {
      arrow.moveTo(cx - 4, cy - 2);
      arrow.lineTo(cx + 4, cy - 2);
      arrow.lineTo(cx, cy + 3);
    }
    arrow.closeSubpath();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->fillPath(arrow, palette().color(QPalette::ButtonText));
    painter->restore();
  }
  // Asks as the header window but sends to the list. ListProc itself answers CDRF_DODEFAULT, so
  // other answers come from a window procedure placed in front of it.
  LRESULT Ask(HWND header, QPainter* painter, DWORD stage, int index, const RECT& rect, HFONT* font) const {
    HDC dc = MakePainterDC(painter, header);
    NMCUSTOMDRAW draw{};
    draw.hdr.hwndFrom = header;
    draw.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(header));
    draw.hdr.code = NM_CUSTOMDRAW;
    draw.dwDrawStage = stage;
    draw.hdc = dc;
    draw.rc = rect;
    draw.dwItemSpec = static_cast<std::uintptr_t>(index);
    // The column's parameter goes along only for item stages. The stages for the whole header also
    // pass index 0, which names no column there.
    if (auto window = OwnWindow(list_, this); window && index < static_cast<int>(StateOf(*window)->columns.size()) &&
                                        (stage & CDDS_ITEM))
      draw.lItemlParam = StateOf(*window)->columns[index].header_param;
    LRESULT answer = SendMessageW(list_, WM_NOTIFY, draw.hdr.idFrom, reinterpret_cast<LPARAM>(&draw));
    // The handler picks a font by selecting it into the DC, so it has to be read back before the
    // DC is released.
    if (font && (answer & CDRF_NEWFONT)) *font = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
    ReleasePainterDC(dc);
    return answer;
  }
  HWND list_;
  // Written by paintEvent and read by paintSection, which runs inside the base class's paint and
  // is const.
  mutable LRESULT answer_ = 0;
  int tracking_ = -1;
  bool swallow_ = false;  // a refused press: its moves and release are no one's
};

// A part that is not there stays a null rectangle, except icon: Rects gives it zero width at the
// label's left edge, so callers test its width. All four are null when the cell cannot be placed.
struct CellRects {
  QRect cell, state, icon, label;  // in the list's client coordinates
};

UINT KeyFlags(Qt::KeyboardModifiers modifiers) {
  return ((modifiers & Qt::AltModifier) ? LVKF_ALT : 0u) | ((modifiers & Qt::ControlModifier) ? LVKF_CONTROL : 0u) |
         ((modifiers & Qt::ShiftModifier) ? LVKF_SHIFT : 0u);
}
WPARAM MouseKeys(const QMouseEvent* event) {
  WPARAM keys = 0;
  if (event->buttons() & Qt::LeftButton) keys |= 0x0001;   // MK_LBUTTON
  if (event->buttons() & Qt::RightButton) keys |= 0x0002;  // MK_RBUTTON
  if (event->modifiers() & Qt::ShiftModifier) keys |= 0x0004;
  if (event->modifiers() & Qt::ControlModifier) keys |= 0x0008;
  return keys;
}
// Both halves keep 16 bits. A negative coordinate survives because the receiver reads them as
// signed: -5 travels as 0xFFFB.
LPARAM PointParam(QPoint at) { return MAKELPARAM(static_cast<WORD>(at.x()), static_cast<WORD>(at.y())); }

// The view on screen, and the path of user input. A key or press is first sent to the window as a
// message; if ListProc's default handling is reached and leaves it unused, Qt acts on it inside
// Deferred. Reconcile then compares Qt's selection and focus with the rows' states, sends the
// notices through ChangeState, and SyncSelection shows what was finally accepted.
class ListWidget : public QTreeView {
 public:
  ListWidget(HWND hwnd, QWidget* parent) : QTreeView(parent), hwnd_(hwnd), model_(hwnd, this), delegate_(hwnd, this) {
    setHeader(new HeaderWidget(hwnd, this));
    setItemDelegate(&delegate_);
    setModel(&model_);
    setRootIsDecorated(false);
    // Qt then measures one row and takes that height for the others, which keeps long owner-data
    // lists from being asked about every row. LVM_GETCOUNTPERPAGE counts on equal heights too.
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    // Qt's own editors stay out of it: labels are edited in an edit window opened by BeginEdit.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setHighlightSections(false);
  }
  ListModel& model() { return model_; }
  void SyncSelection();
  void SyncColumns();
  // The list's client coordinates (the header at the top) of a viewport point.
  QPoint Offset() const { return viewport()->mapTo(this, QPoint(0, 0)); }
  CellRects Rects(int row, int column) const;
  // LVM_HITTEST (sub false) and LVM_SUBITEMHITTEST at a client point.
  int HitTest(LVHITTESTINFO* info, bool sub) const;
  // The width LVSCW_AUTOSIZE(_USEHEADER) gives a column.
  int AutoWidth(int column, bool use_header);
  // Qt's selection and focus become the rows' states, with the notices.
  void Reconcile();

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The key goes to the window as WM_KEYDOWN, so a subclass sees it first;
  // Qt's own handling (moving the focus) runs only when the list's default
  // handling was reached and did not take the key.
  void keyPressEvent(QKeyEvent* event) override {
    auto window = OwnWindow(hwnd_, this);
    UINT key = VirtualKeyOf(event);
    // A key without a virtual key code cannot be sent as WM_KEYDOWN, so Qt gets it directly.
    if (!window || !key) {
      Deferred([&] { QTreeView::keyPressEvent(event); });
      return;
    }
    ListState* s = StateOf(*window);
    s->key_default = false;
    s->key_taken = false;
    SendMessageW(hwnd_, WM_KEYDOWN, key, 1);
    window = OwnWindow(hwnd_, this);
    if (window && s->key_default && !s->key_taken) Deferred([&] { QTreeView::keyPressEvent(event); });
  }
  // A press goes to the window first (WM_LBUTTONDOWN, WM_RBUTTONDOWN), whose
  // default handling toggles a check box or lets Qt select.
  void mousePressEvent(QMouseEvent* event) override {
    auto window = OwnWindow(hwnd_, this);
    const UINT message = event->button() == Qt::LeftButton    ? WM_LBUTTONDOWN
                         : event->button() == Qt::RightButton ? WM_RBUTTONDOWN
                                                              : 0;
    // Buttons other than left and right have no message here and go to Qt alone. A selection they
    // change is still reported, through selectionChanged.
    if (!window || !message) {
      QTreeView::mousePressEvent(event);
      return;
    }
    ListState* s = StateOf(*window);
    s->mouse_default = false;
    s->mouse_taken = false;
    skip_click_ = false;
    SendMessageW(hwnd_, message, MouseKeys(event), PointParam(event->position().toPoint() + Offset()));
    window = OwnWindow(hwnd_, this);
    if (!window) return;
    // Either someone in front of ListProc kept the press, or ListProc used it for a check box. In
    // both cases Qt must not see it, or it would change the selection as well.
    if (!s->mouse_default || s->mouse_taken) {
      event->accept();
      return;
    }
    Deferred([&] { QTreeView::mousePressEvent(event); });
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    Deferred([&] { QTreeView::mouseMoveEvent(event); });
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    Deferred([&] { QTreeView::mouseReleaseEvent(event); });
    if (!OwnWindow(hwnd_, this)) return;  // destroyed by whoever heard of the change
    // True for the release that ends a double click. The flag is used up here, and a new press
    // clears it too.
    if (skip_click_ || (event->button() != Qt::LeftButton && event->button() != Qt::RightButton)) {
      skip_click_ = false;
      return;
    }
    const QPoint at = event->position().toPoint() + Offset();
    LVHITTESTINFO hit{};
    hit.pt = POINT{at.x(), at.y()};
    // Hit testing is done after Qt and the parent have dealt with the change, so NM_CLICK names
    // what is under the pointer at the release.
    HitTest(&hit, true);
    NMITEMACTIVATE click{};
    click.hdr.code = event->button() == Qt::RightButton ? NM_RCLICK : NM_CLICK;
    click.iItem = hit.iItem;
    click.iSubItem = hit.iItem >= 0 ? hit.iSubItem : 0;
    click.ptAction = hit.pt;
    click.uKeyFlags = KeyFlags(event->modifiers());
    Notify(hwnd_, &click.hdr);
    // A click on the label of the item that had the focus edits it, once
    // the time for a double click has passed.
    auto window = OwnWindow(hwnd_, this);
    if (!window || event->button() != Qt::LeftButton) return;
    ListState* s = StateOf(*window);
    // Taken out of the state first and put back only if the release is on the same row's label in
    // the first column. Pressing on one item and letting go on another thus edits nothing.
    const int pending = s->edit_pending;
    s->edit_pending = -1;
    if (pending < 0 || pending != hit.iItem || !(hit.flags & LVHT_ONITEMLABEL) || hit.iSubItem != 0) return;
    s->edit_pending = pending;
    HWND hwnd = hwnd_;
    // The timer belongs to this widget, so it does not fire once the widget is gone. A double
    // click or another press changes edit_pending in the meantime, and the test inside then drops
    // the edit.
    QTimer::singleShot(QApplication::doubleClickInterval(), this, [this, hwnd, pending] {
      auto later = OwnWindow(hwnd, this);
      if (!later || StateOf(*later)->edit_pending != pending) return;
      StateOf(*later)->edit_pending = -1;
      SendMessageW(hwnd, LVM_EDITLABELW, static_cast<WPARAM>(pending), 0);
    });
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    // Disarms the edit that the first click of the pair may have armed.
    if (auto window = OwnWindow(hwnd_, this)) StateOf(*window)->edit_pending = -1;
    if (event->button() != Qt::LeftButton) return;
    skip_click_ = true;  // the release that ends a double click is no click
    SendMessageW(hwnd_, WM_LBUTTONDBLCLK, MouseKeys(event), PointParam(event->position().toPoint() + Offset()));
  }
  // Type-ahead finds the next item whose label starts with what was typed.
  void keyboardSearch(const QString& search) override {
    auto window = OwnWindow(hwnd_, this);
    if (!window || search.isEmpty() || Count(*window) == 0) return;
    // Letters typed within the input interval add up to one search; after a longer pause the next
    // letter starts anew.
    if (!typed_timer_.isValid() || typed_timer_.elapsed() > QApplication::keyboardInputInterval()) typed_.clear();
    const bool fresh = typed_.isEmpty();
    typed_ += search;
    typed_timer_.restart();
    const int focused = currentIndex().isValid() ? currentIndex().row() : -1;
    std::u16string text = FromQString(typed_);
    LVFINDINFOW find{};
    find.flags = LVFI_STRING | LVFI_PARTIAL | LVFI_WRAP;
    find.psz = text.c_str();
    // The search begins one row after start. With row 4 focused, a fresh letter looks from row 5
    // on and so moves ahead, while a further letter passes 3 and looks from row 4, so the current
    // row may keep matching.
    const int start = fresh ? focused : focused - 1;
    const int found = static_cast<int>(
        SendMessageW(hwnd_, LVM_FINDITEMW, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(&find)));
    // For owner data the number comes from the parent, so it is checked against the row count
    // before an index is built from it.
    if (found < 0 || !OwnWindow(hwnd_, this) || found >= model_.rowCount({})) return;
    QModelIndex index = model_.index(found, 0);
    Deferred([&] {
      selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    });
    scrollTo(index);
  }
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override {
    QTreeView::selectionChanged(selected, deselected);
    // Inside Deferred the change is left for its end; a change from elsewhere is reported at once.
    if (!deferring_) Reconcile();
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QTreeView::currentChanged(current, previous);
    if (!deferring_) Reconcile();
  }

 private:
  // Runs Qt's handling, then reports the focus and selection it changed
  // as one change per row, as Windows does.
  template <typename F>
  void Deferred(F&& qt) {
    // Only the outermost call reconciles. Qt may change focus and selection in separate steps, and
    // reporting each would tell the parent of states in between.
    const bool outer = !deferring_;
    deferring_ = true;
    qt();
    if (!outer) return;
    deferring_ = false;
    if (OwnWindow(hwnd_, this)) Reconcile();
  }
  HWND hwnd_;
  ListModel model_;
  ListDelegate delegate_;
  bool deferring_ = false;
  bool skip_click_ = false;
  QString typed_;
  QElapsedTimer typed_timer_;
};

void ListWidget::paintEvent(QPaintEvent* event) {
  auto window = OwnWindow(hwnd_, this);
  delegate_.paint_answer = 0;
  if (!window) return;
  ListState* s = StateOf(*window);
  // From here to the end of the paint GetCell remembers its answers, since Qt asks the model for
  // the same cell several times, by role, and the delegate asks again for the indent.
  s->cache.clear();
  s->caching = true;
  const int count = Count(*window);
  if (OwnerData(*window) && count > 0) {
    // The parent may load the rows this paint shows before they are asked.
    QModelIndex top = indexAt(QPoint(1, 1));
    QModelIndex bottom = indexAt(QPoint(1, viewport()->height() - 1));
    if (top.isValid()) {
      NMLVCACHEHINT hint{};
      hint.hdr.code = LVN_ODCACHEHINT;
      hint.iFrom = top.row();
      // When the rows end above the bottom edge there is no row at that point, and the hint runs
      // to the last one.
      hint.iTo = bottom.isValid() ? bottom.row() : count - 1;
      Notify(hwnd_, &hint.hdr);
    }
  }
  window = OwnWindow(hwnd_, this);
  // An owner-drawn list gets WM_DRAWITEM from the delegate instead of custom draw. The painter and
  // its DC end with this block, before QTreeView opens its own painter on the viewport.
  if (window && !(window->style & LVS_OWNERDRAWFIXED)) {
    QPainter painter(viewport());
    HDC dc = MakePainterDC(&painter, hwnd_);
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.hdr.code = NM_CUSTOMDRAW;
    draw.nmcd.dwDrawStage = CDDS_PREPAINT;
    draw.nmcd.hdc = dc;
    draw.nmcd.rc = RECT{0, 0, viewport()->width(), viewport()->height()};
    draw.clrText = draw.clrTextBk = CLR_DEFAULT;
    // Kept in the delegate, which looks in it for CDRF_NOTIFYITEMDRAW before asking about rows.
    delegate_.paint_answer = Notify(hwnd_, &draw.nmcd.hdr);
    ReleasePainterDC(dc);
  }
  if (window) QTreeView::paintEvent(event);
  if (window && (delegate_.paint_answer & CDRF_NOTIFYPOSTPAINT)) {
    QPainter painter(viewport());
    HDC dc = MakePainterDC(&painter, hwnd_);
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.hdr.code = NM_CUSTOMDRAW;
    draw.nmcd.dwDrawStage = CDDS_POSTPAINT;
    draw.nmcd.hdc = dc;
    draw.nmcd.rc = RECT{0, 0, viewport()->width(), viewport()->height()};
    Notify(hwnd_, &draw.nmcd.hdr);
    ReleasePainterDC(dc);
  }
  if ((window = OwnWindow(hwnd_, this))) {
    // Outside a paint the parent is asked afresh, so messages such as LVM_GETITEMW see its current
    // data.
    StateOf(*window)->caching = false;
    StateOf(*window)->cache.clear();
  }
}

CellRects ListWidget::Rects(int row, int column) const {
  CellRects rects;
  QModelIndex index = model_.index(row, column);
  QRect cell = visualRect(index);
  if (!index.isValid() || cell.isNull()) return rects;
  auto window = OwnWindow(hwnd_, this);
  if (!window) return rects;
  ListState* s = StateOf(*window);
  // The option is built as for painting, with the delegate's font and indent, so the style places
  // the parts where they are really drawn.
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = cell;
  delegate_.Prepare(&option, index);
  const QStyle* look = style();
  const QRect content = option.rect;  // after the indent
  QRect decoration, check;
  if (option.features & QStyleOptionViewItem::HasCheckIndicator)
    check = look->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
  if (option.features & QStyleOptionViewItem::HasDecoration)
    decoration = look->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, this);
  rects.cell = cell;
  if (!check.isNull()) rects.state = check;
  if (!decoration.isNull()) {
    int scx = 0, scy = 0;
    // Here the decoration is one picture made of two. If it starts at 4 and is 32 wide with state
    // images of 16, the state part covers 4 to 19 and the icon the 16 pixels from 20. Without
    // state bits the whole decoration is the icon.
    if (column == 0 && s->images[LVSIL_STATE] && ImageList_GetIconSize(s->images[LVSIL_STATE], &scx, &scy) &&
        (GetCell(hwnd_, *window, row, 0).state & LVIS_STATEIMAGEMASK)) {
      // The composed picture: the state image, then the item's image.
      rects.state = QRect(decoration.left(), decoration.top(), std::min(scx, decoration.width()), decoration.height());
      if (decoration.width() > scx)
        rects.icon = QRect(decoration.left() + scx, decoration.top(), decoration.width() - scx, decoration.height());
    } else {
      rects.icon = decoration;
    }
  }
  // In a report the label runs to the end of its column.
  int label_left = std::max({content.left(), rects.icon.isNull() ? 0 : rects.icon.right() + 1,
                             rects.state.isNull() ? 0 : rects.state.right() + 1});
  rects.label = QRect(QPoint(label_left, cell.top()), QPoint(cell.right(), cell.bottom()));
  if (rects.icon.isNull()) rects.icon = QRect(label_left, cell.top(), 0, cell.height());
  // Everything up to here is in viewport coordinates; the shift adds the header's height and any
  // frame, as the messages expect.
  const QPoint offset = Offset();
  rects.cell.translate(offset);
  rects.label.translate(offset);
  rects.icon.translate(offset);
  if (!rects.state.isNull()) rects.state.translate(offset);
  return rects;
}

int ListWidget::AutoWidth(int column, bool use_header) {
  // Qt answers -1 when it cannot measure, hence the floor of 0.
  int width = std::max(sizeHintForColumn(column), 0);
  if (!use_header) return width;
  if (auto* head = dynamic_cast<HeaderWidget*>(header())) width = std::max(width, head->ContentWidth(column));
  // The last column also takes what is left of the list's width.
  const int columns = model_.columnCount(QModelIndex());
  // Last means last on screen, after any dragging. With a viewport 400 wide and 250 taken by the
  // other visible columns, this one gets at least 150.
  if (header()->logicalIndex(columns - 1) == column) {
    int others = 0;
    for (int c = 0; c < columns; ++c)
      if (c != column && !header()->isSectionHidden(c)) others += header()->sectionSize(c);
    width = std::max(width, viewport()->width() - others);
  }
  return width;
}

int ListWidget::HitTest(LVHITTESTINFO* info, bool sub) const {
  info->flags = 0;
  info->iItem = -1;
  info->iSubItem = 0;
  const QPoint at(info->pt.x, info->pt.y);
  // Outside the list the flags add up, so a point beyond the upper left corner is both above and
  // to the left. These answers name no item.
  if (at.x() < 0) info->flags |= LVHT_TOLEFT;
  if (at.x() >= width()) info->flags |= LVHT_TORIGHT;
  if (at.y() < 0) info->flags |= LVHT_ABOVE;
  if (at.y() >= height()) info->flags |= LVHT_BELOW;
  if (info->flags) return -1;
  // A point on the header gives a negative y here and ends as nowhere, not as the first row.
  const QPoint inside = at - Offset();
  QModelIndex index = inside.y() >= 0 && inside.x() >= 0 ? indexAt(inside) : QModelIndex();
  if (!index.isValid()) {
    info->flags = LVHT_NOWHERE;
    return -1;
  }
  auto window = OwnWindow(hwnd_, this);
  const int column = sub ? index.column() : 0;
  if (!sub && index.column() != 0) {
    // Beyond the first column only a full-row list has its item there.
    if (!window || !(StateOf(*window)->ex_style & LVS_EX_FULLROWSELECT)) {
      info->flags = LVHT_NOWHERE;
      return -1;
    }
    info->flags = LVHT_ONITEMLABEL;
    info->iItem = index.row();
    return index.row();
  }
  // Only now are the parts worked out; for a plain hit test this is the first column, where the
  // point was found to be.
  CellRects rects = Rects(index.row(), column);
  // The state part wins over the icon, and an icon of zero width cannot be hit. What is left of
  // the cell counts as label, also the empty space after the text.
  if (!rects.state.isNull() && rects.state.contains(at) && column == 0) info->flags = LVHT_ONITEMSTATEICON;
  else if (rects.icon.width() > 0 && rects.icon.contains(at)) info->flags = LVHT_ONITEMICON;
  else info->flags = LVHT_ONITEMLABEL;
  info->iItem = index.row();
  info->iSubItem = sub ? column : 0;
  return index.row();
}

void ListWidget::Reconcile() {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  ListState* s = StateOf(*window);
  if (s->syncing) return;
  const int count = Count(*window);
  const int current = currentIndex().isValid() ? currentIndex().row() : -1;
  // One mark per row, filled from Qt's ranges and clipped to the row count, so the loop below
  // needs no search in the selection.
  std::vector<char> selected(static_cast<std::size_t>(count), 0);
  for (const QItemSelectionRange& range : selectionModel()->selection())
    for (int row = std::max(range.top(), 0); row <= range.bottom() && row < count; ++row) selected[row] = 1;
  constexpr UINT kMask = LVIS_SELECTED | LVIS_FOCUSED;
  struct Change {
    int row;
    UINT wanted;
  };
  std::vector<Change> losing, gaining;
  for (int row = 0; row < count; ++row) {
    const UINT state = StateRef(*window, row);
    // Only selection and focus come from Qt; the check box and overlay bits are carried over
    // untouched.
    const UINT wanted = (state & ~kMask) | (selected[row] ? LVIS_SELECTED : 0u) | (row == current ? LVIS_FOCUSED : 0u);
    if (wanted == state) continue;
    ((wanted & ~state & kMask) ? gaining : losing).push_back({row, wanted});
  }
  if (losing.empty() && gaining.empty()) return;
  const HWND hwnd = hwnd_;
  auto apply = [&](std::vector<Change>& changes) {
    for (std::size_t i = 0; i < changes.size();) {
      window = GetWindow(hwnd);
      if (!window) return;
      // The parent may have changed the rows while it was told.
      if (changes[i].row >= Count(*window)) {
        ++i;
        continue;
      }
      // Owner data hears of a run of rows whose selection alone changes at once.
      std::size_t end = i + 1;
      if (OwnerData(*window)) {
        // A run is taken together when the rows follow one another and selection is the one bit
        // that differs. Deselecting rows 3 to 9 becomes a single LVN_ODSTATECHANGED from 3 to 9; a
        // row that also changes focus breaks the run and is told by itself.
        const UINT diff = changes[i].wanted ^ StateRef(*window, changes[i].row);
        while (end < changes.size() && changes[end].row == changes[end - 1].row + 1 && changes[end].row < Count(*window) &&
               (changes[end].wanted ^ StateRef(*window, changes[end].row)) == diff && diff == LVIS_SELECTED)
          ++end;
      }
      if (end - i > 1) {
        const UINT old_state = StateRef(*window, changes[i].row) & LVIS_SELECTED;
        // The states are stored before the notice, so a handler that asks finds the new ones. This
        // way has no LVN_ITEMCHANGING and thus no refusal.
        for (std::size_t k = i; k < end; ++k) StateRef(*window, changes[k].row) = changes[k].wanted;
        NMLVODSTATECHANGE range{};
        range.hdr.code = LVN_ODSTATECHANGED;
        range.iFrom = changes[i].row;
        range.iTo = changes[end - 1].row;
        range.uOldState = old_state;
        range.uNewState = old_state ^ LVIS_SELECTED;
        Notify(hwnd, &range.hdr);
      } else {
        // No refresh per row: SyncSelection below brings the view up to date once for all changes.
        ChangeState(hwnd, *window, changes[i].row, changes[i].wanted, kMask, false);
      }
      i = end;
    }
  };
  // Rows that let go are told before rows that take over, so a parent that follows the selection
  // does not see the old and the new item selected together on a plain move.
  apply(losing);
  apply(gaining);
  if (GetWindow(hwnd)) SyncSelection();  // a refused change shows the state that stays
}

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto window = OwnWindow(hwnd_, view_);
  auto* view = window ? dynamic_cast<QTreeView*>(window->widget.data()) : nullptr;
  if (!window || !view || index.row() >= Count(*window)) return;
  ListState* s = StateOf(*window);
  const int row = index.row();
  const int last_column = view->model()->columnCount({}) - 1;
  UINT state = StateRef(*window, row);
  LPARAM param = OwnerData(*window) ? 0 : s->items[row].param;
  // The row's rectangle spans from the first to the last column by logical index.
  QRect first = view->visualRect(view->model()->index(row, 0));
  QRect last = view->visualRect(view->model()->index(row, last_column));
  RECT row_rect{first.left(), first.top(), last.right() + 1, last.bottom() + 1};
  if (window->style & LVS_OWNERDRAWFIXED) {
    // The parent draws the whole row in one go, so the first column's cell triggers it and the
    // others add nothing.
    if (index.column() != 0) return;
    HDC dc = MakePainterDC(painter, hwnd_);
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_LISTVIEW;
    item.CtlID = static_cast<UINT>(window->id);
    item.itemID = static_cast<UINT>(row);
    item.itemAction = ODA_DRAWENTIRE;
    if (state & LVIS_SELECTED) item.itemState |= ODS_SELECTED;
    if ((state & LVIS_FOCUSED) && view->hasFocus()) item.itemState |= ODS_FOCUS;
    if (!view->isEnabled()) item.itemState |= ODS_DISABLED;
    item.hwndItem = hwnd_;
    item.hDC = dc;
    item.rcItem = row_rect;
    item.itemData = static_cast<std::uintptr_t>(param);
    if (HWND parent = ::win::GetParent(hwnd_))
      SendMessageW(parent, WM_DRAWITEM, static_cast<WPARAM>(window->id), reinterpret_cast<LPARAM>(&item));
    ReleasePainterDC(dc);
    return;
  }
  HDC dc = MakePainterDC(painter, hwnd_);
  // Text colour, background and item state go in and come out: whatever the handler writes into
  // the structure replaces the caller's values.
  auto ask = [&](DWORD stage, int sub_item, const RECT& rect, COLORREF* text, COLORREF* back, UINT* item_state) {
    NMLVCUSTOMDRAW draw{};
    draw.nmcd.hdr.code = NM_CUSTOMDRAW;
    draw.nmcd.dwDrawStage = stage;
    draw.nmcd.hdc = dc;
    draw.nmcd.rc = rect;
    draw.nmcd.dwItemSpec = static_cast<std::uintptr_t>(row);
    draw.nmcd.uItemState = *item_state;
    draw.nmcd.lItemlParam = param;
    draw.clrText = *text;
    draw.clrTextBk = *back;
    draw.iSubItem = sub_item;
    LRESULT answer = Notify(hwnd_, &draw.nmcd.hdr);
    *text = draw.clrText;
    *back = draw.clrTextBk;
    *item_state = draw.nmcd.uItemState;
    return answer;
  };
  // The first column starts a row. The second test catches paints in which that cell is not drawn,
  // for instance when it is scrolled out of sight.
  if (index.column() == 0 || row != row_) {
    row_ = row;
    row_answer_ = 0;
    row_text_ = row_back_ = CLR_DEFAULT;
    row_state_ = ((state & LVIS_SELECTED) ? CDIS_SELECTED : 0) | (((state & LVIS_FOCUSED) && view->hasFocus()) ? CDIS_FOCUS : 0);
    row_font_ = 0;
    if (paint_answer & CDRF_NOTIFYITEMDRAW) {
      row_answer_ = ask(CDDS_ITEMPREPAINT, 0, row_rect, &row_text_, &row_back_, &row_state_);
      // The font was selected into the DC by the handler, so it is fetched from there while the DC
      // is still open.
      if (row_answer_ & CDRF_NEWFONT) row_font_ = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
    }
  }
  // Copies, so colours a sub-item chooses start from the row's and do not carry over to the next
  // cell.
  COLORREF text = row_text_, back = row_back_;
  UINT item_state = row_state_;
  LRESULT answer = row_answer_;
  if ((row_answer_ & CDRF_NOTIFYSUBITEMDRAW) && !(row_answer_ & CDRF_SKIPDEFAULT)) {
    RECT cell{option.rect.left(), option.rect.top(), option.rect.right() + 1, option.rect.bottom() + 1};
    LRESULT sub = ask(CDDS_ITEMPREPAINT | CDDS_SUBITEM, index.column(), cell, &text, &back, &item_state);
    // The sub-item's answer decides on default drawing for this cell and may add a new font; the
    // rest of the row's answer stays.
    answer = (answer & ~CDRF_SKIPDEFAULT) | (sub & (CDRF_SKIPDEFAULT | CDRF_NEWFONT));
    if (sub & CDRF_NEWFONT) row_font_ = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
  }
  if (!(answer & CDRF_SKIPDEFAULT)) {
    QStyleOptionViewItem look = option;
    // The parent may take the selection look away, or give its colours.
    if (!(item_state & CDIS_SELECTED)) look.state &= ~QStyle::State_Selected;
    if (text != CLR_DEFAULT) {
      look.palette.setColor(QPalette::Text, ToQColor(text));
      look.palette.setColor(QPalette::HighlightedText, ToQColor(text));
    }
    // The background is filled here and also set as highlight colour, so a cell that keeps its
    // selected look shows the parent's colour too.
    if (back != CLR_DEFAULT) {
      painter->fillRect(option.rect, ToQColor(back));
      look.palette.setColor(QPalette::Highlight, ToQColor(back));
    }
    // Handed to initStyleOption, which the paint call below reaches and which would otherwise
    // start from the model's colours again.
    text_ = text;
    has_font_ = false;
    if (row_font_)
      if (auto font = GdiObjectFromHandle(row_font_); font && font->type == OBJ_FONT) {
        font_ = FontFromLogFont(font->font);
        has_font_ = true;
      }
    QStyledItemDelegate::paint(painter, look, index);
    text_ = CLR_DEFAULT;
    has_font_ = false;
  }
  // Comes with the last column by logical index, once that cell has been drawn. It is sent even if
  // the parent skipped default drawing.
  if ((row_answer_ & CDRF_NOTIFYPOSTPAINT) && index.column() == last_column)
    ask(CDDS_ITEMPOSTPAINT, 0, row_rect, &text, &back, &item_state);
  ReleasePainterDC(dc);
}
// Makes Qt show the selection and focus the rows have. Syncing stays on throughout, so the signals
// this causes do not come back as user changes.
void ListWidget::SyncSelection() {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  ListState* s = StateOf(*window);
  s->syncing = true;
  QItemSelection selection;
  const int count = Count(*window);
  const int last_column = model_.columnCount({}) - 1;
  int focused = -1;
  for (int row = 0; row < count; ++row) {
    const UINT state = StateRef(*window, row);
    if (state & LVIS_FOCUSED) focused = row;
    if (!(state & LVIS_SELECTED)) continue;
    // Selected rows 2, 3 and 4 become one range and the loop goes on after 4. The focus is looked
    // for inside the run as well, since the outer loop skips those rows.
    int end = row;  // one range for a run of selected rows
    while (end + 1 < count && (StateRef(*window, end + 1) & LVIS_SELECTED)) {
      ++end;
      if (StateRef(*window, end) & LVIS_FOCUSED) focused = end;
    }
    selection.select(model_.index(row, 0), model_.index(end, last_column));
    row = end;
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  // NoUpdate moves the focus without touching the selection just made. If no row has the focus,
  // Qt's current row is left where it is.
  if (focused >= 0) selectionModel()->setCurrentIndex(model_.index(focused, 0), QItemSelectionModel::NoUpdate);
  viewport()->update();
  s->syncing = false;
}

// Copies widths and order from the state to the header view. header_syncing stays on, so Resized
// and KeepOrder do not treat this as the user's doing.
void ListWidget::SyncColumns() {
  auto window = OwnWindow(hwnd_, this);
  if (!window) return;
  ListState* s = StateOf(*window);
  s->header_syncing = true;
  const int columns = static_cast<int>(s->columns.size());
  for (int i = 0; i < columns; ++i) setColumnWidth(i, s->columns[i].width);
  // Places are filled from the left, and a move brings a section from further right, so places
  // already filled stay put. For the order 2, 0, 1, section 2 moves to the front and the other two
  // are then in place.
  if (static_cast<int>(s->order.size()) == columns && header()->count() == columns)
    for (int visual = 0; visual < columns; ++visual)
      header()->moveSection(header()->visualIndex(s->order[visual]), visual);
  header()->viewport()->update();
  s->header_syncing = false;
}

ListWidget* WidgetFor(Window& window) { return dynamic_cast<ListWidget*>(window.widget.data()); }

// Brings the view in line with the state. With structure the model is reset, after columns or row
// order changed; without it the rows are just marked as changed and the view keeps its layout.
void Refresh(Window& window, bool structure) {
  if (ListWidget* list = WidgetFor(window)) {
    ListState* s = StateOf(window);
    s->syncing = true;
    if (structure) {
      // A reset makes the header set up its sections anew; under this flag that is not told as
      // resizing or dragging, and the remembered order survives for SyncColumns.
      s->header_syncing = true;
      list->model().Reset();
      s->header_syncing = false;
      list->SyncColumns();
    } else {
      list->model().Changed();
    }
    s->syncing = false;
    list->SyncSelection();
  }
}

// The one way for a single row's state to change with notices. True means the row has the wanted
// state, also when nothing had to change; false means a bad row, a refusal, or a row or list that
// went away while the parent was told.
bool ChangeState(HWND hwnd, Window& window, int row, UINT state, UINT mask, bool refresh) {
  if (row < 0 || row >= Count(window)) return false;
  const UINT current = RowState(hwnd, window, row);
  // Bits outside the mask stay. With current 0x1002, state 0x2000 and mask 0xF000 the result is
  // 0x2002: checked, and still selected.
  const UINT wanted = (current & ~mask) | (state & mask);
  if (wanted == current) return true;
  const LPARAM param = ParamOf(window, row);
  if (NotifyItem(hwnd, LVN_ITEMCHANGING, row, current, wanted, LVIF_STATE, param)) {
    if (refresh) Refresh(window, false);  // the widget shows the state that stays
    return false;
  }
  auto again = GetWindow(hwnd);
  if (!again || row >= Count(*again)) return false;
  // Single selection and one focused row: the others let go first.
  if ((wanted & LVIS_SELECTED) && !(current & LVIS_SELECTED) && (again->style & LVS_SINGLESEL)) {
    for (int other = 0; other < Count(*again); ++other)
      if (other != row && (StateRef(*again, other) & LVIS_SELECTED)) ChangeState(hwnd, *again, other, 0, LVIS_SELECTED, false);
  }
  // Focus moves without notices for the rows that lose it; their bit is just cleared, which keeps
  // one focused row at most.
  if ((wanted & LVIS_FOCUSED) && !(current & LVIS_FOCUSED)) {
    for (int other = 0; other < Count(*again); ++other)
      if (other != row && (StateRef(*again, other) & LVIS_FOCUSED)) StateRef(*again, other) &= ~LVIS_FOCUSED;
  }
  // The notices for the other rows have run the parent's code once more, so the row must be shown
  // to exist again.
  if (row >= Count(*again)) return false;
  // Written before LVN_ITEMCHANGED, so a handler that reads the row finds the new state.
  StateRef(*again, row) = wanted;
  NotifyItem(hwnd, LVN_ITEMCHANGED, row, current, wanted, LVIF_STATE, param);
  if (refresh)
    if (auto after = GetWindow(hwnd)) Refresh(*after, false);
  return true;
}

int GetNextFocused(Window& window) {
  for (int row = 0; row < Count(window); ++row)
    if (StateRef(window, row) & LVIS_FOCUSED) return row;
  return -1;
}

// The capacity counts the terminator: "hello" into 4 units gives "hel" and a zero. Without room
// for even the terminator nothing is written.
void CopyText(const std::u16string& text, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return;
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

// Toggles the check box of a row, as a click on it or the space bar does.
void ToggleCheck(HWND hwnd, Window& window, int row) {
  // Index 2 becomes 1; index 1 and a row without a state image become 2.
  const UINT image = (RowState(hwnd, window, row) & LVIS_STATEIMAGEMASK) >> 12;
  ChangeState(hwnd, window, row, INDEXTOSTATEIMAGEMASK(image == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
}

bool SameText(const std::u16string& a, const std::u16string& b, bool prefix) {
  QString left = ToQString(a), right = ToQString(b);
  return prefix ? left.startsWith(right, Qt::CaseInsensitive) : left.compare(right, Qt::CaseInsensitive) == 0;
}

// LVM_FINDITEMW over the list's own items (owner data asks the parent).
int FindItem(HWND hwnd, Window& window, int start, const LVFINDINFOW* find) {
  const int count = Count(window);
  if (!find || count == 0) return -1;
  if (OwnerData(window)) {
    NMLVFINDITEMW ask{};
    ask.hdr.code = LVN_ODFINDITEMW;
    // The parent gets the first row to look at, not the row before it. With 10 rows, a start of 9
    // turns into 0.
    ask.iStart = start + 1 >= count ? 0 : start + 1;
    ask.lvfi = *find;
    return static_cast<int>(Notify(hwnd, &ask.hdr));
  }
  // LVFI_SUBSTRING is handled like LVFI_PARTIAL: the label must begin with the text, compared
  // without regard to case.
  const bool by_text = (find->flags & (LVFI_STRING | LVFI_PARTIAL | LVFI_SUBSTRING)) && find->psz;
  const bool prefix = (find->flags & (LVFI_PARTIAL | LVFI_SUBSTRING)) != 0;
  const std::u16string wanted = by_text ? std::u16string(find->psz) : std::u16string();
  auto matches = [&](int row) {
    // A search by parameter takes precedence over text given along with it.
    if (find->flags & LVFI_PARAM) return StateOf(window)->items[row].param == find->lParam;
    if (by_text) return SameText(CellText(hwnd, window, row, 0), wanted, prefix);
    return false;
  };
  const int first = std::max(start + 1, 0);
  for (int row = first; row < count; ++row)
    if (matches(row)) return row;
  // The second pass covers the rows the first left out, the start row last of all: with start 4 it
  // goes over 0 to 4.
  if (find->flags & LVFI_WRAP)
    for (int row = 0; row < std::min(first, count); ++row)
      if (matches(row)) return row;
  return -1;
}

// LVM_SORTITEMS (by lParams) and LVM_SORTITEMSEX (by indexes). The items
// stay where they are while the comparisons run, so an index names the
// same item throughout; the rows move once at the end.
BOOL SortItems(HWND hwnd, Window& window, PFNLVCOMPARE compare, LPARAM data, bool by_index) {
  if (!compare || OwnerData(window)) return FALSE;
  ListState* s = StateOf(window);
  std::vector<int> order(s->items.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<LPARAM> params;
  // Copied out beforehand, so comparing by parameter does not reach into the items while the
  // caller's function runs.
  for (const ListItem& item : s->items) params.push_back(item.param);
  // Rows the function calls equal keep their order, so sorting by one column and then another
  // leaves the first as a tie-breaker.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return by_index ? compare(a, b, data) < 0 : compare(params[a], params[b], data) < 0;
  });
  auto again = GetWindow(hwnd);
  // The comparison is the caller's code. If the list is gone or its count differs afterwards, the
  // order no longer fits and the items are left as they are.
  if (!again || StateOf(*again)->items.size() != order.size()) return FALSE;
  std::vector<ListItem> sorted;
  sorted.reserve(order.size());
  for (int from : order) sorted.push_back(std::move(StateOf(*again)->items[from]));
  StateOf(*again)->items = std::move(sorted);
  // State and parameter moved along with their items, so after the reset selection and focus are
  // on the same items at their new rows.
  Refresh(*again, true);
  return TRUE;
}

// ---- Label editing ---------------------------------------------------------------------

void EndEdit(HWND hwnd, bool commit);

// Enter ends the edit and keeps the text, Escape drops it, and so does
// leaving the edit for another window (it keeps the text).
class EditKeys : public QObject {
 public:
  // The edit's widget is passed as parent and owns the filter, so both go together.
  EditKeys(HWND list, QObject* parent) : QObject(parent), list_(list) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the edit, inside the list's widget.
    if (!OwnWindow(list_, this)) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) {
        EndEdit(list_, key->key() != Qt::Key_Escape);
        // The key counts as used; the edit does not get it, nor does Enter travel on to a dialog's
        // default button.
        return true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      HWND list = list_;
      HWND edit = HwndFromWidget(watched);
      // Looked at again once the event is done: the focus may be back by then, or EndEdit may have
      // run and cleared or replaced the edit, and in either case nothing is left to do.
      QTimer::singleShot(0, this, [this, list, edit] {
        auto window = OwnWindow(list, this);
        if (!window || !edit || StateOf(*window)->edit != edit) return;
        QWidget* widget = WidgetOf(edit);
        if (widget && !widget->hasFocus()) EndEdit(list, true);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  HWND list_;
};

// Opens an edit window over the first column's label and returns its handle, or 0 if the row is
// gone or the parent refuses. Nearly each step can run the parent's code, so window and row are
// checked over and over.
HWND BeginEdit(HWND hwnd, int row) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  // One edit at a time: an open one is finished first and offers its text to the parent.
  if (StateOf(*window)->edit) EndEdit(hwnd, true);
  if (!(window = GetWindow(hwnd)) || row < 0 || row >= Count(*window)) return 0;
  ChangeState(hwnd, *window, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  if (!(window = GetWindow(hwnd)) || row >= Count(*window)) return 0;
  ListWidget* list = WidgetFor(*window);
  // The row must be on screen before Rects can place the edit over it.
  if (list) list->scrollTo(list->model().index(row, 0));
  std::u16string text = CellText(hwnd, *window, row, 0);
  std::u16string buffer = text;
  buffer.resize(std::max<std::size_t>(text.size() + 1, kTextMax), u'\0');
  NMLVDISPINFOW begin{};
  begin.hdr.code = LVN_BEGINLABELEDITW;
  begin.item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_STATE;
  begin.item.iItem = row;
  begin.item.state = StateRef(*window, row);
  begin.item.stateMask = 0xFFFFFFFFu;
  begin.item.pszText = buffer.data();
  begin.item.cchTextMax = static_cast<int>(buffer.size());
  begin.item.lParam = ParamOf(*window, row);
  if (Notify(hwnd, &begin.hdr)) return 0;  // the parent refuses
  if (!(window = GetWindow(hwnd)) || row >= Count(*window) || !(list = WidgetFor(*window))) return 0;
  CellRects rects = list->Rects(row, 0);
  // If the label has no room left, the edit takes the whole cell; a width under 40 is raised to 40
  // below.
  QRect place = rects.label.isValid() ? rects.label : rects.cell;
  HWND edit = CreateWindowExW(0, WC_EDIT, text.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL,
                              place.left(), place.top(), std::max(place.width(), 40), place.height() + 2, hwnd, 0,
                              window->instance, nullptr);
  if (!edit || !(window = GetWindow(hwnd))) return 0;
  ListState* s = StateOf(*window);
  s->edit = edit;
  s->edit_row = row;
  if (window->font) SendMessageW(edit, WM_SETFONT, static_cast<WPARAM>(window->font), 0);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  if (QWidget* widget = WidgetOf(edit)) {
    widget->raise();
    widget->installEventFilter(new EditKeys(hwnd, widget));
  }
  SetFocus(edit);
  return edit;
}

// Closes the edit and asks the parent with LVN_ENDLABELEDITW whether to keep the text. Does
// nothing when no edit is open, so callers need not check.
void EndEdit(HWND hwnd, bool commit) {
  auto window = GetWindow(hwnd);
  if (!window) return;
  ListState* s = StateOf(*window);
  const HWND edit = s->edit;
  const int row = s->edit_row;
  if (!edit) return;
  s->edit = 0;  // before anything is sent, so a focus change cannot end it twice
  s->edit_row = -1;
  std::u16string text;
  if (IsWindow(edit)) {
    const int length = GetWindowTextLengthW(edit);
    // GetWindowTextW writes a terminator too, so there is room for one more unit, cut off again
    // afterwards.
    text.resize(static_cast<std::size_t>(length) + 1);
    GetWindowTextW(edit, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
  }
  // Noted before the notice and the destruction below, either of which can move the focus.
  const bool had_focus = GetFocus() == edit;
  if (row >= 0 && row < Count(*window)) {
    std::u16string buffer = text;
    buffer.push_back(u'\0');
    NMLVDISPINFOW end{};
    end.hdr.code = LVN_ENDLABELEDITW;
    end.item.mask = LVIF_TEXT | LVIF_PARAM;
    end.item.iItem = row;
    end.item.pszText = commit ? buffer.data() : nullptr;  // null: cancelled
    end.item.cchTextMax = commit ? static_cast<int>(buffer.size()) : 0;
    end.item.lParam = ParamOf(*window, row);
    const LRESULT keep = Notify(hwnd, &end.hdr);
    window = GetWindow(hwnd);
    // The text is kept only if the edit was not cancelled, the parent answered nonzero and the row
    // still exists. For owner data the list has no place for it, so the parent must have taken it
    // from the notice.
    if (commit && keep && window && row < Count(*window) && !OwnerData(*window)) {
      ListItem& item = StateOf(*window)->items[row];
      if (!item.callback.empty() && item.callback[0]) {
        // The parent keeps the text of a callback item.
        NMLVDISPINFOW set{};
        set.hdr.code = LVN_SETDISPINFOW;
        set.item.mask = LVIF_TEXT;
        set.item.iItem = row;
        set.item.pszText = buffer.data();
        set.item.cchTextMax = static_cast<int>(buffer.size());
        set.item.lParam = item.param;
        Notify(hwnd, &set.hdr);
      } else {
        SetCellText(item, 0, text.c_str());
      }
      if ((window = GetWindow(hwnd))) Refresh(*window, false);
    }
  }
  if (IsWindow(edit)) DestroyWindow(edit);
  // The list takes the focus back only if the edit had it; someone who clicked into another window
  // stays there.
  if (had_focus && IsWindow(hwnd)) SetFocus(hwnd);
}

// ---- Columns and the header ------------------------------------------------------------

int InsertColumn(Window& window, int index, const ListColumn& entry) {
  ListState* s = StateOf(window);
  if (index < 0) return -1;
  // An index past the end appends: 9 in a list of three columns gives 3, which is also the answer.
  int at = std::min(index, static_cast<int>(s->columns.size()));
  s->columns.insert(s->columns.begin() + at, entry);
  s->order.clear();
  for (auto& item : s->items) {
    // Rows already long enough shift their texts to stay under their columns. Shorter rows need
    // nothing, as a missing text reads as empty. The callback marks must shift in the same way.
    if (static_cast<int>(item.texts.size()) > at) item.texts.insert(item.texts.begin() + at, u"");
    if (static_cast<int>(item.callback.size()) > at) item.callback.insert(item.callback.begin() + at, false);
  }
  Refresh(window, true);
  return at;
}

BOOL DeleteColumn(Window& window, int index) {
  ListState* s = StateOf(window);
  if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
  s->columns.erase(s->columns.begin() + index);
  s->order.clear();
  for (auto& item : s->items) {
    if (static_cast<int>(item.texts.size()) > index) item.texts.erase(item.texts.begin() + index);
    if (static_cast<int>(item.callback.size()) > index) item.callback.erase(item.callback.begin() + index);
  }
  Refresh(window, true);
  return TRUE;
}

// Takes the order only if it names each column exactly once, since SyncColumns looks the entries
// up without checking them.
BOOL SetOrder(Window& window, int count, const int* order) {
  ListState* s = StateOf(window);
  ListWidget* list = WidgetFor(window);
  if (!order || count != static_cast<int>(s->columns.size()) || !list) return FALSE;
  // Sorted, a valid order reads 0, 1, 2 and so on: 2, 0, 1 passes, 0, 0, 1 fails at the second
  // entry.
  std::vector<int> check(order, order + count);
  std::sort(check.begin(), check.end());
  for (int i = 0; i < count; ++i)
    if (check[i] != i) return FALSE;
  s->order.assign(order, order + count);
  list->SyncColumns();
  return TRUE;
}

BOOL GetOrder(Window& window, int count, int* order) {
  ListState* s = StateOf(window);
  ListWidget* list = WidgetFor(window);
  if (!order || count != static_cast<int>(s->columns.size())) return FALSE;
  // The header view is the authority on what is shown; without a widget the columns count as being
  // in logical order.
  for (int visual = 0; visual < count; ++visual) order[visual] = list ? list->header()->logicalIndex(visual) : visual;
  return TRUE;
}

QWidget* MakeList(Window& window, QWidget* parent) {
  auto* list = new ListWidget(window.hwnd, parent);
  // These window styles are read here, when the widget is made.
  list->setSelectionMode((window.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                        : QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setHeaderHidden((window.style & LVS_NOCOLUMNHEADER) != 0);
  list->header()->setSectionsClickable((window.style & LVS_NOSORTHEADER) == 0);
  return list;
}

bool InDialog(HWND hwnd) {
  // Looks through the whole chain of parents, so a list inside a panel of a dialog counts as well.
  // The name is the window class of Windows' dialogs.
  for (HWND at = TreeParent(hwnd); at; at = TreeParent(at)) {
    auto window = GetWindow(at);
    if (window && window->window_class && window->window_class->name == u"#32770") return true;
  }
  return false;
}

// Turns Qt's last pixel inside into Windows' first pixel outside, as width and height are right -
// left and bottom - top there.
RECT ToRect(const QRect& r) { return RECT{r.left(), r.top(), r.right() + 1, r.bottom() + 1}; }

// LVM_GETITEMRECT and LVM_GETSUBITEMRECT in client coordinates.
BOOL ItemRect(Window& window, int row, int column, int code, RECT* out) {
  ListState* s = StateOf(window);
  ListWidget* list = WidgetFor(window);
  if (!out || !list || row < 0 || row >= Count(window) || column < 0 ||
      column >= std::max<int>(1, static_cast<int>(s->columns.size())))
    return FALSE;
  CellRects rects = list->Rects(row, column);
  if (rects.cell.isNull()) return FALSE;
  QRect bounds = rects.cell;
  const int columns = std::max<int>(1, static_cast<int>(s->columns.size()));
  // Joins the row's cells whatever their order on screen, so bounds is right after columns were
  // dragged too.
  for (int c = 0; c < columns; ++c) bounds = bounds.united(list->Rects(row, c).cell);
  switch (code) {
    case LVIR_BOUNDS:
      // The first column's bounds are the whole row's.
      *out = ToRect(column == 0 ? bounds : rects.cell);
      return TRUE;
    case LVIR_ICON:
      *out = ToRect(rects.icon);
      if (rects.icon.width() == 0) out->right = out->left;
      return TRUE;
    case LVIR_LABEL:
      *out = ToRect(rects.label);
      return TRUE;
    case LVIR_SELECTBOUNDS: {
      if (column == 0 && (s->ex_style & LVS_EX_FULLROWSELECT)) {
        *out = ToRect(bounds);
        return TRUE;
      }
      QRect select = rects.label;
      if (rects.icon.width() > 0) select = select.united(rects.icon);
      *out = ToRect(select);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Handles the list's messages; those it does not know go to DefWindowProcW. The state pointer and
// count are fetched once at the top, so a case that sends a notice and goes on to change rows has
// to fetch the window again first.
LRESULT ListProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  ListState* s = StateOf(*window);
  const int count = Count(*window);
  // Many messages carry an index or -1 in wparam; the narrowing to a signed 32-bit value brings
  // the -1 back.
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  switch (message) {
    case LVM_INSERTCOLUMNW: {
      auto* column = reinterpret_cast<const LVCOLUMNW*>(lparam);
      if (!column || index < 0) return -1;
      ListColumn entry;
      if ((column->mask & LVCF_TEXT) && column->pszText) entry.text = column->pszText;
      if (column->mask & LVCF_WIDTH) entry.width = column->cx;
      if (column->mask & LVCF_FMT) entry.format = column->fmt;
      return InsertColumn(*window, index, entry);
    }
    case LVM_SETCOLUMNW: {
      auto* column = reinterpret_cast<const LVCOLUMNW*>(lparam);
      if (!column || index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      ListColumn& entry = s->columns[index];
      if ((column->mask & LVCF_TEXT) && column->pszText) entry.text = column->pszText;
      if (column->mask & LVCF_WIDTH) entry.width = column->cx;
      if (column->mask & LVCF_FMT) entry.format = column->fmt;
      if (ListWidget* list = WidgetFor(*window)) {
        list->SyncColumns();
        // SyncColumns covers widths and order; this makes the header read the text and alignment
        // again.
        list->model().headerDataChanged(Qt::Horizontal, index, index);
      }
      return TRUE;
    }
    case LVM_GETCOLUMNW: {
      auto* column = reinterpret_cast<LVCOLUMNW*>(lparam);
      if (!column || index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      if (column->mask & LVCF_WIDTH) column->cx = s->columns[index].width;
      if (column->mask & LVCF_FMT) column->fmt = s->columns[index].format;
      if (column->mask & LVCF_TEXT) CopyText(s->columns[index].text, column->pszText, column->cchTextMax);
      if (column->mask & LVCF_SUBITEM) column->iSubItem = index;
      return TRUE;
    }
    case LVM_DELETECOLUMN:
      return DeleteColumn(*window, index);
    case LVM_GETCOLUMNWIDTH:
      return index >= 0 && index < static_cast<int>(s->columns.size()) ? s->columns[index].width : 0;
    case LVM_SETCOLUMNWIDTH: {
      if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      // The width is the signed low word, so the two special negative values can be told from real
      // widths. Other negative values are rejected below.
      int width = static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam)));
      ListWidget* list = WidgetFor(*window);
      if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
        if (!list) return FALSE;
        width = list->AutoWidth(index, width == LVSCW_AUTOSIZE_USEHEADER);
      }
      if (width < 0) return FALSE;
      s->columns[index].width = width;
      if (list) list->SyncColumns();
      return TRUE;
    }
    case LVM_SETCOLUMNORDERARRAY:
      return SetOrder(*window, index, reinterpret_cast<const int*>(lparam));
    case LVM_GETCOLUMNORDERARRAY:
      return GetOrder(*window, index, reinterpret_cast<int*>(lparam));
    case LVM_INSERTITEMW: {
      auto* item = reinterpret_cast<const LVITEMW*>(lparam);
      if (!item || OwnerData(*window) || item->iItem < 0) return -1;
      int at = std::min(item->iItem, count);
      ListItem entry;
      entry.texts.resize(std::max<std::size_t>(1, s->columns.size()));
      entry.callback.resize(entry.texts.size(), false);
      if (item->mask & LVIF_TEXT) SetCellText(entry, 0, item->pszText);
      if (item->mask & LVIF_PARAM) entry.param = item->lParam;
      if (item->mask & LVIF_STATE) entry.state = item->state & item->stateMask;
      if (item->mask & LVIF_IMAGE) entry.image = item->iImage;
      if (item->mask & LVIF_INDENT) entry.indent = std::max(0, item->iIndent);
      // Check boxes start unchecked (state image 1).
      if ((s->ex_style & LVS_EX_CHECKBOXES) && !(entry.state & LVIS_STATEIMAGEMASK)) entry.state |= INDEXTOSTATEIMAGEMASK(1);
      ListWidget* list = WidgetFor(*window);
      // The model has to announce the row before the vector grows and close the announcement
      // after. Selection signals on the way are ignored, and SyncSelection then shows the states
      // at their shifted rows.
      s->syncing = true;
      if (list) list->model().BeginInsert(at);
      s->items.insert(s->items.begin() + at, entry);
      if (list) list->model().EndInsert();
      s->syncing = false;
      if (list) list->SyncSelection();
      NotifyItem(hwnd, LVN_INSERTITEM, at, 0, 0, 0, entry.param);
      return at;
    }
    case LVM_SETITEMW:
    case LVM_GETITEMW: {
      auto* item = reinterpret_cast<LVITEMW*>(lparam);
      if (!item || item->iItem < 0 || item->iItem >= count) return FALSE;
      int row = item->iItem;
      if (message == LVM_GETITEMW) {
        Cell cell = GetCell(hwnd, *window, row, item->iSubItem);
        // GetCell may have asked the parent, which can delete the row or the window before the
        // answer is copied out.
        if ((window = GetWindow(hwnd)) == nullptr || row >= Count(*window)) return FALSE;
        if (item->mask & LVIF_TEXT) CopyText(cell.text, item->pszText, item->cchTextMax);
        if (item->mask & LVIF_STATE) item->state = cell.state & item->stateMask;
        if (item->mask & LVIF_IMAGE) item->iImage = cell.image;
        if (item->mask & LVIF_INDENT) item->iIndent = cell.indent;
        if (item->mask & LVIF_PARAM) item->lParam = ParamOf(*window, row);
        return TRUE;
      }
      // The texts and pictures of owner data belong to the parent, so state is the one thing that
      // can be set here.
      if (OwnerData(*window)) {
        if (item->mask & LVIF_STATE) ChangeState(hwnd, *window, row, item->state, item->stateMask);
        return TRUE;
      }
      auto& entry = s->items[row];
      if (item->mask & LVIF_TEXT) SetCellText(entry, std::max(item->iSubItem, 0), item->pszText);
      // Parameter, picture and indent belong to the row as a whole and are taken only through the
      // first column.
      if (item->iSubItem == 0) {
        if (item->mask & LVIF_PARAM) entry.param = item->lParam;
        if (item->mask & LVIF_IMAGE) entry.image = item->iImage;
        if (item->mask & LVIF_INDENT) entry.indent = std::max(0, item->iIndent);
      }
      if (item->mask & LVIF_STATE) ChangeState(hwnd, *window, row, item->state, item->stateMask);
      if ((window = GetWindow(hwnd))) Refresh(*window, false);
      return TRUE;
    }
    case LVM_SETITEMTEXTW:
    case LVM_GETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lparam);
      if (!item || index < 0 || index >= count) return message == LVM_GETITEMTEXTW ? 0 : FALSE;
      if (message == LVM_GETITEMTEXTW) {
        std::u16string text = CellText(hwnd, *window, index, item->iSubItem);
        CopyText(text, item->pszText, item->cchTextMax);
        // The answer is the number of characters copied, without the terminator: 5 characters into
        // a buffer of 4 give 3.
        return std::min<int>(static_cast<int>(text.size()), std::max(item->cchTextMax - 1, 0));
      }
      if (OwnerData(*window) || item->iSubItem < 0) return FALSE;
      SetCellText(s->items[index], item->iSubItem, item->pszText ? item->pszText : u"");
      Refresh(*window, false);
      return TRUE;
    }
    case LVM_DELETEITEM: {
      if (index < 0 || index >= count || OwnerData(*window)) return FALSE;
      // Sent while the row is still there, so the handler can read the item and release what its
      // parameter stands for.
      NotifyItem(hwnd, LVN_DELETEITEM, index, 0, 0, 0, s->items[index].param);
      if (!(window = GetWindow(hwnd)) || index >= Count(*window)) return FALSE;
      s = StateOf(*window);
      // An edit on the row is cancelled first, as it would otherwise write its text to the row
      // that moves up.
      if (s->edit && s->edit_row == index) EndEdit(hwnd, false);
      if (!(window = GetWindow(hwnd)) || index >= Count(*window)) return FALSE;
      s = StateOf(*window);
      ListWidget* list = WidgetFor(*window);
      s->syncing = true;
      if (list) list->model().BeginRemove(index);
      s->items.erase(s->items.begin() + index);
      if (list) list->model().EndRemove();
      s->syncing = false;
      if (list) list->SyncSelection();
      return TRUE;
    }
    case LVM_DELETEALLITEMS:
      if (s->edit) EndEdit(hwnd, false);
      NotifyItem(hwnd, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0);
      if (!(window = GetWindow(hwnd))) return FALSE;
      s = StateOf(*window);
      s->items.clear();
      s->owner_count = 0;
      s->owner_states.clear();
      Refresh(*window, true);
      return TRUE;
    case LVM_GETITEMCOUNT:
      return count;
    case LVM_SETITEMCOUNT: {
      if (!OwnerData(*window)) return TRUE;  // a capacity hint for ordinary lists
      const int wanted = std::max(index, 0);
      ListWidget* list = WidgetFor(*window);
      // The rows keep their place: the view scrolls only as far as the new
      // count forces it (LVSICF_NOSCROLL and LVSICF_NOINVALIDATEALL alike).
      const int scroll = list ? list->verticalScrollBar()->value() : 0;
      // The count changes between the two calls, as Qt requires. Rows that remain keep their
      // states, new ones start with none.
      if (list) list->model().BeginCount(count, wanted);
      s->owner_count = wanted;
      s->owner_states.resize(static_cast<std::size_t>(wanted), 0);
      if (list) {
        list->model().EndCount(count, wanted);
        if (lparam & LVSICF_NOSCROLL) list->verticalScrollBar()->setValue(scroll);
        list->SyncSelection();
      }
      return TRUE;
    }
    case LVM_SETITEMSTATE: {
      auto* item = reinterpret_cast<const LVITEMW*>(lparam);
      if (!item) return FALSE;
      // Index -1 means all rows. An ordinary list asks and tells for each row and refreshes once
      // at the end.
      if (index == -1) {
        if (OwnerData(*window)) {
          // All rows of owner data at once, told as one change of item -1.
          for (UINT& state : s->owner_states) state = (state & ~item->stateMask) | (item->state & item->stateMask);
          NotifyItem(hwnd, LVN_ITEMCHANGED, -1, 0, item->state & item->stateMask, LVIF_STATE, 0);
        } else {
          for (int row = 0; row < count; ++row) {
            // Each change runs the parent's code, so the loop stops if the list is gone or has
            // become shorter.
            if (!(window = GetWindow(hwnd)) || row >= Count(*window)) break;
            ChangeState(hwnd, *window, row, item->state, item->stateMask, false);
          }
        }
        if ((window = GetWindow(hwnd))) Refresh(*window, false);
        return TRUE;
      }
      return ChangeState(hwnd, *window, index, item->state, item->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE:
      if (index < 0 || index >= count) return 0;
      // Only a question that includes the state image may need the parent; selection and focus are
      // answered from the list's own word.
      if (static_cast<UINT>(lparam) & LVIS_STATEIMAGEMASK) return RowState(hwnd, *window, index) & static_cast<UINT>(lparam);
      return StateRef(*window, index) & static_cast<UINT>(lparam);
    case LVM_GETNEXTITEM: {
      UINT flags = static_cast<UINT>(LOWORD(static_cast<DWORD>(lparam)));
      // Starts after the given row, so -1 begins at row 0. With both flags a row must be selected
      // and focused; with neither the next row is the answer.
      for (int row = std::max(index + 1, 0); row < count; ++row) {
        UINT state = StateRef(*window, row);
        if ((flags & LVNI_SELECTED) && !(state & LVIS_SELECTED)) continue;
        if ((flags & LVNI_FOCUSED) && !(state & LVIS_FOCUSED)) continue;
        return row;
      }
      return -1;
    }
    case LVM_GETSELECTEDCOUNT: {
      int n = 0;
      for (int row = 0; row < count; ++row) n += (StateRef(*window, row) & LVIS_SELECTED) ? 1 : 0;
      return n;
    }
    case LVM_ENSUREVISIBLE:
      if (ListWidget* list = WidgetFor(*window); list && index >= 0 && index < count)
        list->scrollTo(list->model().index(index, 0));
      return TRUE;
    case LVM_GETTOPINDEX:
      if (ListWidget* list = WidgetFor(*window)) {
        QModelIndex top = list->indexAt(QPoint(1, 1));
        return top.isValid() ? top.row() : 0;
      }
      return 0;
    case LVM_GETCOUNTPERPAGE:
      if (ListWidget* list = WidgetFor(*window)) {
        const int row_height = count > 0 ? list->visualRect(list->model().index(0, 0)).height() : 0;
        // Whole rows only: a viewport 105 high with rows of 20 gives 5. An empty list has no row
        // to measure and gives 0.
        return row_height > 0 ? list->viewport()->height() / row_height : 0;
      }
      return 0;
    case LVM_REDRAWITEMS:
      Refresh(*window, false);
      return TRUE;
    case LVM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      // The caller puts the wanted part (LVIR_*) into left; it is read as an argument before the
      // result overwrites the rectangle.
      return rect ? ItemRect(*window, index, 0, rect->left, rect) : FALSE;
    }
    case LVM_GETSUBITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      // Here top brings the column in as well.
      return rect ? ItemRect(*window, index, rect->top, rect->left, rect) : FALSE;
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
      auto* info = reinterpret_cast<LVHITTESTINFO*>(lparam);
      ListWidget* list = WidgetFor(*window);
      if (!info) return -1;
      if (!list) {
        info->flags = LVHT_NOWHERE;
        info->iItem = -1;
        return -1;
      }
      return list->HitTest(info, message == LVM_SUBITEMHITTEST);
    }
    case LVM_SORTITEMS:
    case LVM_SORTITEMSEX:
      return SortItems(hwnd, *window, reinterpret_cast<PFNLVCOMPARE>(lparam), static_cast<LPARAM>(wparam),
                       message == LVM_SORTITEMSEX);
    case LVM_FINDITEMW:
      return FindItem(hwnd, *window, index, reinterpret_cast<const LVFINDINFOW*>(lparam));
    case LVM_EDITLABELW:
      if (index < 0) {
        EndEdit(hwnd, false);
        return 0;
      }
      return BeginEdit(hwnd, index);
    case LVM_CANCELEDITLABEL:
      EndEdit(hwnd, false);
      return 0;
    case LVM_GETEDITCONTROL:
      return s->edit && IsWindow(s->edit) ? s->edit : 0;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      DWORD previous = s->ex_style;
      // A mask of 0 means the whole style word is replaced.
      DWORD mask = wparam ? static_cast<DWORD>(wparam) : 0xFFFFFFFFu;
      s->ex_style = (s->ex_style & ~mask) | (static_cast<DWORD>(lparam) & mask);
      // When check boxes are switched on, rows without a state image become unchecked; images
      // already set are left alone.
      if ((s->ex_style & LVS_EX_CHECKBOXES) && !(previous & LVS_EX_CHECKBOXES))
        for (auto& item : s->items)
          if (!(item.state & LVIS_STATEIMAGEMASK)) item.state |= INDEXTOSTATEIMAGEMASK(1);
      if (ListWidget* list = WidgetFor(*window))
        list->header()->setSectionsMovable((s->ex_style & LVS_EX_HEADERDRAGDROP) != 0);
      Refresh(*window, true);
      return previous;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return s->ex_style;
    case LVM_GETIMAGELIST:
      return index >= 0 && index < 3 ? s->images[index] : 0;
    case LVM_SETIMAGELIST: {
      if (index < 0 || index >= 3) return 0;
      HIMAGELIST previous = s->images[index];
      s->images[index] = static_cast<HIMAGELIST>(lparam);
      if (auto* view = dynamic_cast<QTreeView*>(window->widget.data())) {
        // The decoration is drawn at the size of the whole composed picture.
        int width = 0, height = 0, cx = 0, cy = 0;
        // The two pictures stand side by side, so widths add up and the taller one sets the
        // height: 16 by 16 and 32 by 32 need 48 by 32.
        if (ImageList_GetIconSize(s->images[LVSIL_STATE], &cx, &cy)) width += cx, height = std::max(height, cy);
        if (ImageList_GetIconSize(SmallImages(s), &cx, &cy)) width += cx, height = std::max(height, cy);
        if (width > 0) view->setIconSize(QSize(width, height));
      }
      Refresh(*window, false);
      return previous;
    }
    case LVM_SETBKCOLOR:
      s->back = static_cast<COLORREF>(lparam);
      if (window->widget && s->back != CLR_INVALID) {
        QPalette palette = window->widget->palette();
        palette.setColor(QPalette::Base, ToQColor(s->back));
        window->widget->setPalette(palette);
      }
      return TRUE;
    case LVM_SETTEXTCOLOR:
      s->text = static_cast<COLORREF>(lparam);
      Refresh(*window, false);
      return TRUE;
    case LVM_SETTEXTBKCOLOR:
      return TRUE;
    case LVM_GETHEADER:
      return EnsureHeader(hwnd);
    case WM_NOTIFY: {
      // The header's notices go on to the list's parent, which may refuse
      // tracking and width changes; a click on a column is also the list's
      // own LVN_COLUMNCLICK.
      auto* notice = reinterpret_cast<NMHDR*>(lparam);
      // Notices from elsewhere are answered with 0 and not passed on.
      if (!notice || !s->header || notice->hwndFrom != s->header) return 0;
      if (notice->code == NM_CUSTOMDRAW) return CDRF_DODEFAULT;
      HWND parent = ::win::GetParent(hwnd);
      LRESULT answer = parent ? SendMessageW(parent, WM_NOTIFY, wparam, lparam) : 0;
      // The parent hears the header's notice first and the list's after it. It may have destroyed
      // the list in between, hence the test. The answer to the header's notice is what goes back.
      if (notice->code == HDN_ITEMCLICKW && GetWindow(hwnd)) {
        auto* header = reinterpret_cast<NMHEADERW*>(lparam);
        NotifyItem(hwnd, LVN_COLUMNCLICK, -1, 0, 0, 0, 0, header->iItem);
      }
      return answer;
    }
    case WM_KEYDOWN: {
      // Marks that the message came this far; keyPressEvent then lets Qt have the key unless
      // key_taken is set below.
      s->key_default = true;
      NMLVKEYDOWN key{};
      key.hdr.code = LVN_KEYDOWN;
      key.wVKey = static_cast<WORD>(wparam);
      Notify(hwnd, &key.hdr);
      window = GetWindow(hwnd);
      if (!window) return 0;
      // Space toggles the check box of the focused row, as Windows does.
      if (wparam == 0x20 /* VK_SPACE */ && (s->ex_style & LVS_EX_CHECKBOXES)) {
        s->key_taken = true;
        int row = GetNextFocused(*window);
        if (row >= 0) ToggleCheck(hwnd, *window, row);
      }
      // Enter activates the focused row; in a dialog the dialog has it first.
      if (wparam == 0x0D /* VK_RETURN */ && !InDialog(hwnd)) {
        // Taken even if no row has the focus, so Qt does not act on Enter as well.
        s->key_taken = true;
        NMHDR enter{0, 0, NM_RETURN};
        Notify(hwnd, &enter);
        window = GetWindow(hwnd);
        const int row = window ? GetNextFocused(*window) : -1;
        if (row >= 0) {
          NMITEMACTIVATE activate{};
          activate.hdr.code = LVN_ITEMACTIVATE;
          activate.iItem = row;
          activate.uNewState = activate.uOldState = StateRef(*window, row);
          activate.uKeyFlags = KeyFlags(QApplication::keyboardModifiers());
          activate.lParam = ParamOf(*window, row);
          Notify(hwnd, &activate.hdr);
        }
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      s->mouse_default = true;
      ListWidget* list = WidgetFor(*window);
      if (!list) return 0;
      // A press in the list finishes an open edit and offers its text, before the hit test, since
      // the rows may change with it.
      if (s->edit) EndEdit(hwnd, true);
      if (!(window = GetWindow(hwnd))) return 0;
      s = StateOf(*window);
      LVHITTESTINFO hit{};
      hit.pt = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      list->HitTest(&hit, true);
      s->edit_pending = -1;
      if (message == WM_LBUTTONDOWN && hit.iItem >= 0 && hit.iSubItem == 0 && hit.flags == LVHT_ONITEMSTATEICON &&
          (s->ex_style & LVS_EX_CHECKBOXES)) {
        // Keeps Qt from seeing the press, so ticking a box leaves selection and focus alone.
        s->mouse_taken = true;
        ToggleCheck(hwnd, *window, hit.iItem);
        return 0;
      }
      // Qt has not handled this press yet, so the states are those from before it: the row must
      // already have been selected and focused and the list must have had the focus. The click
      // that first selects a row therefore does not arm an edit.
      if (message == WM_LBUTTONDOWN && (window->style & LVS_EDITLABELS) && hit.iItem >= 0 && hit.iSubItem == 0 &&
          (hit.flags & LVHT_ONITEMLABEL) && GetFocus() == hwnd &&
          (StateRef(*window, hit.iItem) & (LVIS_FOCUSED | LVIS_SELECTED)) == (LVIS_FOCUSED | LVIS_SELECTED))
        s->edit_pending = hit.iItem;
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      ListWidget* list = WidgetFor(*window);
      LVHITTESTINFO hit{};
      hit.pt = POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      if (list) list->HitTest(&hit, true);
      // The second click of a double click on a check box toggles it again.
      if (hit.iItem >= 0 && hit.iSubItem == 0 && hit.flags == LVHT_ONITEMSTATEICON && (s->ex_style & LVS_EX_CHECKBOXES))
        ToggleCheck(hwnd, *window, hit.iItem);
      NMITEMACTIVATE click{};
      click.hdr.code = NM_DBLCLK;
      click.iItem = hit.iItem;
      click.iSubItem = hit.iItem >= 0 ? hit.iSubItem : 0;
      click.ptAction = hit.pt;
      click.uKeyFlags = KeyFlags(QApplication::keyboardModifiers());
      Notify(hwnd, &click.hdr);
      // The handler of NM_DBLCLK may have removed the row, and activation needs its state and
      // parameter.
      if (hit.iItem >= 0 && (window = GetWindow(hwnd)) && hit.iItem < Count(*window)) {
        NMITEMACTIVATE activate = click;
        activate.hdr.code = LVN_ITEMACTIVATE;
        activate.uNewState = activate.uOldState = StateRef(*window, hit.iItem);
        activate.lParam = ParamOf(*window, hit.iItem);
        Notify(hwnd, &activate.hdr);
      }
      return 0;
    }
    case WM_GETDLGCODE:
      return 0x0001 | 0x0080;  // DLGC_WANTARROWS | DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// Makes the header's window when it is first needed and returns the same one from then on. If it
// was destroyed since, a new one is made. It is created without WS_VISIBLE, as the header view in
// the list does the drawing.
HWND EnsureHeader(HWND list) {
  auto window = GetWindow(list);
  if (!window) return 0;
  ListState* s = StateOf(*window);
  if (s->header && GetWindow(s->header)) return s->header;
  QRect place;
  if (ListWidget* widget = WidgetFor(*window)) place = widget->header()->geometry();
  HWND header = CreateWindowExW(0, WC_HEADER, u"", WS_CHILD, place.x(), place.y(), place.width(), place.height(),
                                list, 0, window->instance, nullptr);
  // Creating a window can run other code, so the list is looked up again before the handle is
  // stored in it.
  if (!(window = GetWindow(list))) return 0;
  StateOf(*window)->header = header;
  return header;
}

// ---- The header's window ---------------------------------------------------------------

LRESULT HeaderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // The header has no state of its own: it works on the columns of the list that is its parent.
  const HWND list_hwnd = ::win::GetParent(hwnd);
  auto list = GetWindow(list_hwnd);
  // Messages outside the header's own range take the default way, as do those that arrive when the
  // parent has no state.
  if (!list || !list->control || message < HDM_GETITEMCOUNT || message > HDM_SETORDERARRAY)
    return DefWindowProcW(hwnd, message, wparam, lparam);
  ListState* s = StateOf(*list);
  ListWidget* widget = WidgetFor(*list);
  QHeaderView* view = widget ? widget->header() : nullptr;
  const int count = static_cast<int>(s->columns.size());
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  switch (message) {
    case HDM_GETITEMCOUNT:
      return count;
    case HDM_INSERTITEMW: {
      auto* item = reinterpret_cast<const HDITEMW*>(lparam);
      if (!item) return -1;
      ListColumn entry;
      if ((item->mask & HDI_TEXT) && item->pszText && !IsTextCallback(item->pszText)) entry.text = item->pszText;
      if (item->mask & HDI_WIDTH) entry.width = item->cxy;
      // HDF_STRING is left out of the stored format and added again when the item is read, so a
      // column inserted through the list reports it as well.
      if (item->mask & HDI_FORMAT) entry.format = item->fmt & ~HDF_STRING;
      if (item->mask & HDI_LPARAM) entry.header_param = item->lParam;
      if (item->mask & HDI_IMAGE) entry.image = item->iImage;
      return InsertColumn(*list, index, entry);
    }
    case HDM_DELETEITEM:
      return DeleteColumn(*list, index);
    case HDM_GETITEMW: {
      auto* item = reinterpret_cast<HDITEMW*>(lparam);
      if (!item || index < 0 || index >= count) return FALSE;
      const ListColumn& column = s->columns[index];
      if (item->mask & HDI_WIDTH) item->cxy = column.width;
      if (item->mask & HDI_TEXT) CopyText(column.text, item->pszText, item->cchTextMax);
      if (item->mask & HDI_FORMAT) item->fmt = column.format | HDF_STRING;
      if (item->mask & HDI_LPARAM) item->lParam = column.header_param;
      if (item->mask & HDI_IMAGE) item->iImage = column.image;
      if (item->mask & HDI_ORDER) item->iOrder = view ? view->visualIndex(index) : index;
      return TRUE;
    }
    case HDM_SETITEMW: {
      auto* item = reinterpret_cast<HDITEMW*>(lparam);
      if (!item || index < 0 || index >= count) return FALSE;
      // The parent may refuse the change as a whole. Nothing has been stored at this point, so
      // there is nothing to take back.
      if (HeaderNotify(list_hwnd, HDN_ITEMCHANGINGW, index, 0, item)) return FALSE;
      if (!(list = GetWindow(list_hwnd)) || index >= static_cast<int>(StateOf(*list)->columns.size())) return FALSE;
      s = StateOf(*list);
      ListColumn& column = s->columns[index];
      if ((item->mask & HDI_TEXT) && item->pszText && !IsTextCallback(item->pszText)) column.text = item->pszText;
      if (item->mask & HDI_WIDTH) column.width = item->cxy;
      if (item->mask & HDI_FORMAT) column.format = item->fmt & ~HDF_STRING;
      if (item->mask & HDI_LPARAM) column.header_param = item->lParam;
      if (item->mask & HDI_IMAGE) column.image = item->iImage;
      if ((widget = WidgetFor(*list))) {
        if ((item->mask & HDI_ORDER) && item->iOrder >= 0 && item->iOrder < count) {
          // The flag keeps KeepOrder quiet, so the order is recorded here by hand. That must be
          // done before SyncColumns, which would otherwise move the sections back to the old
          // order.
          s->header_syncing = true;
          widget->header()->moveSection(widget->header()->visualIndex(index), item->iOrder);
          s->header_syncing = false;
          s->order.clear();
          for (int visual = 0; visual < count; ++visual) s->order.push_back(widget->header()->logicalIndex(visual));
        }
        widget->SyncColumns();
        widget->model().headerDataChanged(Qt::Horizontal, index, index);
        widget->header()->viewport()->update();
      }
      HeaderNotify(list_hwnd, HDN_ITEMCHANGEDW, index, 0, item);
      return TRUE;
    }
    case HDM_GETITEMRECT: {
      auto* rect = reinterpret_cast<RECT*>(lparam);
      if (!rect || !view || index < 0 || index >= count) return FALSE;
      // Counted from the visible left edge, so it turns negative for a column scrolled out to the
      // left.
      const int left = view->sectionViewportPosition(index);
      *rect = RECT{left, 0, left + view->sectionSize(index), view->height()};
      return TRUE;
    }
    case HDM_HITTEST: {
      auto* info = reinterpret_cast<HDHITTESTINFO*>(lparam);
      if (!info) return -1;
      info->flags = 0;
      info->iItem = -1;
      if (!view) {
        info->flags = HHT_NOWHERE;
        return -1;
      }
      const int x = info->pt.x, y = info->pt.y;
      if (x < 0) info->flags |= HHT_TOLEFT;
      if (x >= view->width()) info->flags |= HHT_TORIGHT;
      if (y < 0) info->flags |= HHT_ABOVE;
      if (y >= view->height()) info->flags |= HHT_BELOW;
      if (info->flags) return -1;
      // Dividers are tried before sections, because the grip lies inside the sections on both
      // sides of it.
      const int divider = DividerAt(view, x);
      if (divider >= 0) {
        info->flags = HHT_ONDIVIDER;
        info->iItem = divider;
        return divider;
      }
      const int section = view->logicalIndexAt(x);
      // The view shows one section even when the list has no columns; the comparison with count
      // keeps that one from being reported.
      if (section < 0 || section >= count) {
        info->flags = HHT_NOWHERE;
        return -1;
      }
      info->flags = HHT_ONHEADER;
      info->iItem = section;
      return section;
    }
    case HDM_SETIMAGELIST: {
      HIMAGELIST previous = s->header_images;
      s->header_images = static_cast<HIMAGELIST>(lparam);
      if (view) view->viewport()->update();
      return previous;
    }
    case HDM_GETIMAGELIST:
      return s->header_images;
    case HDM_ORDERTOINDEX:
      // Turns a place on screen into a logical index. A place out of range comes back unchanged.
      return index >= 0 && index < count ? (view ? view->logicalIndex(index) : index) : index;
    case HDM_GETORDERARRAY:
      return GetOrder(*list, index, reinterpret_cast<int*>(lparam));
    case HDM_SETORDERARRAY:
      return SetOrder(*list, index, reinterpret_cast<const int*>(lparam));
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

// The header's window stands for the header view the list already has.
QWidget* MakeHeader(Window&, QWidget* parent) {
  auto* widget = new QWidget(parent);
  widget->hide();
  return widget;
}

}  // namespace

void RegisterListView() {
  AddBuiltinClass(WC_LISTVIEW, ListProc, MakeList);
  AddBuiltinClass(WC_HEADER, HeaderProc, MakeHeader);
}

}  // namespace win::ui

namespace win {

BOOL ListView_GetCheckState(HWND list, UINT item) {
  // State 0x2000 shifts down to 2 and gives 1 for checked; 0x1000 gives 0 for unchecked.
  const auto state = static_cast<UINT>(SendMessageW(list, LVM_GETITEMSTATE, item, LVIS_STATEIMAGEMASK));
  return static_cast<BOOL>(static_cast<int>(state >> 12) - 1);  // -1 without a state image
}

void ListView_SetCheckState(HWND list, UINT item, BOOL check) {
  LVITEMW change{};
  change.state = INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
  // Only the state image is in the mask, so selection and focus stay as they are. The change goes
  // through the usual notices, and the parent may refuse it.
  change.stateMask = LVIS_STATEIMAGEMASK;
  SendMessageW(list, LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(&change));
}

// Asking for the header creates its window if there is none yet, which also turns on custom draw
// questions for the header's paints.
HWND ListView_GetHeader(HWND list) { return static_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0)); }

}  // namespace win
