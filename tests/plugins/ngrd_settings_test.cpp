// The internet monitor's settings: defaults, the registry with its port
// lists, documents, the port lists' text form and the user-agent list.
#include "plugins/ngrd_ui/ngrd_settings.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/user_agents.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex::ngrd {
namespace {

using orvex::testing::Key;
using orvex::testing::RootedTest;

// Host code 25 is answered with this same key, so the user-agent tests find active_ua_list where
// the settings tests save and load their values.
const std::u16string kSettings = kNgrdSettingsKey;
// Where host code 11 leads: the module's Settings key.
const std::u16string kModuleKey = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Ngrd\\Settings";

// Turns a port array into a vector that EXPECT_EQ can compare and print. It ends at the first 0 or
// after kPortSlots entries, so a list that lost its 0 shows up as extra ports and is not read past
// its end.
std::vector<std::uint16_t> Ports(const std::uint16_t* list) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kPortSlots && list[i]; ++i) ports.push_back(list[i]);
  return ports;
}

// The 0xCD fill makes a field that the tested call did not write stand out: a 32-bit one reads
// 0xCDCDCDCD, a 16-bit one 0xCDCD. With zeroed memory a forgotten field could pass for a default
// of 0.
std::unique_ptr<NgrdSettings> Fresh() {
  auto settings = std::make_unique<NgrdSettings>();
  std::memset(settings.get(), 0xCD, sizeof(NgrdSettings));
  return settings;
}

// Puts raw bytes in the settings key, past SaveNgrdSettings, so that a test can store values the
// save would not write. A failed ASSERT leaves only this helper; the calling test goes on.
void WriteBinary(const char16_t* name, const std::vector<std::uint8_t>& bytes) {
  Key key;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kSettings.c_str(), key.out(), win::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(win::RegSetValueExW(key, name, 0, win::REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())),
            win::ERROR_SUCCESS);
}

// An empty result can mean a missing key or value, another type, more than 256 bytes or a value of
// no bytes. Compare with expected bytes or a size to tell them apart.
std::vector<std::uint8_t> ReadBinary(const char16_t* name) {
  Key key;
  std::vector<std::uint8_t> bytes(256);
  DWORD size = 256, type = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSettings.c_str(), 0, win::KEY_READ, key.out()) !=
          win::ERROR_SUCCESS ||
      win::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != win::ERROR_SUCCESS ||
      type != win::REG_BINARY)
    return {};
  bytes.resize(size);
  return bytes;
}

// `count` ports 1001, 1002, ... without the 0.
std::vector<std::uint8_t> PortBytes(int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) {
    // Low byte first, as the registry value holds its 16-bit ports: 1001 is 0x03E9 and gives E9
    // 03.
    bytes.push_back(static_cast<std::uint8_t>((1001 + i) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((1001 + i) >> 8));
  }
  return bytes;
}

// The same ports as PortBytes, as numbers: what a load of those bytes should give. Keep the 1001
// in both, and in the typed lists of the long-list test, the same.
std::vector<std::uint16_t> Range(int count) {
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < count; ++i) ports.push_back(static_cast<std::uint16_t>(1001 + i));
  return ports;
}

// ---- Defaults ---------------------------------------------------------------------

