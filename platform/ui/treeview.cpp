// The tree view over QTreeWidget. The items live in the window's state
// (handles, order, texts, data, states); the widget shows them and turns
// what the user does into the tree's notifications.
#include <QIcon>
#include <QKeyEvent>
#include <QPixmap>
#include <QTreeWidget>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/imagelist_internal.h"
#include "platform/ui/paint_internal.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"

namespace win::ui {

namespace {

struct TreeNode {
  HTREEITEM parent = 0;  // 0 at the top level
  std::vector<HTREEITEM> children;
  std::u16string text;
  bool text_callback = false;
  LPARAM param = 0;
  UINT state = 0;
  int image = 0;
  int selected_image = 0;
  int children_flag = 0;  // cChildren: 1 shows a button before any child exists
  QTreeWidgetItem* qt = nullptr;
};

struct TreeState : ControlState {
  std::map<HTREEITEM, TreeNode> nodes;
  std::vector<HTREEITEM> roots;
  HTREEITEM next_handle = 1;
  HTREEITEM caret = 0;
  HTREEITEM drop = 0;
  bool syncing = false;
  HIMAGELIST images[3] = {0, 0, 0};  // TVSIL_NORMAL, unused, TVSIL_STATE
};

TreeState* StateOf(Window& window) {
  if (!window.control) window.control = std::make_unique<TreeState>();
  return static_cast<TreeState*>(window.control.get());
}

TreeNode* Node(TreeState* s, HTREEITEM item) {
  auto it = s->nodes.find(item);
  return it == s->nodes.end() ? nullptr : &it->second;
}

std::vector<HTREEITEM>& Siblings(TreeState* s, HTREEITEM parent) {
  return parent ? s->nodes[parent].children : s->roots;
}

LRESULT Notify(HWND hwnd, NMHDR* header) {
  HWND parent = ::win::GetParent(hwnd);
  if (!parent) return 0;
  header->hwndFrom = hwnd;
  header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  return SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header));
}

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

std::u16string NodeText(HWND hwnd, TreeState* s, HTREEITEM item) {
  TreeNode* node = Node(s, item);
  if (!node) return u"";
  if (!node->text_callback) return node->text;
  WCHAR buffer[1024] = {};
  struct {
    NMHDR hdr;
    TVITEMW item;
  } info{};
  info.hdr.code = TVN_GETDISPINFOW;
  info.item.mask = TVIF_TEXT;
  info.item.hItem = item;
  info.item.lParam = node->param;
  info.item.pszText = buffer;
  info.item.cchTextMax = 1024;
  Notify(hwnd, &info.hdr);
  if (!info.item.pszText) return u"";
  buffer[1023] = 0;
  return std::u16string(info.item.pszText);
}

void CopyText(const std::u16string& text, LPWSTR out, int capacity) {
  if (!out || capacity <= 0) return;
  int n = std::min<int>(capacity - 1, static_cast<int>(text.size()));
  std::copy_n(text.data(), n, out);
  out[n] = 0;
}

HTREEITEM HandleOf(const QTreeWidgetItem* item) {
  return item ? static_cast<HTREEITEM>(item->data(0, Qt::UserRole).toUInt()) : 0;
}

bool ChangeCaret(HWND hwnd, HTREEITEM item, UINT action);

