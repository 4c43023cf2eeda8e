// The store monitor end to end: the real orvexsvc with svc_sgrd, the mail
// server orvex_mailstore on a Maildir in the test's root and its scan
// library sgrd.so scanning with the installed engine, messages dropped
// into the server's incoming folder.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/kernel_link.h"
#include "common/module_object.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/sgrd/sgrd_exchange.h"
#include "tests/support/byte_words.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/mail_text.h"
#include "tests/support/record_log_reader.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::Words;
using orvex::testing::WriteFileBytes;

// The id that ties the test to the module: SetUp registers under it, the requests sent through the
// peer name it, StatusText looks for its slot and the threat log's records are compared with it.
constexpr DWORD kSgrdId = ModuleId("SGRD");
// The first letter, X, has the code 0x58, which NestedMessage relies on when it writes that letter
// as "=58".
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::u16string kSettingsKey =
    u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\SGRD\\Settings\\Config000\\Settings";

// The handler that Connect asks for. It answers 0 to whatever arrives, as the tests work through
// requests, files and the shared area.
DWORD NoMessages(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) { return 0; }

// The attachment's name decides the form: without one the result is a single text part and
// `attachment` is ignored, with one it is a multipart of the body and the base64 data. Lines end
// in CRLF, so a message that passes unchanged can be compared byte for byte.
std::string Message(const std::string& subject, const std::string& body, const std::string& attachment_name = "",
                    const std::string& attachment = "") {
  std::string m = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n";
  if (attachment_name.empty()) return m + "Content-Type: text/plain\r\n\r\n" + body + "\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n" + body +
       "\r\n--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"" + attachment_name + "\"\r\n\r\n" +
       orvex::testing::Base64Lines(attachment) + "\r\n--b1--\r\n";
  return m;
}

// Multiparts inside a multipart, the infected part quoted-printable ("=58"
// is its first letter).
std::string NestedMessage() {
  // "=58" followed by the test string from its second character decodes to the whole string, while
  // the raw mail does not contain it in one piece. A finding therefore shows that the part was
  // reached two multiparts down and decoded first.
  return "From: a@example.org\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
         "--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
         "--inner\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--inner--\r\n"
         "--outer\r\nContent-Type: multipart/mixed; boundary=\"deep\"\r\n\r\n"
         "--deep\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "Content-Disposition: attachment; filename=\"deep.com\"\r\n\r\n=58" +
         kEicar.substr(1) + "\r\n--deep--\r\n--outer--\r\n";
}

