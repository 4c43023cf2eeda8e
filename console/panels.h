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
#include "console/skin_controls.h"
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
  // Skin bitmaps that do not all load drop the bitmap feature.
  std::uint32_t ApplySkinLayout(const SkinLayoutRecord& layout, std::uint32_t mask);
  // 0 when the LAYOUT resource is missing or refused.
  std::uint32_t ApplySkinLayoutResource(UINT id, std::uint32_t mask);
  void RemoveSkinLayout(std::uint32_t mask);
  std::uint32_t GetSkinFlags() const { return flags_; }
  // The skin's minimum width (-1 without size limits).
  int SkinMinWidth() const { return (flags_ & kSkinSizeLimits) ? min_width_ : -1; }
  void LayoutSkinControls();
  // Colour `index` (0-6) of the layout; 0 for other indexes.
  win::COLORREF SkinColour(win::WPARAM index) const;
  // Sets colour `index` (0-6) without a layout (the plain look's frame
  // colour, which labels draw their rules in).
  void SetSkinColour(int index, win::COLORREF colour) {
    if (index >= 0 && index < kSkinColourCount) colours_[index] = colour;
  }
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
  // The image ("GIF" ids with the top bit) mixed through its mask (0:
  // opaque) over the skin's background at (x, y), or where the control's
  // record places it when both are -1; the control takes the picture and
  // the image's size. FALSE when an image does not load, the two differ in
  // size, or -1 finds no record.
  win::BOOL SetBlendedImage(afx::CStatic& control, std::uint32_t image_id, std::uint32_t mask_id, int x, int y);
  // The LAYOUT resource with every feature; false when it is missing or
  // refused (the dialog stays plain).
  bool ApplySkinLayout(UINT id);
  // Turns the buttons of a table (null: the class's own) into skin buttons,
  // or gives them back their plain look.
  void SkinDialogButtons(bool on, const SkinButtonEntry* table = nullptr);
  // The class's own table, ending with control id 0.
  void SetSkinButtonTable(const SkinButtonEntry* table) { button_table_ = table; }
  // The skin button made for a control; null when it is plain.
  CSkinButton* SkinButton(UINT id);
  // Control `id` subclassed as an owner-drawn skin button whose images the
  // caller gives (its plain style kept for ReleaseSkinButton and the
  // window's end); null when the control is missing.
  CSkinButton* MakeSkinButton(UINT id);
  // Control `id` back in its plain look.
  void ReleaseSkinButton(UINT id);
  // The character set of the dialog's font.
  win::BYTE FontCharset();
  // What every skin button of this dialog is drawn with: the shared table,
  // the dialog's id and its font's character set.
  CSkinButton::SkinTexts SkinButtonTexts(bool size_to_image);

 private:
  void FreeSkin(std::uint32_t mask);
  // The rectangle the control records count from.
  win::RECT ReferenceRect();
  // The single whole-window picture: first in z-order, so it paints below
  // the other children; the window takes its size.
  void ShowSinglePicture();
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
  afx::CStatic picture_;
  std::u16string captions_[2];
  afx::CStatic labels_[2];
  win::HBITMAP label_pictures_[2] = {};
  const std::vector<LayoutEntry>* layout_table_ = nullptr;
  bool bitmaps_owned_ = false;  // handles given by the main window stay its own
  struct SkinnedButton {
    UINT id;
    DWORD style;  // the plain one
    std::unique_ptr<CSkinButton> button;
  };
  void ReleaseSkinButtonAt(std::size_t index);
  std::vector<SkinnedButton> skin_buttons_;
  const SkinButtonEntry* button_table_ = nullptr;
};

// The skinned look's back button (2000, its five pictures) on `owner`;
// the skin layout places it.
bool CreateBackButton(afx::CWnd* owner, CSkinButton* button);

class CPanelBase;

