// svc_ogrd loaded into this process with a host of the test's, and the COM
// server's end of the channel ('OGR2') played by the test: the scan
// messages, the registration of the server, the state and the set-up.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/transport.h"
#include "platform/com_categories.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/ogrd/ogrd_com.h"
#include "tests/support/byte_words.h"
#include "tests/support/registry_probe.h"
#include "tests/support/service_module_test.h"
#include "tests/support/test_root.h"

namespace orvex::ogrd {
namespace {

namespace fs = std::filesystem;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WideBytes;
using orvex::testing::WordAt;
using orvex::testing::Words;
using orvex::testing::WriteFileBytes;

// The tests stand on both sides of svc_ogrd: TestHost answers the module's callbacks and records
// them in g_host, while peer_ sends scan messages over the channel as the COM server would. Call
// and exe_proc_ enter the module directly, Send reaches it through the transport, and both ways
// may lead back into TestHost. Tests set the host's answers first, then send, then compare the
// reply, the registry and the recorded calls. The record must exist for as long as the module is
// loaded, and its lock must be free whenever the module may call the host.
constexpr DWORD kOgrdId = ModuleId("OGRD");
// The toggle keeps its Enabled value under this key, and Setting reads it back from here.
const std::u16string kSettingsKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OGRD\\Settings\\Config000\\Settings";

// The two scan fields are answers a test sets beforehand; the others record what the module sent.
// The lock covers them because the host may be called while a test is reading.
struct Host {
  std::mutex lock;
  std::vector<DWORD> codes;
  std::vector<std::u16string> status_texts;
  std::vector<std::vector<std::uint8_t>> published;
  ScanObjectRequest last{};
  // Copies of the two names in the last request. The request itself holds only pointers, which
  // need not stay valid after the call.
  std::u16string object, display;
  DWORD scan_status = 0;
  DWORD scan_result = 0;
};
// The callback has no parameter for a context of the test's, so it finds its record here. It is
// not checked for null, so it must be set before the module loads and cleared after it is
// unloaded.
Host* g_host = nullptr;

DWORD ORVEX_STDCALL TestHost(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                             DWORD* out_length, DWORD* result) {
  Host& h = *g_host;
  std::lock_guard<std::mutex> hold(h.lock);
  h.codes.push_back(code);
  switch (code) {
    case HOST_STATUS_TEXT:
      h.status_texts.push_back(static_cast<const WCHAR*>(in));
      return 0;
    case HOST_PUBLISH_STATUS:
      // The block is copied as raw bytes, since the module's buffer is good only for the length of
      // the call.
      h.published.emplace_back(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + in_length);
      return 0;
    case HOST_ENGINE_INFO: {
      EngineInfo info{};
      info.version = 7;
      // Five characters and the terminator, two bytes each, make the 12 bytes.
      std::memcpy(info.version_text, u"7.0.1", 12);
      // An area too small for the structure is left unwritten, though the status is still 0.
      if (out && out_length && *out_length >= sizeof info) std::memcpy(out, &info, sizeof info);
      return 0;
    }
    case HOST_COUNTERS: {
      // The second counter is the 5 that the status text later shows as the number checked.
      const HostCounters counters{1, 5, 0, 0};
      if (out && out_length && *out_length >= sizeof counters) std::memcpy(out, &counters, sizeof counters);
      return 0;
    }
    case HOST_SCAN_OBJECT: {
      // The size has to match exactly before the bytes are taken as a request and the pointers in
      // it are followed.
      if (in_length != sizeof(ScanObjectRequest)) return kStatusBadArgument;
      std::memcpy(&h.last, in, sizeof h.last);
      h.object = h.last.object_name;
      h.display = h.last.display_name;
      // The result is written even when the status is a failure, so a test can tell which of the
      // two the module goes by.
      if (result) *result = h.scan_result;
      return h.scan_status;
    }
    default:
      return 0;
  }
}

using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD, const WCHAR*);

class OgrdModuleTest : public testing::ServiceModuleTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    host_ = std::make_unique<Host>();
    // Set before the module loads, because loading hands it TestHost, which uses this pointer on
    // each call.
    g_host = host_.get();
    InitReply reply;
    // A fatal check inside a helper ends only the helper. The wrapper ends SetUp as well, so no
    // channel is opened to a module that failed to load.
    ASSERT_NO_FATAL_FAILURE(LoadModule(ORVEX_OGRD_PLUGIN, kOgrdId, &TestHost, &reply));
    // Eight bytes are two words; the toggle test reads the state from the second, at offset 4.
    EXPECT_EQ(reply.status_block_size, 8u);
    peer_ = TransportCreate(kOgrdChannelPeerId, kOgrdChannelOwnId, 0, 0, nullptr, 2000, TRANSPORT_SENDER);
    ASSERT_NE(peer_, nullptr);
    fs::create_directories(Path("install"));
    // The closing backslash matters: the expected paths are made by adding Ogrd.dll straight to
    // this text, and HELPDIR must equal it as it stands.
    install_ = win::LinuxToWindowsPath(Path("install")) + u"\\";
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, install_.c_str());
  }
  void TearDown() override {
    // Null when SetUp stopped before the channel was opened.
    if (peer_) TransportClose(peer_);
    UnloadModule();
    // Only after the unload, since the module could still call TestHost until then.
    g_host = nullptr;
    RootedTest::TearDown();
  }
  DWORD Send(DWORD code, const std::string& data, std::string* reply, DWORD capacity) {
    // The filler shows which bytes were written. The caller gets the whole area back, not just the
    // answered part, so a comparison also covers the bytes after the reply.
    std::string area(capacity, '\x7F');
    DWORD status = 0xFFFFFFFF;
    std::thread sender([&] {
      // A capacity of 0 sends no buffer at all and tells the transport that no reply is awaited.
      status = TransportSend(peer_, code, data.data(), static_cast<DWORD>(data.size()), capacity ? area.data() : nullptr,
                             capacity, capacity ? 0 : SEND_NO_REPLY);
    });
    sender.join();
    if (reply) *reply = area;
    return status;
  }
  // Builds a well-formed scan message: four 32-bit words, then the two texts, each with its
  // terminator. The third and fourth words are byte offsets from the start of the message. For a
  // path of 19 characters the first text is at 16 and the second at 16 + (19 + 1) * 2 = 56.
  static std::string ScanData(const std::u16string& path, const std::u16string& application, DWORD value = 0) {
    const std::uint32_t path_at = sizeof(OgrdScanMessage);
    const std::uint32_t second_at = path_at + static_cast<std::uint32_t>((path.size() + 1) * 2);
    return Words({0, value, path_at, second_at}) + WideBytes(path) + WideBytes(application);
  }
  DWORD State() {
    // Stays 0 if the module writes no state, and 0 is none of the states these tests expect.
    DWORD state = 0;
    Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
    return state;
  }
  static std::u16string ClassesText(const std::u16string& path, const char16_t* name = u"") {
    Key key;
    char16_t text[512] = {};
    // A missing key and a missing value both give this marker, which keeps them apart from a value
    // that is present but empty.
    if (win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ, key.out()) != 0 ||
        !ReadRegistryString(key, name, text, 512))
      return u"<none>";
    return text;
  }
  static bool ClassesKey(const std::u16string& path) {
    Key key;
    return win::RegOpenKeyExW(win::HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ, key.out()) == 0;
  }
  DWORD Setting(const char16_t* name) {
    Key key;
    // Returned when the key or the value is missing, so it cannot be taken for a stored 0 or 1.
    DWORD value = 0xDEAD;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSettingsKey.c_str(), 0, win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key, name, &value);
    return value;
  }

  std::unique_ptr<Host> host_;
  TransportEndpoint* peer_ = nullptr;
  std::u16string install_;
};

