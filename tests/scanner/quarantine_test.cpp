/*
 * Checks the quarantine store, which keeps a scrambled copy of a file in a data file named from
 * its CRC-32, next to an information file that lists where the content was found. WithCrc forges
 * contents with equal CRCs to reach the later slots of one name. EntryBytes and ReadEntries write
 * and parse information entries byte by byte, so the stored layout is checked apart from the code
 * that produces it. The tests go from name and folder through copying and counting to damaged
 * files and the texts in an entry.
 */
#include "scanner/engine/quarantine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "common/result_messages.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/file_actions.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"
#include "tests/scanner/reported_objects.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;
using win::WCHAR;

// The seed is 0 and the whole content is covered, the same value the store puts into the name and
// the entry header.
std::uint32_t Crc(const std::string& bytes) { return Crc32Update(bytes.data(), bytes.size(), 0); }

// Four bytes that, appended to `data`, make its CRC-32 `target`: the CRC of
// the appended bits is affine over GF(2), so a 32x32 system gives them.
std::string WithCrc(const std::string& data, std::uint32_t target) {
  // Appends x with its low byte first. The same byte order is used for the final answer, so bit i
  // of x means the same in both places.
  auto crc_with = [&](std::uint32_t x) {
    std::string bytes = data;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((x >> (8 * i)) & 0xFF);
    return Crc(bytes);
  };
  // The CRC with four zero bytes is the constant part; XORing it out leaves a function that is
  // linear in the bits of x.
  const std::uint32_t base = crc_with(0);
  std::uint32_t basis[32] = {}, combo[32] = {};
  for (int i = 0; i < 32; ++i) {
    // v is what flipping input bit i does to the CRC, and m remembers which input bits were
    // combined to get v.
    std::uint32_t v = crc_with(1u << i) ^ base, m = 1u << i;
    for (int b = 31; b >= 0 && v != 0; --b) {
      if ((v >> b & 1) == 0) continue;
      // Gaussian elimination: a vector whose highest bit has no basis entry yet becomes that
      // entry, otherwise the entry is XORed in and the search goes on with the next lower bit.
      if (basis[b] == 0) {
        basis[b] = v;
        combo[b] = m;
        break;
      }
      v ^= basis[b];
      m ^= combo[b];
    }
  }
  // Clears the wanted difference from the top bit down and collects the input bits of each basis
  // vector used. The four appended bytes can reach every 32-bit CRC, so each bit has its vector.
  std::uint32_t want = target ^ base, x = 0;
  for (int b = 31; b >= 0; --b) {
    if ((want >> b & 1) == 0) continue;
    want ^= basis[b];
    x ^= combo[b];
  }
  std::string bytes = data;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((x >> (8 * i)) & 0xFF);
  return bytes;
}

struct Entry {
  QuarantineEntry header;
  std::u16string name, reason;
};

// Parses entries until the bytes run out or one does not hold together. A length below the header
// size must stop the loop: with a length of 0 the position would not move on.
std::vector<Entry> ReadEntries(const std::string& bytes) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at + sizeof(QuarantineEntry) <= bytes.size()) {
    Entry e;
    std::memcpy(&e.header, bytes.data() + at, sizeof(QuarantineEntry));
    if (e.header.length < sizeof(QuarantineEntry) || at + e.header.length > bytes.size()) break;
    // Offsets count from the start of the entry. A text ends at its zero character or at the end
    // of the entry, so an unterminated one does not run into the next entry.
    auto text = [&](std::uint32_t offset) {
      std::u16string s;
      for (std::size_t p = at + offset; p + 1 < at + e.header.length; p += 2) {
        char16_t c;
        // Copied with memcpy because a text may lie at any address inside the byte string.
        std::memcpy(&c, bytes.data() + p, 2);
        if (c == 0) break;
        s += c;
      }
      return s;
    };
    e.name = text(e.header.name_offset);
    e.reason = text(e.header.reason_offset);
    entries.push_back(e);
    at += e.header.length;
  }
  return entries;
}