class TreeWidget : public QTreeWidget {
 public:
  TreeWidget(HWND hwnd, QWidget* parent) : QTreeWidget(parent), hwnd_(hwnd) {
    setHeaderHidden(true);
    setColumnCount(1);
    QObject::connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
      auto window = GetWindow(hwnd_);
      if (!window || StateOf(*window)->syncing || !current) return;
      ChangeCaret(hwnd_, HandleOf(current), TVC_BYMOUSE);
    });
    QObject::connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { CheckChanged(item); });
    QObject::connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Expanded(item, true); });
    QObject::connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) { Expanded(item, false); });
  }
  void Sync(TreeState* s);
  void Show(TreeState* s, HTREEITEM item);

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    NMTVKEYDOWN key{};
    key.hdr.code = TVN_KEYDOWN;
    key.wVKey = static_cast<WORD>(VirtualKeyOf(event));
    if (key.wVKey) Notify(hwnd_, &key.hdr);
    if (GetWindow(hwnd_)) QTreeWidget::keyPressEvent(event);
  }

 private:
  void CheckChanged(QTreeWidgetItem* item) {
    auto window = GetWindow(hwnd_);
    if (!window || StateOf(*window)->syncing) return;
    TreeState* s = StateOf(*window);
    TreeNode* node = Node(s, HandleOf(item));
    if (!node || !(window->style & TVS_CHECKBOXES)) return;
    UINT image = item->checkState(0) == Qt::Checked ? 2 : 1;
    UINT old_state = node->state;
    node->state = (node->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(image);
    if (node->state == old_state) return;
    NMTVITEMCHANGE notice{};
    notice.hdr.code = TVN_ITEMCHANGEDW;
    notice.uChanged = TVIF_STATE;
    notice.hItem = HandleOf(item);
    notice.uStateNew = node->state;
    notice.uStateOld = old_state;
    notice.lParam = node->param;
    Notify(hwnd_, &notice.hdr);
  }
  // The user's expanding: the parent may refuse it.
  void Expanded(QTreeWidgetItem* item, bool expanded) {
    auto window = GetWindow(hwnd_);
    if (!window || StateOf(*window)->syncing) return;
    HTREEITEM handle = HandleOf(item);
    UINT action = expanded ? TVE_EXPAND : TVE_COLLAPSE;
    if (NotifyTree(hwnd_, TVN_ITEMEXPANDINGW, action, 0, handle)) {
      window = GetWindow(hwnd_);
      if (!window) return;
      StateOf(*window)->syncing = true;
      item->setExpanded(!expanded);
      StateOf(*window)->syncing = false;
      return;
    }
    window = GetWindow(hwnd_);
    if (!window) return;
    if (TreeNode* node = Node(StateOf(*window), handle))
      node->state = expanded ? (node->state | TVIS_EXPANDED) : (node->state & ~TVIS_EXPANDED);
    NotifyTree(hwnd_, TVN_ITEMEXPANDEDW, action, 0, handle);
  }

  HWND hwnd_;
};

TreeWidget* WidgetFor(Window& window) { return dynamic_cast<TreeWidget*>(window.widget.data()); }

// The widget item of a node shows its text, check box, boldness and
// expansion.
void ShowNode(HWND hwnd, Window& window, TreeState* s, HTREEITEM item) {
  TreeNode* node = Node(s, item);
  if (!node || !node->qt) return;
  QTreeWidgetItem* qt = node->qt;
  qt->setText(0, ToQString(NodeText(hwnd, s, item)));
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  HIMAGELIST state_list = s->images[TVSIL_STATE];
  if ((window.style & TVS_CHECKBOXES) && !state_list) {
    flags |= Qt::ItemIsUserCheckable;
    qt->setCheckState(0, ((node->state & TVIS_STATEIMAGEMASK) >> 12) == 2 ? Qt::Checked : Qt::Unchecked);
  }
  // The image, the selected image when the item is selected, the state
  // image before them and the overlay over them.
  if (s->images[TVSIL_NORMAL] || state_list) {
    const int state_index = state_list ? static_cast<int>((node->state & TVIS_STATEIMAGEMASK) >> 12) - 1 : -1;
    const int overlay = static_cast<int>((node->state & TVIS_OVERLAYMASK) >> 8);
    QImage normal = ComposeItemImage(state_list, state_index, s->images[TVSIL_NORMAL], node->image, overlay);
    QImage selected = ComposeItemImage(state_list, state_index, s->images[TVSIL_NORMAL], node->selected_image, overlay);
    QIcon icon;
    if (!normal.isNull()) icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal);
    if (!selected.isNull()) icon.addPixmap(QPixmap::fromImage(selected), QIcon::Selected);
    qt->setIcon(0, icon);
  } else {
    qt->setIcon(0, QIcon());
  }
  qt->setFlags(flags);
  QFont font = qt->font(0);
  font.setBold((node->state & TVIS_BOLD) != 0);
  qt->setFont(0, font);
  qt->setChildIndicatorPolicy(node->children_flag ? QTreeWidgetItem::ShowIndicator
                                                  : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  qt->setExpanded((node->state & TVIS_EXPANDED) != 0);
}

// Makes the widget item of a new node at its place among its siblings.
void AddWidgetItem(HWND hwnd, Window& window, TreeState* s, HTREEITEM item) {
  TreeWidget* tree = WidgetFor(window);
  TreeNode* node = Node(s, item);
  if (!tree || !node) return;
  auto& siblings = Siblings(s, node->parent);
  int at = static_cast<int>(std::find(siblings.begin(), siblings.end(), item) - siblings.begin());
  auto* qt = new QTreeWidgetItem();
  qt->setData(0, Qt::UserRole, QVariant::fromValue<uint>(item));
  node->qt = qt;
  s->syncing = true;
  TreeNode* parent = node->parent ? Node(s, node->parent) : nullptr;
  if (parent && parent->qt)
    parent->qt->insertChild(at, qt);
  else
    tree->insertTopLevelItem(at, qt);
  ShowNode(hwnd, window, s, item);
  if (parent) ShowNode(hwnd, window, s, node->parent);
  s->syncing = false;
}