TEST_F(OgrdModuleTest, ScanMessagesAskTheHostAndAnswerItsResult) {
  struct Case {
    const char* what;
    DWORD code;
    std::string data;
    DWORD capacity;
    DWORD status;
    std::string reply;  // expected bytes, empty: not checked
  };
  // The host's result must come through unchanged as the second word of the reply, after the 8.
  host_->scan_result = 0x2000;
  const std::u16string path = u"C:\\docs\\report.docx";
  // The first three cases are accepted. With 12 bytes of room the word after the reply comes back
  // as 0 and not as filler, and with 4 bytes the reply is a single 0. Unknown codes answer 6 and
  // malformed data 8. The offset 0xFFFFFFF0 tests for wrapping: adding 16 to it in 32 bits gives
  // 0, which a careless bounds check would take as inside the data.
  const Case cases[] = {
      {"a document", OGRD_MSG_SCAN, ScanData(path, u"Orvex Office", 5), 8, 0, Words({8, 0x2000})},
      {"a larger area", OGRD_MSG_SCAN_MACROS, ScanData(path, u"Orvex Office"), 12, 0, Words({8, 0x2000, 0})},
      {"a four-byte area", OGRD_MSG_SCAN, ScanData(path, u"Orvex Office"), 4, 0, Words({0})},
      {"code 3", OgrdMessageCode(3), ScanData(path, u"x"), 8, 6, ""},
      {"code 0", OgrdMessageCode(0), ScanData(path, u"x"), 8, 6, ""},
      {"no data", OGRD_MSG_SCAN, "", 8, 8, ""},
      {"a head cut short", OGRD_MSG_SCAN, Words({0, 0, 16}), 8, 8, ""},
      {"a path past the data", OGRD_MSG_SCAN, Words({0, 0, 900, 16}) + WideBytes(u"x"), 8, 8, ""},
      {"a path inside the head", OGRD_MSG_SCAN, Words({0, 0, 2, 16}) + WideBytes(u"x"), 8, 8, ""},
      {"a second text past the data", OGRD_MSG_SCAN, Words({0, 0, 16, 0xFFFFFFF0}) + WideBytes(u"x"), 8, 8, ""},
      {"an unterminated path", OGRD_MSG_SCAN, Words({0, 0, 16, 16}) + WideBytes(u"abc", false), 8, 8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    EXPECT_EQ(Send(c.code, c.data, &reply, c.capacity), c.status);
    if (!c.reply.empty()) EXPECT_EQ(reply, c.reply);
  }
  std::lock_guard<std::mutex> hold(host_->lock);
  EXPECT_EQ(host_->object, path);
  // The message with code 3 carried the same path but the text x, so finding this name shows that
  // the refused message did not reach the host.
  EXPECT_EQ(host_->display, u"Orvex Office");
  EXPECT_EQ(host_->last.kind_a, 0x10012u);
  EXPECT_EQ(host_->last.kind_b, 0x10012u);
  EXPECT_EQ(host_->last.param_a, 0x20u);
  EXPECT_EQ(host_->last.param_b, 1u);
  EXPECT_EQ(host_->last.word16, 0u);
  EXPECT_NE(host_->last.context, nullptr);
  EXPECT_EQ(host_->last.result_flags, nullptr);
  EXPECT_EQ(host_->last.string_list, nullptr);
}

TEST_F(OgrdModuleTest, AFailedHostScanAnswersOne) {
  host_->scan_status = kStatusBadArgument;
  std::string reply;
  ASSERT_EQ(Send(OGRD_MSG_SCAN, ScanData(u"a.doc", u"x"), &reply, 8), 0u);
  // The host's result was left at 0, so the 1 comes from its failed status. The transport still
  // reports success, because the message itself was delivered and answered.
  EXPECT_EQ(reply, Words({8, 1}));
}

TEST_F(OgrdModuleTest, TheToggleRegistersThenUnregistersTheServer) {
  {
    Key key;
    // A Word version that is new enough makes MOD_START report state 4, not registered, where an
    // old or missing one could give 3, unsupported.
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_CLASSES_ROOT, u"Word.Application\\CurVer", key.out(), win::KEY_ALL_ACCESS), 0);
    WriteRegistryString(key, u"", u"Word.Application.11");
  }
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(State(), 4u);
  EXPECT_EQ(host_->status_texts.back(), u"OGRD не загружен.");
  const std::u16string clsid = std::u16string(u"CLSID\\") + kServerClassKey;
  const std::u16string category = std::u16string(u"Component Categories\\") + kOfficeAntiVirusCategoryKey;

  // One code serves both directions: it registers the server now, and the same call further down
  // removes it.
  ASSERT_EQ(Call(0x30001, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ClassesText(clsid), u"OrvexOgrd Class");
  EXPECT_TRUE(ClassesKey(clsid + u"\\Implemented Categories\\" + kOfficeAntiVirusCategoryKey));
  EXPECT_EQ(ClassesText(clsid + u"\\InprocServer32"), install_ + u"Ogrd.dll");
  EXPECT_EQ(ClassesText(clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(ClassesText(clsid + u"\\ProgID"), u"Ogrd.OrvexOgrd.1");
  EXPECT_TRUE(ClassesKey(clsid + u"\\Programmable"));
  EXPECT_EQ(ClassesText(clsid + u"\\TypeLib"), kServerTypeLibraryKey);
  EXPECT_EQ(ClassesText(clsid + u"\\VersionIndependentProgID"), u"Ogrd.OrvexOgrd");
  EXPECT_EQ(ClassesText(u"Ogrd.OrvexOgrd\\CurVer"), u"Ogrd.OrvexOgrd.1");
  EXPECT_EQ(ClassesText(u"Ogrd.OrvexOgrd.1\\CLSID"), kServerClassKey);
  const std::u16string library = std::u16string(u"TypeLib\\") + kServerTypeLibraryKey + u"\\1.0";
  EXPECT_EQ(ClassesText(library), u"Ogrd 1.0 Type Library");
  EXPECT_EQ(ClassesText(library + u"\\0\\win32"), install_ + u"Ogrd.dll");
  EXPECT_EQ(ClassesText(library + u"\\FLAGS"), u"0");
  EXPECT_EQ(ClassesText(library + u"\\HELPDIR"), install_);
  EXPECT_EQ(ClassesText(category, u"409"), u"OfficeAntiVirus");
  EXPECT_EQ(Setting(u"Enabled"), 1u);
  EXPECT_EQ(State(), 1u);
  ASSERT_FALSE(host_->published.empty());
  // The published block has to carry the same state that MOD_GET_STATE returns.
  EXPECT_EQ(WordAt(std::string(host_->published.back().begin(), host_->published.back().end()), 4), 1u);

  // The status text names the last document.
  std::string reply;
  ASSERT_EQ(Send(OGRD_MSG_SCAN, ScanData(u"C:\\docs\\plan.xlsx", u"x"), &reply, 8), 0u);
  {
    // The lock is held for this block only. The calls below can enter TestHost, which takes the
    // same lock, and would hang if it were still held.
    std::lock_guard<std::mutex> hold(host_->lock);
    const std::u16string text = host_->status_texts.back();
    // An escape and the letter R stand between label and value. The 5 comes from the host's
    // counters, the document appears without its folder, and 7.0.1 is the host's engine text.
    for (const std::u16string part : {u"Проверено:\x1bR5", u"Документ:\x1bRplan.xlsx", u"\x1bR7.0.1"})
      EXPECT_NE(text.find(part), std::u16string::npos) << win::Utf8FromWide(part);
  }
  const DWORD off[2] = {0, 0};
  // Switching off gives state 2 and is not the same as unregistering, which gives 4.
  Call(MOD_ENABLE, off, 8, nullptr, nullptr, nullptr);
  EXPECT_EQ(State(), 2u);

  // The monitor is switched off but still registered, so the toggle must take the removing
  // direction from state 2 as well.
  ASSERT_EQ(Call(0x30001, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_FALSE(ClassesKey(clsid));
  EXPECT_FALSE(ClassesKey(u"Ogrd.OrvexOgrd"));
  EXPECT_FALSE(ClassesKey(u"Ogrd.OrvexOgrd.1"));
  EXPECT_FALSE(ClassesKey(std::u16string(u"TypeLib\\") + kServerTypeLibraryKey));
  // The category key goes too, not only the server's own keys.
  EXPECT_FALSE(ClassesKey(category));
  EXPECT_EQ(Setting(u"Enabled"), 0u);
  EXPECT_EQ(State(), 4u);
  EXPECT_EQ(Call(0x30002, nullptr, 0, nullptr, nullptr, nullptr), kStatusNotHandled);
}

TEST_F(OgrdModuleTest, OldWordAndBrowserVersionsLeaveTheMonitorUnsupported) {
  struct Case {
    const char16_t* word;  // null: no value
    const char16_t* browser;
    DWORD state;
  };
  // State 3 means unsupported, 4 supported but not registered. One new enough program is
  // sufficient: Word 9 with browser 4.72 gives 4, and so does Word 8 with browser 5.00. Two old or
  // missing ones give 3. The Excel entry shows that a high number does not count under another
  // program's name.
  const Case cases[] = {
      {u"Word.Application.8", u"4.72.3110.0", 3}, {u"Word.Application.9", u"4.72", 4},
      {u"Word.Application.8", u"5.00.2920.0", 4}, {nullptr, nullptr, 3},
      {u"Word.Application.11", nullptr, 4},       {u"Excel.Application.12", u"4.0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The cases share one registry, so the values of the case before are removed; otherwise a null
    // entry would still find them.
    DeleteRegistryTree(win::HKEY_CLASSES_ROOT, u"Word.Application");
    DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Internet Explorer");
    if (c.word) {
      Key key;
      ASSERT_EQ(RegOpenOrCreate(win::HKEY_CLASSES_ROOT, u"Word.Application\\CurVer", key.out(), win::KEY_ALL_ACCESS), 0);
      WriteRegistryString(key, u"", c.word);
    }
    if (c.browser) orvex::testing::WriteText(u"SOFTWARE\\Microsoft\\Internet Explorer", u"Version", c.browser);
    // The module stays loaded through the loop, so each MOD_START has to look at the versions
    // afresh.
    Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(State(), c.state);
  }
}

TEST_F(OgrdModuleTest, InstallAndUninstallRegisterTheServerAndTheModule) {
  const std::string install = win::Utf8FromWide(install_);
  // The plug-in's ID is the letters of OGRD as hex bytes: 4F, 47, 52, 44. The install and log
  // paths point into the test's own root.
  const std::string text = "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"4F475244\"><DATA><NODE NAME=\"Config000\" "
                           "TYPE=\"SUBNODE\"><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\"></NODE></NODE></DATA></PLUGIN>"
                           "</SETTINGS></SETUPINFO><PACKAGE><SETUP INSTALLPATH=\"" +
                           install + "\" LOGPATH=\"" + install + "setup.log\" /></PACKAGE></ORVEX_SETUP>";
  ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  // Each action is given the same file, and the gathering step writes its finding back into it,
  // which is why the file is read again afterwards.
  auto run = [&](DWORD action) { return exe_proc_(action, win::LinuxToWindowsPath(Path("setup.xml")).c_str()); };
  EXPECT_EQ(run(SETUP_GATHER), 0u);
  EXPECT_NE(ReadFileBytes(Path("setup.xml")).find("Able to Install"), std::string::npos);
  EXPECT_EQ(run(SETUP_INSTALL), 0u);
  EXPECT_EQ(ClassesText(u"Ogrd.OrvexOgrd.1\\CLSID"), kServerClassKey);
  EXPECT_TRUE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OGRD"));
  EXPECT_EQ(run(SETUP_UNINSTALL), 0u);
  // Uninstalling has to undo both halves of the installation: the COM server's classes here and
  // the module's own key below.
  EXPECT_EQ(ClassesText(u"Ogrd.OrvexOgrd.1\\CLSID"), u"<none>");
  EXPECT_FALSE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OGRD"));
  // An action number the procedure does not know gets an error code, not a silent 0.
  EXPECT_EQ(run(9), 110u);
}

}  // namespace
}  // namespace orvex::ogrd
