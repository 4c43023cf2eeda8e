// The main window's skinned look with our own skin library and with the
// small broken skins: frame, skin buttons, tree colours, the panels' shared
// frame bitmaps, the start-up placement, and the plain look given back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>

#include <memory>
#include <string>

#include "common/common_settings.h"
#include "common/resource_chain.h"
#include "console/main_window.h"
#include "console/panels.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/show_window.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/htmlhelp.h"
#include "platform/ui/window_internal.h"
#include "platform/ui/wingdi.h"
#include "tests/console/scripted_service.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::console::testing::ServiceChild;
using orvex::testing::RootedTest;
using orvex::testing::WriteInstallDir;

// Turns a Linux path into the form the platform's loader takes, so /a/b.dll becomes C:\a\b.dll.
// The result is 0 when loading fails, which Open checks; the caller owns the handle and gives it
// back with FreeLibrary.
HMODULE LoadSkin(const std::string& linux_path) {
  std::u16string path = u"C:" + win::WideFromUtf8(linux_path);
  for (auto& c : path)
    if (c == u'/') c = u'\\';
  return win::LoadLibraryW(path.c_str());
}

const std::string kLook = ORVEX_BIN_DIR "/orvexlook.dll";
const std::string kMissingFrame = ORVEX_TEST_SKINS "/skin_missing_frame_test.dll";
const std::string kBadCounts = ORVEX_TEST_SKINS "/skin_bad_counts_test.dll";

// A box the start-up shows (the database's age) is answered at once.
void AnswerBox(HWND dialog) { win::PostMessageW(dialog, win::WM_COMMAND, win::IDOK, 0); }

