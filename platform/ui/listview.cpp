#include <QAbstractTableModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ui/commctrl.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"

namespace win::ui {

namespace {

struct ListItem {
  std::vector<std::u16string> texts;  // by column
  LPARAM param = 0;
  UINT state = 0;
  int image = -1;
};

struct ListColumn {
  std::u16string text;
  int width = 50;
  int format = LVCFMT_LEFT;
};

struct ListState : ControlState {
  std::vector<ListColumn> columns;
  std::vector<ListItem> items;  // empty for owner data, whose rows live in the parent
  int owner_count = 0;
  std::vector<UINT> owner_states;  // selection and focus of owner-data rows
  DWORD ex_style = 0;
  bool syncing = false;
  HWND header = 0;            // the header's window, made when first asked for
  bool key_default = false;  // WM_KEYDOWN reached the list's own handling
  bool key_taken = false;    // and used the key
  COLORREF back = CLR_INVALID, text = CLR_INVALID;
  HIMAGELIST images[3] = {0, 0, 0};  // LVSIL_NORMAL, LVSIL_SMALL, LVSIL_STATE
};

ListState* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<ListState>();
  return static_cast<ListState*>(window.control.get());
}

bool OwnerData(const Window& window) { return (window.style & LVS_OWNERDATA) != 0; }
int Count(Window& window) {
  ListState* s = StateOf(window);
  return OwnerData(window) ? s->owner_count : static_cast<int>(s->items.size());
}
UINT& StateRef(Window& window, int row) {
  ListState* s = StateOf(window);
  return OwnerData(window) ? s->owner_states[row] : s->items[row].state;
}

LRESULT Notify(HWND hwnd, NMHDR* header) {
  HWND parent = ::win::GetParent(hwnd);
  if (!parent) return 0;
  header->hwndFrom = hwnd;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

LRESULT NotifyItem(HWND hwnd, UINT code, int row, UINT old_state, UINT new_state, UINT changed, LPARAM param) {
  NMLISTVIEW notice{};
  notice.hdr.code = code;
  notice.iItem = row;
  notice.uOldState = old_state;
  notice.uNewState = new_state;
  notice.uChanged = changed;
  notice.lParam = param;
  return Notify(hwnd, &notice.hdr);
}

// The text of a cell; owner data asks the parent.
std::u16string CellText(HWND hwnd, Window& window, int row, int column) {
  ListState* s = StateOf(window);
  if (!OwnerData(window)) {
    const auto& texts = s->items[row].texts;
    return column < static_cast<int>(texts.size()) ? texts[column] : std::u16string();
  }
  WCHAR buffer[1024] = {};
  NMLVDISPINFOW info{};
  info.hdr.code = LVN_GETDISPINFOW;
  info.item.mask = LVIF_TEXT;
  info.item.iItem = row;
  info.item.iSubItem = column;
  info.item.pszText = buffer;
  info.item.cchTextMax = 1024;
  Notify(hwnd, &info.hdr);
  if (!info.item.pszText) return u"";
  buffer[1023] = 0;
  return std::u16string(info.item.pszText);
}

// Changes a row's state as LVM_SETITEMSTATE does: the parent may refuse
// (LVN_ITEMCHANGING answering nonzero) and hears of it afterwards.
bool ChangeState(HWND hwnd, Window& window, int row, UINT state, UINT mask);

class ListModel : public QAbstractTableModel {
 public:
  explicit ListModel(HWND hwnd) : hwnd_(hwnd) {}
  int rowCount(const QModelIndex& parent) const override {
    auto window = GetWindow(hwnd_);
    return parent.isValid() || !window ? 0 : Count(*window);
  }
  int columnCount(const QModelIndex& parent) const override {
    auto window = GetWindow(hwnd_);
    return parent.isValid() || !window ? 0 : std::max<int>(1, static_cast<int>(StateOf(*window)->columns.size()));
  }
  QVariant data(const QModelIndex& index, int role) const override {
    auto window = GetWindow(hwnd_);
    if (!window || index.row() >= Count(*window)) return {};
    ListState* s = StateOf(*window);
    if (role == Qt::DisplayRole) return ToQString(CellText(hwnd_, *window, index.row(), index.column()));
    if (role == Qt::DecorationRole && index.column() == 0) {
      // A state image list draws the check boxes itself.
      const UINT state = StateRef(*window, index.row());
      const int state_index = s->images[LVSIL_STATE] ? static_cast<int>((state & LVIS_STATEIMAGEMASK) >> 12) - 1 : -1;
      HIMAGELIST list = s->images[LVSIL_SMALL] ? s->images[LVSIL_SMALL] : s->images[LVSIL_NORMAL];
      const int image = OwnerData(*window) ? -1 : s->items[index.row()].image;
      QImage picture = ComposeItemImage(s->images[LVSIL_STATE], state_index, list, image,
                                        static_cast<int>((state & LVIS_OVERLAYMASK) >> 8));
      if (picture.isNull()) return {};
      return picture;
    }
    if (role == Qt::CheckStateRole && index.column() == 0 && (s->ex_style & LVS_EX_CHECKBOXES) &&
        !s->images[LVSIL_STATE]) {
      UINT image = (StateRef(*window, index.row()) & LVIS_STATEIMAGEMASK) >> 12;
      return image == 2 ? Qt::Checked : Qt::Unchecked;
    }
    if (role == Qt::TextAlignmentRole && index.column() < static_cast<int>(s->columns.size())) {
      int format = s->columns[index.column()].format & 3;
      Qt::Alignment align = format == LVCFMT_RIGHT ? Qt::AlignRight : format == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
      return QVariant::fromValue(align | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole && (s->ex_style & LVS_EX_LABELTIP))
      return ToQString(CellText(hwnd_, *window, index.row(), index.column()));
    if (role == Qt::ForegroundRole && s->text != CLR_INVALID) return ToQColor(s->text);
    return {};
  }
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    auto window = GetWindow(hwnd_);
    if (!window || role != Qt::CheckStateRole) return false;
    UINT image = value.toInt() == Qt::Checked ? 2 : 1;
    return ChangeState(hwnd_, *window, index.row(), INDEXTOSTATEIMAGEMASK(image), LVIS_STATEIMAGEMASK);
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    auto window = GetWindow(hwnd_);
    if (window && index.column() == 0 && (StateOf(*window)->ex_style & LVS_EX_CHECKBOXES)) f |= Qt::ItemIsUserCheckable;
    return f;
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    auto window = GetWindow(hwnd_);
    if (!window || orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    ListState* s = StateOf(*window);
    return section < static_cast<int>(s->columns.size()) ? ToQString(s->columns[section].text) : QVariant();
  }
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void Changed() {
    if (rowCount({}) > 0) emit dataChanged(index(0, 0), index(rowCount({}) - 1, columnCount({}) - 1));
  }

 private:
  HWND hwnd_;
};

// Paints rows as Windows lets a list's parent shape them: owner draw
// (WM_DRAWITEM for whole rows) or custom draw (NM_CUSTOMDRAW per paint, item
// and sub-item, whose answers choose colours, fonts or no default drawing).
class ListDelegate : public QStyledItemDelegate {
 public:
  explicit ListDelegate(HWND hwnd) : hwnd_(hwnd) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  LRESULT paint_answer = 0;  // the CDDS_PREPAINT answer of the paint under way

 protected:
  // The parent's colours and font win over the model's.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (text_ != CLR_DEFAULT) {
      option->palette.setColor(QPalette::Text, ToQColor(text_));
      option->palette.setColor(QPalette::HighlightedText, ToQColor(text_));
    }
    if (has_font_) option->font = font_;
  }

 private:
  mutable COLORREF text_ = CLR_DEFAULT;
  mutable bool has_font_ = false;
  mutable QFont font_;
  HWND hwnd_;
  mutable int row_ = -1;
  mutable LRESULT row_answer_ = 0;
  mutable COLORREF row_text_ = CLR_DEFAULT, row_back_ = CLR_DEFAULT;
  mutable UINT row_state_ = 0;
  mutable HFONT row_font_ = 0;
};

// The list's header view; once the header has its own window, each paint
// asks the list for custom draw as that window (prepaint, each item, after
// paint), with the answers honoured as the list's rows honour them.
class HeaderWidget : public QHeaderView {
 public:
  HeaderWidget(HWND list, QWidget* parent) : QHeaderView(Qt::Horizontal, parent), list_(list) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    answer_ = 0;
    HWND header = HeaderWindow();
    if (header) {
      QPainter painter(viewport());
      answer_ = Ask(header, &painter, CDDS_PREPAINT, 0, RECT{0, 0, viewport()->width(), viewport()->height()});
    }
    QHeaderView::paintEvent(event);
    if (header && (answer_ & CDRF_NOTIFYPOSTPAINT)) {
      QPainter painter(viewport());
      Ask(header, &painter, CDDS_POSTPAINT, 0, RECT{0, 0, viewport()->width(), viewport()->height()});
    }
  }
  void paintSection(QPainter* painter, const QRect& rect, int index) const override {
    HWND header = HeaderWindow();
    LRESULT item = 0;
    RECT r{rect.left(), rect.top(), rect.right() + 1, rect.bottom() + 1};
    if (header && (answer_ & CDRF_NOTIFYITEMDRAW)) item = Ask(header, painter, CDDS_ITEMPREPAINT, index, r);
    if (!(item & CDRF_SKIPDEFAULT)) {
      painter->save();
      QHeaderView::paintSection(painter, rect, index);
      painter->restore();
    }
    if (header && (item & CDRF_NOTIFYPOSTPAINT)) Ask(header, painter, CDDS_ITEMPOSTPAINT, index, r);
  }