// Builds an entry by hand: 84 header bytes, the name at 84, the reason right behind it. The count
// lies at byte 24, after the magic and five words, which a later test relies on.
std::string EntryBytes(const std::u16string& name, const std::u16string& reason, std::uint32_t count,
                       std::uint32_t length_override = 0) {
  std::string bytes = "OQEN";
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const std::uint32_t name_bytes = static_cast<std::uint32_t>((name.size() + 1) * 2);
  // Both texts include their two-byte terminator. For the 14 characters of C:\earlier.exe and the
  // reason "old reason" that is 84 + 30 + 22 = 136, with the reason at 114.
  const std::uint32_t length = static_cast<std::uint32_t>(84 + name_bytes + (reason.size() + 1) * 2);
  // The override changes only the stored length; the bytes that follow stay complete, which makes
  // the entry look damaged.
  put(length_override != 0 ? length_override : length);
  put(256);
  put(0);
  put(84);
  put(84 + name_bytes);
  put(count);
  put(0x12345678);
  bytes += std::string(28, '\0');
  put(5);
  put(0);
  put(0x11111111);
  put(0x01D00000);
  put(0xABCDEF01);
  put(0);
  auto text = [&](const std::u16string& s) {
    for (char16_t c : s) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    bytes += std::string(2, '\0');
  };
  text(name);
  text(reason);
  return bytes;
}

class QuarantineTest : public testing::ReportedObjectsTest {
 protected:
  void SetFolder(const std::u16string& value) { SetQuarantineFolderValue(value); }
  // A reported infected file.
  ObjectRecord* Infected(const std::string& relative, const std::string& bytes) {
    EXPECT_TRUE(WriteFileBytes(Path(relative), bytes));
    return Report(InfectedFile(relative));
  }
  std::u16string Folder() { return Win("q") + u"\\"; }
  // The seven characters of the CRC name are followed by the slot character. The information file
  // differs from the data file only in its ending.
  std::string DataFile(std::uint32_t crc, char slot, const char* ending = ".OQF") {
    WCHAR stem[8];
    QuarantineNameFromCrc(crc, stem);
    return Path("q/") + win::Utf8FromWide(stem) + slot + ending;
  }
};

// Each character holds five bits, lowest first, with A as 0 and "5" as 31. Six characters take 30
// bits and the seventh the last two, so 0xFFFFFFFF ends in D for 3, and bit 29 alone makes the
// sixth character Q for 16.
TEST(QuarantineNames, SevenCharactersFromTheCrc) {
  struct Case {
    std::uint32_t crc;
    std::u16string name;
  };
  const Case cases[] = {
      {0, u"AAAAAAA"},          {1, u"BAAAAAA"},          {0xFFFFFFFFu, u"555555D"},
      {0x80000000u, u"AAAAAAC"}, {0x20000000u, u"AAAAAQA"}, {31u << 5, u"A5AAAAA"},
  };
  for (const Case& c : cases) {
    WCHAR name[8];
    QuarantineNameFromCrc(c.crc, name);
    EXPECT_EQ(std::u16string(name), c.name) << std::hex << c.crc;
  }
}

TEST_F(QuarantineTest, TheFolderComesFromTheRegistryWithABackslash) {
  WCHAR folder[kQuarantineFolderChars];
  // Nothing configured: the installation's own folder serves.
  EXPECT_EQ(GetQuarantineFolder(folder, kQuarantineFolderChars), 1);
  EXPECT_EQ(std::u16string(folder), Win("infected") + u"\\");
  // The default folder must also work for a real copy, not only be returned as a text.
  EXPECT_EQ(QuarantineFile(Infected("work/a.exe", "x"), folder), 101);
  EXPECT_EQ(FilesIn("infected"), 2u);  // the data and the information file
  SetFolder(u"C:\\Quarantine");
  EXPECT_EQ(GetQuarantineFolder(folder, kQuarantineFolderChars), 1);
  EXPECT_EQ(std::u16string(folder), u"C:\\Quarantine\\");
  // A value that already ends in a backslash is kept as it is, so that joining a file name does
  // not double it.
  SetFolder(u"C:\\Q\\");
  EXPECT_EQ(GetQuarantineFolder(folder, kQuarantineFolderChars), 1);
  EXPECT_EQ(std::u16string(folder), u"C:\\Q\\");
}