// Each test gets its own root, a scripted service in a child process and a window that starts
// plain. A test calls Open for the plain look and then SetGraphicMode for the skinned one;
// OpenSkinnedWithInfoPanel does both and also shows a panel.
class MainWindowSkinTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    orvex::testing::StartUi();
    // The session is named after this process, so a control centre of another test process is not
    // taken for this one's.
    setenv("ORVEX_SESSION", std::to_string(getpid()).c_str(), 1);
    // The chain is global and may still hold an earlier test's modules, so it is emptied before
    // this program's own resources go in.
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
    ASSERT_TRUE(WriteInstallDir(root()));
    win::SetDialogShownHook(&AnswerBox);
    CommonSettings common{};
    LoadCommonSettings(&common, 1);
    // Saved before the window is made, since start-up reads them: without a splash there is no
    // wait, and a graphic mode of 0 gives the plain look that Open expects.
    common.DontShowSplash = 1;
    common.GraphicMode = 0;
    SaveCommonSettings(&common, 0xFFFFFFFF);
    ASSERT_TRUE(service_.StartAndWait(orvex::testing::StartProgram("/proc/self/exe", {"--orvex-child", "scripted_service"},
                                                                   Path("out.txt"), Path("journal.txt")),
                                      Path("out.txt")));
  }
  void TearDown() override {
    // The window goes first, while its service and the skin library are still there. The hook is
    // global and is cleared for the next test.
    if (window_ && window_->m_hWnd) window_->DestroyWindow();
    window_.reset();
    service_.Kill();
    win::SetDialogShownHook(nullptr);
    if (skin_) win::FreeLibrary(skin_);
    RootedTest::TearDown();
  }
  // The skin library first on the chain, then the window.
  void Open(const std::string& skin) {
    if (!skin.empty()) {
      skin_ = LoadSkin(skin);
      ASSERT_NE(skin_, 0u) << skin;
      PushResourceModule(skin_);
    }
    window_ = std::make_unique<CMainWnd>();
    ASSERT_TRUE(window_->Create(102, nullptr));
    win::PumpPendingMessages();
    ASSERT_EQ(window_->graphic_mode(), 0);
  }
  win::SIZE Size(afx::CWnd& window) {
    win::RECT rect{};
    window.GetWindowRect(&rect);
    return win::SIZE{rect.right - rect.left, rect.bottom - rect.top};
  }
  // Reads the control's own style bit. IsWindowVisible would also ask whether the main window is
  // shown, and some tests look at the buttons while it is still hidden.
  bool Visible(UINT id) { return (window_->GetDlgItem(static_cast<int>(id))->GetStyle() & win::WS_VISIBLE) != 0; }
  // Finds a fixed panel by its dialog template, such as 154 for the information panel and 134 for
  // the event log; null when no fixed panel has it.
  CPanelBase* Panel(UINT dialog) {
    for (const PanelRecord& record : window_->panels())
      if (record.kind == kFixedPanel && record.panel->template_id() == dialog) return record.panel;
    return nullptr;
  }
  // Plays the part of the tree control: the main window gets the draw notification it would get
  // from control 1002. Both colours start as CLR_DEFAULT, so a handler that leaves them alone can
  // be told from one that sets them. Either pointer may be null.
  LRESULT CustomDraw(DWORD stage, UINT item_state, win::COLORREF* text, win::COLORREF* back) {
    win::NMTVCUSTOMDRAW draw{};
    draw.nmcd.hdr.hwndFrom = window_->GetDlgItem(1002)->m_hWnd;
    draw.nmcd.hdr.idFrom = 1002;
    draw.nmcd.hdr.code = win::NM_CUSTOMDRAW;
    draw.nmcd.dwDrawStage = stage;
    draw.nmcd.uItemState = item_state;
    draw.clrText = draw.clrTextBk = win::CLR_DEFAULT;
    const LRESULT answer = window_->SendMessage(win::WM_NOTIFY, 1002, reinterpret_cast<win::LPARAM>(&draw));
    if (text) *text = draw.clrText;
    if (back) *back = draw.clrTextBk;
    return answer;
  }

  // A drag of a window's caption band through the layer's move loop.
  // At `from_bottom` above the bottom edge: a drag of the bottom border.
  void Drag(afx::CWnd& window, LONG dx, LONG dy, int from_bottom = 0) {
    QWidget* widget = win::ui::WidgetOf(window.m_hWnd);
    ASSERT_NE(widget, nullptr);
    const win::RECT at = Rect(window);
    // 12 pixels down is inside the caption band. With from_bottom the press lands that many pixels
    // above the lower edge, so a window 440 high with 2 gives y = 438.
    const int y = from_bottom ? static_cast<int>(at.bottom - at.top) - from_bottom : 12;
    const QPoint local(100, y), global(at.left + 100, at.top + y);
    // Events are sent, not posted, so each step has been handled when the call returns. The local
    // position is counted from where the window stood at the press and is not corrected as the
    // window moves; the global one is the true place of the pointer.
    auto send = [&](QEvent::Type type, QPoint to, Qt::MouseButton button, Qt::MouseButtons buttons) {
      QMouseEvent event(type, QPointF(local + (to - global)), QPointF(to), button, buttons, Qt::NoModifier);
      QApplication::sendEvent(widget, &event);
    };
    send(QEvent::MouseButtonPress, global, Qt::LeftButton, Qt::LeftButton);
    // In two steps, so the second goes on from the first one's answer.
    const QPoint half(global.x() + dx / 2, global.y() + dy / 2), end(global.x() + dx, global.y() + dy);
    send(QEvent::MouseMove, half, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
  }
  static win::RECT Rect(afx::CWnd& window) {
    win::RECT rect{};
    window.GetWindowRect(&rect);
    return rect;
  }
  // Skinned, with the information panel's window attached.
  CPanelBase* OpenSkinnedWithInfoPanel() {
    Open(kLook);
    // SetGraphicMode also returns true when a skin is unusable, so the mode itself is checked.
    // Null tells the caller that set-up failed.
    if (!window_ || !window_->SetGraphicMode(true) || window_->graphic_mode() != 1) return nullptr;
    window_->ShowWindow(win::SW_SHOW);
    CPanelBase* info = Panel(154);
    window_->ShowPanel(info);
    win::PumpPendingMessages();
    return info;
  }

  ServiceChild service_;
  std::unique_ptr<CMainWnd> window_;
  // The loaded skin, or 0. A test that frees it early must set it back to 0, or TearDown frees it
  // a second time.
  HMODULE skin_ = 0;
};