 private:
  HWND HeaderWindow() const {
    auto window = GetWindow(list_);
    if (!window || !window->control) return 0;
    HWND header = static_cast<ListState*>(window->control.get())->header;
    return header && GetWindow(header) ? header : 0;
  }
  LRESULT Ask(HWND header, QPainter* painter, DWORD stage, int index, const RECT& rect) const {
    HDC dc = MakePainterDC(painter, header);
    NMCUSTOMDRAW draw{};
    draw.hdr.hwndFrom = header;
    draw.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(header));
    draw.hdr.code = NM_CUSTOMDRAW;
    draw.dwDrawStage = stage;
    draw.hdc = dc;
    draw.rc = rect;
    draw.dwItemSpec = static_cast<std::uintptr_t>(index);
    LRESULT answer = SendMessageW(list_, WM_NOTIFY, draw.hdr.idFrom, reinterpret_cast<LPARAM>(&draw));
    ReleasePainterDC(dc);
    return answer;
  }
  HWND list_;
  mutable LRESULT answer_ = 0;
};

class ListWidget : public QTreeView {
 public:
  ListWidget(HWND hwnd, QWidget* parent) : QTreeView(parent), hwnd_(hwnd), model_(hwnd), delegate_(hwnd) {
    setHeader(new HeaderWidget(hwnd, this));
    setItemDelegate(&delegate_);
    setModel(&model_);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
  }
  ListModel& model() { return model_; }
  void SyncSelection();
  void SyncColumns();

