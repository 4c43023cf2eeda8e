// Update servers, the version file and its choice of items, and update
// packages: the registry lists, the weighted choice, HOSTS, the rules of
// the choice with their edge cases, paths, settings and package checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/signed_files.h"
#include "platform/crt.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "platform/winsock.h"
#include "plugins/fetch/http_client.h"
#include "plugins/fetch/transfers.h"
#include "plugins/fetch/update_packages.h"
#include "plugins/fetch/update_servers.h"
#include "plugins/fetch/version_file.h"
#include "tests/plugins/update_host.h"
#include "tests/support/http_peer.h"
#include "tests/plugins/update_package_files.h"
#include "tests/support/pgp_signer.h"
#include "tests/support/test_root.h"

namespace orvex::fetch {
namespace {

using orvex::testing::HttpPeer;
using orvex::testing::PeerFile;
using orvex::testing::ReadFileBytes;
using orvex::testing::TheUpdateHost;
using orvex::testing::WriteFileBytes;

// Runs the updater's decisions on registry values, version files and packages written for each
// test, with HTTP peers in the test process as servers. In the main test of the choice, a version
// file goes through ListInstalledBuilds, CollectItems, MatchLocalPackages, MarkInstalledState and
// ComputeChoiceFlags in that order, and the item flags carry the result from step to step. The
// server tests write the module key and let the code read it back. Messages, prompts and status
// texts are collected in TheUpdateHost, whose queued answers stand for the user's.
constexpr WCHAR kInstalled[] = u"Software\\Trelane\\Orx\\CurrentVersion\\InstalledComponents";

std::u16string W(const std::string& text) { return win::WideFromUtf8(text); }

// Opens registry keys and writes version files for the tests. Key keeps each handle it returns and
// the destructor closes them all, so a test must not close one itself.
class FetchChoiceTest : public orvex::testing::UpdateModuleTest {
 protected:
  win::HKEY Key(const WCHAR* path) {
    win::HKEY key = 0;
    // Creates the key if it is missing. EXPECT is used because ASSERT cannot stand in a function
    // that returns a value.
    EXPECT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path, &key, win::KEY_READ | win::KEY_WRITE), 0);
    keys_.push_back(key);
    return key;
  }
  win::HKEY ModuleKey() { return Key(orvex::testing::kUpdateModuleKey); }
  ~FetchChoiceTest() override {
    for (win::HKEY key : keys_) win::RegCloseKey(key);
  }

  // A version file in the root; its Windows path.
  std::u16string VersionFile(const std::string& text, const std::string& name = "update.ver") {
    // The same name replaces the earlier file, which the tests that write several versions in turn
    // rely on.
    EXPECT_TRUE(WriteFileBytes(Path(name), text));
    return win::LinuxToWindowsPath(Path(name));
  }

  std::vector<win::HKEY> keys_;
};

// ---- Servers -------------------------------------------------------------

std::vector<DefaultServerEntry> Servers(std::initializer_list<std::uint32_t> cumulative) {
  std::vector<DefaultServerEntry> list;
  int i = 0;
  for (std::uint32_t c : cumulative) {
    DefaultServerEntry e{};
    CopyBounded(e.url, W("http://s" + std::to_string(i++) + "/").c_str(), 256);
    e.cumulative_weight = c;
    list.push_back(e);
  }
  return list;
}

TEST_F(FetchChoiceTest, TheWeightedChoiceByItsUnsignedArithmetic) {
  auto list = Servers({1, 2, 4});
  // The expected values fit s = (draw * total - 1) / 32767 in unsigned 32-bit arithmetic, with the
  // first server whose running total exceeds s chosen. With a total of 4, a draw of 16384 gives
  // 65535 / 32767 = 2, and the first total above 2 is the third server's.
  EXPECT_EQ(ChooseServerWithDraw(list, 1u << 14), 2u);
  EXPECT_EQ(ChooseServerWithDraw(list, 1), 0u);
  // Here 0 - 1 wraps to 4294967295, and divided by 32767 that is 131076, above each total, so the
  // last server is taken.
  EXPECT_EQ(ChooseServerWithDraw(list, 0), 2u);  // s = 131076
  // Takes the first server's weight of 1 out of its own total and the later ones: {1, 2, 4}
  // becomes {0, 1, 3}. The entry stays, so the indexes of the others do not change.
  DropServerWeight(&list, 0);
  EXPECT_EQ(list[0].cumulative_weight, 0u);
  EXPECT_EQ(list[2].cumulative_weight, 3u);
  // 10000 * 3 - 1 = 29999 gives s = 0. The dropped server's total of 0 is not above it, so the
  // second is chosen.
  EXPECT_EQ(ChooseServerWithDraw(list, 10000), 1u);
}

// The runtime's first draw after srand(seed) is what the examples need.
unsigned SeedGiving(int draw) {
  // The first draw depends on the seed alone, so trying seeds in turn finds one. If none of the
  // 2^24 fits, the test fails instead of running with a wrong draw.
  for (unsigned seed = 0; seed < (1u << 24); ++seed) {
    win::srand(seed);
    if (win::rand() == draw) return seed;
  }
  ADD_FAILURE() << "no seed gives " << draw;
  return 0;
}

TEST_F(FetchChoiceTest, TheChoiceExamplesWithASeededRand) {
  struct Case {
    std::vector<DefaultServerEntry> list;
    int draw;
    std::size_t chosen;
  } cases[] = {{Servers({1, 2, 4}), 1 << 14, 2}, {Servers({1, 2, 4}), 1, 0}, {Servers({0, 1, 3}), 10000, 1}};
  for (const auto& c : cases) {
    // Seeded right before the call, so that ChooseServer's own rand returns the wanted draw.
    win::srand(SeedGiving(c.draw));
    EXPECT_EQ(ChooseServer(c.list), c.chosen) << c.draw;
  }
}