// Goes from plain to skinned and back in one window. Size and style are noted first, because the
// return is measured against them: the old size and a caption, hidden skin buttons, ordinary
// button types, no shared bitmaps and the system's colour in the tree.
TEST_F(MainWindowSkinTest, OurSkinFramesTheWindowAndThePlainLookComesBack) {
  Open(kLook);
  const win::SIZE plain = Size(*window_);
  const DWORD plain_style = window_->GetStyle();
  ASSERT_NE(plain_style & win::WS_CAPTION, 0u);
  for (UINT id : {1003u, 1005u, 2000u}) EXPECT_FALSE(Visible(id)) << id;

  ASSERT_TRUE(window_->SetGraphicMode(true));
  EXPECT_EQ(window_->graphic_mode(), 1);
  EXPECT_EQ(window_->GetStyle() & (win::WS_CAPTION | win::WS_THICKFRAME), 0u);
  EXPECT_EQ(Size(*window_).cx, 260);
  EXPECT_EQ(Size(*window_).cy, 440);
  for (UINT id : {1003u, 1005u, 2000u}) EXPECT_TRUE(Visible(id)) << id;
  for (UINT id : {2u, 1001u, 1007u, 1003u, 1005u, 2000u}) {
    CSkinButton* button = window_->SkinButton(id);
    ASSERT_NE(button, nullptr) << id;
    EXPECT_EQ(button->GetStyle() & win::BS_TYPEMASK, static_cast<DWORD>(win::BS_OWNERDRAW)) << id;
    EXPECT_NE(button->strip(), 0u) << id;
  }
  // Exit's tooltip, string 481.
  EXPECT_GE(window_->tooltips().GetToolCount(), 1);
  EXPECT_EQ(window_->tree().GetBkColor(), window_->SkinColour(kSkinBackground) & 0xFFFFFF);
  ASSERT_NE(window_->skin_bitmaps(), nullptr);

  // Fixed panels frame themselves with the main window's own bitmaps.
  CPanelBase* info = Panel(154);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetSkinFlags() & (kSkinBitmaps | kSkinNinePart), kSkinBitmaps | kSkinNinePart);
  ASSERT_NE(info->back_button(), nullptr);
  EXPECT_EQ(info->back_button()->GetDlgCtrlID(), 2000);
  EXPECT_EQ(info->back_button()->state_size().cx, 18);

  // The frame's outline in the corners, the band below the top edge.
  window_->ShowWindow(win::SW_SHOW);
  win::PumpPendingMessages();
  const std::string picture = orvex::testing::PrivatePath("console_skinned.png");
  ASSERT_TRUE(win::RenderWindowToPng(window_->m_hWnd, picture.c_str()));
  QImage image(QString::fromStdString(picture));
  ASSERT_EQ(image.width(), 260);
  // The picture is 260 by 440, so 259 and 439 are its last column and row. Both sides are masked
  // because qRgb fills the alpha byte with 0xFF.
  const QRgb outline = qRgb(16, 32, 58);
  EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, outline & 0xFFFFFF);
  EXPECT_EQ(image.pixel(259, 0) & 0xFFFFFF, outline & 0xFFFFFF);
  EXPECT_EQ(image.pixel(0, 439) & 0xFFFFFF, outline & 0xFFFFFF);
  EXPECT_EQ(image.pixel(259, 439) & 0xFFFFFF, outline & 0xFFFFFF);
  EXPECT_EQ(image.pixel(130, 0) & 0xFFFFFF, outline & 0xFFFFFF);
  EXPECT_EQ(image.pixel(0, 200) & 0xFFFFFF, outline & 0xFFFFFF);

  ASSERT_TRUE(window_->SetGraphicMode(false));
  EXPECT_EQ(window_->graphic_mode(), 0);
  EXPECT_NE(window_->GetStyle() & win::WS_CAPTION, 0u);
  EXPECT_EQ(Size(*window_).cx, plain.cx);
  EXPECT_EQ(Size(*window_).cy, plain.cy);
  for (UINT id : {1003u, 1005u, 2000u}) EXPECT_FALSE(Visible(id)) << id;
  // The button type has to come back as well: a button left owner-drawn, with no skin button
  // behind it, would have nobody to paint it.
  for (UINT id : {2u, 1001u, 1007u}) {
    EXPECT_EQ(window_->SkinButton(id), nullptr) << id;
    EXPECT_NE(window_->GetDlgItem(static_cast<int>(id))->GetStyle() & win::BS_TYPEMASK,
              static_cast<DWORD>(win::BS_OWNERDRAW))
        << id;
  }
  EXPECT_EQ(window_->skin_bitmaps(), nullptr);
  EXPECT_EQ(info->GetSkinFlags() & kSkinBitmaps, 0u);
  EXPECT_EQ(info->back_button(), nullptr);
  EXPECT_EQ(window_->tree().GetBkColor(), win::GetSysColor(win::COLOR_WINDOW));
}

