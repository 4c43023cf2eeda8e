// The set-up host stand-in run as a program on test plug-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/xml_tree.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/module_file.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;
using orvex::testing::RunProgram;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;
using orvex::testing::WriteText;

const std::string kSetup = ORVEX_BIN_DIR "/orvexsetup";
const std::string kPlugins = ORVEX_SERVICE_PLUGIN_DIR;

// Each test runs the real program as a child process and judges it by its exit code, the set-up
// document and the lines the plug-ins append under the test's root.
class SetupHostTest : public RootedTest {
 protected:
  // Runs the program; its exit code.
  int Run(const std::string& program, const std::vector<std::string>& args) {
    // Both path arguments name out.txt, the file the tests print when a run does not end with the
    // expected code.
    return RunProgram(program, args, Path("out.txt"), Path("out.txt"));
  }

  std::vector<std::string> SetupCalls() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(Path("setup-calls.txt")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The path as the plug-ins receive it, in Windows form. exeProc narrows it one UTF-16 unit at a
  // time, so the comparison holds only while the root's path is ASCII.
  std::string Document() const { return win::Utf8FromWide(win::LinuxToWindowsPath(Path("setup.xml"))); }
};

TEST_F(SetupHostTest, WritesTheDocumentAndCallsEachPluginWithTheAction) {
  WriteText(kProductInfoKey, kInstallDirValue, win::LinuxToWindowsPath(root()).c_str());
  const std::string good = kPlugins + "/svc_test_good.so";
  const std::string init_fails = kPlugins + "/svc_test_init_fails.so";
  EXPECT_EQ(Run(kSetup, {"install", good, init_fails}), 0) << ReadFileBytes(Path("out.txt"));
  // "install" reaches the plug-ins as action 3, in command line order. exeProc answers 0 below
  // action 5, hence the exit code 0 above.
  EXPECT_EQ(SetupCalls(), (std::vector<std::string>{"good 3 " + Document(), "init_fails 3 " + Document()}));

  XmlDoc* doc = XmlDocLoadFile(win::LinuxToWindowsPath(Path("setup.xml")).c_str(), 0);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(XmlDocParseInput(doc), kXmlElement);
  XmlNode* setup = XmlPathFind(doc, nullptr, u"PACKAGE\\SETUP", kXmlFind);
  ASSERT_NE(setup, nullptr);
  // InstallDir was written without a closing backslash; the document has to hold the path with
  // one.
  const std::u16string install = win::LinuxToWindowsPath(root()) + u"\\";
  const struct {
    const char16_t* name;
    std::u16string value;
  } expected[] = {{u"INSTALLPATH", install}, {u"LOGPATH", install + u"logs\\setup.log"}, {u"SM_GROUP", u"Orvex"}};
  for (const auto& e : expected) {
    char16_t value[300];
    // Passed by address together with the buffer, so each attribute starts with the full capacity
    // again.
    std::uint32_t capacity = 300;
    ASSERT_EQ(XmlNodeGetAttr(doc, setup, e.name, value, &capacity), 0);
    EXPECT_EQ(std::u16string(value), e.value);
  }
  XmlDocFree(doc);
  // LOGPATH only names a file; the run must also have made its folder.
  EXPECT_TRUE(fs::is_directory(Path("logs")));
}

TEST_F(SetupHostTest, AnInstallRecordsTheLanguageAndTheInstalledEngineBuild) {
  WriteText(kProductInfoKey, kInstallDirValue, win::LinuxToWindowsPath(root()).c_str());
  // The engine file has to lie in the folder InstallDir names for its build to be recorded.
  fs::copy_file(ORVEX_BIN_DIR "/orvex.000", Path("orvex.000"));
  ModuleFileHeader file_header;
  ModuleHeader header{};
  ASSERT_EQ(ReadModuleHeadersOf(win::LinuxToWindowsPath(Path("orvex.000")).c_str(), &file_header, &header), 0);
  // The helper below gives 0 for a key that does not open, so a build of 0 would let a missing
  // record pass as a match.
  ASSERT_NE(header.build, 0u);
  const auto dword = [](const std::u16string& path, const char16_t* name) {
    orvex::testing::Key key;
    DWORD value = 0;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key, name, &value);
    return value;
  };
  const std::u16string components = kInstalledComponentsKey;
  const std::string good = kPlugins + "/svc_test_good.so";
  ASSERT_EQ(Run(kSetup, {"install", good}), 0) << ReadFileBytes(Path("out.txt"));
  EXPECT_EQ(orvex::testing::ReadText(kProductInfoKey, u"Language"), u"RU");
  WCHAR base[256];
  ASSERT_TRUE(MakeInstalledComponentName(u"BASE", base, 256));
  // The same build is expected in two places, the BaseBuild value and the Build value of the BASE
  // component's own key, and through GetInstalledBuild.
  EXPECT_EQ(dword(components, u"BaseBuild"), header.build);
  EXPECT_EQ(dword(components + u"\\" + base, u"Build"), header.build);
  EXPECT_EQ(GetInstalledBuild(u"BASE"), header.build);
  // A language already set stays; other actions record nothing.
  WriteText(kProductInfoKey, u"Language", u"EN");
  // 7 serves as a marker: "gather" must leave it alone, and the second install must replace it
  // with the engine's build while the language stays EN.
  orvex::testing::WriteDword(components, u"BaseBuild", 7);
  ASSERT_EQ(Run(kSetup, {"gather", good}), 0) << ReadFileBytes(Path("out.txt"));
  EXPECT_EQ(dword(components, u"BaseBuild"), 7u);
  ASSERT_EQ(Run(kSetup, {"install", good}), 0) << ReadFileBytes(Path("out.txt"));
  EXPECT_EQ(orvex::testing::ReadText(kProductInfoKey, u"Language"), u"EN");
  EXPECT_EQ(dword(components, u"BaseBuild"), header.build);
  EXPECT_EQ(GetInstalledBuild(u"BASE"), header.build);
}