TEST_F(FetchChoiceTest, DefaultServersFromTheModuleKey) {
  win::HKEY key = ModuleKey();
  // Entry 1 is left out on purpose: the count says 3, the gap is skipped and two servers remain.
  WriteRegistryDword(key, u"DefaultServerCount", 3);
  WriteRegistryString(key, u"DefaultServer0", u"http://a/");
  WriteRegistryDword(key, u"DefaultServerWeight0", 5);
  WriteRegistryString(key, u"DefaultServer2", u"http://c/");  // no weight: 1
  std::vector<DefaultServerEntry> list;
  WCHAR fail_safe[256];
  ASSERT_TRUE(ReadDefaultServers(&list, fail_safe, 256));
  ASSERT_EQ(list.size(), 2u);
  // 5 from the first server plus the default weight of 1.
  EXPECT_EQ(list[1].cumulative_weight, 6u);
  // Without a FailSafeServer value the built-in address is used; the value written next replaces
  // it.
  EXPECT_EQ(std::u16string(fail_safe), kBuiltInFailSafeServer);
  WriteRegistryString(key, u"FailSafeServer", u"http://safe/");
  ReadDefaultServers(&list, fail_safe, 256);
  EXPECT_EQ(std::u16string(fail_safe), u"http://safe/");
}

TEST_F(FetchChoiceTest, ThreeServersAClosedPortAndAServerErrorThenTheThirdServes) {
  HttpPeer failing, serving;
  PeerFile error;
  error.fault = orvex::testing::Fault::kStatus;
  error.status = 500;
  failing.Serve("/upd/update.ver", error);
  PeerFile good;
  good.body = "[SETUP]\r\n";
  serving.Serve("/upd/update.ver", good);
  std::uint16_t closed_port;
  {
    HttpPeer closed;
    // The port was really bound a moment ago, and once the peer is destroyed at the end of the
    // block nothing listens there, so connecting fails.
    closed_port = closed.port();
  }
  win::HKEY key = ModuleKey();
  WriteRegistryDword(key, u"DefaultServerCount", 3);
  // Weights that make the draws go closed, failing, serving whatever rand gives.
  WriteRegistryString(key, u"DefaultServer0", W("http://127.0.0.1:" + std::to_string(closed_port) + "/upd").c_str());
  WriteRegistryDword(key, u"DefaultServerWeight0", 100000);
  WriteRegistryString(key, u"DefaultServer1", W("http://" + failing.HostText() + "/upd/").c_str());
  WriteRegistryDword(key, u"DefaultServerWeight1", 100000);
  WriteRegistryString(key, u"DefaultServer2", W("http://" + serving.HostText() + "/upd/").c_str());
  WriteRegistryDword(key, u"DefaultServerWeight2", 1);
  // Not needed in this run: one of the listed servers delivers before the fail-safe's turn.
  WriteRegistryString(key, u"FailSafeServer", u"http://127.0.0.1:1/never/");
  // A fixed seed makes the draws the same in each run.
  win::srand(12345);
  CTransferSession session;
  std::u16string target = win::LinuxToWindowsPath(Path("updfiles/upd1234.ver"));
  ASSERT_EQ(FetchFromDefaultServers(&session, u"update.ver", target.c_str(), u"", u""), kRunDone);
  EXPECT_EQ(ReadFileBytes(Path("updfiles/upd1234.ver")), "[SETUP]\r\n");
  auto& messages = TheUpdateHost().messages;
  // One message for each server that failed and none for the one that served.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, 17u);
  EXPECT_EQ(messages[0].style, 0u);
  // Which of the two fails first depends on the draw, so the texts are joined before they are
  // searched.
  std::u16string texts = messages[0].text + messages[1].text;
  EXPECT_NE(texts.find(u"Ошибка подключения к серверу 127.0.0.1:" + W(std::to_string(closed_port)) + u"."),
            std::u16string::npos);
  EXPECT_NE(texts.find(W(failing.HostText())), std::u16string::npos);
  // The server that answered 500 was asked once and not tried again.
  EXPECT_EQ(failing.Requests().size(), 1u);
}

TEST_F(FetchChoiceTest, WithoutUsableServersOnlyTheFailSafeIsTried) {
  HttpPeer safe;
  PeerFile good;
  good.body = "v";
  safe.Serve("/orx_upd/update.ver", good);
  win::HKEY key = ModuleKey();
  WriteRegistryDword(key, u"DefaultServerCount", 1);
  WriteRegistryString(key, u"DefaultServer0", u"http://127.0.0.1:1/x/");
  // A weight of 0 leaves the only listed server without a chance in the draw.
  WriteRegistryDword(key, u"DefaultServerWeight0", 0);
  WriteRegistryString(key, u"FailSafeServer", W("http://" + safe.HostText() + "/orx_upd/").c_str());
  CTransferSession session;
  std::u16string target = win::LinuxToWindowsPath(Path("t.ver"));
  EXPECT_EQ(FetchFromDefaultServers(&session, u"update.ver", target.c_str(), u"", u""), kRunDone);
  EXPECT_EQ(safe.Requests().size(), 1u);
  // With the fail-safe gone as well, the same call has to report the failed connection.
  safe.Stop();
  EXPECT_EQ(FetchFromDefaultServers(&session, u"update.ver", target.c_str(), u"", u""), kRunConnectFailed);
}

