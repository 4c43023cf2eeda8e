// The file monitor's settings record: defaults, the profile's values with
// the exclusion list "exc", the driver's start type and the host options.
#include "plugins/fgrd/fgrd_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "plugins/framework/host_services.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace orvex::fgrd {
namespace {

using orvex::testing::RootedTest;

// Tests that take one settings record between memory, the registry and a fake host. The fixture
// opens a fresh settings key, and the tests fill a record with FgrdSettingsDefaults before they
// load, save or add exclusions. Expected bytes of the "exc" value are built by hand with U32 and
// PathEntry and compared with what ReadExc fetches, so the stored layout itself is pinned, not
// just a round trip. The last test replaces the registry view with OptionHost, which logs the
// option calls in g_options for checks of order and direction.
std::vector<std::uint8_t> ReadExc(HKEY key) {
  std::vector<std::uint8_t> bytes(40000);
  DWORD size = static_cast<DWORD>(bytes.size()), type = 0;
  if (win::RegQueryValueExW(key, u"exc", nullptr, &type, bytes.data(), &size) != win::ERROR_SUCCESS) return {};
  bytes.resize(size);
  return bytes;
}

// Splits the value low byte first by shifts, whatever the machine's byte order: 0x12345678 gives
// 78 56 34 12.
std::vector<std::uint8_t> U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// One "exc" entry of a path.
std::vector<std::uint8_t> PathEntry(const std::u16string& path, std::uint32_t type, std::uint8_t sub,
                                    std::uint8_t temporary) {
  std::vector<std::uint8_t> out = U32(static_cast<std::uint32_t>((path.size() + 1) * 2));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.c_str());
  out.insert(out.end(), bytes, bytes + (path.size() + 1) * 2);
  const std::vector<std::uint8_t> t = U32(type);
  out.insert(out.end(), t.begin(), t.end());
  out.push_back(sub);
  out.push_back(temporary);
  return out;
}

class FgrdSettingsTest : public RootedTest {
 protected:
  // The base fixture is set up before the profile key is opened. A failed ASSERT here keeps the
  // test body from running, so the tests can use key_ without checking it again. The boot sector
  // name set last is the text that BootSectorExclusionText puts before the bracketed id.
  void SetUp() override {
    RootedTest::SetUp();
    key_.out();
    *key_.out() = ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1);
    ASSERT_TRUE(key_);
    SetBootSectorName(u"Загрузочный сектор");
  }
  void TearDown() override {
    key_.out();
    RootedTest::TearDown();
  }
  RegistryKey key_;
};

TEST_F(FgrdSettingsTest, EmptyKeysGiveTheDefaults) {
  FgrdSettings loaded, defaults;
  FgrdSettingsDefaults(&defaults);
  FgrdSettingsDefaults(&loaded);
  LoadFgrdSettings(key_.get(), &loaded);
  // A bytewise comparison covers the whole record, including unused list slots and any padding, so
  // both records go through FgrdSettingsDefaults first.
  EXPECT_EQ(std::memcmp(&loaded, &defaults, sizeof(loaded)), 0);
  EXPECT_EQ(defaults.scan.signatures_enable, 1u);
  EXPECT_EQ(defaults.scan.heur_sensitivity, 1u);
  EXPECT_EQ(defaults.scan.adv_heur_enable, 0u);
  EXPECT_EQ(defaults.scan.targets[kTargetFile].action, 4u);
  EXPECT_EQ(defaults.scan.targets[kTargetBoot].uncl_action, 4u);
  // The list is not empty by default: it holds one entry whose text is the empty string.
  EXPECT_EQ(defaults.scan.removed.count, 1u);
  EXPECT_EQ(defaults.scan.removed.entries[0].text[0], 0);
  EXPECT_EQ(defaults.enabled, 1u);
  EXPECT_EQ(defaults.autoupd_notify, 1u);
  EXPECT_EQ(defaults.exclusion_count, 0u);
  EXPECT_EQ(defaults.autorun_enabled, 0u);
  EXPECT_EQ(defaults.manualstop_enabled, 0u);
}

