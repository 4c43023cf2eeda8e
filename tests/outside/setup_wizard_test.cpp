// The set-up program's wizard with the internet monitor's pages from the
// real ui_ngrd.so, offscreen, driven through the pages' controls: which
// pages show for which system, what the document holds afterwards and,
// after the install, the registry.
#include <gtest/gtest.h>


#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/xml_tree.h"
#include "outside/setup/setup_host.h"
#include "outside/setup/setup_wizard.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"
#include "platform/ui/winuser.h"
#include "tests/platform/ui/ui_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::setup {
namespace {

using win::HWND;
using win::UINT;

constexpr UINT kWelcome = IDD_WIZARD_WELCOME, kReady = IDD_WIZARD_READY;
// Template ids of the four pages that come from ui_ngrd.so. PageId returns these numbers, so the
// tests can name the page on show.
constexpr UINT kHookPage = 10507, kPop3Page = 10500, kHttpPage = 10508, kNoWs2Page = 10501;
constexpr DWORD kNgrd = ModuleId("NGRD");

// The user's part for the next dialog. Run sets it, and RunScript takes it once when the dialog
// appears.
std::function<void(HWND)> g_script;

// Called by the dialog-shown hook while the dialog's modal loop is running, so a script can press
// buttons and look at the pages in between.
void RunScript(HWND dialog) {
  if (!g_script) {
    ADD_FAILURE() << "a window nobody expected";
    // Without a script nobody would close the dialog, and its modal loop would keep the test
    // waiting.
    win::EndDialog(dialog, win::IDCANCEL);
    return;
  }
  // Taken out and cleared before it runs, so a second dialog opened by the script's own clicks
  // counts as unexpected instead of starting the script again. The explicit nullptr is needed
  // because a moved-from std::function is not guaranteed to be empty.
  auto script = std::move(g_script);
  g_script = nullptr;
  script(dialog);
}

// Null when the handle has no permanent window object or the object is not a property sheet;
// PageId and Page turn that into 0.
afx::CPropertySheet* Sheet(HWND sheet) {
  return dynamic_cast<afx::CPropertySheet*>(afx::CWnd::FromHandlePermanent(sheet));
}
UINT PageId(HWND sheet) {
  auto* window = Sheet(sheet);
  return window && window->GetActivePage() ? window->GetActivePage()->template_id() : 0;
}
HWND Page(HWND sheet) {
  auto* window = Sheet(sheet);
  return window && window->GetActivePage() ? window->GetActivePage()->m_hWnd : 0;
}
// SendMessageW returns only after the button has handled the click, so a script may check the new
// page directly after Next or Back.
void Click(HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }
void Next(HWND sheet) { Click(sheet, afx::ID_WIZNEXT); }
void Back(HWND sheet) { Click(sheet, afx::ID_WIZBACK); }
bool Checked(HWND page, int id) { return win::IsDlgButtonChecked(page, id) == win::BST_CHECKED; }
bool Enabled(HWND page, int id) { return win::IsWindowEnabled(win::GetDlgItem(page, id)); }
std::u16string Text(HWND page, int id) { return win::GetWindowTextString(win::GetDlgItem(page, id)); }
// The slider moved by the user to `position`.
void Slide(HWND page, int position) {
  HWND slider = win::GetDlgItem(page, 1013);
  // TBM_SETPOS moves the thumb without telling the parent, so the notice a real drag would cause
  // is sent separately. Its wParam carries the code only, with 0 in the high word, so the page has
  // to ask the slider for the position.
  win::SendMessageW(slider, win::TBM_SETPOS, 1, position);
  win::SendMessageW(page, win::WM_HSCROLL, win::TB_THUMBPOSITION, static_cast<win::LPARAM>(slider));
}

class SetupWizardTest : public orvex::testing::RootedTest {
 protected:
  static void SetUpTestSuite() { orvex::testing::StartUi(); }
  // The base class comes first because root() is used for the paths. Each test then starts with a
  // freshly prepared document that has neither a user level nor the monitor's PLUGIN element.
  void SetUp() override {
    RootedTest::SetUp();
    win::SetDialogShownHook(RunScript);
    install_ = win::LinuxToWindowsPath(root()) + u"\\";
    document_ = install_ + u"setup.xml";
    ASSERT_TRUE(PrepareDocument(document_, install_));
  }
  void TearDown() override {
    win::SetDialogShownHook(nullptr);
    // Scripts capture the test's locals by reference; one that was not used must not live on into
    // the next test.
    g_script = nullptr;
    RootedTest::TearDown();
  }

