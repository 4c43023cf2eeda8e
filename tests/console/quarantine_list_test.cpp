/*
 * Builds quarantine information files byte by byte and checks what the list makes of them: an
 * 84-byte header, then the name and the reason as terminated UTF-16 texts. Entry makes such a
 * record, with chosen fields falsified if asked; the tests write records into a folder below the
 * test root and let QuarantineList::Refresh read them. Rows refer to an offset in their file's
 * bytes, and the tests decode the entry from there again. The requests made from rows and names
 * are checked by size and byte position alone, with no service running.
 */
#include "console/quarantine_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// The bytes include the terminator, which c_str() guarantees: four characters give (4 + 1) * 2 =
// 10 bytes.
std::string Text(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

// An entry as the scanner writes it; `length`, `name_at` and `reason_at`
// override the true values when given.
std::string Entry(const std::u16string& name, const std::u16string& reason, std::uint32_t id,
                  std::uint64_t time = 100, std::uint32_t kind = kReasonInfectionValue, std::int64_t length = -1,
                  std::int64_t name_at = -1, std::int64_t reason_at = -1) {
  // The overrides use -1 for not given, because 0 is itself a length worth testing. For the name
  // C:\a and the reason EICAR the true values are: texts of 10 and 12 bytes, length 84 + 22 = 106,
  // name at 84, reason at 94.
  QuarantineEntry e{};
  const std::string texts = Text(name) + Text(reason);
  e.magic = kQuarantineMagic;
  e.length = length >= 0 ? static_cast<std::uint32_t>(length) : static_cast<std::uint32_t>(84 + texts.size());
  e.reason_kind = kind;
  e.name_offset = name_at >= 0 ? static_cast<std::uint32_t>(name_at) : 84;
  e.reason_offset = reason_at >= 0 ? static_cast<std::uint32_t>(reason_at) : static_cast<std::uint32_t>(84 + (name.size() + 1) * 2);
  e.count = 2;
  e.size = 68;
  e.time_low = static_cast<std::uint32_t>(time);
  e.time_high = static_cast<std::uint32_t>(time >> 32);
  e.identifier = id;
  std::string bytes(reinterpret_cast<const char*>(&e), sizeof(e));
  return bytes + texts;
}

class QuarantineListTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    ASSERT_EQ(mkdir(Path("q").c_str(), 0755), 0);
  }
  // The trailing backslash is part of what the list code expects of a folder.
  std::u16string Folder() const { return win::LinuxToWindowsPath(Path("q")) + u"\\"; }
  // Goes back from each row to the file bytes it points into, so it also checks that a listed row
  // can still be decoded.
  std::vector<std::u16string> Paths(const QuarantineList& list) {
    std::vector<std::u16string> paths;
    for (const QuarantineRow& row : list.rows()) {
      QuarantineEntryView view;
      EXPECT_TRUE(ViewQuarantineEntry(row.file->bytes, row.offset, &view));
      paths.push_back(view.path);
    }
    return paths;
  }
};