TEST_F(FgrdSettingsTest, AutorunFollowsTheDriverServiceAndClearsTheDynamicStart) {
  ASSERT_TRUE(orvex::testing::EnsureAdmin());
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  win::SC_HANDLE service = win::CreateServiceW(manager, u"FGRD", u"FGRD", win::SERVICE_ALL_ACCESS,
                                               win::SERVICE_KERNEL_DRIVER, win::SERVICE_AUTO_START,
                                               win::SERVICE_ERROR_NORMAL, u"C:\\fgrd.sys", nullptr, nullptr, nullptr,
                                               nullptr, nullptr);
  ASSERT_NE(service, 0u);
  // The stored 1 contradicts the 0 expected after loading, so the test proves that the load clears
  // the flag for an auto-start service and does not just find it unset.
  ASSERT_TRUE(WriteRegistryDword(key_.get(), u"autorun_dynamic", 1));
  FgrdSettings s;
  FgrdSettingsDefaults(&s);
  LoadFgrdSettings(key_.get(), &s);
  EXPECT_EQ(s.autorun_enabled, 1u);
  EXPECT_EQ(s.autorun_dynamic, 0u);

  // Saving sets the start type from the record.
  s.autorun_enabled = 0;
  ASSERT_EQ(SaveFgrdSettings(key_.get(), &s), 1);
  // The configuration structure holds pointers, and its strings are placed behind it in the same
  // buffer, hence the alignment and the extra room.
  alignas(8) std::uint8_t buffer[4096];
  DWORD needed = 0;
  auto* config = reinterpret_cast<win::QUERY_SERVICE_CONFIGW*>(buffer);
  ASSERT_TRUE(win::QueryServiceConfigW(service, config, sizeof(buffer), &needed));
  EXPECT_EQ(config->dwStartType, win::SERVICE_DEMAND_START);
  win::CloseServiceHandle(service);
  win::CloseServiceHandle(manager);
}

