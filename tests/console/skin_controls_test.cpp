// The skin button and the rich text label on the offscreen platform.
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "console/skin_controls.h"
#include "platform/modules.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/wingdi.h"
#include "tests/console/console_test_support.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

// Drives the skin button, the rich text label and their blend and text-splitting helpers without a
// real display, and judges them by pixels, window positions and messages. A recording parent
// window answers the skin messages with fixed colours and stores the tooltip requests it gets.
// Button tests create a system button, subclass it, load images and then read the composed strip
// bitmap. Label tests set a text containing escape codes, render the window to a PNG and count
// dark or red pixels. Rendering is what makes a control paint, so it has to come after the text or
// state under test is set.
constexpr std::uint32_t kGrey = 101;
constexpr std::uint32_t kBlue = 102;

// A parent that answers the skinned dialog's messages and notes them.
class RecordingParent : public afx::CWnd {
 public:
  LRESULT WindowProc(UINT message, win::WPARAM wparam, win::LPARAM lparam) override {
    if (message == WM_SKIN_TOOLTIP) {
      // The text is copied while the message is being handled, so the record doesn't depend on how
      // long the sender keeps its string. A null text is stored as an empty string.
      tooltips.emplace_back(static_cast<UINT>(wparam),
                            lparam ? std::u16string(reinterpret_cast<const char16_t*>(lparam)) : u"");
      return 0;
    }
    if (message == WM_SKIN_ADD_TOOL) {
      const auto* tool = reinterpret_cast<const win::TTTOOLINFOW*>(lparam);
      // A request without a text still adds an entry, so the length of the list equals the number
      // of requests.
      tools.push_back(tool && tool->lpszText ? std::u16string(tool->lpszText) : u"");
      return 0;
    }
    // Red is given for the frame colour index alone and black for the others, so a pure red pixel
    // in a rendering can only come from something drawn in the frame colour.
    if (message == WM_SKIN_COLOUR) return wparam == kSkinFrameColour ? win::RGB(255, 0, 0) : 0;
    // Black text on a white brush gives the contrast that the dark-pixel counts in the label tests
    // rely on.
    if (message == win::WM_CTLCOLORSTATIC) {
      win::SetTextColor(static_cast<win::HDC>(wparam), win::RGB(0, 0, 0));
      return static_cast<LRESULT>(white_);
    }
    return afx::CWnd::WindowProc(message, wparam, lparam);
  }
  std::vector<std::pair<UINT, std::u16string>> tooltips;
  std::vector<std::u16string> tools;
  // Handed out as the background brush, so it must outlive the window. The fixture deletes it only
  // after destroying the window.
  win::HBRUSH white_ = win::CreateSolidBrush(win::RGB(255, 255, 255));
};

std::vector<std::uint32_t> Pixels(win::HBITMAP bitmap, LONG* width, LONG* height) {
  return testing::BitmapPixels(bitmap, width, height);
}

class SkinControlsTest : public testing::ConsoleUiTest {
 protected:
  void SetUp() override {
    ConsoleUiTest::SetUp();
    // The popup sits at the screen origin, so a child's position in the parent equals its screen
    // position. The overlay test compares GetWindowRect results on that basis.
    ASSERT_TRUE(parent_.CreateEx(0, u"#32770", u"p", win::WS_POPUP | win::WS_VISIBLE, win::RECT{0, 0, 320, 200},
                                 nullptr, 0));
  }
  void TearDown() override {
    if (parent_.m_hWnd) parent_.DestroyWindow();
    win::DeleteObject(parent_.white_);
    RootedTest::TearDown();
  }
  // A button of the parent, subclassed as a skin button and owner-drawn.
  void MakeButton(CSkinButton& button, DWORD style, UINT id) {
    ASSERT_TRUE(win::CreateWindowExW(0, win::WC_BUTTON, u"&Пуск", win::WS_CHILD | win::WS_VISIBLE | style, 10, 10,
                                     60, 24, parent_.m_hWnd, static_cast<win::HMENU>(id), 0, nullptr));
    ASSERT_TRUE(button.SubclassDlgItem(id, &parent_));
    button.ModifyStyle(win::BS_TYPEMASK, win::BS_OWNERDRAW);
  }
  // Renders the window into a file private to the test and returns its path. Some tests call it
  // just to make the control paint and ignore the image.
  std::string Png(afx::CWnd& window, const char* name) {
    const std::string path = orvex::testing::PrivatePath(name);
    EXPECT_TRUE(win::RenderWindowToPng(window.m_hWnd, path.c_str()));
    return path;
  }
  RecordingParent parent_;
};