// Custom drawing goes in stages: the answer to CDDS_PREPAINT decides whether the control asks
// about its items at all. In the plain look the answer is CDRF_DODEFAULT, so the items keep the
// control's own colours.
TEST_F(MainWindowSkinTest, TheTreeTakesTheSkinsColoursOnlyWhileTheSkinGivesThem) {
  Open(kLook);
  EXPECT_EQ(CustomDraw(win::CDDS_PREPAINT, 0, nullptr, nullptr), win::CDRF_DODEFAULT);
  ASSERT_TRUE(window_->SetGraphicMode(true));
  EXPECT_EQ(CustomDraw(win::CDDS_PREPAINT, 0, nullptr, nullptr), win::CDRF_NOTIFYITEMDRAW);
  // The two numbers are skin colour indexes: text 1 on background 0 for an ordinary item, text 3
  // on background 2 for a selected one. Focus changes nothing.
  struct Case {
    UINT state;
    int text, back;
  } const cases[] = {{0, 1, 0}, {win::CDIS_SELECTED, 3, 2}, {win::CDIS_SELECTED | win::CDIS_FOCUS, 3, 2}};
  for (const Case& c : cases) {
    win::COLORREF text = 0, back = 0;
    EXPECT_EQ(CustomDraw(win::CDDS_ITEMPREPAINT, c.state, &text, &back), win::CDRF_NEWFONT);
    EXPECT_EQ(text, window_->SkinColour(c.text) & 0xFFFFFF) << c.state;
    EXPECT_EQ(back, window_->SkinColour(c.back) & 0xFFFFFF) << c.state;
  }
  ASSERT_TRUE(window_->SetGraphicMode(false));
  EXPECT_EQ(CustomDraw(win::CDDS_PREPAINT, 0, nullptr, nullptr), win::CDRF_DODEFAULT);
}

// The window is still plain here, yet it already stands where the skinned pair would be centred.
// On a desktop 1024 wide that is (1024 - 700) / 2 = 162 from the left, which leaves room for the
// panel on its right.
TEST_F(MainWindowSkinTest, TheSkinPlacesTheWindowBesideItsPanelAtStart) {
  Open(kLook);
  win::RECT rect{};
  window_->GetWindowRect(&rect);
  const LONG desktop_width = win::GetSystemMetrics(win::SM_CXSCREEN);
  const LONG desktop_height = win::GetSystemMetrics(win::SM_CYSCREEN);
  // Main window 260 and panel 440 wide, 440 high, centred together.
  EXPECT_EQ(rect.left, (desktop_width - 440 - 260) / 2);
  EXPECT_EQ(rect.top, (desktop_height - 440) / 2);
}

