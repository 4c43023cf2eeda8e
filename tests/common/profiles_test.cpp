/*
 * Tests the settings profiles of a module, kept in the registry as numbered Config keys below one
 * root, each with a name and its own records. Most tests lay out a store with MakeStore, call one
 * profile function, and then look at the registry directly as well as through List. The Marker
 * written into each profile tells which one was opened or moved, even after its number has
 * changed. Two tests make the disk writes fail in a child process, so that the limit set there
 * does not affect the rest of the run.
 */
#include "common/profiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WriteText;
using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

constexpr const char16_t* kModule = u"Test";
const std::u16string kRoot = u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Test\\Settings";

// Builds the key path with three digits, zeros included: 7 gives Config007. Numbers must stay from
// 0 to 999.
std::u16string ConfigPath(int number) {
  char16_t digits[4] = {static_cast<char16_t>(u'0' + number / 100),
                        static_cast<char16_t>(u'0' + number / 10 % 10),
                        static_cast<char16_t>(u'0' + number % 10), 0};
  return kRoot + u"\\Config" + digits;
}

// A store with one profile per name (null: a key without PROFILE_NAME);
// each profile's "Scanner" record holds a Marker with the profile's number
// as it was made.
void MakeStore(const std::vector<const char16_t*>& names, DWORD enabled) {
  Key root;
  ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, kRoot.c_str(), root.out(), win::KEY_ALL_ACCESS), 0);
  ASSERT_EQ(WriteRegistryDword(root, PROFILES_ENABLED, enabled), 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::u16string path = ConfigPath(static_cast<int>(i));
    // A single digit is appended, so a store made here can have at most ten profiles.
    std::u16string marker = u"made as " + std::u16string(1, static_cast<char16_t>(u'0' + i));
    WriteText(path + u"\\Scanner", u"Marker", marker.c_str());
    if (names[i]) WriteText(path, PROFILE_NAME, names[i]);
  }
}

std::u16string MarkerOf(HKEY record) {
  char16_t text[64] = {};
  return ReadRegistryString(record, u"Marker", text, 64) ? std::u16string(text) : u"<none>";
}

// Asks for the size, reads the list and splits it. Names lie one after another, each with its NUL,
// and an empty name ends the list.
std::vector<std::u16string> List() {
  DWORD size = 0;
  ProfileList(kModule, nullptr, &size);
  // The extra zero unit stops the loop below even if the list came back without its end mark.
  std::vector<char16_t> buffer(size + 1, 0);
  DWORD capacity = size;
  EXPECT_EQ(ProfileList(kModule, buffer.data(), &capacity), 1);
  EXPECT_EQ(capacity, size);
  std::vector<std::u16string> names;
  // Each step skips the name just added and its NUL.
  for (const char16_t* p = buffer.data(); *p; p += names.back().size() + 1) names.emplace_back(p);
  return names;
}

class ProfilesTest : public RootedTest {};

TEST_F(ProfilesTest, EmptyStoreListsNothingAndOpenCreatesTheFirstProfile) {
  DWORD size = 10;
  char16_t buffer[10];
  EXPECT_EQ(ProfileList(kModule, buffer, &size), 0) << "no store at all";
  EXPECT_EQ(size, 0u);

  // Opening the root makes the key but no profile. The list then succeeds and consists of its end
  // mark alone, hence size 1.
  HKEY created = ProfileOpenRoot(kModule, win::KEY_READ | win::KEY_WRITE, nullptr);
  ASSERT_NE(created, 0u);
  win::RegCloseKey(created);
  size = 10;
  EXPECT_EQ(ProfileList(kModule, buffer, &size), 1);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(buffer[0], 0);

  Key record;
  *record.out() = ProfileOpen(kModule, u"", 1, u"Scanner", 0);
  ASSERT_NE(record, 0u);
  // With neither a name nor a current profile to go by, the new profile is named after its key.
  EXPECT_EQ(ReadText(ConfigPath(0), PROFILE_NAME), u"Config000");
  EXPECT_TRUE(Exists(ConfigPath(0) + u"\\Scanner"));
  EXPECT_FALSE(Exists(ConfigPath(1)));
}

