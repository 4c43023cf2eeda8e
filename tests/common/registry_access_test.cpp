/*
 * Checks the registry helpers by writing through one route and reading through another: values
 * stored by the helpers are read back with raw Reg* calls, and odd values stored raw are read with
 * the helpers. Buffers are filled with a marker beforehand, so a test can tell a refused read from
 * a short one and spot writes past the capacity. For copying, moving and deleting, MakeTree builds
 * a known subtree and DumpPath turns a subtree into one string, so two trees are compared as text.
 * Each test makes the keys it needs under HKEY_LOCAL_MACHINE or HKEY_USERS and runs on a fixture
 * derived from RootedTest.
 */
#include "common/registry_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/test_root.h"
#include "tests/support/registry_probe.h"

namespace orvex {
namespace {

using namespace win;

// Occurs in none of the Latin and Cyrillic test texts and is not zero, so a character still
// holding it was not written, not even by a terminator.
constexpr char16_t kGuard = 0xBEEF;

using testing::Key;

// Creates a key below HKEY_LOCAL_MACHINE with every right.
void MakeKey(const char16_t* path, Key* key) {
  // Missing parent keys are created along the way, so callers can name a deep path at once. A
  // failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key->out(), nullptr),
            ERROR_SUCCESS);
}

// Every failure to open counts as absent, a refused access as well as a missing key.
bool KeyExists(const char16_t* path) {
  Key key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// Stores type and bytes as given, with no check that they agree. That allows values the writers
// would not produce, such as a REG_DWORD of two bytes or a REG_SZ without terminator.
void SetRaw(HKEY key, const char16_t* name, DWORD type, const std::string& bytes) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            ERROR_SUCCESS);
}

// Asks twice: the first query, without a buffer, yields the size, and the second fills a string of
// that size. Nothing is decoded, so terminators and zero bytes stay in the result.
std::string RawBytes(HKEY key, const char16_t* name, DWORD* type) {
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
  std::string bytes(size, '\0');
  EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &size),
            ERROR_SUCCESS);
  return bytes;
}

// Takes the length from the string and not from a terminator, so embedded zeros are kept. u"abc"
// gives 6 bytes, or 8 with the terminator.
std::string Utf16Bytes(const std::u16string& text, bool terminator) {
  std::string out(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  if (terminator) out.append(2, '\0');
  return out;
}

// Every key and value below a key, in enumeration order, one line each.
void Dump(HKEY key, const std::string& prefix, std::string* out) {
  // Any error ends the loop, not only the end of the list, so value names must stay within 255
  // characters and data within 2048 bytes. The length and size are set anew in each round because
  // the call overwrites both with the actual figures.
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256, type = 0;
    BYTE data[2048];
    DWORD size = sizeof(data);
    if (RegEnumValueW(key, i, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    *out += prefix + "=" + Utf8FromWide(name) + ":" + std::to_string(type) + ":" +
            std::string(reinterpret_cast<char*>(data), size) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    Key child;
    EXPECT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, child.out()), ERROR_SUCCESS);
    std::string path = prefix + "\\" + Utf8FromWide(name);
    *out += path + "\n";
    // The child's own line is already written, so each key is followed by its values and then its
    // subkeys, depth first.
    Dump(child, path, out);
  }
}

std::string DumpPath(const char16_t* path) {
  Key key;
  // An existing key without values or subkeys dumps as an empty string, so a missing one needs a
  // text of its own.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return "<missing>";
  std::string out;
  // The empty prefix makes all paths relative to the dumped key. A tree and its copy elsewhere
  // therefore give equal text.
  Dump(key, "", &out);
  return out;
}

class RegistryAccessTest : public orvex::testing::RootedTest {};