TEST_F(SetupHostTest, FrameworkPluginGetsItsPluginElementInTheDocument) {
  EXPECT_EQ(Run(kSetup, {"install", ORVEX_RECORDING_PLUGIN}), 0) << ReadFileBytes(Path("out.txt"));
  // The whole file is compared, so the plug-in was called exactly once, with action 3.
  EXPECT_EQ(ReadFileBytes(Path("calls-54524543.txt")), "SETUP 3\n");
  std::string text = ReadFileBytes(Path("setup.xml"));
  EXPECT_NE(text.find("<PLUGIN ID=\"54524543\">"), std::string::npos) << text;
  EXPECT_NE(text.find("NAME=\"RECORDED_ACTION\" VALUE=\"3\""), std::string::npos) << text;
  EXPECT_NE(text.find("SM_GROUP=\"Orvex\""), std::string::npos) << text;
}

TEST_F(SetupHostTest, ExitsWithTheFirstResultThatIsNotZero) {
  const std::string good = kPlugins + "/svc_test_good.so";
  const std::string other = kPlugins + "/svc_test_query_14.so";
  // "uninstall" is action 6, and both plug-ins answer 6 because exeProc returns any action from 5
  // on. Two recorded calls show that a result other than 0 does not stop the run.
  EXPECT_EQ(Run(kSetup, {"uninstall", good, other}), 6);
  EXPECT_EQ(SetupCalls().size(), 2u);
  // An action may be given as a number. The no_ioctl build has no exeProc either, so the 3 is the
  // host's own result for it; it comes before the 5 that the good plug-in answers and therefore
  // wins.
  EXPECT_EQ(Run(kSetup, {"5", kPlugins + "/svc_test_no_ioctl.so", good}), 3);
  // An unknown action word and an empty command line both end with 2.
  EXPECT_EQ(Run(kSetup, {"undo"}), 2);
  EXPECT_EQ(Run(kSetup, {}), 2);
}

TEST_F(SetupHostTest, KeepsWhatADocumentHoldsAndRefusesOneThatDoesNotRead) {
  // Without InstallDir the installation root serves.
  const std::string kept = "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"1\"><DATA /></PLUGIN>"
                           "</SETTINGS></SETUPINFO></ORVEX_SETUP>";
  ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), kept));
  EXPECT_EQ(Run(kSetup, {"gather", kPlugins + "/svc_test_good.so"}), 0);
  std::string text = ReadFileBytes(Path("setup.xml"));
  // The foreign PLUGIN element survives while the set-up attributes are added to the same
  // document.
  EXPECT_NE(text.find("<PLUGIN ID=\"1\">"), std::string::npos) << text;
  EXPECT_NE(text.find("INSTALLPATH="), std::string::npos) << text;

  ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), "<broken"));
  // A document that cannot be parsed ends the run with 2, leaves the file's bytes as they were and
  // calls no plug-in: the single recorded call is from the first run.
  EXPECT_EQ(Run(kSetup, {"gather", kPlugins + "/svc_test_good.so"}), 2);
  EXPECT_EQ(ReadFileBytes(Path("setup.xml")), "<broken");
  EXPECT_EQ(SetupCalls().size(), 1u);
}

TEST_F(SetupHostTest, WithoutPluginsCallsEverySvcLibraryBesideIt) {
  // The program is copied to a folder of its own because it searches beside itself; the folder
  // then holds just the libraries this test chooses.
  fs::create_directories(Path("bin"));
  fs::copy_file(kSetup, Path("bin/orvexsetup"));
  // The shared layers the program needs, found beside it.
  for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR))
    if (entry.path().filename().string().rfind("liborvex", 0) == 0)
      fs::copy_file(entry.path(), Path("bin/" + entry.path().filename().string()));
  // The names run against the order of copying: svc_a.so holds init_fails and svc_b.so holds good,
  // so the expected order is that of the file names. other.so lacks the svc_ prefix and must not
  // be called.
  fs::copy_file(kPlugins + "/svc_test_good.so", Path("bin/svc_b.so"));
  fs::copy_file(kPlugins + "/svc_test_init_fails.so", Path("bin/svc_a.so"));
  fs::copy_file(kPlugins + "/svc_test_query_11.so", Path("bin/other.so"));
  EXPECT_EQ(Run(Path("bin/orvexsetup"), {"none"}), 0) << ReadFileBytes(Path("out.txt"));
  // "none" is action 1. The document still lies in the root, not in bin.
  EXPECT_EQ(SetupCalls(), (std::vector<std::string>{"init_fails 1 " + Document(), "good 1 " + Document()}));
}

}  // namespace
}  // namespace orvex