// Each test runs in its own root, laid out like an installation. SetUp prepares files and registry
// without starting the service, so a test can still change settings before it calls StartAll. From
// then on a test drops mail, waits for the server's line in store.txt and looks at the files that
// result, while peer_ carries requests to the module and gives access to the shared status.
// TearDown stops whatever StartAll got running.
class MailStoreTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The installation: build/bin's files in the root, InstallDir naming it.
    for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      // The log and the registry files stay out: through a link, what this test writes would end
      // up in the build directory, and old contents from there would show up here.
      if (!entry.is_regular_file() || name == "orvex.log" || name.rfind("registry.db", 0) == 0) continue;
      fs::create_symlink(entry.path(), Path(name));
    }
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    ASSERT_TRUE(RegisterModule(kSgrdId, u"SGRD", (win::LinuxToWindowsPath(root()) + u"\\svc_sgrd.dll").c_str(),
                               nullptr, nullptr, 0, 0));
    // Registration is a run of its own that has to end with exit code 0 before StartAll starts the
    // same program as a server.
    ASSERT_EQ(orvex::testing::RunProgram(Path("orvex_mailstore"), {"--register"}, Path("register.txt"),
                                         Path("register.txt")),
              0);
    // Bodies are scanned too.
    orvex::testing::WriteDword(kSettingsKey, u"Plain Text Message Scanning", 1);
  }
  void TearDown() override {
    peer_.Close();
    // SIGTERM ends both cleanly (the server first: it unloads the library).
    for (pid_t* pid : {&store_, &service_})
      if (*pid > 0) {
        // A pid is still -1 when StartAll did not get that far, and kill with -1 would signal
        // every process this user may signal.
        kill(*pid, SIGTERM);
        EXPECT_EQ(orvex::testing::WaitChild(*pid), 0) << Output();
      }
    RootedTest::TearDown();
  }

  // Reads the whole file again every 10 ms, up to tenths * 10 times: the default of 300 gives 3000
  // rounds, about 30 seconds. Text that was there before the call matches too, so callers wait for
  // something the file cannot hold yet.
  bool WaitForText(const std::string& file, const std::string& text, int tenths = 300) {
    for (int i = 0; i < tenths * 10; ++i) {
      if (ReadFileBytes(Path(file)).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The order matters: the service has to be ready before the peer connects, and the library
  // registered before the server starts. A failed ASSERT leaves just this method, which is why the
  // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void StartAll() {
    service_ = orvex::testing::StartProgram(Path("orvexsvc"), {}, Path("service.txt"), Path("journal.txt"));
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(WaitForText("service.txt", "ready\n")) << ReadFileBytes(Path("journal.txt"));
    ASSERT_TRUE(peer_.Connect(&NoMessages));
    // The module registered the library before the server looks.
    for (int i = 0; i < 3000 && orvex::testing::ReadText(sgrd::kVirusScanKey, u"Library") == u"<none>"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    store_ = orvex::testing::StartProgram(Path("orvex_mailstore"), {"--store", Path("mailstore")}, Path("store.txt"),
                                          Path("store.txt"));
    ASSERT_GT(store_, 0);
    ASSERT_TRUE(WaitForText("store.txt", "library loaded")) << Output();
  }
  std::string Output() { return ReadFileBytes(Path("store.txt")) + "\n--- journal\n" + ReadFileBytes(Path("journal.txt")); }

  // Drops the message into the incoming folder and waits for the server's
  // line about it.
  void Drop(const std::string& name, const std::string& bytes) {
    // The file is written beside the incoming folder and then renamed into it. A rename within a
    // file system is one step, so the server sees either no file or the complete message. Waiting
    // for the result is up to the caller, through WaitForText.
    ASSERT_TRUE(WriteFileBytes(Path("mailstore/" + name + ".tmp"), bytes));
    fs::rename(Path("mailstore/" + name + ".tmp"), Path("mailstore/incoming/" + name));
  }
  // The delivered copy of a message, empty when there is none.
  std::string Delivered(const std::string& name, std::string* file_name = nullptr) {
    // With an error_code a folder that does not exist yet gives an empty loop instead of an
    // exception, and the method returns the empty string.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Path("mailstore/Maildir/new"), error)) {
      const std::string file = entry.path().filename().string();
      // Delivered files are named "<name>,V=<number>". Comparing up to and including ",V=" keeps a
      // message from matching another whose name merely starts the same way. Without a match
      // `file_name` keeps its old value.
      if (file.rfind(name + ",V=", 0) != 0) continue;
      if (file_name) *file_name = file;
      return ReadFileBytes(entry.path().string());
    }
    return "";
  }
  std::u16string StatusText() {
    DWORD count = 0;
    // The slot count is read first, then the slots are copied out one by one until the module's id
    // turns up. A module without a slot gives the empty text.
    TransportReadSharedDword(peer_.client(), offsetof(KernelSharedArea, slot_count), &count);
    for (DWORD i = 0; i < count; ++i) {
      ModuleSlot slot{};
      TransportReadShared(peer_.client(), ModuleSlotOffset(i), &slot, sizeof slot);
      if (slot.module_id == kSgrdId) return slot.status_text;
    }
    return u"";
  }

  orvex::testing::ControlCentrePeer peer_;
  // Child processes, -1 until StartAll has started them.
  pid_t service_ = -1, store_ = -1;
};

// The expected counts follow from the four messages. "clean" and "attached" have a body and an
// attachment each, "body" has one body, "nested" has two bodies and an attachment: 2 + 2 + 1 + 3 =
// 8 parts. Infected are eicar.com, the text of "body" and deep.com. The two attachments are
// replaced, whereas an infected body costs the whole message, so that one is not delivered.
TEST_F(MailStoreTest, DeliversCheckedMessagesAsTheFindingsSay) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  struct Case {
    const char* name;
    std::string message;
    const char* line;   // the server's journal line
    bool delivered;
    bool unchanged;
  } cases[] = {
      {"clean", Message("hello", "nothing here", "notes.txt", "plain notes"), "delivered clean\n", true, true},
      {"attached", Message("see attached", "a file", "eicar.com", kEicar), "delivered changed attached\n", true,
       false},
      {"body", Message("body", kEicar), "deleted body\n", false, false},
      {"nested", NestedMessage(), "delivered changed nested\n", true, false},
  };
  for (const Case& c : cases) {
    Drop(c.name, c.message);
    // Waiting for one message before dropping the next keeps the order of the journal fixed. The
    // line break at the end of c.line makes sure the line stops there.
    ASSERT_TRUE(WaitForText("store.txt", c.line)) << c.name << "\n" << Output();
    const std::string delivered = Delivered(c.name);
    EXPECT_EQ(!delivered.empty(), c.delivered) << c.name;
    if (c.delivered && c.unchanged) EXPECT_EQ(delivered, c.message) << c.name;
  }
  // The infected attachment became a text part with the finding's text;
  // the rest of the message stayed.
  const std::string attached = Delivered("attached");
  EXPECT_EQ(attached.find(orvex::testing::Base64Lines(kEicar)), std::string::npos);
  EXPECT_NE(attached.find("filename=\"eicar.com.txt\""), std::string::npos) << attached;
  EXPECT_NE(attached.find("EICAR-Test-File"), std::string::npos) << attached;
  EXPECT_NE(attached.find("a file"), std::string::npos);
  const std::string nested = Delivered("nested");
  EXPECT_EQ(nested.find("=58"), std::string::npos) << nested;
  EXPECT_NE(nested.find("filename=\"deep.com.txt\""), std::string::npos) << nested;
  EXPECT_NE(nested.find("<p>html</p>"), std::string::npos) << nested;

  // The threat log holds the findings, reported by the store monitor.
  const orvex::testing::ReadLog log = orvex::testing::ParseRecordLog(ReadFileBytes(Path("logs/virlog.dat")));
  ASSERT_TRUE(log.ok) << Output();
  ASSERT_GE(log.records.size(), 2u);
  EXPECT_EQ(log.records[0].module_id, kSgrdId);
  // The record's data is raw bytes of UTF-16 text, two to a character. It is copied rather than
  // cast, so its alignment does not matter, and the search runs past zero characters because the
  // string carries its own length.
  std::u16string texts(log.records[0].data.size() / 2, u'\0');
  std::memcpy(texts.data(), log.records[0].data.data(), texts.size() * 2);
  EXPECT_NE(texts.find(u"EICAR-Test-File"), std::u16string::npos);

  // The status text shows the counts: eight parts scanned (five bodies
  // and three attachments), three infected, two cleaned.
  std::u16string status;
  // The status may lag behind the journal, so it is polled for up to 3 seconds until the infected
  // count is 3. The other counts are then taken from that same copy of the text.
  for (int i = 0; i < 300; ++i) {
    status = StatusText();
    if (status.find(u"Заражено:\x1bR3") != std::u16string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(status.find(u"Просканировано:\x1bR8"), std::u16string::npos) << win::Utf8FromWide(status);
  EXPECT_NE(status.find(u"Заражено:\x1bR3"), std::u16string::npos) << win::Utf8FromWide(status);
  EXPECT_NE(status.find(u"Вылечено:\x1bR2"), std::u16string::npos) << win::Utf8FromWide(status);
  EXPECT_NE(status.find(u"MS Exchange Server:\x1bR2003 SP2"), std::u16string::npos) << win::Utf8FromWide(status);
}

// The setting is written before StartAll, so the service starts with transport scanning on; the
// second half switches it off while everything runs.
TEST_F(MailStoreTest, QueuedMessagesAreCheckedOnlyWithTransportScanning) {
  orvex::testing::WriteDword(kSettingsKey, u"Transport Message Scanning", 1);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string message = Message("out", "a file", "eicar.com", kEicar);
  ASSERT_TRUE(WriteFileBytes(Path("mailstore/outgoing/queued"), message));
  ASSERT_TRUE(WaitForText("store.txt", "sent queued\n")) << Output();
  const std::string sent = ReadFileBytes(Path("mailstore/sent/queued"));
  EXPECT_NE(sent.find("filename=\"eicar.com.txt\""), std::string::npos) << sent;

  // Off again: the settings change renews the registration, and the
  // library is loaded anew.
  orvex::testing::WriteDword(kSettingsKey, u"Transport Message Scanning", 0);
  EXPECT_EQ(peer_.Request(kSgrdId, MOD_SETTINGS_CHANGED, "").header.status, 0u);
  // Searching for both lines as one string demands a load directly after an unload. The "library
  // loaded" from StartAll alone would not satisfy it.
  ASSERT_TRUE(WaitForText("store.txt", "library unloaded\nlibrary loaded\n")) << Output();
  ASSERT_TRUE(WriteFileBytes(Path("mailstore/outgoing/plain"), message));
  ASSERT_TRUE(WaitForText("store.txt", "sent plain unchecked\n")) << Output();
  // The same infected message now goes out byte for byte as it was queued.
  EXPECT_EQ(ReadFileBytes(Path("mailstore/sent/plain")), message);
}

TEST_F(MailStoreTest, DisabledTheLibraryIsUnloadedAndMessagesGoUnchecked) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  // Two zero words switch the module off, which the Enabled value read at the end confirms.
  const auto reply = peer_.Request(kSgrdId, MOD_ENABLE, Words({0, 0}));
  EXPECT_EQ(reply.header.status, 0u);
  ASSERT_TRUE(WaitForText("store.txt", "library unloaded")) << Output();
  const std::string message = Message("see attached", "a file", "eicar.com", kEicar);
  Drop("unchecked", message);
  // The first "unchecked" is the message's name, the second the server's remark, as in "sent plain
  // unchecked".
  ASSERT_TRUE(WaitForText("store.txt", "delivered unchecked unchecked\n")) << Output();
  EXPECT_EQ(Delivered("unchecked"), message);
  Key settings;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSettingsKey.c_str(), 0, win::KEY_READ, settings.out()), 0);
  // Starts at 1, so the 0 expected below has to come from the registry.
  DWORD enabled = 1;
  EXPECT_EQ(ReadRegistryDword(settings, u"Enabled", &enabled), 1);
  EXPECT_EQ(enabled, 0u);
}

