// The update run against a loopback update server: the version file as a
// RAR archive, a base package and a piece that compile into the installed
// engine file, what the run records, and the failures that must leave the
// installed engine as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/kernel_link.h"
#include "common/profiles.h"
#include "common/settings_table.h"
#include "plugins/framework/setup_doc.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/signed_files.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "plugins/fetch/module_writer.h"
#include "plugins/fetch/update_install.h"
#include "plugins/fetch/update_packages.h"
#include "plugins/fetch/update_run.h"
#include "plugins/fetch/update_setup.h"
#include "scanner/engine/module_file.h"
#include "tests/plugins/update_host.h"
#include "outside/engines/samples.h"
#include "tests/support/child_process.h"
#include "tests/support/http_peer.h"
#include "tests/support/install_dir.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/plugins/update_package_files.h"
#include "tests/support/pgp_signer.h"
#include "tests/support/rar_writer.h"
#include "tests/support/test_root.h"
#include "tools/patch_maker.h"

namespace orvex::fetch {
namespace {

using orvex::testing::HttpPeer;
using orvex::testing::PeerFile;
using orvex::testing::ReadFileBytes;
using orvex::testing::TheUpdateHost;
using orvex::testing::WriteFileBytes;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFirstRun = 1800000000u;
constexpr DWORD kUpdateModuleIdForTest = 0x31647055;  // 'Upd1'

// A module file's header and unpacked chunks, read with the loader's steps.
struct ModuleParts {
  ModuleHeader header{};
  std::vector<ModuleChunkData> chunks;
};

ModuleParts ReadModuleParts(const std::string& linux_path) {
  ModuleParts parts;
  const win::HANDLE file = OpenFileRetrying(win::LinuxToWindowsPath(linux_path).c_str());
  EXPECT_NE(file, win::INVALID_HANDLE_VALUE) << linux_path;
  if (file == win::INVALID_HANDLE_VALUE) return parts;
  HostChunkMemory memory;
  ModuleFileHeader file_header;
  std::uint32_t position = 0;
  int result = ReadModuleFileHeader(file, &position, &file_header);
  if (result == 0) result = ReadModuleHeader(file, &position, file_header, &parts.header);
  while (result == 0) {
    ModuleChunkHeader chunk_header;
    result = ReadChunkHeader(file, &position, &chunk_header, file_header);
    if (result != 0 || chunk_header.tag == kChunkTagNULL) break;
    std::uint8_t* block = nullptr;
    result = ReadChunk(file, file_header, chunk_header, memory, &block);
    if (result != 0) break;
    ModuleChunkData chunk;
    chunk.tag = chunk_header.tag;
    chunk.bytes.assign(block, block + chunk_header.unpacked_size);
    memory.Release(block);
    parts.chunks.push_back(std::move(chunk));
  }
  win::CloseHandle(file);
  EXPECT_EQ(result, 0) << linux_path;
  return parts;
}

// The build's engines: the installed one (1001), the base an update offers
// (1002) and its next build (1003), whose table adds a detection.
std::string EnginePath(const char* name) { return std::string(ORVEX_TEST_ENGINES_DIR) + "/" + name; }

// A module file's bytes.
std::string ModuleBytes(const std::string& scratch, const ModuleHeader& header,
                        const std::vector<ModuleChunkData>& chunks) {
  const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(scratch).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                           win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  EXPECT_EQ(WriteModuleFile(0, header, chunks, 99, out), 0);
  win::CloseHandle(out);
  std::string bytes = ReadFileBytes(scratch);
  std::filesystem::remove(scratch);
  return bytes;
}

using orvex::testing::PackageContent;
using orvex::testing::Signed;

// What the server offers; each case changes a part.
struct Offer {
  std::string base_keys = "name=base0\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbase=0\r\nbuild=1002\r\n"
                          "buildregname=BaseBuild\r\nfilename=orvex.000\r\n";
  std::string piece_keys = "name=base1\r\ncategory=engine\r\ntype=base\r\nlevel=1\r\nbase=1002\r\nbuild=1003\r\n"
                           "buildregname=BaseBuild\r\nfilename=orvex.000\r\n";
  std::string base_package, piece_package;
  std::string piece_base_build = "1002";
  bool piece = true;
  bool damage_piece_module = false;  // the module inside a sound package
  PeerFile version, base_file, piece_file;
  std::function<void(std::string&)> edit_version_text;
};

class UpdateRunTest : public orvex::testing::UpdateModuleTest {
 protected:
  void SetUp() override {
    UpdateModuleTest::SetUp();
    if (std::string(ORVEX_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "the build has no private signing key";
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    std::filesystem::create_directories(Path("updfiles"));
    CopyString(Runner().install_dir, (win::LinuxToWindowsPath(root()) + u"\\").c_str(), 260);
    Runner().restart_pending = 0;
    Runner().last_update_attempt = -1;
    Owner().last_update = -1;
    SetRunClockForTesting(kFirstRun);
    installed_ = ReadFileBytes(ORVEX_INSTALLED_ENGINE);
    ASSERT_FALSE(installed_.empty());
    ASSERT_TRUE(WriteFileBytes(Path("orvex.000"), installed_));
    SetBuild(1001);
  }
  void TearDown() override {
    SetRunClockForTesting(0);
    UpdateModuleTest::TearDown();
  }

  void SetBuild(DWORD build) {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kInstalledComponentsKey, key.out(), win::KEY_READ | win::KEY_WRITE), 0);
    WriteRegistryDword(key.get(), u"BaseBuild", build);
  }
  DWORD Build() {
    RegistryKey key;
    DWORD value = 0;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kInstalledComponentsKey, 0, win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key.get(), u"BaseBuild", &value);
    return value;
  }
  DWORD ModuleValue(const WCHAR* name) {
    RegistryKey key;
    DWORD value = 0xFFFFFFFFu;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, orvex::testing::kUpdateModuleKey, 0, win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key.get(), name, &value);
    return value;
  }
  ModuleHeader InstalledHeader() {
    ModuleFileHeader file_header;
    ModuleHeader header{};
    EXPECT_EQ(ReadModuleHeadersOf(win::LinuxToWindowsPath(Path("orvex.000")).c_str(), &file_header, &header), 0);
    return header;
  }