TEST_F(RegistryAccessTest, ProductKeyAndInstallDir) {
  WCHAR buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), kGuard);
  EXPECT_EQ(ProductKeyExists(), 0);
  EXPECT_EQ(ReadInstallDir(buffer, 16), 0);
  EXPECT_EQ(buffer[0], 0) << "emptied even when nothing is found";

  Key info;
  MakeKey(u"SOFTWARE\\TRELANE\\ORX\\CurrentVersion\\Info", &info);
  EXPECT_EQ(ProductKeyExists(), 1);
  // The key is there now but the value is not: the two functions answer separate questions.
  EXPECT_EQ(ReadInstallDir(buffer, 16), 0);

  struct Case {
    std::u16string stored;
    int capacity;
    int result;
    std::u16string read;
  };
  // The capacity counts the terminator. "C:\Orx" has 6 characters and just fits 7, while the
  // Program Files path has 20 and is refused at 16. An empty stored directory gives 0 too, like a
  // missing one.
  const Case cases[] = {
      {u"C:\\Орвекс", 16, 1, u"C:\\Орвекс"},
      {u"", 16, 0, u""},
      {u"C:\\Program Files\\Orx", 16, 0, u""},  // too long: refused, left empty
      {u"C:\\Orx", 7, 1, u"C:\\Orx"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WriteRegistryString(info, kInstallDirValue, c.stored.c_str()), 1);
    // Refilled for each case, or the text read by the previous case could pass for this one's
    // result.
    std::fill(std::begin(buffer), std::end(buffer), kGuard);
    EXPECT_EQ(ReadInstallDir(buffer, c.capacity), c.result) << Utf8FromWide(c.stored);
    EXPECT_EQ(std::u16string(buffer), c.read);
  }
}

TEST_F(RegistryAccessTest, OpenOrCreateCreatesOnlyWithAllOfKeyWrite) {
  struct Case {
    REGSAM access;
    LONG status;
  };
  // KEY_WRITE consists of the two rights in the second row plus the standard write right. With
  // only some of these bits the call merely opens, so a missing key is reported as not found.
  const Case cases[] = {
      {KEY_READ, ERROR_FILE_NOT_FOUND},
      {KEY_SET_VALUE | KEY_CREATE_SUB_KEY, ERROR_FILE_NOT_FOUND},  // no standard write right
      {KEY_WRITE, ERROR_SUCCESS},
      {KEY_ALL_ACCESS, ERROR_SUCCESS},
      {KEY_READ | KEY_WRITE, ERROR_SUCCESS},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path for each case, K0 to K4, so a key created by one case cannot let the next succeed by
    // opening it. As n is raised here, the failure messages show the case number counted from 1.
    std::u16string path = u"Software\\Open\\K" + WideFromUtf8(std::to_string(n++));
    Key key;
    EXPECT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, path.c_str(), key.out(), c.access), c.status) << n;
    EXPECT_EQ(KeyExists(path.c_str()), c.status == ERROR_SUCCESS) << n;
  }
  // An existing key opens with any access.
  Key key;
  // K2 was made by the KEY_WRITE case. KEY_QUERY_VALUE could not have created it, so success means
  // it was opened, and the lower-case path shows that key names ignore case.
  EXPECT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, u"software\\open\\k2", key.out(), KEY_QUERY_VALUE),
            ERROR_SUCCESS);
}