// Where the panel window of the skinned look sits against the main window.
struct DockState {
  int side = 4;     // 0 detached, 1 below, 2 left, 3 above, 4 right
  int align = 1;    // 0 none, 1 start edges flush, 2 end edges, 3 both
  LONG offset = 0;  // the panel's start edge from the main window's
  int mode = 3;     // the repositioning last used: 1 start, 2 end, 3 both
};

// Snapping is for edges nearer than this.
constexpr LONG kSnapDistance = 15;

class CDockDlg : public CSkinDlg {
 public:
  using CSkinDlg::CSkinDlg;
  // Hides the panel on show and shows this one (null: none): in the plain
  // look beside the tree control `dock_anchor_id`, in the skinned look as
  // the attached panel window.
  void ShowPanel(CPanelBase* panel);
  CPanelBase* shown_panel() const { return shown_; }
  // Places the shown panel again, after a size or look change.
  void DockPanel();
  // The panel window the main window keeps beside it (null: none).
  void AttachPanelWindow(CPanelBase* panel);
  CPanelBase* attached_panel() const { return attached_; }
  // Moves (or, with both ends aligned, sizes) the attached window along;
  // -1 repeats the last mode.
  void FollowMainWindow(int mode);
  DockState& dock() { return dock_; }
  BOOL OnInitDialog() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

 protected:
  UINT dock_anchor_id_ = 0;

 private:
  void SnapMainWhileMoving(win::RECT* rect);
  void SnapMainWhileSizing(win::RECT* rect, int mode);
  CPanelBase* shown_ = nullptr;
  CPanelBase* attached_ = nullptr;
  DockState dock_;
  win::RECT last_rect_{};
  bool has_last_rect_ = false;
  bool move_snapped_ = false;
  LONG move_shift_x_ = 0, move_shift_y_ = 0;
  int size_snapped_ = 0;  // the modes whose edge snapped in this sizing
  LONG size_shift_[2] = {};
};

class CPanelBase : public CSkinDlg {
 public:
  // The layouts default to the fixed panel's of that dialog.
  explicit CPanelBase(UINT template_id);
  // A child dialog of the main window, hidden.
  BOOL CreatePanel(afx::CWnd* parent) { return Create(template_id_, parent); }
  // Skinned: the back button and the skinned layout, with `bitmaps` (the
  // main window's eight shared frame bitmaps) in place of its own; plain:
  // the plain layout.
  virtual void SetGraphicMode(bool skinned, const win::HBITMAP* bitmaps);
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
  bool skinned() const { return skinned_; }
  // The skinned and the plain LAYOUT resource (0 none).
  void SetLayouts(UINT skinned, UINT plain) {
    skinned_layout_ = skinned;
    plain_layout_ = plain;
  }
  UINT skinned_layout() const { return skinned_layout_; }
  // The back button of the skinned look; null in plain mode.
  CSkinButton* back_button() { return back_.m_hWnd ? &back_ : nullptr; }
  // Back and hide: no panel beside the main window, the parent group of
  // the tree's caret selected.
  void ClosePanel();
  // Whether the skin lets the panel window be sized (its nine-part frame).
  bool Resizable() const { return (GetSkinFlags() & kSkinNinePart) != 0; }
  // Snaps a proposed rectangle of the panel window to the main window;
  // `edges` are the moving ones (1 top, 2 bottom, 4 left, 8 right; 15 the
  // whole window moves) and the main window takes side, alignment and
  // offset.
  void SnapPanelToMain(win::RECT* rect, int edges);
  void ClearSnapShifts() { shift_top_ = shift_bottom_ = shift_left_ = shift_right_ = 0; }

 private:
  LONG shift_top_ = 0, shift_bottom_ = 0, shift_left_ = 0, shift_right_ = 0;
  DWORD plain_control_style_ = 0x0400;  // DS_CONTROL, given back in plain mode
  UINT template_id_;
  bool skinned_ = false;
  UINT skinned_layout_ = 0;
  UINT plain_layout_ = 0;
  CSkinButton back_;
};

}  // namespace orvex::console
