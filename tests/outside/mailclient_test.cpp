// The e-mail client monitor end to end: the real orvexsvc with svc_mgrd, the
// mail client orvex_mailclient loading the monitor's extension Mgrd.so
// (registered by module code 0x30001), which has the kernel service scan
// each message's attachments with the installed engine.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/top_windows.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/mgrd/mgrd_extension.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

constexpr DWORD kMgrdId = ModuleId("MGRD");
// The EICAR test string, which scanners report by convention. The doubled backslash is a C++
// escape and stands for one character; a changed character would stop the engine from finding it.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Tests write DWORD values under this key between runs of the client. Each run is a new process,
// so a value is in place before that run starts.
const std::u16string kSettingsKey =
    u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD\\Settings\\Config000\\Settings";
// The space after the colon belongs to the constant: its length is used to cut the bare stamp
// value out of a header line.
const std::string kStampField = "X-Orvex-Mgrd-Stamp: ";

// Connecting the peer takes a message handler. These tests only send requests, so this one ignores
// its arguments and answers 0.
DWORD NoMessages(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) { return 0; }

// A single text part with no attachment. The stamp test compares the stored message with this text
// byte for byte, so the CRLF line ends matter.
std::string CleanMessage() {
  return "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: Lunch\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain\r\n\r\nAt noon?\r\n";
}

// extra_header goes between Subject and MIME-Version and must bring its own CRLF, otherwise it
// would run into the next header. The attachment has no transfer encoding, so kEicar stands in the
// message as raw text and tests can search for it. They also look for the b1 delimiters.
std::string InfectedMessage(const std::string& extra_header = "") {
  return "From: ann@example.org\r\nTo: bob@example.org\r\nSubject: Report\r\n" + extra_header +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
         "--b1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
         kEicar + "\r\n--b1--\r\n";
}

// Gives each test its own root with the programs linked in, a running service, a connected peer
// and two message files. Tests then call Toggle() to register the extension, run the client with
// Client(), and read the result through Stored() and Message().
class MailClientTest : public RootedTest {
 protected:
  // The registry values are written before the service starts, and the peer connects only once it
  // is running. A failed ASSERT here skips the test body, but TearDown() still runs.
  void SetUp() override {
    RootedTest::SetUp();
    // The client's extension cache lives in the user's data folder.
    setenv("XDG_DATA_HOME", Path("home/.local/share").c_str(), 1);
    // The programs are started from the test root, so the build directory's files are linked into
    // it. The log and every name that begins with "registry.db" are left out, so that a test
    // doesn't work on the build directory's own copies; rfind(..., 0) == 0 is a prefix test.
    for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name == "orvex.log" || name.rfind("registry.db", 0) == 0) continue;
      fs::create_symlink(entry.path(), Path(name));
    }
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    ASSERT_TRUE(RegisterModule(kMgrdId, u"MGRD", (win::LinuxToWindowsPath(root()) + u"\\svc_mgrd.dll").c_str(),
                               nullptr, nullptr, 0, 0));
    ASSERT_TRUE(service_.Start(Path("orvexsvc"), Path("service.txt"), Path("journal.txt")))
        << ReadFileBytes(Path("journal.txt"));
    ASSERT_TRUE(peer_.Connect(&NoMessages));
    ASSERT_TRUE(WriteFileBytes(Path("clean.eml"), CleanMessage()));
    ASSERT_TRUE(WriteFileBytes(Path("infected.eml"), InfectedMessage()));
  }
  // The peer closes before the service it talks to is stopped, and the service has to exit with 0.
  // The variable belongs to the whole test process and would otherwise carry over into later
  // tests.
  void TearDown() override {
    peer_.Close();
    EXPECT_EQ(service_.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
    unsetenv("XDG_DATA_HOME");
    RootedTest::TearDown();
  }
  // Sends the code with an empty body and returns the status from the reply, where 0 is success.
  // Tests that need the extension call it exactly once, before the client runs that depend on it.
  DWORD Toggle() { return peer_.Request(kMgrdId, 0x30001, "").header.status; }
  // Runs the client to its end on this test's store and returns its exit code. What it printed
  // goes to client.txt, from which Said() and Stored() read, so query them before the next run.
  int Client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--store", Path("store")};
    all.insert(all.end(), args.begin(), args.end());
    return orvex::testing::RunProgram(Path("orvex_mailclient"), all, Path("client.txt"), Path("client.txt"));
  }
  std::string Said() { return ReadFileBytes(Path("client.txt")); }
  // "stored <folder>/<name>" of the last run.
  std::string Stored() {
    // For "stored Inbox/held\n" the match is at 0 and the newline at 17, so 17 - 0 - 7 = 10
    // characters remain: "Inbox/held". The 7 is the length of "stored ". Without such a line the
    // result is empty.
    const std::string said = Said();
    const std::size_t at = said.rfind("stored ");
    if (at == std::string::npos) return {};
    return said.substr(at + 7, said.find('\n', at) - at - 7);
  }
  // The client prints folder and name only, while the file sits one level deeper: "Inbox/held" is
  // read from store/Inbox/cur/held.
  std::string Message(const std::string& stored) { return ReadFileBytes(Path("store/" + Folder(stored) + "/cur/" + Name(stored))); }
  // Splits at the last slash. Without a slash both this and Name() return the whole string, so an
  // empty Stored() gives an empty folder and a failed comparison, not an exception.
  static std::string Folder(const std::string& stored) { return stored.substr(0, stored.rfind('/')); }
  static std::string Name(const std::string& stored) { return stored.substr(stored.rfind('/') + 1); }

  // Members are destroyed in reverse order, so the peer goes before the service here too.
  orvex::testing::KernelServiceProcess service_;
  orvex::testing::ControlCentrePeer peer_;
};