// A skin that cannot be used is no error for the caller: SetGraphicMode returns true and the mode
// stays 0. What the skin would have changed must then be as before, and the window is centred on
// its own, with no room kept for a panel.
TEST_F(MainWindowSkinTest, BrokenSkinsLeaveTheWindowPlain) {
  for (const std::string& skin : {kMissingFrame, kBadCounts}) {
    SCOPED_TRACE(skin);
    Open(skin);
    const win::SIZE plain = Size(*window_);
    ASSERT_TRUE(window_->SetGraphicMode(true));
    EXPECT_EQ(window_->graphic_mode(), 0);
    EXPECT_NE(window_->GetStyle() & win::WS_CAPTION, 0u);
    EXPECT_EQ(Size(*window_).cx, plain.cx);
    EXPECT_FALSE(Visible(2000));
    EXPECT_EQ(window_->SkinButton(1001), nullptr);
    EXPECT_EQ(window_->skin_bitmaps(), nullptr);
    EXPECT_EQ(Panel(154)->GetSkinFlags() & kSkinBitmaps, 0u);
    // Its caption record reads; the half record after it does not.
    if (skin == kBadCounts) {
      EXPECT_EQ(window_->layout_table().size(), 1u);
    }
    // Without a readable main-window layout the window stays centred.
    win::RECT rect{};
    window_->GetWindowRect(&rect);
    EXPECT_EQ(rect.left, (win::GetSystemMetrics(win::SM_CXSCREEN) - plain.cx) / 2);
    // The loop opens a second window, so each pass undoes by hand what TearDown does once: the
    // window first, then the library, then the chain, which still names the freed module.
    window_->DestroyWindow();
    window_.reset();
    win::FreeLibrary(skin_);
    skin_ = 0;
    ResetResourceChainForTesting();
    PushResourceModule(win::GetModuleHandleW(nullptr));
  }
}

// While skinned, the panel is a top-level window owned by the main window; in the plain look it is
// its child. The test goes through both states and checks the edge the two windows share: the
// panel's left equals the main window's right.
TEST_F(MainWindowSkinTest, ThePanelWindowSitsBesideTheMainWindowAndFollowsIt) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(window_->attached_panel(), info);
  EXPECT_EQ(info->GetStyle() & win::WS_CHILD, 0u);
  EXPECT_TRUE(info->IsWindowVisible());
  win::RECT main = Rect(*window_), panel = Rect(*info);
  EXPECT_EQ(panel.left, main.right);
  EXPECT_EQ(panel.top, main.top);
  EXPECT_EQ(panel.right - panel.left, 440);
  // Moved by a drag, the main window takes its panel along.
  Drag(*window_, 30, 20);
  main = Rect(*window_);
  panel = Rect(*info);
  EXPECT_EQ(panel.left, main.right);
  EXPECT_EQ(panel.top, main.top);
  // Skinned again, it stays where it is, shown.
  info->SetGraphicMode(true, nullptr);
  EXPECT_TRUE(info->IsWindowVisible());
  EXPECT_EQ(info->GetStyle() & win::WS_CHILD, 0u);
  EXPECT_EQ(win::GetWindow(info->m_hWnd, win::GW_OWNER), window_->m_hWnd);
  // It goes and comes with the main window.
  window_->ShowWindow(win::SW_HIDE);
  EXPECT_FALSE(info->IsWindowVisible());
  window_->ShowWindow(win::SW_SHOW);
  EXPECT_TRUE(info->IsWindowVisible());
  // Plain again: the panel is a child of the main window once more.
  ASSERT_TRUE(window_->SetGraphicMode(false));
  EXPECT_NE(info->GetStyle() & win::WS_CHILD, 0u);
  EXPECT_EQ(win::GetParent(info->m_hWnd), window_->m_hWnd);
  EXPECT_EQ(window_->attached_panel(), nullptr);
}