  // svc_fetch registered for the service, the offer on the server and the
  // default profile's settings pointing at it; with `slow_base` the base
  // arrives a few bytes at a time, so a run can be caught during it.
  void ServeForTheService(HttpPeer& server, UpdaterSettings* settings, bool slow_base = false) {
    ASSERT_TRUE(RegisterModule(kUpdateModuleIdForTest, u"Update",
                               win::LinuxToWindowsPath(std::string(ORVEX_BIN_DIR) + "/svc_fetch.so").c_str(), nullptr,
                               nullptr, 1, 1));
    Offer offer;
    Build(&offer);
    if (slow_base) {
      offer.base_file.fault = orvex::testing::Fault::kSlowDrip;
      offer.base_file.drip_bytes = 16;
      offer.base_file.drip_ms = 50;
    }
    server.Serve("/upd/update.ver", offer.version);
    server.Serve("/upd/base0.oup", offer.base_file);
    server.Serve("/upd/base1.oup", offer.piece_file);
    *settings = DefaultUpdaterSettings();
    settings->UpdateType = 2;
    CopyString(settings->SelectedServer, win::WideFromUtf8("http://" + server.HostText() + "/upd/").c_str(), 256);
    RegistryKey key(ProfileOpen(u"Update", u"Default", 1, u"Settings", 1));
    ASSERT_TRUE(key);
    ASSERT_TRUE(SettingsSave(key.get(), settings, kUpdaterSettingsTable, kAllGroups));
  }

  // The run ends with the host's notice, which the journal keeps.
  void ExpectTheServicesRunInstalledTheNewEngine() {
    for (int i = 0; i < 200 && ReadFileBytes(Path("journal.txt")).find("update run ended") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string journal = ReadFileBytes(Path("journal.txt"));
    EXPECT_NE(journal.find("the update run ended (done-word 0x5)"), std::string::npos) << journal;
    EXPECT_EQ(static_cast<std::uint32_t>(InstalledHeader().build), 1003u);
    EXPECT_EQ(Build(), 1003u);
    EXPECT_NE(ModuleValue(u"LastUpdate"), 0xFFFFFFFFu);
    EXPECT_TRUE(TempFiles().empty());
  }

  // Fills the offer's packages and version file.
  void Build(Offer* offer) {
    const std::string base_module = ReadFileBytes(EnginePath("orvex-1002.000"));
    const ModuleParts base = ReadModuleParts(EnginePath("orvex-1002.000"));
    const ModuleParts next = ReadModuleParts(EnginePath("orvex-1003.000"));
    ASSERT_EQ(base.chunks.size(), next.chunks.size());
    // The piece: each chunk's patch from 1002 to 1003.
    std::vector<ModuleChunkData> piece;
    for (std::size_t i = 0; i < base.chunks.size(); ++i) {
      const Bytes& target = next.chunks[i].bytes;
      ASSERT_EQ(base.chunks[i].tag, next.chunks[i].tag);
      ModuleChunkData c;
      c.tag = base.chunks[i].tag;
      c.bytes = MakeChunkPatch(base.chunks[i].bytes, target, ChunkPatchMode::kPlain);
      c.patched_size = static_cast<std::uint32_t>(target.size());
      c.patched_crc = Crc32Update(target.data(), target.size(), 0);
      piece.push_back(std::move(c));
    }
    ModuleHeader piece_header = next.header;
    piece_header.flags |= kModuleFlagCompanion;
    piece_header.base_build = static_cast<std::uint32_t>(std::stoul(offer->piece_base_build));
    std::string piece_module = ModuleBytes(Path("scratch"), piece_header, piece);
    if (offer->damage_piece_module) piece_module[piece_module.size() - 3] ^= 0x40;
    if (offer->base_package.empty()) offer->base_package = Signed(PackageContent(offer->base_keys, base_module));
    if (offer->piece_package.empty()) offer->piece_package = Signed(PackageContent(offer->piece_keys, piece_module));
    std::string version = "[base0]\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbase=0\r\nbuild=1002\r\nbuildregname=BaseBuild\r\n"
                          "file=base0.oup\r\nsize=" + std::to_string(offer->base_package.size()) + "\r\n";
    if (offer->piece)
      version += "[base1]\r\ncategory=engine\r\ntype=base\r\nlevel=1\r\nbase=1002\r\nbuild=1003\r\nfile=base1.oup\r\n"
                 "size=" + std::to_string(offer->piece_package.size()) + "\r\n";
    if (offer->edit_version_text) offer->edit_version_text(version);
    if (offer->version.body.empty()) offer->version.body = orvex::testing::MakeRar({{{"update.ver", version}}});
    if (offer->base_file.body.empty()) offer->base_file.body = offer->base_package;
    if (offer->piece_file.body.empty()) offer->piece_file.body = offer->piece_package;
  }

  // `selected` null: the server's own URL.
  DWORD Run(HttpPeer& server, const Offer& offer, std::uint32_t automatic = 0, std::uint32_t update_type = 2,
            const WCHAR* selected = nullptr) {
    server.Serve("/upd/update.ver", offer.version);
    server.Serve("/upd/base0.oup", offer.base_file);
    server.Serve("/upd/base1.oup", offer.piece_file);
    UpdaterSettings settings = DefaultUpdaterSettings();
    settings.UpdateType = update_type;
    CopyString(settings.SelectedServer,
               selected ? selected : win::WideFromUtf8("http://" + server.HostText() + "/upd/").c_str(), 256);
    return RunUpdate(automatic, settings, 0, false);
  }

  bool MessageWith(const std::u16string& text) {
    for (const auto& m : TheUpdateHost().messages)
      if (m.text.find(text) != std::u16string::npos) return true;
    return false;
  }
  int MessagesWith(const std::u16string& text) {
    int n = 0;
    for (const auto& m : TheUpdateHost().messages)
      if (m.text.find(text) != std::u16string::npos) ++n;
    return n;
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    if (std::filesystem::exists(Path("temp")))
      for (const auto& e : std::filesystem::directory_iterator(Path("temp"))) names.push_back(e.path().filename());
    return names;
  }

  std::string installed_;
};

TEST_F(UpdateRunTest, ABaseAndItsPieceBecomeTheInstalledEngine) {
  HttpPeer server;
  Offer offer;
  Build(&offer);
  ASSERT_EQ(Run(server, offer), 0u);
  const ModuleHeader header = InstalledHeader();
  EXPECT_EQ(static_cast<std::uint32_t>(header.build), 1003u);
  EXPECT_STREQ(header.version_text, "ORVEX test engine 1.2");
  EXPECT_FALSE(header.flags & kModuleFlagCompanion);
  EXPECT_EQ(Build(), 1003u);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), kFirstRun);
  EXPECT_EQ(ModuleValue(u"LastUpdateAttempt"), kFirstRun);
  EXPECT_EQ(TheUpdateHost().done_words, std::vector<std::uint32_t>{0x5});
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("orvex.000.new")));
  EXPECT_TRUE(std::filesystem::exists(Path("updfiles/upd.ver")));
  EXPECT_TRUE(std::filesystem::exists(Path("updfiles/lastupd.ver")));

  // Nothing newer the second time: only the attempt moves.
  orvex::testing::ResetUpdateHost();
  SetRunClockForTesting(kFirstRun + 100);
  ASSERT_EQ(Run(server, offer), 0u);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), kFirstRun);
  EXPECT_EQ(ModuleValue(u"LastUpdateAttempt"), kFirstRun + 100);
  EXPECT_TRUE(MessageWith(u"Вы имеете самую новую версию Orvex"));
  EXPECT_EQ(TheUpdateHost().done_words, std::vector<std::uint32_t>{0});
  // An automatic run says nothing.
  orvex::testing::ResetUpdateHost();
  ASSERT_EQ(Run(server, offer, 1), 0u);
  EXPECT_FALSE(MessageWith(u"Вы имеете самую новую версию Orvex"));
}

