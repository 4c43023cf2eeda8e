// The control centre's window bases in their plain look: the skinned
// dialog (the skin's half refuses while the skin's LAYOUT resources are
// missing), the docking dialog that shows one panel beside its tree, the
// panel base, and the module panel with its copy of the module's slot.
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "common/ui/ui_module.h"
#include "console/skin_formats.h"
#include "platform/ui/afx.h"
#include "platform/ui/afx_controls.h"

namespace orvex::console {


// Window messages of the control centre.
constexpr UINT WM_PANEL_REFRESH = win::WM_USER + 19;  // wParam 1: the panel on show
constexpr UINT WM_TRAY_CALLBACK = win::WM_USER + 20;
constexpr UINT WM_MODULE_STATE = win::WM_USER + 23;   // wParam flags, lParam module id
constexpr UINT WM_ADD_TASK = win::WM_USER + 24;
constexpr UINT WM_TO_TRAY = win::WM_USER + 25;
constexpr UINT WM_END_AT_ONCE = win::WM_USER + 30;
constexpr UINT WM_TREE_TIP = win::WM_USER + 100;

// The main window's skin layout and the docked panel's.
constexpr UINT kMainLayoutId = 25100;
constexpr UINT kDockedLayoutId = 25109;
constexpr UINT kPlainLayoutId = 25200;

// The non-client answer of a skinned window for a point of its window
// rectangle (both in the same coordinates), or -1 when the default
// handling decides (with `drag_anywhere`, HTCLIENT then turns into
// HTCAPTION).
LRESULT SkinHitTest(std::uint32_t flags, const win::RECT& window, win::POINT point, int border_width,
                    int caption_height, bool* drag_anywhere);
// Corrects a WM_SIZING rectangle to the limits (-1: none) on the side being
// dragged.
void ApplySizeLimits(win::RECT* rect, win::WPARAM edge, int min_width, int min_height, int max_width,
                     int max_height);

class CSkinDlg : public afx::CDialog {
 public:
  using afx::CDialog::CDialog;
  ~CSkinDlg() override;
  // Whether a LAYOUT resource is on the resource-module chain.
  static bool HasLayout(UINT id);
  // Applies the layout's features within `mask`; the features applied.
  // Skin bitmaps are not drawn yet: the bitmap feature is dropped as when
  // a bitmap does not load.
  std::uint32_t ApplySkinLayout(const SkinLayoutRecord& layout, std::uint32_t mask);
  // 0 when the LAYOUT resource is missing or refused.
  std::uint32_t ApplySkinLayoutResource(UINT id, std::uint32_t mask);
  void RemoveSkinLayout(std::uint32_t mask);
  std::uint32_t GetSkinFlags() const { return flags_; }
  void LayoutSkinControls();
  // Colour `index` (0-6) of the layout; 0 for other indexes.
  win::COLORREF SkinColour(win::WPARAM index) const;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  // The tooltip control comes up with the dialog; every message reaches it
  // first.
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(win::MSG* msg) override;
  afx::CToolTipCtrl& tooltips() { return tips_; }
  // The big caption texts drawn as pictures with the skin's fonts (ids
  // 0xFFF0 and 0xFFF1); off removes them.
  void DrawCaptionLabels(bool on);
  // Caption text 0 (the window text when empty) and 1.
  void SetCaptionText(int index, const std::u16string& text) { captions_[index & 1] = text; }
  // The shared "BUTTONS" table: the main window's unless one is given.
  void SetLayoutTable(const std::vector<LayoutEntry>* table) { layout_table_ = table; }
  const std::vector<LayoutEntry>* LayoutTable() const;
  afx::CWnd* CaptionLabel(int index) { return labels_[index & 1].m_hWnd ? &labels_[index & 1] : nullptr; }
  // The LAYOUT resource of the chain, read within its size; false when it
  // is missing or refused.
  static bool LoadSkinLayout(UINT id, SkinLayoutRecord* layout);
  // The look under a rectangle of the client area, as a bitmap the caller
  // owns: without skin bitmaps a rectangle of the button-face colour.
  // With the nine-part frame: the top-left corner as far as it reaches,
  // then the top edge tiled on in the phase the rectangle's place gives.
  win::HBITMAP CaptureSkinBackground(const win::RECT& rect);
  static win::HBITMAP PlainBackground(const win::RECT& rect);
  // The skinned look needs its layout; without it the dialog stays plain
  // and the answer is false.
  bool ApplySkinLayout(UINT id);

 private:
  void FreeSkin(std::uint32_t mask);
  bool FrameReady() const;
  void PaintSkinFrame();
  struct SavedControl {
    UINT id;
    DWORD style;
    DWORD ex_style;
    win::RECT rect;
  };
  std::uint32_t flags_ = 0;
  std::uint32_t colours_[kSkinColourCount] = {};
  win::HBRUSH brush_ = 0;
  int min_width_ = -1, min_height_ = -1, max_width_ = -1, max_height_ = -1;
  int width_ = -1, height_ = -1;
  int border_width_ = 0, caption_height_ = 0;
  std::vector<SkinControl> controls_;
  bool plain_saved_ = false;
  DWORD plain_style_ = 0, plain_ex_style_ = 0;
  LONG plain_width_ = 0, plain_height_ = 0;
  std::vector<SavedControl> plain_controls_;
  afx::CToolTipCtrl tips_;
  win::HBITMAP bitmaps_[8] = {};
  std::u16string captions_[2];
  afx::CStatic labels_[2];
  win::HBITMAP label_pictures_[2] = {};
  const std::vector<LayoutEntry>* layout_table_ = nullptr;
  bool bitmaps_owned_ = false;  // handles given by the main window stay its own
};

class CPanelBase;

class CDockDlg : public CSkinDlg {
 public:
  using CSkinDlg::CSkinDlg;
  // Hides the panel on show and shows this one (null: none) beside the
  // tree control `dock_anchor_id`.
  void ShowPanel(CPanelBase* panel);
  CPanelBase* shown_panel() const { return shown_; }
  // Places the shown panel again, after a size or look change.
  void DockPanel();

 protected:
  UINT dock_anchor_id_ = 0;

 private:
  CPanelBase* shown_ = nullptr;
};

class CPanelBase : public CSkinDlg {
 public:
  explicit CPanelBase(UINT template_id) : CSkinDlg(template_id), template_id_(template_id) {}
  // A child dialog of the main window, hidden.
  BOOL CreatePanel(afx::CWnd* parent) { return Create(template_id_, parent); }
  // Plain only, until the skins arrive: kept for the mode switch.
  virtual void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps) {
    (void)bitmaps;
    skinned_ = skinned;
  }
  // A log panel's record counts (all, deleted); false for other panels.
  virtual bool RecordCounts(DWORD* all, DWORD* deleted) {
    (void)all, (void)deleted;
    return false;
  }
  // WM_PANEL_REFRESH; 1 for the panel on show, 0 on the full cycle.
  virtual void OnRefresh(win::WPARAM on_show) { (void)on_show; }
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  void OnOK() override {}
  void OnCancel() override {}
  UINT template_id() const { return template_id_; }

 private:
  UINT template_id_;
  bool skinned_ = false;
};

}  // namespace orvex::console