TEST_F(RegistryAccessTest, ReadDwordChecksTypeAndSize) {
  Key key;
  MakeKey(u"Software\\Dword", &key);
  ASSERT_EQ(WriteRegistryDword(key, u"good", 0x12345678), 1);
  // Four bytes, the right size for a DWORD, so only the type can be the ground for refusal. The
  // values "short" and "long" below are the reverse: right type, wrong size.
  SetRaw(key, u"binary", REG_BINARY, std::string("\x01\x02\x03\x04", 4));
  SetRaw(key, u"text", REG_SZ, Utf16Bytes(u"1", true));
  SetRaw(key, u"short", REG_DWORD, std::string("\x01\x02", 2));
  SetRaw(key, u"long", REG_DWORD, std::string(8, '\x01'));
  struct Case {
    const char16_t* name;
    int result;
  };
  for (const Case& c : {Case{u"good", 1}, Case{u"GOOD", 1}, Case{u"missing", 0}, Case{u"binary", 0},
                        Case{u"text", 0}, Case{u"short", 0}, Case{u"long", 0}}) {
    // A refused read must leave the caller's variable alone, so a default set beforehand survives.
    // The check below expects this very value after each failure.
    DWORD value = 0xCAFEBABE;
    EXPECT_EQ(ReadRegistryDword(key, c.name, &value), c.result) << Utf8FromWide(c.name);
    EXPECT_EQ(value, c.result ? 0x12345678u : 0xCAFEBABEu) << Utf8FromWide(c.name);
  }
  DWORD type = 0;
  // A DWORD is stored with its low byte first: 0x12345678 becomes 78 56 34 12.
  EXPECT_EQ(RawBytes(key, u"good", &type), std::string("\x78\x56\x34\x12", 4));
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegistryAccessTest, ReadStringIsAlwaysTerminated) {
  Key key;
  MakeKey(u"Software\\Strings", &key);
  constexpr int kCapacity = 8;
  struct Case {
    const char* label;
    DWORD type;
    std::string stored;
    int result;
    std::u16string read;
  };
  // Capacity 8 means 16 bytes. Seven characters with terminator fill it exactly; eight without one
  // also take 16 bytes but leave no room to add it, so they are refused. An odd last byte is
  // dropped: "1234567" plus one byte is 15 bytes and reads as seven characters.
  const Case cases[] = {
      {"fits with terminator", REG_SZ, Utf16Bytes(u"1234567", true), 1, u"1234567"},
      {"one character too long", REG_SZ, Utf16Bytes(u"12345678", true), 0, u""},
      {"expand sz", REG_EXPAND_SZ, Utf16Bytes(u"%TEMP%", true), 1, u"%TEMP%"},
      {"binary of a fitting text", REG_BINARY, Utf16Bytes(u"abc", true), 0, u""},
      {"dword", REG_DWORD, std::string("\x41\0\0\0", 4), 0, u""},
      {"unterminated short", REG_SZ, Utf16Bytes(u"abc", false), 1, u"abc"},
      {"unterminated capacity-1", REG_SZ, Utf16Bytes(u"1234567", false), 1, u"1234567"},
      {"unterminated filling the buffer", REG_SZ, Utf16Bytes(u"12345678", false), 0, u""},
      {"odd size", REG_SZ, Utf16Bytes(u"abc", false) + "d", 1, u"abc"},
      {"odd size filling the buffer", REG_SZ, Utf16Bytes(u"1234567", false) + "8", 1, u"1234567"},
      {"empty", REG_SZ, std::string(), 1, u""},
      {"embedded terminator", REG_SZ, Utf16Bytes(std::u16string(u"ab\0cd", 5), false), 1, u"ab"},
      {"cyrillic", REG_SZ, Utf16Bytes(u"Привет", true), 1, u"Привет"},
  };
  for (const Case& c : cases) {
    std::u16string name = WideFromUtf8(c.label);
    SetRaw(key, name.c_str(), c.type, c.stored);
    // The four extra characters lie past the capacity given to the reader and must keep the
    // marker, whatever the result.
    std::vector<char16_t> buffer(kCapacity + 4, kGuard);
    EXPECT_EQ(ReadRegistryString(key, name.c_str(), buffer.data(), kCapacity), c.result) << c.label;
    for (int i = kCapacity; i < kCapacity + 4; ++i) EXPECT_EQ(buffer[i], kGuard) << c.label;
    if (c.result) {
      // The search stays within the capacity, and the string is built only up to the zero found. A
      // missing terminator is thus reported instead of being read past.
      auto end = std::find(buffer.begin(), buffer.begin() + kCapacity, u'\0');
      ASSERT_NE(end, buffer.begin() + kCapacity) << c.label << ": not terminated";
      EXPECT_EQ(std::u16string(buffer.begin(), end), c.read) << c.label;
    } else {
      // On refusal the whole buffer stays as it was. ReadInstallDir differs here: it empties its
      // buffer.
      for (int i = 0; i < kCapacity; ++i) EXPECT_EQ(buffer[i], kGuard) << c.label << ": touched";
    }
  }
  std::vector<char16_t> buffer(4, kGuard);
  EXPECT_EQ(ReadRegistryString(key, u"missing", buffer.data(), 4), 0);
  EXPECT_EQ(buffer[0], kGuard);
  // The value exists and is empty, yet with capacity 0 there is no room even for the terminator.
  EXPECT_EQ(ReadRegistryString(key, u"empty", buffer.data(), 0), 0);
}