TEST_F(ProfilesTest, ListRepairsMissingNamesAndCutsLongOnes) {
  // 70 characters exceed what the list gives out: it shows the first 63. The registry keeps the
  // full name, and ProfileFind still matches it in full.
  std::u16string long_name(70, u'Ж');
  MakeStore({u"Первый", nullptr, long_name.c_str()}, 1);
  std::vector<std::u16string> expected = {u"Первый", u"Config001", std::u16string(63, u'Ж')};
  EXPECT_EQ(List(), expected);
  EXPECT_EQ(ReadText(ConfigPath(1), PROFILE_NAME), u"Config001") << "repaired in the registry";
  EXPECT_EQ(ReadText(ConfigPath(2), PROFILE_NAME), long_name) << "a long name is kept, not replaced";
  EXPECT_EQ(ProfileFind(kModule, long_name.c_str(), nullptr), 2);
}

TEST_F(ProfilesTest, ListIntoShortBufferWritesNothingPastIt) {
  MakeStore({u"Один", u"Два"}, 1);
  // "Один" takes 5 units with its NUL, "Два" takes 4, and the end mark takes 1.
  const DWORD needed = 5 + 4 + 1;
  struct Case {
    DWORD capacity;
    // Capacity 5 would hold the first name, yet the result is still 0, as a partial list does not
    // count as success. The size needed is reported in each case.
    int result;
  } cases[] = {{needed + 3, 1}, {needed, 1}, {needed - 1, 0}, {5, 0}, {0, 0}};
  for (const auto& c : cases) {
    std::vector<char16_t> buffer(needed + 8, u'#');
    DWORD size = c.capacity;
    EXPECT_EQ(ProfileList(kModule, buffer.data(), &size), c.result) << c.capacity;
    EXPECT_EQ(size, needed) << c.capacity;
    // Everything from the stated capacity onward must still hold the filler.
    for (DWORD i = c.capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], u'#') << c.capacity;
    if (c.result) {
      EXPECT_EQ(std::u16string(buffer.data(), needed), std::u16string(u"Один\0Два\0", needed));
    }
  }
}

// Case is ignored for both alphabets, but letters are not merged: "Ёлка" matches "ЁЛКА", while
// "елка" does not. A failed search still reports how many profiles there are, except for an empty
// name, which gives -1 and a count of 0.
TEST_F(ProfilesTest, FindIgnoresCaseOfLatinAndCyrillicNames) {
  MakeStore({u"Scanner", u"Проверка дисков", u"ЁЛКА"}, 1);
  struct Case {
    const char16_t* name;
    int index;
  } cases[] = {
      {u"scanner", 0}, {u"SCANNER", 0}, {u"ПРОВЕРКА ДИСКОВ", 1}, {u"проверка Дисков", 1},
      {u"ёлка", 2},    {u"Ёлка", 2},    {u"елка", -1},          {u"Нет такого", -1},
      {u"", -1},
  };
  for (const auto& c : cases) {
    int count = -5;
    EXPECT_EQ(ProfileFind(kModule, c.name, &count), c.index);
    EXPECT_EQ(count, c.name[0] ? 3 : 0);
    EXPECT_EQ(ProfileFind(kModule, c.name, nullptr), c.index);
  }
  EXPECT_EQ(ProfileFind(u"Missing", u"Scanner", nullptr), -1) << "no store";
}

