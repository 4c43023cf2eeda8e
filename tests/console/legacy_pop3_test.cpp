// The former POP3 filter's clean-up over the real hive of the test's root:
// what the current user's registry holds before and after.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "console/legacy_pop3.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

// Puts mail accounts and the filter's own records into the test root's HKEY_CURRENT_USER, runs
// RemoveLegacyPop3Filter and checks what is left. A record and a mail account meet through ac_id,
// which is the last part of the account's key, below the client path that ac_type picks.
// MailAccount and FilterAccount write the two sides before the clean-up; Server, Port and Exists
// read single results after it. UserHive turns the whole hive into text for the cases where
// nothing at all may change.
constexpr char16_t kFilter[] = u"Software\\TRELANE\\ORX\\CurrentVersion\\ORVEX for POP3";
// The three client paths end in a separator so that an account's id can be appended directly. In
// the tests ac_type 1 leads here, 2 to kOffice and 7 to kOffice8.
constexpr char16_t kExpress[] = u"Software\\Microsoft\\Internet Account Manager\\Accounts\\";
constexpr char16_t kOffice[] = u"Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts\\";
constexpr char16_t kOffice8[] = u"Software\\Microsoft\\Office\\8.0\\Outlook\\Internet Account Manager\\Accounts\\";

// Every key and value below a key, one line each, in enumeration order.
void Dump(win::HKEY root, const std::u16string& path, std::string* out) {
  RegistryKey key;
  // A key that does not open adds nothing, not even its heading line.
  if (win::RegOpenKeyExW(root, path.c_str(), 0, win::KEY_READ, key.out()) != 0) return;
  *out += "[" + win::Utf8FromWide(path) + "]\n";
  for (win::DWORD i = 0;; ++i) {
    char16_t name[512];
    win::BYTE data[1024];
    // The lengths go in as capacities and come back as actual sizes, so they are set afresh on
    // each turn.
    win::DWORD name_length = 512, type = 0, size = sizeof(data);
    // Any non-zero status ends the loop, the end of the list as well as an entry too big for the
    // buffers. Fixtures must keep names below 512 characters and data within 1024 bytes to be
    // dumped in full.
    if (win::RegEnumValueW(key.get(), i, name, &name_length, nullptr, &type, data, &size) != 0) break;
    *out += win::Utf8FromWide(std::u16string(name, name_length)) + " " + std::to_string(type) + " " +
            std::string(reinterpret_cast<const char*>(data), size) + "\n";
  }
  for (win::DWORD i = 0;; ++i) {
    char16_t name[512];
    win::DWORD name_length = 512;
    if (win::RegEnumKeyExW(key.get(), i, name, &name_length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    // The root has an empty path and must not give its children a leading separator: the tests
    // search for "[Software\...", not "[\Software\...".
    Dump(root, path.empty() ? std::u16string(name, name_length) : path + u"\\" + std::u16string(name, name_length),
         out);
  }
}

std::string UserHive() {
  std::string out;
  Dump(win::HKEY_CURRENT_USER, u"", &out);
  return out;
}

// A failure is recorded but does not stop the test. The caller takes over the handle; the callers
// here hand it to a RegistryKey at once.
win::HKEY Create(const std::u16string& path) {
  win::HKEY key = 0;
  EXPECT_EQ(RegOpenOrCreate(win::HKEY_CURRENT_USER, path.c_str(), &key, win::KEY_ALL_ACCESS), 0);
  return key;
}

// A mail client's account with its servers as the filter left them.
void MailAccount(const std::u16string& path) {
  RegistryKey key(Create(path));
  WriteRegistryString(key.get(), u"POP3 Server", u"127.0.0.1");
  WriteRegistryDword(key.get(), u"POP3 Port", 10110);
  WriteRegistryString(key.get(), u"Account Name", u"mine");
}

// One numbered record of the filter: number goes into the key's name, kind into ac_type and id
// into ac_id. A null server or a false has_port leaves that value out of the registry altogether,
// which is not the same as storing an empty one.
struct Account {
  int number;
  DWORD kind;
  std::u16string id;
  const char16_t* server;  // null: not stored
  bool has_port;
  DWORD port;
};

void FilterAccount(const Account& a) {
  RegistryKey key(Create(std::u16string(kFilter) + u"\\Accounts\\Account" + win::WideFromUtf8(std::to_string(a.number))));
  WriteRegistryDword(key.get(), u"ac_type", a.kind);
  WriteRegistryString(key.get(), u"ac_id", a.id.c_str());
  WriteRegistryDword(key.get(), u"in_port", 10110);
  if (a.server) WriteRegistryString(key.get(), u"out_server", a.server);
  if (a.has_port) WriteRegistryDword(key.get(), u"out_port", a.port);
}

// A missing key reads as "(none)", so an account that vanished cannot pass for one left alone.
std::u16string Server(const std::u16string& path) {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, key.out()) != 0) return u"(none)";
  WCHAR text[256] = {};
  ReadRegistryString(key.get(), u"POP3 Server", text, 256);
  return text;
}