TEST_F(RegistryAccessTest, WritersStoreTypeAndExactSize) {
  Key key;
  MakeKey(u"Software\\Writers", &key);
  // Starts with a zero byte, so a writer that measured the data as text would store nothing. The
  // length is passed here for the same reason.
  const std::string binary("\0\x01\x02\xFF", 4);
  ASSERT_EQ(WriteRegistryString(key, u"s", u"Текст"), 1);
  ASSERT_EQ(WriteRegistryString(key, u"empty", u""), 1);
  ASSERT_EQ(WriteRegistryBinary(key, u"b", binary.data(), 4), 1);
  ASSERT_EQ(WriteRegistryBinary(key, u"b0", nullptr, 0), 1);
  // Ten bytes are the five characters a, 0, b, 0, 0; the last zero is the literal's own terminator
  // and closes the list.
  ASSERT_EQ(WriteRegistryValue(key, u"m", REG_MULTI_SZ, u"a\0b\0", 10), 1);
  struct Case {
    const char16_t* name;
    DWORD type;
    std::string bytes;
  };
  // Strings are stored with their terminator: "Текст" takes 12 bytes and an empty string 2. Binary
  // data gets nothing added, so "b0" has size 0.
  for (const Case& c : {Case{u"s", REG_SZ, Utf16Bytes(u"Текст", true)}, Case{u"empty", REG_SZ, std::string(2, '\0')},
                        Case{u"b", REG_BINARY, binary}, Case{u"b0", REG_BINARY, ""},
                        Case{u"m", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0b\0", 4), true)}}) {
    DWORD type = 0;
    EXPECT_EQ(RawBytes(key, c.name, &type), c.bytes) << Utf8FromWide(c.name);
    EXPECT_EQ(type, c.type);
  }
  // A key opened for reading refuses every writer.
  Key reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Writers", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
  EXPECT_EQ(WriteRegistryDword(reader, u"d", 1), 0);
  EXPECT_EQ(WriteRegistryString(reader, u"s", u"x"), 0);
  EXPECT_EQ(WriteRegistryBinary(reader, u"b", "x", 1), 0);
  EXPECT_EQ(WriteRegistryScrambled(reader, u"p", u"x"), 0);
  WCHAR text[16];
  // The refused write of "x" must not have altered the value, so the old text is still read.
  EXPECT_EQ(ReadRegistryString(reader, u"s", text, 16), 1);
  EXPECT_EQ(std::u16string(text), u"Текст");
}

TEST_F(RegistryAccessTest, ReadBinaryChecksTypeAndCapacity) {
  Key key;
  MakeKey(u"Software\\Binary", &key);
  const std::string data("0123456789", 10);
  ASSERT_EQ(WriteRegistryBinary(key, u"b", data.data(), 10), 1);
  SetRaw(key, u"text", REG_SZ, Utf16Bytes(u"ab", false));
  ASSERT_EQ(WriteRegistryBinary(key, u"empty", nullptr, 0), 1);
  struct Case {
    const char16_t* name;
    DWORD capacity;
    int result;
  };
  // The capacity is in bytes here. Ten bytes fit 10 but are refused at 9, not cut. An empty value
  // succeeds with capacity 0, unlike a string, because no terminator has to be added.
  for (const Case& c : {Case{u"b", 10, 1}, Case{u"b", 64, 1}, Case{u"b", 9, 0}, Case{u"text", 64, 0},
                        Case{u"missing", 64, 0}, Case{u"empty", 0, 1}}) {
    std::string buffer(64, '\x5A');
    EXPECT_EQ(ReadRegistryBinary(key, c.name, buffer.data(), c.capacity), c.result)
        << Utf8FromWide(c.name) << " " << c.capacity;
    // Comparing with a u16string compares the characters; two plain pointers would be compared by
    // address.
    if (c.result && c.capacity >= 10 && c.name == std::u16string(u"b")) {
      EXPECT_EQ(buffer.substr(0, 10), data);
      // The eleventh byte keeps its filler, so exactly the stored size was written, even with a
      // capacity of 64.
      EXPECT_EQ(buffer[10], '\x5A');
    }
    if (!c.result) {
      EXPECT_EQ(buffer, std::string(64, '\x5A'));
    }
  }
}

TEST_F(RegistryAccessTest, ScrambledRoundTrip) {
  Key key;
  MakeKey(u"Software\\Scrambled", &key);
  std::u16string long_text;
  // Runs through the 32 capitals from А to Я again and again. With 600 characters it is longer
  // than the 511 the writer keeps.
  for (int i = 0; i < 600; ++i) long_text.push_back(static_cast<char16_t>(u'А' + i % 32));
  struct Case {
    std::u16string text;
    std::u16string read;
  };
  // The last two rows mark the limit: 511 characters are stored whole and 600 are cut to the first
  // 511, with the writer still returning 1.
  const Case cases[] = {
      {u"", u""},
      {u"secret", u"secret"},
      {u"Пароль №1", u"Пароль №1"},
      {long_text.substr(0, 511), long_text.substr(0, 511)},
      {long_text, long_text.substr(0, 511)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(WriteRegistryScrambled(key, u"Password", c.text.c_str()), 1);
    DWORD type = 0;
    std::string stored = RawBytes(key, u"Password", &type);
    EXPECT_EQ(type, REG_BINARY);
    // The stored bytes are the scrambled characters, without terminator.
    std::string plain = Utf16Bytes(c.read, false);
    // Scrambles the test's own copy in place, so the stored bytes are compared with
    // ScrambleBuffer's output without going through the reader.
    ScrambleBuffer(plain.data(), 0, plain.size());
    EXPECT_EQ(stored, plain) << c.text.size();
    // An empty text has no bytes to change, so its stored form equals the plain one and the check
    // for a difference would fail.
    if (!c.read.empty()) {
      EXPECT_NE(stored, Utf16Bytes(c.read, false));
    }

    std::vector<char16_t> buffer(600, kGuard);
    // Capacity 512 holds 511 characters and the terminator, so index 512 is the first the reader
    // must not touch. The value name is in lower case on purpose, as value names ignore case.
    ASSERT_EQ(ReadRegistryScrambled(key, u"password", buffer.data(), 512), 1);
    EXPECT_EQ(std::u16string(buffer.data()), c.read);
    EXPECT_EQ(buffer[512], kGuard);
  }
  // A short buffer gets the start of the text, terminated.
  ASSERT_EQ(WriteRegistryScrambled(key, u"Password", u"secret"), 1);
  std::vector<char16_t> buffer(8, kGuard);
  // Capacity 4 gives "sec" and a terminator, with result 1. ReadRegistryString would refuse a text
  // that does not fit.
  ASSERT_EQ(ReadRegistryScrambled(key, u"Password", buffer.data(), 4), 1);
  EXPECT_EQ(std::u16string(buffer.data()), u"sec");
  EXPECT_EQ(buffer[4], kGuard);
  EXPECT_EQ(ReadRegistryScrambled(key, u"Password", buffer.data(), 0), 0);
}

TEST_F(RegistryAccessTest, ScrambledReaderRefusals) {
  Key key;
  MakeKey(u"Software\\Scrambled", &key);
  // 1024 bytes are 512 characters and would fit the buffer of 600. The refusal therefore comes
  // from a limit on the stored size, not from the capacity; 1023 bytes still pass.
  std::string big(1024, '\0');
  ScrambleBuffer(big.data(), 0, big.size());
  SetRaw(key, u"1024", REG_BINARY, big);
  // 1023 bytes: 511 whole characters, the odd last byte dropped.
  std::string odd = Utf16Bytes(std::u16string(511, u'x'), false) + "y";
  ScrambleBuffer(odd.data(), 0, odd.size());
  SetRaw(key, u"1023", REG_BINARY, odd);
  std::string text = Utf16Bytes(u"abc", false);
  ScrambleBuffer(text.data(), 0, text.size());
  // Scrambled like a valid value but stored as REG_SZ, so only the type can cause the refusal.
  SetRaw(key, u"sz", REG_SZ, text);

  std::vector<char16_t> buffer(600, kGuard);
  EXPECT_EQ(ReadRegistryScrambled(key, u"1024", buffer.data(), 600), 0);
  EXPECT_EQ(ReadRegistryScrambled(key, u"sz", buffer.data(), 600), 0);
  EXPECT_EQ(ReadRegistryScrambled(key, u"missing", buffer.data(), 600), 0);
  EXPECT_EQ(buffer[0], kGuard);
  ASSERT_EQ(ReadRegistryScrambled(key, u"1023", buffer.data(), 600), 1);
  EXPECT_EQ(std::u16string(buffer.data()), std::u16string(511, u'x'));
}

// Software\Tree: values at each level and three levels of subkeys.
void MakeTree(const char16_t* root) {
  std::u16string base(root);
  // The empty entry is the root itself, which makes seven keys in all. The last one has a Cyrillic
  // name, so key names outside ASCII are covered too.
  for (const char16_t* sub : {u"", u"\\A", u"\\A\\A1", u"\\A\\A1\\Deep", u"\\A\\A2", u"\\B", u"\\Б"}) {
    Key key;
    std::u16string path = base + sub;
    MakeKey(path.c_str(), &key);
    ASSERT_EQ(WriteRegistryDword(key, u"d", 7), 1);
    // The text holds the key's own path, so each key has different content and values copied to
    // the wrong key would show in a dump.
    ASSERT_EQ(WriteRegistryString(key, u"s", (u"at" + path).c_str()), 1);
    ASSERT_EQ(WriteRegistryBinary(key, u"b", "\0\x01", 2), 1);
  }
}

TEST_F(RegistryAccessTest, DeleteTree) {
  MakeTree(u"Software\\Tree");
  // Its name begins with the deleted key's name, so a delete that matched by prefix would take it
  // along.
  Key sibling;
  MakeKey(u"Software\\Tree2", &sibling);
  EXPECT_EQ(DeleteRegistryTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\tree"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(u"Software\\Tree"));
  EXPECT_TRUE(KeyExists(u"Software\\Tree2"));
  EXPECT_EQ(DeleteRegistryTree(HKEY_LOCAL_MACHINE, u"Software\\Tree"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteRegistryTree(HKEY_LOCAL_MACHINE, u"Software\\Nothing\\Here"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryAccessTest, CopyKeyWithAndWithoutRecursion) {
  MakeTree(u"Software\\Tree");
  std::string source = DumpPath(u"Software\\Tree");
  // Makes sure the dump reached the third level; otherwise two shallow or missing trees could
  // compare equal.
  ASSERT_NE(source.find("\\A\\A1\\Deep"), std::string::npos);

  // Software\Copy does not exist yet, so the copy has to create the parent of its destination as
  // well.
  EXPECT_EQ(CopyRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Tree", HKEY_LOCAL_MACHINE, u"Software\\Copy\\Full", 1), 1);
  EXPECT_EQ(DumpPath(u"Software\\Copy\\Full"), source);

  EXPECT_EQ(CopyRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Tree", HKEY_LOCAL_MACHINE, u"Software\\Copy\\Flat", 0), 1);
  std::string flat = DumpPath(u"Software\\Copy\\Flat");
  // A dump lists a key's values before its subkeys. The part before the first "\A" line is thus
  // the root's own values, which holds as long as A is the first subkey enumerated.
  EXPECT_EQ(flat, source.substr(0, source.find("\\A\n")));

  EXPECT_EQ(CopyRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Missing", HKEY_LOCAL_MACHINE, u"Software\\Copy\\None", 1), 0);
  // A missing source must not leave an empty destination key behind.
  EXPECT_FALSE(KeyExists(u"Software\\Copy\\None"));

  // A destination handle without write rights: every copy fails.
  Key from, reader;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Tree", 0, KEY_READ, from.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Copy\\Flat", 0, KEY_READ, reader.out()), ERROR_SUCCESS);
  EXPECT_EQ(CopyRegistryValues(from, reader, 0), 0);
}

TEST_F(RegistryAccessTest, MoveKey) {
  MakeTree(u"Software\\Tree");
  std::string source = DumpPath(u"Software\\Tree");
  EXPECT_EQ(MoveRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Tree", HKEY_LOCAL_MACHINE, u"Software\\Moved", 1), 1);
  EXPECT_FALSE(KeyExists(u"Software\\Tree"));
  EXPECT_EQ(DumpPath(u"Software\\Moved"), source);
  // The source went with the first move, so this one fails and must not create its destination.
  EXPECT_EQ(MoveRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Tree", HKEY_LOCAL_MACHINE, u"Software\\Again", 1), 0);
  EXPECT_FALSE(KeyExists(u"Software\\Again"));
}

TEST_F(RegistryAccessTest, MoveKeyFailingHalfWayKeepsBoth) {
  MakeTree(u"Software\\Tree");
  std::string source = DumpPath(u"Software\\Tree");
  // The destination sits 510 levels down, so the source's third level of
  // subkeys (Deep, at 513) is past the registry's depth limit.
  std::u16string destination = u"Software";
  // Software is level 1 and the loop adds 509 more. A then lands at 511, A1 at 512, which is still
  // allowed, and Deep at 513.
  for (int level = 2; level <= 510; ++level) destination += u"\\n";
  // The source may be deleted only after a complete copy. With one key missing the move returns 0,
  // keeps the source and leaves the partial destination in place.
  EXPECT_EQ(MoveRegistryKey(HKEY_LOCAL_MACHINE, u"Software\\Tree", HKEY_LOCAL_MACHINE, destination.c_str(), 1), 0);
  EXPECT_EQ(DumpPath(u"Software\\Tree"), source) << "the source is kept";
  std::string partial = DumpPath(destination.c_str());
  EXPECT_NE(partial, source);
  EXPECT_EQ(partial.find("Deep"), std::string::npos);
  // Everything but the too-deep key arrived, values of the top level included.
  std::string expected;
  std::size_t start = 0;
  // Each dump line ends in a newline, so find succeeds in every round. Splitting there relies on
  // MakeTree's values holding no byte 0x0A, which a DWORD of 10 would bring in.
  while (start < source.size()) {
    std::size_t end = source.find('\n', start) + 1;
    std::string line = source.substr(start, end - start);
    // Drops the key's own line and those of its values, since both begin with its path.
    if (line.find("\\Deep") == std::string::npos) expected += line;
    start = end;
  }
  EXPECT_EQ(partial, expected);
}

TEST_F(RegistryAccessTest, MoveKeyWhoseSourceCannotBeDeletedFails) {
  // A predefined root copies whole but can never be deleted itself.
  Key user;
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, u"S-1-5-18\\Software", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, user.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteRegistryDword(user, u"d", 1), 1);
  // The empty path means HKEY_USERS itself. Here the copy succeeds and the delete fails, and the
  // result is still 0, so 0 does not mean that nothing was copied.
  EXPECT_EQ(MoveRegistryKey(HKEY_USERS, u"", HKEY_LOCAL_MACHINE, u"Software\\Users", 1), 0);
  Key copied;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Users\\S-1-5-18\\Software", 0, KEY_READ, copied.out()),
            ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(ReadRegistryDword(copied, u"d", &value), 1);
  EXPECT_EQ(value, 1u);
}

}  // namespace
}  // namespace orvex
