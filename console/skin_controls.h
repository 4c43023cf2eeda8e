// The owner-painted controls of skinned windows: a button drawn from a
// strip of five state images, and a label that paints its own text with a
// small escape-letter markup (bold, normal, path shortening, right
// alignment, rules under the text).
#pragma once

#include "console/win_names.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/skin_formats.h"
#include "platform/ui/afx_controls.h"

namespace orvex::console {

// Messages every skinned dialog answers.
constexpr UINT WM_SKIN_TOOLTIP = win::WM_APP + 0x108;   // wParam control id, lParam text (empty: remove)
constexpr UINT WM_SKIN_ADD_TOOL = win::WM_APP + 0x109;  // lParam a TTTOOLINFOW
constexpr UINT WM_SKIN_COLOUR = win::WM_APP + 0x10A;    // wParam 0-6

// Rows of a state strip.
enum SkinButtonState { kStateNormal = 0, kStatePressed, kStateFocused, kStateDisabled, kStateHover, kStateCount };

// Mixes `image` into the DC at (x, y) through `mask` (0: opaque): every
// byte of the 24-bit rows becomes (image * alpha + (255 - alpha) * dest) /
// 255, alpha the mask's byte there. 0 when a bitmap cannot be read or the
// two differ in size.
win::BOOL BlendBitmap(win::HDC dc, int x, int y, win::HBITMAP image, win::HBITMAP mask);

class CSkinButton : public afx::CButton {
 public:
  CSkinButton() = default;
  ~CSkinButton() override;
  CSkinButton(const CSkinButton&) = delete;
  CSkinButton& operator=(const CSkinButton&) = delete;

  // Five ids ("GIF" with the top bit), the first required, 0 for none; 1
  // only when every given image loaded.
  win::BOOL SetButtonImages(const std::uint32_t ids[kStateCount]);
  // Composes every state from its frame (0: frame 0's) with the texts and
  // the overlay image; with `size_to_image` the window takes one state's
  // size. 1 when every state was composed.
  struct SkinTexts {
    const std::vector<LayoutEntry>* table = nullptr;
    int dialog_id = 0;
    std::u16string caption;
    std::u16string second;
    win::HMODULE module = 0;               // of the overlay images
    const std::uint32_t* images = nullptr;  // five, or null
    const std::uint32_t* masks = nullptr;   // five, or null
    bool size_to_image = false;
    win::BYTE charset = 1;
    UINT control_id = 0;  // 0: its own
  };
  win::BOOL SetSkinImages(const std::uint32_t frames[kStateCount], const SkinTexts& texts);
  // The caption from a string id or, for 0, the window text without '&';
  // the second text from a string id (0 none).
  win::BOOL SetSkinImagesWithText(const std::uint32_t frames[kStateCount], SkinTexts texts, UINT caption_id,
                                  UINT second_id);
  // The button that draws the checked state.
  void SetCheckedPartner(CSkinButton* partner) { partner_ = partner; }
  void FreeImages();

  const std::u16string& tooltip() const { return tooltip_; }
  bool hover() const { return hover_; }
  int stored_check() const { return check_; }
  win::SIZE state_size() const { return win::SIZE{width_, height_}; }
  // The strip row the button shows for a DRAWITEMSTRUCT state.
  int StateRow(UINT item_state) const;
  win::HBITMAP strip() const { return strip_; }

  void PreSubclassWindow() override;
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;
  win::BOOL OnChildNotify(UINT message, win::WPARAM wparam, win::LPARAM lparam, LRESULT* result) override;

 private:
  bool BuildStateStrip();
  bool ComposeStateImage(std::uint32_t frame_id, int state, const SkinTexts& texts);
  void DrawButtonText(win::HBITMAP image, const std::u16string& text, const LayoutEntry& record, int state,
                      win::SIZE frame, win::BYTE charset);
  void DrawFace(win::HDC dc, const win::RECT& rect, UINT item_state, bool hover);
  void FreeStates();
  void FreeOverlay();

  win::HBITMAP states_[kStateCount] = {};
  win::HBITMAP strip_ = 0;
  LONG width_ = 0, height_ = 0;
  bool hover_ = false;
  bool tracking_ = false;
  int check_ = 0;
  bool auto_check_ = false;
  std::u16string tooltip_;
  CSkinButton* partner_ = nullptr;
  afx::CStatic overlay_;
  win::HBITMAP overlay_bitmap_ = 0;
};

// One piece of a label's text: an escape letter, or a run of text; a line
// break (1) right after it ends the line.
struct LabelSegment {
  bool escape = false;
  char16_t letter = 0;
  std::u16string_view text;
  bool line_end = false;
};
// The segment at *pos, moving *pos past it (and past the line break); false
// at the end of the text.
bool SplitLabelSegment(std::u16string_view text, std::size_t* pos, LabelSegment* segment);

class CLinkLabel : public afx::CStatic {
 public:
  CLinkLabel();
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override;

  int font_height = 15;  // 0: the control's font; negative: points
  int line_gap = 2;
  char16_t face_name[kFaceNameChars] = u"Verdana";
  std::u16string last_path;

 private:
  void Paint();
  bool tip_due_ = true;
};

}  // namespace orvex::console
