/*
 * Drives the animation control through messages, macros and its class wrapper, and checks the
 * frames it shows, the pixels it paints and the notifications it sends. Its reports come back on
 * two paths, WM_COMMAND to the parent window and a frame hook, and both end in vectors of the
 * running fixture, reached through global pointers. Tests of playing run the message loop until
 * those vectors hold what they wait for; the others seek to a frame and grab the widget. The
 * pointers have to be set before the parent window exists and cleared after it is gone.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/ui/afx_controls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/window_internal.h"
#include "tests/platform/ui/animate_clip.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::AnimateTestClip;
using orvex::testing::AviSpec;
using orvex::testing::kClipColours;
using orvex::testing::kClipKey;
using orvex::testing::WriteAvi;

// Given to the control as its child id, it comes back in the low word of WM_COMMAND, where Count
// looks for it.
constexpr UINT kAnimateId = 77;
constexpr COLORREF kParentBrush = RGB(10, 20, 30);
// kParentBrush as Qt gives it: 10, 20, 30 are 0A, 14, 1E, with opaque alpha in front. COLORREF
// keeps red in the low byte and QRgb does not, so the two constants have to be changed together.
constexpr QRgb kParentRgb = 0xFF0A141E;

struct Notice {
  WORD id;
  WORD code;
  HWND from;
};
// The window procedure and the frame hook are plain functions with no room for a fixture pointer,
// so they reach the current test through these. Both are null between tests, and the callbacks
// check for that.
std::vector<Notice>* g_notices = nullptr;
std::vector<int>* g_frames = nullptr;
HBRUSH g_brush = 0;

// Records every WM_COMMAND, with the id in the low word and the code in the high word of wparam,
// and answers WM_CTLCOLORSTATIC with the brush the pixel tests expect behind the clip.
LRESULT Parent(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COMMAND && g_notices)
    g_notices->push_back({LOWORD(static_cast<DWORD>(wparam)), HIWORD(static_cast<DWORD>(wparam)), static_cast<HWND>(lparam)});
  if (message == WM_CTLCOLORSTATIC) return static_cast<LRESULT>(g_brush);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void RecordFrame(HWND, int frame) {
  if (g_frames) g_frames->push_back(frame);
}

// The clip's colours have no alpha, while a pixel read from an RGB32 image is opaque.
QRgb Rgb(std::uint32_t colour) { return 0xFF000000u | colour; }

// Runs the messages until `done` holds, or a generous bound passes so that
// a broken control fails the test instead of hanging it.
bool PumpUntil(const std::function<bool()>& done) {
  struct Wait {
    const std::function<bool()>* done;
    std::chrono::steady_clock::time_point give_up;
  } wait{&done, std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  // The lambda captures nothing so that it can pass as a plain function pointer, and its state
  // goes through the void pointer. That state lives on this stack frame, which is enough because
  // the loop ends before the function does.
  RunMessageLoopUntil([](void* p) {
    auto* w = static_cast<Wait*>(p);
    return (*w->done)() || std::chrono::steady_clock::now() > w->give_up;
  }, &wait);
  // Asked once more to tell success from the time limit. The condition therefore runs many times
  // and must not change anything.
  return done();
}

class UiAnimate : public orvex::testing::RootedTest {
 protected:
  // The window class and the brush are made once for the whole suite, after the UI is started.
  static void SetUpTestSuite() {
    orvex::testing::StartUi();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = Parent;
    window_class.lpszClassName = u"OrvexAnimateParent";
    RegisterClassW(&window_class);
    g_brush = CreateSolidBrush(kParentBrush);
  }
  void SetUp() override {
    RootedTest::SetUp();
    // gtest builds a new fixture for every test, so the vectors start empty. They are connected
    // before the window is created, so nothing it sends early is lost.
    g_notices = &notices;
    g_frames = &frames;
    SetAnimateFrameHook(RecordFrame);
    parent = CreateWindowExW(0, u"OrvexAnimateParent", u"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, 0, 0, 0, nullptr);
  }
  void TearDown() override {
    // The window goes first, while the vectors are still connected: anything a playing control
    // reports during its destruction lands in live memory.
    DestroyWindow(parent);
    SetAnimateFrameHook(nullptr);
    g_notices = nullptr;
    g_frames = nullptr;
    RootedTest::TearDown();
  }
  HWND MakeAnimate(DWORD style, int width = 100, int height = 60) {
    // For a child window the menu argument carries the control id.
    return CreateWindowExW(0, ANIMATE_CLASSW, u"", WS_CHILD | WS_VISIBLE | style, 10, 10, width, height, parent,
                           static_cast<HMENU>(kAnimateId), 0, nullptr);
  }
  // Filtering by id keeps messages from other senders, such as the marker the stop test posts, out
  // of the count.
  int Count(WORD code) const {
    int n = 0;
    for (const Notice& notice : notices) n += notice.code == code && notice.id == kAnimateId;
    return n;
  }
  // Runs the messages until the control has reported `stops` ACN_STOP.
  void WaitForStops(int stops) {
    // The number is a total for the whole test, so a second play waits for 2. A failed assertion
    // here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(PumpUntil([&] { return Count(ACN_STOP) >= stops; }));
  }
  std::u16string WriteClip(const std::string& name, const AviSpec& spec) {
    std::string path = Path(name);
    EXPECT_TRUE(orvex::testing::WriteFileBytes(path, WriteAvi(spec)));
    return LinuxToWindowsPath(path);
  }
  // Without a widget the image is null, so the size check fails before any pixel is read.
  static QImage Grab(HWND hwnd) {
    QWidget* widget = ui::WidgetOf(hwnd);
    return widget ? widget->grab().toImage().convertToFormat(QImage::Format_RGB32) : QImage();
  }

  HWND parent = 0;
  std::vector<Notice> notices;
  std::vector<int> frames;
};

TEST_F(UiAnimate, TheTestResourceHoldsTheTestClip) {
  HRSRC resource = FindResourceW(0, MAKEINTRESOURCEW(1000), u"AVI");
  ASSERT_NE(resource, 0u);
  const auto* data = static_cast<const char*>(LockResource(LoadResource(0, resource)));
  // Ties the resource to the clip built in code: after a change to AnimateTestClip or WriteAvi,
  // the bytes in animate_test.rc have to be renewed too.
  EXPECT_EQ(std::string(data, SizeofResource(0, resource)), WriteAvi(AnimateTestClip()));
}

TEST_F(UiAnimate, OpensAResourceShowsItsFirstFrameAndTakesItsSize) {
  HWND animate = MakeAnimate(0);
  ASSERT_NE(animate, 0u);
  EXPECT_EQ(AnimateCurrentFrame(animate), -1);
  EXPECT_TRUE(SendMessageW(animate, ACM_OPENW, 0, reinterpret_cast<LPARAM>(MAKEINTRESOURCEW(1000))));
  EXPECT_EQ(AnimateCurrentFrame(animate), 0);
  EXPECT_FALSE(Animate_IsPlaying(animate));
  // Opening alone sends no notification; ACN_START and ACN_STOP belong to playing.
  EXPECT_EQ(notices.size(), 0u);
  RECT client{};
  GetClientRect(animate, &client);
  // Created at 100x60, the control shrinks to the clip's 6x4 because ACS_CENTER is not set.
  EXPECT_EQ(client.right, 6);
  EXPECT_EQ(client.bottom, 4);
  QImage shown = Grab(animate);
  ASSERT_EQ(shown.size(), QSize(6, 4));
  EXPECT_EQ(shown.pixel(0, 0), Rgb(kClipKey));
  EXPECT_EQ(shown.pixel(3, 2), Rgb(kClipColours[0]));
  // A missing resource, and closing.
  EXPECT_FALSE(Animate_Open(animate, MAKEINTRESOURCEW(1999)));
  EXPECT_EQ(AnimateCurrentFrame(animate), -1);
  EXPECT_TRUE(Animate_OpenEx(animate, 0, MAKEINTRESOURCEW(1000)));
  EXPECT_TRUE(Animate_Close(animate));
  EXPECT_EQ(AnimateCurrentFrame(animate), -1);
  EXPECT_FALSE(Animate_Play(animate, 0, 1, 1));  // nothing open
}

TEST_F(UiAnimate, OpensAFileAndRefusesWhatItCannotPlay) {
  HWND animate = MakeAnimate(ACS_CENTER);
  std::u16string good = WriteClip("clip.avi", AnimateTestClip());
  EXPECT_TRUE(Animate_Open(animate, good.c_str()));
  EXPECT_EQ(AnimateCurrentFrame(animate), 0);
  EXPECT_TRUE(Animate_Seek(animate, 3));
  EXPECT_EQ(AnimateCurrentFrame(animate), 3);

  struct Case {
    const char* name;
    void (*change)(AviSpec&);
  };
  // Each change leaves a file that can be written but that the control has to refuse.
  const Case cases[] = {
      {"another codec", [](AviSpec& s) { s.compression = ui::MakeFourCC('c', 'v', 'i', 'd'); }},
      {"sound", [](AviSpec& s) { s.audio = true; }},
      {"no frames", [](AviSpec& s) { s.frames.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AviSpec spec = AnimateTestClip();
    c.change(spec);
    std::u16string path = WriteClip(std::string(c.name) + ".avi", spec);
    // The first case finds the good clip open at frame 3 and proves that it is closed; the later
    // ones start with nothing open.
    EXPECT_FALSE(Animate_Open(animate, path.c_str()));
    EXPECT_EQ(AnimateCurrentFrame(animate), -1);  // the old clip is closed
  }
  std::u16string missing = LinuxToWindowsPath(Path("missing.avi"));
  EXPECT_FALSE(Animate_Open(animate, missing.c_str()));
}

TEST_F(UiAnimate, PlaysARangeTheGivenNumberOfTimesThenReportsTheStop) {
  HWND animate = MakeAnimate(0);
  ASSERT_TRUE(Animate_Open(animate, MAKEINTRESOURCEW(1000)));
  // Opening has already reported frame 0, which is not part of the play.
  frames.clear();
  ASSERT_TRUE(Animate_Play(animate, 1, 2, 3));
  EXPECT_TRUE(Animate_IsPlaying(animate));
  ASSERT_EQ(Count(ACN_START), 1);
  EXPECT_EQ(notices[0].from, animate);
  WaitForStops(1);
  // Both ends of the range are played: frames 1 and 2, three times over, make six entries.
  EXPECT_EQ(frames, (std::vector<int>{1, 2, 1, 2, 1, 2}));
  EXPECT_FALSE(Animate_IsPlaying(animate));
  EXPECT_EQ(AnimateCurrentFrame(animate), 2);  // the last frame stays
  EXPECT_EQ(Count(ACN_START), 1);
  EXPECT_EQ(Count(ACN_STOP), 1);

  // To -1: up to the last frame.
  frames.clear();
  ASSERT_TRUE(Animate_Play(animate, 0, static_cast<UINT>(-1), 1));
  WaitForStops(2);
  EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(UiAnimate, RefusesBadRangesAndSeeksWithoutPlaying) {
  HWND animate = MakeAnimate(0);
  ASSERT_TRUE(Animate_Open(animate, MAKEINTRESOURCEW(1000)));
  struct Case {
    UINT from, to;
  };
  // The frames are 0 to 3. The cases are a start past the end, a backward range, an end past the
  // last frame, and 0xFFFF as a start, which is refused although -1 is accepted as an end.
  for (Case c : {Case{4, 4}, Case{2, 1}, Case{0, 9}, Case{0xFFFF, 0xFFFF}}) {
    SCOPED_TRACE(c.from);
    EXPECT_FALSE(Animate_Play(animate, c.from, c.to, 1));
  }
  EXPECT_TRUE(Animate_Seek(animate, 2));
  EXPECT_EQ(AnimateCurrentFrame(animate), 2);
  EXPECT_FALSE(Animate_IsPlaying(animate));
  EXPECT_TRUE(notices.empty());
  QImage shown = Grab(animate);
  EXPECT_EQ(shown.pixel(0, 3), Rgb(kClipColours[2]));
}

TEST_F(UiAnimate, StopEndsAPlayForEverAndAutoplayStartsOne) {
  HWND animate = MakeAnimate(ACS_AUTOPLAY | ACS_TIMER);
  // With ACS_AUTOPLAY the open itself starts the play, so no Animate_Play follows.
  ASSERT_TRUE(Animate_Open(animate, MAKEINTRESOURCEW(1000)));
  EXPECT_TRUE(Animate_IsPlaying(animate));
  EXPECT_EQ(Count(ACN_START), 1);
  // Round the clip twice: it wraps to the first frame.
  ASSERT_TRUE(PumpUntil([&] { return frames.size() >= 10; }));
  // The first 0 is the frame shown by opening, the second the start of the play; after 3 the clip
  // wraps to 0.
  EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 6), (std::vector<int>{0, 0, 1, 2, 3, 0}));
  EXPECT_TRUE(Animate_IsPlaying(animate));
  EXPECT_TRUE(Animate_Stop(animate));
  EXPECT_FALSE(Animate_IsPlaying(animate));
  EXPECT_EQ(Count(ACN_STOP), 1);
  const std::size_t seen = frames.size();
  // Nothing moves after the stop: post a marker behind any timer message.
  PostMessageW(parent, WM_COMMAND, MAKEWPARAM(1, 99), 0);
  // The marker has id 1 and code 99, so it shows up in notices without counting as a report of the
  // control.
  ASSERT_TRUE(PumpUntil([&] {
    for (const Notice& n : notices)
      if (n.code == 99) return true;
    return false;
  }));
  EXPECT_EQ(frames.size(), seen);
  EXPECT_TRUE(Animate_Stop(animate));
  EXPECT_EQ(Count(ACN_STOP), 1);  // a second stop has nothing to report
}

TEST_F(UiAnimate, CenteredClipsKeepTheWindowAndShowTheParentsBrushAround) {
  HWND animate = MakeAnimate(ACS_CENTER, 40, 30);
  ASSERT_TRUE(Animate_Open(animate, MAKEINTRESOURCEW(1000)));
  RECT client{};
  GetClientRect(animate, &client);
  EXPECT_EQ(client.right, 40);
  EXPECT_EQ(client.bottom, 30);
  // Centring leaves (40 - 6) / 2 = 17 columns and (30 - 4) / 2 = 13 rows before the clip. It
  // covers x 17 to 22 and y 13 to 16, and the pixels below test both sides of those edges.
  QImage shown = Grab(animate);
  ASSERT_EQ(shown.size(), QSize(40, 30));
  // The frame sits at (17, 13).
  EXPECT_EQ(shown.pixel(0, 0), kParentRgb);
  EXPECT_EQ(shown.pixel(39, 29), kParentRgb);
  EXPECT_EQ(shown.pixel(17, 13), Rgb(kClipKey));
  EXPECT_EQ(shown.pixel(17, 14), Rgb(kClipColours[0]));
  EXPECT_EQ(shown.pixel(22, 16), Rgb(kClipColours[0]));
  EXPECT_EQ(shown.pixel(23, 16), kParentRgb);
  EXPECT_EQ(shown.pixel(17, 17), kParentRgb);
}

TEST_F(UiAnimate, TransparentClipsShowTheParentsBrushForTheFirstPixelsColour) {
  struct Case {
    DWORD style;
    QRgb top_row;
  };
  // The same clip with and without ACS_TRANSPARENT: only the magenta top row may differ, while the
  // bottom row keeps the colour of frame 1 in both.
  for (Case c : {Case{0, Rgb(kClipKey)}, Case{ACS_TRANSPARENT, kParentRgb}}) {
    SCOPED_TRACE(c.style);
    HWND animate = MakeAnimate(c.style);
    ASSERT_TRUE(Animate_Open(animate, MAKEINTRESOURCEW(1000)));
    ASSERT_TRUE(Animate_Seek(animate, 1));
    QImage shown = Grab(animate);
    ASSERT_EQ(shown.size(), QSize(6, 4));
    for (int x = 0; x < 6; ++x) {
      EXPECT_EQ(shown.pixel(x, 0), c.top_row) << x;
      EXPECT_EQ(shown.pixel(x, 3), Rgb(kClipColours[1])) << x;
    }
    DestroyWindow(animate);
  }
}

TEST_F(UiAnimate, TheClassLibraryControlOpensPlaysSeeksAndCloses) {
  afx::CAnimateCtrl control;
  RECT rect{0, 0, 50, 50};
  ASSERT_TRUE(control.Create(WS_CHILD | WS_VISIBLE, rect, afx::CWnd::FromHandle(parent), kAnimateId));
  // The unsigned suffix selects the overload that takes a resource id.
  ASSERT_TRUE(control.Open(1000u));
  EXPECT_TRUE(control.Seek(3));
  EXPECT_EQ(AnimateCurrentFrame(control), 3);
  ASSERT_TRUE(control.Play(0, 1, 2));
  EXPECT_TRUE(control.IsPlaying());
  WaitForStops(1);
  EXPECT_FALSE(control.IsPlaying());
  EXPECT_EQ(AnimateCurrentFrame(control), 1);
  // A repeat count of -1 plays until stopped, so the Stop below always has a running play to end
  // and brings the total of ACN_STOP to 2.
  ASSERT_TRUE(control.Play(0, 3, static_cast<UINT>(-1)));
  EXPECT_TRUE(control.Stop());
  EXPECT_EQ(Count(ACN_STOP), 2);
  EXPECT_TRUE(control.Close());
  EXPECT_EQ(AnimateCurrentFrame(control), -1);
  control.DestroyWindow();
}

}  // namespace