TEST_F(ProfilesTest, ProfilesOffUseOnlyTheFirst) {
  MakeStore({u"Первый", u"Второй", u"Третий"}, 0);
  EXPECT_EQ(List(), std::vector<std::u16string>{u"Первый"});
  Key record;
  *record.out() = ProfileOpen(kModule, u"Третий", 0, u"Scanner", 0);
  // The third profile exists under the requested name, but the setting makes the call open the
  // first one.
  ASSERT_NE(record, 0u);
  EXPECT_EQ(MarkerOf(record), u"made as 0");
  int count = 0;
  EXPECT_EQ(ProfileFind(kModule, u"что угодно", &count), 1);
  EXPECT_EQ(count, 1);
  // Deleting is refused as well, even for a profile that is really there.
  EXPECT_EQ(ProfileDelete(kModule, u"Второй"), 0);
  EXPECT_TRUE(Exists(ConfigPath(1)));
}

// The order of choice is the given name, then the current profile, then the first. An unknown name
// also ends at the first when creation is not allowed, so the caller gets a usable record in each
// row.
TEST_F(ProfilesTest, OpenFindsNamedAndCurrentProfilesAndFallsBack) {
  MakeStore({u"Первый", u"Второй", u"Третий"}, 1);
  struct Case {
    const char16_t* current;  // null: no current profile
    const char16_t* name;
    const char16_t* marker;
  } cases[] = {
      {nullptr, u"ВТОРОЙ", u"made as 1"},  // by name, case ignored
      {u"третий", u"", u"made as 2"},      // the current profile
      {nullptr, u"", u"made as 0"},        // no current: the first
      {nullptr, u"Нет такого", u"made as 0"},  // not found, not created: the first
  };
  for (const auto& c : cases) {
    Key root;
    ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, kRoot.c_str(), root.out(), win::KEY_ALL_ACCESS), 0);
    // Rows share one store, so a current profile set by an earlier row has to go first.
    win::RegDeleteValueW(root, PROFILE_CURRENTPROFILE);
    if (c.current) {
      ASSERT_EQ(WriteRegistryString(root, PROFILE_CURRENTPROFILE, c.current), 1);
    }
    Key record;
    *record.out() = ProfileOpen(kModule, c.name, 0, u"Scanner", 0);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(MarkerOf(record), c.marker);
  }
  EXPECT_FALSE(Exists(ConfigPath(3))) << "nothing was created";
}

TEST_F(ProfilesTest, OpenCreatesAMissingProfileOrRecord) {
  MakeStore({u"Первый", u"Второй"}, 1);
  // The third argument allows a missing profile to be created, and the last one asks for write
  // access. The new profile takes the next free number, 2.
  Key created;
  *created.out() = ProfileOpen(kModule, u"Новый", 1, u"Scanner", 1);
  ASSERT_NE(created, 0u);
  EXPECT_EQ(WriteRegistryDword(created, u"Value", 7), 1) << "opened for writing";
  EXPECT_EQ(ReadText(ConfigPath(2), PROFILE_NAME), u"Новый");
  EXPECT_TRUE(Exists(ConfigPath(2) + u"\\Scanner"));

  // A record subkey the profile lacks is created even for reading.
  Key record;
  *record.out() = ProfileOpen(kModule, u"второй", 0, u"Mail", 0);
  ASSERT_NE(record, 0u);
  EXPECT_TRUE(Exists(ConfigPath(1) + u"\\Mail"));

  // No name and no current profile: the first one, never renamed.
  Key first;
  *first.out() = ProfileOpen(kModule, u"", 1, u"Scanner", 1);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(MarkerOf(first), u"made as 0");
  EXPECT_EQ(ReadText(ConfigPath(0), PROFILE_NAME), u"Первый");
  EXPECT_FALSE(Exists(ConfigPath(3)));
}

TEST_F(ProfilesTest, OpenExistingCreatesNothing) {
  // This call returns 0 instead of falling back or creating, and even the root key must not appear
  // as a side effect.
  EXPECT_EQ(ProfileOpenExisting(kModule, u"", u"Settings"), 0u);
  EXPECT_FALSE(Exists(kRoot));
  MakeStore({u"Первый", u"Второй"}, 1);
  Key record;
  *record.out() = ProfileOpenExisting(kModule, u"второй", u"Scanner");
  ASSERT_NE(record, 0u);
  EXPECT_EQ(MarkerOf(record), u"made as 1");
  EXPECT_EQ(ProfileOpenExisting(kModule, u"второй", u"Mail"), 0u);
  EXPECT_FALSE(Exists(ConfigPath(1) + u"\\Mail"));
}