TEST_F(FetchChoiceTest, HostsRewritesTheListOnceAndByGroupAndLanguage) {
  win::HKEY info = Key(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Info");
  WriteRegistryString(info, u"Language", u"RU");
  win::HKEY key = ModuleKey();
  WriteRegistryString(key, u"UpdateServerGroup", u"grp");
  std::u16string file = VersionFile(
      "[HOSTS]\r\nOther=http://other/\r\ngrp-RU=3@http://first/, http://second/;http://third/\r\n");
  ASSERT_TRUE(UpdateServersFromHosts(file.c_str()));
  std::vector<DefaultServerEntry> list;
  // The fail-safe buffer may be left out when only the list is wanted.
  ReadDefaultServers(&list, nullptr, 0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::u16string(list[0].url), u"http://first/");
  EXPECT_EQ(list[0].cumulative_weight, 3u);
  // "3@" gives the first server a weight of 3; the second has none and counts 1, so the total is
  // 4.
  EXPECT_EQ(list[1].cumulative_weight, 4u);
  // The same list again writes nothing, also with other case.
  file = VersionFile("[HOSTS]\r\ngrp-RU=3@HTTP://FIRST/ http://second/\r\n");
  EXPECT_FALSE(UpdateServersFromHosts(file.c_str()));
  // 0 before the at sign counts as 1; the group's Other key comes next.
  file = VersionFile("[HOSTS]\r\ngrp-Other=0@http://zero/\r\nRU=http://lang/\r\n");
  ASSERT_TRUE(UpdateServersFromHosts(file.c_str()));
  ReadDefaultServers(&list, nullptr, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::u16string(list[0].url), u"http://zero/");
  EXPECT_EQ(list[0].cumulative_weight, 1u);
  file = VersionFile("[HOSTS]\r\nOther=;\r\n");
  // A value with no server in it leaves the registry list as it is, and the call returns false.
  EXPECT_FALSE(UpdateServersFromHosts(file.c_str()));
}

TEST_F(FetchChoiceTest, TheServerListOfferedAndDisplayNames) {
  win::HKEY key = ModuleKey();
  WriteRegistryDword(key, u"UserServerCount", 1);
  WriteRegistryString(key, u"UserServer0", u"\\\\srv\\upd");
  std::filesystem::create_directories(Path("cd"));
  // Makes E: a CD-ROM drive over the directory, so that the list offers the orx_upd folder on it.
  win::DefineDosDrive(u'E', Path("cd"), win::DRIVE_CDROM);
  std::vector<ServerListEntry> list;
  BuildServerList(&list, u"http://mine/");
  // Five entries are certain: the automatic choice, the fail-safe, the user's server, drive E: and
  // the address passed in. Other drives may add more, so E: is searched for and not expected at an
  // index.
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(std::u16string(list[0].url), u"AUTOSELECT");
  EXPECT_EQ(list[0].kind, kServerAutomatic);
  EXPECT_EQ(std::u16string(list[1].url), kBuiltInFailSafeServer);
  EXPECT_EQ(std::u16string(list[2].url), u"\\\\srv\\upd");
  bool cd = false;
  for (const auto& e : list) cd = cd || (std::u16string(e.url) == u"FILE:E:/orx_upd/" && e.kind == kServerDrive);
  EXPECT_TRUE(cd);
  EXPECT_EQ(std::u16string(list.back().url), u"http://mine/");
  win::DefineDosDrive(u'E', "");
  struct Case {
    const char16_t *url, *shown;
  } cases[] = {{u"autoselect", u"<Автоматический выбор>"},
               {u"http://h:81/upd/", u"h:81"},
               {u"FILE:E:/orx_upd/", u"E:\\orx_upd\\"},
               {u"\\\\srv\\share\\", u"\\\\srv\\share\\"},
               {u"junk", u"junk"}};
  // HTTP addresses are shortened to host and port, FILE: ones turn into Windows paths, and a text
  // of no known form is shown as it is. The word autoselect is recognised in any case.
  for (const auto& c : cases) {
    WCHAR shown[64];
    ServerDisplayName(c.url, shown, 64);
    EXPECT_EQ(std::u16string(shown), c.shown);
  }
}

// ---- The version file ----------------------------------------------------

TEST_F(FetchChoiceTest, SectionsReferencesAndDisplayNames) {
  std::u16string file = VersionFile(
      "[ref]\r\nver=http://x/other.ver\r\nbuild=5\r\n[zero]\r\nbuild=0\r\n"
      "[gui]\r\ncategory=Component\r\nbuild=3000000000\r\nsize=12\r\ndisplay_name=Caf%E9 %U0416\r\n");
  VersionItem item;
  ReadVersionSection(file.c_str(), u"ref", &item, false);
  // A ver key makes the section a reference to another version file; its own build of 5 is not
  // taken.
  EXPECT_EQ(item.flags, kItemReference);
  EXPECT_EQ(std::u16string(item.file), u"http://x/other.ver");
  EXPECT_EQ(item.build, 0u);
  ReadVersionSection(file.c_str(), u"zero", &item, false);
  // A build of 0 does not count as a real item.
  EXPECT_EQ(item.flags, 0u);
  ReadVersionSection(file.c_str(), u"gui", &item, false);
  EXPECT_EQ(item.flags, kItemReal);
  EXPECT_EQ(item.category, kCategoryComponent);
  // Above 2147483647, the largest signed 32-bit value, so the number has to be read as unsigned.
  EXPECT_EQ(item.build, 3000000000u);
  // A missing level is -1, which keeps it apart from level 0.
  EXPECT_EQ(item.level, -1);
  // %E9 is one character by two hex digits, and %U0416 is one by four.
  EXPECT_EQ(std::u16string(item.display_name), u"Café Ж");
  EXPECT_EQ(std::u16string(item.name), u"gui");
  struct Case {
    const char16_t *in, *out;
  } cases[] = {{u"Caf%E9", u"Café"}, {u"100%", u"100%"}, {u"%zz", u"%zz"}, {u"%u0041%41", u"AA"}, {u"a%U12", u"a%U12"}};
  // An escape that is cut short or not hexadecimal stays in the text: %U12 has two of its four
  // digits, and the % in "100%" has none. The u works in either case.
  for (const auto& c : cases) {
    WCHAR out[64];
    int n = DecodeDisplayName(c.in, -1, out, 64);
    EXPECT_EQ(std::u16string(out), c.out);
    EXPECT_EQ(n, win::lstrlenW(out));
  }
  WCHAR small[3];
  // Room for three means two characters and the null; the result is the length written, not the
  // length needed.
  EXPECT_EQ(DecodeDisplayName(u"abcdef", -1, small, 3), 2);
}

TEST_F(FetchChoiceTest, AVerReferenceIsReadFromItsFile) {
  std::u16string other = VersionFile("[gui]\r\ncategory=component\r\nbuild=9\r\nfile=gui.oup\r\n", "other.ver");
  Items items(1);
  items[0] = VersionItem{};
  CopyBounded(items[0].name, u"gui", 64);
  CopyBounded(items[0].file, u"http://srv/sub/other.ver", 260);
  items[0].flags = kItemReference | kItemAbsolute | kItemChosen;
  EXPECT_EQ(FirstUnresolvedReference(items), 0);
  // The address differs from the item's in the case of its scheme and must still match.
  ResolveVerReferences(other.c_str(), u"HTTP://srv/sub/other.ver", &items);
  EXPECT_EQ(FirstUnresolvedReference(items), -1);
  // The reference flag goes and the choice stays. The absolute flag goes too, because gui.oup is
  // relative to the file just read, so MakeItemPathsAbsolute has to run again with that file's
  // base.
  EXPECT_EQ(items[0].flags, kItemReal | kItemChosen);
  EXPECT_EQ(items[0].build, 9u);
  MakeItemPathsAbsolute(u"http://srv/sub/", &items);
  EXPECT_EQ(std::u16string(items[0].file), u"http://srv/sub/gui.oup");
}

TEST_F(FetchChoiceTest, PathsAreMadeAbsoluteAndClimbingOrForeignOnesRefused) {
  // An empty out means the path is refused. Backslashes become slashes, and a leading slash starts
  // from the root of the host or drive. "a\..\b.oup" never leaves the base and is kept, while
  // "..\..\x" climbs out of it. Drive, share and FILE: paths are refused under an HTTP base, but
  // another HTTP host is allowed.
  struct Case {
    const char16_t *base, *path, *out;
  } cases[] = {
      {u"http://h:81/upd/update.ver", u"base/b0.oup", u"http://h:81/upd/base/b0.oup"},
      {u"http://h:81/upd/update.ver", u"/top/b0.oup", u"http://h:81/top/b0.oup"},
      {u"http://h/upd/update.ver", u"http://mirror/x.oup", u"http://mirror/x.oup"},
      {u"http://h/upd/update.ver", u"a\\..\\b.oup", u"http://h/upd/a/../b.oup"},
      {u"http://h/upd/update.ver", u"..\\..\\x", u""},
      {u"http://h/upd/update.ver", u"C:\\Windows\\x", u""},
      {u"http://h/upd/update.ver", u"\\\\srv\\share\\x", u""},
      {u"http://h/upd/update.ver", u"FILE:D:/x", u""},
      {u"http://h/upd/update.ver", u"http://other/../../x", u""},
      {u"FILE://srv/share/upd/update.ver", u"b0.oup", u"FILE://srv/share/upd/b0.oup"},
      {u"FILE://srv/share/upd/update.ver", u"../../other/x", u""},
      {u"C:\\upd\\update.ver", u"/x.oup", u"C:/x.oup"},
  };
  for (const auto& c : cases) {
    Items items(1);
    items[0] = VersionItem{};
    CopyBounded(items[0].file, c.path, 260);
    std::u16string base(c.base);
    base = base.substr(0, base.find_last_of(u"/\\") + 1);
    MakeItemPathsAbsolute(base.c_str(), &items);
    EXPECT_EQ(std::u16string(items[0].file), c.out) << win::Utf8FromWide(c.path);
    // Refused items are marked as well; for them the empty path is the sign.
    EXPECT_TRUE(items[0].flags & kItemAbsolute);
  }
  // A refused path gives 14 when fetched.
  CTransferSession session;
  EXPECT_EQ(DownloadUrl(&session, u"", u"C:\\x", nullptr, nullptr, -1, 0), kRunBadUrl);
}

TEST_F(FetchChoiceTest, SettingsLinesWriteTheMiscKey) {
  win::HKEY misc = Key(u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Misc");
  // Set beforehand, so that the empty DW_Foo has a value to delete.
  WriteRegistryDword(misc, u"Foo", 5);
  // DW_ writes a number and STR_ a text, both under the name without its prefix. A key without
  // either prefix and a line without an equals sign are passed over.
  std::u16string file = VersionFile("[Settings]\r\nDW_Foo=\r\nSTR_Bar=x\r\nDW_Count=42\r\nOther=1\r\nnoequals\r\n");
  ApplyVersionSettings(file.c_str());
  DWORD value = 0;
  EXPECT_FALSE(ReadRegistryDword(misc, u"Foo", &value));
  WCHAR text[16];
  ASSERT_TRUE(ReadRegistryString(misc, u"Bar", text, 16));
  EXPECT_EQ(std::u16string(text), u"x");
  ASSERT_TRUE(ReadRegistryDword(misc, u"Count", &value));
  EXPECT_EQ(value, 42u);
  EXPECT_FALSE(ReadRegistryDword(misc, u"Other", &value));
}

TEST_F(FetchChoiceTest, ChangedConfigurationFilesAndTheirTimeStamps) {
  std::u16string file = VersionFile(
      "[config1]\r\ntype=config\r\nplatform=all\r\nid=26\r\nTimestamp=100\r\nfile=c1.xml\r\n"
      "[CONFIG2]\r\ntype=config\r\nplatform=win98\r\nid=27\r\nTimestamp=5\r\nfile=c2.xml\r\n"
      "[config3]\r\ntype=config\r\nplatform=WinNT\r\nid=28\r\nTimestamp=7\r\n");
  std::vector<ConfigFileEntry> list;
  ASSERT_TRUE(ListChangedConfigFiles(file.c_str(), &list));
  // config2 is for another platform and config3 names no file, so config1 alone is left.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 26);
  StoreConfigTimestamp(list[0]);
  win::HKEY stamps = Key(u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Modules\\Update\\Settings\\CfgTimestamps");
  DWORD value = 0;
  // The value's name is the id in hexadecimal: 26 is 1A.
  ASSERT_TRUE(ReadRegistryDword(stamps, u"1A", &value));
  EXPECT_EQ(value, 100u);
  // The stored stamp now equals the file's 100, so nothing counts as changed.
  EXPECT_FALSE(ListChangedConfigFiles(file.c_str(), &list));
}

// Engines of type "base" (base0, base1) and the component "gui", against
// what the registry says is installed.
const char kChoiceFile[] =
    "[base0]\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbuild=100\r\nbase=0\r\nbuildregname=BaseBuild\r\nsize=1000\r\n"
    "file=base0.oup\r\n"
    "[base1]\r\ncategory=engine\r\ntype=base\r\nlevel=1\r\nbase=100\r\nbuild=101\r\nsize=10\r\nfile=base1.oup\r\n"
    "[gui]\r\ncategory=component\r\nbuild=%GUI%\r\nsize=500\r\nfile=gui.oup\r\nplatform=win32\r\n";

struct Choice {
  Items items;
  Installed installed;
  std::uint32_t flags;
};

TEST_F(FetchChoiceTest, TheChoiceOfItemsAndItsFlags) {
  struct Case {
    const char* what;
    DWORD base_installed;  // ~0u: no engine build recorded
    std::uint32_t gui_installed;
    std::uint32_t gui_offered;
    std::uint32_t flags;
    bool base_chosen, gui_chosen;
  } cases[] = {
      {"engine older", 100, 0x0500, 0x0500, kChoiceEngine, true, false},
      {"all up to date", 101, 0x0500, 0x0500, 0, false, false},
      {"component newer", 101, 0x0500, 0x0600, kChoiceComponent | kChoiceComponentNewer, false, true},
      {"component generation", 101, 0x10000500, 0x20000600,
       kChoiceComponent | kChoiceComponentNewer | kChoiceComponentGeneration | kChoiceInconsistent, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the Build of the case before, so that each case starts from its own values.
    win::RegDeleteKeyW(win::HKEY_LOCAL_MACHINE, (std::u16string(kInstalled) + u"\\gui").c_str());
    win::HKEY installed_key = Key(kInstalled);
    WriteRegistryDword(installed_key, u"BaseBuild", c.base_installed);
    win::HKEY gui = Key((std::u16string(kInstalled) + u"\\gui").c_str());
    WriteRegistryDword(gui, u"Build", c.gui_installed);
    std::string text = kChoiceFile;
    // The placeholder "%GUI%" is five characters long.
    text.replace(text.find("%GUI%"), 5, std::to_string(c.gui_offered));
    std::u16string file = VersionFile(text);
    Installed installed;
    // One engine and one component, with the engine first. Its name is the type "base", since
    // base0 and base1 are pieces of the same engine.
    ASSERT_EQ(ListInstalledBuilds(&installed, file.c_str()), 2u);
    EXPECT_EQ(installed[0].kind, kInstalledEngine);
    EXPECT_EQ(std::u16string(installed[0].name), u"base");
    Items items;
    ASSERT_EQ(CollectItems(file.c_str(), &items, installed, -1, false), 3u);
    Items local;
    MatchLocalPackages(&items, &local);
    MarkInstalledState(&installed, &items);
    // 0x0500 to 0x0600 is only a newer build. 0x10000500 to 0x20000600 also differs in the high
    // digits, which adds the generation and the inconsistent flag.
    EXPECT_EQ(ComputeChoiceFlags(items, installed), c.flags);
    // In the first case build 100 is installed and the chain ends at 101. base0 is then chosen
    // too, although its own build of 100 is already there.
    EXPECT_EQ((items[FindItemByName(items, u"base0")].flags & kItemChosen) != 0, c.base_chosen);
    EXPECT_EQ((items[FindItemByName(items, u"gui")].flags & kItemChosen) != 0, c.gui_chosen);
  }
  // An empty InstalledComponents key: nothing installed at all.
  win::RegDeleteKeyW(win::HKEY_LOCAL_MACHINE, (std::u16string(kInstalled) + u"\\gui").c_str());
  // With the gui key and BaseBuild both gone, no section finds an installed build.
  win::RegDeleteValueW(Key(kInstalled), u"BaseBuild");
  std::u16string file = VersionFile("[other]\r\nbuild=1\r\n");
  Installed installed;
  EXPECT_EQ(ListInstalledBuilds(&installed, file.c_str()), 0u);
  EXPECT_EQ(ComputeChoiceFlags({}, installed), kChoiceNothingInstalled);
}

TEST_F(FetchChoiceTest, LocalEnginePackagesThatReachTheChainAreUsed) {
  // Makes one engine piece. A local one is only marked present; an offered one is marked chosen
  // and as having an older build installed, the state in which matching finds it.
  auto engine = [](const char16_t* name, std::int32_t level, std::int32_t base, std::uint32_t build, bool local) {
    VersionItem item{};
    CopyBounded(item.name, name, 64);
    CopyBounded(item.type, u"base", 16);
    item.category = kCategoryEngine;
    item.level = level;
    item.base = base;
    item.build = build;
    item.flags = kItemReal | (local ? kItemPresent : kItemChosen | kItemOlderInstalled);
    return item;
  };
  struct Case {
    const char* what;
    Items local;
    int to_fetch;  // the first item still to fetch, -1 none
  } cases[] = {
      {"whole chain local", {engine(u"base0", 0, 0, 100, true), engine(u"base1", 1, 100, 101, true)}, -1},
      {"base local, piece not", {engine(u"base0", 0, 0, 100, true)}, 1},
      {"older base local", {engine(u"base0", 0, 0, 99, true)}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // base1 builds on build 100. With base0 local at 100 only index 1 is still to fetch, with both
    // local nothing is, and a base0 of build 99 cannot carry the chain, so fetching starts at 0.
    Items items = {engine(u"base0", 0, 0, 100, false), engine(u"base1", 1, 100, 101, false)};
    MatchLocalPackages(&items, &c.local);
    EXPECT_EQ(FirstItemToFetch(items), c.to_fetch);
    // Matching settles where the package comes from and does not change the verdict on what is
    // installed.
    EXPECT_TRUE(items[0].flags & kItemOlderInstalled);
  }
}

TEST_F(FetchChoiceTest, EngineSectionsStopAtTheFirstMissingLevel) {
  win::HKEY installed_key = Key(kInstalled);
  WriteRegistryDword(installed_key, u"BaseBuild", 1);
  std::u16string file = VersionFile(
      "[base0]\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbuild=100\r\nbuildregname=BaseBuild\r\n"
      "[base2]\r\ncategory=engine\r\ntype=base\r\nlevel=2\r\nbuild=102\r\nbase=101\r\n");
  Installed installed;
  ListInstalledBuilds(&installed, file.c_str());
  Items items;
  // Levels are read upwards from 0. Level 1 is missing, so base2 is not reached although its
  // section is there.
  EXPECT_EQ(CollectItems(file.c_str(), &items, installed, -1, false), 1u);
  // Build 1 is installed and 100 is offered.
  EXPECT_EQ(items[0].flags, kItemReal | kItemOlderInstalled | kItemChosen);
}

using orvex::testing::PackageContent;
using orvex::testing::Signed;

TEST_F(FetchChoiceTest, PackagesAndTheirChecks) {
  // The packages are signed during the test, so a build without the key skips it instead of
  // failing.
  if (std::string(ORVEX_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "the build has no private signing key";
  const std::string keys = "name=base0\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbuild=100\r\n";
  struct Case {
    const char* what;
    std::string file;
    const WCHAR* target;  // null: header only
    int result;
  };
  std::u16string payload_path = win::LinuxToWindowsPath(Path("payload.bin"));
  const Case cases[] = {
      {"good", Signed(PackageContent(keys, "ENGINE")), payload_path.c_str(), 0},
      {"empty payload", Signed(PackageContent(keys, "")), kNoPayloadTarget, 0},
      {"crc mismatch", Signed(PackageContent(keys, "ENGINE", false)), kNoPayloadTarget, 2},
      {"other signer", Signed(PackageContent(keys, "ENGINE"), false), kNoPayloadTarget, 11},
      {"header past 64 KB, header only", Signed(PackageContent(keys, "X", true, 70000)), nullptr, 2},
      {"header past 64 KB, whole file", Signed(PackageContent(keys, "X", true, 70000)), kNoPayloadTarget, 0},
      {"no marker", Signed("[update_info]\r\nfilesize=0\r\n"), nullptr, 2},
  };
  // Reading the header alone goes no further than 64 KB, so the header of 70000 bytes gives 2,
  // while the same package read whole gives 0. A wrong CRC and a missing marker also give 2, and
  // another signer gives 11.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(Path("p.oup"), c.file));
    std::u16string package = win::LinuxToWindowsPath(Path("p.oup"));
    WCHAR header[260];
    EXPECT_EQ(ReadUpdatePackage(package.c_str(), c.target, header, 260, false), c.result);
    // On success header holds the path of a file with the package's keys. It belongs to the
    // caller, who has to delete it.
    if (c.result == 0) {
      ASSERT_TRUE(header[0]);
      EXPECT_EQ(win::GetPrivateProfileIntW(u"update_info", u"build", 0, header), 100u);
      DeleteFileRetry(header);
    }
  }
  // Only the first case named this target, so its payload must still be there after the others.
  EXPECT_EQ(ReadFileBytes(Path("payload.bin")), "ENGINE");
  std::u16string missing = win::LinuxToWindowsPath(Path("none.oup"));
  WCHAR header[260];
  // A package that does not exist has a code of its own, apart from the 2 of a damaged one.
  EXPECT_EQ(ReadUpdatePackage(missing.c_str(), nullptr, header, 260, false), 1);
}

TEST_F(FetchChoiceTest, ALocalPackageWithABadCrcIsDeletedInTheScan) {
  if (std::string(ORVEX_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "the build has no private signing key";
  std::filesystem::create_directories(Path("updfiles"));
  const std::string keys = "name=gui\r\ncategory=component\r\nbuild=7\r\n";
  ASSERT_TRUE(WriteFileBytes(Path("updfiles/orx0001.oup"), Signed(PackageContent(keys, "good"))));
  ASSERT_TRUE(WriteFileBytes(Path("updfiles/orx0002.oup"), Signed(PackageContent(keys, "bad", false))));
  Items local;
  // Both packages carry the same keys, but the one with the wrong CRC is not counted, and the scan
  // deletes its file.
  EXPECT_EQ(ScanLocalPackages(win::LinuxToWindowsPath(Path("updfiles")).c_str(), &local), 1u);
  EXPECT_EQ(local[0].flags, kItemReal | kItemPresent);
  EXPECT_EQ(local[0].build, 7u);
  EXPECT_FALSE(std::filesystem::exists(Path("updfiles/orx0002.oup")));
  // The item is matched with the package and needs no fetch.
  Items items(1);
  items[0] = VersionItem{};
  // Upper case on purpose: the package says "gui", and names match in any case.
  CopyBounded(items[0].name, u"GUI", 64);
  items[0].category = kCategoryComponent;
  items[0].build = 7;
  items[0].flags = kItemReal | kItemChosen | kItemOlderInstalled;
  MatchLocalPackages(&items, &local);
  // The item keeps its earlier flags and gains the present flag, which is why no fetch is needed.
  EXPECT_EQ(items[0].flags, kItemReal | kItemPresent | kItemChosen | kItemOlderInstalled);
  EXPECT_EQ(FirstItemToFetch(items), -1);
  // The package's own entry is marked as well, so both lists show that it is in use.
  EXPECT_TRUE(local[0].flags & kItemChosen);
}

TEST_F(FetchChoiceTest, DownloadedPackagesAreChecked) {
  if (std::string(ORVEX_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "the build has no private signing key";
  const std::string keys = "name=gui\r\ncategory=component\r\nbuild=7\r\n";
  HttpPeer server;
  auto serve = [&](const std::string& path, const std::string& body) {
    PeerFile file;
    file.body = body;
    server.Serve(path, file);
  };
  serve("/good.oup", Signed(PackageContent(keys, "payload")));
  serve("/crc.oup", Signed(PackageContent(keys, "payload", false)));
  serve("/other.oup", Signed(PackageContent(keys, "payload"), false));
  CTransferSession session;
  std::u16string target = win::LinuxToWindowsPath(Path("updfiles/orx1234.oup"));
  auto get = [&](const std::string& path) {
    return DownloadUrl(&session, W("http://" + server.HostText() + path).c_str(), target.c_str(), nullptr, nullptr,
                       -1, 1);
  };
  EXPECT_EQ(get("/good.oup"), kRunDone);
  EXPECT_EQ(get("/crc.oup"), kRunDamaged);
  // The damaged file is removed, together with the good one that had been at this path.
  EXPECT_FALSE(std::filesystem::exists(Path("updfiles/orx1234.oup")));
  // Another signer: the user is asked; no gives 23, yes 0 and no more asks.
  TheUpdateHost().answers = {kAnswerNo, kAnswerYes};
  EXPECT_EQ(get("/other.oup"), kRunSignatureDeclined);
  EXPECT_EQ(get("/other.oup"), kRunDone);
  EXPECT_EQ(get("/other.oup"), kRunDone);
  ASSERT_EQ(TheUpdateHost().messages.size(), 2u);
  EXPECT_EQ(TheUpdateHost().messages[0].style, 52u);
  EXPECT_EQ(TheUpdateHost().messages[0].text, u"Неправильная цифровая подпись файла. Вы хотите использовать этот файл так или иначе?");
  // Clearing the session forgets the yes, so the same file leads to the question again.
  ClearTransferSession(&session);
  TheUpdateHost().answers = {kAnswerNo};
  EXPECT_EQ(get("/other.oup"), kRunSignatureDeclined);
}

// ---- Status text, proxy detection, credentials -----------------------------

TEST_F(FetchChoiceTest, TheIdleStatusTextByTemplate23) {
  // -1 stands for no update so far and is shown as unknown.
  Owner().last_update.store(-1);
  WCHAR text[1024];
  ComposeStatusText(text, 1024, -1, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Before any state: string 7; CR-only lines, the ESC marks as they are.
  EXPECT_EQ(std::u16string(text).substr(0, 25), u"\x1bUСостояние:\x1bRнеизвестно\r");
  // The 0x9 shows the virus base as offered and the components as automatic; the 0x4 further down
  // turns the components to offered.
  ComposeStatusText(text, 1024, 1, u"AUTOSELECT", 0x9, u"5.2.7 (1.1.2026)", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::u16string(text),
            u"\x1bUСостояние:\x1bRБездействие\rСервер:\x1bR<Автоматический выбор>\r"
            u"Обновление вирусной базы:\x1bRпредложить\rОбновление компонентов программы:\x1bRавтоматически\r"
            u"\x1bUПоследнее обновление:\x1bR<Неизвестно>\rВерсия базы вирусов:\x1bR5.2.7 (1.1.2026)");
  // Remembered fields stay; the time shows in the locale's forms.
  win::SetFakeSystemTimeForTesting(0);
  Owner().last_update.store(1767225600);  // 2026-01-01 00:00:00 UTC
  // -1 and the null version leave those fields as the call before set them, so the base version is
  // expected again below.
  ComposeStatusText(text, 1024, -1, u"http://h:81/upd/", 0x4, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::u16string t(text);
  EXPECT_NE(t.find(u"Сервер:\x1bRh:81\r"), std::u16string::npos);
  EXPECT_NE(t.find(u"программы:\x1bRпредложить\r"), std::u16string::npos);
  EXPECT_NE(t.find(u"Версия базы вирусов:\x1bR5.2.7 (1.1.2026)"), std::u16string::npos);
  EXPECT_EQ(t.find(u"<Неизвестно>"), std::u16string::npos);
  // The form of the date depends on the locale, so only the year and the space before the time are
  // checked.
  EXPECT_NE(t.find(u".2026 "), std::u16string::npos);
  // Sent to the host as code 4 with its bytes and terminator.
  SendStatusText(1, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(TheUpdateHost().status_texts.empty());
  // The state of 1 is the one already remembered and the rest is left out, so the text sent equals
  // the one composed above.
  EXPECT_EQ(TheUpdateHost().status_texts.back(), t);
}

TEST_F(FetchChoiceTest, ProgressPastFortyOneMegabytesKeepsItsPercentage) {
  CTransferSession session;
  SetProgressTotal(&session, 100 << 20);
  ReportProgress(&session, 0, 100 << 20);
  // 52428800 * 100 is 5242880000, more than the 4294967295 that 32 bits hold, so the percentage
  // needs wider arithmetic. The texts are in KB: 52428800 / 1024 = 51200.
  ReportProgress(&session, 50 << 20, 100 << 20);
  EXPECT_NE(TheUpdateHost().status_texts.back().find(u"51200 KB / 102400 KB (50%)"), std::u16string::npos);
}

TEST_F(FetchChoiceTest, SetupProxyFromTheDeviceOrTheBrowser) {
  // Names the directory in which the device's settings/network.ini is looked for.
  setenv("ORVEX_PARTNER_DEVICE", Path("device").c_str(), 1);
  std::filesystem::create_directories(Path("device/settings"));
  win::HKEY ie = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                            &ie, win::KEY_READ | win::KEY_WRITE), 0);
  WriteRegistryDword(ie, u"ProxyEnable", 1);
  // A list with one entry for each protocol. The http entry must be picked from the middle and its
  // scheme dropped in any case, which leaves browser and 8080.
  WriteRegistryString(ie, u"ProxyServer", u"ftp=f:21;http=HTTP://browser:8080;https=s:443");
  win::RegCloseKey(ie);
  struct Case {
    const char* device;  // null: no file
    const char16_t* host;
    DWORD port;
  } cases[] = {
      {nullptr, u"browser", 8080},
      {"[PROXY]\r\nEnableProxy=1\r\nHttp_Proxy_Server=http://dev\r\nHttp_Proxy_Port=3128\r\n", u"dev", 3128},
      {"[PROXY]\r\nEnableProxy=0\r\nHttp_Proxy_Server=dev\r\nHttp_Proxy_Port=3128\r\n", u"", 7},
      {"[PROXY]\r\nEnableProxy=1\r\nHttp_Proxy_Server=dev\r\n", u"browser", 8080},
  };
  for (const auto& c : cases) {
    // Removes the file of the case before, so that the null case really has none.
    std::filesystem::remove(Path("device/settings/network.ini"));
    if (c.device) {
      ASSERT_TRUE(WriteFileBytes(Path("device/settings/network.ini"), c.device));
    }
    // Filled in advance to show what the call writes. A device with its proxy switched off empties
    // the host, leaves the port at 7 and does not fall back to the browser. An enabled proxy
    // without a port counts as not set, and the browser's is taken.
    WCHAR host[256] = u"before";
    DWORD port = 7;
    DetectSetupProxy(host, 256, &port);
    EXPECT_EQ(std::u16string(host), c.host);
    EXPECT_EQ(port, c.port);
  }
  unsetenv("ORVEX_PARTNER_DEVICE");
  WCHAR host[256];
  DWORD port = 0;
  // Without the variable there is no device to ask.
  EXPECT_EQ(DetectDeviceProxy(host, 256, &port), ProxyFound::kNotFound);
}

TEST_F(FetchChoiceTest, StoredCredentialsGoOnlyToTheirOwnServer) {
  HttpPeer own, other;
  own.SetCredentials("user", "secret");
  other.SetCredentials("user", "secret");
  PeerFile file;
  file.body = "x";
  file.auth = orvex::testing::Auth::kBasic;
  own.Serve("/update.ver", file);
  other.Serve("/update.ver", file);
  CTransferSession session;
  std::u16string target = win::LinuxToWindowsPath(Path("t.ver"));
  // The name and password given here are kept in the session, and the next fetch passes none and
  // still gets in.
  ASSERT_EQ(DownloadUrl(&session, W("http://" + own.HostText() + "/update.ver").c_str(), target.c_str(), u"user",
                        u"secret", -1, 0),
            kRunDone);
  ASSERT_EQ(DownloadUrl(&session, W("http://" + own.HostText() + "/update.ver").c_str(), target.c_str(), nullptr,
                        nullptr, -1, 0),
            kRunDone);
  // A version file naming another host gets no credentials there.
  EXPECT_EQ(DownloadUrl(&session, W("http://" + other.HostText() + "/update.ver").c_str(), target.c_str(), nullptr,
                        nullptr, -1, 0),
            kRunServerAuthFailed);
  // Both peers run on this machine, so they differ only by port, and that already makes another
  // server. No request to it may carry the stored login.
  for (const auto& request : other.Requests()) EXPECT_EQ(request.head.find("Authorization"), std::string::npos);
  ASSERT_EQ(TheUpdateHost().prompts.size(), 1u);
  // The user was asked once, for the other server, and the prompt did not offer the stored name.
  EXPECT_EQ(TheUpdateHost().prompts[0].user, u"");
}

TEST_F(FetchChoiceTest, WithTheMirrorOnUpToDateEnginesAreStillFetched) {
  win::HKEY mirror = Key(u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Mirror\\Settings\\Config000\\Settings");
  WriteRegistryDword(mirror, u"Enabled", 1);
  WriteRegistryString(mirror, u"SelectedComponents", u"gui");
  win::HKEY installed_key = Key(kInstalled);
  // 101 is the last build of the chain, so the engine is up to date.
  WriteRegistryDword(installed_key, u"BaseBuild", 101);
  win::HKEY gui = Key((std::u16string(kInstalled) + u"\\gui").c_str());
  WriteRegistryDword(gui, u"Build", 0x0500);
  std::string text = kChoiceFile;
  // 1280 is 0x0500, the build written above, so the component is up to date too.
  text.replace(text.find("%GUI%"), 5, "1280");
  std::u16string file = VersionFile(text);
  Installed installed;
  ListInstalledBuilds(&installed, file.c_str());
  Items items;
  // The last argument is true here and false in the tests without the mirror.
  CollectItems(file.c_str(), &items, installed, -1, true);
  MarkInstalledState(&installed, &items);
  // Nothing is newer, yet all items are chosen, because the mirror needs the files themselves.
  for (const auto& item : items) EXPECT_TRUE(item.flags & kItemChosen) << win::Utf8FromWide(item.name);
  EXPECT_TRUE(installed[0].flags & kInstalledUpToDate);
  // The mask leaves the other bits open; the component flag is set although the installed build is
  // the offered one.
  EXPECT_EQ(ComputeChoiceFlags(items, installed) & (kChoiceComponent | kChoiceMirror), kChoiceComponent | kChoiceMirror);
}

}  // namespace
}  // namespace orvex::fetch
