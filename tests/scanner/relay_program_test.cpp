// The scanner program with the extension module and the sample-submission
// module of its program folder: what each adds to a real run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/scan_channel.h"
#include "common/transport.h"
#include "outside/engines/samples.h"
#include "outside/samples/relay_protocol.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/scanner/peer_record.h"
#include "tests/support/child_process.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Sha256Hex;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using RunResult = testing::ProgramRun;

// Marker text inside harmless filler, so that a finding depends on the marker and not on the
// file's start or end.
const std::string kExtensionSample = std::string("lead ") + ORVEX_MARK_EXTENSION + " trail";
const std::string kEicar = ORVEX_SAMPLE_EICAR;
const std::string kCleanable = std::string("head ") + ORVEX_MARK_CLEANABLE + " tail";
// How long the peer waits for the sample service.
constexpr int kPeerWaitMs = 3000;

// ---- An 'ORXP' peer in place of the on-demand scan module: it answers
// the hello, records every message as {code, length, bytes} and forwards
// each sample request to the sample service of the root. ----

std::string g_record_path;

// Every message is recorded before it is answered, so a sample request that fails still leaves its
// trace. A result of 1 tells the sender that the relay failed.
DWORD PeerMessage(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  testing::AppendPeerRecord(g_record_path, code, data, length);
  if (code == SCAN_MSG_HELLO && capacity >= 4) {
    const std::uint32_t listening = 1;
    std::memcpy(reply, &listening, 4);
  }
  if (code == RELAY_REQUEST) {
    // The port is read anew for each request, because the peer starts before the service does. A
    // missing port file or an exchange that fails within the wait both end in 1.
    std::uint16_t port = 0;
    std::uint32_t got = 0;
    if (!samples::ReadServicePort(samples::SampleServicePortFile(), &port) ||
        !samples::ExchangeWithService(port, data, length, reply, capacity, &got, kPeerWaitMs)) {
      return 1;
    }
  }
  return 0;
}

// args: record file, ready file. Runs until it is killed or its parent goes.
ORVEX_TEST_CHILD(relaying_scan_module) {
  g_record_path = args.at(0);
  // The endpoint has to exist before the ready file is written, since the test starts the scanner
  // as soon as it sees that file. The exit codes 11 and 12 tell which of the two steps failed.
  TransportEndpoint* endpoint =
      TransportCreate(kScanModuleId, kScanClientId, 0, 0, PeerMessage, 1000, TRANSPORT_RECEIVER);
  if (!endpoint) return 11;
  if (!testing::WriteFileBytes(args.at(1), "ready")) return 12;
  // An orphaned process gets a new parent, so a changed parent id means the test program is gone.
  // Checking every 100 ms keeps a crashed test from leaving the peer behind.
  const pid_t parent = getppid();
  while (getppid() == parent) usleep(100000);
  TransportClose(endpoint);
  return 0;
}