TEST_F(SkinControlsTest, OneImageFillsAllFiveRows) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  // Zero means no image of its own for that state. The row then takes the image of state 0, which
  // is why every pixel of the strip is expected to be grey.
  const std::uint32_t ids[kStateCount] = {kGrey, 0, 0, 0, 0};
  ASSERT_TRUE(button.SetButtonImages(ids));
  LONG width = 0, height = 0;
  const std::vector<std::uint32_t> strip = Pixels(button.strip(), &width, &height);
  EXPECT_EQ(width, 40);
  // Five state rows of 20 pixels each, stacked in one 40-pixel-wide bitmap.
  EXPECT_EQ(height, 100);
  for (std::uint32_t p : strip) ASSERT_EQ(p, 0xC0C0C0u);
  // A missing image fails the call but the strip is still built.
  const std::uint32_t missing[kStateCount] = {kGrey, 999, 0, 0, 0};
  EXPECT_FALSE(button.SetButtonImages(missing));
  EXPECT_NE(button.strip(), 0u);
}

TEST_F(SkinControlsTest, EachRowHasItsOwnImage) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  const std::uint32_t ids[kStateCount] = {kGrey, kBlue, 0, 0, kBlue};
  ASSERT_TRUE(button.SetButtonImages(ids));
  LONG width = 0, height = 0;
  const std::vector<std::uint32_t> strip = Pixels(button.strip(), &width, &height);
  const std::uint32_t expected[kStateCount] = {0xC0C0C0, 0x000080, 0xC0C0C0, 0xC0C0C0, 0x000080};
  // Samples the sixth pixel on the first line of each row. Row 1 starts at 1 * 20 * 40 = 800, so
  // index 805 must be blue, while row 2 at 1605 falls back to grey.
  for (int row = 0; row < kStateCount; ++row)
    EXPECT_EQ(strip[static_cast<std::size_t>(row) * 20 * 40 + 5], expected[row]) << row;
}

TEST_F(SkinControlsTest, TheRowIsPressedThenHoverThenDisabledThenFocused) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  struct Case {
    UINT state;
    bool hover;
    int row;
  } const cases[] = {
      {0, false, kStateNormal},
      {win::ODS_SELECTED | win::ODS_DISABLED | win::ODS_FOCUS, true, kStatePressed},
      {win::ODS_DISABLED | win::ODS_FOCUS, true, kStateHover},
      {win::ODS_DISABLED | win::ODS_FOCUS, false, kStateDisabled},
      {win::ODS_FOCUS, false, kStateFocused},
  };
  for (const Case& c : cases) {
    // Hover isn't part of the state flags; the button remembers it from mouse messages. The leave
    // message is needed to clear what the preceding hover case left behind.
    button.SendMessage(c.hover ? win::WM_MOUSEHOVER : win::WM_MOUSELEAVE);
    EXPECT_EQ(button.hover(), c.hover);
    EXPECT_EQ(button.StateRow(c.state), c.row) << c.state;
  }
}

