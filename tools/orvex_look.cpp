// Our own skin: a dark blue frame with a caption band around light panels.
// Each resource is one row of a table below; sizes are pixels.
#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "tools/skin_maker.h"

namespace orvex::tools {

namespace {

using console::LayoutEntry;
using console::SkinControl;
using console::SkinLayoutRecord;

// The frame's measures: the caption band is the top row of the frame.
constexpr int kBand = 34;
constexpr int kEdge = 6;
constexpr int kBottom = 10;
constexpr int kCornerWidth = 28;
constexpr int kGlyphSize = 18;
constexpr int kGlyphTop = 8;
constexpr int kTextButtonWidth = 72;
constexpr int kTextButtonHeight = 24;
// The alert's clip: a strip of the band.
constexpr int kAlertClipWidth = 320;
constexpr int kAlertClipHeight = 30;

const QColor kBandTop(52, 92, 142);
const QColor kBandBottom(30, 58, 96);
const QColor kOutline(16, 32, 58);
const QColor kInnerLine(98, 136, 184);
const QColor kClient(236, 240, 245);

// Colours as the layout holds them (0x00BBGGRR).
constexpr std::uint32_t Rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b) << 16;
}
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor(static_cast<int>(a.red() + (b.red() - a.red()) * t + 0.5),
                static_cast<int>(a.green() + (b.green() - a.green()) * t + 0.5),
                static_cast<int>(a.blue() + (b.blue() - a.blue()) * t + 0.5));
}

// The band's colour at row y, so that pieces drawn apart meet without seams.
QColor BandAt(int y) { return Mix(kBandTop, kBandBottom, y / static_cast<double>(kBand - 1)); }

void FillBand(QPainter& p, int width) {
  for (int y = 0; y < kBand; ++y) p.fillRect(0, y, width, 1, BandAt(y));
}

void FillEdge(QPainter& p, int width, int height) { p.fillRect(0, 0, width, height, kBandBottom); }

// The About window: a band below the logo, plain colours for few-colour
// displays.
constexpr int kAboutWidth = 360;
constexpr int kAboutHeight = 240;
constexpr int kLogoHeight = 105;

void PaintAboutBackground(QPainter& p, int w, int h, int) {
  p.fillRect(0, 0, w, h, kClient);
  p.fillRect(0, 0, w, kLogoHeight, kBandBottom);
  p.setPen(kInnerLine);
  p.drawLine(0, kLogoHeight, w, kLogoHeight);
  p.setPen(kOutline);
  p.drawRect(0, 0, w - 1, h - 1);
}

void PaintAboutFewColours(QPainter& p, int w, int h, int) {
  p.fillRect(0, 0, w, h, QColor(255, 255, 255));
  p.fillRect(0, 0, w, kLogoHeight, QColor(0, 0, 128));
  p.setPen(QColor(0, 0, 0));
  p.drawRect(0, 0, w - 1, h - 1);
}

// Frame pieces; `state` is unused.
void PaintTopLeft(QPainter& p, int w, int, int) {
  FillBand(p, w);
  p.fillRect(0, 0, w, 1, kOutline);
  p.fillRect(0, 0, 1, kBand, kOutline);
  p.fillRect(kEdge - 1, kBand - 1, w - kEdge + 1, 1, kInnerLine);
  p.fillRect(kEdge - 1, kBand - 1, 1, 1, kInnerLine);
  // The emblem: a light ring with a tick.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(220, 232, 248), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(7, 9, 15, 15));
  QPainterPath tick;
  tick.moveTo(10.5, 16.5);
  tick.lineTo(13.5, 19.5);
  tick.lineTo(18.5, 13);
  p.drawPath(tick);
}

void PaintTopRight(QPainter& p, int w, int, int) {
  FillBand(p, w);
  p.fillRect(0, 0, w, 1, kOutline);
  p.fillRect(w - 1, 0, 1, kBand, kOutline);
  p.fillRect(0, kBand - 1, w - kEdge + 1, 1, kInnerLine);
}

void PaintTopEdge(QPainter& p, int w, int, int) {
  FillBand(p, w);
  p.fillRect(0, 0, w, 1, kOutline);
  p.fillRect(0, kBand - 1, w, 1, kInnerLine);
}

void PaintBottomEdge(QPainter& p, int w, int h, int) {
  FillEdge(p, w, h);
  p.fillRect(0, 0, w, 1, kInnerLine);
  p.fillRect(0, h - 1, w, 1, kOutline);
}

void PaintLeftEdge(QPainter& p, int w, int h, int) {
  FillEdge(p, w, h);
  p.fillRect(0, 0, 1, h, kOutline);
  p.fillRect(w - 1, 0, 1, h, kInnerLine);
}

void PaintRightEdge(QPainter& p, int w, int h, int) {
  FillEdge(p, w, h);
  p.fillRect(0, 0, 1, h, kInnerLine);
  p.fillRect(w - 1, 0, 1, h, kOutline);
}

void PaintBottomLeft(QPainter& p, int w, int h, int) {
  FillEdge(p, w, h);
  p.fillRect(0, 0, 1, h, kOutline);
  p.fillRect(0, h - 1, w, 1, kOutline);
  p.fillRect(kEdge - 1, 0, 1, 1, kInnerLine);
  p.fillRect(kEdge - 1, 0, w - kEdge + 1, 1, kInnerLine);
}

void PaintBottomRight(QPainter& p, int w, int h, int) {
  FillEdge(p, w, h);
  p.fillRect(w - 1, 0, 1, h, kOutline);
  p.fillRect(0, h - 1, w, 1, kOutline);
  p.fillRect(0, 0, w - kEdge + 1, 1, kInnerLine);
  // The sizing grip: three dots along the diagonal.
  for (int i = 0; i < 3; ++i) p.fillRect(w - 9 - 4 * i, h - 5, 2, 2, kInnerLine);
}