// The first marker of the bench database (orvex-bench.000), which the
// installed database does not know: the table's generator makes it from
// a fixed seed.
std::string BenchMarker() {
  // The standard fixes the sequence of std::mt19937 for a given seed, so the bytes come out the
  // same with any library. Taking 16 numbers in order and keeping the low 8 bits of each is part
  // of the match. The bytes can be arbitrary, hence they travel in a base64 attachment.
  std::mt19937 random(20250101);
  std::string marker(16, '\0');
  for (char& c : marker) c = static_cast<char>(random() & 0xFF);
  return marker;
}

// "marked" and "plain" both pass the installed database first. After the exchange both have to be
// scanned again, but just "marked" holds something the new database knows, so one is reported as
// changed and the other is not.
TEST_F(MailStoreTest, ANewDatabaseHasStoredMessagesCheckedAgain) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::string marked = Message("one", "first text", "data.bin", "head " + BenchMarker() + " tail");
  Drop("marked", marked);
  Drop("plain", Message("two", "second text"));
  ASSERT_TRUE(WaitForText("store.txt", "delivered marked\n")) << Output();
  ASSERT_TRUE(WaitForText("store.txt", "delivered plain\n")) << Output();
  std::string before;
  ASSERT_EQ(Delivered("marked", &before), marked);
  // The number after ",V=" (three characters, hence the + 3) tells which database version the
  // stored copy was checked with.
  const DWORD version = std::stoul(before.substr(before.find(",V=") + 3));
  ASSERT_GT(version, 0u);

  // The new database takes the installed one's place, and the module is
  // told of it.
  fs::create_symlink(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex-bench.000", Path("orvex.000.new"));
  // The rename replaces the link in the test's root in one step, so orvex.000 is there at any
  // moment and the build's file it pointed to is untouched.
  fs::rename(Path("orvex.000.new"), Path("orvex.000"));
  // The number in the file name is a hundred times the version sent to the module. A copy stored
  // as V=700, for example, gives 700 / 100 + 1 = 8 here, and the rescanned file is then expected
  // as V=800.
  const DWORD next = version / 100 + 1;
  const auto reply = peer_.Request(kSgrdId, MOD_REFRESH, Words({next}));
  EXPECT_EQ(reply.header.status, 0u);
  // The rescan lines give the file's old name, so the version from before the exchange is part of
  // the text.
  ASSERT_TRUE(WaitForText("store.txt", "rescanned changed marked,V=" + std::to_string(version))) << Output();
  ASSERT_TRUE(WaitForText("store.txt", "rescanned plain,V=" + std::to_string(version))) << Output();
  std::string after;
  // The new name may appear a little after the journal line, so it is polled for up to 3 seconds.
  for (int i = 0; i < 300; ++i) {
    Delivered("marked", &after);
    if (after != before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after, "marked,V=" + std::to_string(next * 100));
  const std::string rescanned = Delivered("marked");
  EXPECT_EQ(rescanned.find(BenchMarker()), std::string::npos);
  EXPECT_NE(rescanned.find("Orvex-Bench.0000"), std::string::npos) << rescanned;
  EXPECT_NE(rescanned.find("filename=\"data.bin.txt\""), std::string::npos) << rescanned;
}

}  // namespace
}  // namespace orvex