TEST_F(MailClientTest, AnInfectedMessageDeliveredIsMarkedAndMovedToInfectedItems) {
  ASSERT_EQ(Toggle(), 0u);
  const std::u16string extensions = mgrd::kExtensionsKey;
  // The registration holds the Windows form of the path, built from the install directory that
  // SetUp() wrote.
  EXPECT_EQ(orvex::testing::ReadText(extensions, mgrd::kExtensionValue),
            mgrd::ExtensionRegistrationText(win::LinuxToWindowsPath(root()) + u"\\Mgrd.dll"));
  EXPECT_EQ(orvex::testing::ReadText(extensions, mgrd::kSetupExtensionValue), mgrd::kSetupExtensionText);
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  EXPECT_NE(Said().find("extension Orvex Mgrd loaded"), std::string::npos) << Said();
  const std::string stored = Stored();
  ASSERT_EQ(Folder(stored), "Infected Items") << Said();
  const std::string bytes = Message(stored);
  // The virus name between "[virus " and "] " is left open here; the original subject must follow
  // it.
  EXPECT_NE(bytes.find("Subject: [virus "), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("] Report\r\n"), std::string::npos) << bytes;
  // The notice is a part of its own before the closing delimiter.
  const std::size_t notice = bytes.rfind("--b1\r\nContent-Type: text/plain; charset=windows-1251");
  ASSERT_NE(notice, std::string::npos) << bytes;
  // The searched delimiter ends in CRLF, so it can't match the closing "--b1--" and the two
  // positions are distinct.
  EXPECT_LT(notice, bytes.rfind("--b1--")) << bytes;
  // The notice is declared as windows-1251, so the expected text is converted to those bytes
  // before the search.
  EXPECT_NE(bytes.find(win::AnsiFromWide(u"обнаружил в письме вирусы:<BR>\r\nEICAR-Test-File<BR>\r\n-----")),
            std::string::npos)
      << bytes;
  // The extension's event reached the service's log.
  EXPECT_NE(ReadFileBytes(Path("journal.txt")).find("Сканирование при получении письма."), std::string::npos)
      << ReadFileBytes(Path("journal.txt"));
  // An infected message gets no stamp, as a stamp would exempt it from scanning on reading.
  EXPECT_EQ(bytes.find(kStampField), std::string::npos) << bytes;
}

TEST_F(MailClientTest, ACleanMessageIsStampedAndNotCheckedAgainWhileTheStampHolds) {
  ASSERT_EQ(Toggle(), 0u);
  ASSERT_EQ(Client({"deliver", Path("clean.eml")}), 0) << Said();
  const std::string stored = Stored();
  ASSERT_EQ(Folder(stored), "Inbox") << Said();
  const std::string bytes = Message(stored);
  const std::size_t stamp = bytes.find(kStampField);
  // The stamp has to be the very first header, which lets the rest be compared as one piece below.
  ASSERT_EQ(stamp, 0u) << bytes;
  // Otherwise unchanged.
  const std::string stamp_line = bytes.substr(0, bytes.find("\r\n") + 2);
  EXPECT_EQ(bytes.substr(stamp_line.size()), CleanMessage());

  // A message that carries the current stamp is not scanned on reading,
  // even one with an infected attachment; a stale stamp is checked again.
  const std::string current = stamp_line.substr(kStampField.size(), stamp_line.size() - kStampField.size() - 2);
  const std::string inbox = Path("store/Inbox/cur/");
  // Both files are placed straight into the inbox, so no delivery scan touches them. The stamp was
  // taken from another message and here follows the subject, so neither the message it came from
  // nor its position matters.
  ASSERT_TRUE(WriteFileBytes(inbox + "held", InfectedMessage(kStampField + current + "\r\n")));
  ASSERT_TRUE(WriteFileBytes(inbox + "stale", InfectedMessage(kStampField + "1\r\n")));
  ASSERT_EQ(Client({"read", "held"}), 0) << Said();
  // Still in the inbox under the same name: the infected attachment was not acted on.
  EXPECT_EQ(Stored(), "Inbox/held") << Said();
  EXPECT_NE(Said().find("subject: Report\n"), std::string::npos) << Said();
  ASSERT_EQ(Client({"read", "stale"}), 0) << Said();
  EXPECT_EQ(Stored(), "Infected Items/stale") << Said();
  EXPECT_FALSE(fs::exists(inbox + "stale"));
}