 protected:
  void paintEvent(QPaintEvent* event) override {
    auto window = GetWindow(hwnd_);
    delegate_.paint_answer = 0;
    if (window && !(window->style & LVS_OWNERDRAWFIXED)) {
      QPainter painter(viewport());
      HDC dc = MakePainterDC(&painter, hwnd_);
      NMLVCUSTOMDRAW draw{};
      draw.nmcd.hdr.code = NM_CUSTOMDRAW;
      draw.nmcd.dwDrawStage = CDDS_PREPAINT;
      draw.nmcd.hdc = dc;
      draw.nmcd.rc = RECT{0, 0, viewport()->width(), viewport()->height()};
      draw.clrText = draw.clrTextBk = CLR_DEFAULT;
      delegate_.paint_answer = Notify(hwnd_, &draw.nmcd.hdr);
      ReleasePainterDC(dc);
    }
    QTreeView::paintEvent(event);
    if (delegate_.paint_answer & CDRF_NOTIFYPOSTPAINT) {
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
  }
  // The key goes to the window as WM_KEYDOWN, so a subclass sees it first;
  // Qt's own handling (moving the focus) runs only when the list's default
  // handling was reached and did not take the key.
  void keyPressEvent(QKeyEvent* event) override {
    auto window = GetWindow(hwnd_);
    UINT key = VirtualKeyOf(event);
    if (!window || !key) {
      QTreeView::keyPressEvent(event);
      return;
    }
    ListState* s = StateOf(*window);
    s->key_default = false;
    s->key_taken = false;
    SendMessageW(hwnd_, WM_KEYDOWN, key, 1);
    window = GetWindow(hwnd_);
    if (window && s->key_default && !s->key_taken) QTreeView::keyPressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QTreeView::mouseReleaseEvent(event);
    NMHDR header{0, 0, event->button() == Qt::RightButton ? NM_RCLICK : NM_CLICK};
    Notify(hwnd_, &header);
  }
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QTreeView::mouseDoubleClickEvent(event);
    QPoint at = event->position().toPoint();
    SendMessageW(hwnd_, WM_LBUTTONDBLCLK, 0x0001, MAKELPARAM(static_cast<WORD>(at.x()), static_cast<WORD>(at.y())));
  }
  // What the user selects becomes the rows' states (with notifications).
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override {
    QTreeView::selectionChanged(selected, deselected);
    auto window = GetWindow(hwnd_);
    if (!window || StateOf(*window)->syncing) return;
    std::vector<int> rows_on, rows_off;
    for (const QModelIndex& index : selected.indexes())
      if (index.column() == 0) rows_on.push_back(index.row());
    for (const QModelIndex& index : deselected.indexes())
      if (index.column() == 0) rows_off.push_back(index.row());
    for (int row : rows_off) ChangeState(hwnd_, *window, row, 0, LVIS_SELECTED);
    for (int row : rows_on) ChangeState(hwnd_, *window, row, LVIS_SELECTED, LVIS_SELECTED);
  }
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override {
    QTreeView::currentChanged(current, previous);
    auto window = GetWindow(hwnd_);
    if (!window || StateOf(*window)->syncing || !current.isValid()) return;
    ChangeState(hwnd_, *window, current.row(), LVIS_FOCUSED, LVIS_FOCUSED);
  }

