// The office-document monitor end to end: the real orvexsvc with svc_ogrd,
// the office application orvex_office creating the monitor's COM server
// Ogrd.so, which has the kernel service scan each document with the
// installed engine before it opens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/codecs.h"
#include "common/kernel_link.h"
#include "common/module_object.h"
#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/setup_doc.h"
#include "tests/support/byte_words.h"
#include "tests/support/child_process.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::Words;
using orvex::testing::WriteFileBytes;

// Runs the office program against a live kernel service in a scratch root and judges the outcome
// by its exit code and printed text. SetUp links the built files, registers the OGRD module, runs
// the office program's own registration, then starts the service and connects a peer to it; only
// after that are the sample documents written. A test switches the monitor with a module request
// through the peer and then opens documents: exit code 0 means the document opened, 3 that it was
// refused. The tests share no state, since each gets its own root, service and registry.
constexpr DWORD kOgrdId = ModuleId("OGRD");
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::u16string kSettingsKey =
    u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\OGRD\\Settings\\Config000\\Settings";

DWORD NoMessages(DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD) { return 0; }

// Copies the bytes in host order. ZIP fields are little-endian, so the package is laid out
// correctly on a little-endian machine.
void Put16(std::string* out, std::uint16_t v) { out->append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string* out, std::uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

// A package of stored entries, as an OOXML document is laid out.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string file, directory;
  for (const auto& [name, data] : entries) {
    const std::uint32_t crc = Crc32Update(data.data(), data.size(), 0);
    // The entry's offset has to be read before its header is appended, because the directory
    // record points at the header. In macro.docm the first entry takes 30 header bytes, 17 of name
    // and 13 of data, so the second one starts at 60.
    const std::uint32_t at = static_cast<std::uint32_t>(file.size());
    Put32(&file, 0x04034B50);
    Put16(&file, 10), Put16(&file, 0), Put16(&file, 0), Put16(&file, 0), Put16(&file, 0);
    // The size goes in twice, as packed and unpacked length; they are equal because the entries
    // are stored uncompressed.
    Put32(&file, crc), Put32(&file, static_cast<std::uint32_t>(data.size())),
        Put32(&file, static_cast<std::uint32_t>(data.size()));
    Put16(&file, static_cast<std::uint16_t>(name.size())), Put16(&file, 0);
    file += name + data;
    Put32(&directory, 0x02014B50);
    Put16(&directory, 20), Put16(&directory, 10), Put16(&directory, 0), Put16(&directory, 0), Put16(&directory, 0),
        Put16(&directory, 0);
    Put32(&directory, crc), Put32(&directory, static_cast<std::uint32_t>(data.size())),
        Put32(&directory, static_cast<std::uint32_t>(data.size()));
    Put16(&directory, static_cast<std::uint16_t>(name.size())), Put16(&directory, 0), Put16(&directory, 0),
        Put16(&directory, 0), Put16(&directory, 0);
    Put32(&directory, 0), Put32(&directory, at);
    directory += name;
  }
  // The end record needs the directory's own offset, so it is taken after the last entry and
  // before the directory is appended.
  const std::uint32_t directory_at = static_cast<std::uint32_t>(file.size());
  file += directory;
  Put32(&file, 0x06054B50);
  Put16(&file, 0), Put16(&file, 0), Put16(&file, static_cast<std::uint16_t>(entries.size())),
      Put16(&file, static_cast<std::uint16_t>(entries.size()));
  Put32(&file, static_cast<std::uint32_t>(directory.size())), Put32(&file, directory_at), Put16(&file, 0);
  return file;
}

class OfficeTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    for (const auto& entry : fs::directory_iterator(ORVEX_BIN_DIR)) {
      const std::string name = entry.path().filename().string();
      // The build folder's log and registry files stay out, so the root starts with its own empty
      // state and a test cannot write into the build's.
      if (!entry.is_regular_file() || name == "orvex.log" || name.rfind("registry.db", 0) == 0) continue;
      fs::create_symlink(entry.path(), Path(name));
    }
    orvex::testing::WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(root()) + u"\\").c_str());
    ASSERT_TRUE(RegisterModule(kOgrdId, u"OGRD", (win::LinuxToWindowsPath(root()) + u"\\svc_ogrd.dll").c_str(),
                               nullptr, nullptr, 0, 0));
    ASSERT_EQ(Office({"--register"}), 0);
    ASSERT_TRUE(service_.Start(Path("orvexsvc"), Path("service.txt"), Path("journal.txt")))
        << ReadFileBytes(Path("journal.txt"));
    ASSERT_TRUE(peer_.Connect(&NoMessages));
    ASSERT_TRUE(WriteFileBytes(Path("clean.docx"), Package({{"word/document.xml", "<w:document>hello</w:document>"}})));
    ASSERT_TRUE(WriteFileBytes(Path("eicar.doc"), kEicar));
    ASSERT_TRUE(WriteFileBytes(Path("macro.docm"), Package({{"word/document.xml", "<w:document/>"},
                                                            {"word/vbaProject.bin", "Attribute VB_Name"}})));
  }
  void TearDown() override {
    // The peer's link is closed before the service is told to stop, and a service that does not
    // end with code 0 fails the test with its journal.
    peer_.Close();
    EXPECT_EQ(service_.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
    RootedTest::TearDown();
  }
  int Office(const std::vector<std::string>& args) {
    // Both output arguments name office.txt, the file Said reads back.
    return orvex::testing::RunProgram(Path("orvex_office"), args, Path("office.txt"), Path("office.txt"));
  }
  int Open(const std::string& document) { return Office({"open", Path(document)}); }
  // One request flips the state: the first call in a fresh root turns the monitor on, the next
  // turns it off.
  DWORD Toggle() { return peer_.Request(kOgrdId, 0x30001, "").header.status; }
  std::string Said() { return ReadFileBytes(Path("office.txt")); }

  orvex::testing::KernelServiceProcess service_;
  orvex::testing::ControlCentrePeer peer_;
};

TEST_F(OfficeTest, InfectedDocumentsAreRefusedAndCleanOnesOpen) {
  // The monitor is off in a fresh root, so without this the infected document would open.
  ASSERT_EQ(Toggle(), 0u);
  EXPECT_EQ(Open("clean.docx"), 0) << Said();
  EXPECT_NE(Said().find("answered clean"), std::string::npos) << Said();
  EXPECT_EQ(Open("eicar.doc"), 3) << Said();
  EXPECT_NE(Said().find("answered infected"), std::string::npos) << Said();
  // A document with macros is asked about as such, and opens when clean.
  EXPECT_EQ(Open("macro.docm"), 0) << Said();
  // Disabled: every document opens unchecked.
  orvex::testing::WriteDword(kSettingsKey, u"Enabled", 0);
  // The setting is changed while the service runs, and the next open must already follow it.
  EXPECT_EQ(Open("eicar.doc"), 0) << Said();
  orvex::testing::WriteDword(kSettingsKey, u"Enabled", 1);
  EXPECT_EQ(Open("eicar.doc"), 3) << Said();
}

TEST_F(OfficeTest, TheToggleRegistersThenUnregistersTheServer) {
  // Before the toggle there is no server to ask, so even the infected document opens; the printed
  // text tells this apart from a clean answer.
  EXPECT_EQ(Open("eicar.doc"), 0) << Said();
  EXPECT_NE(Said().find("no anti-virus component"), std::string::npos) << Said();
  ASSERT_EQ(Toggle(), 0u);
  EXPECT_EQ(Open("eicar.doc"), 3) << Said();
  ASSERT_EQ(Toggle(), 0u);
  EXPECT_EQ(Open("eicar.doc"), 0) << Said();
  EXPECT_NE(Said().find("no anti-virus component"), std::string::npos) << Said();
}

}  // namespace
}  // namespace orvex