// The settings carry over from step to step, so each block changes only what it needs. With
// neither setting written, an infected delivery goes to Infected Items.
TEST_F(MailClientTest, TheSwitchesAndTheMoveMethodDecide) {
  ASSERT_EQ(Toggle(), 0u);
  orvex::testing::WriteDword(kSettingsKey, u"Delivery Scan", 0);
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  EXPECT_EQ(Folder(Stored()), "Inbox") << Said();
  // With the delivery scan off the message is stored byte for byte, with no stamp, marked subject
  // or notice.
  EXPECT_EQ(Message(Stored()), InfectedMessage());
  // Scanning must be back on, or the move method would have nothing to act on.
  orvex::testing::WriteDword(kSettingsKey, u"Delivery Scan", 1);
  orvex::testing::WriteDword(kSettingsKey, u"Move Message Method", 1);
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  EXPECT_EQ(Folder(Stored()), "Deleted Items") << Said();
  orvex::testing::WriteDword(kSettingsKey, u"Move Message Method", 0);
  orvex::testing::WriteDword(kSettingsKey, u"Modify Delivery Subject", 0);
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  // Method 0 leaves the infected message where it was delivered.
  EXPECT_EQ(Folder(Stored()), "Inbox") << Said();
  EXPECT_NE(Message(Stored()).find("Subject: Report\r\n"), std::string::npos);
}

// Both attachments hold the same test string, so two findings of one virus already count as
// several and the subject shows the general phrase in place of a name.
TEST_F(MailClientTest, SeveralFindingsNameTheSubjectAsSuch) {
  ASSERT_EQ(Toggle(), 0u);
  const std::string second = "--b1\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Disposition: attachment; filename=\"again.com\"\r\n\r\n" + kEicar + "\r\n";
  std::string message = InfectedMessage();
  // The new part ends in CRLF, so the closing delimiter after it still starts a line.
  message.insert(message.rfind("--b1--"), second);
  ASSERT_TRUE(WriteFileBytes(Path("two.eml"), message));
  ASSERT_EQ(Client({"deliver", Path("two.eml")}), 0) << Said();
  const std::string bytes = Message(Stored());
  EXPECT_NE(bytes.find("Subject: [virus " + win::AnsiFromWide(u"Множественные проникновения") + "] Report"),
            std::string::npos)
      << bytes;
}

TEST_F(MailClientTest, TheMarkedSubjectKeepsItsEncodedWordsOnOneLine) {
  ASSERT_EQ(Toggle(), 0u);
  std::string message = InfectedMessage();
  message.replace(message.find("Subject: Report"), 15, "Subject: =?utf-8?Q?a=0D=0ABcc:_x@example.org?=");
  // Without its closing delimiter the notice still starts a line of its own.
  message.resize(message.rfind("\r\n--b1--"));
  ASSERT_TRUE(WriteFileBytes(Path("encoded.eml"), message));
  ASSERT_EQ(Client({"deliver", Path("encoded.eml")}), 0) << Said();
  const std::string bytes = Message(Stored());
  EXPECT_NE(bytes.find("] =?utf-8?Q?a=0D=0ABcc:_x@example.org?=\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\nBcc:"), std::string::npos) << bytes;
  // The message now ends right after the test string, so the CRLF before the notice's delimiter
  // has to be added by the marking.
  EXPECT_NE(bytes.find(kEicar + "\r\n--b1\r\nContent-Type: text/plain; charset=windows-1251"), std::string::npos)
      << bytes;
}