TEST_F(FgrdSettingsTest, ExclusionsRoundTripWithABootSector) {
  FgrdSettings s;
  FgrdSettingsDefaults(&s);
  WCHAR boot[kExclusionPathChars];
  BootSectorExclusionText(0x12345678, boot);
  EXPECT_EQ(std::u16string(boot), u"Загрузочный сектор (12345678-4808)");  // 0x1234 ^ 0x5A3C
  ASSERT_EQ(AddExclusion(&s, u"C:\\Temp\\", kExclusionFolder, true, false), 1);
  ASSERT_EQ(AddExclusion(&s, boot, kExclusionBootSector, false, false), 1);
  ASSERT_EQ(AddExclusion(&s, u"C:\\x.exe", kExclusionFile, false, true), 1);
  s.check_on_rename = 0;
  SaveFgrdSettings(key_.get(), &s);

  // Entries are stored in the order they were added. A boot sector has no path text: its length is
  // 6, covering the four-byte id and the two-byte check 0x4808, low byte first as 08 48. Type and
  // flags follow as in a path entry, with types 0 for a folder, 1 for a file and 2 for a boot
  // sector. The end marker 0xFFFFFFFF stands where the next length would be and is not counted in
  // "exc_num".
  std::vector<std::uint8_t> expected = PathEntry(u"C:\\Temp\\", 0, 1, 0);
  for (auto part : {U32(6), U32(0x12345678)}) expected.insert(expected.end(), part.begin(), part.end());
  for (std::uint8_t b : {0x08, 0x48}) expected.push_back(b);
  for (auto part : {U32(2)}) expected.insert(expected.end(), part.begin(), part.end());
  expected.push_back(0);
  expected.push_back(0);
  const std::vector<std::uint8_t> file = PathEntry(u"C:\\x.exe", 1, 0, 1);
  expected.insert(expected.end(), file.begin(), file.end());
  for (std::uint8_t b : U32(0xFFFFFFFF)) expected.push_back(b);
  EXPECT_EQ(ReadExc(key_.get()), expected);
  DWORD count = 0;
  ASSERT_TRUE(ReadRegistryDword(key_.get(), u"exc_num", &count));
  EXPECT_EQ(count, 3u);

  // Loading must rebuild the boot sector's display text from the six stored bytes, since the text
  // itself was never written.
  FgrdSettings back;
  FgrdSettingsDefaults(&back);
  LoadFgrdSettings(key_.get(), &back);
  ASSERT_EQ(back.exclusion_count, 3u);
  EXPECT_EQ(std::u16string(back.exclusions[0].path), u"C:\\Temp\\");
  EXPECT_EQ(back.exclusions[0].subfolders, 1);
  EXPECT_EQ(std::u16string(back.exclusions[1].path), boot);
  // EXPECT_EQ takes its arguments by reference, which a packed field does not allow, so the braces
  // make a temporary.
  EXPECT_EQ(std::uint32_t{back.exclusions[1].type}, kExclusionBootSector);  // a packed field, copied
  EXPECT_EQ(back.exclusions[2].temporary, 1);
  EXPECT_EQ(back.check_on_rename, 0u);

  // The temporary one goes, the others stay in order.
  RemoveTemporaryExclusions();
  // RemoveTemporaryExclusions takes no record and works on the stored list, so only a new load
  // shows its effect.
  FgrdSettings kept;
  FgrdSettingsDefaults(&kept);
  LoadFgrdSettings(key_.get(), &kept);
  ASSERT_EQ(kept.exclusion_count, 2u);
  EXPECT_EQ(std::u16string(kept.exclusions[1].path), boot);
}

// The reader stops at whichever comes first: the stored count, the end marker, the end of the data
// or an entry that is not whole. Entries read before that point are kept.
TEST_F(FgrdSettingsTest, HandMadeListsReadAsFarAsTheyHold) {
  const std::vector<std::uint8_t> a = PathEntry(u"C:\\a\\", 0, 0, 0), b = PathEntry(u"C:\\b", 1, 0, 0);
  std::vector<std::uint8_t> two = a;
  two.insert(two.end(), b.begin(), b.end());
  std::vector<std::uint8_t> marked = two;
  for (std::uint8_t x : U32(0xFFFFFFFF)) marked.push_back(x);
  // Three bytes less removes both flags and the top byte of the type, so only the first entry is
  // whole.
  std::vector<std::uint8_t> cut(two.begin(), two.end() - 3);  // the second entry cut short
  std::vector<std::uint8_t> huge = marked;
  // One byte over the limit makes the whole value count for nothing, although two good entries and
  // a marker stand at its front.
  huge.resize(kExclusionValueMax + 1, 0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    DWORD count;
    std::uint32_t taken;
  };
  const Case cases[] = {
      {"count first", marked, 1, 1},
      {"end marker first", marked, 9, 2},
      {"no marker", two, 9, 2},
      {"cut entry", cut, 9, 1},
      {"too long", huge, 2, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteRegistryBinary(key_.get(), u"exc", c.bytes.data(), static_cast<DWORD>(c.bytes.size())));
    ASSERT_TRUE(WriteRegistryDword(key_.get(), u"exc_num", c.count));
    // A new record for each case keeps the exclusions of the case before out of the count.
    FgrdSettings s;
    FgrdSettingsDefaults(&s);
    LoadFgrdSettings(key_.get(), &s);
    EXPECT_EQ(s.exclusion_count, c.taken) << c.what;
  }
  // More than 50: the first 50.
  std::vector<std::uint8_t> many;
  for (int i = 0; i < 60; ++i) many.insert(many.end(), a.begin(), a.end());
  // The array has room for kExclusionsMax entries, so the decoder must stop there even though both
  // the count and the data offer 60.
  FgrdExclusion entries[kExclusionsMax];
  EXPECT_EQ(DecodeExclusions(many.data(), many.size(), 60, entries), 50u);
}

