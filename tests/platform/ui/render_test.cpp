// Renders every dialog the layer builds to a PNG (in ui_png/ of the build
// folder) so a person can look at them, and checks that each picture has
// something on it.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <string>

#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/ui/afx.h"
#include "tests/platform/ui/ui_test_support.h"

namespace {

using namespace win;

TEST(UiRender, EveryDialogOfTheProgramRendersToAPicture) {
  orvex::testing::StartUi();
  std::string folder = std::string(ORVEX_TEST_BUILD_DIR) + "/ui_png";
  std::filesystem::create_directories(folder);
  HMODULE program = GetModuleHandleW(nullptr);
  std::vector<WORD> ids;
  // Every RT_DIALOG of the program's resources.
  for (WORD id = 1; id < 0x8000; ++id)
    if (FindResourceW(program, MAKEINTRESOURCEW(id), RT_DIALOG)) ids.push_back(id);
  ASSERT_FALSE(ids.empty());
  for (WORD id : ids) {
    // Pages (child templates) are drawn inside their sheet below.
    DialogTemplate tmpl;
    ASSERT_TRUE(LoadDialogTemplate(program, MAKEINTRESOURCEW(id), &tmpl)) << id;
    if (tmpl.style & WS_CHILD) continue;
    HWND dialog = CreateDialogParamW(program, MAKEINTRESOURCEW(id), 0, nullptr, 0);
    ASSERT_NE(dialog, 0u) << id;
    ShowWindow(dialog, SW_SHOWNORMAL);
    PumpPendingMessages();
    std::string path = folder + "/dialog_" + std::to_string(id) + ".png";
    ASSERT_TRUE(RenderWindowToPng(dialog, path.c_str())) << id;
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << id;
    // Text and frames make more than one colour.
    QRgb first = image.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 2)
      for (int x = 0; x < image.width() && !varied; x += 2) varied = image.pixel(x, y) != first;
    EXPECT_TRUE(varied) << id;
    DestroyWindow(dialog);
  }
}

TEST(UiRender, APropertySheetRendersWithItsFirstPage) {
  orvex::testing::StartUi();
  std::string folder = std::string(ORVEX_TEST_BUILD_DIR) + "/ui_png";
  std::filesystem::create_directories(folder);
  afx::CPropertyPage general(200), exclusions(201);
  afx::CPropertySheet sheet(u"Параметры");
  sheet.AddPage(&general);
  sheet.AddPage(&exclusions);
  ASSERT_TRUE(sheet.Create());
  PumpPendingMessages();
  std::string path = folder + "/sheet.png";
  EXPECT_TRUE(RenderWindowToPng(sheet.m_hWnd, path.c_str()));
  sheet.DestroyWindow();
}

}  // namespace
