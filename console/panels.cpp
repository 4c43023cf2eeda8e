#include "console/panels.h"

#include <algorithm>

#include "common/resource_chain.h"
#include "console/gui_utilities.h"
#include "console/kernel_link.h"
#include "console/main_window.h"
#include "platform/modules.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace orvex::console {

namespace {

constexpr UINT kStatusTitleControl = 1010;
constexpr UINT kStatusTextControl = 1011;
constexpr std::size_t kShortNameChars = 64;
constexpr int kDockGap = 7;
constexpr UINT kBackButtonId = 2000;
constexpr UINT kHideButtonId = 1001;
constexpr UINT kPlainDecorationId = 1137;
constexpr std::uint32_t kBackImages[kStateCount] = {kGifImage | 20030, kGifImage | 20031, kGifImage | 20032,
                                                    kGifImage | 20033, kGifImage | 20034};

// The skinned and plain layouts of the fixed panels, by dialog.
struct PanelLayouts {
  UINT dialog, skinned, plain;
};
constexpr PanelLayouts kPanelLayouts[] = {
    {134, 25109, 25209}, {198, 25108, 25208}, {229, 25105, 25205}, {228, 25106, 25206},
    {207, 25107, 25207}, {154, 25103, 25203}, {155, 25101, 25201},
};

}  // namespace

bool CSkinDlg::HasLayout(UINT id) {
  return FindResourceModule(win::MAKEINTRESOURCEW(static_cast<win::WORD>(id)), u"LAYOUT") != 0;
}

bool CSkinDlg::LoadSkinLayout(UINT id, SkinLayoutRecord* layout) {
  const std::vector<std::uint8_t> bytes = LoadResourceCopy(id, u"LAYOUT");
  return ParseSkinLayout(bytes.data(), bytes.size(), layout);
}

win::HBITMAP CSkinDlg::PlainBackground(const win::RECT& rect) {
  const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return 0;
  const win::COLORREF face = win::GetSysColor(win::COLOR_BTNFACE);
  const std::uint32_t pixel = static_cast<std::uint32_t>(win::GetRValue(face)) << 16 |
                              static_cast<std::uint32_t>(win::GetGValue(face)) << 8 | win::GetBValue(face);
  const std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), pixel);
  return win::CreateBitmapFromPixels(width, height, pixels.data());
}

bool CSkinDlg::ApplySkinLayout(UINT id) { return ApplySkinLayoutResource(id, kSkinAllFeatures) != 0; }

CSkinButton* CSkinDlg::SkinButton(UINT id) {
  for (SkinnedButton& skinned : skin_buttons_)
    if (skinned.id == id) return skinned.button.get();
  return nullptr;
}

void CSkinDlg::ReleaseSkinButton(std::size_t index) {
  SkinnedButton& skinned = skin_buttons_[index];
  if (skinned.button->m_hWnd) {
    const HWND button = skinned.button->UnsubclassWindow();
    // The plain style, at the visibility the button has now.
    const DWORD visible = static_cast<DWORD>(win::GetWindowLongW(button, win::GWL_STYLE)) & win::WS_VISIBLE;
    win::SetWindowLongW(button, win::GWL_STYLE, static_cast<LONG>((skinned.style & ~win::WS_VISIBLE) | visible));
    win::InvalidateRect(button, nullptr, TRUE);
  }
  skin_buttons_.erase(skin_buttons_.begin() + static_cast<std::ptrdiff_t>(index));
}