  // The wizard over the document with `script` as the user; its result.
  std::intptr_t Run(std::function<void(HWND sheet)> script) {
    CSetupWizard wizard(document_, {win::LinuxToWindowsPath(ORVEX_BIN_DIR "/ui_ngrd.so")});
    // Welcome, ready and the plug-in's four pages. Pages that the system facts will skip are in
    // the sheet as well and count here.
    EXPECT_EQ(wizard.sheet.GetPageCount(), 6);
    g_script = std::move(script);
    // Blocks until the script closes the sheet, then gives the button that did it: ID_WIZFINISH or
    // IDCANCEL in these tests.
    return wizard.DoModal();
  }
  // Puts the user level, the server flag and the presence of the socket layer into the document.
  // It has to run before Run, since the pages choose by these facts.
  void Facts(int level, bool server, bool ws2) {
    WizardOptions options;
    options.level = level;
    options.server = server;
    options.ws2 = ws2;
    ASSERT_TRUE(WriteWizardFacts(document_, options));
  }
  // The internet monitor's settings as the document holds them; `found`
  // whether its SETTINGS had the value `probe`.
  ngrd::NgrdSettings Document(const char16_t* probe = nullptr, bool* found = nullptr) {
    // Zeroed, so a document without the monitor's SETTINGS reads as all zeros. Tests that must
    // tell a missing value from a stored 0 use `found`.
    ngrd::NgrdSettings settings{};
    // Opened with kXmlFind, so looking does not create the elements whose absence some tests
    // check.
    SetupDoc* doc = SetupDocOpen(document_.c_str(), kNgrd, kXmlFind);
    EXPECT_NE(doc, nullptr);
    if (!doc) return settings;
    if (doc->settings) ngrd::NgrdSettingsFromXml(doc->doc, doc->settings, &settings, kAllGroups, true);
    std::uint32_t value = 0;
    if (found) *found = doc->settings && probe && NodeGetDword(doc->doc, doc->settings, probe, &value);
    SetupDocFree(doc);
    return settings;
  }
  // A DWORD written into the document behind the wizard's back.
  void Poke(const char16_t* name, std::uint32_t value) {
    // Creates the monitor's elements if they are not there yet, so it also works before the wizard
    // has run.
    SetupDoc* doc = SetupDocOpen(document_.c_str(), kNgrd, kXmlFindOrCreate);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(NodeWrite(doc->doc, doc->settings, name, NODE_DWORD, &value, sizeof value));
    ASSERT_EQ(SetupDocSave(document_.c_str(), doc), 1);
  }
  void PokeLevel(const char16_t* level) {
    SetupDoc* doc = SetupDocOpen(document_.c_str(), kNgrd, kXmlFindOrCreate);
    ASSERT_NE(doc, nullptr);
    XmlNode* user = XmlPathFind(doc->doc, doc->root, u"PACKAGE\\USERINFO", kXmlFindOrCreate);
    // Written as text and not as a number, so that a test can store a malformed level such as
    // "7x".
    ASSERT_EQ(XmlNodePutAttr(doc->doc, user, u"ULEVEL", level), 0);
    ASSERT_EQ(SetupDocSave(document_.c_str(), doc), 1);
  }

  // Both in Windows form; install_ ends with a backslash, so file names are appended directly.
  std::u16string install_, document_;
};

TEST_F(SetupWizardTest, TheUserLevelComesFromTheDocument) {
  // -1 stands for no level, both in a document without one and, below, for a file that does not
  // exist.
  EXPECT_EQ(SetupDocUserLevel(document_.c_str()), -1);
  Facts(2, false, true);
  EXPECT_EQ(SetupDocUserLevel(document_.c_str()), 2);
  PokeLevel(u"7x");
  // The leading digits count and the rest is ignored: "7x" gives 7.
  EXPECT_EQ(SetupDocUserLevel(document_.c_str()), 7);
  EXPECT_EQ(SetupDocUserLevel((install_ + u"missing.xml").c_str()), -1);
}

TEST_F(SetupWizardTest, OptionsAreParsedAndBadOnesRefused) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    int level;
    bool server, ws2;
  } cases[] = {{{}, true, 1, false, true},
               {{"--level", "0", "--server"}, true, 0, true, true},
               {{"--no-ws2", "--level", "3"}, true, 3, false, false},
               {{"--level"}, false, 1, false, true},
               {{"--level", "x"}, false, 1, false, true},
               {{"--level", "-1"}, false, 1, false, true},
               {{"--quiet"}, false, 1, false, true}};
  for (const Case& c : cases) {
    // Parsing starts at index 2, after the program and the word "wizard". The pointers refer to
    // strings in `cases`, which outlive the call.
    std::vector<char*> argv{const_cast<char*>("orvexsetup"), const_cast<char*>("wizard")};
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    WizardOptions options;
    EXPECT_EQ(ParseWizardOptions(static_cast<int>(argv.size()), argv.data(), 2, &options), c.ok) << c.args.size();
    // For refused rows only the return value is checked; their level and flags are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(options.level, c.level);
    EXPECT_EQ(options.server, c.server);
    EXPECT_EQ(options.ws2, c.ws2);
  }
  // The same refusal through the real program: an unknown option ends it with the usage code
  // before any page is driven.
  EXPECT_EQ(orvex::testing::RunProgram(ORVEX_BIN_DIR "/orvexsetup", {"wizard", "--bogus"}, Path("out.txt"),
                                       Path("out.txt")),
            kUsage);
}

