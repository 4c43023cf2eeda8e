/*
 * Exercises the registry calls on a hive kept as registry.db under the install root: stored bytes,
 * name matching, enumeration, access rights, deletion, and use by many threads and processes at
 * once. Small helpers fill in the constant arguments and hand back the raw status, so that tests
 * can check refusals as well as results. Child bodies are started by name as separate processes,
 * work on the same hive and answer through their exit codes. Where children must begin together,
 * they poll for a file named go in the install root, which the test writes after starting them.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"
#include "tests/support/registry_probe.h"

using namespace win;
using orvex::testing::RootedTest;

namespace {

// A key handle closed at scope exit.
using orvex::testing::Key;

// Asks for full access unless told otherwise, so a test about rights has to pass its own mask.
// Missing keys along the path are made as well, and the disposition speaks of the last one.
LONG Create(HKEY root, const char16_t* path, Key* key, DWORD* disposition = nullptr,
            REGSAM access = KEY_ALL_ACCESS) {
  return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key->out(),
                         disposition);
}

// Unlike Create, this defaults to read access; a test that writes through the handle must pass a
// wider mask.
LONG Open(HKEY root, const char16_t* path, Key* key, REGSAM access = KEY_READ) {
  return RegOpenKeyExW(root, path, 0, access, key->out());
}

// Registry sizes count bytes, so each UTF-16 unit gives two and the terminator two more: "s" with
// its terminator becomes 4 bytes.
std::string Bytes(const std::u16string& text, bool terminator) {
  std::string out(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (terminator) out.append(2, '\0');
  return out;
}

// Passes exactly the bytes given, with no terminator added, so that unterminated and odd-sized
// texts can be stored on purpose.
LONG Set(HKEY key, const char16_t* name, DWORD type, const std::string& bytes) {
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

// The value goes in as it lies in memory. Tests that compare with bytes such as "\x07\0\0\0"
// therefore expect a little-endian machine.
LONG SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
}

// The stored type and bytes of a value; status of the read.
LONG Get(HKEY key, const char16_t* name, DWORD* type, std::string* bytes) {
  DWORD size = 0;
  // The first call has no buffer and only fetches the type and size; the second reads into a
  // string of just that size. If the first fails, the caller's bytes stay as they were.
  LONG status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  bytes->assign(size, '\0');
  DWORD read = size;
  status = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes->data()), &read);
  EXPECT_EQ(read, size);
  return status;
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // The length is the buffer size on the way in and the name length on the way out, so it has to
    // be set anew on every round.
    DWORD length = 256;
    LONG status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      // Running past the last index is the one expected way to end. Another error fails the test,
      // yet the names found so far are still returned.
      EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name, length);
  }
  return names;
}

// Same walk as SubkeyNames, over values. The default value shows up here as an empty name.
std::vector<std::u16string> ValueNames(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    LONG status = RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name, length);
  }
  return names;
}

// Ends every name with a bar, so {"a", "b"} gives "a|b|". Comparing the joined texts makes a
// failed order check print readable UTF-8 instead of lists of UTF-16 units.
std::string Join(const std::vector<std::u16string>& names) {
  std::string out;
  for (const auto& n : names) out += Utf8FromWide(n) + "|";
  return out;
}

class RegistryTest : public RootedTest {};

// The label is also used as the value's name in the registry, so labels must differ by more than
// letter case.
struct ValueCase {
  const char* label;
  DWORD type;
  std::string bytes;
};

std::vector<ValueCase> ValueCases() {
  DWORD dword = 0xDEADBEEF;
  std::uint64_t qword = 0x0123456789ABCDEFull;
  std::string binary;
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
  // first 256 steps reach every byte value once, zero included.
  for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
  // Entries with zeros inside need their explicit lengths, or the string would stop at the first
  // zero. The multi-string counts 15 + 1 + 14 + 1 = 31 units, and Bytes adds the terminator that
  // closes the list, giving 64 bytes. The odd-sized and unterminated texts check that nothing is
  // trimmed or completed.
  return {
      {"sz with terminator", REG_SZ, Bytes(u"C:\\Program Files\\Орвекс", true)},
      {"sz without terminator", REG_SZ, Bytes(u"no terminator", false)},
      {"sz odd size", REG_SZ, std::string("abc", 3)},
      {"expand sz", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\system32", true)},
      {"multi sz", REG_MULTI_SZ, Bytes(std::u16string(u"Terminal Server\0Small Business\0", 31), true)},
      {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4)},
      {"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8)},
      {"binary", REG_BINARY, binary},
      {"binary with zeros", REG_BINARY, std::string("\0\0\x01\0", 4)},
      {"none", REG_NONE, std::string("\x01\x02", 2)},
      {"zero-length binary", REG_BINARY, std::string()},
      {"zero-length sz", REG_SZ, std::string()},
      {"zero-length none", REG_NONE, std::string()},
  };
}

TEST_F(RegistryTest, ValueTypesReadBackByteForByte) {
  auto cases = ValueCases();
  {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Test\\Types", &key), ERROR_SUCCESS);
    for (const auto& c : cases) {
      std::u16string name = WideFromUtf8(c.label);
      ASSERT_EQ(Set(key, name.c_str(), c.type, c.bytes), ERROR_SUCCESS) << c.label;
    }
  }
  // Read back through a new handle, and through the enumeration.
  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Test\\Types", &key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    std::u16string name = WideFromUtf8(c.label);
    // 99 is not a type in the table. Starting at 0 would hide a type that was never written,
    // because REG_NONE is 0.
    DWORD type = 99;
    std::string bytes;
    ASSERT_EQ(Get(key, name.c_str(), &type, &bytes), ERROR_SUCCESS) << c.label;
    EXPECT_EQ(type, c.type) << c.label;
    EXPECT_EQ(bytes, c.bytes) << c.label;
  }
  // Index i can be matched with cases[i] because values are listed in the order they were first
  // set. The buffers must hold the longest label and the largest value, which is 300 bytes.
  for (DWORD i = 0; i < cases.size(); ++i) {
    WCHAR name[64];
    DWORD name_length = 64, type = 99;
    BYTE data[512];
    DWORD size = sizeof(data);
    ASSERT_EQ(RegEnumValueW(key, i, name, &name_length, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(Utf8FromWide(std::u16string(name, name_length)), cases[i].label);
    EXPECT_EQ(type, cases[i].type);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), cases[i].bytes) << cases[i].label;
  }
}

TEST_F(RegistryTest, SizeProbeAndShortBuffer) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Probe", &key), ERROR_SUCCESS);
  std::string stored = Bytes(u"twelve chars", true);  // 26 bytes
  ASSERT_EQ(Set(key, u"Text", REG_SZ, stored), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 26u);
  // With neither buffer nor size the call still succeeds and gives the type, so it can serve as a
  // test for existence.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);

  BYTE buffer[64];
  std::memset(buffer, 0xAA, sizeof(buffer));
  // One byte less than the 12 * 2 + 2 = 26 stored. The call must refuse, yet still report the size
  // it needs.
  size = 25;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);
  for (BYTE b : buffer) ASSERT_EQ(b, 0xAA) << "a refused read leaves the buffer alone";

  size = 26;
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), stored);
  // Index 26 is the first byte after the text. It must keep the filler, which shows that an
  // exact-size read stops at its end.
  EXPECT_EQ(buffer[26], 0xAA);

  size = 64;
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, buffer, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, NarrowReadsGiveTextsInTheSystemCodePage) {
  Key key;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Narrow", &key), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"Имя", REG_SZ, Bytes(u"Орвекс|a", true)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"Bin", REG_BINARY, std::string("\x01\x02\x03", 3)), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // The narrow name is converted before the lookup and finds the value stored above under the wide
  // name Имя.
  EXPECT_EQ(RegQueryValueExA(key, "\xC8\xEC\xFF", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 9u);  // six narrow letters, the bar, "a" and the terminator
  char text[16];
  std::memset(text, 0x55, sizeof(text));
  // The stored text takes 18 bytes, but the size is judged after conversion, where it is 9. A
  // buffer of 8 is thus one byte short and must be left untouched.
  size = 8;
  EXPECT_EQ(RegQueryValueExA(key, "\xC8\xEC\xFF", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(text[0], 0x55);
  size = sizeof(text);
  EXPECT_EQ(RegQueryValueExA(key, "\xC8\xEC\xFF", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), std::string("\xCE\xF0\xE2\xE5\xEA\xF1|a\0", 9));
  size = sizeof(text);
  // Only texts are converted; binary data comes through the narrow call byte for byte.
  EXPECT_EQ(RegQueryValueExA(key, "Bin", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(text, size), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DefaultValueIsNullOrEmptyName) {
  Key key;
  ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u".orx", &key), ERROR_SUCCESS);
  DWORD size = 0;
  // A new key has no default value, so asking for it fails instead of giving an empty text.
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Set(key, nullptr, REG_SZ, Bytes(u"OrxFile", true)), ERROR_SUCCESS);
  DWORD type;
  std::string bytes;
  // The value is set with a null name and read with an empty one, then the other way round below,
  // to show that both reach the same value.
  ASSERT_EQ(Get(key, u"", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, Bytes(u"OrxFile", true));
  ASSERT_EQ(Set(key, u"", REG_DWORD, std::string("\x05\0\0\0", 4)), ERROR_SUCCESS);
  ASSERT_EQ(Get(key, nullptr, &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // The second write changed the type from text to number in place, so there is still just one
  // entry.
  EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u""});
  EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
  // The null name above already removed the value, so the empty name finds nothing.
  EXPECT_EQ(RegDeleteValueW(key, u""), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, NamesIgnoreCaseCyrillicIncluded) {
  Key first;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\trelane\\ORX\\Настройки", &first, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(first, u"Значение", 7), ERROR_SUCCESS);

  Key second;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\НАСТРОЙКИ", &second, &disposition),
            ERROR_SUCCESS);
  // Every part of this path differs in letter case from the first one, yet it must lead to the key
  // that exists.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  DWORD type;
  std::string bytes;
  ASSERT_EQ(Get(second, u"ЗНАЧЕНИЕ", &type, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, std::string("\x07\0\0\0", 4));
  // A second spelling replaces the value but keeps the first name.
  ASSERT_EQ(SetDword(second, u"значение", 8), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(first), std::vector<std::u16string>{u"Значение"});

  Key orx;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"software\\TRELANE\\orx", &orx), ERROR_SUCCESS);
  // The later НАСТРОЙКИ neither added a key nor renamed this one: enumeration gives the spelling
  // used at creation.
  EXPECT_EQ(SubkeyNames(orx), std::vector<std::u16string>{u"Настройки"});
  Key software;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software", &software), ERROR_SUCCESS);
  // The single entry also shows that the different spellings of the middle key did not make a
  // second branch.
  EXPECT_EQ(SubkeyNames(software), std::vector<std::u16string>{u"trelane"});
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\TRELANE\\ORX\\настройки"), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\Настройки", &orx), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, PathsAndRoots) {
  Key key;
  DWORD disposition = 0;
  // One trailing backslash is allowed, and A and A\B are made on the way; the opens below rely on
  // both.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"A\\B\\C\\", &key, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  Key a, c;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"A", &a), ERROR_SUCCESS);
  ASSERT_EQ(Open(a, u"b\\c", &c), ERROR_SUCCESS);
  Key same;
  // A null path opens the same key again but gives a handle of its own, which is closed
  // separately.
  ASSERT_EQ(Open(c, nullptr, &same), ERROR_SUCCESS);
  EXPECT_NE(same.get(), c.get());
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"A\\X\\C", &c), ERROR_FILE_NOT_FOUND);
  // A failed open leaves zero in the handle and not the key it held before.
  EXPECT_EQ(c.get(), 0u);
  // A leading backslash is an error of its own, distinct from a key that does not exist.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"\\A", &c), ERROR_BAD_PATHNAME);
  // The roots are separate trees in the one hive.
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"A", &c), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_USERS, u"A", &c), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(std::filesystem::exists(Path("registry.db")));

  HKEY root = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ, &root), ERROR_SUCCESS);
  // Opening a root without a path gives back the predefined handle itself.
  EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // Closing a predefined root succeeds however often it is done and does not end its use, as the
  // open below shows.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_READ, &root), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
  // An ordinary handle can be closed once; after that its number is no longer valid.
  EXPECT_EQ(RegCloseKey(root), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(0), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, EachInstallRootHasItsOwnHive) {
  Key first;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\First", &first), ERROR_SUCCESS);
  std::filesystem::create_directory(Path("other"));
  SetInstallRoot(Path("other"));
  Key probe;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\First", &probe), ERROR_FILE_NOT_FOUND);
  Key second;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Second", &second), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(Path("other/registry.db")));
  // A handle keeps to the hive it was opened in.
  EXPECT_EQ(SetDword(first, u"v", 1), ERROR_SUCCESS);
  // Going back to the first root must bring back the first hive with its contents, and nothing
  // from the second.
  SetInstallRoot(root());
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Second", &probe), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\First", &probe), ERROR_SUCCESS);
  // The value was written through the old handle while the other root was active, so finding it
  // here proves which hive received it.
  EXPECT_EQ(ValueNames(probe), std::vector<std::u16string>{u"v"});
}

ORVEX_TEST_CHILD(registry_check_order) {
  // args: key path, then the expected subkey names, "--", the value names.
  Key key;
  std::u16string path = WideFromUtf8(args.at(0));
  if (Open(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return 2;
  std::vector<std::u16string> subkeys, values;
  bool in_values = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The marker switches the target from subkeys to values, so a key or value named "--" could
    // not be passed.
    if (args[i] == "--") in_values = true;
    else (in_values ? values : subkeys).push_back(WideFromUtf8(args[i]));
  }
  // The exit code tells the parent what differed: 2 for a failed open, 3 for the subkeys, 4 for
  // the values.
  if (SubkeyNames(key) != subkeys) return 3;
  if (ValueNames(key) != values) return 4;
  return 0;
}

TEST_F(RegistryTest, EnumerationOrderIsStableAcrossReopen) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Order", &key), ERROR_SUCCESS);
  // The names are picked so that sorting without upper-casing gives another order: Я (U+042F)
  // comes before а (U+0430), so ЯКорь would precede абв. Upper-cased, А (U+0410) comes before Я
  // and the two change places.
  for (const char16_t* name : {u"delta", u"Alpha", u"ЯКорь", u"charlie", u"Bravo", u"абв"}) {
    Key child;
    ASSERT_EQ(Create(key, name, &child), ERROR_SUCCESS);
  }
  for (const char16_t* name : {u"zulu", u"Mike", u"alpha", u"Юла"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, u"MIKE", 2), ERROR_SUCCESS);  // rewriting keeps the place

  // Subkeys by upper-cased name, values in the order first set.
  std::vector<std::u16string> subkeys = {u"Alpha", u"Bravo", u"charlie", u"delta", u"абв", u"ЯКорь"};
  std::vector<std::u16string> values = {u"zulu", u"Mike", u"alpha", u"Юла"};
  EXPECT_EQ(Join(SubkeyNames(key)), Join(subkeys));
  EXPECT_EQ(Join(ValueNames(key)), Join(values));

  // A new connection in a new thread, and another process, see the same.
  std::thread([&] {
    Key again;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"ORDER", &again), ERROR_SUCCESS);
    EXPECT_EQ(Join(SubkeyNames(again)), Join(subkeys));
    EXPECT_EQ(Join(ValueNames(again)), Join(values));
  }).join();
  std::vector<std::string> args = {"Order"};
  // Builds the argument list registry_check_order reads: the path, six subkeys, the marker, then
  // four values, in the expected order.
  for (const auto& s : subkeys) args.push_back(Utf8FromWide(s));
  args.push_back("--");
  for (const auto& v : values) args.push_back(Utf8FromWide(v));
  EXPECT_EQ(orvex::testing::RunChild("registry_check_order", args), 0);
}

TEST_F(RegistryTest, EnumerationLengthRules) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Enum", &key), ERROR_SUCCESS);
  Key child;
  ASSERT_EQ(Create(key, u"Child5", &child), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"Value", REG_BINARY, "0123456789"), ERROR_SUCCESS);

  struct Case {
    DWORD buffer_length;
    LONG status;
  };
  // The length passed in counts the terminator, the one returned does not. "Child5" therefore
  // needs 7 and reports 6, and a length of 6 is already too short.
  for (const Case& c : {Case{7, ERROR_SUCCESS}, Case{6, ERROR_MORE_DATA}, Case{1, ERROR_MORE_DATA},
                        Case{0, ERROR_MORE_DATA}}) {
    WCHAR name[16];
    DWORD length = c.buffer_length;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, &written), c.status)
        << c.buffer_length;
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(length, 6u);
      EXPECT_EQ(std::u16string(name), u"Child5");
      // A FILETIME counts 100-nanosecond steps from 1601, so a present-day time has a non-zero
      // high half.
      EXPECT_NE(written.dwHighDateTime, 0u);
    }
    // The guard keeps 0 at 0. The type is unsigned, and subtracting from zero would wrap to a huge
    // length and promise a buffer that is not there.
    length = c.buffer_length - (c.buffer_length ? 1 : 0);  // "Value" is one shorter
    EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), c.status)
        << c.buffer_length;
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(length, 5u);
    }
  }
  WCHAR name[16];
  DWORD length = 16;
  // There is one subkey and one value, so index 1 is the first past the end in both lists.
  EXPECT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  BYTE data[10];
  DWORD size = 9, type = 0;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  // With no data buffer the same call becomes a size query and succeeds even though the size
  // passed is 0. The name length is set again because the earlier calls may have changed it.
  size = 0;
  length = 16;
  EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, REG_BINARY);
}

TEST_F(RegistryTest, QueryInfoKey) {
  Key key;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Info", &key), ERROR_SUCCESS);
  // Starting every count at 9 lets the zero sum below prove that all five were written, even for
  // an empty key.
  DWORD sub_keys = 9, max_sub = 9, values = 9, max_name = 9, max_data = 9;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values,
                             &max_name, &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys + max_sub + values + max_name + max_data, 0u);
  for (const char16_t* name : {u"ab", u"Длинное имя", u"c"}) {
    Key child;
    ASSERT_EQ(Create(key, name, &child), ERROR_SUCCESS);
  }
  ASSERT_EQ(Set(key, u"x", REG_BINARY, std::string(300, 'x')), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, u"longer name", REG_SZ, Bytes(u"s", true)), ERROR_SUCCESS);
  ASSERT_EQ(Set(key, nullptr, REG_NONE, ""), ERROR_SUCCESS);
  FILETIME written{};
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, nullptr, &values,
                             &max_name, &max_data, nullptr, &written),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 3u);
  // Name lengths count UTF-16 units, not bytes and without the terminator: "Длинное имя" is 7 + 1
  // + 3 = 11, as is "longer name" among the values.
  EXPECT_EQ(max_sub, 11u);
  // The default value counts like the named ones, even with no data.
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(max_name, 11u);
  // Data is measured in bytes: the 300-byte binary wins over the text, which takes 4.
  EXPECT_EQ(max_data, 300u);
  EXPECT_NE(written.dwHighDateTime, 0u);
}

TEST_F(RegistryTest, DeleteRules) {
  Key parent, child;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Del\\Parent", &parent), ERROR_SUCCESS);
  ASSERT_EQ(Create(parent, u"Child", &child), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(parent, u"v", 1), ERROR_SUCCESS);

  // A key that still has subkeys cannot be deleted; the child has to go first, as happens further
  // down.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\Parent"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\Missing"), ERROR_FILE_NOT_FOUND);
  // An empty path means the key itself, and a root cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(parent, u"missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(parent, u"V"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(parent).size(), 0u);

  // Puts a value back so that the parent is not empty when deleted. Values do not block deletion,
  // and this one must not reappear in the new key.
  ASSERT_EQ(SetDword(parent, u"v", 1), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(parent, u"CHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Del\\Parent"), ERROR_SUCCESS);
  // A key made again under the same name starts empty.
  Key again;
  DWORD disposition = 0;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Del\\Parent", &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(ValueNames(again).size(), 0u);
  // An empty path deletes the open key itself.
  EXPECT_EQ(RegDeleteKeyW(again, u""), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Del\\Parent", &again), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AccessMaskIsEnforced) {
  {
    Key setup, sub;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Rights\\Sub", &sub), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(sub, u"v", 1), ERROR_SUCCESS);
  }
  enum Op { kQuery, kSet, kDeleteValue, kCreateNew, kEnumKeys, kEnumValues, kInfo };
  struct Case {
    REGSAM access;
    Op op;
    LONG status;
  };
  // Each row opens Rights with the given mask, tries one operation and names the expected status.
  // Rows share the key, so keys and values written by earlier rows are still there for later ones.
  const Case cases[] = {
      {KEY_READ, kQuery, ERROR_SUCCESS},
      {KEY_READ, kSet, ERROR_ACCESS_DENIED},
      {KEY_READ, kDeleteValue, ERROR_ACCESS_DENIED},
      {KEY_READ, kCreateNew, ERROR_ACCESS_DENIED},
      {KEY_READ, kEnumKeys, ERROR_SUCCESS},
      {KEY_READ, kEnumValues, ERROR_SUCCESS},
      {KEY_WRITE, kQuery, ERROR_ACCESS_DENIED},
      {KEY_WRITE, kSet, ERROR_SUCCESS},
      {KEY_WRITE, kCreateNew, ERROR_SUCCESS},
      {KEY_WRITE, kEnumKeys, ERROR_ACCESS_DENIED},
      {KEY_WRITE, kEnumValues, ERROR_ACCESS_DENIED},
      {KEY_WRITE, kInfo, ERROR_ACCESS_DENIED},
      {KEY_SET_VALUE, kCreateNew, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kEnumKeys, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, kInfo, ERROR_SUCCESS},
      {GENERIC_READ, kSet, ERROR_ACCESS_DENIED},
      {GENERIC_READ, kQuery, ERROR_SUCCESS},
      {KEY_READ | KEY_WOW64_64KEY, kQuery, ERROR_SUCCESS},
      {KEY_ALL_ACCESS, kDeleteValue, ERROR_SUCCESS},
  };
  int n = 0;
  for (const Case& c : cases) {
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Rights", &key, c.access), ERROR_SUCCESS);
    BYTE data[8];
    DWORD size = sizeof(data);
    WCHAR name[32];
    DWORD length = 32;
    LONG status = 0;
    // Every row gets a fresh name, w0, w1 and so on. A create row needs this, because opening an
    // existing key takes no create right and would hide a missing check. The counter has already
    // moved on when a failure is printed, so the first row shows as 1.
    std::u16string value = u"w" + WideFromUtf8(std::to_string(n++));
    switch (c.op) {
      case kQuery: status = RegQueryValueExW(key, u"v", nullptr, nullptr, data, &size); break;
      case kSet: status = SetDword(key, value.c_str(), 2); break;
      case kDeleteValue: status = RegDeleteValueW(key, u"v"); break;
      case kCreateNew: {
        Key made;
        // Full access is requested for the new key, so what the rows vary is the mask on the
        // parent handle.
        status = Create(key, value.c_str(), &made);
        break;
      }
      case kEnumKeys: status = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr); break;
      case kEnumValues: status = RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr); break;
      case kInfo:
        status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
        break;
    }
    // The value "v" lives below Rights\Sub; query and delete on Rights only
    // pass the rights check, then find nothing.
    if ((c.op == kQuery || c.op == kDeleteValue || c.op == kEnumValues) && c.status == ERROR_SUCCESS) {
      EXPECT_NE(status, ERROR_ACCESS_DENIED) << n;
    } else {
      EXPECT_EQ(status, c.status) << n;
    }
  }
  // Opening an existing key through a read-only parent needs no create right.
  Key reader, sub;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Rights", &reader, KEY_READ), ERROR_SUCCESS);
  DWORD disposition = 0;
  ASSERT_EQ(Create(reader, u"Sub", &sub, &disposition, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The handle's own mask decides, even though the key was opened through Create.
  EXPECT_EQ(SetDword(sub, u"v", 3), ERROR_ACCESS_DENIED);
  DWORD type;
  std::string bytes;
  ASSERT_EQ(Get(sub, u"v", &type, &bytes), ERROR_SUCCESS);
  // Still 1: the refused write of 3 changed nothing.
  EXPECT_EQ(bytes, std::string("\x01\0\0\0", 4));
}

TEST_F(RegistryTest, KeyDeletedWhileOpen) {
  Key held, sub;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Gone", &held), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(held, u"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Gone"), ERROR_SUCCESS);
  // Made again under the same name: the old handle still names the old key.
  Key fresh;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Gone", &fresh), ERROR_SUCCESS);

  BYTE data[4];
  DWORD size = 4;
  WCHAR name[8];
  DWORD length = 8;
  // Each call through the old handle must say that the key is deleted. Success or "not found"
  // would mean the handle had slipped over to the new key of the same name.
  EXPECT_EQ(RegQueryValueExW(held, u"v", nullptr, nullptr, data, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(held, u"v", 2), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(held, u"v"), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumKeyExW(held, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(held, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryInfoKeyW(held, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  EXPECT_EQ(Create(held, u"Sub", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(Open(held, u"", &sub), ERROR_KEY_DELETED);
  EXPECT_EQ(RegQueryValueExW(fresh, u"v", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  // Closing must still work on a deleted key. It is done by hand to see the status, and the handle
  // is then zeroed so that the close at scope exit does not meet it a second time.
  EXPECT_EQ(RegCloseKey(held.get()), ERROR_SUCCESS);
  *held.out() = 0;
}

TEST_F(RegistryTest, TreeDepthIsLimited) {
  std::u16string path;
  // The first name has no backslash before it, since a leading one is refused. The result is d\d\d
  // and so on, 511 levels deep.
  for (int i = 0; i < 511; ++i) path += i ? u"\\d" : u"d";
  Key deep, deeper, too_deep;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, path.c_str(), &deep), ERROR_SUCCESS);
  // x would be level 512 and still fit, but y would be 513. The whole path must be refused before
  // x is made, which the next check confirms.
  EXPECT_EQ(Create(deep, u"x\\y", &too_deep), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Open(deep, u"x", &too_deep), ERROR_FILE_NOT_FOUND) << "a refused create makes nothing";
  ASSERT_EQ(Create(deep, u"x", &deeper), ERROR_SUCCESS);  // level 512
  EXPECT_EQ(Create(deeper, u"y", &too_deep), ERROR_INVALID_PARAMETER);
}

// Waits for the parent's start signal, then creates the keys named by the
// arguments. Exit code: bit i set when key i was newly created; 100 on error.
ORVEX_TEST_CHILD(registry_race_create) {
  // Open the hive before the start so the race is on the create itself.
  Key root;
  if (Open(HKEY_LOCAL_MACHINE, u"Software", &root) != ERROR_SUCCESS) return 100;
  std::string go = InstallRoot() + "/go";
  // Polls about once a millisecond for at least a minute in total. If the file never appears, the
  // child goes on anyway and does not hang.
  for (int i = 0; i < 60000 && !std::filesystem::exists(go); ++i) usleep(1000);
  int created = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::u16string path = WideFromUtf8(args[i]);
    Key key;
    DWORD disposition = 0;
    if (Create(HKEY_LOCAL_MACHINE, path.c_str(), &key, &disposition) != ERROR_SUCCESS) return 100;
    if (disposition == REG_CREATED_NEW_KEY) created |= 1 << i;
    else if (disposition != REG_OPENED_EXISTING_KEY) return 100;
  }
  return created;
}

TEST_F(RegistryTest, ConcurrentCreateYieldsOneNewKey) {
  Key software;
  // The children open Software before they wait and exit with 100 if it is missing, so it has to
  // exist before they start.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software", &software), ERROR_SUCCESS);
  // Several paths share parents that do not exist yet, so the children also race on the keys in
  // between. Keep the list at six or fewer: the exit code is a bit mask, and the error code 100
  // must stay above its largest value, 63.
  const std::vector<std::string> keys = {"Software\\Race\\K0", "Software\\Race\\K1\\Deep\\Er",
                                         "Software\\Race\\Кириллица", "Software\\Race\\K3",
                                         "Software\\Other\\K4", "Software\\Race\\K1\\Deep"};
  constexpr int kChildren = 8;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> args;
    // The suffix gives every round new keys, such as K0\R0 and then K0\R1; without it, later
    // rounds would find everything already made.
    for (const auto& k : keys) args.push_back(k + "\\R" + std::to_string(round));
    // A signal file left from the round before would let the new children start at once, one after
    // another.
    std::filesystem::remove(Path("go"));
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = orvex::testing::StartChild("registry_race_create", args);
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("go"), "go"));
    std::vector<int> created_count(keys.size(), 0);
    for (pid_t pid : pids) {
      int code = orvex::testing::WaitChild(pid);
      ASSERT_GE(code, 0);
      // Six keys give masks from 0 to 63, so the error code 100 falls outside and is caught here.
      ASSERT_LT(code, 1 << keys.size()) << "child failed";
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (code & (1 << k)) ++created_count[k];
    }
    // Exactly one child may see each key as new. Zero would mean that nobody was told, and two
    // that the check and the create were not one step.
    for (std::size_t k = 0; k < keys.size(); ++k) EXPECT_EQ(created_count[k], 1) << args[k];
  }
}

// Waits for the start signal before touching the registry at all, then
// writes one value; several of these make a new hive at once.
ORVEX_TEST_CHILD(registry_fresh_hive) {
  std::string go = InstallRoot() + "/go";
  for (int i = 0; i < 60000 && !std::filesystem::exists(go); ++i) usleep(1000);
  Key key;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\Fresh", &key) != ERROR_SUCCESS) return 1;
  std::u16string name = WideFromUtf8(args.at(0));
  // Exit code 1 means the key could not be made, 2 that the value could not be written.
  return SetDword(key, name.c_str(), 1) == ERROR_SUCCESS ? 0 : 2;
}

TEST_F(RegistryTest, ManyProcessesMakeANewHiveAtOnce) {
  constexpr int kChildren = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i)
    pids.push_back(orvex::testing::StartChild("registry_fresh_hive", {"v" + std::to_string(i)}));
  // This test makes no registry call of its own before the signal, since that would create the
  // hive and take away the race.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("go"), "go"));
  for (pid_t pid : pids) EXPECT_EQ(orvex::testing::WaitChild(pid), 0);
  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Fresh", &key), ERROR_SUCCESS);
  // Each child wrote a name of its own, v0 to v7, so a smaller count means a write was lost while
  // the hive was being made.
  EXPECT_EQ(ValueNames(key).size(), static_cast<std::size_t>(kChildren));
}

ORVEX_TEST_CHILD(registry_writer) {
  int writer = std::stoi(args.at(0)), count = std::stoi(args.at(1));
  Key key;
  if (Create(HKEY_LOCAL_MACHINE, u"Software\\Writers", &key) != ERROR_SUCCESS) return 1;
  for (int j = 0; j < count; ++j) {
    std::u16string name = WideFromUtf8("p" + std::to_string(writer) + "_" + std::to_string(j));
    // The number encodes its origin: writer 3, step 17 stores 300017 under p3_17. The count must
    // stay at or below 100000 for the numbers to remain distinct between writers.
    if (SetDword(key, name.c_str(), static_cast<DWORD>(writer * 100000 + j)) != ERROR_SUCCESS) return 2;
  }
  return 0;
}

void ExpectAllWritten(int writers, int count) {
  Key key;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Writers", &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  // Checks the total first, for example 8 * 200 = 1600, so extra values are noticed too; the loops
  // below then look for each one.
  EXPECT_EQ(values, static_cast<DWORD>(writers * count));
  for (int w = 0; w < writers; ++w) {
    for (int j = 0; j < count; ++j) {
      // The capital P differs from the writers' small p on purpose of the lookup: names ignore
      // case here as well.
      std::u16string name = WideFromUtf8("P" + std::to_string(w) + "_" + std::to_string(j));
      DWORD value = 0, size = 4;
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(w * 100000 + j));
    }
  }
}

TEST_F(RegistryTest, ParallelProcessesLoseNoValue) {
  constexpr int kWriters = 8, kCount = 200;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i)
    pids.push_back(orvex::testing::StartChild("registry_writer", {std::to_string(i), std::to_string(kCount)}));
  // All writers must have ended before the values are counted, or late writes would look like lost
  // ones.
  for (pid_t pid : pids) EXPECT_EQ(orvex::testing::WaitChild(pid), 0);
  ExpectAllWritten(kWriters, kCount);
}

TEST_F(RegistryTest, ParallelThreadsLoseNoValue) {
  constexpr int kWriters = 8, kCount = 100;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread stores into its own element without a lock. The -1 exposes a
  // thread that never stored a result.
  std::vector<int> results(kWriters, -1);
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      // Runs the same body as the child process, but inside this one, so the threads share the
      // process's registry state.
      results[i] = registry_writer_child_main({std::to_string(i), std::to_string(kCount)});
    });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  ExpectAllWritten(kWriters, kCount);
}

}  // namespace
