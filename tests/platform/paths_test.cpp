/*
 * Turns Windows paths into Linux paths and back through a table of drives, UNC shares and devices,
 * and checks the Win32 path calls that rest on that table. Most tests define their mappings first
 * and then run rows of input and expected output through the conversions. The table, the
 * ORVEX_DRIVES variable and the current directory belong to the whole process, so the fixture
 * clears the first two around each test. What a process picks up at its start, from the variable
 * or from its Linux folder, is checked in child processes that answer by exit code. The link-free
 * folder belongs to a thread and is cleared by the test that sets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// Comparing or printing as UTF-8 keeps the paths readable in a failure message.
std::string U8(std::u16string_view text) { return Utf8FromWide(text); }
std::u16string U16(std::string_view text) { return WideFromUtf8(text); }

class PathsTest : public RootedTest {
 protected:
  // The base class goes first because Path() needs its root. The variable is removed before the
  // reset, so a value left in the environment cannot put drives into the fresh table.
  void SetUp() override {
    RootedTest::SetUp();
    unsetenv("ORVEX_DRIVES");
    ResetDriveTable();
    ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(Path("unc").c_str(), 0777), 0);
  }
  // Without this, drives pointing into this test's root would still be defined for the next test
  // in the process.
  void TearDown() override {
    unsetenv("ORVEX_DRIVES");
    ResetDriveTable();
    RootedTest::TearDown();
  }
  // The Windows form of a path inside the root, on C:.
  std::u16string Win(const std::string& relative = "") const {
    // The result is on C: only while C: stands for "/" and no other drive or share covers the
    // root. A test that removes C: must not call this afterwards.
    std::u16string base = LinuxToWindowsPath(root());
    return relative.empty() ? base : base + u"\\" + U16(relative);
  }
};

TEST_F(PathsTest, DriveTableMapsWindowsToLinux) {
  ASSERT_TRUE(DefineDosDrive(u'D', Path("d")));
  ASSERT_TRUE(DefineUncShare(u"\\\\srv\\share", Path("unc")));
  struct Case {
    std::u16string windows;
    std::string linux_path;
  };
  const Case cases[] = {
      {u"C:\\tmp\\x", "/tmp/x"},
      {u"c:/tmp/x", "/tmp/x"},
      {u"C:\\", "/"},
      {u"/tmp/x", "/tmp/x"},
      {u"D:\\a\\b.txt", Path("d/a/b.txt")},
      {u"d:\\a\\.\\b", Path("d/a/b")},
      {u"D:\\a\\..\\..\\..\\b", Path("d/b")},
      {u"D:\\\\a//b\\", Path("d/a/b")},
      {u"\\\\?\\D:\\a", Path("d/a")},
      {u"\\\\srv\\share\\f", Path("unc/f")},
      {u"\\\\SRV\\Share\\f", Path("unc/f")},
      {u"//srv/share/f", Path("unc/f")},
      {u"\\\\srv\\share\\..\\f", Path("unc/f")},
      {u"\\\\?\\UNC\\srv\\share\\f", Path("unc/f")},
      {u"\\\\srv\\share", Path("unc")},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsToLinuxPath(c.windows), c.linux_path) << U8(c.windows);
}

TEST_F(PathsTest, UnmappedPathsFailAsWindowsDoes) {
  struct Case {
    std::u16string windows;
    DWORD error;
  };
  // The code depends on what is missing: a drive letter gives a path error, a share or a server
  // without a share a network error, and an unregistered device a file error. Forbidden characters
  // are refused in a middle component as well as in the last.
  const Case cases[] = {
      {u"Q:\\x", ERROR_PATH_NOT_FOUND},
      {u"\\\\other\\share\\x", ERROR_BAD_NETPATH},
      {u"\\\\server", ERROR_BAD_NETPATH},
      {u"\\\\.\\PHYSICALDRIVE0", ERROR_FILE_NOT_FOUND},
      {u"\\\\.\\C:", ERROR_FILE_NOT_FOUND},
      {u"", ERROR_PATH_NOT_FOUND},
      {u"C:\\a<b", ERROR_INVALID_NAME},
      {u"C:\\a*\\b", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    // Clearing the code first keeps the previous row's error from passing for this one. The
    // conversion itself reports failure only by an empty string.
    SetLastError(0);
    EXPECT_EQ(WindowsToLinuxPath(c.windows), "") << U8(c.windows);
    EXPECT_EQ(GetLastError(), c.error) << U8(c.windows);
  }
}

TEST_F(PathsTest, DevicePathsGoThroughTheirRegistration) {
  ASSERT_TRUE(WriteFileBytes(Path("disk.img"), std::string(512, 'x')));
  ASSERT_TRUE(DefineDevicePath(u"PHYSICALDRIVE0", Path("disk.img")));
  // The device was registered in capitals and is asked for in lower case, so device names match
  // without regard to case.
  EXPECT_EQ(WindowsToLinuxPath(u"\\\\.\\physicaldrive0"), Path("disk.img"));
  HANDLE disk = CreateFileW(u"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, 0);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(disk, nullptr), 512u);
  CloseHandle(disk);
  // An empty target removes the registration, and the name then fails like one that was never
  // defined.
  ASSERT_TRUE(DefineDevicePath(u"PHYSICALDRIVE0", ""));
  EXPECT_EQ(WindowsToLinuxPath(u"\\\\.\\PHYSICALDRIVE0"), "");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PathsTest, DriveTableMapsLinuxToWindows) {
  ASSERT_TRUE(DefineDosDrive(u'D', Path("d")));
  ASSERT_TRUE(DefineUncShare(u"\\\\srv\\share", Path("unc")));
  struct Case {
    std::string linux_path;
    std::u16string windows;
  };
  // Path("d/a/b") lies under both "/" and the folder of D:, and the more specific mapping wins.
  // The input is tidied by its text alone: /tmp/y need not exist for "y/.." to cancel out.
  const Case cases[] = {
      {"/tmp/x", u"C:\\tmp\\x"},
      {"/", u"C:\\"},
      {"//tmp/./y/../x/", u"C:\\tmp\\x"},
      {Path("d"), u"D:\\"},
      {Path("d/a/b"), u"D:\\a\\b"},
      {Path("unc/f"), u"\\\\srv\\share\\f"},
      {Path("unc"), u"\\\\srv\\share"},
      // A prefix that is not a whole component is not the drive's folder.
      {Path("dx/f"), Win("dx") + u"\\f"},
  };
  // Each row is also converted back. The untidy row can only return as /tmp/x, because its dots
  // and doubled slashes are gone by then.
  for (const auto& c : cases) {
    EXPECT_EQ(U8(LinuxToWindowsPath(c.linux_path)), U8(c.windows)) << c.linux_path;
    // And back again.
    EXPECT_EQ(WindowsToLinuxPath(c.windows), c.linux_path == "//tmp/./y/../x/" ? "/tmp/x" : c.linux_path);
  }
  // An empty folder removes the drive. /tmp/x is then covered by nothing and gives an empty
  // string, while paths under D: still convert.
  ASSERT_TRUE(DefineDosDrive(u'C', ""));
  EXPECT_EQ(LinuxToWindowsPath("/tmp/x"), u"");
  EXPECT_EQ(LinuxToWindowsPath(Path("d/q")), u"D:\\q");
}

TEST_F(PathsTest, EnvironmentDefinesDrives) {
  // Entries are split at semicolons, the colon after a letter is optional, and "junk" without an
  // equals sign is skipped without harming the rest. The folder for E: is never created, so a
  // drive may point at a missing folder.
  std::string drives_text = "D=" + Path("d") + ";E:=" + Path("e") + ";\\\\srv\\pub=" + Path("unc") + ";junk";
  setenv("ORVEX_DRIVES", drives_text.c_str(), 1);
  // The variable is read into the table again only after this reset.
  ResetDriveTable();
  // Bit 0 is A:, so C:, D: and E: are bits 2, 3 and 4, together 28. The share has no letter and so
  // no bit.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  EXPECT_EQ(WindowsToLinuxPath(u"E:\\z"), Path("e/z"));
  EXPECT_EQ(WindowsToLinuxPath(u"\\\\SRV\\PUB\\z"), Path("unc/z"));
  EXPECT_EQ(GetDriveTypeW(u"\\\\srv\\pub\\"), DRIVE_REMOTE);
  WCHAR strings[32];
  DWORD length = GetLogicalDriveStringsW(32, strings);
  // Three entries of three characters and a zero make 12. The length is spelled out because the
  // zeros inside would otherwise end the string early.
  EXPECT_EQ(std::u16string(strings, length), std::u16string(u"C:\\\0D:\\\0E:\\\0", 12));
  // When the buffer is too small the result is the size needed, 12 plus the zero that closes the
  // list.
  EXPECT_EQ(GetLogicalDriveStringsW(3, strings), 13u);
}

// Runs in a process of its own, so the drive can only come from the inherited environment. Exit
// code 0 means a match.
ORVEX_TEST_CHILD(paths_env_drive) {
  // Expects args[0] as the Linux path of D:\x.
  return WindowsToLinuxPath(u"D:\\x") == args.at(0) ? 0 : 1;
}

TEST_F(PathsTest, ChildProcessesTakeDrivesFromTheEnvironment) {
  std::string drives_text = "D=" + Path("d");
  setenv("ORVEX_DRIVES", drives_text.c_str(), 1);
  // The parent's own table is not reset after setenv, as only the child's view counts here.
  EXPECT_EQ(orvex::testing::RunChild("paths_env_drive", {Path("d/x")}), 0);
}

TEST_F(PathsTest, DriveTypesAndLogicalDrives) {
  // C: is there without any definition, and it is the only letter.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  ASSERT_TRUE(DefineDosDrive(u'd', Path("d"), DRIVE_REMOVABLE));
  ASSERT_TRUE(DefineUncShare(u"\\\\srv\\share", Path("unc")));
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3));
  struct Case {
    const char16_t* root;
    UINT type;
  };
  const Case cases[] = {
      {u"C:\\", DRIVE_FIXED},         {u"C:", DRIVE_FIXED},          {u"c:/", DRIVE_FIXED},
      {u"D:\\", DRIVE_REMOVABLE},     {u"Q:\\", DRIVE_NO_ROOT_DIR},  {u"\\\\srv\\share\\", DRIVE_REMOTE},
      {u"\\\\SRV\\SHARE", DRIVE_REMOTE}, {u"\\\\nope\\x\\", DRIVE_NO_ROOT_DIR}, {u"C:\\tmp\\", DRIVE_NO_ROOT_DIR},
      {nullptr, DRIVE_FIXED},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDriveTypeW(c.root), c.type) << (c.root ? U8(c.root) : "null");
  // A digit is no drive letter and is refused even though the folder exists.
  EXPECT_FALSE(DefineDosDrive(u'1', "/"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PathsTest, ComponentsResolveWithoutRegardToCase) {
  ASSERT_EQ(mkdir(Path("logs").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("logs/ORVEX").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileBytes(Path("logs/ORVEX/ODL1.DAT"), "x"));
  ASSERT_TRUE(WriteFileBytes(Path("logs/ORVEX/Файл.txt"), "x"));
  // Each component is replaced by the spelling found on disk, folders as well as the file.
  EXPECT_EQ(WindowsToLinuxPath(Win("LOGS\\orvex\\odl1.dat")), Path("logs/ORVEX/ODL1.DAT"));
  // Folding case covers Cyrillic letters too, not only ASCII.
  EXPECT_EQ(WindowsToLinuxPath(Win("logs\\orvex\\ФАЙЛ.TXT")), Path("logs/ORVEX/Файл.txt"));
  // Names that do not exist keep the caller's spelling.
  EXPECT_EQ(WindowsToLinuxPath(Win("Logs\\Orvex\\New.Dat")), Path("logs/ORVEX/New.Dat"));
  // Once Missing is not found there is no folder left to search, so the rest is kept as given.
  // ODL1.DAT in logs/ORVEX plays no part.
  EXPECT_EQ(WindowsToLinuxPath(Win("logs\\Missing\\ODL1.DAT")), Path("logs/Missing/ODL1.DAT"));
  // An exact match wins over other spellings.
  ASSERT_TRUE(WriteFileBytes(Path("logs/odl1.dat"), "y"));
  ASSERT_TRUE(WriteFileBytes(Path("logs/ODL1.DAT"), "z"));
  EXPECT_EQ(WindowsToLinuxPath(Win("logs\\ODL1.DAT")), Path("logs/ODL1.DAT"));
  EXPECT_EQ(WindowsToLinuxPath(Win("logs\\odl1.dat")), Path("logs/odl1.dat"));

  ResolvedPath resolved;
  // A missing target is no error for the resolver. It reports success and leaves the finding in
  // the flags, from which NotFoundError picks the Windows code.
  ASSERT_EQ(ResolveWindowsPath(Win("logs\\orvex\\nothing"), &resolved), ERROR_SUCCESS);
  EXPECT_FALSE(resolved.exists);
  EXPECT_TRUE(resolved.parent_exists);
  EXPECT_EQ(NotFoundError(resolved), ERROR_FILE_NOT_FOUND);
  // Here the folder above the target is missing as well, which turns the answer from "file not
  // found" into "path not found".
  ASSERT_EQ(ResolveWindowsPath(Win("logs\\none\\nothing"), &resolved), ERROR_SUCCESS);
  EXPECT_FALSE(resolved.parent_exists);
  EXPECT_EQ(NotFoundError(resolved), ERROR_PATH_NOT_FOUND);
  // A file in the middle of a path is no folder.
  ASSERT_EQ(ResolveWindowsPath(Win("logs\\orvex\\odl1.dat\\x"), &resolved), ERROR_SUCCESS);
  EXPECT_EQ(NotFoundError(resolved), ERROR_PATH_NOT_FOUND);
}

TEST_F(PathsTest, LinuxNamesThatNoWindowsNameHoldsAreOneEntryEach) {
  ASSERT_EQ(mkdir(Path("n").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("o3").c_str(), 0777), 0);
  // Linux allows every one of these names, but they hold separators, wildcards, a control
  // character, bytes that are not UTF-8, or a trailing dot or space. The first would lead into the
  // sibling folder o3 if its backslash were taken as a separator, which is why that folder exists.
  const std::string names[] = {"..\\o3", "evil\\x.com", "why?.exe", "a*b", "q\"uote", "a<b>", "p|q", "c:olon",
                               "ctl\x01", "\xff.com", "\x80.com", "trail.", "trail ", "CASE", "case"};
  for (const std::string& name : names) ASSERT_TRUE(WriteFileBytes(Path("n/" + name), name)) << name;
  for (const std::string& name : names) {
    // The last component has to be in escaped form, or the way back would split or trim it. CASE
    // and case check that an exact match is preferred.
    const std::u16string windows = LinuxToWindowsPath(Path("n/" + name));
    ASSERT_EQ(windows, Win("n") + u"\\" + WideFromLinuxName(name)) << name;
    EXPECT_EQ(WindowsToLinuxPath(windows), Path("n/" + name)) << name;
    // The layer's own opens reach the very entry.
    EXPECT_NE(GetFileAttributesW(windows.c_str()), INVALID_FILE_ATTRIBUTES) << name;
  }
  // Two invalid names never meet in one character, so the case-insensitive
  // fallback cannot take one for the other.
  ASSERT_EQ(unlink(Path("n/\x80.com").c_str()), 0);
  EXPECT_EQ(GetFileAttributesW((Win("n") + u"\\" + WideFromLinuxName("\x80.com")).c_str()), INVALID_FILE_ATTRIBUTES);
  // A listing names each entry by its own escaped name.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((Win("n") + u"\\*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> listed;
  do {
    // Undoes the escaping, so the listing can be compared with the original bytes.
    listed.push_back(LinuxBytesFromWide(data.cFileName));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Exactly one match each: an entry listed twice or under another's name would fail. The file
  // deleted above must be gone.
  for (const std::string& name : names)
    EXPECT_EQ(std::count(listed.begin(), listed.end(), name), name == "\x80.com" ? 0 : 1) << name;
}

TEST_F(PathsTest, ALinkFreeFolderLetsNoPathPassALinkBelowIt) {
  ASSERT_EQ(mkdir(Path("walk").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("walk/real").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileBytes(Path("walk/real/f"), "x"));
  ASSERT_TRUE(WriteFileBytes(Path("elsewhere/f"), "victim"));
  // walk/swapped is a link in the middle of a path, to_file is one at its end, and via leads to
  // walk itself.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("walk/swapped").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere/f").c_str(), Path("walk/real/to_file").c_str()), 0);
  ASSERT_EQ(symlink(Path("walk").c_str(), Path("via").c_str()), 0);
  struct Case {
    std::string path;
    DWORD status;
  };
  // A link is refused wherever it stands below the folder, as a middle or as the last component. A
  // missing last name still resolves, and paths outside the folder are not affected.
  const Case cases[] = {
      {"walk\\real\\f", ERROR_SUCCESS},
      {"walk\\real\\new", ERROR_SUCCESS},
      {"walk\\swapped\\f", ERROR_CANT_RESOLVE_FILENAME},
      {"walk\\SWAPPED\\f", ERROR_CANT_RESOLVE_FILENAME},  // also when found without regard to case
      {"walk\\swapped", ERROR_CANT_RESOLVE_FILENAME},
      {"walk\\real\\to_file", ERROR_CANT_RESOLVE_FILENAME},
      {"elsewhere\\f", ERROR_SUCCESS},
  };
  // The second round names the folder through a link. The way to the folder may pass a link; only
  // what lies below it may not.
  for (const char* anchor : {"walk", "via"}) {
    SetLinkFreeFolder(Path(anchor));
    for (const Case& c : cases) {
      std::string path = c.path;
      // Rewrites walk\real\f to via\real\f, so the path runs below the folder as it was named. The
      // elsewhere row stays as it is.
      if (std::string_view(anchor) == "via" && path.starts_with("walk")) path.replace(0, 4, "via");
      ResolvedPath resolved;
      // For rows that succeed, link_free_at is non-zero below the folder and zero outside it.
      EXPECT_EQ(ResolveWindowsPath(Win(path), &resolved), c.status) << anchor << " " << path;
      // The opens of the layer then follow no link either.
      if (c.status == ERROR_SUCCESS) EXPECT_EQ(resolved.link_free_at != 0, !path.starts_with("elsewhere")) << path;
    }
    // Another thread keeps its own rule.
    std::thread([&] {
      ResolvedPath resolved;
      // This thread has set no folder, so the link is followed here while the thread that started
      // it still refuses it.
      EXPECT_EQ(ResolveWindowsPath(Win("walk\\swapped\\f"), &resolved), ERROR_SUCCESS);
    }).join();
  }
  // The layer's calls keep their answers there.
  SetLinkFreeFolder(Path("walk"));
  HANDLE file = CreateFileW(Win("walk\\real\\g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // A missing folder keeps its usual error and is not mistaken for a link.
  EXPECT_EQ(CreateFileW(Win("walk\\none\\g").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(MoveFileW(Win("walk\\real\\g").c_str(), Win("walk\\real\\G.vir").c_str()));
  // The refusal must leave the source in place, since the delete below still expects to find it,
  // this time under another spelling.
  EXPECT_FALSE(MoveFileW(Win("walk\\real\\G.vir").c_str(), Win("walk\\swapped\\g").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_TRUE(DeleteFileW(Win("walk\\real\\g.VIR").c_str()));
  EXPECT_FALSE(DeleteFileW(Win("walk\\swapped\\f").c_str()));
  // The target's content shows that neither the move nor the delete reached through the link.
  EXPECT_EQ(ReadFileBytes(Path("elsewhere/f")), "victim");
  SetLinkFreeFolder("");
  // An empty folder lifts the rule. The result keeps the link's own name and is not replaced by
  // the place it leads to.
  EXPECT_EQ(WindowsToLinuxPath(Win("walk\\swapped\\f")), Path("walk/swapped/f"));
  // The root as the folder: no link anywhere.
  SetLinkFreeFolder("/");
  // via was accepted as the folder itself before, but it now lies below "/" and is refused like
  // other links.
  EXPECT_TRUE(WindowsToLinuxPath(Win("via\\real\\f")).empty());
  EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
  // The setting would otherwise stay on this thread and reach the tests that run after this one.
  SetLinkFreeFolder("");
}

TEST_F(PathsTest, CurrentDirectoryResolvesRelativePaths) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  // The folder on disk is sub. The Windows side keeps the caller's SUB, while the Linux folder
  // checked below has the spelling on disk.
  ASSERT_TRUE(SetCurrentDirectoryW(Win("SUB").c_str()));
  WCHAR buffer[MAX_PATH];
  DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), Win("SUB"));
  // A buffer that is too small gets the size needed, which counts the terminator. A successful
  // call returns the length without it.
  EXPECT_EQ(GetCurrentDirectoryW(3, buffer), length + 1);
  EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), length + 1);
  // The process's own folder follows.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(std::string(cwd), Path("sub"));

  EXPECT_EQ(WindowsToLinuxPath(u"a\\b"), Path("sub/a/b"));
  EXPECT_EQ(WindowsToLinuxPath(u"..\\FILE"), Path("file"));
  // A leading separator without a drive starts at the root of the current drive, while C:x below
  // continues from the current folder.
  EXPECT_EQ(WindowsToLinuxPath(u"\\tmp"), "/tmp");
  EXPECT_EQ(WindowsToLinuxPath(u"C:x"), Path("sub/x"));

  struct Failure {
    std::u16string path;
    DWORD error;
  };
  const Failure failures[] = {
      {Win("missing"), ERROR_FILE_NOT_FOUND},
      {Win("missing\\deeper"), ERROR_PATH_NOT_FOUND},
      {Win("file"), ERROR_DIRECTORY},
  };
  for (const auto& f : failures) {
    EXPECT_FALSE(SetCurrentDirectoryW(f.path.c_str()));
    EXPECT_EQ(GetLastError(), f.error) << U8(f.path);
  }
  // None of the failed calls may have moved the current directory.
  length = GetCurrentDirectoryW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), Win("SUB"));

  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
  length = GetCurrentDirectoryW(MAX_PATH, buffer);
  // A drive's root keeps its trailing backslash, unlike the folders above.
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\");
}

// Reports the folder a fresh process starts in, before any call has set one.
ORVEX_TEST_CHILD(paths_current_directory) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  return U8(std::u16string(buffer, length)) == args.at(0) ? 0 : 1;
}

TEST_F(PathsTest, CurrentDirectoryStartsFromTheLinuxOne) {
  // Changes the Linux folder directly, without the Win32 call, and the child inherits it.
  ASSERT_EQ(chdir(root().c_str()), 0);
  EXPECT_EQ(orvex::testing::RunChild("paths_current_directory", {U8(Win())}), 0);
  ASSERT_EQ(chdir(Path("d").c_str()), 0);
  setenv("ORVEX_DRIVES", ("D=" + Path("d")).c_str(), 1);
  EXPECT_EQ(orvex::testing::RunChild("paths_current_directory", {"D:\\"}), 0);
}

TEST_F(PathsTest, FullPathNames) {
  ASSERT_TRUE(SetCurrentDirectoryW(Win().c_str()));
  ASSERT_TRUE(DefineUncShare(u"\\\\srv\\share", Path("unc")));
  const std::u16string base = Win();
  const std::u16string parent = base.substr(0, base.rfind(u'\\'));
  struct Case {
    std::u16string input;
    std::u16string full;
    std::u16string file_part;  // empty: none
  };
  // The names are worked out from text and the current folder alone: D: is not defined in this
  // test, yet D:rel becomes D:\rel. A trailing separator stays and leaves no file part, and
  // neither does the bare root of a share.
  const Case cases[] = {
      {u"a\\b", base + u"\\a\\b", u"b"},
      {u"C:\\x\\..\\y\\", u"C:\\y\\", u""},
      {u"c:\\x\\.\\y", u"C:\\x\\y", u"y"},
      {u"C:rel", base + u"\\rel", u"rel"},
      {u"D:rel", u"D:\\rel", u"rel"},
      {u"/tmp//x/./y", u"C:\\tmp\\x\\y", u"y"},
      {u"\\\\srv\\share\\..\\x", u"\\\\srv\\share\\x", u"x"},
      {u"\\\\srv\\share", u"\\\\srv\\share", u""},
      {u"\\\\?\\C:\\a", u"C:\\a", u"a"},
      {u"..", parent, parent.substr(parent.rfind(u'\\') + 1)},
  };
  for (const auto& c : cases) {
    WCHAR buffer[MAX_PATH];
    // On success this points into buffer at the last component, so it reads as a string of its own
    // up to the terminator.
    WCHAR* file_part = nullptr;
    DWORD length = GetFullPathNameW(c.input.c_str(), MAX_PATH, buffer, &file_part);
    const std::u16string& expected = c.full;
    ASSERT_EQ(length, expected.size()) << U8(c.input);
    EXPECT_EQ(U8(std::u16string(buffer, length)), U8(expected)) << U8(c.input);
    if (c.file_part.empty()) {
      EXPECT_EQ(file_part, nullptr) << U8(c.input);
    } else {
      ASSERT_NE(file_part, nullptr) << U8(c.input);
      EXPECT_EQ(std::u16string(file_part), c.file_part);
    }
    // Two characters are too few for each row, so the call returns the full length plus one for
    // the terminator.
    EXPECT_EQ(GetFullPathNameW(c.input.c_str(), 2, buffer, nullptr), expected.size() + 1);
  }
}

TEST_F(PathsTest, TempPathIsTheRootsTempFolderOrTmp) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\tmp\\");
  // The folder appears between two calls and the second one must already use it, so the answer
  // cannot be remembered from the first.
  ASSERT_EQ(mkdir(Path("temp").c_str(), 0777), 0);
  length = GetTempPathW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), Win("temp\\"));
  EXPECT_EQ(GetTempPathW(4, buffer), length + 1);
}

TEST_F(PathsTest, TempFileNames) {
  const std::u16string folder = Win();
  WCHAR name[MAX_PATH];
  // Number 0 asks the call to choose a free number and to create the file. Only the first three
  // letters of the prefix are used.
  UINT first = GetTempFileNameW(folder.c_str(), u"ORXLONG", 0, name);
  ASSERT_NE(first, 0u);
  std::u16string first_name(name);
  std::u16string leaf = first_name.substr(folder.size() + 1);
  EXPECT_EQ(leaf.substr(0, 3), u"ORX");
  EXPECT_EQ(leaf.substr(leaf.size() - 4), u".TMP");
  // The 7 is three letters of prefix plus the four of ".TMP". What lies between is the returned
  // number in hex.
  EXPECT_EQ(std::stoul(U8(leaf.substr(3, leaf.size() - 7)), nullptr, 16), first);
  EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // created

  UINT second = GetTempFileNameW(folder.c_str(), u"ORX", 0, name);
  ASSERT_NE(second, 0u);
  EXPECT_NE(std::u16string(name), first_name);

  // A given number names the file without making it; only 16 bits count.
  EXPECT_EQ(GetTempFileNameW((folder + u"\\").c_str(), u"ox", 0x1234A, name), 0x234Au);
  // 0x1234A cut to 16 bits is 0x234A. The folder's trailing backslash is not doubled, and a
  // two-letter prefix is not padded.
  EXPECT_EQ(std::u16string(name), folder + u"\\ox234A.TMP");
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
  // A null prefix adds nothing, and the number has no leading zeros.
  EXPECT_EQ(GetTempFileNameW(folder.c_str(), nullptr, 1, name), 1u);
  EXPECT_EQ(std::u16string(name), folder + u"\\1.TMP");

  EXPECT_EQ(GetTempFileNameW(Win("missing").c_str(), u"OU", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // 3 + 244 = 247 characters, one more than the MAX_PATH - 14 = 246 that Windows allows here. The
  // folder does not exist either, so the error shows that the length is checked first.
  std::u16string too_long = u"C:\\" + std::u16string(MAX_PATH - 16, u'a');
  EXPECT_EQ(GetTempFileNameW(too_long.c_str(), u"OU", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

TEST_F(PathsTest, TempFileNamesSkipTakenNumbers) {
  const std::u16string folder = Win();
  WCHAR name[MAX_PATH];
  // Whatever number comes first, a file and a folder of the next names are
  // stepped over.
  UINT first = GetTempFileNameW(folder.c_str(), u"OSF", 0, name);
  ASSERT_NE(first, 0u);
  // Frees the first number again, so the loop can take it along with the two after it.
  ASSERT_TRUE(DeleteFileW(name));
  for (UINT n = first; n < first + 3; ++n) {
    WCHAR taken[MAX_PATH];
    // With a number given, the call only builds the name. The loop creates the entry itself: a
    // file, a folder, then a file.
    GetTempFileNameW(folder.c_str(), u"OSF", n, taken);
    if (n == first + 1) {
      ASSERT_TRUE(CreateDirectoryW(taken, nullptr));
    } else {
      HANDLE h = CreateFileW(taken, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    }
  }
  UINT next = GetTempFileNameW(folder.c_str(), u"OSF", 0, name);
  ASSERT_NE(next, 0u);
  // The starting number is not known, so the test only requires a result outside the three taken
  // ones, on either side.
  EXPECT_TRUE(next < first || next >= first + 3) << next;
}

}  // namespace