TEST_F(UpdateRunTest, TheAutomaticChoiceFindsTheServingServerAndTakesItsHosts) {
  HttpPeer server;
  std::uint16_t closed_port;
  {
    HttpPeer closed;
    closed_port = closed.port();
  }
  const std::u16string serving = win::WideFromUtf8("http://" + server.HostText() + "/upd/");
  {
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::testing::kUpdateModuleKey, key.out(),
                              win::KEY_READ | win::KEY_WRITE), 0);
    // Whatever rand draws, the closed server fails and loses its weight.
    WriteRegistryDword(key.get(), u"DefaultServerCount", 2);
    WriteRegistryString(key.get(), u"DefaultServer0",
                        win::WideFromUtf8("http://127.0.0.1:" + std::to_string(closed_port) + "/upd/").c_str());
    WriteRegistryDword(key.get(), u"DefaultServerWeight0", 1000);
    WriteRegistryString(key.get(), u"DefaultServer1", serving.c_str());
    WriteRegistryDword(key.get(), u"DefaultServerWeight1", 1);
    WriteRegistryString(key.get(), u"FailSafeServer", u"http://127.0.0.1:1/never/");
  }
  Offer offer;
  offer.edit_version_text = [&](std::string& text) {
    text += "[HOSTS]\r\nOther=5@http://" + server.HostText() + "/upd/\r\n";
  };
  Build(&offer);
  ASSERT_EQ(Run(server, offer, 0, 2, u"AUTOSELECT"), 0u);
  // The packages came from the server that served the version file.
  EXPECT_EQ(static_cast<std::uint32_t>(InstalledHeader().build), 1003u);
  EXPECT_EQ(Build(), 1003u);
  EXPECT_EQ(TheUpdateHost().done_words, std::vector<std::uint32_t>{0x5});
  EXPECT_TRUE(TempFiles().empty());
  // Its HOSTS section is the new list.
  EXPECT_EQ(ModuleValue(u"DefaultServerCount"), 1u);
  EXPECT_EQ(ModuleValue(u"DefaultServerWeight0"), 5u);
  RegistryKey key;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, orvex::testing::kUpdateModuleKey, 0, win::KEY_READ, key.out()),
            0);
  WCHAR url[256] = {};
  ASSERT_TRUE(ReadRegistryString(key.get(), u"DefaultServer0", url, 256));
  EXPECT_EQ(std::u16string(url), serving);
}

TEST_F(UpdateRunTest, FailuresLeaveTheInstalledEngineAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Offer&)> change;
    DWORD result;
    std::deque<DWORD> answers;      // to the run's questions
    DWORD build_after = 1001;       // the recorded build
    const char16_t* message = nullptr;
  };
  const Case cases[] = {
      {"closed mid-body", [](Offer& o) { o.piece_file.fault = orvex::testing::Fault::kResetMidBody; }, kRunReceiveFailed},
      {"short body", [](Offer& o) { o.piece_file.fault = orvex::testing::Fault::kShortBody; }, kRunReceiveFailed},
      {"a flipped byte",
       [](Offer& o) {
         o.piece_file.body = o.piece_package;
         o.piece_file.body[o.piece_file.body.find("[update_data]") + 17 + 100] ^= 0x20;
       },
       kRunDamaged},
      {"oversized", [](Offer& o) { o.piece_file.body = o.piece_package + "extra"; }, kRunDamaged},
      {"another signer, answered no",
       [](Offer& o) { o.piece_file.body = Signed(PackageContent(o.piece_keys, "x"), false); }, kRunSignatureDeclined,
       {kAnswerNo}},
      {"a silent server", [](Offer& o) { o.version.fault = orvex::testing::Fault::kSilence; }, kRunReceiveFailed},
      {"a version file that is not one", [](Offer& o) { o.version.body = "Rar!\x1A\x07\x00garbage"; },
       kRunBadVersionFile},
      {"a piece naming another base: the base and no piece",
       [](Offer& o) {
         o.piece_base_build = "999";
         o.piece_keys = "name=base1\r\ncategory=engine\r\ntype=base\r\nlevel=1\r\nbase=999\r\nbuild=1003\r\n";
       },
       0, {}, 1002},
      {"a damaged companion: the last good build, recorded as such",
       [](Offer& o) { o.damage_piece_module = true; }, 0, {}, 1002, u"Загруженное обновление неправильно."},
      {"a header naming a path", [](Offer& o) {
         o.base_keys = "name=base0\r\ncategory=engine\r\ntype=base\r\nlevel=0\r\nbase=0\r\nbuild=1002\r\n"
                       "buildregname=BaseBuild\r\nfilename=..\\..\\x\r\n";
       },
       0, {}, 1001, u"Файл обновления поврежден"},
      {"a version file climbing out", [](Offer& o) {
         o.edit_version_text = [](std::string& v) {
           const std::size_t at = v.find("file=base1.oup");
           v.replace(at, 14, "file=../../../x.oup");
         };
       },
       kRunBadUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvex::testing::ResetUpdateHost();
    for (DWORD a : c.answers) TheUpdateHost().answers.push_back(a);
    ASSERT_TRUE(WriteFileBytes(Path("orvex.000"), installed_));
    SetBuild(1001);
    std::filesystem::remove_all(Path("updfiles"));
    std::filesystem::create_directories(Path("updfiles"));
    HttpPeer server;
    Offer offer;
    // Header keys and the version text first, served bodies after.
    Build(&offer);
    c.change(offer);
    if (offer.base_keys != Offer().base_keys || offer.piece_keys != Offer().piece_keys ||
        offer.piece_base_build != "1002" || offer.edit_version_text || offer.damage_piece_module) {
      offer.base_package.clear();
      offer.piece_package.clear();
      offer.version.body.clear();
      offer.base_file.body.clear();
      offer.piece_file.body.clear();
      Build(&offer);
    }
    EXPECT_EQ(Run(server, offer), c.result);
    EXPECT_EQ(Build(), c.build_after);
    if (c.build_after == 1001) EXPECT_TRUE(ReadFileBytes(Path("orvex.000")) == installed_);
    else EXPECT_EQ(static_cast<std::uint32_t>(InstalledHeader().build), c.build_after);
    if (c.message) EXPECT_TRUE(MessageWith(c.message));
    for (const std::string& left : TempFiles()) ADD_FAILURE() << "left in temp: " << left;
    EXPECT_FALSE(std::filesystem::exists(Path("orvex.000.new")));
    EXPECT_FALSE(std::filesystem::exists(Path("x.oup")));
    // Nothing partial is kept as a package.
    for (const auto& e : std::filesystem::directory_iterator(Path("updfiles")))
      if (e.path().extension() == ".oup") {
        EXPECT_EQ(ReadUpdatePackage(win::LinuxToWindowsPath(e.path().string()).c_str(), kNoPayloadTarget, nullptr, 0,
                                    true),
                  0)
            << e.path();
      }
  }
}

