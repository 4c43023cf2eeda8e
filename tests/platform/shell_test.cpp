// Special folders from the XDG variables, COM start-up, and shell links
// saved as desktop entries.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/test_root.h"

namespace win {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;
using orvex::testing::WriteFileBytes;

// Points the home and XDG variables into the test's root before each test, so the expected folders
// are known and the user's own are left alone.
class ShellTest : public orvex::testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    setenv("HOME", Path("home").c_str(), 1);
    setenv("XDG_DATA_HOME", Path("data").c_str(), 1);
    // The first entry is not absolute and must be passed over. The second ends in a slash, which
    // must not show up doubled in the result.
    setenv("XDG_DATA_DIRS", ("relative:" + Path("shared") + "/:/usr/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
  }
  std::string Folder(int csidl, BOOL create = FALSE) {
    WCHAR path[MAX_PATH] = {};
    // A failed call gives a text that cannot be mistaken for an absolute path, so one comparison
    // covers both outcomes.
    if (!SHGetSpecialFolderPathW(0, path, csidl, create)) return "<none>";
    return WindowsToLinuxPath(path);
  }
};

TEST_F(ShellTest, SpecialFoldersFollowTheXdgVariables) {
  EXPECT_EQ(Folder(CSIDL_PROGRAMS), Path("data") + "/applications");
  EXPECT_EQ(Folder(CSIDL_COMMON_PROGRAMS), Path("shared") + "/applications");
  EXPECT_EQ(Folder(CSIDL_DESKTOPDIRECTORY), Path("home") + "/Desktop");
  EXPECT_EQ(Folder(CSIDL_COMMON_DESKTOPDIRECTORY), "<none>");
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), Path("data"));
  EXPECT_EQ(Folder(29), "<none>");
  // Asking for a folder without the create flag names it but does not make it; the next call, with
  // TRUE, does.
  EXPECT_FALSE(fs::exists(Path("data/applications")));
  EXPECT_EQ(Folder(CSIDL_PROGRAMS, TRUE), Path("data") + "/applications");
  EXPECT_TRUE(fs::is_directory(Path("data/applications")));

  fs::create_directories(Path("config"));
  // The file appears after the desktop was already looked up once, so the answer has to be read
  // afresh. The comment line is skipped, $HOME is expanded, and the space and non-ASCII letters
  // are kept.
  ASSERT_TRUE(WriteFileBytes(Path("config/user-dirs.dirs"), "# made by hand\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"));
  EXPECT_EQ(Folder(CSIDL_DESKTOPDIRECTORY), Path("home") + "/Рабочий стол");
  // Without the variable the data folder falls back to .local/share under HOME.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Folder(CSIDL_PROGRAMS), Path("home") + "/.local/share/applications");
}

TEST_F(ShellTest, ALinkNeedsComAndIsSavedAsADesktopEntry) {
  IShellLinkW* link = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // S_FALSE still counts as a start and needs its own CoUninitialize. One of the two is undone
  // next, so COM is still up when the link is created.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             reinterpret_cast<void**>(&link)),
            S_OK);
  fs::create_directories(Path("bin"));
  ASSERT_TRUE(WriteFileBytes(Path("bin/orvex"), "program"));
  const std::u16string bin = LinuxToWindowsPath(Path("bin"));
  // On disk the program has no .exe suffix; the entry is expected to name the file that exists.
  EXPECT_EQ(link->SetPath((bin + u"\\orvex.exe").c_str()), S_OK);
  link->SetDescription(u"Проверка по требованию");
  link->SetArguments(u"/scan \"a b\" 100%");
  link->SetWorkingDirectory(LinuxToWindowsPath(Path("work")).c_str());
  // QueryInterface hands out a reference of its own, so file and link are each released.
  IPersistFile* file = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  EXPECT_EQ(file->Save((LinuxToWindowsPath(Path("ORVEX.lnk"))).c_str(), TRUE), S_OK);
  file->Release();
  link->Release();
  CoUninitialize();
  EXPECT_FALSE(fs::exists(Path("ORVEX.lnk")));
  const std::string entry = ReadFileBytes(Path("ORVEX.desktop"));
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nName=ORVEX\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nComment=Проверка по требованию\n"), std::string::npos) << entry;
  // The plain word stays bare, "a b" keeps its quotes, and 100% is quoted with its percent sign
  // doubled, since a single one starts a field code in Exec.
  EXPECT_NE(entry.find("\nExec=" + Path("bin/orvex") + " /scan \"a b\" \"100%%\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=" + Path("work") + "\n"), std::string::npos) << entry;
}

TEST_F(ShellTest, ExecArgumentsAreQuotedAndEscaped) {
  // Quotes are added when asked for by always or when the text needs them. Inside them a quote,
  // backtick, dollar sign and backslash each get a backslash. An empty argument becomes a pair of
  // quotes, or it would vanish from the command line.
  const struct {
    const char* argument;
    bool always;
    const char* exec;
  } cases[] = {
      {"/usr/bin/orvex", false, "/usr/bin/orvex"},
      {"/usr/bin/orvex", true, "\"/usr/bin/orvex\""},
      {"/opt/my scanner/orvex", false, "\"/opt/my scanner/orvex\""},
      {"a\"b`c$d\\e", false, "\"a\\\"b\\`c\\$d\\\\e\""},
      {"50%", false, "\"50%%\""},
      {"", false, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecArgument(c.argument, c.always), c.exec) << c.argument;
  // The entry's own escapes come on top: a backslash is written twice.
  DesktopEntry entry;
  entry.name = "x";
  // One backslash becomes two by quoting and four in the file, which the literal below spells as
  // eight.
  entry.exec = DesktopExecArgument("a\\b");
  ASSERT_TRUE(WriteDesktopEntry(Path("x.desktop"), entry));
  EXPECT_NE(ReadFileBytes(Path("x.desktop")).find("\nExec=\"a\\\\\\\\b\"\n"), std::string::npos);
  // A missing directory is not created; the write fails.
  EXPECT_FALSE(WriteDesktopEntry(Path("missing/x.desktop"), entry));
  // The .lnk ending is recognised in capitals too, and a name with another ending is returned
  // unchanged.
  EXPECT_EQ(ShellLinkFilePath(u"C:\\a\\ORVEX.LNK"), u"C:\\a\\ORVEX.desktop");
  EXPECT_EQ(ShellLinkFilePath(u"C:\\a\\readme.txt"), u"C:\\a\\readme.txt");
}

}  // namespace
}  // namespace win