// The glyph buttons sit on the caption band at kGlyphTop.
void GlyphBackground(QPainter& p, int w, int h, int state, const QColor& hover) {
  for (int y = 0; y < h; ++y) p.fillRect(0, y, w, 1, BandAt(kGlyphTop + y));
  p.setRenderHint(QPainter::Antialiasing);
  QRectF face(0.5, 0.5, w - 1, h - 1);
  p.setPen(Qt::NoPen);
  if (state == kPressed) {
    p.setBrush(QColor(18, 36, 64));
    p.drawRoundedRect(face, 3, 3);
  } else if (state == kHover) {
    p.setBrush(hover);
    p.drawRoundedRect(face, 3, 3);
  } else if (state == kFocused) {
    p.setPen(QPen(kInnerLine, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(face, 3, 3);
  }
  const QColor ink = state == kDisabled ? QColor(110, 130, 156) : QColor(226, 236, 250);
  p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::SquareCap));
  p.setBrush(Qt::NoBrush);
  if (state == kPressed) p.translate(1, 1);
}

void PaintMinimise(QPainter& p, int w, int h, int state) {
  GlyphBackground(p, w, h, state, QColor(80, 120, 172));
  p.drawLine(QPointF(5, h - 6), QPointF(w - 5, h - 6));
}

void PaintMaximise(QPainter& p, int w, int h, int state) {
  GlyphBackground(p, w, h, state, QColor(80, 120, 172));
  p.drawRect(QRectF(5, 5, w - 10, h - 10));
}

void PaintClose(QPainter& p, int w, int h, int state) {
  GlyphBackground(p, w, h, state, QColor(196, 64, 60));
  p.drawLine(QPointF(5.5, 5.5), QPointF(w - 5.5, h - 5.5));
  p.drawLine(QPointF(w - 5.5, 5.5), QPointF(5.5, h - 5.5));
}

// The text buttons sit on the client area; the skin button draws their
// captions.
void PaintTextButton(QPainter& p, int w, int h, int state) {
  p.fillRect(0, 0, w, h, kClient);
  p.setRenderHint(QPainter::Antialiasing);
  QColor top(66, 110, 168), bottom(40, 76, 126);
  if (state == kPressed) top = QColor(30, 58, 96), bottom = QColor(44, 80, 130);
  if (state == kHover) top = QColor(88, 136, 198), bottom = QColor(56, 98, 156);
  if (state == kDisabled) top = QColor(168, 178, 192), bottom = QColor(150, 160, 176);
  QLinearGradient fill(0, 0, 0, h);
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 5, 5);
  if (state == kFocused) {
    p.setPen(QPen(QColor(200, 220, 246), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2.5, 2.5, w - 5, h - 5), 3, 3);
  }
}


// The module panel's single background: the frame's colours around the
// client colour, drawn whole.
void PaintPanelBackground(QPainter& p, int w, int h, int) {
  p.fillRect(0, 0, w, h, kClient);
  FillBand(p, w);
  p.fillRect(0, 0, w, 1, kOutline);
  p.fillRect(0, h - 1, w, 1, kOutline);
  p.fillRect(0, 0, 1, h, kOutline);
  p.fillRect(w - 1, 0, 1, h, kOutline);
}

QColor StateFill(int state) {
  switch (state) {
    case kPressed: return QColor(30, 58, 96);
    case kHover: return QColor(88, 136, 198);
    case kDisabled: return QColor(168, 178, 192);
    case kFocused: return QColor(56, 98, 156);
    default: return QColor(66, 110, 168);
  }
}

// The frame of a panel or alert button, the icon drawn over it.
void PaintButtonFrame(QPainter& p, int w, int h, int state) {
  p.fillRect(0, 0, w, h, kClient);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(StateFill(state));
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 4, 4);
}

// An action's or a panel button's icon: a disc in the state's colour.
void PaintIcon(QPainter& p, int w, int h, int state) {
  p.fillRect(0, 0, w, h, StateFill(state));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(220, 232, 248), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(3, 3, w - 6, h - 6));
}

// An icon's mask: opaque (white) on the disc, clear (black) around it.
void PaintIconMask(QPainter& p, int w, int h, int) {
  p.fillRect(0, 0, w, h, Qt::black);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(1, 1, w - 2, h - 2));
}

// The suppressed-alerts icon's mask.
void PaintSuppressedMask(QPainter& p, int w, int h, int) {
  p.fillRect(0, 0, w, h, Qt::black);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(Qt::white, 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
  p.drawLine(QPointF(4, h - 4), QPointF(w - 4, 4));
}

// A check box, empty or ticked, at the left of a strip of the client's
// colour that its text is written on.
void PaintCheck(QPainter& p, int w, int h, int state, bool ticked) {
  p.fillRect(0, 0, w, h, kClient);
  w = h;
  p.setPen(QPen(state == kDisabled ? QColor(150, 160, 176) : kOutline, 1));
  p.setBrush(state == kHover ? QColor(218, 226, 238) : QColor(255, 255, 255));
  p.drawRect(QRectF(1.5, 1.5, w - 3, h - 3));
  if (!ticked) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(StateFill(state == kHover ? kNormal : state), 2));
  QPainterPath tick;
  tick.moveTo(4, h / 2.0);
  tick.lineTo(w / 2.0 - 1, h - 5);
  tick.lineTo(w - 4, 4);
  p.drawPath(tick);
}
void PaintCheckOff(QPainter& p, int w, int h, int state) { PaintCheck(p, w, h, state, false); }
void PaintCheckOn(QPainter& p, int w, int h, int state) { PaintCheck(p, w, h, state, true); }