// Sides are 4 right, 2 left, 1 below and 3 above the main window. Each side is tried at 14 pixels,
// the last distance that docks, and at 15, the first that does not.
TEST_F(MainWindowSkinTest, APanelWindowDocksWithin14PixelsOnEachSide) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  struct Case {
    int side;
    LONG distance;
    bool docks;
  } const cases[] = {{4, 14, true}, {4, 15, false}, {2, 14, true}, {2, 15, false},
                     {1, 14, true}, {1, 15, false}, {3, 14, true}, {3, 15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "side " << c.side << " at " << c.distance);
    // Away first: far to the right, detached.
    win::SetWindowPos(window_->m_hWnd, 0, 400, 300, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    Drag(*info, 300, 0);
    ASSERT_EQ(window_->dock().side, 0);
    const win::RECT main = Rect(*window_);
    const win::RECT panel = Rect(*info);
    // The edge that faces the main window ends `distance` away from it,
    // the start edges 5 pixels apart.
    LONG dx = 0, dy = 0;
    // For side 4 at 14, the main window spans x 400 to 660, so the panel's left edge is dragged to
    // 674 and its top to 305. Docking pulls them to 660 and 300; at 15 the panel stays at 675 and
    // 305.
    switch (c.side) {
      case 4: dx = main.right + c.distance - panel.left, dy = main.top + 5 - panel.top; break;
      case 2: dx = main.left - c.distance - panel.right, dy = main.top + 5 - panel.top; break;
      case 1: dx = main.left + 5 - panel.left, dy = main.bottom + c.distance - panel.top; break;
      default: dx = main.left + 5 - panel.left, dy = main.top - c.distance - panel.bottom; break;
    }
    Drag(*info, dx, dy);
    const win::RECT now = Rect(*info);
    if (!c.docks) {
      EXPECT_EQ(window_->dock().side, 0);
      EXPECT_EQ(now.left, panel.left + dx);
      EXPECT_EQ(now.top, panel.top + dy);
      continue;
    }
    EXPECT_EQ(window_->dock().side, c.side);
    EXPECT_EQ(window_->dock().align & 1, 1);  // start edges snapped flush
    // The offset is the gap between the two start edges, so the 5 pixels left by the drag are gone
    // after the snap.
    EXPECT_EQ(window_->dock().offset, 0);
    // Where the docked window's facing and start edges must be.
    const LONG facing = c.side == 4 ? now.left : c.side == 2 ? now.right : c.side == 1 ? now.top : now.bottom;
    const LONG facing_main = c.side == 4 ? main.right : c.side == 2 ? main.left : c.side == 1 ? main.bottom : main.top;
    const LONG start = (c.side == 4 || c.side == 2) ? now.top : now.left;
    const LONG start_main = (c.side == 4 || c.side == 2) ? main.top : main.left;
    EXPECT_EQ(facing, facing_main);
    EXPECT_EQ(start, start_main);
  }
}

// Maximising is shared by the two windows: the main window keeps its width at the left edge of the
// screen and the panel takes the rest. Restoring must bring back the old place and the docking.
TEST_F(MainWindowSkinTest, TheMaximisedMainWindowKeepsItsWidthAndItsPanelFillsTheRest) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  const win::RECT before = Rect(*window_);
  window_->ShowWindow(win::SW_SHOWMAXIMIZED);
  win::PumpPendingMessages();
  const win::RECT main = Rect(*window_);
  EXPECT_EQ(main.left, 0);
  EXPECT_EQ(main.top, 0);
  EXPECT_EQ(main.right - main.left, before.right - before.left);
  EXPECT_TRUE(info->IsZoomed());
  const win::RECT panel = Rect(*info);
  EXPECT_EQ(panel.left, main.right);
  EXPECT_EQ(panel.top, 0);
  EXPECT_EQ(panel.right, win::GetSystemMetrics(win::SM_CXSCREEN));
  window_->ShowWindow(win::SW_RESTORE);
  win::PumpPendingMessages();
  EXPECT_FALSE(info->IsZoomed());
  EXPECT_EQ(Rect(*window_).left, before.left);
  EXPECT_EQ(Rect(*info).left, Rect(*window_).right);
}