void TreeWidget::Show(TreeState* s, HTREEITEM item) {
  auto window = GetWindow(hwnd_);
  if (!window) return;
  s->syncing = true;
  ShowNode(hwnd_, *window, s, item);
  s->syncing = false;
}

void TreeWidget::Sync(TreeState* s) {
  s->syncing = true;
  TreeNode* caret = Node(s, s->caret);
  setCurrentItem(caret ? caret->qt : nullptr);
  s->syncing = false;
}

bool ChangeCaret(HWND hwnd, HTREEITEM item, UINT action) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  if (item && !Node(s, item)) return false;
  HTREEITEM old_item = s->caret;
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
  if (TreeNode* old_node = Node(s, old_item)) old_node->state &= ~TVIS_SELECTED;
  if (TreeNode* node = Node(s, item)) {
    node->state |= TVIS_SELECTED;
    // The new caret is shown: its parents open.
    for (HTREEITEM up = node->parent; up; up = Node(s, up)->parent) {
      Node(s, up)->state |= TVIS_EXPANDED;
      if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, up);
    }
  }
  s->caret = item;
  if (TreeWidget* tree = WidgetFor(*window)) tree->Sync(s);
  NotifyTree(hwnd, TVN_SELCHANGEDW, action, old_item, item);
  return true;
}

// Depth first, children before their parent, as deleting goes.
void CollectSubtree(TreeState* s, HTREEITEM item, std::vector<HTREEITEM>* out) {
  TreeNode* node = Node(s, item);
  if (!node) return;
  for (HTREEITEM child : node->children) CollectSubtree(s, child, out);
  out->push_back(item);
}

bool DeleteSubtree(HWND hwnd, HTREEITEM item) {
  auto window = GetWindow(hwnd);
  if (!window) return false;
  TreeState* s = StateOf(*window);
  TreeNode* node = Node(s, item);
  if (!node) return false;
  std::vector<HTREEITEM> doomed;
  CollectSubtree(s, item, &doomed);
  for (HTREEITEM gone : doomed) NotifyTree(hwnd, TVN_DELETEITEMW, 0, gone, 0);
  window = GetWindow(hwnd);
  if (!window) return true;
  s = StateOf(*window);
  node = Node(s, item);
  if (!node) return true;
  auto& siblings = Siblings(s, node->parent);
  siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  HTREEITEM parent = node->parent;
  s->syncing = true;
  delete node->qt;  // takes the children's widget items with it
  s->syncing = false;
  for (HTREEITEM gone : doomed) {
    if (s->caret == gone) s->caret = 0;
    if (s->drop == gone) s->drop = 0;
    s->nodes.erase(gone);
  }
  if (parent)
    if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, parent);
  return true;
}

// Items in display order, only below expanded parents.
void VisibleOrder(TreeState* s, const std::vector<HTREEITEM>& level, std::vector<HTREEITEM>* out) {
  for (HTREEITEM item : level) {
    out->push_back(item);
    TreeNode* node = Node(s, item);
    if (node && (node->state & TVIS_EXPANDED)) VisibleOrder(s, node->children, out);
  }
}