TEST_F(UpdateRunTest, AnUnknownUrlIsSaidOnceAndASilentFailureLeavesNoTrace) {
  UpdaterSettings settings = DefaultUpdaterSettings();
  CopyString(settings.SelectedServer, u"gopher://example/upd", 256);
  EXPECT_EQ(RunUpdate(0, settings, 0, false), kRunBadUrl);
  EXPECT_EQ(MessagesWith(u"Определен неправильный URL."), 1);
  EXPECT_EQ(ModuleValue(u"LastUpdateAttempt"), 0xFFFFFFFFu);
  EXPECT_TRUE(TheUpdateHost().done_words.empty());
  EXPECT_TRUE(ReadFileBytes(Path("orvex.000")) == installed_);
}

TEST_F(UpdateRunTest, ARestartOwedStopsEveryLaterRun) {
  Runner().restart_pending = 1;
  HttpPeer server;
  Offer offer;
  Build(&offer);
  EXPECT_EQ(Run(server, offer), 0u);
  EXPECT_TRUE(MessageWith(u"будет завершено после следующего перезапуска"));
  EXPECT_TRUE(server.Requests().empty());
  Runner().restart_pending = 0;
}

TEST_F(UpdateRunTest, TheThrottleOfAutomaticRuns) {
  const std::uint32_t now = kFirstRun;
  struct Case {
    const char* name;
    std::uint32_t prob, max_delay;
    std::int32_t last;
    std::uint32_t draw;
    bool stops;
  };
  const Case cases[] = {
      {"no probability", 0, now + 1000, -1, 5, false},
      {"delay passed", 48, now, -1, 5, false},
      {"E 1 goes ahead unless the draw is 0", 1, now + 1000, -1, 5, false},
      {"a draw of 0 always stops", 1, now + 1000, -1, 0, true},
      {"24 hours with 48: E 2, a low draw", 48, now + 1000, static_cast<std::int32_t>(now - 24 * 3600), 16383, false},
      {"24 hours with 48: E 2, a high draw", 48, now + 1000, static_cast<std::int32_t>(now - 24 * 3600), 16384, true},
      {"an attempt in the future counts no hours", 2, now + 1000, static_cast<std::int32_t>(now + 50), 16384, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrottleStops(c.prob, c.max_delay, now, c.last, [&] { return c.draw; }), c.stops);
  }
}

TEST_F(UpdateRunTest, AConfigurationFileIsStampedOnlyOnceTheHostTookIt) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    orvex::testing::ResetUpdateHost();
    TheUpdateHost().refuse_config_files = refuse;
    HttpPeer server;
    Offer offer;
    offer.piece = false;
    offer.edit_version_text = [](std::string& v) {
      v += "[config1]\r\ntype=config\r\nplatform=all\r\nid=26\r\nTimestamp=100\r\nfile=c1.xml\r\n";
    };
    Build(&offer);
    PeerFile config;
    config.body = "<config/>";
    server.Serve("/upd/c1.xml", config);
    ASSERT_EQ(Run(server, offer), 0u);
    ASSERT_EQ(TheUpdateHost().config_files.size(), 1u);
    RegistryKey stamps;
    DWORD stamp = 0;
    win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE,
                       (std::u16string(orvex::testing::kUpdateModuleKey) + u"\\CfgTimestamps").c_str(), 0,
                       win::KEY_READ, stamps.out());
    EXPECT_EQ(stamps && ReadRegistryDword(stamps.get(), u"1A", &stamp) && stamp == 100, !refuse);
    EXPECT_TRUE(TempFiles().empty());
    // Back to the old engine for the second round.
    ASSERT_TRUE(WriteFileBytes(Path("orvex.000"), installed_));
    SetBuild(1001);
  }
}

// ---- Questions -------------------------------------------------------------

VersionItem Item(std::uint32_t category, const char16_t* type, std::int32_t size, std::uint32_t build,
                 const char16_t* display) {
  VersionItem item{};
  item.flags = kItemReal | kItemChosen | kItemOlderInstalled;
  item.category = category;
  CopyString(item.type, type, 16);
  CopyString(item.version, u"2.4", 32);
  CopyString(item.display_name, display, 128);
  item.size = size;
  item.build = build;
  return item;
}