TEST_F(MainWindowSkinTest, TheBackButtonClosesThePanelAndTheNextTakesTheSamePlace) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  // Docked below with an offset of 5.
  const win::RECT main = Rect(*window_);
  const win::RECT panel = Rect(*info);
  Drag(*info, 300, 0);
  // The panel has already moved 300 to the right, so that is taken off again. It ends 3 pixels
  // below the main window, near enough to dock, and 40 pixels in from its left edge, too far to
  // snap, so the offset stays 40.
  Drag(*info, main.left + 40 - (panel.left + 300), main.bottom + 3 - panel.top);
  ASSERT_EQ(window_->dock().side, 1);
  const LONG offset = window_->dock().offset;
  EXPECT_EQ(offset, 40);
  // Select the information panel's item, then go back.
  afx::CTreeCtrl& tree = window_->tree();
  for (win::HTREEITEM group = tree.GetRootItem(); group; group = tree.GetNextSiblingItem(group))
    for (win::HTREEITEM item = tree.GetChildItem(group); item; item = tree.GetNextSiblingItem(item))
      if (tree.GetItemText(item) == afx::CString(u"Информация")) tree.SelectItem(item);
  win::PumpPendingMessages();
  ASSERT_EQ(window_->attached_panel(), info);
  ASSERT_NE(info->back_button(), nullptr);
  info->SendMessage(win::WM_COMMAND, win::MAKEWPARAM(2000, win::BN_CLICKED),
                    static_cast<win::LPARAM>(info->back_button()->m_hWnd));
  win::PumpPendingMessages();
  // Going back closes the panel and moves the selection up to the group that holds its item.
  EXPECT_EQ(window_->attached_panel(), nullptr);
  EXPECT_FALSE(info->IsWindowVisible());
  EXPECT_EQ(tree.GetItemText(tree.GetSelectedItem()), afx::CString(u"Служебные программы Orvex"));
  // The event log's window comes below at the same offset.
  CPanelBase* events = Panel(134);
  // The dock place belongs to the main window, not to a panel, so it outlives the closed panel and
  // is used for the next.
  window_->ShowPanel(events);
  win::PumpPendingMessages();
  ASSERT_EQ(window_->attached_panel(), events);
  EXPECT_EQ(Rect(*events).top, Rect(*window_).bottom);
  EXPECT_EQ(Rect(*events).left, Rect(*window_).left + offset);
}

// Here the main window is the one dragged, so it is the one that snaps, and the panel must not
// move. At 15 pixels it stops where it was dropped; at 14 its right edge goes to the panel's left
// and the 6 pixels between the tops close as well.
TEST_F(MainWindowSkinTest, TheMainWindowDraggedNearADetachedPanelDocksIt) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  for (LONG distance : {15L, 14L}) {
    SCOPED_TRACE(distance);
    win::SetWindowPos(window_->m_hWnd, 0, 100, 100, 0, 0, win::SWP_NOSIZE | win::SWP_NOZORDER);
    Drag(*info, 300, 40);
    ASSERT_EQ(window_->dock().side, 0);
    const win::RECT panel = Rect(*info);
    const win::RECT main = Rect(*window_);
    // The main window's right edge `distance` left of the panel's left
    // edge, its top 6 pixels above the panel's.
    Drag(*window_, panel.left - distance - main.right, panel.top - 6 - main.top);
    const win::RECT now = Rect(*window_);
    EXPECT_TRUE(Rect(*info).left == panel.left && Rect(*info).top == panel.top);
    if (distance == 15) {
      EXPECT_EQ(window_->dock().side, 0);
      EXPECT_EQ(now.right, panel.left - 15);
      EXPECT_EQ(now.top, panel.top - 6);
    } else {
      EXPECT_EQ(window_->dock().side, 4);
      EXPECT_EQ(window_->dock().align & 1, 1);
      EXPECT_EQ(now.right, panel.left);
      EXPECT_EQ(now.top, panel.top);
    }
  }
  // Docked with both ends flush, the panel takes the main window's height
  // when its bottom border is dragged.
  ASSERT_EQ(window_->dock().align, 3);
  Drag(*window_, 0, -40, 2);
  EXPECT_EQ(Rect(*window_).bottom - Rect(*window_).top, 400);
  EXPECT_EQ(Rect(*info).bottom, Rect(*window_).bottom);
  EXPECT_EQ(Rect(*info).top, Rect(*window_).top);
}