 private:
  HWND hwnd_;
  ListModel model_;
  ListDelegate delegate_;
};

void ListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  auto window = GetWindow(hwnd_);
  auto* view = window ? dynamic_cast<QTreeView*>(window->widget.data()) : nullptr;
  if (!window || !view || index.row() >= Count(*window)) return;
  ListState* s = StateOf(*window);
  const int row = index.row();
  const int last_column = view->model()->columnCount({}) - 1;
  UINT state = StateRef(*window, row);
  LPARAM param = OwnerData(*window) ? 0 : s->items[row].param;
  QRect first = view->visualRect(view->model()->index(row, 0));
  QRect last = view->visualRect(view->model()->index(row, last_column));
  RECT row_rect{first.left(), first.top(), last.right() + 1, last.bottom() + 1};
  if (window->style & LVS_OWNERDRAWFIXED) {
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
  if (index.column() == 0 || row != row_) {
    row_ = row;
    row_answer_ = 0;
    row_text_ = row_back_ = CLR_DEFAULT;
    row_state_ = ((state & LVIS_SELECTED) ? CDIS_SELECTED : 0) | (((state & LVIS_FOCUSED) && view->hasFocus()) ? CDIS_FOCUS : 0);
    row_font_ = 0;
    if (paint_answer & CDRF_NOTIFYITEMDRAW) {
      row_answer_ = ask(CDDS_ITEMPREPAINT, 0, row_rect, &row_text_, &row_back_, &row_state_);
      if (row_answer_ & CDRF_NEWFONT) row_font_ = static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT));
    }
  }
  COLORREF text = row_text_, back = row_back_;
  UINT item_state = row_state_;
  LRESULT answer = row_answer_;
  if ((row_answer_ & CDRF_NOTIFYSUBITEMDRAW) && !(row_answer_ & CDRF_SKIPDEFAULT)) {
    RECT cell{option.rect.left(), option.rect.top(), option.rect.right() + 1, option.rect.bottom() + 1};
    LRESULT sub = ask(CDDS_ITEMPREPAINT | CDDS_SUBITEM, index.column(), cell, &text, &back, &item_state);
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
    if (back != CLR_DEFAULT) {
      painter->fillRect(option.rect, ToQColor(back));
      look.palette.setColor(QPalette::Highlight, ToQColor(back));
    }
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
  if ((row_answer_ & CDRF_NOTIFYPOSTPAINT) && index.column() == last_column)
    ask(CDDS_ITEMPOSTPAINT, 0, row_rect, &text, &back, &item_state);
  ReleasePainterDC(dc);
}

void ListWidget::SyncSelection() {
  auto window = GetWindow(hwnd_);
  if (!window) return;
  ListState* s = StateOf(*window);
  s->syncing = true;
  QItemSelection selection;
  int count = Count(*window);
  int focused = -1;
  for (int row = 0; row < count; ++row) {
    UINT state = StateRef(*window, row);
    if (state & LVIS_SELECTED) selection.select(model_.index(row, 0), model_.index(row, model_.columnCount({}) - 1));
    if (state & LVIS_FOCUSED) focused = row;
  }
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
  if (focused >= 0) selectionModel()->setCurrentIndex(model_.index(focused, 0), QItemSelectionModel::NoUpdate);
  viewport()->update();
  s->syncing = false;
}