void CSkinDlg::SkinDialogButtons(bool on, const SkinButtonEntry* table) {
  if (!table) table = button_table_;
  if (!table || !m_hWnd) return;
  win::BYTE charset = win::RUSSIAN_CHARSET;
  win::LOGFONTW font{};
  if (win::HFONT own = GetFont(); own && win::GetObjectW(own, sizeof(font), &font)) charset = font.lfCharSet;
  for (const SkinButtonEntry* entry = table; entry->control_id; ++entry) {
    for (std::size_t i = 0; i < skin_buttons_.size(); ++i) {
      if (skin_buttons_[i].id != entry->control_id) continue;
      ReleaseSkinButton(i);
      break;
    }
    if (!on) continue;
    CWnd* control = GetDlgItem(static_cast<int>(entry->control_id));
    if (!control) continue;
    SkinnedButton skinned{entry->control_id, control->GetStyle(), std::make_unique<CSkinButton>()};
    if (!skinned.button->SubclassDlgItem(entry->control_id, this)) continue;
    CSkinButton::SkinTexts texts;
    texts.table = LayoutTable();
    texts.dialog_id = static_cast<int>(m_nIDHelp);
    texts.charset = charset;
    skinned.button->SetSkinImagesWithText(entry->images, texts, entry->caption_id, 0);
    if (entry->tooltip_id) {
      const std::u16string tip = ConsoleString(static_cast<int>(entry->tooltip_id));
      SendMessage(WM_SKIN_TOOLTIP, entry->control_id, reinterpret_cast<win::LPARAM>(tip.c_str()));
    }
    skinned.button->ModifyStyle(win::BS_TYPEMASK, win::BS_OWNERDRAW);
    skin_buttons_.push_back(std::move(skinned));
  }
  Invalidate();
}

void CDockDlg::ShowPanel(CPanelBase* panel) {
  if (shown_ == panel) return;
  if (shown_ && shown_->m_hWnd) shown_->ShowWindow(win::SW_HIDE);
  shown_ = panel;
  if (shown_ && shown_->m_hWnd) {
    DockPanel();
    shown_->ShowWindow(win::SW_SHOW);
    shown_->SendMessage(WM_PANEL_REFRESH, 1, 0);
  }
}

void CDockDlg::DockPanel() {
  if (!shown_ || !shown_->m_hWnd || !m_hWnd) return;
  win::RECT client{};
  GetClientRect(&client);
  LONG left = kDockGap;
  if (CWnd* anchor = GetDlgItem(static_cast<int>(dock_anchor_id_))) {
    win::RECT anchor_rect{};
    anchor->GetWindowRect(&anchor_rect);
    win::RECT own{};
    GetWindowRect(&own);
    left = anchor_rect.right - own.left + kDockGap;
  }
  shown_->MoveWindow(left, kDockGap, std::max<LONG>(client.right - left - kDockGap, 0),
                     std::max<LONG>(client.bottom - 2 * kDockGap, 0));
}

CPanelBase::CPanelBase(UINT template_id) : CSkinDlg(template_id), template_id_(template_id) {
  for (const PanelLayouts& layouts : kPanelLayouts)
    if (layouts.dialog == template_id) SetLayouts(layouts.skinned, layouts.plain);
}

void CPanelBase::SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
  skinned_ = skinned;
  if (back_.m_hWnd) back_.DestroyWindow();
  back_.FreeImages();
  if (!m_hWnd) return;
  if (skinned) {
    if (back_.Create(u"", win::WS_CHILD | win::WS_VISIBLE | win::BS_PUSHBUTTON | win::BS_OWNERDRAW,
                     win::RECT{0, 0, 18, 18}, this, kBackButtonId)) {
      back_.SetButtonImages(kBackImages);
      const win::SIZE size = back_.state_size();
      if (size.cx > 0)
        win::SetWindowPos(back_.m_hWnd, 0, 0, 0, size.cx, size.cy, win::SWP_NOMOVE | win::SWP_NOZORDER | win::SWP_NOACTIVATE);
    }
    SkinLayoutRecord layout;
    if (skinned_layout_ && LoadSkinLayout(skinned_layout_, &layout)) {
      if (bitmaps) {
        layout.head.flags |= kSkinBitmapHandles;
        for (int i = 0; i < 8; ++i) layout.head.bitmaps[i] = bitmaps[i];
      }
      ApplySkinLayout(layout, kSkinAllFeatures);
    }
  } else {
    RemoveSkinLayout(kSkinAllFeatures);
    if (plain_layout_) ApplySkinLayoutResource(plain_layout_, kSkinAllFeatures);
  }
  if (CWnd* decoration = GetDlgItem(static_cast<int>(kPlainDecorationId)))
    decoration->ShowWindow(skinned ? win::SW_HIDE : win::SW_SHOW);
  Invalidate();
}

void CPanelBase::ClosePanel() {
  CMainWnd* main = MainWindow();
  if (!main) return;
  main->ShowPanel(nullptr);
  afx::CTreeCtrl& tree = main->tree();
  if (!tree.m_hWnd) return;
  if (const win::HTREEITEM caret = tree.GetNextItem(0, win::TVGN_CARET))
    if (const win::HTREEITEM parent = tree.GetParentItem(caret)) tree.SelectItem(parent);
}