TEST_F(SkinControlsTest, AnAutomaticCheckBoxTogglesWithoutTellingTheSystemButton) {
  // DefWindowProc is reached from a derived class, so the query goes to the system button's own
  // procedure and skips the skin button's handling of BM_GETCHECK.
  class Exposed : public CSkinButton {
   public:
    LRESULT SystemCheck() { return DefWindowProc(win::BM_GETCHECK, 0, 0); }
  } button;
  MakeButton(button, win::BS_AUTOCHECKBOX, 1079);
  EXPECT_EQ(button.GetCheck(), 0);
  button.SendMessage(win::BM_CLICK);
  EXPECT_EQ(button.GetCheck(), 1);
  button.SendMessage(win::BM_CLICK);
  EXPECT_EQ(button.GetCheck(), 0);
  button.SetCheck(1);
  EXPECT_EQ(button.GetCheck(), 1);
  // The skin button reports 1 here while the system button still holds 0, so the check state lives
  // in the skin class alone.
  EXPECT_EQ(button.SystemCheck(), 0);
  // A push button keeps its state on clicks.
  CSkinButton push;
  MakeButton(push, win::BS_PUSHBUTTON, 1080);
  push.SendMessage(win::BM_CLICK);
  EXPECT_EQ(push.GetCheck(), 0);
}

// Builds a layout entry that differs between tests only in its flags. The ids 102 and 1001 have to
// agree with the dialog id in SkinTexts and the control id given to MakeButton.
LayoutEntry Caption(std::uint32_t flags) {
  LayoutEntry entry{};
  entry.dialog_id = 102;
  entry.control_id = 1001;
  entry.key = 0;
  entry.flags = flags;
  entry.x = 2;
  entry.y = 2;
  for (std::uint32_t& c : entry.text_colours) c = win::RGB(0, 0, 0);
  entry.font_height = 14;
  // The size of the literal includes its terminating null, so the face name is copied complete
  // with its end.
  std::memcpy(entry.face_name, u"Sans", sizeof(u"Sans"));
  return entry;
}

// A result of 0 proves that the whole area has the one colour, meaning no text was drawn on it.
int CountNot(const std::vector<std::uint32_t>& pixels, std::uint32_t colour) {
  int count = 0;
  for (std::uint32_t p : pixels) count += p != colour;
  return count;
}

TEST_F(SkinControlsTest, ATooltipCaptionIsToldToTheParentAndNotDrawn) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  const std::vector<LayoutEntry> table = {Caption(kEntryTextInTooltip)};
  const std::uint32_t frames[kStateCount] = {kGrey, 0, 0, 0, 0};
  CSkinButton::SkinTexts texts;
  texts.table = &table;
  texts.dialog_id = 102;
  texts.size_to_image = true;
  ASSERT_TRUE(button.SetSkinImagesWithText(frames, texts, 0, 0));
  // No caption is set in the texts, so it comes from the window text "&Пуск", with the mnemonic
  // ampersand removed.
  EXPECT_EQ(button.tooltip(), u"Пуск");
  ASSERT_FALSE(parent_.tooltips.empty());
  EXPECT_EQ(parent_.tooltips.front().first, 1001u);
  EXPECT_EQ(parent_.tooltips.front().second, u"Пуск");
  LONG width = 0, height = 0;
  EXPECT_EQ(CountNot(Pixels(button.strip(), &width, &height), 0xC0C0C0), 0);
  win::RECT rect{};
  button.GetWindowRect(&rect);
  // The button was created as 60 by 24 and has shrunk to the 40 by 20 frame because size_to_image
  // is set.
  EXPECT_EQ(rect.right - rect.left, 40);
  EXPECT_EQ(rect.bottom - rect.top, 20);
}

TEST_F(SkinControlsTest, ACaptionOnTheImageIsDrawnInEveryState) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  const std::vector<LayoutEntry> table = {Caption(kEntryTextOnImage)};
  const std::uint32_t frames[kStateCount] = {kGrey, 0, 0, 0, 0};
  CSkinButton::SkinTexts texts;
  texts.table = &table;
  texts.dialog_id = 102;
  texts.caption = u"Пуск";
  ASSERT_TRUE(button.SetSkinImages(frames, texts));
  EXPECT_TRUE(button.tooltip().empty());
  LONG width = 0, height = 0;
  const std::vector<std::uint32_t> strip = Pixels(button.strip(), &width, &height);
  for (int row = 0; row < kStateCount; ++row) {
    // One row is 40 * 20 = 800 pixels, so row 2 covers indexes 1600 to 2399. Checking rows
    // separately shows that the text is in each state and not just somewhere in the strip.
    const std::vector<std::uint32_t> one(strip.begin() + row * 800, strip.begin() + (row + 1) * 800);
    EXPECT_GT(CountNot(one, 0xC0C0C0), 10) << row;
  }
  // Without a frame for state 0 nothing is composed.
  const std::uint32_t none[kStateCount] = {0, kGrey, 0, 0, 0};
  EXPECT_FALSE(button.SetSkinImages(none, texts));
}