void ListWidget::SyncColumns() {
  auto window = GetWindow(hwnd_);
  if (!window) return;
  ListState* s = StateOf(*window);
  for (int i = 0; i < static_cast<int>(s->columns.size()); ++i) setColumnWidth(i, s->columns[i].width);
}

ListWidget* WidgetFor(Window& window) { return dynamic_cast<ListWidget*>(window.widget.data()); }

void Refresh(Window& window, bool structure) {
  if (ListWidget* list = WidgetFor(window)) {
    StateOf(window)->syncing = true;
    if (structure) {
      list->model().Reset();
      list->SyncColumns();
    } else {
      list->model().Changed();
    }
    StateOf(window)->syncing = false;
    list->SyncSelection();
  }
}

bool ChangeState(HWND hwnd, Window& window, int row, UINT state, UINT mask) {
  if (row < 0 || row >= Count(window)) return false;
  UINT& current = StateRef(window, row);
  UINT wanted = (current & ~mask) | (state & mask);
  if (wanted == current) return true;
  LPARAM param = OwnerData(window) ? 0 : StateOf(window)->items[row].param;
  if (NotifyItem(hwnd, LVN_ITEMCHANGING, row, current, wanted, LVIF_STATE, param)) {
    Refresh(window, false);  // the widget shows the state that stays
    return false;
  }
  // Single selection and one focused row: the others let go first.
  if ((wanted & LVIS_SELECTED) && !(current & LVIS_SELECTED) && (window.style & LVS_SINGLESEL)) {
    for (int other = 0; other < Count(window); ++other)
      if (other != row && (StateRef(window, other) & LVIS_SELECTED)) ChangeState(hwnd, window, other, 0, LVIS_SELECTED);
  }
  if ((wanted & LVIS_FOCUSED) && !(current & LVIS_FOCUSED)) {
    for (int other = 0; other < Count(window); ++other)
      if (other != row && (StateRef(window, other) & LVIS_FOCUSED)) StateRef(window, other) &= ~LVIS_FOCUSED;
  }
  UINT old_state = StateRef(window, row);
  StateRef(window, row) = wanted;
  NotifyItem(hwnd, LVN_ITEMCHANGED, row, old_state, wanted, LVIF_STATE, param);
  Refresh(window, false);
  return true;
}

int GetNextFocused(Window& window) {
  for (int row = 0; row < Count(window); ++row)
    if (StateRef(window, row) & LVIS_FOCUSED) return row;
  return -1;
}

