/*
 * Runs the set-up wizard around pages that belong to other libraries. ParseWizardOptions reads the
 * command line and WriteWizardFacts stores the result in the setup document, which has to happen
 * before CSetupWizard hands that document's path to the UI plug-ins. The wizard places their pages
 * between its own two, and CSetupSheet answers the messages they send for a picture or a move.
 * Lent pages are backed by code in the plug-in libraries, so taking the wizard down follows a
 * strict order.
 */
#include "outside/setup/setup_wizard.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/message_doc.h"
#include "common/module_object.h"
#include "common/xml_tree.h"
#include "platform/modules.h"
#include "platform/ui/gdi_objects.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/setup_doc.h"

namespace orvex::setup {

using namespace win;

namespace {

constexpr DWORD kNgrdModuleId = ModuleId("NGRD");
constexpr int kPictureSize = 48;


// The picture on the lent pages: a ring on a blue ground, drawn here.
HBITMAP DrawPicture() {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kPictureSize;
  // A negative height makes the bitmap top-down, so row 0 is the top one and y * kPictureSize + x
  // addresses the right pixel.
  info.bmiHeader.biHeight = -kPictureSize;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits, 0, 0);
  if (!bitmap || !bits) return bitmap;
  auto* pixels = static_cast<std::uint32_t*>(bits);
  const double centre = (kPictureSize - 1) / 2.0;
  for (int y = 0; y < kPictureSize; ++y)
    for (int x = 0; x < kPictureSize; ++x) {
      const double distance = std::hypot(x - centre, y - centre);
      // Blue runs from 0x60 in the top row to 0xDD in the last (0x60 + 47 * 128 / 48), so it never
      // spills into the green byte.
      const std::uint32_t blue = 0x60 + static_cast<std::uint32_t>(y * 0x80 / kPictureSize);
      std::uint32_t colour = 0xFF000000u | (0x20u << 16) | (0x50u << 8) | blue;
      // The centre is at 23.5, so pixel (23, 8) lies about 15.5 away and is white, as part of the
      // ring.
      if (distance > 12 && distance < 18) colour = 0xFFFFFFFFu;
      pixels[y * kPictureSize + x] = colour;
    }
  return bitmap;
}

}  // namespace

bool ParseWizardOptions(int argc, char** argv, int first, WizardOptions* options) {
  for (int i = first; i < argc; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--server") == 0) {
      options->server = true;
    } else if (std::strcmp(option, "--no-ws2") == 0) {
      options->ws2 = false;
    } else if (std::strcmp(option, "--level") == 0 && i + 1 < argc) {
      // A "--level" without a value does not reach this branch and is refused as unknown. The test
      // of *argv[i] catches an empty value, which strtol would read as 0, and *end catches
      // trailing text such as "12x".
      char* end = nullptr;
      const long level = std::strtol(argv[++i], &end, 10);
      if (!*argv[i] || *end || level < 0 || level > 100) return false;
      options->level = static_cast<int>(level);
    } else {
      return false;
    }
  }
  return true;
}

bool WriteWizardFacts(const std::u16string& document, const WizardOptions& options) {
  SetupDoc* doc = SetupDocOpen(document.c_str(), kNgrdModuleId, kXmlFindOrCreate);
  if (!doc) return false;
  XmlNode* user = XmlPathFind(doc->doc, doc->root, u"PACKAGE\\USERINFO", kXmlFindOrCreate);
  const std::string level = std::to_string(options.level);
  // The digits are plain ASCII, so widening them one by one is exact.
  const std::u16string level_text(level.begin(), level.end());
  // The values are handed over as raw bytes with their size, so the bools are first widened to 32
  // bits.
  const std::uint32_t ws2 = options.ws2 ? 1 : 0;
  const std::uint32_t server = options.server ? 1 : 0;
  const bool ok = user && doc->settings && XmlNodePutAttr(doc->doc, user, u"ULEVEL", level_text.c_str()) == 0 &&
                  NodeWrite(doc->doc, doc->settings, u"Is_ws2", NODE_DWORD, &ws2, sizeof ws2) &&
                  NodeWrite(doc->doc, doc->settings, u"Nt_server", NODE_DWORD, &server, sizeof server);
  if (!ok) {
    SetupDocFree(doc);
    return false;
  }
  return SetupDocSave(document.c_str(), doc) == 1;
}