TEST_F(UpdateRunTest, AskUpdateChoiceByChoiceTypeAndAnswers) {
  const Items items = {Item(kCategoryEngine, u"engine", 1000, 5, u""),
                       Item(kCategoryComponent, u"gui", 300, (2004u << 8) | 7, u"Центр")};
  struct Case {
    std::uint32_t g, t;
    std::deque<DWORD> answers;
    DWORD accepted;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asks;
  };
  const Case cases[] = {
      {0x1, 0x1, {1}, 0x2, {{0x1, 1000}}},
      {0x1, 0x1, {0}, 0, {{0x1, 1000}}},
      {0x3, 0x1, {1}, 0xA, {{0x3, 1300}}},
      // The component question after the engine's; yes keeps both.
      {0x11, 0x5, {1, 1}, 0xA, {{0x1, 1000}, {0x2, 300}}},
      {0x11, 0x5, {1, 0}, 0x2, {{0x1, 1000}, {0x2, 300}}},
      // Engines without asking, components asked.
      {0x11, 0x6, {1}, 0xA, {{0x2, 300}}},
      // An accepted ask keeps the component bit the type grants.
      {0x11, 0x9, {1}, 0xA, {{0x1, 1000}}},
      {0x10, 0x4, {}, 0, {{0x2, 300}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.g << " " << c.t);
    orvex::testing::ResetUpdateHost();
    for (DWORD a : c.answers) TheUpdateHost().ask_answers.push_back(a);
    EXPECT_EQ(AskUpdateChoice(c.g, items, 0, c.t), c.accepted);
    EXPECT_EQ(TheUpdateHost().asks, c.asks);
  }
  EXPECT_EQ(ComponentListText(items), u"Центр версия: 2.004.7\n");
}

// ---- The set-up program's document ------------------------------------------

TEST_F(UpdateRunTest, TheSettingsDocumentByteForByte) {
  VersionItem component = Item(kCategoryComponent, u"gui", 1, 1, u"");
  component.flags |= kItemPresent;
  CopyString(component.file, u"C:\\Orvex\\updfiles\\orx0001.oup", 260);
  VersionItem absent = component;
  absent.flags &= ~kItemPresent;
  VersionItem base = Item(kCategoryEngine, u"base", 1, 1, u"");
  CopyString(base.file, u"C:\\Orvex\\updfiles\\orx0002.oup", 260);
  VersionItem piece = base;
  piece.level = 1;
  CopyString(piece.file, u"C:\\Orvex\\updfiles\\orx0003.oup", 260);
  VersionItem lonely = Item(kCategoryEngine, u"other", 1, 1, u"");
  lonely.level = 1;
  const Items items = {component, absent, base, piece, lonely};
  EXPECT_EQ(SetupSettingsDocument(items, false, u"C:\\Orvex\\Папка\\", u"WINNT"),
            "<?xml version=\"1.0\"?>\r\n<ORVEXGLOBALSETUP>\r\n <DISPLAY TITLE=\"\"></DISPLAY>\r\n"
            " <SETUP REQUIRED_OS=\"WINNT\" INSTALLPATH=\"C:\\Orvex\\\xCF\xE0\xEF\xEA\xE0\\\" DAT_CNT=\"0\"></SETUP>\r\n"
            " <COMPONENTS>\r\n  <COMPONENT ARCHIVE=\"C:\\Orvex\\updfiles\\orx0001.oup\" />\r\n </COMPONENTS>\r\n"
            "</ORVEXGLOBALSETUP>\r\n");
  EXPECT_EQ(SetupSettingsDocument(items, true, u"C:\\O\\", u"WIN98"),
            "<?xml version=\"1.0\"?>\r\n<ORVEXGLOBALSETUP>\r\n <DISPLAY TITLE=\"\"></DISPLAY>\r\n"
            " <SETUP REQUIRED_OS=\"WIN98\" INSTALLPATH=\"C:\\O\\\" DAT_CNT=\"0\"></SETUP>\r\n"
            " <COMPONENTS>\r\n  <COMPONENT ARCHIVE=\"C:\\Orvex\\updfiles\\orx0001.oup\" />\r\n </COMPONENTS>\r\n"
            " <ENGINES>\r\n  <ENGINE FILE=\"C:\\Orvex\\updfiles\\orx0002.oup\" />\r\n"
            "  <ENGINE FILE=\"C:\\Orvex\\updfiles\\orx0002.oup\" />\r\n </ENGINES>\r\n"
            "</ORVEXGLOBALSETUP>\r\n");
}

TEST_F(UpdateRunTest, ComponentsForAnotherPlatformOrUnsignedStopBeforeAnyFile) {
  VersionItem component = Item(kCategoryComponent, u"gui", 1, 1, u"");
  component.flags |= kItemPresent;
  CopyString(component.platform, u"WIN98", 16);
  ASSERT_TRUE(WriteFileBytes(Path("updfiles/orx0001.oup"), Signed(PackageContent("name=gui\r\n", "x"), false)));
  CopyString(component.file, win::LinuxToWindowsPath(Path("updfiles/orx0001.oup")).c_str(), 260);
  DWORD exit_code = 99;
  EXPECT_EQ(RunComponentSetup({component}, false, &exit_code), kInstallOtherPlatform);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_TRUE(TempFiles().empty());
  CopyString(component.platform, u"Win32", 16);
  EXPECT_EQ(RunComponentSetup({component}, false, &exit_code), kInstallSignature);
  EXPECT_TRUE(TempFiles().empty());
}

// ---- Components through the set-up program ---------------------------------

class ComponentRunTest : public UpdateRunTest {
 protected:
  void SetUp() override {
    UpdateRunTest::SetUp();
    if (IsSkipped()) return;
    // InstallDir\setup\setup.exe is the build's stand-in.
    std::filesystem::create_directory_symlink(std::string(ORVEX_BIN_DIR) + "/setup", Path("setup"));
    RegistryKey key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, (std::u16string(kInstalledComponentsKey) + u"\\gui").c_str(),
                              key.out(), win::KEY_READ | win::KEY_WRITE),
              0);
    WriteRegistryDword(key.get(), u"Build", 1);
  }
  DWORD GuiBuild() {
    RegistryKey key;
    DWORD value = 0;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, (std::u16string(kInstalledComponentsKey) + u"\\gui").c_str(), 0,
                           win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key.get(), u"Build", &value);
    return value;
  }
  DWORD RunComponents(HttpPeer& server, const std::string& members_rar, bool restart, DWORD restart_setting,
                      const std::string& version_keys = "") {
    const std::string package = Signed(PackageContent(
        "name=gui\r\ncategory=component\r\nbuild=2\r\nplatform=win32\r\n" + std::string(restart ? "restart=1\r\n" : ""),
        members_rar));
    PeerFile version, file;
    version.body = "[gui]\r\ncategory=component\r\nbuild=2\r\nplatform=win32\r\ndisplay_name=GUI\r\nfile=gui.oup\r\nsize=" +
                   std::to_string(package.size()) + "\r\n" + version_keys;
    file.body = package;
    server.Serve("/upd/update.ver", version);
    server.Serve("/upd/gui.oup", file);
    UpdaterSettings settings = DefaultUpdaterSettings();
    settings.UpdateType = 0xA;
    settings.Restart = restart_setting;
    CopyString(settings.SelectedServer, win::WideFromUtf8("http://" + server.HostText() + "/upd/").c_str(), 256);
    return RunUpdate(0, settings, 0, false);
  }
  DWORD ClassOf(const std::u16string& text) {
    for (const auto& m : TheUpdateHost().messages)
      if (m.text.find(text) != std::u16string::npos) return m.kind;
    return 0xFFFFFFFFu;
  }
};

const char16_t kUpdated[] = u"Компоненты антивирусной программы Orvex были успешно обновлены.";
const char16_t kRestartNeeded[] = u"Требуется перезапуск компьютера, чтобы изменения вступили в силу.";
const char16_t kRestartNow[] = u"Вы хотите перезагрузить его теперь?";