TEST_F(SkinControlsTest, ACheckedButtonIsDrawnByItsPartner) {
  CSkinButton button, partner;
  MakeButton(button, win::BS_AUTOCHECKBOX, 1079);
  MakeButton(partner, win::BS_PUSHBUTTON, 1080);
  // Both buttons are created at the same place. Hiding the partner keeps it from painting there
  // itself, so blue can only appear when the first button draws with the partner's images.
  partner.ShowWindow(win::SW_HIDE);
  const std::uint32_t grey[kStateCount] = {kGrey, 0, 0, 0, 0}, blue[kStateCount] = {kBlue, 0, 0, 0, 0};
  ASSERT_TRUE(button.SetButtonImages(grey));
  ASSERT_TRUE(partner.SetButtonImages(blue));
  button.SetCheckedPartner(&partner);
  auto centre = [&](const char* name) {
    QImage image(QString::fromStdString(Png(parent_, name)));
    // Point (20, 20) of the parent is (10, 10) inside the button, well within its 40 by 20 frame.
    // The mask drops the alpha byte.
    return image.pixel(20, 20) & 0xFFFFFF;
  };
  EXPECT_EQ(centre("partner_unchecked.png"), 0xC0C0C0u);
  button.SetCheck(1);
  EXPECT_EQ(centre("partner_checked.png"), 0x000080u);
}

TEST_F(SkinControlsTest, ACaptionOutsideIsShownOnTheParentOnce) {
  CSkinButton button;
  MakeButton(button, win::BS_PUSHBUTTON, 1001);
  LayoutEntry outside = Caption(kEntryTextOnParent);
  outside.x = 44;  // right of the 40-pixel frame
  const std::vector<LayoutEntry> table = {outside};
  const std::uint32_t frames[kStateCount] = {kGrey, 0, 0, 0, 0};
  CSkinButton::SkinTexts texts;
  texts.table = &table;
  texts.dialog_id = 102;
  texts.caption = u"Снаружи";
  ASSERT_TRUE(button.SetSkinImages(frames, texts));
  // Setting the same images a second time must replace the overlay rather than add another one.
  ASSERT_TRUE(button.SetSkinImages(frames, texts));
  int overlays = 0;
  // Walks all direct children, because GetDlgItem returns a single match and would not reveal a
  // duplicate.
  for (HWND child = win::GetWindow(parent_.m_hWnd, win::GW_CHILD); child; child = win::GetWindow(child, win::GW_HWNDNEXT))
    overlays += win::GetDlgCtrlID(child) == 0xFFFF;
  EXPECT_EQ(overlays, 1);
  afx::CWnd* overlay = parent_.GetDlgItem(0xFFFF);
  ASSERT_NE(overlay, nullptr);
  win::RECT place{};
  overlay->GetWindowRect(&place);
  // The entry's offset counts from the button's corner at (10, 10), which puts the overlay at (54,
  // 12).
  EXPECT_EQ(place.left, 10 + 44);
  EXPECT_EQ(place.top, 10 + 2);
  // The frame itself carries no text.
  LONG width = 0, height = 0;
  EXPECT_EQ(CountNot(Pixels(button.strip(), &width, &height), 0xC0C0C0), 0);
  button.FreeImages();
  // The overlay belongs to the images: freeing them removes it from the parent as well.
  EXPECT_EQ(parent_.GetDlgItem(0xFFFF), nullptr);
}