TEST_F(MainWindowSkinTest, APanelWindowThatCannotBeSizedKeepsItsSizeAndItsStartEdge) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(window_->dock().side, 4);
  // Both ends are marked flush by hand, so a drop to 1 can be put down to the resize that follows.
  window_->dock().align = 3;
  // The same panel without its frame: it cannot be sized.
  SkinLayoutRecord fixed;
  ASSERT_TRUE(CSkinDlg::LoadSkinLayout(25103, &fixed));
  fixed.head.flags &= ~(kSkinBitmaps | kSkinNinePart | kSkinResizable);
  info->ApplySkinLayout(fixed, kSkinAllFeatures);
  ASSERT_FALSE(info->Resizable());
  const win::RECT before = Rect(*info);
  Drag(*window_, 0, -40, 2);
  // A panel that keeps its height can no longer meet both ends of the shorter main window. The
  // start edge is kept, so bit 2 is dropped and 1 remains.
  EXPECT_EQ(window_->dock().align, 1);
  const win::RECT after = Rect(*info);
  EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
  EXPECT_EQ(after.right - after.left, before.right - before.left);
  EXPECT_EQ(after.top, Rect(*window_).top);
  EXPECT_EQ(after.left, Rect(*window_).right);
}

TEST_F(MainWindowSkinTest, APanelWindowNearTheEndEdgeDocksWithItsEndFlush) {
  CPanelBase* info = OpenSkinnedWithInfoPanel();
  ASSERT_NE(info, nullptr);
  Drag(*info, 300, 0);
  ASSERT_EQ(window_->dock().side, 0);
  // The main window 100 pixels lower than the panel: only the bottoms can
  // meet.
  Drag(*window_, 0, -100, 2);
  const win::RECT main = Rect(*window_);
  ASSERT_EQ(main.bottom - main.top, 340);
  const win::RECT panel = Rect(*info);
  // The gap of 3 is near enough to dock, and the bottoms, 5 apart, snap together. The panel is 100
  // pixels taller, so its top cannot meet the main window's: just bit 2 is set, and the offset
  // becomes -100.
  Drag(*info, main.right + 3 - panel.left, main.bottom + 5 - panel.bottom);
  EXPECT_EQ(window_->dock().side, 4);
  EXPECT_EQ(window_->dock().align, 2);
  EXPECT_EQ(Rect(*info).bottom, main.bottom);
  EXPECT_EQ(Rect(*info).left, main.right);
  EXPECT_EQ(window_->dock().offset, Rect(*info).top - main.top);
}

// The help button and the help message take different ways, but both must open the topic of the
// panel's own dialog, 154, not that of the main window.
TEST_F(MainWindowSkinTest, APanelsHelpOpensAtThePanelsDialogId) {
  Open(kLook);
  std::vector<win::HtmlHelpCall> calls;
  win::SetHtmlHelpRecorder([&](const win::HtmlHelpCall& call) { calls.push_back(call); });
  CPanelBase* info = Panel(154);
  info->SendMessage(win::WM_COMMAND, win::MAKEWPARAM(1007, win::BN_CLICKED), 0);
  win::HELPINFO help{};
  help.cbSize = sizeof(help);
  info->SendMessage(win::WM_HELP, 0, reinterpret_cast<win::LPARAM>(&help));
  // The recorder refers to a local vector and has to go before that vector does.
  win::SetHtmlHelpRecorder(nullptr);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, 154u);
  EXPECT_EQ(calls[1].data, 154u);
}

}  // namespace
}  // namespace orvex::console