TEST_F(ProfilesTest, MakeCurrent) {
  MakeStore({u"Первый", u"Второй"}, 1);
  char16_t current[64];
  EXPECT_EQ(ProfileGetCurrent(kModule, current, 64), 0);
  EXPECT_EQ(current[0], 0);
  // An unknown name is refused, and the setting stays as it was.
  EXPECT_EQ(ProfileMakeCurrent(kModule, u"Нет такого"), 0);
  EXPECT_EQ(ProfileGetCurrent(kModule, current, 64), 0);
  EXPECT_EQ(ProfileMakeCurrent(kModule, u"Второй"), 1);
  EXPECT_EQ(ProfileGetCurrent(kModule, current, 64), 1);
  EXPECT_EQ(std::u16string(current), u"Второй");
  // A short buffer gives the name cut to 3 characters and a NUL, and still counts as success,
  // unlike ProfileList.
  EXPECT_EQ(ProfileGetCurrent(kModule, current, 4), 1);
  EXPECT_EQ(std::u16string(current), u"Вто");
  Key record;
  *record.out() = ProfileOpen(kModule, nullptr, 0, u"Scanner", 0);
  // A null name works like an empty one and leads to the current profile.
  EXPECT_EQ(MarkerOf(record), u"made as 1");
}

// Profiles are counted from 0 without gaps, so a deletion has to fill the hole. The last profile
// moves into it: removing number 1 of four turns Config003 into Config001, which puts "Четвёртый"
// ahead of "Третий".
TEST_F(ProfilesTest, DeleteKeepsTheNumbersDense) {
  MakeStore({u"Первый", u"Второй", u"Третий", u"Четвёртый"}, 1);
  ASSERT_EQ(ProfileMakeCurrent(kModule, u"Первый"), 1);

  EXPECT_EQ(ProfileDelete(kModule, u"второй"), 1);
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Первый", u"Четвёртый", u"Третий"}));
  EXPECT_EQ(ReadText(ConfigPath(1) + u"\\Scanner", u"Marker"), u"made as 3") << "moved with its records";
  EXPECT_FALSE(Exists(ConfigPath(3)));

  // The last one: nothing moves.
  EXPECT_EQ(ProfileDelete(kModule, u"Третий"), 1);
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Первый", u"Четвёртый"}));
  EXPECT_EQ(ReadText(ConfigPath(1) + u"\\Scanner", u"Marker"), u"made as 3");
  EXPECT_FALSE(Exists(ConfigPath(2)));

  // The current profile cannot be deleted, so the stored setting does not come to name a missing
  // one this way.
  struct Case {
    const char16_t* name;
  } refused[] = {{u"первый"} /* current */, {u""}, {nullptr}, {u"Нет такого"}};
  for (const auto& c : refused) EXPECT_EQ(ProfileDelete(kModule, c.name), 0);
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Первый", u"Четвёртый"}));
}

// The move of a profile fails when the hive cannot grow: the write-ahead log
// is emptied, then the process may write files of at most 256 KiB, enough to
// delete a small profile but not to copy one holding 512 KiB.
ORVEX_TEST_CHILD(delete_with_full_disk) {
  std::string hive = win::InstallRoot() + "/registry.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(hive.c_str(), &db) != SQLITE_OK) return 10;
  sqlite3_busy_timeout(db, 10000);
  // The TRUNCATE mode moves the log into the database and cuts the log file to zero length, so
  // growth of the log is measured from nothing.
  int rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return 11;
  // By default this signal ends the process. Once it is ignored, the write fails with an error
  // that the code under test can handle.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
  limit.rlim_cur = 256 * 1024;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 13;
  // Exit code 0 means that ProfileDelete reported the failure. The other codes show which step
  // went wrong.
  return ProfileDelete(kModule, u"Первый") == 0 ? 0 : 14;
}