TEST_F(FgrdSettingsTest, AFiftyFirstExclusionIsRefused) {
  FgrdSettings s;
  FgrdSettingsDefaults(&s);
  // The same path is added each time: duplicates are accepted and each takes a slot. A refused
  // call returns 0 and leaves the count at 50.
  for (int i = 0; i < kExclusionsMax; ++i) ASSERT_EQ(AddExclusion(&s, u"C:\\a", kExclusionFile, false, false), 1);
  EXPECT_EQ(AddExclusion(&s, u"C:\\b", kExclusionFile, false, false), 0);
  EXPECT_EQ(s.exclusion_count, 50u);
  // A path is cut at 261 characters.
  FgrdSettings one;
  FgrdSettingsDefaults(&one);
  const std::u16string long_path(400, u'p');
  AddExclusion(&one, long_path.c_str(), kExclusionFile, false, false);
  EXPECT_EQ(std::u16string(one.exclusions[0].path).size(), 261u);
}

// The host options the profile calls send, in order.
std::vector<std::pair<std::uint32_t, bool>> g_options;  // id, set
// Plays the host for option calls and lets other codes pass with 0. A request that carries data is
// logged as a set, one without as a read. Any caller with room for four bytes gets the value 7,
// which differs from the default sensitivity of 1 and so shows that a loaded field came from here.
DWORD ORVEX_STDCALL OptionHost(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD, void* out, DWORD* out_length,
                               DWORD* result) {
  if (code != HOST_OPTION) return 0;
  HostOptionHead head;
  std::memcpy(&head, in, sizeof(head));
  g_options.emplace_back(head.option_id, head.data_length != 0);
  if (out && out_length && *out_length >= 4) {
    const std::uint32_t value = 7;
    std::memcpy(out, &value, 4);
    *out_length = 4;
  }
  if (result) *result = 1;
  return 0;
}

TEST_F(FgrdSettingsTest, HostOptionsGoInTheTableOrderFloppiesFirst) {
  SetHostCallback(ModuleId("FGRD"), &OptionHost);
  FgrdSettings s;
  FgrdSettingsDefaults(&s);
  // Without a "Scanner" key nothing is read.
  g_options.clear();
  LoadFgrdProfile(&s);
  EXPECT_TRUE(g_options.empty());
  // This save has to come between the two loads, because after it LoadFgrdProfile does send its
  // reads.
  SaveFgrdProfile(&s);
  const std::vector<std::uint32_t> order = {0x110000, 0x20000, 0x30000, 0x120000, 0x130000, 0x410000, 0x310000,
                                            1,        2,       10,      11,       6,        3};
  ASSERT_EQ(g_options.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(g_options[i].first, order[i]);
    EXPECT_TRUE(g_options[i].second);
  }
  g_options.clear();
  FgrdSettings loaded;
  FgrdSettingsDefaults(&loaded);
  LoadFgrdProfile(&loaded);
  // Of the 13 options saved, 12 are read back. The floppies option, first in the table, is left
  // out, so the read of order[i] is logged at i - 1 and media_floppies keeps its default 1 instead
  // of becoming 7.
  ASSERT_EQ(g_options.size(), order.size() - 1);  // media_floppies is not read
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_FALSE(g_options[i - 1].second);
  EXPECT_EQ(loaded.scan.targets[kTargetFile].uncl_action, 7u);
  EXPECT_EQ(loaded.scan.heur_sensitivity, 7u);
  EXPECT_EQ(loaded.media_floppies, 1u);
  // The callback is global, so it is taken out again before other tests run.
  SetHostCallback(0, nullptr);
}

}  // namespace
}  // namespace orvex::fgrd