TEST_F(ComponentRunTest, TheSetUpProgramUnpacksTheComponentAndRecordsItsBuild) {
  HttpPeer server;
  const std::string rar = orvex::testing::MakeRar({{{"gui.dll", "GUI 2"}, {"data\\help.txt", "help"}}});
  ASSERT_EQ(RunComponents(server, rar, false, 1), 0u);
  EXPECT_EQ(ReadFileBytes(Path("gui.dll")), "GUI 2");
  EXPECT_EQ(ReadFileBytes(Path("data/help.txt")), "help");
  EXPECT_EQ(GuiBuild(), 2u);
  EXPECT_TRUE(MessageWith(kUpdated));
  EXPECT_EQ(Runner().restart_pending.load(), 0u);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), kFirstRun);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ComponentRunTest, TheSetUpProgramComesFromThePackageMemberTheItemNames) {
  // No installed set-up program: only the member can do the work.
  std::filesystem::remove(Path("setup"));
  const std::string program = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Path("arguments.txt") + "'\nexit 0\n";
  const std::string rar = orvex::testing::MakeRar({{{"gui.dll", "GUI 2"}, {"osetup.exe", program}}});
  HttpPeer server;
  ASSERT_EQ(RunComponents(server, rar, false, 1, "setup=osetup.exe\r\n"), 0u);
  const std::string arguments = ReadFileBytes(Path("arguments.txt"));
  EXPECT_EQ(arguments.rfind("/silentmode\n/noreboot\n/settings=", 0), 0u) << arguments;
  EXPECT_TRUE(MessageWith(kUpdated));
  EXPECT_EQ(ModuleValue(u"LastUpdate"), kFirstRun);
  // The program and its settings document are gone with the run.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ComponentRunTest, ARestartByTheSetting) {
  struct Case {
    DWORD setting;
    std::deque<DWORD> answers;
    bool asked;
    DWORD event_class;
    bool restarted;
  };
  const Case cases[] = {{0, {}, false, 4, false},
                        {1, {kAnswerYes}, true, 5, true},
                        {1, {kAnswerNo}, true, 5, false},
                        {2, {}, false, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.setting << " " << c.answers.size());
    orvex::testing::ResetUpdateHost();
    for (DWORD a : c.answers) TheUpdateHost().answers.push_back(a);
    Runner().restart_pending = 0;
    win::ClearRecordedRestartRequests();
    std::filesystem::remove_all(Path("updfiles"));
    std::filesystem::create_directories(Path("updfiles"));
    RegistryKey key;
    RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, (std::u16string(kInstalledComponentsKey) + u"\\gui").c_str(), key.out(),
                    win::KEY_READ | win::KEY_WRITE);
    WriteRegistryDword(key.get(), u"Build", 1);
    HttpPeer server;
    ASSERT_EQ(RunComponents(server, orvex::testing::MakeRar({{{"gui.dll", "GUI 2"}}}), true, c.setting), 0u);
    EXPECT_EQ(MessageWith(kRestartNow), c.asked);
    EXPECT_EQ(ClassOf(kRestartNeeded), c.event_class);
    EXPECT_FALSE(MessageWith(kUpdated));
    EXPECT_EQ(Runner().restart_pending.load(), 1u);
    // Recorded only, forced: never carried out here.
    EXPECT_EQ(win::RecordedRestartRequests().size(), c.restarted ? 1u : 0u);
    // Every later run stops at once.
    orvex::testing::ResetUpdateHost();
    HttpPeer later;
    EXPECT_EQ(RunComponents(later, "", false, c.setting), 0u);
    EXPECT_TRUE(MessageWith(u"будет завершено после следующего перезапуска"));
    EXPECT_TRUE(later.Requests().empty());
  }
  Runner().restart_pending = 0;
}

TEST_F(ComponentRunTest, AMemberNameThatClimbsFailsTheSetUpAndWritesNothing) {
  for (const char* name : {"..\\evil.txt", "C:\\evil.txt", "\\evil.txt", "data\\..\\..\\evil.txt"}) {
    SCOPED_TRACE(name);
    orvex::testing::ResetUpdateHost();
    std::filesystem::remove_all(Path("updfiles"));
    std::filesystem::create_directories(Path("updfiles"));
    HttpPeer server;
    ASSERT_EQ(RunComponents(server, orvex::testing::MakeRar({{{"gui.dll", "GUI 2"}, {name, "evil"}}}), false, 1), 0u);
    EXPECT_FALSE(std::filesystem::exists(Path("gui.dll")));
    EXPECT_FALSE(std::filesystem::exists(Path("../evil.txt")) && ReadFileBytes(Path("../evil.txt")) == "evil");
    EXPECT_EQ(GuiBuild(), 1u);
    EXPECT_TRUE(MessageWith(u"(Код возврата 1)"));
    EXPECT_EQ(ModuleValue(u"LastUpdate"), 0xFFFFFFFFu);
    EXPECT_TRUE(TempFiles().empty());
  }
}

// ---- The whole system ---------------------------------------------------------

std::mutex g_kernel_lock;
std::vector<std::u16string> g_kernel_messages;

// The control centre: every module message recorded and answered yes.
DWORD AnswerKernelMessage(DWORD code, DWORD, DWORD, const void* data, DWORD length, void* reply, DWORD capacity) {
  if (code == KERNEL_MSG_MODULE_MESSAGE && length >= 20) {
    std::u16string text;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (DWORD i = 20; i + 1 < length; i += 2) {
      const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
      if (!c) break;
      text.push_back(c);
    }
    std::lock_guard<std::mutex> hold(g_kernel_lock);
    g_kernel_messages.push_back(text);
  }
  if (capacity >= 4) {
    const std::uint32_t yes = kAnswerYes;
    std::memcpy(reply, &yes, 4);
  }
  return 0;
}