HTREEITEM NextItem(TreeState* s, UINT code, HTREEITEM item) {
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
      if (!item || item == TVI_ROOT) return s->roots.empty() ? 0 : s->roots.front();
      return node && !node->children.empty() ? node->children.front() : 0;
    }
    case TVGN_NEXT:
    case TVGN_PREVIOUS: {
      if (!node) return 0;
      auto& siblings = Siblings(s, node->parent);
      auto it = std::find(siblings.begin(), siblings.end(), item);
      if (code == TVGN_NEXT) return it + 1 < siblings.end() ? *(it + 1) : 0;
      return it != siblings.begin() ? *(it - 1) : 0;
    }
    case TVGN_FIRSTVISIBLE:
    case TVGN_LASTVISIBLE:
    case TVGN_NEXTVISIBLE:
    case TVGN_PREVIOUSVISIBLE: {
      std::vector<HTREEITEM> order;
      VisibleOrder(s, s->roots, &order);
      if (order.empty()) return 0;
      if (code == TVGN_FIRSTVISIBLE) return order.front();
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

bool TextBefore(const std::u16string& a, const std::u16string& b) { return ToUpper(a) < ToUpper(b); }

QWidget* MakeTree(Window& window, QWidget* parent) {
  auto* tree = new TreeWidget(window.hwnd, parent);
  tree->setRootIsDecorated((window.style & (TVS_LINESATROOT | TVS_HASBUTTONS)) != 0);
  return tree;
}

LRESULT TreeProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto window = GetWindow(hwnd);
  if (!window) return 0;
  TreeState* s = StateOf(*window);
  switch (message) {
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
      if (item.mask & TVIF_STATE) node.state = item.state & item.stateMask & ~TVIS_SELECTED;
      if (item.mask & TVIF_IMAGE) node.image = item.iImage;
      if (item.mask & TVIF_SELECTEDIMAGE) node.selected_image = item.iSelectedImage;
      if (item.mask & TVIF_CHILDREN) node.children_flag = item.cChildren;
      // Check boxes start unchecked (state image 1).
      if ((window->style & TVS_CHECKBOXES) && !(node.state & TVIS_STATEIMAGEMASK)) node.state |= INDEXTOSTATEIMAGEMASK(1);
      auto& siblings = Siblings(s, parent);
      std::size_t at = siblings.size();
      if (insert->hInsertAfter == TVI_FIRST) {
        at = 0;
      } else if (insert->hInsertAfter == TVI_SORT) {
        at = 0;
        while (at < siblings.size() && !TextBefore(node.text, NodeText(hwnd, s, siblings[at]))) ++at;
      } else if (insert->hInsertAfter != TVI_LAST && insert->hInsertAfter) {
        auto it = std::find(siblings.begin(), siblings.end(), insert->hInsertAfter);
        if (it != siblings.end()) at = static_cast<std::size_t>(it - siblings.begin()) + 1;
      }
      HTREEITEM handle = s->next_handle++;
      s->nodes[handle] = node;
      auto& place = Siblings(s, parent);  // the map may have moved the parent's node
      place.insert(place.begin() + static_cast<std::ptrdiff_t>(at), handle);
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
      return NextItem(s, static_cast<UINT>(wparam), static_cast<HTREEITEM>(lparam));
    case TVM_SELECTITEM: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      if (wparam == TVGN_CARET) return ChangeCaret(hwnd, item, TVC_UNKNOWN) ? TRUE : FALSE;
      if (wparam == TVGN_DROPHILITE) {
        if (TreeNode* old_node = Node(s, s->drop)) old_node->state &= ~TVIS_DROPHILITED;
        s->drop = Node(s, item) ? item : 0;
        if (TreeNode* node = Node(s, s->drop)) node->state |= TVIS_DROPHILITED;
        return TRUE;
      }
      if (wparam == TVGN_FIRSTVISIBLE) {
        if (TreeWidget* tree = WidgetFor(*window); tree && Node(s, item) && Node(s, item)->qt)
          tree->scrollToItem(Node(s, item)->qt, QAbstractItemView::PositionAtTop);
        return Node(s, item) ? TRUE : FALSE;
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
        if (item->mask & TVIF_TEXT) CopyText(NodeText(hwnd, s, item->hItem), item->pszText, item->cchTextMax);
        if (item->mask & TVIF_PARAM) item->lParam = node->param;
        if (item->mask & TVIF_STATE) item->state = node->state & item->stateMask;
        if (item->mask & TVIF_IMAGE) item->iImage = node->image;
        if (item->mask & TVIF_SELECTEDIMAGE) item->iSelectedImage = node->selected_image;
        if (item->mask & TVIF_CHILDREN) item->cChildren = node->children.empty() ? node->children_flag : 1;
        return TRUE;
      }
      if (item->mask & TVIF_TEXT) {
        node->text_callback = item->pszText == LPSTR_TEXTCALLBACKW;
        node->text = node->text_callback || !item->pszText ? u"" : std::u16string(item->pszText);
      }
      if (item->mask & TVIF_PARAM) node->param = item->lParam;
      // The caret moves only through TVM_SELECTITEM.
      if (item->mask & TVIF_STATE) {
        UINT mask = item->stateMask & ~TVIS_SELECTED;
        node->state = (node->state & ~mask) | (item->state & mask);
      }
      if (item->mask & TVIF_IMAGE) node->image = item->iImage;
      if (item->mask & TVIF_SELECTEDIMAGE) node->selected_image = item->iSelectedImage;
      if (item->mask & TVIF_CHILDREN) node->children_flag = item->cChildren;
      if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, item->hItem);
      return TRUE;
    }
    case TVM_GETITEMSTATE: {
      TreeNode* node = Node(s, static_cast<HTREEITEM>(wparam));
      return node ? node->state & static_cast<UINT>(lparam) : 0;
    }
    case TVM_EXPAND: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      TreeNode* node = Node(s, item);
      if (!node || (node->children.empty() && !node->children_flag)) return FALSE;
      UINT action = static_cast<UINT>(wparam) & 3;
      bool open = action == TVE_EXPAND ? true : action == TVE_COLLAPSE ? false : !(node->state & TVIS_EXPANDED);
      if (open == ((node->state & TVIS_EXPANDED) != 0)) return FALSE;
      // As Windows: no expanding notifications for the message.
      node->state = open ? (node->state | TVIS_EXPANDED) : (node->state & ~TVIS_EXPANDED);
      if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, item);
      return TRUE;
    }
    case TVM_GETCOUNT:
      return static_cast<LRESULT>(s->nodes.size());
    case TVM_GETVISIBLECOUNT: {
      if (TreeWidget* tree = WidgetFor(*window)) {
        int row = tree->sizeHintForRow(0);
        return row > 0 ? tree->viewport()->height() / row : 0;
      }
      return 0;
    }
    case TVM_ENSUREVISIBLE: {
      HTREEITEM item = static_cast<HTREEITEM>(lparam);
      TreeNode* node = Node(s, item);
      if (!node) return FALSE;
      for (HTREEITEM up = node->parent; up; up = Node(s, up)->parent) {
        Node(s, up)->state |= TVIS_EXPANDED;
        if (TreeWidget* tree = WidgetFor(*window)) tree->Show(s, up);
      }
      if (TreeWidget* tree = WidgetFor(*window); tree && node->qt) tree->scrollToItem(node->qt);
      return TRUE;
    }
    case TVM_SORTCHILDREN: {
      HTREEITEM parent = static_cast<HTREEITEM>(lparam) == TVI_ROOT ? 0 : static_cast<HTREEITEM>(lparam);
      if (parent && !Node(s, parent)) return FALSE;
      auto sort_level = [&](auto& self, HTREEITEM level_parent) -> void {
        auto& siblings = Siblings(s, level_parent);
        std::stable_sort(siblings.begin(), siblings.end(), [&](HTREEITEM a, HTREEITEM b) {
          return TextBefore(NodeText(hwnd, s, a), NodeText(hwnd, s, b));
        });
        if (TreeWidget* tree = WidgetFor(*window)) {
          s->syncing = true;
          TreeNode* p = level_parent ? Node(s, level_parent) : nullptr;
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
          for (HTREEITEM child : siblings) tree->Show(s, child);
          tree->Sync(s);
        }
        if (wparam)
          for (HTREEITEM child : std::vector<HTREEITEM>(siblings)) self(self, child);
      };
      sort_level(sort_level, parent);
      return TRUE;
    }
    case TVM_GETIMAGELIST:
      return wparam == TVSIL_NORMAL || wparam == TVSIL_STATE ? s->images[wparam] : 0;
    case TVM_SETIMAGELIST: {
      if (wparam != TVSIL_NORMAL && wparam != TVSIL_STATE) return 0;
      HIMAGELIST previous = s->images[wparam];
      s->images[wparam] = static_cast<HIMAGELIST>(lparam);
      if (TreeWidget* tree = WidgetFor(*window)) {
        int width = 0, height = 0, cx = 0, cy = 0;
        if (ImageList_GetIconSize(s->images[TVSIL_STATE], &cx, &cy)) width += cx, height = std::max(height, cy);
        if (ImageList_GetIconSize(s->images[TVSIL_NORMAL], &cx, &cy)) width += cx, height = std::max(height, cy);
        if (width > 0) tree->setIconSize(QSize(width, height));
        s->syncing = true;
        for (auto& [handle, node] : s->nodes) ShowNode(hwnd, *window, s, handle);
        s->syncing = false;
      }
      return previous;
    }
    case TVM_SETBKCOLOR:
    case TVM_SETTEXTCOLOR: {
      if (window->widget) {
        QPalette palette = window->widget->palette();
        COLORREF colour = static_cast<COLORREF>(lparam);
        if (colour != CLR_INVALID)
          palette.setColor(message == TVM_SETBKCOLOR ? QPalette::Base : QPalette::Text, ToQColor(colour));
        window->widget->setPalette(palette);
      }
      return static_cast<LRESULT>(CLR_INVALID);
    }
    case WM_GETDLGCODE:
      return 0x0001 | 0x0080;  // DLGC_WANTARROWS | DLGC_WANTCHARS
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace

void RegisterTreeView() { AddBuiltinClass(WC_TREEVIEW, TreeProc, MakeTree); }

}  // namespace win::ui