TEST(BlendBitmapTest, EveryByteIsMixedByTheMask) {
  // This test has no fixture, so it starts the UI platform itself before making any bitmaps.
  orvex::testing::StartUi();
  struct Case {
    std::uint8_t alpha;
    std::uint32_t expected;
  } const cases[] = {{0, 0x204060}, {255, 0xFFC080}, {128, 0x8F8070}};
  for (const Case& c : cases) {
    const std::uint32_t image_pixel = 0xFFC080, dest_pixel = 0x204060;
    // Repeats the alpha in all three colour bytes, so 128 becomes 0x808080 and each channel is
    // mixed by the same weight.
    const std::uint32_t mask_pixel = c.alpha * 0x010101u;
    const std::vector<std::uint32_t> image(4, image_pixel), mask(4, mask_pixel), dest(4, dest_pixel);
    win::HBITMAP image_bitmap = win::CreateBitmapFromPixels(2, 2, image.data());
    win::HBITMAP mask_bitmap = win::CreateBitmapFromPixels(2, 2, mask.data());
    win::HBITMAP target = win::CreateBitmapFromPixels(2, 2, dest.data());
    win::HDC dc = win::CreateCompatibleDC(0);
    win::HGDIOBJ old = win::SelectObject(dc, target);
    EXPECT_TRUE(BlendBitmap(dc, 0, 0, image_bitmap, mask_bitmap));
    // The target has to leave the device context before its pixels are read and before it is
    // deleted, since GDI doesn't delete a selected bitmap properly.
    win::SelectObject(dc, old);
    win::DeleteDC(dc);
    LONG width = 0, height = 0;
    // 128: (0xFF * 128 + 127 * 0x20) / 255 = 0x8F, (0xC0 * 128 + 127 * 0x40) / 255 = 0x80, (0x80 * 128 + 127 * 0x60) / 255 = 0x70
    for (std::uint32_t p : Pixels(target, &width, &height)) EXPECT_EQ(p, c.expected) << int(c.alpha);
    for (win::HBITMAP b : {image_bitmap, mask_bitmap, target}) win::DeleteObject(b);
  }
  const std::vector<std::uint32_t> four(4, 0), six(6, 0);
  win::HBITMAP two = win::CreateBitmapFromPixels(2, 2, four.data());
  win::HBITMAP three = win::CreateBitmapFromPixels(3, 2, six.data());
  win::HDC dc = win::CreateCompatibleDC(0);
  // An image of 2 by 2 with a mask of 3 by 2 is refused, as the two must match in size.
  EXPECT_FALSE(BlendBitmap(dc, 0, 0, two, three));
  win::DeleteDC(dc);
  win::DeleteObject(two);
  win::DeleteObject(three);
}

TEST(LabelSegmentTest, SegmentsAreEscapesOrTextUpToTheNextEscapeOrBreak) {
  // The literal is split after the escape because B is a hexadecimal digit and would otherwise be
  // read as part of \x1B. P, R and U are not, so other tests write them directly.
  const std::u16string text = u"first\x1B" u"Bsecond\x01third\x1B";
  struct Expected {
    bool escape;
    char16_t letter;
    std::u16string text;
    bool line_end;
  } const expected[] = {
      {false, 0, u"first", false}, {true, u'B', u"", false}, {false, 0, u"second", true},
      {false, 0, u"third", false}, {true, 0, u"", false},
  };
  std::size_t pos = 0;
  LabelSegment segment;
  for (const Expected& e : expected) {
    ASSERT_TRUE(SplitLabelSegment(text, &pos, &segment));
    EXPECT_EQ(segment.escape, e.escape);
    EXPECT_EQ(segment.letter, e.letter);
    EXPECT_EQ(std::u16string(segment.text), e.text);
    EXPECT_EQ(segment.line_end, e.line_end);
  }
  // The position is carried from call to call, and false is returned once it has reached the end
  // of the text.
  EXPECT_FALSE(SplitLabelSegment(text, &pos, &segment));
}

// Counts pixels darker than grey level 96 from top up to but not including bottom. The lower bound
// is cut to the image height, so a generous value such as 60 is fine.
int DarkPixels(const std::string& path, int top, int bottom) {
  QImage image(QString::fromStdString(path));
  int count = 0;
  for (int y = top; y < std::min(bottom, image.height()); ++y)
    for (int x = 0; x < image.width(); ++x) count += qGray(image.pixel(x, y)) < 96;
  return count;
}