// An existing folder counts as success, with or without a trailing backslash. A plain file in the
// middle of the path cannot become a folder and gives 0.
TEST_F(QuarantineTest, CreatesFoldersWithTheirParents) {
  EXPECT_EQ(CreateDirectoryPath(Win("one/two/three").c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_directory(Path("one/two/three")));
  EXPECT_EQ(CreateDirectoryPath((Win("one/two/three") + u"\\").c_str()), 1);
  ASSERT_TRUE(WriteFileBytes(Path("file"), "x"));
  EXPECT_EQ(CreateDirectoryPath(Win("file/below").c_str()), 0);
}

TEST_F(QuarantineTest, RoundTripOfTheDataAndInformationFiles) {
  // The folder does not exist yet: it is made with its parents on the first copy.
  const std::u16string folder = Win("q/deep/er") + u"\\";
  std::string bytes;
  // The added i / 256 shifts the pattern by one every 256 bytes, so neighbouring blocks differ and
  // a block copied to the wrong place would be noticed.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7 + i / 256);
  ObjectRecord* object = Infected("work/sample.exe", bytes);
  win::FILETIME before{}, after{};
  win::GetSystemTimeAsFileTime(&before);
  // Clock and tick count are read before and after the copy, because the entry holds values taken
  // at some moment in between.
  const win::DWORD tick_before = win::GetTickCount();
  ASSERT_EQ(QuarantineFile(object, folder.c_str()), kFileDone);
  const win::DWORD tick_after = win::GetTickCount();
  win::GetSystemTimeAsFileTime(&after);

  const std::uint32_t crc = Crc(bytes);
  WCHAR stem[8];
  QuarantineNameFromCrc(crc, stem);
  const std::string data = Path("q/deep/er/") + win::Utf8FromWide(stem) + "A.OQF";
  std::string stored = ReadFileBytes(data);
  ASSERT_EQ(stored.size(), bytes.size());
  // XOR with the same byte undoes itself, so applying it to the stored data must give back the
  // original.
  for (char& c : stored) c = static_cast<char>(c ^ kTempXorByte);
  EXPECT_EQ(stored, bytes);
  // Storing a copy leaves the original in place; QuarantineFile does not delete it.
  EXPECT_TRUE(std::filesystem::exists(Path("work/sample.exe")));

  const std::string info = ReadFileBytes(Path("q/deep/er/") + win::Utf8FromWide(stem) + "A.OQI");
  ASSERT_GE(info.size(), 84u);
  EXPECT_EQ(info.substr(0, 4), "OQEN");
  const auto entries = ReadEntries(info);
  ASSERT_EQ(entries.size(), 1u);
  const QuarantineEntry& h = entries[0].header;
  EXPECT_EQ(h.magic, kQuarantineMagic);
  // The file holds a single entry, so the entry's length is the size of the file.
  EXPECT_EQ(h.length, info.size());
  EXPECT_EQ(h.reason_kind, kReasonInfectionValue);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.name_offset, 84u);
  EXPECT_EQ(entries[0].name, Win("work/sample.exe"));
  EXPECT_EQ(h.reason_offset, 84u + (entries[0].name.size() + 1) * 2);
  EXPECT_EQ(entries[0].reason, testing::kInfectionText);
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(h.crc, crc);
  EXPECT_EQ(h.size, bytes.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.zero32), 28), std::string(28, '\0'));
  EXPECT_EQ(h.zero64 | h.zero80, 0u);
  const auto time = (std::uint64_t{h.time_high} << 32) | h.time_low;
  EXPECT_GE(time, (std::uint64_t{before.dwHighDateTime} << 32) | before.dwLowDateTime);
  EXPECT_LE(time, (std::uint64_t{after.dwHighDateTime} << 32) | after.dwLowDateTime);
  bool identifier_found = false;
  // The identifier is the CRC of the name's UTF-16 bytes without the terminator, seeded with the
  // tick count. The exact tick is unknown, so each one between the two readings is tried.
  for (win::DWORD tick = tick_before; tick <= tick_after && !identifier_found; ++tick) {
    identifier_found = Crc32Update(entries[0].name.data(), entries[0].name.size() * 2, tick) == h.identifier;
  }
  EXPECT_TRUE(identifier_found);
}