LRESULT CPanelBase::WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) {
  if (message == WM_PANEL_REFRESH) {
    OnRefresh(wparam);
    return 0;
  }
  if (message == win::WM_COMMAND && win::HIWORD(wparam) == win::BN_CLICKED &&
      (win::LOWORD(wparam) == kBackButtonId || win::LOWORD(wparam) == kHideButtonId)) {
    ClosePanel();
    return 0;
  }
  return CSkinDlg::WindowProc(message, wparam, lparam);
}

CModulePanel::CModulePanel(DWORD module_id, std::u16string key_name, DWORD group)
    : CPanelBase(131), module_id_(module_id), key_name_(std::move(key_name)), group_(group) {}

CModulePanel::~CModulePanel() {
  if (plugin_) plugin_->Release();
  if (m_hWnd) DestroyWindow();
  if (library_) win::FreeLibrary(library_);
}

bool CModulePanel::BindUiPlugin(const char16_t* ui_file, CUiModule* built_in) {
  if (ui_file && *ui_file) {
    library_ = win::LoadLibraryW(ui_file);
    library_ioctl_ = library_ ? reinterpret_cast<OrvexIoctlFn>(win::GetProcAddress(library_, "OrvexIoctl")) : nullptr;
    DWORD result = 0, length = 0;
    if (!library_ioctl_ ||
        library_ioctl_(module_id_, 0, 0, UI_QUERY, nullptr, 0, nullptr, &length, &result) != kStatusOk || !result) {
      if (library_) win::FreeLibrary(library_);
      library_ = 0;
      library_ioctl_ = nullptr;
      return false;
    }
    return true;
  }
  if (built_in) {
    plugin_ = built_in;
  } else {
    default_plugin_ = std::make_unique<CUiModule>(module_id_);
    plugin_ = default_plugin_.get();
  }
  return true;
}

BOOL CModulePanel::OnInitDialog() {
  CPanelBase::OnInitDialog();
  SetDlgItemText(kStatusTitleControl, DisplayName());
  return TRUE;
}

DWORD CModulePanel::CallPluginIoctl(DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
                                    DWORD* result) {
  DWORD length = out_length ? *out_length : 0;
  DWORD value = 0;
  DWORD status = kStatusNotHandled;
  if (library_ioctl_)
    status = library_ioctl_(module_id_, 0, 0, code, in, in_length, out, &length, &value);
  else if (plugin_)
    status = plugin_->Control(module_id_, 0, 0, code, in, in_length, out, &length, &value);
  if (out_length) *out_length = length;
  if (result) *result = value;
  return status;
}

DWORD CModulePanel::ReadState(KernelLink& link) {
  ModuleSlot slot{};
  int index = slot_index_;
  if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot) || slot.module_id != module_id_) {
    index = link.FindModuleSlot(module_id_);
    if (index < 0 || !link.ReadSlot(static_cast<DWORD>(index), &slot)) slot = ModuleSlot{};
  }
  slot_index_ = index;
  slot_ = slot;
  return slot_.state;
}

void CModulePanel::OnRefresh(win::WPARAM) {
  CMainWnd* main = MainWindow();
  if (!main) return;
  const DWORD before = slot_.state;
  ReadState(main->link());
  if (m_hWnd) SetDlgItemText(kStatusTextControl, slot_.status_text);
  if (slot_.state != before) main->PostMessage(WM_MODULE_STATE, 1, static_cast<win::LPARAM>(module_id_));
}

int CModulePanel::StateImage() const {
  switch (slot_.state) {
    case 1:
      return 1;
    case 2:
      return 2;
    default:
      return 0;
  }
}

std::u16string CModulePanel::DisplayName() const {
  std::u16string name = module_id_ == kControlCentreModuleId ? u"Центр управления" : key_name_;
  if (name.empty()) {
    char16_t code[5] = {};
    for (int i = 0; i < 4; ++i) code[i] = static_cast<char16_t>((module_id_ >> (24 - 8 * i)) & 0xFF);
    name = code;
  }
  if (name.size() > kShortNameChars) name.resize(kShortNameChars);
  return name;
}

}  // namespace orvex::console