TEST_F(SetupWizardTest, WithoutTheSocketLayerOnlyTheNoticePageShows) {
  Facts(1, false, false);
  std::vector<UINT> shown;
  EXPECT_EQ(Run([&](HWND sheet) {
              shown.push_back(PageId(sheet));
              Next(sheet);
              shown.push_back(PageId(sheet));
              HWND page = Page(sheet);
              // The notice page has to carry an icon in control 1009.
              EXPECT_NE(win::SendDlgItemMessageW(page, 1009, win::STM_GETICON, 0, 0), 0u);
              Next(sheet);
              shown.push_back(PageId(sheet));
              Click(sheet, afx::ID_WIZFINISH);
            }),
            afx::ID_WIZFINISH);
  // The hook, mail and HTTP pages are skipped, and the notice page stands in their place.
  EXPECT_EQ(shown, (std::vector<UINT>{kWelcome, kNoWs2Page, kReady}));
  bool found = false;
  const ngrd::NgrdSettings saved = Document(u"HTTP_ports", &found);
  // The missing socket layer is saved as Is_ws2 0, while Hook keeps 1 although its page was not
  // shown.
  EXPECT_EQ(saved.Is_ws2, 0u);
  EXPECT_EQ(saved.Hook, 1u);
}

TEST_F(SetupWizardTest, ThePagesChoicesGoIntoTheDocumentAndThroughTheInstallIntoTheRegistry) {
  Facts(1, false, true);
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kHookPage);
              HWND page = Page(sheet);
              // On a system that is not a server the monitor starts ticked and the advice text is
              // empty.
              EXPECT_TRUE(Checked(page, 1000));
              EXPECT_EQ(Text(page, 1064), u"");
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kPop3Page);
              page = Page(sheet);
              // The defaults: checking on, the monitor writes without the fix.
              EXPECT_TRUE(Checked(page, 1039));
              EXPECT_EQ(win::SendDlgItemMessageW(page, 1013, win::TBM_GETPOS, 0, 0), 2);
              EXPECT_TRUE(Checked(page, 1006));
              EXPECT_FALSE(Text(page, 1016).empty());
              // Position 0 switches the four write controls off, and position 1 brings them back.
              // The test stays at 1 because the next click needs an enabled control.
              Slide(page, 0);
              for (int id : {1004, 1003, 1005, 1006}) EXPECT_FALSE(Enabled(page, id)) << id;
              Slide(page, 1);
              for (int id : {1004, 1003, 1005, 1006}) EXPECT_TRUE(Enabled(page, id)) << id;
              // Replaces the default choice 1006 and then unticks checking; the document later
              // holds pop3_wouldblock_fix 1 and pop3_enable 0.
              Click(page, 1005);
              Click(page, 1039);
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kHttpPage);
              // The handle must be fetched again after each Next. Control ids repeat between
              // pages: 1039 here is the HTTP page's own box, still ticked although the mail page's
              // was just cleared.
              page = Page(sheet);
              EXPECT_TRUE(Checked(page, 1039));
              EXPECT_TRUE(Checked(page, 1003));
              Click(page, 1005);
              Click(page, 1039);
              // The notice page refuses and, being the set's last, saves.
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kReady);
              Click(sheet, afx::ID_WIZFINISH);
            }),
            afx::ID_WIZFINISH);
  const ngrd::NgrdSettings saved = Document();
  EXPECT_EQ(saved.Hook, 1u);
  EXPECT_EQ(saved.pop3_enable, 0u);
  EXPECT_EQ(saved.pop3_write, 1u);
  EXPECT_EQ(saved.pop3_wouldblock_fix, 1u);
  EXPECT_EQ(saved.pop3_write_type, 1u);
  EXPECT_EQ(saved.http_enable, 0u);
  EXPECT_EQ(saved.http_auto_block, 1u);
  EXPECT_EQ(saved.Is_ws2, 1u);
  // The script does not touch the ports, so this shows that the full settings are saved and not
  // only what the pages display.
  EXPECT_EQ(saved.HTTP_ports[2], 3128);

  // The second half of the path: the service plug-in, called with the install action, carries the
  // document's settings into the registry, where they are read back.
  ASSERT_EQ(RunPlugins(SETUP_INSTALL, document_, {win::LinuxToWindowsPath(ORVEX_BIN_DIR "/svc_ngrd.so")}), 0);
  auto registry = std::make_unique<ngrd::NgrdSettings>();
  ASSERT_EQ(ngrd::LoadNgrdSettings(registry.get(), false, kAllGroups), 1);
  EXPECT_EQ(registry->Hook, 1u);
  EXPECT_EQ(registry->Is_ws2, 1u);
  EXPECT_EQ(registry->Nt_server, 0u);
  EXPECT_EQ(registry->pop3_enable, 0u);
  EXPECT_EQ(registry->pop3_wouldblock_fix, 1u);
  EXPECT_EQ(registry->pop3_write_type, 1u);
  EXPECT_EQ(registry->http_enable, 0u);
  EXPECT_EQ(registry->http_auto_block, 1u);
}