TEST_F(ProfilesTest, FailedMoveIsReportedAndLosesNothing) {
  MakeStore({u"Первый", u"Второй", u"Третий"}, 1);
  // The data goes into the last profile, the one that has to move when the first is deleted. At
  // 512 KiB it is twice the limit set in the child.
  std::vector<win::BYTE> big(512 * 1024);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<win::BYTE>(i * 7);
  {
    Key record;
    ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, (ConfigPath(2) + u"\\Scanner").c_str(), record.out(),
                              win::KEY_ALL_ACCESS),
              0);
    ASSERT_EQ(WriteRegistryBinary(record, u"Big", big.data(), static_cast<DWORD>(big.size())), 1);
  }
  EXPECT_EQ(orvex::testing::RunChild("delete_with_full_disk"), 0);

  // The profile to move is still whole where it was.
  Key source;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (ConfigPath(2) + u"\\Scanner").c_str(), 0,
                               win::KEY_READ, source.out()),
            ERROR_SUCCESS);
  std::vector<win::BYTE> back(big.size());
  EXPECT_EQ(ReadRegistryBinary(source, u"Big", back.data(), static_cast<DWORD>(back.size())), 1);
  EXPECT_EQ(back, big);
  EXPECT_EQ(ReadText(ConfigPath(2), PROFILE_NAME), u"Третий");
  // The middle profile keeps its number, as only the last one is ever due to move.
  EXPECT_EQ(ProfileFind(kModule, u"Второй", nullptr), 1);
  EXPECT_EQ(ProfileFind(kModule, u"Первый", nullptr), -1) << "the delete went through, the move did not";
}

ORVEX_TEST_CHILD(delete_all_with_full_disk) {
  // Opening may itself need to write, so it has to happen before the limit is set.
  if (ProfileFind(kModule, u"Первый", nullptr) != 0) return 10;  // opens the hive first
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
  limit.rlim_cur = 1;  // no write can succeed
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
  return ProfileDeleteAll(kModule) == 0 ? 0 : 13;
}

TEST_F(ProfilesTest, FailedDeleteAllIsReported) {
  MakeStore({u"Первый", u"Второй"}, 1);
  EXPECT_EQ(orvex::testing::RunChild("delete_all_with_full_disk"), 0);
  // Both names are still listed, so a failed call does not leave the store half deleted.
  EXPECT_EQ(List(), (std::vector<std::u16string>{u"Первый", u"Второй"}));
}

TEST_F(ProfilesTest, DeleteAll) {
  EXPECT_EQ(ProfileDeleteAll(kModule), 0) << "no store";
  MakeStore({u"Первый", u"Второй"}, 1);
  // Number 7 stands behind a gap. Deletion must go by the keys that exist, as counting up to the
  // first missing number would leave this one behind.
  WriteText(kRoot + u"\\Config007", PROFILE_NAME, u"За пропуском");
  WriteText(kRoot + u"\\Other", u"Keep", u"да");
  ASSERT_EQ(ProfileMakeCurrent(kModule, u"Первый"), 1);
  EXPECT_EQ(ProfileDeleteAll(kModule), 1);
  EXPECT_FALSE(Exists(ConfigPath(0)));
  EXPECT_FALSE(Exists(ConfigPath(1)));
  EXPECT_FALSE(Exists(kRoot + u"\\Config007"));
  EXPECT_TRUE(Exists(kRoot + u"\\Other"));
  // Only the Config keys go. Other subkeys and the values of the root stay, including the name of
  // the current profile, which no longer exists.
  EXPECT_EQ(ReadText(kRoot, PROFILE_CURRENTPROFILE), u"Первый");
}

}  // namespace
}  // namespace orvex