void CopyText(const std::u16string& text, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return;
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

QWidget* MakeList(Window& window, QWidget* parent) {
  auto* list = new ListWidget(window.hwnd, parent);
  list->setSelectionMode((window.style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                        : QAbstractItemView::ExtendedSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setHeaderHidden((window.style & LVS_NOCOLUMNHEADER) != 0);
  return list;
}

LRESULT ListProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  ListState* s = StateOf(*window);
  const int count = Count(*window);
  const int index = static_cast<int>(static_cast<LONG>(wparam));
  switch (message) {
    case LVM_INSERTCOLUMNW: {
      auto* column = reinterpret_cast<const LVCOLUMNW*>(lparam);
      if (!column || index < 0) return -1;
      int at = std::min(index, static_cast<int>(s->columns.size()));
      ListColumn entry;
      if ((column->mask & LVCF_TEXT) && column->pszText) entry.text = column->pszText;
      if (column->mask & LVCF_WIDTH) entry.width = column->cx;
      if (column->mask & LVCF_FMT) entry.format = column->fmt;
      s->columns.insert(s->columns.begin() + at, entry);
      for (auto& item : s->items)
        if (static_cast<int>(item.texts.size()) > at) item.texts.insert(item.texts.begin() + at, u"");
      Refresh(*window, true);
      return at;
    }
    case LVM_GETCOLUMNW: {
      auto* column = reinterpret_cast<LVCOLUMNW*>(lparam);
      if (!column || index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      if (column->mask & LVCF_WIDTH) column->cx = s->columns[index].width;
      if (column->mask & LVCF_FMT) column->fmt = s->columns[index].format;
      if (column->mask & LVCF_TEXT) CopyText(s->columns[index].text, column->pszText, column->cchTextMax);
      return TRUE;
    }
    case LVM_DELETECOLUMN:
      if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      s->columns.erase(s->columns.begin() + index);
      for (auto& item : s->items)
        if (static_cast<int>(item.texts.size()) > index) item.texts.erase(item.texts.begin() + index);
      Refresh(*window, true);
      return TRUE;
    case LVM_GETCOLUMNWIDTH:
      return index >= 0 && index < static_cast<int>(s->columns.size()) ? s->columns[index].width : 0;
    case LVM_SETCOLUMNWIDTH:
      if (index < 0 || index >= static_cast<int>(s->columns.size())) return FALSE;
      s->columns[index].width = static_cast<int>(static_cast<SHORT>(LOWORD(static_cast<DWORD>(lparam))));
      if (ListWidget* list = WidgetFor(*window)) list->SyncColumns();
      return TRUE;
    case LVM_INSERTITEMW: {
      auto* item = reinterpret_cast<const LVITEMW*>(lparam);
      if (!item || OwnerData(*window) || item->iItem < 0) return -1;
      int at = std::min(item->iItem, count);
      ListItem entry;
      entry.texts.resize(std::max<std::size_t>(1, s->columns.size()));
      if ((item->mask & LVIF_TEXT) && item->pszText) entry.texts[0] = item->pszText;
      if (item->mask & LVIF_PARAM) entry.param = item->lParam;
      if (item->mask & LVIF_STATE) entry.state = item->state & item->stateMask;
      if (item->mask & LVIF_IMAGE) entry.image = item->iImage;
      // Check boxes start unchecked (state image 1).
      if ((s->ex_style & LVS_EX_CHECKBOXES) && !(entry.state & LVIS_STATEIMAGEMASK)) entry.state |= INDEXTOSTATEIMAGEMASK(1);
      s->items.insert(s->items.begin() + at, entry);
      Refresh(*window, true);
      NotifyItem(hwnd, LVN_INSERTITEM, at, 0, 0, 0, entry.param);
      return at;
    }
    case LVM_SETITEMW:
    case LVM_GETITEMW: {
      auto* item = reinterpret_cast<LVITEMW*>(lparam);
      if (!item || item->iItem < 0 || item->iItem >= count) return FALSE;
      int row = item->iItem;
      if (message == LVM_GETITEMW) {
        if (item->mask & LVIF_TEXT) CopyText(CellText(hwnd, *window, row, item->iSubItem), item->pszText, item->cchTextMax);
        if (item->mask & LVIF_STATE) item->state = StateRef(*window, row) & item->stateMask;
        if (!OwnerData(*window)) {
          if (item->mask & LVIF_PARAM) item->lParam = s->items[row].param;
          if (item->mask & LVIF_IMAGE) item->iImage = s->items[row].image;
        }
        return TRUE;
      }
      if (OwnerData(*window)) {
        if (item->mask & LVIF_STATE) ChangeState(hwnd, *window, row, item->state, item->stateMask);
        return TRUE;
      }
      auto& entry = s->items[row];
      if ((item->mask & LVIF_TEXT) && item->pszText) {
        if (static_cast<int>(entry.texts.size()) <= item->iSubItem) entry.texts.resize(item->iSubItem + 1);
        entry.texts[item->iSubItem] = item->pszText;
      }
      if (item->mask & LVIF_PARAM) entry.param = item->lParam;
      if (item->mask & LVIF_IMAGE) entry.image = item->iImage;
      if (item->mask & LVIF_STATE) ChangeState(hwnd, *window, row, item->state, item->stateMask);
      Refresh(*window, false);
      return TRUE;
    }
    case LVM_SETITEMTEXTW:
    case LVM_GETITEMTEXTW: {
      auto* item = reinterpret_cast<LVITEMW*>(lparam);
      if (!item || index < 0 || index >= count) return message == LVM_GETITEMTEXTW ? 0 : FALSE;
      if (message == LVM_GETITEMTEXTW) {
        std::u16string text = CellText(hwnd, *window, index, item->iSubItem);
        CopyText(text, item->pszText, item->cchTextMax);
        return std::min<int>(static_cast<int>(text.size()), std::max(item->cchTextMax - 1, 0));
      }
      if (OwnerData(*window)) return FALSE;
      auto& texts = s->items[index].texts;
      if (static_cast<int>(texts.size()) <= item->iSubItem) texts.resize(item->iSubItem + 1);
      texts[item->iSubItem] = item->pszText ? item->pszText : u"";
      Refresh(*window, false);
      return TRUE;
    }
    case LVM_DELETEITEM: {
      if (index < 0 || index >= count || OwnerData(*window)) return FALSE;
      NotifyItem(hwnd, LVN_DELETEITEM, index, 0, 0, 0, s->items[index].param);
      s->items.erase(s->items.begin() + index);
      Refresh(*window, true);
      return TRUE;
    }
    case LVM_DELETEALLITEMS:
      NotifyItem(hwnd, LVN_DELETEALLITEMS, -1, 0, 0, 0, 0);
      s->items.clear();
      s->owner_count = 0;
      s->owner_states.clear();
      Refresh(*window, true);
      return TRUE;
    case LVM_GETITEMCOUNT:
      return count;
    case LVM_SETITEMCOUNT:
      if (!OwnerData(*window)) return TRUE;  // a capacity hint for ordinary lists
      s->owner_count = std::max(index, 0);
      s->owner_states.resize(static_cast<std::size_t>(s->owner_count), 0);
      Refresh(*window, true);
      return TRUE;
    case LVM_SETITEMSTATE: {
      auto* item = reinterpret_cast<const LVITEMW*>(lparam);
      if (!item) return FALSE;
      if (index == -1) {
        for (int row = 0; row < count; ++row) ChangeState(hwnd, *window, row, item->state, item->stateMask);
        return TRUE;
      }
      return ChangeState(hwnd, *window, index, item->state, item->stateMask) ? TRUE : FALSE;
    }
    case LVM_GETITEMSTATE:
      if (index < 0 || index >= count) return 0;
      return StateRef(*window, index) & static_cast<UINT>(lparam);
    case LVM_GETNEXTITEM: {
      UINT flags = static_cast<UINT>(LOWORD(static_cast<DWORD>(lparam)));
      for (int row = index + 1; row < count; ++row) {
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
    case LVM_REDRAWITEMS:
      Refresh(*window, false);
      return TRUE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      DWORD previous = s->ex_style;
      DWORD mask = wparam ? static_cast<DWORD>(wparam) : 0xFFFFFFFFu;
      s->ex_style = (s->ex_style & ~mask) | (static_cast<DWORD>(lparam) & mask);
      if ((s->ex_style & LVS_EX_CHECKBOXES) && !(previous & LVS_EX_CHECKBOXES))
        for (auto& item : s->items)
          if (!(item.state & LVIS_STATEIMAGEMASK)) item.state |= INDEXTOSTATEIMAGEMASK(1);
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
        if (ImageList_GetIconSize(s->images[LVSIL_STATE], &cx, &cy)) width += cx, height = std::max(height, cy);
        HIMAGELIST list = s->images[LVSIL_SMALL] ? s->images[LVSIL_SMALL] : s->images[LVSIL_NORMAL];
        if (ImageList_GetIconSize(list, &cx, &cy)) width += cx, height = std::max(height, cy);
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
    case LVM_GETHEADER: {
      if (!s->header || !GetWindow(s->header)) {
        HWND header = CreateWindowExW(0, WC_HEADER, u"", WS_CHILD, 0, 0, 0, 0, hwnd, 0, window->instance, nullptr);
        window = GetWindow(hwnd);
        if (!window) return 0;
        StateOf(*window)->header = header;
      }
      return StateOf(*window)->header;
    }
    case WM_KEYDOWN: {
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
        if (row >= 0) {
          UINT image = (StateRef(*window, row) & LVIS_STATEIMAGEMASK) >> 12;
          ChangeState(hwnd, *window, row, INDEXTOSTATEIMAGEMASK(image == 2 ? 1 : 2), LVIS_STATEIMAGEMASK);
        }
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      NMHDR header{0, 0, NM_DBLCLK};
      Notify(hwnd, &header);
      return 0;
    }
    case WM_GETDLGCODE:
      return 0x0001 | 0x0080;  // DLGC_WANTARROWS | DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

namespace {

LRESULT HeaderProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == HDM_GETITEMCOUNT) {
    auto list = GetWindow(::win::GetParent(hwnd));
    if (!list || !list->control) return 0;
    return static_cast<LRESULT>(static_cast<ListState*>(list->control.get())->columns.size());
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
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