TEST_F(SetupWizardTest, AnUntickedMonitorSkipsItsPagesAndBackReturnsToIt) {
  Facts(1, false, true);
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kHookPage);
              Click(Page(sheet), 1000);
              Next(sheet);
              // With the monitor unticked, Next passes over the mail and HTTP pages straight to
              // the ready page.
              EXPECT_EQ(PageId(sheet), kReady);
              // The choice is in the document as soon as the plug-in's pages are left, while the
              // wizard is still open and before Finish.
              EXPECT_EQ(Document().Hook, 0u);
              Back(sheet);
              // Back from the ready page returns to the last page shown, not to one that was
              // skipped, and the box is still unticked.
              EXPECT_EQ(PageId(sheet), kHookPage);
              EXPECT_FALSE(Checked(Page(sheet), 1000));
              Click(Page(sheet), 1000);
              Next(sheet);
              EXPECT_EQ(PageId(sheet), kPop3Page);
              // Back through the page set's history (WM_APP+54 to the sheet).
              Back(sheet);
              EXPECT_EQ(PageId(sheet), kHookPage);
              Click(sheet, win::IDCANCEL);
            }),
            win::IDCANCEL);
}

TEST_F(SetupWizardTest, AServerAtLevelZeroShowsTheAdviceWithTheMonitorUnticked) {
  Facts(0, true, true);
  // The server flag matters here: at level 0 a system that is not a server does not get the hook
  // page, as the test of the reread level shows.
  EXPECT_EQ(Run([&](HWND sheet) {
              Next(sheet);
              ASSERT_EQ(PageId(sheet), kHookPage);
              HWND page = Page(sheet);
              EXPECT_FALSE(Checked(page, 1000));
              EXPECT_NE(Text(page, 1064).find(u"сервер"), std::u16string::npos);
              Click(page, 1000);
              // Level 0: the mail and HTTP pages are above it.
              Next(sheet);
              EXPECT_EQ(PageId(sheet), kReady);
              Click(sheet, win::IDCANCEL);
            }),
            win::IDCANCEL);
  // The page began unticked, so the 1 comes from the script's click. Cancel on the ready page does
  // not take back what was saved on leaving the plug-in's pages.
  EXPECT_EQ(Document().Hook, 1u);
}

TEST_F(SetupWizardTest, AServerWhoseDocumentChoseKeepsTheChoice) {
  Facts(0, true, true);
  // Same facts as in the test before, but the document already names a value. That value wins over
  // the server's default, and the box starts ticked.
  Poke(u"Hook", 1);
  Run([&](HWND sheet) {
    Next(sheet);
    ASSERT_EQ(PageId(sheet), kHookPage);
    EXPECT_TRUE(Checked(Page(sheet), 1000));
    Click(sheet, win::IDCANCEL);
  });
}