// The module's on/off switch, off and on.
void PaintSwitch(QPainter& p, int w, int h, int state, bool on) {
  p.fillRect(0, 0, w, h, kClient);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kOutline, 1));
  p.setBrush(on ? QColor(64, 150, 84) : QColor(168, 178, 192));
  p.drawRoundedRect(QRectF(0.5, 0.5, h * 2 - 1, h - 1), h / 2.0, h / 2.0);
  p.setBrush(state == kDisabled ? QColor(210, 214, 220) : QColor(255, 255, 255));
  p.drawEllipse(QRectF(on ? h + 1.5 : 1.5, 1.5, h - 3, h - 3));
}
void PaintSwitchOff(QPainter& p, int w, int h, int state) { PaintSwitch(p, w, h, state, false); }
void PaintSwitchOn(QPainter& p, int w, int h, int state) { PaintSwitch(p, w, h, state, true); }

// The icon of switched-off alerts, and its hover look.
void PaintSuppressed(QPainter& p, int w, int h, int state) {
  p.fillRect(0, 0, w, h, kClient);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(state == kHover ? QColor(200, 40, 40) : QColor(150, 40, 40), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
  p.drawLine(QPointF(4, h - 4), QPointF(w - 4, 4));
}

constexpr int kOne[] = {kNormal};
constexpr int kFiveStates[] = {kNormal, kPressed, kFocused, kDisabled, kHover};
// A button without a picture of its own for the disabled state.
constexpr int kFourStates[] = {kNormal, kPressed, kFocused, kHover};
// Check boxes of the alert: normal, disabled, hover.
constexpr int kCheckStates[] = {kNormal, kDisabled, kHover};
// Icon sets whose ids do not follow the strip's order: the state each id
// stands for, by id.
constexpr int kIdsDisabledFirst[] = {kDisabled, kFocused, kHover, kNormal, kPressed};
constexpr int kIdsFocusedFirst[] = {kFocused, kPressed, kHover, kNormal, kDisabled};
// The panel buttons' default icons 23131-23134 and 23139, masks 23130 and
// 23135-23138.
constexpr int kPanelIconIds[] = {kPressed, kHover, kNormal, kFocused};
constexpr int kPanelMaskIds[] = {kDisabled, kPressed, kHover, kNormal};
constexpr int kIconSize = 24;
constexpr int kPanelButtonWidth = 180;
constexpr int kPanelButtonHeight = 40;
constexpr int kActionWidth = 96;
constexpr int kActionHeight = 32;
constexpr int kCheckWidth = 220;

// The nine-part frame is numbered row by row around the middle: 20000 20001
// 20002 / 20003 - 20004 / 20005 20006 20007.
constexpr SkinPictureSet kPictures[] = {
    {20000, kOne, kCornerWidth, kBand, PaintTopLeft},
    {20001, kOne, 8, kBand, PaintTopEdge},
    {20002, kOne, 24, kBand, PaintTopRight},
    {20003, kOne, kEdge, 8, PaintLeftEdge},
    {20004, kOne, kEdge, 8, PaintRightEdge},
    {20005, kOne, 24, kBottom, PaintBottomLeft},
    {20006, kOne, 8, kBottom, PaintBottomEdge},
    {20007, kOne, 24, kBottom, PaintBottomRight},
    // The main window's minimise, maximise and close; panels' back buttons.
    {20010, kFiveStates, kGlyphSize, kGlyphSize, PaintMinimise},
    {20020, kFiveStates, kGlyphSize, kGlyphSize, PaintMaximise},
    {20030, kFiveStates, kGlyphSize, kGlyphSize, PaintClose},
    // The scheduled tasks' add and delete.
    {20200, kFourStates, 90, kTextButtonHeight, PaintTextButton},
    {20210, kFourStates, 90, kTextButtonHeight, PaintTextButton},
    // The About window's background, in full colour and in 16 colours.
    {20040, kOne, kAboutWidth, kAboutHeight, PaintAboutBackground},
    {20041, kOne, kAboutWidth, kAboutHeight, PaintAboutFewColours},
    // Exit, hide and help.
    {20100, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    {20110, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    {20120, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    // The alert details' hide and help.
    {20130, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    {20140, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    // The alert's information, close and help buttons, its minimise and
    // close glyphs.
    {20250, kFiveStates, kTextButtonWidth + 24, kTextButtonHeight, PaintTextButton},
    {20260, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    {20270, kFourStates, kTextButtonWidth, kTextButtonHeight, PaintTextButton},
    {20300, kFiveStates, kGlyphSize, kGlyphSize, PaintMinimise},
    {20310, kFiveStates, kGlyphSize, kGlyphSize, PaintClose},
    // The module panels' one shared background.
    {20400, kOne, 440, 440, PaintPanelBackground},
    // The module panel: the suppressed-alerts icon and its mask, the switch
    // off and on, and the frames of its four buttons.
    {21001, kOne, 16, 16, PaintSuppressed},
    {21002, kOne, 16, 16, PaintSuppressedMask},
    {21010, kFiveStates, 40, 20, PaintSwitchOff},
    {21015, kFiveStates, 40, 20, PaintSwitchOn},
    {21100, kFiveStates, kPanelButtonWidth, kPanelButtonHeight, PaintButtonFrame},
    {21110, kFiveStates, kPanelButtonWidth, kPanelButtonHeight, PaintButtonFrame},
    {21120, kFiveStates, kPanelButtonWidth, kPanelButtonHeight, PaintButtonFrame},
    {21130, kFiveStates, kPanelButtonWidth, kPanelButtonHeight, PaintButtonFrame},
    // The alert: its three check boxes, unticked and ticked, and the frames
    // of its four action buttons.
    {22010, kCheckStates, kCheckWidth, 16, PaintCheckOff},
    {22013, kCheckStates, kCheckWidth, 16, PaintCheckOn},
    {22020, kCheckStates, kCheckWidth, 16, PaintCheckOff},
    {22023, kCheckStates, kCheckWidth, 16, PaintCheckOn},
    {22030, kCheckStates, kCheckWidth, 16, PaintCheckOff},
    {22033, kCheckStates, kCheckWidth, 16, PaintCheckOn},
    {22100, kFiveStates, kActionWidth, kActionHeight, PaintButtonFrame},
    {22110, kFiveStates, kActionWidth, kActionHeight, PaintButtonFrame},
    {22120, kFiveStates, kActionWidth, kActionHeight, PaintButtonFrame},
    {22130, kFiveStates, kActionWidth, kActionHeight, PaintButtonFrame},
    // Action icons, two sets each: clean, delete, rename, the module's own;
    // the panel buttons' default icons; the built-in action set.
    {23100, kIdsDisabledFirst, kIconSize, kIconSize, PaintIcon},
    {23105, kIdsFocusedFirst, kIconSize, kIconSize, PaintIcon},
    {23110, kIdsFocusedFirst, kIconSize, kIconSize, PaintIcon},
    {23115, kIdsDisabledFirst, kIconSize, kIconSize, PaintIconMask},
    {23120, kIdsFocusedFirst, kIconSize, kIconSize, PaintIconMask},
    {23125, kIdsFocusedFirst, kIconSize, kIconSize, PaintIconMask},
    {23130, kOne, kIconSize, kIconSize, PaintIconMask},
    {23131, kPanelIconIds, kIconSize, kIconSize, PaintIcon},
    {23135, kPanelMaskIds, kIconSize, kIconSize, PaintIconMask},
    {23139, kOne, kIconSize, kIconSize, PaintIcon},
    {23140, kIdsDisabledFirst, kIconSize, kIconSize, PaintIcon},
    {23145, kIdsDisabledFirst, kIconSize, kIconSize, PaintIconMask},
    {23150, kIdsFocusedFirst, kIconSize, kIconSize, PaintIcon},
    {23155, kIdsFocusedFirst, kIconSize, kIconSize, PaintIconMask},
    // The panel buttons' built-in styles 0x10000 to 0x10004: icons and masks.
    {23160, kFiveStates, kIconSize, kIconSize, PaintIcon},
    {23165, kFiveStates, kIconSize, kIconSize, PaintIconMask},
    {23170, kFiveStates, kIconSize, kIconSize, PaintIcon},
    {23175, kFiveStates, kIconSize, kIconSize, PaintIconMask},
    {23180, kFiveStates, kIconSize, kIconSize, PaintIcon},
    {23185, kFiveStates, kIconSize, kIconSize, PaintIconMask},
    {23190, kFiveStates, kIconSize, kIconSize, PaintIcon},
    {23195, kFiveStates, kIconSize, kIconSize, PaintIconMask},
    {23200, kFiveStates, kIconSize, kIconSize, PaintIcon},
    {23205, kFiveStates, kIconSize, kIconSize, PaintIconMask},
};

// Anchors: where left, top, right and bottom count from.
constexpr std::uint32_t kFromRight = 0x2;
constexpr std::uint32_t kFromBottom = 0x8;
constexpr std::uint32_t kRightFromRight = 0x20;
constexpr std::uint32_t kBottomFromBottom = 0x80;
constexpr std::uint32_t kOwnWidth = 0x30;
constexpr std::uint32_t kOwnHeight = 0xC0;
constexpr std::uint32_t kFill = kRightFromRight | kBottomFromBottom;
constexpr std::uint32_t kSized = kOwnWidth | kOwnHeight;

// A frame drawn from the eight pictures, with the band to drag by.
SkinLayoutRecord Framed(int width, int height, int min_width, int min_height) {
  SkinLayoutRecord layout;
  layout.head.flags = console::kSkinBitmaps | console::kSkinNinePart | console::kSkinColours |
                      console::kSkinSizeLimits | console::kSkinControlTable | console::kSkinResizable |
                      console::kSkinCaptionDrag | console::kSkinBorderSizes;
  const std::uint32_t colours[] = {Rgb(236, 240, 245), Rgb(24, 36, 56),  Rgb(52, 92, 142), Rgb(255, 255, 255),
                                   Rgb(218, 226, 238), Rgb(24, 36, 56), Rgb(30, 58, 96)};
  std::copy(std::begin(colours), std::end(colours), layout.head.colours);
  layout.head.min_width = min_width;
  layout.head.min_height = min_height;
  layout.head.max_width = -1;
  layout.head.max_height = -1;
  layout.head.width = width;
  layout.head.height = height;
  layout.head.border_width = kEdge;
  // The band less the border the hit test adds below it.
  layout.head.caption_height = kBand - kEdge;
  // In the slots' order: top-left, top-right, bottom-left, bottom-right,
  // top, bottom, left, right.
  const std::uint32_t ids[] = {20000, 20002, 20005, 20007, 20001, 20006, 20003, 20004};
  for (int i = 0; i < 8; ++i) layout.head.bitmaps[i] = console::kGifImage | ids[i];
  return layout;
}

// A plain window's controls follow its size; nothing else changes.
SkinLayoutRecord Plain(int min_width, int min_height) {
  SkinLayoutRecord layout;
  layout.head.flags = console::kSkinControlTable | (min_width > 0 ? console::kSkinSizeLimits : 0);
  for (std::uint32_t& colour : layout.head.colours) colour = kNone;
  layout.head.min_width = min_width > 0 ? min_width : -1;
  layout.head.min_height = min_height > 0 ? min_height : -1;
  layout.head.max_width = -1;
  layout.head.max_height = -1;
  layout.head.width = -1;
  layout.head.height = -1;
  return layout;
}

// A layout's head with its control records.
SkinLayoutRecord With(SkinLayoutRecord layout, std::span<const SkinControl> controls) {
  layout.controls.assign(controls.begin(), controls.end());
  return layout;
}

constexpr int kMainWidth = 260;
constexpr int kPanelWidth = 440;
constexpr int kWindowHeight = 440;
constexpr int kMargin = 12;
constexpr int kButtonRow = -(kBottom + 6 + kTextButtonHeight);
// A panel's back button where the main window has its close button.
constexpr SkinControl kBackButton = {2000, -(kGlyphSize + 10), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized,
                                     0, 0};

// Main window (dialog 102), skinned.
constexpr SkinControl kMainControls[] = {
    {1002, kMargin, kBand + 6, -kMargin, kButtonRow - 8, kFill, 0, 0},
    {1001, kMargin, kButtonRow, kTextButtonWidth, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {2, kMargin + kTextButtonWidth + 6, kButtonRow, kTextButtonWidth, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1007, kMargin + 2 * (kTextButtonWidth + 6), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromBottom | kSized, 0, 0},
    {1003, -(3 * kGlyphSize + 14), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized, 0, 0},
    {1005, -(2 * kGlyphSize + 12), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized, 0, 0},
    {2000, -(kGlyphSize + 10), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized, 0, 0},
};
SkinLayoutRecord MainSkinned() {
  return With(Framed(kMainWidth, kWindowHeight, 3 * kTextButtonWidth + 2 * kMargin + 12, 240), kMainControls);
}

// Main window, plain: the tree keeps its width, the buttons the bottom.
constexpr SkinControl kMainPlainControls[] = {
    {1002, 11, 11, 180, -45, kOwnWidth | kBottomFromBottom, 0, 0},
    {1001, 11, -34, 66, 23, kFromBottom | kSized, 0, 0},
    {2, 83, -34, 66, 23, kFromBottom | kSized, 0, 0},
    {1007, 155, -34, 66, 23, kFromBottom | kSized, 0, 0},
};
SkinLayoutRecord MainPlain() { return With(Plain(420, 300), kMainPlainControls); }

// Information panel (dialog 154), skinned.
constexpr SkinControl kInfoControls[] = {
    {1028, kMargin + 2, kBand + 8, 240, 16, kSized, 0, 0},
    {1005, kMargin, kBand + 28, -kMargin, kButtonRow - 8, kFill, 0, 0},
    {1006, kMargin, kButtonRow, 150, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1007, -(2 * kTextButtonWidth + kMargin + 6), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -(kTextButtonWidth + kMargin), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    kBackButton,
};
SkinLayoutRecord InfoSkinned() { return With(Framed(kPanelWidth, kWindowHeight, 320, 240), kInfoControls); }

// Information panel, plain: the list fills the panel above its buttons.
constexpr SkinControl kInfoPlainControls[] = {
    {1005, 11, 11, -11, -45, kFill, 0, 0},
    {1006, 11, -34, 130, 23, kFromBottom | kSized, 0, 0},
    {1007, -152, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -77, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
};
SkinLayoutRecord InfoPlain() { return With(Plain(0, 0), kInfoPlainControls); }

// Parameters panel (dialog 155), skinned: the info panel's frame, the
// set-up button where the copy button stands.
constexpr SkinControl kParamsControls[] = {
    {1028, kMargin + 2, kBand + 8, 240, 16, kSized, 0, 0},
    {1005, kMargin, kBand + 28, -kMargin, kButtonRow - 8, kFill, 0, 0},
    {1019, kMargin, kButtonRow, 110, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1007, -(2 * kTextButtonWidth + kMargin + 6), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -(kTextButtonWidth + kMargin), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    kBackButton,
};
SkinLayoutRecord ParamsSkinned() { return With(Framed(kPanelWidth, kWindowHeight, 320, 240), kParamsControls); }

constexpr SkinControl kParamsPlainControls[] = {
    {1005, 11, 11, -11, -56, kFill, 0, 0},
    {1137, 11, -46, -11, 2, kFromBottom | kRightFromRight | kOwnHeight, 0, 0},
    {1019, 11, -34, 100, 23, kFromBottom | kSized, 0, 0},
    {1007, -152, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -77, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
};
SkinLayoutRecord ParamsPlain() { return With(Plain(0, 0), kParamsPlainControls); }

// The list panels: the list fills the frame above one row of buttons, the
// panel's own on the left, help and hide on the right. Skinned, the
// caption label shows the title, so the plain title hides; plain, the
// same row sits on the dialog's margins.
constexpr SkinControl kSkinnedHelp = {1007, -(2 * kTextButtonWidth + kMargin + 6), kButtonRow, kTextButtonWidth,
                                      kTextButtonHeight, kFromRight | kFromBottom | kSized, 0, 0};
constexpr SkinControl kSkinnedHide = {1001, -(kTextButtonWidth + kMargin), kButtonRow, kTextButtonWidth,
                                      kTextButtonHeight, kFromRight | kFromBottom | kSized, 0, 0};
constexpr SkinControl kPlainHelp = {1007, -152, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0};
constexpr SkinControl kPlainHide = {1001, -77, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0};
constexpr SkinControl kSkinnedList = {1005, kMargin, kBand + 6, -kMargin, kButtonRow - 8, kFill, 0, 0};
constexpr SkinControl kPlainList = {1005, 11, 11, -11, -45, kFill, 0, 0};
constexpr SkinControl kHideTitle = {1010, 0, 0, 0, 0, console::kAnchorHide, 0, 0};
constexpr SkinControl kHideDecoration = {1137, 0, 0, 0, 0, console::kAnchorHide, 0, 0};
constexpr SkinControl kPlainDecoration = {1137, 160, -31, 60, 16, kFromBottom | kSized, 0, 0};

SkinLayoutRecord PanelSkinned(std::span<const SkinControl> controls) {
  return With(Framed(kPanelWidth, kWindowHeight, 320, 240), controls);
}

// Threat and event logs (dialogs 198 and 134): the copy button.
constexpr SkinControl kRecordLogControls[] = {
    kHideTitle,     kSkinnedList, {1006, kMargin, kButtonRow, 150, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    kHideDecoration, kSkinnedHelp, kSkinnedHide, kBackButton,
};
SkinLayoutRecord RecordLogSkinned() { return PanelSkinned(kRecordLogControls); }
constexpr SkinControl kRecordLogPlainControls[] = {
    kPlainList, {1006, 11, -34, 140, 23, kFromBottom | kSized, 0, 0}, kPlainDecoration, kPlainHelp, kPlainHide,
};
SkinLayoutRecord RecordLogPlain() { return With(Plain(0, 0), kRecordLogPlainControls); }

// Scan logs (dialog 229): the list and help and hide only.
constexpr SkinControl kScanLogsControls[] = {kHideTitle, kSkinnedList, kSkinnedHelp, kSkinnedHide, kBackButton};
SkinLayoutRecord ScanLogsSkinned() { return PanelSkinned(kScanLogsControls); }
constexpr SkinControl kScanLogsPlainControls[] = {kPlainList, kPlainHelp, kPlainHide};
SkinLayoutRecord ScanLogsPlain() { return With(Plain(0, 0), kScanLogsPlainControls); }

// One scan log's view (dialog 230), a window of its own with a back
// button; plain, it is laid out as the scan logs are.
SkinLayoutRecord ScanLogViewSkinned() { return With(Framed(480, 360, 320, 200), kScanLogsControls); }

// Quarantine (dialog 228): add and send for analysis.
constexpr SkinControl kQuarantineControls[] = {
    kHideTitle,
    kSkinnedList,
    {1163, kMargin, kButtonRow, 90, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1166, kMargin + 96, kButtonRow, 190, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    kSkinnedHelp, kSkinnedHide,
    kBackButton,
};
SkinLayoutRecord QuarantineSkinned() { return PanelSkinned(kQuarantineControls); }
constexpr SkinControl kQuarantinePlainControls[] = {
    kPlainList,
    {1163, 11, -34, 75, 23, kFromBottom | kSized, 0, 0},
    {1166, 92, -34, 160, 23, kFromBottom | kSized, 0, 0},
    kPlainHelp, kPlainHide,
};
SkinLayoutRecord QuarantinePlain() { return With(Plain(0, 0), kQuarantinePlainControls); }

// Scheduled tasks (dialog 207): add and delete.
constexpr SkinControl kSchedulerControls[] = {
    kHideTitle,
    kSkinnedList,
    {1054, kMargin, kButtonRow, 90, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1078, kMargin + 96, kButtonRow, 90, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    kHideDecoration,
    kSkinnedHelp, kSkinnedHide,
    kBackButton,
};
SkinLayoutRecord SchedulerSkinned() { return PanelSkinned(kSchedulerControls); }
constexpr SkinControl kSchedulerPlainControls[] = {
    kPlainList,
    {1054, 11, -34, 75, 23, kFromBottom | kSized, 0, 0},
    {1078, 92, -34, 75, 23, kFromBottom | kSized, 0, 0},
    kPlainDecoration,
    kPlainHelp, kPlainHide,
};
SkinLayoutRecord SchedulerPlain() { return With(Plain(0, 0), kSchedulerPlainControls); }

// Module panel (dialog 131), skinned: one background picture shared by
// every panel; the name label hides, the caption shows the title. The
// switch and the four buttons take their pictures' sizes.
constexpr int kPanelButtonsTop = 240;
constexpr SkinControl kModulePanelControls[] = {
    {1009, 0, 0, 0, 0, console::kAnchorHide, 0, 0},
    {1006, kMargin, kBand + 10, 40, 20, kSized, 0, 0},
    {1106, -(16 + kMargin), kBand + 12, 16, 16, kFromRight | kSized, 0, 0},
    {1016, kMargin, kBand + 40, -kMargin, 110, kRightFromRight | kOwnHeight, 0, 0},
    {1028, kMargin, kBand + 156, -kMargin, 36, kRightFromRight | kOwnHeight, 0, 0},
    {1002, kMargin, kPanelButtonsTop, kPanelButtonWidth, kPanelButtonHeight, kSized, 0, 0},
    {1003, kMargin + kPanelButtonWidth + 16, kPanelButtonsTop, kPanelButtonWidth, kPanelButtonHeight, kSized, 0, 0},
    {1004, kMargin, kPanelButtonsTop + kPanelButtonHeight + 10, kPanelButtonWidth, kPanelButtonHeight, kSized, 0, 0},
    {1005, kMargin + kPanelButtonWidth + 16, kPanelButtonsTop + kPanelButtonHeight + 10, kPanelButtonWidth,
     kPanelButtonHeight, kSized, 0, 0},
    kSkinnedHelp,
    kSkinnedHide,
    kBackButton,
};
SkinLayoutRecord ModulePanelSkinned() {
  SkinLayoutRecord layout = With(Framed(kPanelWidth, kWindowHeight, 320, 240), kModulePanelControls);
  layout.head.flags &= ~console::kSkinNinePart;
  for (std::uint32_t& bitmap : layout.head.bitmaps) bitmap = 0;
  layout.head.bitmaps[0] = console::kGifImage | 20400;
  return layout;
}

// Alert window (dialog 197), skinned: the plain decorations hide; the clip
// runs along the band under the caption; the check boxes and the action
// buttons take their pictures' sizes.
constexpr int kAlertWidth = 480;
constexpr int kAlertHeight = 380;
constexpr int kAlertBoxes = kBand + 196;
constexpr int kAlertActions = kBand + 250;
constexpr SkinControl kAlertControls[] = {
    {1028, 0, 0, 0, 0, console::kAnchorHide, 0, 0},
    {1032, 0, 0, 0, 0, console::kAnchorHide, 0, 0},
    {1034, 0, 0, 0, 0, console::kAnchorHide, 0, 0},
    {1018, kEdge, 2, kAlertClipWidth, kAlertClipHeight, kSized, 0, 0},
    {1006, -(2 * kGlyphSize + 12), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized, 0, 0},
    {2000, -(kGlyphSize + 10), kGlyphTop, kGlyphSize, kGlyphSize, kFromRight | kSized, 0, 0},
    {1135, kMargin, kBand + 10, -kMargin, 90, kRightFromRight | kOwnHeight, 0, 0},
    {1029, kMargin, kBand + 104, -kMargin, 60, kRightFromRight | kOwnHeight, 0, 0},
    {1134, kMargin, kBand + 172, 240, 16, kSized, 0, 0},
    {1079, kMargin, kAlertBoxes, kCheckWidth, 16, kSized, 0, 0},
    {1081, kAlertWidth / 2, kAlertBoxes, kCheckWidth, 16, kSized, 0, 0},
    {1030, kMargin, kAlertBoxes + 24, kCheckWidth, 16, kSized, 0, 0},
    {1002, kMargin, kAlertActions, kActionWidth, kActionHeight, kSized, 0, 0},
    {1003, kMargin + (kActionWidth + 8), kAlertActions, kActionWidth, kActionHeight, kSized, 0, 0},
    {1004, kMargin + 2 * (kActionWidth + 8), kAlertActions, kActionWidth, kActionHeight, kSized, 0, 0},
    {1005, kMargin + 3 * (kActionWidth + 8), kAlertActions, kActionWidth, kActionHeight, kSized, 0, 0},
    {1031, kMargin, kButtonRow, kTextButtonWidth + 24, kTextButtonHeight, kFromBottom | kSized, 0, 0},
    {1080, -(2 * kTextButtonWidth + kMargin + 6), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    {1007, -(kTextButtonWidth + kMargin), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
};
SkinLayoutRecord AlertSkinned() {
  return With(Framed(kAlertWidth, kAlertHeight, kAlertWidth, kAlertHeight), kAlertControls);
}

// Alert details (dialog 204): skinned with the back button; plain, the
// list fills the window above its buttons.
constexpr SkinControl kDetailsControls[] = {
    {1005, kMargin, kBand + 6, -kMargin, kButtonRow - 8, kFill, 0, 0},
    {1007, -(2 * kTextButtonWidth + kMargin + 6), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -(kTextButtonWidth + kMargin), kButtonRow, kTextButtonWidth, kTextButtonHeight,
     kFromRight | kFromBottom | kSized, 0, 0},
    kBackButton,
};
SkinLayoutRecord DetailsSkinned() { return With(Framed(kPanelWidth, 320, 320, 200), kDetailsControls); }
constexpr SkinControl kDetailsPlainControls[] = {
    {1005, 11, 11, -11, -45, kFill, 0, 0},
    {1007, -152, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
    {1001, -77, -34, 66, 23, kFromRight | kFromBottom | kSized, 0, 0},
};
SkinLayoutRecord DetailsPlain() { return With(Plain(0, 0), kDetailsPlainControls); }

// About and splash (dialog 260): one picture for the whole window, the
// logo on its band, the texts below; dragged anywhere.
constexpr SkinControl kAboutControls[] = {
    {1174, 0, 0, kAboutWidth, kLogoHeight, kSized, 0, 0},
    {1009, 16, kLogoHeight + 12, kAboutWidth - 32, 16, kSized, 0, 0},
    {1010, 16, kLogoHeight + 32, kAboutWidth - 32, 16, kSized, 0, 0},
    {1011, 16, kLogoHeight + 52, kAboutWidth - 32, 16, kSized, 0, 0},
    {1110, 16, kLogoHeight + 84, kAboutWidth - 32, 16, kSized, 0, 0},
    {1111, 16, kLogoHeight + 104, kAboutWidth - 32, 16, kSized, 0, 0},
};
SkinLayoutRecord AboutSkinned() {
  SkinLayoutRecord layout = With(Framed(kAboutWidth, kAboutHeight, kAboutWidth, kAboutHeight), kAboutControls);
  layout.head.flags &= ~(console::kSkinNinePart | console::kSkinCaptionDrag | console::kSkinResizable);
  layout.head.flags |= console::kSkinDragAnywhere;
  for (std::uint32_t& bitmap : layout.head.bitmaps) bitmap = 0;
  layout.head.bitmaps[0] = console::kGifImage | 20040;
  // The texts lie on the picture, in either colour depth.
  layout.head.colours[console::kSkinBackground] |= console::kSkinTransparent;
  return layout;
}

constexpr SkinLayoutDef kLayouts[] = {
    {25001, AboutSkinned},
    {25100, MainSkinned}, {25200, MainPlain}, {25103, InfoSkinned}, {25203, InfoPlain}, {25101, ParamsSkinned}, {25201, ParamsPlain},
    {25104, ScanLogViewSkinned}, {25204, ScanLogsPlain}, {25105, ScanLogsSkinned}, {25205, ScanLogsPlain},
    {25106, QuarantineSkinned}, {25206, QuarantinePlain}, {25107, SchedulerSkinned}, {25207, SchedulerPlain},
    {25108, RecordLogSkinned}, {25208, RecordLogPlain}, {25109, RecordLogSkinned}, {25209, RecordLogPlain},
    {25150, ModulePanelSkinned}, {25151, AlertSkinned}, {25102, DetailsSkinned}, {25202, DetailsPlain},
};

LayoutEntry Entry(std::int32_t dialog, std::int32_t control, std::int32_t key, std::uint32_t flags, int x, int y,
                  std::uint32_t colour, std::uint32_t disabled_colour, int font_height) {
  LayoutEntry entry{};
  entry.dialog_id = dialog;
  entry.control_id = control;
  entry.key = key;
  entry.flags = flags;
  entry.x = x;
  entry.y = y;
  for (std::uint32_t& c : entry.text_colours) c = colour;
  entry.text_colours[kDisabled] = disabled_colour;
  entry.font_height = font_height;
  const char16_t face[] = u"DejaVu Sans";
  std::copy(std::begin(face), std::end(face), entry.face_name);
  return entry;
}

// Captions on the band: the main window shows its window text, a panel
// its title (caption text 1), the alert its caption over its clip. Button
// texts are centred on their pictures; the panel's and the alert's action
// buttons put their icon at the left and the texts beside it; the switch
// and the alert's check boxes write their texts beside them on the window.
std::vector<LayoutEntry> Texts() {
  using namespace console;
  constexpr std::uint32_t kBandText = Rgb(240, 246, 255);
  constexpr std::uint32_t kCaption = kEntryBold;
  constexpr std::uint32_t kOnPicture = kEntryTextOnImage | kEntryCentreX | kEntryCentreY;
  constexpr std::uint32_t kWhite = Rgb(255, 255, 255);
  constexpr std::uint32_t kGreyed = Rgb(226, 230, 236);
  constexpr std::uint32_t kDark = Rgb(24, 36, 56);
  constexpr std::uint32_t kBeside = kEntryTextOnParent | kEntryCentreY;
  std::vector<LayoutEntry> entries = {
      Entry(197, kLayoutCaptionKind, 1, kCaption, kEdge + kAlertClipHeight + 8, 9, kBandText, kBandText, 14),
      Entry(131, 1006, 0, kBeside, 48, 0, kDark, kDark, 12),
      Entry(131, 1016, 0, 0, 0, 2, kDark, kDark, 13),
  };
  // Exact records only: a record for any control would also stand for the
  // dialog's caption texts.
  for (int id : {1002, 1003, 1004, 1005}) {
    entries.push_back(Entry(131, id, 0, kEntryTextOnImage | kEntryBold, 44, 5, kWhite, kGreyed, 13));
    entries.push_back(Entry(131, id, 1, kEntryTextOnImage, 44, 22, kGreyed, kGreyed, 11));
    entries.push_back(Entry(131, id, 2, kEntryCentreY, 10, 0, kWhite, kWhite, 0));
    entries.push_back(Entry(197, id, 0, kEntryTextOnImage | kEntryCentreY, 32, 0, kWhite, kGreyed, 12));
    entries.push_back(Entry(197, id, 2, kEntryCentreY, 5, 0, kWhite, kWhite, 0));
  }
  for (int id : {1079, 1081, 1030})
    entries.push_back(Entry(197, id, 0, kEntryTextOnImage | kEntryCentreY, 22, 0, kDark, Rgb(150, 160, 176), 12));
  for (int dialog : {197, 204})
    for (int id : {1031, 1080, 1007, 1001}) entries.push_back(Entry(dialog, id, 0, kOnPicture, 0, 0, kWhite, kGreyed, 12));
  const std::vector<LayoutEntry> shared = {
      Entry(102, kLayoutCaptionKind, 0, kCaption, 30, 9, kBandText, kBandText, 14),
      Entry(102, kLayoutCaptionKind, 1, kEntryNoLabel, 0, 0, kBandText, kBandText, 14),
      Entry(kLayoutAny, kLayoutCaptionKind, 0, kEntryNoLabel, 0, 0, kBandText, kBandText, 14),
      Entry(kLayoutAny, kLayoutCaptionKind, 1, kCaption, 14, 9, kBandText, kBandText, 14),
      Entry(102, 1001, 0, kOnPicture, 0, 0, Rgb(255, 255, 255), Rgb(226, 230, 236), 12),
      Entry(102, 2, 0, kOnPicture, 0, 0, Rgb(255, 255, 255), Rgb(226, 230, 236), 12),
      Entry(102, 1007, 0, kOnPicture, 0, 0, Rgb(255, 255, 255), Rgb(226, 230, 236), 12),
  };
  entries.insert(entries.begin(), shared.begin(), shared.end());
  return entries;
}

// The alert's clip, a strip of the band (it sits 2 pixels below the
// band's top) with a light ring at its left whose red arc turns.
void PaintAlertFrame(QPainter& p, int w, int h, int frame) {
  for (int y = 0; y < h; ++y) p.fillRect(0, y, w, 1, BandAt(y + 2));
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF ring(3, 3, h - 6, h - 6);
  p.setPen(QPen(QColor(220, 232, 248), 3));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
  p.setPen(QPen(QColor(240, 90, 80), 3));
  p.drawArc(ring, 90 * 16 - frame * 45 * 16, 60 * 16);
}

constexpr SkinClip kClips[] = {
    {1000, kAlertClipWidth, kAlertClipHeight, 8, 125000, PaintAlertFrame},
};

}  // namespace

const SkinDefinition& OrvexLook() {
  static const SkinDefinition look{kPictures, kLayouts, 25000, Texts, kClips};
  return look;
}

}  // namespace orvex::tools