// Two kinds of damage are told apart. A bad length or magic ends the file, since the start of the
// next entry is then unknown. A bad offset or text costs only that entry, because its length still
// leads to the next one, and C:\b is listed.
TEST_F(QuarantineListTest, DamagedFilesAndEntries) {
  const std::string a = Entry(u"C:\\a", u"EICAR", 1), b = Entry(u"C:\\b", u"EICAR", 2);
  std::string unterminated = Entry(u"C:\\u", u"", 3);
  // Leaves six bytes of the name, its first three characters.
  unterminated.resize(84 + 6);  // the name's terminator and the reason are cut off
  std::string stated = unterminated;
  const std::uint32_t cut = static_cast<std::uint32_t>(stated.size());
  // Writes the shortened size, 90, into the length field at byte 4. The entry now agrees with its
  // own length, so the missing terminator is the only thing wrong with it.
  std::memcpy(stated.data() + 4, &cut, 4);
  // One entry padded with zeros to exactly the limit; with one more byte the file yields no rows,
  // not even its good first entry.
  std::string huge(kQuarantineInfoLimit, '\0');
  huge.replace(0, a.size(), a);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::u16string> listed;
  };
  const Case cases[] = {
      {"whole", a + b, {u"C:\\a", u"C:\\b"}},
      {"length 0 ends the file", a + Entry(u"C:\\z", u"x", 9, 100, 512, 0) + b, {u"C:\\a"}},
      {"length 83 ends the file", a + Entry(u"C:\\z", u"x", 9, 100, 512, 83) + b, {u"C:\\a"}},
      {"length 0x20001 ends the file", a + Entry(u"C:\\z", u"x", 9, 100, 512, 0x20001) + b, {u"C:\\a"}},
      {"length past the end ends the file", a + Entry(u"C:\\z", u"x", 9, 100, 512, 4000), {u"C:\\a"}},
      {"reason beyond its entry is left out", a + Entry(u"C:\\z", u"x", 9, 100, 512, -1, -1, 5000) + b,
       {u"C:\\a", u"C:\\b"}},
      {"path inside the header is left out", a + Entry(u"C:\\z", u"x", 9, 100, 512, -1, 20) + b,
       {u"C:\\a", u"C:\\b"}},
      {"unterminated name is left out", a + stated + b, {u"C:\\a", u"C:\\b"}},
      {"a foreign magic ends the file", a + std::string(84, 'x') + b, {u"C:\\a"}},
      {"a short tail is ignored", a + std::string(50, '\0'), {u"C:\\a"}},
      {"exactly the limit is read", huge, {u"C:\\a"}},
      {"one byte more is not", huge + "x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFileBytes(Path("q/ABCDEFA.OQI"), c.bytes));
    // A new list for each case, so nothing remembered about the file of the same name from the
    // round before can affect the result.
    QuarantineList list;
    list.Refresh(Folder());
    EXPECT_EQ(Paths(list), c.listed);
  }
}

TEST_F(QuarantineListTest, RowTextsShowTheReasonByItsKind) {
  struct Case {
    std::u16string reason;
    std::uint32_t kind;
    std::u16string shown;
  };
  // The @USERTEXT= prefix is dropped whatever its case, and a text of 600 characters is cut to
  // 511.
  const Case cases[] = {
      {u"@USERTEXT=Добавлен вручную", kReasonInfectionValue, u"Добавлен вручную"},
      {u"@usertext=lower", kReasonInfectionValue, u"lower"},
      {u"Plain text", kReasonPlainText, u"Plain text"},
      {std::u16string(600, u'r'), kReasonPlainText, std::u16string(511, u'r')},
  };
  for (const Case& c : cases) {
    const std::string entry = Entry(u"C:\\x", c.reason, 1, 100, c.kind);
    const std::vector<std::uint8_t> bytes(entry.begin(), entry.end());
    QuarantineEntryView view;
    ASSERT_TRUE(ViewQuarantineEntry(bytes, 0, &view));
    const QuarantineRowTexts texts = RowTexts(view);
    EXPECT_EQ(texts.reason, c.shown);
    EXPECT_EQ(texts.path, u"C:\\x");
    EXPECT_EQ(texts.size, u"68");
    EXPECT_EQ(texts.count, u"2");
  }
}