TEST(NgrdSettingsDefaults, TablesGiveTheDocumentedValues) {
  auto s = Fresh();
  DefaultNgrdSettings(s.get(), kAllGroups);
  EXPECT_EQ(s->Enabled, 1u);
  EXPECT_EQ(s->auto_repair, 1u);
  EXPECT_EQ(s->pws_log_attacks, 0u);
  EXPECT_EQ(s->ui_auto_show_progress, 1u);
  EXPECT_EQ(s->ui_progress_display_delay, 5000u);
  EXPECT_EQ(s->ui_progress_alpha, 210u);
  EXPECT_EQ(s->Hook, 1u);
  EXPECT_EQ(s->Is_ws2, 0u);
  EXPECT_EQ(s->Nt_server, 0u);
  EXPECT_EQ(s->exclude_list[0], 0);
  EXPECT_EQ(s->active_ua_list[0], 0);
  EXPECT_EQ(s->passive_host_list[0], 0);
  EXPECT_EQ(s->pop3_enable, 1u);
  EXPECT_EQ(s->pop3_write, 1u);
  EXPECT_EQ(s->pop3_write_type, 2u);
  EXPECT_EQ(s->pop3_wouldblock_fix, 0u);
  EXPECT_EQ(s->pop3_modify_subject, 1u);
  EXPECT_EQ(std::u16string(s->pop3_subject_string), u"[virus %VirusName%]");
  EXPECT_EQ(s->http_enable, 1u);
  EXPECT_EQ(s->http_autodetect, 1u);
  EXPECT_EQ(s->http_auto_block, 0u);
  EXPECT_EQ(s->http_auto_passive, 1u);
  EXPECT_EQ(s->http_auto_passive_size, 2048u);
  EXPECT_EQ(s->http_auto_passive_timeout_enabled, 1u);
  EXPECT_EQ(s->http_auto_passive_timeout_value, 55u);
  EXPECT_EQ(s->http_block_suspicious_url, 1u);
  EXPECT_EQ(Ports(s->POP3_ports), (std::vector<std::uint16_t>{110}));
  EXPECT_EQ(Ports(s->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
  EXPECT_EQ(s->POP3_ports[1], 0);
  // The default list ends at index 3, so this looks at the last slot, far behind the ports: it too
  // has to be cleared and may not keep the 0xCD fill.
  EXPECT_EQ(s->HTTP_ports[kMaxPorts], 0);
}

// Asking for the general group alone zeroes the head of the record and then fills in that group's
// values. Hook and exclude_list keep the 0xCD fill, which shows that neither the zeroing nor the
// defaults reach them.
TEST(NgrdSettingsDefaults, GroupOneLeavesTheSetupValuesAlone) {
  auto s = Fresh();
  DefaultNgrdSettings(s.get(), kGroupGeneral);
  EXPECT_EQ(s->ui_progress_alpha, 210u);
  EXPECT_EQ(s->ui_progress_display_delay, 0u);  // zeroed head, group 8 not asked for
  EXPECT_EQ(s->Hook, 0xCDCDCDCDu);
  EXPECT_EQ(s->exclude_list[0], 0xCDCD);
}

// ---- The registry -------------------------------------------------------------------

class NgrdSettingsRegistry : public RootedTest {};

TEST_F(NgrdSettingsRegistry, WhatIsSavedLoadsBackFieldByField) {
  auto s = Fresh();
  DefaultNgrdSettings(s.get(), kAllGroups);
  s->auto_repair = 0;
  s->pop3_write_type = 1;
  s->http_auto_passive_size = 4096;
  s->ui_progress_alpha = 17;
  // copy() writes no ending 0. The text has 7 characters, so the 8 is only an upper limit and
  // index 7 has to be ended by hand; likewise the 17 characters of exclude_list below.
  std::u16string(u"[вирус]").copy(s->pop3_subject_string, 8);
  s->pop3_subject_string[7] = 0;
  ASSERT_EQ(ParsePortList(u"110, 995", s->POP3_ports), 2);
  ASSERT_EQ(ParsePortList(u"8080", s->HTTP_ports), 1);
  std::u16string(u"C:\\a.exe|C:\\b.exe").copy(s->exclude_list, 17);
  s->exclude_list[17] = 0;
  ASSERT_EQ(SaveNgrdSettings(s.get(), kDialogMask), 1);

  // A saved list stops with its ending 0 and does not fill all slots: two ports and the 0 make 6
  // bytes. 995 is 0x03E3, stored as E3 03; 8080 is 0x1F90, stored as 90 1F.
  EXPECT_EQ(ReadBinary(u"POP3_ports"), (std::vector<std::uint8_t>{110, 0, 0xE3, 0x03, 0, 0}));
  EXPECT_EQ(ReadBinary(u"HTTP_ports"), (std::vector<std::uint8_t>{0x90, 0x1F, 0, 0}));
  EXPECT_EQ(orvex::testing::ReadText(kSettings, u"Hook"), u"<none>");  // group 2 not written

  // A new record full of 0xCD, so that the values checked below can only come from the load and
  // not from the record that was saved.
  auto back = Fresh();
  ASSERT_EQ(LoadNgrdSettings(back.get(), true, kDialogMask), 1);
  EXPECT_EQ(back->auto_repair, 0u);
  EXPECT_EQ(back->pop3_write_type, 1u);
  EXPECT_EQ(back->http_auto_passive_size, 4096u);
  EXPECT_EQ(back->ui_progress_alpha, 17u);
  EXPECT_EQ(std::u16string(back->pop3_subject_string), u"[вирус]");
  EXPECT_EQ(Ports(back->POP3_ports), (std::vector<std::uint16_t>{110, 995}));
  EXPECT_EQ(Ports(back->HTTP_ports), (std::vector<std::uint16_t>{8080}));
  EXPECT_EQ(std::u16string(back->exclude_list), u"C:\\a.exe|C:\\b.exe");
}

// The answer 0 does not mean an unusable record: the defaults are filled in even though there was
// no key to read.
TEST_F(NgrdSettingsRegistry, AMissingKeyAnswersZeroWithTheDefaults) {
  auto s = Fresh();
  EXPECT_EQ(LoadNgrdSettings(s.get(), true, kDialogMask), 0);
  EXPECT_EQ(s->ui_progress_alpha, 210u);
  EXPECT_EQ(Ports(s->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
}

// Lists typed with 31, 32 and 35 ports keep the first 31 through the
// registry and back.
TEST_F(NgrdSettingsRegistry, LongListsKeepTheirFirstThirtyOnePorts) {
  for (int typed : {31, 32, 35}) {
    SCOPED_TRACE(typed);
    std::u16string text;
    for (int i = 0; i < typed; ++i) {
      const std::string port = std::to_string(1001 + i);
      // to_string gives narrow digits, which are widened one by one; that works because they are
      // ASCII. The text ends with a comma, which the parser accepts.
      text += std::u16string(port.begin(), port.end()) + u",";
    }
    auto s = Fresh();
    DefaultNgrdSettings(s.get(), kAllGroups);
    ASSERT_EQ(ParsePortList(text.c_str(), s->POP3_ports), 31);
    ASSERT_EQ(SaveNgrdSettings(s.get(), kDialogMask), 1);
    // 31 ports and the ending 0 are 32 entries of 2 bytes, 64 in all, whichever of the three
    // lengths was typed.
    EXPECT_EQ(ReadBinary(u"POP3_ports").size(), 64u);
    auto back = Fresh();
    LoadNgrdSettings(back.get(), true, kDialogMask);
    EXPECT_EQ(Ports(back->POP3_ports), Range(31));
  }
}

// Raw POP3_ports values: a full list of 64 bytes is read (it no longer
// reverts to the default); one without its 0 is ended, not merged with the
// defaults; odd bytes are no port; longer than a full list is no list.
TEST_F(NgrdSettingsRegistry, RawPortValuesOfEachLength) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint16_t> ports;
  };
  // The 31 ports plus two zero bytes, which are the one 16-bit 0 that ends the list. The 32-port
  // value below has the same 64 bytes but a port in that last place.
  std::vector<std::uint8_t> full = PortBytes(31);
  full.push_back(0);
  full.push_back(0);
  std::vector<std::uint8_t> thirty_two = PortBytes(32);
  std::vector<std::uint8_t> odd = PortBytes(2);
  odd.push_back(0x55);
  // Up to 64 bytes the value replaces the default 110, even when it holds no whole port: 1 byte or
  // none gives an empty list. From 66 bytes on it is ignored and 110 stays. The 5-byte value gives
  // its two whole ports and drops the 0x55.
  const std::vector<Case> cases = {
      {PortBytes(31), Range(31)},               // 62 bytes, no 0
      {full, Range(31)},                        // 64 bytes
      {thirty_two, Range(31)},                  // 64 bytes, no 0: the 32nd is cut
      {PortBytes(35), {110}},                   // 70 bytes: the defaults stay
      {PortBytes(33), {110}},                   // 66 bytes
      {odd, Range(2)},                          // 5 bytes
      {{0x15}, {}},                             // 1 byte
      {PortBytes(31 - 1), Range(30)},           // 60 bytes
      {{0x15, 0x00}, {21}},                     // one port without its 0
      {{}, {}},                                 // empty
  };
  for (const Case& c : cases) {
    // The trace shows the size in bytes. Two cases share 64, so a failure there needs the printed
    // ports to tell which one it was.
    SCOPED_TRACE(c.bytes.size());
    WriteBinary(u"POP3_ports", c.bytes);
    auto s = Fresh();
    LoadNgrdSettings(s.get(), true, kDialogMask);
    EXPECT_EQ(Ports(s->POP3_ports), c.ports);
    EXPECT_EQ(s->POP3_ports[kMaxPorts], 0);
  }
}

// HTTP_ports is used because its default has three ports. Laying the two bytes over it would give
// 21, 8080, 3128, while over the single POP3 default the same mistake would still read as 21
// alone.
TEST_F(NgrdSettingsRegistry, AShortValueIsNotMergedWithTheDefaults) {
  WriteBinary(u"HTTP_ports", {0x15, 0x00});
  auto s = Fresh();
  LoadNgrdSettings(s.get(), true, kDialogMask);
  EXPECT_EQ(Ports(s->HTTP_ports), (std::vector<std::uint16_t>{21}));
}

TEST_F(NgrdSettingsRegistry, APortValueOfAnotherTypeKeepsTheDefaults) {
  // As a DWORD, 21 is stored as 15 00 00 00, which would read as a proper list with port 21. Only
  // the check of the value's type keeps it out.
  orvex::testing::WriteDword(kSettings, u"HTTP_ports", 21);
  auto s = Fresh();
  LoadNgrdSettings(s.get(), true, kDialogMask);
  EXPECT_EQ(Ports(s->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
}

// The module object's record is the 332-byte head: a group-1 load must
// not write a byte past it. The head ends where a page that may not be
// touched begins.
TEST_F(NgrdSettingsRegistry, AGroupOneLoadStaysInsideTheHead) {
  auto s = Fresh();
  DefaultNgrdSettings(s.get(), kAllGroups);
  s->ui_progress_alpha = 99;
  // All groups are saved, so the registry also holds values for fields behind the head. A load
  // that ignored its group mask would have something to write there.
  ASSERT_EQ(SaveNgrdSettings(s.get(), kAllGroups), 1);
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
  // The record starts 332 bytes before the end of the first page, so its byte 332 is the first of
  // the locked page and touching it ends the test with a fault. Only fields inside the head may be
  // read through this pointer.
  auto* head = reinterpret_cast<NgrdSettings*>(static_cast<char*>(area) + page - kNgrdSettingsHead);
  EXPECT_EQ(LoadNgrdSettings(head, true, kGroupGeneral), 1);
  EXPECT_EQ(head->ui_progress_alpha, 99u);
  EXPECT_EQ(Ports(head->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
  munmap(area, 2 * page);
}

// ---- Documents --------------------------------------------------------------------

TEST(NgrdSettingsXml, ToAndFromADocumentWithPortsAsText) {
  XmlDoc* doc = XmlDocCreate();
  ASSERT_NE(doc, nullptr);
  XmlNode* node = NodeGetSubnode(doc, XmlDocCreateRoot(doc, u"ROOT"), u"SETTINGS", kXmlFindOrCreate);
  auto s = Fresh();
  DefaultNgrdSettings(s.get(), kAllGroups);
  s->Hook = 0;
  s->http_auto_block = 1;
  // Typed with a blank only; the document below holds "110, 995", because the text is made anew
  // from the parsed numbers.
  ParsePortList(u"110 995", s->POP3_ports);
  EXPECT_EQ(NgrdSettingsToXml(doc, node, s.get(), kAllGroups), 1);
  WCHAR text[kPortTextChars];
  std::uint32_t capacity = kPortTextChars;
  ASSERT_EQ(NodeGetString(doc, node, u"POP3_ports", text, &capacity), 1);
  EXPECT_EQ(std::u16string(text), u"110, 995");

  auto back = Fresh();
  EXPECT_EQ(NgrdSettingsFromXml(doc, node, back.get(), kAllGroups, true), 1);
  EXPECT_EQ(back->Hook, 0u);
  EXPECT_EQ(back->http_auto_block, 1u);
  EXPECT_EQ(Ports(back->POP3_ports), (std::vector<std::uint16_t>{110, 995}));
  EXPECT_EQ(Ports(back->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
  XmlDocFree(doc);
}

// The 80 before the bad part is not taken over: one invalid entry rejects the whole text. The
// record comes from Fresh, so the default ports that remain were put there by the failing call
// itself.
TEST(NgrdSettingsXml, AnInvalidPortTextKeepsTheListAndFails) {
  XmlDoc* doc = XmlDocCreate();
  XmlNode* node = NodeGetSubnode(doc, XmlDocCreateRoot(doc, u"ROOT"), u"SETTINGS", kXmlFindOrCreate);
  NodeWrite(doc, node, u"HTTP_ports", NODE_STRING, u"80, x", 0);
  auto s = Fresh();
  EXPECT_EQ(NgrdSettingsFromXml(doc, node, s.get(), kAllGroups, true), 0);
  EXPECT_EQ(Ports(s->HTTP_ports), (std::vector<std::uint16_t>{80, 8080, 3128}));
  XmlDocFree(doc);
}

// ---- Port lists as text ----------------------------------------------------------

TEST(NgrdPortLists, ParseTable) {
  struct Case {
    const char16_t* text;
    int count;
    std::vector<std::uint16_t> ports;
  };
  // Semicolon, comma, blank and tab all separate, also several in a row, and a port of 0 is
  // skipped. So "110;995,,0 " counts 2. Letters after digits are dropped ("80abc" is 80), but an
  // entry that starts with something other than a digit makes the whole text invalid, -1.
  const Case cases[] = {
      {u"110;995,,0 65536", -1, {}},  // a port above 65535 makes the text invalid
      {u"110;995,,0 ", 2, {110, 995}},
      {u"110 995\t25", 3, {110, 995, 25}},
      {u";,;, 80", 1, {80}},
      {u"80, ", 1, {80}},
      {u"80,", 1, {80}},
      {u"x80", -1, {}},
      {u"80, x", -1, {}},
      {u"-80", -1, {}},
      {u"80abc,81", 2, {80, 81}},
      {u"65535", 1, {65535}},
      {u"65536", -1, {}},
      {u"99999999999", -1, {}},
      {u"0, 0", 0, {}},
      {u"", 0, {}},
      {u" ;, ", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    std::uint16_t list[kPortSlots];
    // With every slot at 0xEEEE, the 0 expected behind the last port must have been written by the
    // parser, also when the count is 0.
    std::memset(list, 0xEE, sizeof(list));
    EXPECT_EQ(ParsePortList(c.text, list), c.count);
    // After -1 only the answer is checked; what the list then holds is left open, so callers
    // should not rely on it.
    if (c.count >= 0) {
      EXPECT_EQ(Ports(list), c.ports);
      EXPECT_EQ(list[c.count], 0);
    }
  }
}

TEST(NgrdPortLists, FormatJoinsWithCommaAndBlankWithinTheCapacity) {
  std::uint16_t list[kPortSlots] = {110, 995, 0};
  WCHAR text[kPortTextChars];
  FormatPortList(list, text, kPortTextChars);
  EXPECT_EQ(std::u16string(text), u"110, 995");
  // The capacity counts the ending 0: "110, " is 5 characters and fills the 6 exactly.
  FormatPortList(list, text, 6);
  EXPECT_EQ(std::u16string(text), u"110, ");
  std::uint16_t empty[kPortSlots] = {};
  FormatPortList(empty, text, kPortTextChars);
  EXPECT_EQ(std::u16string(text), u"");
  // All slots are used and no 0 ends the list, so the formatter has to stop by itself at the end
  // of the array. Of the 32 ports, 60000 to 60030 come back and 60031 is lost.
  std::uint16_t full[kPortSlots];
  for (int i = 0; i < kPortSlots; ++i) full[i] = static_cast<std::uint16_t>(60000 + i);
  FormatPortList(full, text, kPortTextChars);
  std::uint16_t back[kPortSlots];
  EXPECT_EQ(ParsePortList(text, back), 31);  // 31 five-digit ports fit in 248 characters
  EXPECT_EQ(back[30], 60030);
}

// ---- User agents ---------------------------------------------------------------

// The host of the user-agent list: code 11 opens the module's key, code 25
// the current profile's settings key.
DWORD ORVEX_STDCALL AgentHost(DWORD module_id, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void*,
                              DWORD*, DWORD* result) {
  // The checks stand in for a strict host: a wrong module id or no place for the result is refused
  // before the code is looked at. A known code with too short an input counts as not handled.
  if (module_id != ModuleId("NGRD") || !result) return kStatusBadArgument;
  const std::u16string* path = nullptr;
  if (code == kHostModuleKey && in_length >= 4) path = &kModuleKey;
  if (code == kHostProfileKey && in_length >= sizeof(HostUiProfileOpen)) path = &kSettings;
  if (!path) return kStatusNotHandled;
  (void)in;
  win::HKEY key = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path->c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
    return 1;
  *result = key;
  // The key stays open and goes to the caller through result; this function does not close it.
  return kStatusOk;
}

// The host is set once the base fixture is ready and taken away before that is torn down, so it is
// not left in place for later tests or called without the test registry.
class NgrdUserAgents : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    SetNgrdHost(&AgentHost, ModuleId("NGRD"));
  }
  void TearDown() override {
    SetNgrdHost(nullptr, 0);
    RootedTest::TearDown();
  }
  // Copies text and mark into pairs, so that EXPECT_EQ compares the characters, case included, and
  // prints whole rows on failure.
  static std::vector<std::pair<std::string, std::uint32_t>> Rows(const CUserAgentList& list) {
    std::vector<std::pair<std::string, std::uint32_t>> rows;
    for (const UserAgentRecord& r : list.Records()) rows.emplace_back(r.text, r.active);
    return rows;
  }
  using Rows_t = std::vector<std::pair<std::string, std::uint32_t>>;
};

// Empty parts between bars are dropped. The profile's entry matches without regard to case and the
// seen spelling is kept. New\new.exe is only in the profile: it joins the list but stays inactive,
// so ActiveText does not give it.
TEST_F(NgrdUserAgents, SeenEntriesSortedAndTheProfilesActiveOnesMarked) {
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"Opera\\opera.exe|IE\\iexplore.exe||wget\\wget.exe|");
  orvex::testing::WriteText(kSettings, u"active_ua_list", u"ie\\IEXPLORE.EXE|New\\new.exe");
  CUserAgentList list;
  list.Load(nullptr);
  EXPECT_EQ(Rows(list), (Rows_t{{"IE\\iexplore.exe", 1}, {"New\\new.exe", 0}, {"Opera\\opera.exe", 0},
                                {"wget\\wget.exe", 0}}));
  char text[kActiveUaListChars];
  EXPECT_TRUE(list.ActiveText(text, sizeof(text)));
  EXPECT_STREQ(text, "IE\\iexplore.exe");
}

TEST_F(NgrdUserAgents, AGivenTextTakesThePlaceOfTheProfile) {
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"Opera\\opera.exe|IE\\iexplore.exe");
  orvex::testing::WriteText(kSettings, u"active_ua_list", u"IE\\iexplore.exe");
  CUserAgentList list;
  list.Load("opera\\opera.exe");
  char text[kActiveUaListChars];
  list.ActiveText(text, sizeof(text));
  EXPECT_STREQ(text, "Opera\\opera.exe");
  // The index is the place in the sorted list, not in the stored value: 0 is IE, although Opera
  // was written first. ActiveText follows the same order.
  list.SetActive(0, true);
  list.ActiveText(text, sizeof(text));
  EXPECT_STREQ(text, "IE\\iexplore.exe|Opera\\opera.exe");
  // What ActiveText wrote loads back to the same marks.
  CUserAgentList again;
  again.Load(text);
  EXPECT_EQ(Rows(again), Rows(list));
}

TEST_F(NgrdUserAgents, DefaultsAreAllInactiveAndGiveAnEmptyText) {
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", u"b\\b.exe|a\\a.exe");
  CUserAgentList list;
  list.Load("a\\a.exe");
  list.LoadDefaults();
  EXPECT_EQ(Rows(list), (Rows_t{{"a\\a.exe", 0}, {"b\\b.exe", 0}}));
  // Starts as "x" so that the empty text must really have been written and is not just an
  // untouched buffer.
  char text[16] = "x";
  EXPECT_TRUE(list.ActiveText(text, sizeof(text)));
  EXPECT_STREQ(text, "");
}

TEST_F(NgrdUserAgents, NarrowTextsLongEntriesAndTheCapacity) {
  const std::u16string long_entry(80, u'z');
  orvex::testing::WriteText(kModuleKey, u"UserAgentList", (u"Браузер\\программа.exe|" + long_entry).c_str());
  CUserAgentList list;
  list.Load(nullptr);
  auto records = list.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(std::string(records[0].text), std::string(63, 'z'));  // 'z' sorts before Cyrillic
  EXPECT_EQ(win::WideFromAnsi(records[1].text), u"Браузер\\программа.exe");
  list.SetActive(0, true);
  list.SetActive(1, true);
  // The two entries need 63 + 1 for the bar + 21 characters + the ending 0, 86 bytes in the
  // one-byte code page. That fits in 100 but not in the 70 used below, where the bar is left out
  // along with the entry.
  char text[100];
  EXPECT_TRUE(list.ActiveText(text, sizeof(text)));
  EXPECT_EQ(win::WideFromAnsi(text), std::u16string(63, u'z') + u"|Браузер\\программа.exe");
  // The second entry does not fit: it is left out whole, and that is told.
  EXPECT_FALSE(list.ActiveText(text, 70));
  EXPECT_EQ(std::string(text), std::string(63, 'z'));
}

TEST_F(NgrdUserAgents, WithoutAValueOrAHostTheListIsEmpty) {
  CUserAgentList list;
  list.Load(nullptr);
  EXPECT_TRUE(list.Records().empty());
  // With no host neither key can be opened, so the given text is the only source. Its entry is
  // listed but not marked, since a mark needs an entry that was already seen.
  SetNgrdHost(nullptr, 0);
  list.Load("a\\a.exe");
  EXPECT_EQ(Rows(list), (Rows_t{{"a\\a.exe", 0}}));  // new entries start inactive
}

}  // namespace
}  // namespace orvex::ngrd