// These messages have no parts: the body itself is the test string, and its content type decides
// which switch applies.
TEST_F(MailClientTest, BodiesAreScannedByTheirSwitches) {
  ASSERT_EQ(Toggle(), 0u);
  const std::string plain = "From: ann@example.org\r\nSubject: Inline\r\nContent-Type: text/plain\r\n\r\n" + kEicar +
                            "\r\n";
  const std::string rtf = "From: ann@example.org\r\nSubject: Rich\r\nContent-Type: text/rtf\r\n\r\n" + kEicar + "\r\n";
  ASSERT_TRUE(WriteFileBytes(Path("plain.eml"), plain));
  ASSERT_TRUE(WriteFileBytes(Path("rtf.eml"), rtf));
  struct Case {
    const char* file;
    DWORD plain_text, rtf_text;
    const char* folder;
  };
  // Each type runs once with only the other type's switch on and once with only its own, so a
  // mixed-up switch would fail a row.
  const Case cases[] = {{"plain.eml", 0, 1, "Inbox"},          {"plain.eml", 1, 0, "Infected Items"},
                        {"rtf.eml", 1, 0, "Inbox"},            {"rtf.eml", 0, 1, "Infected Items"}};
  for (const Case& c : cases) {
    // Both switches are written on every pass, so nothing is left over from the row before.
    orvex::testing::WriteDword(kSettingsKey, u"Scan Plain Text", c.plain_text);
    orvex::testing::WriteDword(kSettingsKey, u"Scan RTF", c.rtf_text);
    ASSERT_EQ(Client({"deliver", Path(c.file)}), 0) << Said();
    EXPECT_EQ(Folder(Stored()), c.folder) << c.file << " " << c.plain_text << c.rtf_text << "\n" << Said();
  }
}

TEST_F(MailClientTest, AnInfectedMessageSentGetsTheSendPrefixAndNotice) {
  ASSERT_EQ(Toggle(), 0u);
  ASSERT_EQ(Client({"send", Path("infected.eml")}), 0) << Said();
  // A sent message stays in Sent even when infected; only its subject and content are marked.
  ASSERT_EQ(Folder(Stored()), "Sent") << Said();
  const std::string bytes = Message(Stored());
  EXPECT_NE(bytes.find("Subject: [virus "), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Content-Type: text/plain; charset=windows-1251"), std::string::npos) << bytes;
  ASSERT_EQ(Client({"send", Path("clean.eml")}), 0) << Said();
  EXPECT_EQ(Message(Stored()).find("Subject: [virus"), std::string::npos);
}

TEST_F(MailClientTest, WithoutTheRegistrationTheClientLoadsNoExtension) {
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  EXPECT_EQ(Folder(Stored()), "Inbox") << Said();
  // The client writes its cache even when it found no extension. That cache is what could keep the
  // extension out of the next run.
  EXPECT_TRUE(fs::exists(Path("home/.local/share/Microsoft/Outlook/extend.dat")));
  // Registered: the cache the client wrote was cleared, so it is read again.
  ASSERT_EQ(Toggle(), 0u);
  ASSERT_EQ(Client({"deliver", Path("infected.eml")}), 0) << Said();
  EXPECT_EQ(Folder(Stored()), "Infected Items") << Said();
}

TEST_F(MailClientTest, UninstallWhileTheClientRunsAsksForARestart) {
  ASSERT_EQ(Toggle(), 0u);
  const pid_t client = orvex::testing::StartProgram(Path("orvex_mailclient"), {"--store", Path("store"), "run"},
                                                    Path("run.txt"), Path("run.txt"));
  ASSERT_GT(client, 0);
  // Takes charge of the child before the first ASSERT that could leave the test while the client
  // is running.
  orvex::testing::ChildGuard guard(client);
  // Waits up to 500 × 10 ms, about 5 seconds, for the client's window. The loop also ends on
  // timeout, so the window is looked up once more below.
  for (int i = 0; i < 500 && !win::FindWindowW(mgrd::kMailClientWindowClass, nullptr); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(win::FindWindowW(mgrd::kMailClientWindowClass, nullptr)) << ReadFileBytes(Path("run.txt"));
  const orvex::testing::ProgramRun run =
      orvex::testing::RunProgramAndRead(Path("orvexsetup"), {"uninstall", Path("svc_mgrd.so")}, Path("setup.txt"),
                                        Path("setup.txt"));
  // 3010 is the Windows code for success with a restart required. The registration must be gone
  // even though the client is still running.
  EXPECT_NE(run.out.find("svc_mgrd.so: 3010"), std::string::npos) << run.out;
  EXPECT_FALSE(mgrd::IsClientExtensionRegistered());
}

}  // namespace
}  // namespace orvex