// ---- The sheet and our pages ----------------------------------------------------

CSetupSheet::CSetupSheet() : afx::CPropertySheet(u"Установка Orvex") {
  SetWizardMode();
  bitmap_ = DrawPicture();
}

CSetupSheet::~CSetupSheet() {
  // The window goes first, because its pages may still be using the picture.
  if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow();
  if (bitmap_) DeleteObject(bitmap_);
}

LRESULT CSetupSheet::WindowProc(UINT message, WPARAM wparam, LPARAM lparam) {
  // The page only borrows the handle; the sheet keeps it and deletes it in its destructor.
  if (message == WM_VIS_GET_BITMAP) return static_cast<LRESULT>(bitmap_);
  // The sheet moves to a page named by its dialog id: the id is the answer.
  if (message == WM_VIS_MOVE_TO) return lparam;
  return afx::CPropertySheet::WindowProc(message, wparam, lparam);
}

BOOL CWizardEndPage::OnSetActive() {
  // Both of our pages use this class, and the index tells them apart: page 0 offers only Next, the
  // last one Back and Finish.
  const bool first = sheet() && sheet()->GetPageIndex(this) == 0;
  if (sheet()) sheet()->SetWizardButtons(first ? afx::PSWIZB_NEXT : afx::PSWIZB_BACK | afx::PSWIZB_FINISH);
  return TRUE;
}

BOOL CWizardEndPage::OnKillActive() {
  // The lent pages in between leave the buttons to us.
  if (sheet()) sheet()->SetWizardButtons(afx::PSWIZB_BACK | afx::PSWIZB_NEXT);
  return afx::CPropertyPage::OnKillActive();
}

CSetupWizard::CSetupWizard(const std::u16string& document, const std::vector<std::u16string>& ui_plugins) {
  sheet.AddPage(&welcome);
  for (const std::u16string& path : ui_plugins) {
    HMODULE library = LoadLibraryW(path.c_str());
    if (!library) continue;
    auto connect = reinterpret_cast<ConnectVisFn>(GetProcAddress(library, "connectVis"));
    auto disconnect = reinterpret_cast<DisconnectVisFn>(GetProcAddress(library, "disconnectVis"));
    // Pages are asked for only when both exports exist, since a list that is taken must also be
    // given back.
    VisPageList* list = connect && disconnect ? connect(document.c_str()) : nullptr;
    if (!list) {
      FreeLibrary(library);
      continue;
    }
    // Recorded before its pages are added, so the destructor returns the list even when it holds
    // none.
    lenders_.push_back({library, list, disconnect});
    // Ends at the stated count, at the array's limit or at the first null entry, whichever comes
    // first.
    for (std::uint32_t i = 0; i < list->count && i < kVisMaxPages && list->pages[i]; ++i)
      sheet.AddPage(list->pages[i]);
  }
  sheet.AddPage(&ready);
}

// `welcome` and `ready` are declared after `sheet` and so are destroyed before it; the sheet must
// hold no pages once this body ends.
CSetupWizard::~CSetupWizard() {
  // The pages go before the plug-ins that made them.
  if (sheet.m_hWnd && IsWindow(sheet.m_hWnd)) sheet.DestroyWindow();
  while (sheet.GetPageCount() > 0) sheet.RemovePage(sheet.GetPageCount() - 1);
  for (const Lender& lender : lenders_) {
    // `disconnect` is code inside the library, so it has to run before FreeLibrary.
    lender.disconnect(lender.list);
    FreeLibrary(lender.library);
  }
}

}  // namespace orvex::setup