// Content decides the slot and the path decides the entry. The same path again raises the count
// from 1 to 2; another path with the same bytes adds a second entry but no new files.
TEST_F(QuarantineTest, TheSameFileAgainCountsOnceMore) {
  ObjectRecord* object = Infected("work/a.exe", "same bytes");
  ASSERT_EQ(QuarantineFile(object, Folder().c_str()), kFileDone);
  ASSERT_EQ(QuarantineFile(object, Folder().c_str()), kFileDone);
  EXPECT_EQ(FilesIn("q"), 2u);
  const auto entries = ReadEntries(ReadFileBytes(DataFile(Crc("same bytes"), 'A', ".OQI")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].header.count, 2u);
  // An entry for another file of the same content is an entry of its own.
  ObjectRecord* other = Infected("work/b.exe", "same bytes");
  ASSERT_EQ(QuarantineFile(other, Folder().c_str()), kFileDone);
  const auto both = ReadEntries(ReadFileBytes(DataFile(Crc("same bytes"), 'A', ".OQI")));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].name, Win("work/b.exe"));
  EXPECT_EQ(FilesIn("q"), 2u);
}

// Name and size cannot tell these two files apart, so only a comparison of the contents keeps the
// second from being counted as the first. It moves on to slot B and both stay readable.
TEST_F(QuarantineTest, EqualCrcsAndSizesAreStillDifferentFiles) {
  const std::string first = WithCrc("first file, some bytes.", 0xC0FFEE11u);
  const std::string second = WithCrc("other file, more bytes!", 0xC0FFEE11u);
  ASSERT_EQ(Crc(first), Crc(second));
  ASSERT_EQ(first.size(), second.size());
  ASSERT_NE(first, second);
  ASSERT_EQ(QuarantineFile(Infected("work/first.exe", first), Folder().c_str()), kFileDone);
  ASSERT_EQ(QuarantineFile(Infected("work/second.exe", second), Folder().c_str()), kFileDone);
  std::string a = ReadFileBytes(DataFile(0xC0FFEE11u, 'A'));
  std::string b = ReadFileBytes(DataFile(0xC0FFEE11u, 'B'));
  for (char& c : a) c = static_cast<char>(c ^ kTempXorByte);
  for (char& c : b) c = static_cast<char>(c ^ kTempXorByte);
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, second);
  EXPECT_EQ(ReadEntries(ReadFileBytes(DataFile(0xC0FFEE11u, 'B', ".OQI")))[0].name, Win("work/second.exe"));
}

// The slot character runs through 26 letters and 10 digits, so one CRC has room for 36 different
// contents, each with two files: 72 in all.
TEST_F(QuarantineTest, ThirtySixSlotsPerName) {
  std::vector<std::string> files;
  for (int i = 0; i < 37; ++i) {
    files.push_back(WithCrc("file number " + std::to_string(i), 0x0BADF00Du));
    ASSERT_EQ(Crc(files.back()), 0x0BADF00Du);
  }
  for (int i = 0; i < 36; ++i) {
    ASSERT_EQ(QuarantineFile(Infected("work/f" + std::to_string(i), files[i]), Folder().c_str()), kFileDone) << i;
  }
  EXPECT_EQ(FilesIn("q"), 72u);
  EXPECT_TRUE(std::filesystem::exists(DataFile(0x0BADF00Du, '9')));
  // The 37th content finds no slot: the call fails and leaves no partial file behind.
  EXPECT_EQ(QuarantineFile(Infected("work/f36", files[36]), Folder().c_str()), kFileFailed);
  EXPECT_EQ(FilesIn("q"), 72u);
  // One already stored is still found.
  EXPECT_EQ(QuarantineFile(Infected("work/again", files[20]), Folder().c_str()), kFileDone);
}

// AppendQuarantineInfo is called directly, with only the path of a data file. The damaged entry
// blocks the way to whatever follows it, and the new entry has to go behind it without changing an
// old byte.
TEST_F(QuarantineTest, ADamagedInformationFileKeepsItsEntries) {
  std::filesystem::create_directories(Path("q"));
  const std::string data_file = DataFile(0x1234u, 'A');
  const std::string info_file = DataFile(0x1234u, 'A', ".OQI");
  struct Case {
    const char* what;
    std::uint32_t damaged_length;
  };
  // Too long to be an entry, and too short to hold its own header.
  for (const Case& c : {Case{"too long", 0x30000}, Case{"too short", 10}}) {
    SCOPED_TRACE(c.what);
    const std::string good = EntryBytes(u"C:\\earlier.exe", u"old reason", 3);
    const std::string damaged = EntryBytes(u"C:\\damaged.exe", u"", 1, c.damaged_length);
    ASSERT_TRUE(WriteFileBytes(info_file, good + damaged));
    ObjectRecord* object = Infected("work/new.exe", "new");
    ASSERT_EQ(AppendQuarantineInfo(object, win::LinuxToWindowsPath(data_file).c_str(), 0x1234u, 3), 0);
    const std::string after = ReadFileBytes(info_file);
    ASSERT_EQ(after.substr(0, good.size() + damaged.size()), good + damaged);
    // Parsing starts behind the damaged entry, since ReadEntries would stop there too.
    const auto appended = ReadEntries(after.substr(good.size() + damaged.size()));
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0].name, Win("work/new.exe"));
    EXPECT_EQ(appended[0].header.count, 1u);
  }
}