TEST_F(QuarantineListTest, RefreshFollowsTheFilesAndSortsNewestFirst) {
  ASSERT_TRUE(WriteFileBytes(Path("q/AAAAAAA.OQI"), Entry(u"C:\\old", u"x", 1, 100) + Entry(u"C:\\new", u"x", 2, 300)));
  ASSERT_TRUE(WriteFileBytes(Path("q/BBBBBBB.OQI"), Entry(u"C:\\mid", u"x", 3, 200)));
  // With its extension this name has 33 characters. The information file field of a request has 32
  // including the terminator, and the file is left out although its entry, at time 400, would be
  // the newest.
  ASSERT_TRUE(WriteFileBytes(Path("q/" + std::string(29, 'L') + ".OQI"), Entry(u"C:\\long", u"x", 4, 400)));
  QuarantineList list;
  EXPECT_TRUE(list.Refresh(Folder()));
  // Times 300, 200 and 100: the order is by entry across files, so the row of the second file
  // lands between the two of the first.
  EXPECT_EQ(Paths(list), (std::vector<std::u16string>{u"C:\\new", u"C:\\mid", u"C:\\old"}));
  // Nothing has changed on disk, so the second refresh reports no change.
  EXPECT_FALSE(list.Refresh(Folder()));

  // Two entries of one file and one of another: two requests, the first
  // with both of its file's identifiers in file order.
  std::vector<const QuarantineRow*> chosen;
  for (const QuarantineRow& row : list.rows()) chosen.push_back(&row);
  const auto requests = DeleteRequests(Folder(), chosen);
  ASSERT_EQ(requests.size(), 2u);
  // A 600-byte header and 8 bytes per identifier: two entries make 616, one makes 608.
  ASSERT_EQ(requests[0].size(), 600u + 16u);
  ASSERT_EQ(requests[1].size(), 600u + 8u);
  const auto first = DecodeLinkRecord<QuarantineDeleteRequest>(requests[0].data());
  EXPECT_EQ(std::u16string(first.info_file), u"AAAAAAA.OQI");
  EXPECT_EQ(first.count, 2u);
  std::uint32_t ids[4];
  std::memcpy(ids, requests[0].data() + 600, 16);
  // An identifier takes two words, so the second one starts at ids[2]. Entry 1 comes first
  // although the newer entry 2 was chosen before it: the order is that of the file, not of the
  // rows.
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[2], 2u);

  ASSERT_EQ(unlink(Path("q/BBBBBBB.OQI").c_str()), 0);
  ASSERT_TRUE(WriteFileBytes(Path("q/AAAAAAA.OQI"), Entry(u"C:\\only", u"x", 1, 100)));
  // The modification time is set five seconds ahead, since a rewrite within the same second could
  // otherwise leave a time that looks unchanged.
  const time_t later = time(nullptr) + 5;
  utimbuf times{later, later};
  utime(Path("q/AAAAAAA.OQI").c_str(), &times);
  EXPECT_TRUE(list.Refresh(Folder()));
  EXPECT_EQ(Paths(list), (std::vector<std::u16string>{u"C:\\only"}));
}

// Pins the byte positions that both ends of the link rely on. In the restore request the folder is
// at 8, the file name at 8 + 520 = 528, the identifier at 528 + 64 = 592, the target at 600 and
// the overwrite flag at 600 + 520 = 1120, which with its four bytes makes 1124.
TEST(QuarantineRequests, LayoutsReadBack) {
  const std::uint32_t id[2] = {0x11223344, 0};
  const QuarantineRestoreRequest restore = RestoreRequest(u"C:\\q\\", u"A.OQI", id, u"C:\\t", 1);
  std::uint8_t bytes[sizeof(restore)];
  EncodeLinkRecord(restore, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 1124);
  EXPECT_EQ(bytes[8], 'C');
  EXPECT_EQ(bytes[528], 'A');
  // The low byte of 0x11223344 comes first, so the record is little-endian.
  EXPECT_EQ(bytes[592], 0x44);
  EXPECT_EQ(bytes[600], 'C');
  EXPECT_EQ(bytes[1120], 1);
  const std::vector<std::uint8_t> add = AddRequest(u"C:\\f");
  // A 16-byte header and the path with its terminator, (4 + 1) * 2 = 10 bytes.
  EXPECT_EQ(add.size(), 16u + 10u);
  EXPECT_EQ(add[8], 16);
  const std::vector<std::uint8_t> send = SendEntryRequest(u"C:\\q\\", u"A.OQI", id, u"why");
  const auto head = DecodeLinkRecord<QuarantineSendRequest>(send.data());
  EXPECT_EQ(head.folder_offset, 28u);
  // The texts follow the header without gaps: the folder's five characters take 12 bytes with the
  // terminator and the comment's three take 8, which puts the file name at 48.
  EXPECT_EQ(head.comment_offset, 28u + 12u);
  EXPECT_EQ(head.info_file_offset, 28u + 12u + 8u);
  EXPECT_EQ(head.length, send.size());
  const std::vector<std::uint8_t> file = SendFileRequest(u"C:\\f", u"");
  // An empty comment is marked by offset 0 instead of an offset to an empty text.
  EXPECT_EQ(DecodeLinkRecord<QuarantineFileRequest>(file.data()).comment_offset, 0u);
}

}  // namespace
}  // namespace orvex::console