// A missing key or value reads as 0, a port no test here expects.
DWORD Port(const std::u16string& path) {
  RegistryKey key;
  DWORD port = 0;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, key.out()) == 0)
    ReadRegistryDword(key.get(), u"POP3 Port", &port);
  return port;
}

bool Exists(const std::u16string& path) {
  RegistryKey key;
  return win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_READ, key.out()) == 0;
}

class LegacyPop3Test : public orvex::testing::RootedTest {};

TEST_F(LegacyPop3Test, WithoutTheFiltersKeyNothingChangesNotEvenTheVendorsKey) {
  { RegistryKey vendor(Create(u"Software\\TRELANE")); }
  { RegistryKey orx(Create(u"Software\\TRELANE\\ORX\\CurrentVersion\\Other")); }
  MailAccount(std::u16string(kExpress) + u"one");
  const std::string before = UserHive();
  // Shows that the dump really reaches the fixture's keys; two empty dumps would also compare
  // equal.
  ASSERT_NE(before.find("[Software\\TRELANE\\ORX\\CurrentVersion\\Other]"), std::string::npos) << before;
  RemoveLegacyPop3Filter();
  EXPECT_EQ(UserHive(), before);
  // An empty vendor key alone stays too.
  DeleteRegistryTree(win::HKEY_CURRENT_USER, u"Software\\TRELANE\\ORX");
  // Taken again because deleting ORX has changed the hive since the first dump.
  const std::string empty_vendor = UserHive();
  RemoveLegacyPop3Filter();
  EXPECT_EQ(UserHive(), empty_vendor);
  EXPECT_TRUE(Exists(u"Software\\TRELANE"));
}

TEST_F(LegacyPop3Test, EveryNumberedAccountIsRestoredWhateverTheGapsAndTheOldTreeGoes) {
  MailAccount(std::u16string(kExpress) + u"00000001");
  MailAccount(std::u16string(kOffice) + u"00000002");
  MailAccount(std::u16string(kOffice8) + u"00000003");
  MailAccount(std::u16string(kExpress) + u"00000009");
  FilterAccount({0, 1, u"00000001", u"pop.one.example", true, 110});
  FilterAccount({1, 2, u"00000002", u"pop.two.example", true, 995});
  // No Account2: the later ones are read all the same.
  FilterAccount({3, 7, u"00000003", u"pop.three.example", true, 1110});
  // Kind 9 names no mail client: skipped.
  FilterAccount({4, 9, u"00000009", u"pop.nine.example", true, 9});
  RemoveLegacyPop3Filter();
  EXPECT_EQ(Server(std::u16string(kExpress) + u"00000001"), u"pop.one.example");
  EXPECT_EQ(Port(std::u16string(kExpress) + u"00000001"), 110u);
  EXPECT_EQ(Server(std::u16string(kOffice) + u"00000002"), u"pop.two.example");
  EXPECT_EQ(Port(std::u16string(kOffice) + u"00000002"), 995u);
  EXPECT_EQ(Server(std::u16string(kOffice8) + u"00000003"), u"pop.three.example");
  EXPECT_EQ(Port(std::u16string(kOffice8) + u"00000003"), 1110u);
  // An Express account with this very id exists, so treating the unknown kind 9 as kind 1 would
  // show up here as pop.nine.example.
  EXPECT_EQ(Server(std::u16string(kExpress) + u"00000009"), u"127.0.0.1");
  EXPECT_EQ(Port(std::u16string(kExpress) + u"00000009"), 10110u);
  // The whole old tree, and the vendor key it left empty.
  EXPECT_FALSE(Exists(u"Software\\TRELANE\\ORX"));
  EXPECT_FALSE(Exists(u"Software\\TRELANE"));
  EXPECT_TRUE(Exists(u"Software\\Microsoft"));
}