// The whole installation: the set-up program installs the update module
// into the root, the service runs the update the control centre asks for,
// and the installed scanner then runs the new engine.
TEST_F(UpdateRunTest, AnInstallationUpdatesItsEngineWhenTheControlCentreAsks) {
  // The scanner is a copy, so that its folder (where it finds orvex.000) is
  // the root; the set-up program, the module and the other engine modules
  // are linked there.
  const std::string scanner = orvex::testing::CopyProgramWithLibraries(std::string(ORVEX_BIN_DIR) + "/orvex", root());
  for (const char* name : {"orvexsetup", "svc_fetch.so", "orvex.002", "orvex.003", "orvex.006"})
    std::filesystem::create_symlink(std::string(ORVEX_BIN_DIR) + "/" + name, Path(name));
  std::filesystem::create_directories(Path("data"));
  ASSERT_TRUE(WriteFileBytes(Path("data/updated.com"), std::string("head ") + ORVEX_MARK_UPDATED + " tail\n"));
  const auto scan = [&] {
    return orvex::testing::RunProgramAndRead(scanner, {"/noquestion", "/scanmem-", "/list", "/report=" + Path("report.txt"),
                                                         Path("data")},
                                             Path("scan-out.txt"), Path("scan-err.txt"));
  };
  const orvex::testing::ProgramRun before = scan();
  EXPECT_NE(before.out.find("ORVEX test engine 1.0"), std::string::npos) << before.out << before.err;
  EXPECT_EQ(before.out.find("Orvex-Test.Updated"), std::string::npos) << before.out;
  EXPECT_NE(before.out.find("updated.com - всё OK"), std::string::npos) << before.out;

  // The set-up program records the installed builds itself.
  ASSERT_EQ(DeleteRegistryTree(win::HKEY_LOCAL_MACHINE, kInstalledComponentsKey), 0);
  const orvex::testing::ProgramRun setup = orvex::testing::RunProgramAndRead(
      Path("orvexsetup"), {"install", Path("svc_fetch.so")}, Path("setup-out.txt"), Path("setup-err.txt"));
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_EQ(Build(), 1001u);
  {
    RegistryKey info;
    WCHAR language[65] = {};
    ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()), 0);
    EXPECT_TRUE(ReadRegistryString(info.get(), u"Language", language, 65));
    EXPECT_EQ(std::u16string(language), u"RU");
  }
  HttpPeer server;
  Offer offer;
  Build(&offer);
  server.Serve("/upd/update.ver", offer.version);
  server.Serve("/upd/base0.oup", offer.base_file);
  server.Serve("/upd/base1.oup", offer.piece_file);

  orvex::testing::KernelServiceProcess service;
  ASSERT_TRUE(service.Start(std::string(ORVEX_BIN_DIR) + "/orvexsvc", Path("out.txt"), Path("journal.txt")));
  // The installation's hourly task runs on the first start, with the
  // installed settings (no server of ours), and gives up.
  for (int i = 0; i < 200 && ReadFileBytes(Path("journal.txt")).find("Попытка обновления потерпела неудачу") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(ReadFileBytes(Path("journal.txt")).find("task 100: running"), std::string::npos)
      << ReadFileBytes(Path("journal.txt"));
  ASSERT_NE(ReadFileBytes(Path("journal.txt")).find("Попытка обновления потерпела неудачу"), std::string::npos)
      << ReadFileBytes(Path("journal.txt"));
  EXPECT_EQ(Build(), 1001u);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), 0xFFFFFFFFu);
  // Then the current profile names our server, as the control centre's
  // settings page saves it, and the control centre asks for a run.
  {
    UpdaterSettings settings = DefaultUpdaterSettings();
    settings.UpdateType = 2;
    CopyString(settings.SelectedServer, win::WideFromUtf8("http://" + server.HostText() + "/upd/").c_str(), 256);
    RegistryKey key(ProfileOpen(u"Update", nullptr, 1, u"Settings", 1));
    ASSERT_TRUE(key);
    ASSERT_TRUE(SettingsSave(key.get(), &settings, kUpdaterSettingsTable, kAllGroups));
  }
  orvex::testing::ControlCentrePeer peer;
  ASSERT_TRUE(peer.Connect(&AnswerKernelMessage));
  const std::uint32_t button = 0;
  EXPECT_EQ(peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, std::string(reinterpret_cast<const char*>(&button), 4))
                .header.status,
            0u);
  ExpectTheServicesRunInstalledTheNewEngine();
  {
    // The module's state as its status texts told the service: downloading
    // (3), updating (4), then idle again (1).
    const std::string journal = ReadFileBytes(Path("journal.txt"));
    const std::size_t asked = journal.find("Попытка обновления потерпела неудачу");
    const std::size_t downloading = journal.find("status text: Состояние:Загрузка (", asked);
    const std::size_t updating = journal.find("status text: Состояние:Обновление", downloading);
    const std::size_t idle = journal.find("status text: Состояние:Бездействие", updating);
    EXPECT_NE(asked, std::string::npos);
    EXPECT_NE(idle, std::string::npos) << journal;
  }
  const DWORD last_update = ModuleValue(u"LastUpdate");
  EXPECT_EQ(last_update, ModuleValue(u"LastUpdateAttempt"));
  const std::string updated = ReadFileBytes(Path("orvex.000"));
  // Asked again: nothing newer, the engine and LastUpdate stay. The first
  // run may still be closing after its notice; a request then only asks
  // whether to stop it, so the control centre asks until a run starts.
  const auto second_ended = [&] {
    return ReadFileBytes(Path("journal.txt")).find("the update run ended (done-word 0x0)") != std::string::npos;
  };
  for (int attempt = 0; attempt < 40 && !second_ended(); ++attempt) {
    EXPECT_EQ(peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, std::string(reinterpret_cast<const char*>(&button), 4))
                  .header.status,
              0u);
    for (int i = 0; i < 10 && !second_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(ReadFileBytes(Path("journal.txt")).find("the update run ended (done-word 0x0)"), std::string::npos)
      << ReadFileBytes(Path("journal.txt"));
  EXPECT_EQ(ModuleValue(u"LastUpdate"), last_update);
  EXPECT_TRUE(ReadFileBytes(Path("orvex.000")) == updated);
  EXPECT_EQ(Build(), 1003u);
  EXPECT_TRUE(TempFiles().empty());
  peer.Close();
  EXPECT_EQ(service.Stop(), 0) << ReadFileBytes(Path("journal.txt"));

  // The installed scanner runs the new engine and finds what it missed.
  const orvex::testing::ProgramRun after = scan();
  EXPECT_NE(after.out.find("ORVEX версия ORVEX test engine 1.2"), std::string::npos) << after.out << after.err;
  EXPECT_NE(after.out.find("updated.com - Orvex-Test.Updated вирус"), std::string::npos) << after.out;
}

// The control centre's side of the credential prompt (a call into it with
// host code 10): the user confirms a user name and password, handed back
// as its prompt dialog gives them.
std::mutex g_prompt_lock;
std::vector<std::string> g_prompt_inputs;
DWORD AnswerWithCredentials(DWORD code, DWORD pid, DWORD tid, const void* data, DWORD length, void* reply,
                            DWORD capacity) {
  if (code != KERNEL_MSG_CALL) return AnswerKernelMessage(code, pid, tid, data, length, reply, capacity);
  if (length < 16 || capacity < 16) return kStatusNotHandled;
  const auto head = DecodeLinkRecord<ModuleRequestHeader>(data);
  if (head.command != 10 || head.data_length > length - 16) {
    EncodeLinkRecord(ModuleReplyHeader{16, 0, kStatusNotHandled, 0}, reply);
    return kStatusOk;
  }
  {
    std::lock_guard<std::mutex> hold(g_prompt_lock);
    g_prompt_inputs.emplace_back(static_cast<const char*>(data) + 16, head.data_length);
  }
  const std::u16string user = u"updater", password = u"s3cret";
  std::string texts(reinterpret_cast<const char*>(user.c_str()), 2 * (user.size() + 1));
  const std::uint32_t password_at = 12 + static_cast<std::uint32_t>(texts.size());
  texts.append(reinterpret_cast<const char*>(password.c_str()), 2 * (password.size() + 1));
  const std::uint32_t words[3] = {12, 12, password_at};
  std::string out(reinterpret_cast<const char*>(words), 12);
  out += texts;
  if (capacity < 16 + out.size()) return kStatusNotHandled;
  EncodeLinkRecord(ModuleReplyHeader{16, 1, 0, static_cast<std::uint32_t>(out.size())}, reply);
  std::memcpy(static_cast<char*>(reply) + 16, out.data(), out.size());
  return kStatusOk;
}