TEST_F(QuarantineTest, AHandMadeEntryIsFoundByItsName) {
  std::filesystem::create_directories(Path("q"));
  ObjectRecord* object = Infected("work/known.exe", "known");
  const std::string info_file = DataFile(0x55u, 'A', ".OQI");
  const std::string first = EntryBytes(u"C:\\someone\\else.exe", u"r", 1);
  const std::string mine = EntryBytes(Win("work/known.exe"), u"reason", 4);
  ASSERT_TRUE(WriteFileBytes(info_file, first + mine));
  // The entry sought is the second, so the first has to be stepped over by its length.
  ASSERT_EQ(AppendQuarantineInfo(object, win::LinuxToWindowsPath(DataFile(0x55u, 'A')).c_str(), 0x55u, 5), 0);
  const std::string after = ReadFileBytes(info_file);
  ASSERT_EQ(after.size(), first.size() + mine.size());
  std::string expected = first + mine;
  // The whole file is compared, so apart from this byte the reason, the times and the identifier
  // must all remain as they were written.
  expected[first.size() + 24] = 5;  // the count, in place; nothing else changed
  EXPECT_EQ(after, expected);
}

TEST_F(QuarantineTest, EntriesOfContainersAreFlagged) {
  ObjectRecord* container = Infected("work/box.zip", "box");
  ObjectRecord* entry = Infected("work/entry.tmp", "entry bytes");
  // The parent is held as a guest address, not as a host pointer. Having a parent is what sets the
  // container flag in the entry.
  entry->parent = GuestAddressOf(container);
  ASSERT_EQ(QuarantineFile(entry, Folder().c_str()), kFileDone);
  const auto entries = ReadEntries(ReadFileBytes(DataFile(Crc("entry bytes"), 'A', ".OQI")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].header.flags, kQuarantineInsideContainer);
  std::uint32_t crc = 0, size = 0;
  // Returns 0 when the file was read and 1 when it cannot be opened, and gives the plain CRC and
  // size that the store uses.
  EXPECT_EQ(FileCrcAndSize(session_.get(), Win("work/entry.tmp").c_str(), &crc, &size), 0);
  EXPECT_EQ(crc, Crc("entry bytes"));
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(FileCrcAndSize(session_.get(), Win("work/none").c_str(), &crc, &size), 1);
}

// With the result texts loaded (embedded in this test program) the entry
// carries the texts a reader shows: the object and its infection in row form.
TEST_F(QuarantineTest, TheEntryTextsAreTheFormattedResult) {
  ASSERT_NE(InitResultTexts(), nullptr);
  ObjectRecord* object = Infected("work/shown.exe", "shown");
  WCHAR name[kQuarantineNameChars];
  WCHAR reason[kQuarantineReasonChars];
  // False goes with a plain text reason. In the round trip test, where the texts are not loaded,
  // the entry has the raw infection value and kReasonInfectionValue instead.
  EXPECT_FALSE(DescribeQuarantineObject(object, name, reason));
  EXPECT_EQ(std::u16string(name), Win("work/shown.exe"));
  EXPECT_NE(std::u16string(reason).find(u"Test"), std::u16string::npos) << win::Utf8FromWide(reason);
  ASSERT_EQ(QuarantineFile(object, Folder().c_str()), kFileDone);
  const auto entries = ReadEntries(ReadFileBytes(DataFile(Crc("shown"), 'A', ".OQI")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].header.reason_kind, kReasonPlainText);
  EXPECT_EQ(entries[0].reason, reason);
  // The texts are shared by the whole process, so they are freed here for the tests that expect
  // the raw value.
  FreeResultTexts();
}

}  // namespace
}  // namespace orvex