TEST_F(SkinControlsTest, ABoldWordCoversMoreThanTheSameWordDrawnNormal) {
  CLinkLabel label;
  ASSERT_TRUE(label.Create(u"", win::WS_CHILD | win::WS_VISIBLE, win::RECT{0, 0, 240, 60}, &parent_, 1135));
  label.SetWindowText(u"первое\x1B" u"Bвторое\rтретье");
  const std::string example = Png(label, "label_bold_example.png");
  EXPECT_GT(DarkPixels(example, 0, 17), 0);
  EXPECT_GT(DarkPixels(example, 17, 34), 0);  // the third word on line 2
  // The same label and word are rendered bold and then normal, so the font weight is the only
  // thing that can change the count.
  label.SetWindowText(u"\x1B" u"Bслово");
  const int bold = DarkPixels(Png(label, "label_bold.png"), 0, 60);
  label.SetWindowText(u"слово");
  const int normal = DarkPixels(Png(label, "label_normal.png"), 0, 60);
  EXPECT_GT(normal, 0);
  EXPECT_GT(bold, normal);
}

TEST_F(SkinControlsTest, RightAlignedTextEndsAtTheRightEdge) {
  CLinkLabel label;
  ASSERT_TRUE(label.Create(u"", win::WS_CHILD | win::WS_VISIBLE, win::RECT{0, 0, 240, 20}, &parent_, 1135));
  label.SetWindowText(u"\x1BRправо");
  QImage image(QString::fromStdString(Png(label, "label_right.png")));
  int left = 0, right = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (qGray(image.pixel(x, y)) < 96) (x < 120 ? left : right) += 1;
  EXPECT_EQ(left, 0);
  EXPECT_GT(right, 0);
}

TEST_F(SkinControlsTest, APathAsksForOneTooltipPerText) {
  CLinkLabel label;
  ASSERT_TRUE(label.Create(u"", win::WS_CHILD | win::WS_VISIBLE, win::RECT{0, 0, 120, 40}, &parent_, 1135));
  const std::u16string path = u"C:\\Program Files\\Orvex\\очень\\длинный\\путь\\файл.exe";
  label.SetWindowText(u"\x1BP" + path);
  Png(label, "label_path1.png");
  Png(label, "label_path2.png");
  // Two renderings have asked for one tooltip, so repainting an unchanged text adds no further
  // tool.
  ASSERT_EQ(parent_.tools.size(), 1u);
  EXPECT_EQ(parent_.tools[0], path);
  EXPECT_EQ(label.last_path, path);
  label.SetWindowText(u"\x1BP" + path);
  Png(label, "label_path3.png");
  // Setting a text starts afresh even if it is identical, which brings the second request.
  EXPECT_EQ(parent_.tools.size(), 2u);
}

TEST_F(SkinControlsTest, ARuleIsDrawnAcrossTheLabelInColourSix) {
  CLinkLabel label;
  ASSERT_TRUE(label.Create(u"", win::WS_CHILD | win::WS_VISIBLE, win::RECT{0, 0, 200, 40}, &parent_, 1016));
  label.SetWindowText(u"\x1BUкороткий");
  QImage image(QString::fromStdString(Png(label, "label_rule.png")));
  int full_rows = 0;
  for (int y = 0; y < image.height(); ++y) {
    int red = 0;
    for (int x = 0; x < image.width(); ++x) red += (image.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
    // A row counts only if red spans its full width, so the rule must reach both edges; exactly
    // one such row also fixes its thickness at one pixel.
    full_rows += red == image.width();
  }
  EXPECT_EQ(full_rows, 1);
  label.SetWindowText(u"короткий");
  QImage plain(QString::fromStdString(Png(label, "label_no_rule.png")));
  int red = 0;
  for (int y = 0; y < plain.height(); ++y)
    for (int x = 0; x < plain.width(); ++x) red += (plain.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
  // Without the escape not even a single red pixel may appear, which shows that the rule came from
  // the escape and not from the text.
  EXPECT_EQ(red, 0);
}

}  // namespace
}  // namespace orvex::console