TEST_F(SetupWizardTest, ADocumentWithoutTheMonitorGetsItsElementsThenItsFullSettings) {
  // No facts: no USERINFO (level 0) and no PLUGIN element.
  {
    // Read as plain XML to show that the PLUGIN element itself is missing before the wizard
    // starts.
    XmlDoc* xml = XmlDocLoadFile(document_.c_str(), 0);
    ASSERT_EQ(XmlDocParseInput(xml), kXmlElement);
    EXPECT_EQ(XmlPathFind(xml, XmlDocRoot(xml), u"SETUPINFO\\SETTINGS\\PLUGIN", kXmlFind), nullptr);
    XmlDocFree(xml);
  }
  Run([&](HWND sheet) {
    Next(sheet);
    // Without facts the socket layer counts as absent, so the notice page comes first.
    ASSERT_EQ(PageId(sheet), kNoWs2Page);
    // Starts as true so that the check below passes only if Document really sets it to false.
    bool found = true;
    Document(u"Hook", &found);
    EXPECT_FALSE(found) << "the elements only, before the last page is left";
    SetupDoc* doc = SetupDocOpen(document_.c_str(), kNgrd, kXmlFind);
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(doc->settings, nullptr);
    SetupDocFree(doc);
    Next(sheet);
    EXPECT_EQ(PageId(sheet), kReady);
    Document(u"Hook", &found);
    EXPECT_TRUE(found);
    Click(sheet, win::IDCANCEL);
  });
}

TEST_F(SetupWizardTest, TheFirstPageReadsTheLevelAgainButNotTheDocument) {
  Facts(1, false, true);
  Run([&](HWND sheet) {
    Next(sheet);
    Next(sheet);
    ASSERT_EQ(PageId(sheet), kPop3Page);
    EXPECT_TRUE(Checked(Page(sheet), 1039));
    // Changes the document while the wizard is open. A page that read it again would show 1039
    // unticked.
    Poke(u"pop3_enable", 0);
    Back(sheet);
    ASSERT_EQ(PageId(sheet), kHookPage);
    Next(sheet);
    EXPECT_TRUE(Checked(Page(sheet), 1039)) << "the document was read again";
    // Unlike the settings, the level is read afresh: going Back now passes over the hook page.
    PokeLevel(u"0");
    Back(sheet);
    // The hook page is above level 0 now: the wizard goes on back.
    EXPECT_EQ(PageId(sheet), kWelcome);
    Click(sheet, win::IDCANCEL);
  });
}

TEST_F(SetupWizardTest, EveryPageRendersWithItsControlsAndTheSheetsPicture) {
  const std::string folder = orvex::testing::PrivatePath("setup_wizard_png");
  std::filesystem::create_directories(folder);
  struct Expect {
    UINT page;
    std::vector<int> controls;
  };
  // The ready page has no entry, so it is rendered but not searched for controls. 0xFFFF is the
  // picture, and every page listed here but the welcome page must have a bitmap in it.
  const std::vector<Expect> expected = {{kWelcome, {1000, 1001}},
                                        {kHookPage, {1000, 1064, 0xFFFF}},
                                        {kPop3Page, {1039, 1016, 1013, 1004, 1003, 1005, 1006, 0xFFFF}},
                                        {kHttpPage, {1039, 1003, 1005, 0xFFFF}},
                                        {kNoWs2Page, {1009, 0xFFFF}}};
  // One pass cannot visit all pages: with the socket layer the hook, mail and HTTP pages show,
  // without it only the notice page does.
  for (bool ws2 : {true, false}) {
    Facts(1, false, ws2);
    Run([&](HWND sheet) {
      for (;;) {
        const UINT id = PageId(sheet);
        HWND page = Page(sheet);
        for (const Expect& e : expected) {
          if (e.page != id) continue;
          for (int control : e.controls) EXPECT_NE(win::GetDlgItem(page, control), 0u) << id << " " << control;
          if (id != kWelcome)
            EXPECT_NE(win::SendDlgItemMessageW(page, 0xFFFF, win::STM_GETIMAGE, win::IMAGE_BITMAP, 0), 0u) << id;
        }
        // Named by page id, so the second pass writes the welcome and ready pictures over those of
        // the first.
        const std::string path = folder + "/" + std::to_string(id) + ".png";
        // Handles waiting messages such as paints first, so that the picture shows the page in its
        // finished state.
        win::PumpPendingMessages();
        EXPECT_TRUE(win::RenderWindowToPng(sheet, path.c_str())) << id;
        EXPECT_TRUE(orvex::testing::PictureHasContent(path)) << id;
        // Tested after rendering, so the ready page gets its picture too before the loop ends.
        if (id == kReady) break;
        Next(sheet);
      }
      Click(sheet, win::IDCANCEL);
    });
  }
}

}  // namespace
}  // namespace orvex::setup