TEST_F(LegacyPop3Test, AValueTheFilterDidNotStoreIsNotWritten) {
  MailAccount(std::u16string(kExpress) + u"a");
  MailAccount(std::u16string(kExpress) + u"b");
  FilterAccount({0, 1, u"a", nullptr, true, 110});
  FilterAccount({1, 1, u"b", u"pop.b.example", false, 0});
  // Something else of the vendor's: the vendor key stays.
  { RegistryKey other(Create(u"Software\\TRELANE\\Other")); }
  RemoveLegacyPop3Filter();
  EXPECT_EQ(Server(std::u16string(kExpress) + u"a"), u"127.0.0.1");
  EXPECT_EQ(Port(std::u16string(kExpress) + u"a"), 110u);
  EXPECT_EQ(Server(std::u16string(kExpress) + u"b"), u"pop.b.example");
  EXPECT_EQ(Port(std::u16string(kExpress) + u"b"), 10110u);
  EXPECT_FALSE(Exists(u"Software\\TRELANE\\ORX"));
  EXPECT_TRUE(Exists(u"Software\\TRELANE\\Other"));
}

TEST_F(LegacyPop3Test, AnAccountNameIsOneKeyAndIsAlwaysTerminated) {
  // A name of 64 characters stored without a terminator reads as its
  // first 63; a name with a separator would reach another key.
  const std::u16string long_id(64, u'x');
  MailAccount(std::u16string(kExpress) + long_id.substr(0, 63));
  MailAccount(std::u16string(kExpress) + u"a\\deeper");
  MailAccount(std::u16string(kExpress) + u"a");
  {
    RegistryKey key(Create(std::u16string(kFilter) + u"\\Accounts\\Account0"));
    WriteRegistryDword(key.get(), u"ac_type", 1);
    // Written raw because the size has to leave out the terminator: 64 characters of 2 bytes make
    // 128.
    WriteRegistryValue(key.get(), u"ac_id", win::REG_SZ, long_id.data(), 128);
    WriteRegistryString(key.get(), u"out_server", u"pop.long.example");
  }
  // The key a\deeper does exist, so an id joined to the path unchecked would find it and change
  // its server.
  FilterAccount({1, 1, u"a\\deeper", u"pop.deep.example", true, 1});
  std::vector<LegacyPop3Entry> accounts;
  ASSERT_TRUE(ReadLegacyPop3Accounts(&accounts));
  // Both records are read; the one with the separator is turned down only when accounts are
  // restored.
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(std::u16string(accounts[0].account.ac_id), long_id.substr(0, 63));
  EXPECT_FALSE(accounts[0].has_port);
  RemoveLegacyPop3Filter();
  EXPECT_EQ(Server(std::u16string(kExpress) + long_id.substr(0, 63)), u"pop.long.example");
  EXPECT_EQ(Server(std::u16string(kExpress) + u"a\\deeper"), u"127.0.0.1");
}

TEST_F(LegacyPop3Test, AnAccountRecordIsTheFiltersLayout) {
  // 4 bytes come before ac_id, its 64 two-byte characters end at 132, in_port takes 4 more up to
  // 136, and 256 bytes for out_server lead to 392.
  EXPECT_EQ(offsetof(LegacyPop3Account, ac_id), 4u);
  EXPECT_EQ(offsetof(LegacyPop3Account, in_port), 132u);
  EXPECT_EQ(offsetof(LegacyPop3Account, out_server), 136u);
  EXPECT_EQ(offsetof(LegacyPop3Account, out_port), 392u);
}

}  // namespace
}  // namespace orvex::console