// Messages are searched as raw bytes, so ASCII text is widened to two bytes a character, low byte
// first, to match the UTF-16 text in them.
std::string Utf16Bytes(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

class ModuleProgramTest : public testing::RootedTest {
 protected:
  // Registers the test's root as the install directory, in Windows path form, before any program
  // runs.
  void SetUp() override {
    RootedTest::SetUp();
    data_ = Path("data");
    fs::create_directories(data_);
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }

  // A program folder of its own with the main engine and the named test
  // modules (file in tests/engines -> name in the folder).
  void UseModules(const std::vector<std::pair<std::string, std::string>>& modules) {
    // The whole folder is removed first, so a module of the previous case cannot be loaded in the
    // next. From here on program_ is the copy, and the engines and modules lie beside it.
    const std::string bin = Path("bin");
    fs::remove_all(bin);
    program_ = testing::CopyProgramWithLibraries(ORVEX_PROGRAM, bin);
    for (const char* engine : {"orvex.000", "orvex.002"})
      fs::copy_file(fs::path(ORVEX_PROGRAM).parent_path() / engine, bin + "/" + engine);
    for (const auto& [file, name] : modules)
      fs::copy_file(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + file, bin + "/" + name);
  }

  // The report and both output streams go to files under the test's root; the streams are read
  // back into the result.
  RunResult Run(std::vector<std::string> args) {
    args.push_back("/report=" + Path("report.txt"));
    return testing::RunProgramAndRead(program_, args, Path("stdout.txt"), Path("stderr.txt"));
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::string data_;
  std::string program_ = ORVEX_PROGRAM;
};

// The main engine alone does not know this marker, so the exit code and the finding depend on the
// module. The damaged variant is installed under the real name, orvex.003, and has to behave as if
// no module were there.
TEST_F(ModuleProgramTest, TheExtensionMarkerIsFoundOnlyWithAWorkingExtensionModule) {
  ASSERT_TRUE(WriteFileBytes(data_ + "/marked.exe", kExtensionSample));
  ASSERT_TRUE(WriteFileBytes(data_ + "/plain.exe", std::string(5000, 'Z')));
  struct Case {
    const char* module;  // "" for none
    bool found;
  };
  const Case cases[] = {{"orvex.003", true}, {"", false}, {"orvex-extension-damaged.003", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    std::vector<std::pair<std::string, std::string>> modules;
    if (c.module[0] != 0) modules.push_back({c.module, "orvex.003"});
    UseModules(modules);
    const RunResult r = Run({"/noquestion", data_});
    EXPECT_EQ(r.exit_code, c.found ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(Has(r.out, "marked.exe - Orvex-Test.Extension"), c.found) << r.out;
    // A finding is printed as the file's name, a dash and the verdict, so this looks for any
    // verdict on the plain file.
    EXPECT_FALSE(Has(r.out, "plain.exe -")) << r.out;
    // A missing or damaged extension is silent.
    EXPECT_FALSE(Has(r.err, "003")) << r.err;
    // Detection must leave the file's bytes as they were.
    EXPECT_EQ(ReadFileBytes(data_ + "/marked.exe"), kExtensionSample);
  }
}

// The EICAR finding comes from the engines and not from this module, so all four runs end with
// exit code 1 whatever happens to orvex.006.
TEST_F(ModuleProgramTest, AMissingOrRefusedSampleModuleIsSilentAndTheRunTheSame) {
  ASSERT_TRUE(WriteFileBytes(data_ + "/eicar.com", kEicar));
  for (const char* module : {"", "orvex-relay-damaged.006", "orvex-relay-magic.006", "orvex-relay-refuses.006"}) {
    SCOPED_TRACE(module);
    std::vector<std::pair<std::string, std::string>> modules;
    if (module[0] != 0) modules.push_back({module, "orvex.006"});
    UseModules(modules);
    const RunResult r = Run({"/noquestion", data_});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "eicar.com - EICAR-Test-File")) << r.out;
    EXPECT_FALSE(Has(r.err, "006")) << r.err;
    EXPECT_FALSE(Has(r.out, "006")) << r.out;
  }
}

// The scanner with the sample-submission module, the peer and the sample
// service of the test's root.
class SubmissionProgramTest : public ModuleProgramTest {
 protected:
  // Two files that are detected and two that are not, so the tests can tell that only findings are
  // sent. The service is left to each test to start, but the peer must be ready before any scan.
  void SetUp() override {
    ModuleProgramTest::SetUp();
    UseModules({{"orvex.006", "orvex.006"}});
    ASSERT_TRUE(WriteFileBytes(data_ + "/cure.exe", kCleanable));
    ASSERT_TRUE(WriteFileBytes(data_ + "/eicar.com", kEicar));
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.exe", std::string(3000, 'M')));
    ASSERT_TRUE(WriteFileBytes(data_ + "/clean.txt", "nothing here\n"));
    store_ = Path("samples");
    const std::string ready = Path("peer.ready");
    peer_ = testing::StartChild("relaying_scan_module", {Path("messages.bin"), ready});
    ASSERT_GT(peer_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }, 10000));
  }
  void TearDown() override {
    StopService();
    // The id stays -1 if SetUp ended early, and kill with -1 would signal every process the user
    // may signal. The peer has no orderly stop, so it is killed and then reaped.
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      testing::WaitChild(peer_);
    }
    ModuleProgramTest::TearDown();
  }

  void StartService() {
    const std::string port_file = samples::SampleServicePortFile();
    // A port file left from before would end the wait below at once, before the new service
    // listens.
    fs::remove(port_file);
    service_ = testing::StartProgram(fs::path(ORVEX_PROGRAM).parent_path() / "orvex_samplesvc",
                                     {port_file, store_}, Path("samplesvc.out"), Path("samplesvc.out"));
    ASSERT_GT(service_, 0);
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(port_file); }, 10000));
  }
  // The port file stays: the relays find nobody behind it.
  void StopService() {
    // Makes a second call harmless: a test may stop the service itself, and TearDown calls this
    // again.
    if (service_ <= 0) return;
    kill(service_, SIGTERM);
    // The service is expected to handle SIGTERM and exit with 0, not to die of the signal.
    EXPECT_EQ(testing::WaitChild(service_), 0);
    service_ = -1;
  }

  // The folders of the store, by name.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    if (fs::exists(store_))
      for (const auto& entry : fs::directory_iterator(store_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a sorted list. A
    // store that does not exist yet counts as empty.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Messages() const { return ReadFileBytes(Path("messages.bin")); }

  RunResult Scan() { return Run({"/scheduled", "/noquestion", data_}); }

  std::string store_;
  pid_t peer_ = -1;
  pid_t service_ = -1;
};

TEST_F(SubmissionProgramTest, DetectedObjectsAreStoredOnceUnderTheirKeys) {
  StartService();
  const RunResult first = Scan();
  const std::string eicar_key = Sha256Hex(kEicar), cure_key = Sha256Hex(kCleanable);
  std::vector<std::string> expected = {eicar_key, cure_key};
  std::sort(expected.begin(), expected.end());
  // An exact match also shows that neither clean file was stored.
  EXPECT_EQ(Stored(), expected) << first.out << first.err;
  EXPECT_EQ(ReadFileBytes(store_ + "/" + eicar_key + "/data"), kEicar);
  // The key and the stored data both belong to the file's original content, with the marker still
  // in it.
  EXPECT_EQ(ReadFileBytes(store_ + "/" + cure_key + "/data"), kCleanable);
  EXPECT_EQ(ReadFileBytes(store_ + "/" + cure_key + "/key"), cure_key);
  // The found objects' reports carry the key.
  const std::string messages = Messages();
  EXPECT_TRUE(Has(messages, Utf16Bytes("%CHKEY=" + eicar_key))) << first.out;
  EXPECT_TRUE(Has(messages, Utf16Bytes("%CHKEY=" + cure_key))) << first.out;

  // The service holds them already: nothing new is stored.
  const RunResult second = Scan();
  EXPECT_EQ(second.exit_code, first.exit_code) << second.out << second.err;
  // Keys come from the content, so scanning the same files again must not add a folder.
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(ReadFileBytes(store_ + "/" + eicar_key + "/data"), kEicar);
}

TEST_F(SubmissionProgramTest, WithoutTheServiceTheRunEndsAsItWouldWithNoKey) {
  StartService();
  // A first run with the service gives the exit code to compare with. Its store and messages are
  // then deleted, so whatever the checks below find comes from the second run.
  const RunResult served = Scan();
  fs::remove_all(store_);
  fs::remove(Path("messages.bin"));
  StopService();
  // The steady clock is not affected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const RunResult alone = Scan();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(alone.exit_code, served.exit_code) << alone.out << alone.err;
  // Searched without the leading percent sign, so the field is noticed in any position.
  EXPECT_FALSE(Has(Messages(), Utf16Bytes("CHKEY"))) << alone.out;
  EXPECT_TRUE(Stored().empty());
  // Each object waits at most the peer's wait; the run itself is the same.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// The service and the peer are both running, so an empty store can only come from the setting.
// Detection itself has to go on as usual.
TEST_F(SubmissionProgramTest, SampleEnableZeroSendsNothing) {
  StartService();
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\CurrentVersion\\Kernel", &key,
                            win::KEY_ALL_ACCESS),
            0);
  // Written before the scan starts, so the program finds the value already in place.
  WriteRegistryDword(key, u"SampleEnable", 0);
  win::RegCloseKey(key);
  const RunResult r = Scan();
  EXPECT_TRUE(Has(r.out, "EICAR-Test-File")) << r.out << r.err;
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(Has(Messages(), Utf16Bytes("CHKEY")));
}

}  // namespace
}  // namespace orvex