// A server that wants a password the settings lack: the service asks the
// control centre, and the run goes on with the user name and password it
// answers.
TEST_F(UpdateRunTest, TheControlCentresPromptGivesTheServerItsCredentials) {
  HttpPeer server;
  UpdaterSettings settings;
  ServeForTheService(server, &settings);
  ASSERT_FALSE(HasFatalFailure());
  server.SetCredentials("updater", "s3cret");
  Offer offer;
  Build(&offer);
  for (PeerFile* file : {&offer.version, &offer.base_file, &offer.piece_file}) file->auth = orvex::testing::Auth::kBasic;
  server.Serve("/upd/update.ver", offer.version);
  server.Serve("/upd/base0.oup", offer.base_file);
  server.Serve("/upd/base1.oup", offer.piece_file);
  {
    std::lock_guard<std::mutex> hold(g_prompt_lock);
    g_prompt_inputs.clear();
  }
  orvex::testing::KernelServiceProcess service;
  ASSERT_TRUE(service.Start(std::string(ORVEX_BIN_DIR) + "/orvexsvc", Path("out.txt"), Path("journal.txt")));
  orvex::testing::ControlCentrePeer peer;
  ASSERT_TRUE(peer.Connect(&AnswerWithCredentials));
  const std::uint32_t button = 0;
  EXPECT_EQ(peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, std::string(reinterpret_cast<const char*>(&button), 4))
                .header.status,
            0u);
  ExpectTheServicesRunInstalledTheNewEngine();
  {
    std::lock_guard<std::mutex> hold(g_prompt_lock);
    ASSERT_FALSE(g_prompt_inputs.empty());
    // {20, 0, prompt, user, password} with the host named in the prompt.
    const std::string& input = g_prompt_inputs[0];
    ASSERT_GE(input.size(), 20u);
    std::uint32_t words[5];
    std::memcpy(words, input.data(), 20);
    EXPECT_EQ(words[2], 20u);
    const std::u16string prompt(reinterpret_cast<const char16_t*>(input.data() + words[2]));
    EXPECT_NE(prompt.find(win::WideFromUtf8(server.HostText())), std::u16string::npos) << win::Utf8FromWide(prompt);
  }
  bool authorised = false;
  for (const orvex::testing::PeerRequest& request : server.Requests())
    authorised = authorised || request.head.find("Authorization: Basic dXBkYXRlcjpzM2NyZXQ=\r\n") != std::string::npos;
  EXPECT_TRUE(authorised);
  EXPECT_EQ(ReadFileBytes(Path("journal.txt")).find("s3cret"), std::string::npos);
  peer.Close();
  EXPECT_EQ(service.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
}

TEST_F(UpdateRunTest, TheSchedulerStartsTheHourlyTaskOnTheServicesFirstStart) {
  HttpPeer server;
  UpdaterSettings settings;
  ServeForTheService(server, &settings);
  ASSERT_FALSE(HasFatalFailure());
  // The tasks an installation registers; only 100 is due on a first start.
  RegisterUpdateTasks(settings);
  orvex::testing::KernelServiceProcess service;
  ASSERT_TRUE(service.Start(std::string(ORVEX_BIN_DIR) + "/orvexsvc", Path("out.txt"), Path("journal.txt")));
  ExpectTheServicesRunInstalledTheNewEngine();
  EXPECT_EQ(service.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
  // The scheduler recorded the start.
  SchedulerTask task;
  ASSERT_EQ(SchedulerTaskLoadById(100, &task), 1);
  EXPECT_NE(task.LastExec, kTaskUnset);
  SchedulerTaskFreeParams(&task);
}

TEST_F(UpdateRunTest, TheServiceStoppedMidRunEndsWithZeroAndKeepsTheEngine) {
  HttpPeer server;
  UpdaterSettings settings;
  // The base arrives a few bytes at a time: the stop comes during it.
  ServeForTheService(server, &settings, true);
  ASSERT_FALSE(HasFatalFailure());
  orvex::testing::KernelServiceProcess service;
  ASSERT_TRUE(service.Start(std::string(ORVEX_BIN_DIR) + "/orvexsvc", Path("out.txt"), Path("journal.txt")));
  orvex::testing::ControlCentrePeer peer;
  ASSERT_TRUE(peer.Connect(&AnswerKernelMessage));
  const std::uint32_t button = 0;
  peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, std::string(reinterpret_cast<const char*>(&button), 4));
  // Wait until the base is on its way.
  for (int i = 0; i < 100; ++i) {
    bool asked = false;
    for (const auto& r : server.Requests()) asked = asked || r.head.find("base0.oup") != std::string::npos;
    if (asked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.Close();
  EXPECT_EQ(service.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
  EXPECT_TRUE(ReadFileBytes(Path("orvex.000")) == installed_);
  EXPECT_EQ(Build(), 1001u);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), 0xFFFFFFFFu);
  EXPECT_TRUE(TempFiles().empty());
  for (const auto& e : std::filesystem::directory_iterator(Path("updfiles")))
    EXPECT_NE(e.path().extension(), ".oup") << e.path();
}

TEST_F(UpdateRunTest, RunNowDuringARunAsksAndAYesAbortsIt) {
  HttpPeer server;
  UpdaterSettings settings;
  ServeForTheService(server, &settings, true);
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard<std::mutex> hold(g_kernel_lock);
    g_kernel_messages.clear();
  }
  orvex::testing::KernelServiceProcess service;
  ASSERT_TRUE(service.Start(std::string(ORVEX_BIN_DIR) + "/orvexsvc", Path("out.txt"), Path("journal.txt")));
  orvex::testing::ControlCentrePeer peer;
  ASSERT_TRUE(peer.Connect(&AnswerKernelMessage));
  const std::string button(4, '\0');
  peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, button);
  for (int i = 0; i < 100; ++i) {
    bool asked = false;
    for (const auto& r : server.Requests()) asked = asked || r.head.find("base0.oup") != std::string::npos;
    if (asked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The second press asks; the control centre says yes.
  peer.Request(kUpdateModuleIdForTest, MOD_RUN_NOW, button);
  bool asked_to_stop = false;
  for (int i = 0; i < 100 && !asked_to_stop; ++i) {
    {
      std::lock_guard<std::mutex> hold(g_kernel_lock);
      for (const auto& m : g_kernel_messages) asked_to_stop = asked_to_stop || m.find(u"завершить загрузку") != std::u16string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(asked_to_stop);
  // The aborted run ends without a notice and without LastUpdate.
  for (int i = 0; i < 100 && ModuleValue(u"LastUpdateAttempt") == 0xFFFFFFFFu; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ModuleValue(u"LastUpdateAttempt"), 0xFFFFFFFFu);
  EXPECT_EQ(ModuleValue(u"LastUpdate"), 0xFFFFFFFFu);
  EXPECT_EQ(ReadFileBytes(Path("journal.txt")).find("update run ended"), std::string::npos);
  EXPECT_TRUE(ReadFileBytes(Path("orvex.000")) == installed_);
  peer.Close();
  EXPECT_EQ(service.Stop(), 0) << ReadFileBytes(Path("journal.txt"));
}

}  // namespace
}  // namespace orvex::fetch
