/*
 * Builds RAR archives in memory, writes each to a file under the test root and reads it back
 * through RarOpen, RarNextMember and RarExtractMember. The fixture's ExtractAll walks a whole
 * archive and keeps every member's name, result and bytes, which the tests compare with what went
 * in. Refusals are provoked by patching bytes of a good archive at fixed header offsets, with the
 * header CRC recomputed where the patched field itself is to be judged. The last test goes one
 * level up, to ExtractPackageMember, which picks a member by name, takes the first one or copies a
 * plain file.
 */
#include "plugins/fetch/rar_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/update_install.h"
#include "tests/support/rar_writer.h"
#include "tests/support/test_root.h"

namespace orvex::fetch {
namespace {

using testing::MakeRar;
using testing::RarArchive;
using testing::RarMember;

std::string Text(std::size_t size) { return testing::RarSampleText(size); }
std::string Noise(std::size_t size, unsigned seed) { return testing::RarSampleNoise(size, seed); }
std::string Audio(std::size_t frames, int channels) { return testing::RarSampleAudio(frames, channels); }

// Far repeats: the same block again half a window and more away.
std::string FarRepeats() {
  // The second copy starts 3000 + 0x2100 = 11448 bytes behind the first, the third 3000 + 0x41000
  // = 269240 bytes behind the second. The last 400 bytes repeat the start of the block just before
  // them, 3000 bytes back. The noise between keeps other matches unlikely.
  const std::string block = Noise(3000, 11);
  return block + Noise(0x2100, 12) + block + Noise(0x41000, 13) + block + block.substr(0, 400);
}

// Owns the file handle and the reader on it, and closes the reader first because it was opened on
// that handle. A copy would close both twice, so it is handed on by pointer. A result of -1 means
// that RarOpen was not reached.
struct Opened {
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  RarReader* reader = nullptr;
  int result = -1;
  ~Opened() {
    if (reader) RarClose(reader);
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  }
};

class RarReaderTest : public testing::RootedTest {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = Path(name);
    EXPECT_TRUE(testing::WriteFileBytes(path, bytes));
    return path;
  }
  // Returns void because ASSERT_NE can only leave a void function; the caller learns the outcome
  // from o->result. Every call writes the same archive.rar, so finish with one reader before
  // opening the next.
  void Open(const std::string& bytes, Opened* o, std::uint64_t limit = kDefaultRarMemberLimit) {
    const std::string path = Write("archive.rar", bytes);
    o->file = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                               win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
    ASSERT_NE(o->file, win::INVALID_HANDLE_VALUE);
    o->result = RarOpen(o->file, limit, &o->reader);
  }
  // Extracts the current member into a file; its bytes, and the result.
  std::string Extract(RarReader* reader, int* result) {
    // One output name serves all members. CREATE_ALWAYS empties the file first, so a short or
    // failed extraction cannot show bytes of the member before.
    const std::string path = Path("member.out");
    const win::HANDLE out = win::CreateFileW(win::LinuxToWindowsPath(path).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                             win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
    *result = RarExtractMember(reader, out);
    win::CloseHandle(out);
    return testing::ReadFileBytes(path);
  }
  // Every member's name, result and bytes, in order.
  struct Got {
    std::string name;
    int result;
    std::string data;
  };
  // Goes on until RarNextMember returns something other than 0 and leaves that code in *end. A
  // member that fails to extract does not stop the walk, its code is kept in Got::result. When the
  // archive does not open, *end stays as the caller set it.
  std::vector<Got> ExtractAll(const std::string& bytes, int* end, std::uint64_t limit = kDefaultRarMemberLimit) {
    Opened o;
    Open(bytes, &o, limit);
    std::vector<Got> got;
    EXPECT_EQ(o.result, 0);
    if (o.result != 0) return got;
    // Room for the longest accepted name, 1024 bytes, and its terminator.
    char name[1025];
    while ((*end = RarNextMember(o.reader, name, sizeof(name))) == 0) {
      Got g{name, 0, {}};
      g.data = Extract(o.reader, &g.result);
      got.push_back(g);
    }
    return got;
  }
};

TEST_F(RarReaderTest, EveryMethodGivesTheOriginalBack) {
  struct Case {
    const char* name;
    RarMember member;
  };
  // Members without a method use the writer's default, compressed. The number behind the method is
  // the channel count for audio, and the next one the version a reader needs, 20 unless a case
  // says otherwise. Sizes are picked for their edges: empty members for both methods, and
  // 1,600,000 bytes so that the output outgrows the decoder's window.
  const Case cases[] = {
      {"stored", {"a.txt", Text(5000), RarMember::kStored}},
      {"stored empty", {"empty", "", RarMember::kStored}},
      {"2.0 text", {"b.txt", Text(70000)}},
      {"2.0 noise", {"c.bin", Noise(20000, 3)}},
      {"2.0 empty", {"d", ""}},
      {"2.0 far repeats", {"far.bin", FarRepeats()}},
      {"2.0 tables change", {"e.txt", Text(40000), RarMember::kCompressed, 1, 20, 0, false, 500}},
      {"2.0 over a window", {"big.txt", Text(1500000) + Noise(100000, 5)}},
      {"audio 1", {"m1.wav", Audio(20000, 1), RarMember::kAudio, 1}},
      {"audio 2", {"m2.wav", Audio(9000, 2), RarMember::kAudio, 2}},
      {"audio 3", {"m3.wav", Audio(7000, 3), RarMember::kAudio, 3}},
      {"audio 4", {"m4.wav", Audio(5000, 4), RarMember::kAudio, 4, 20, 0, false, 3000}},
      {"version 26", {"f.txt", Text(3000), RarMember::kCompressed, 1, 26}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int end = 0;
    const auto got = ExtractAll(MakeRar({{c.member}}), &end);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(end, kRarNoMoreMembers);
    EXPECT_EQ(got[0].name, c.member.name);
    EXPECT_EQ(got[0].result, 0);
    // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes
    // of data.
    EXPECT_TRUE(got[0].data == c.member.data) << got[0].data.size() << " of " << c.member.data.size();
  }
}

// The fixtures that an independent extractor checked give their members.
TEST_F(RarReaderTest, TheFixturesGiveTheirMembers) {
  int archives = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORVEX_RAR_FIXTURES)) {
    if (entry.path().extension() != ".rar") continue;
    ++archives;
    SCOPED_TRACE(entry.path().filename().string());
    int end = 0;
    const auto got = ExtractAll(testing::ReadFileBytes(entry.path().string()), &end);
    EXPECT_EQ(end, kRarNoMoreMembers);
    // Each archive has a directory of the same stem beside it holding the expected files: x.rar is
    // checked against x/.
    const std::filesystem::path members = entry.path().parent_path() / entry.path().stem();
    std::size_t expected = 0;
    for (const auto& member : std::filesystem::directory_iterator(members)) {
      ++expected;
      const auto it = std::find_if(got.begin(), got.end(),
                                   [&](const Got& g) { return g.name == member.path().filename().string(); });
      ASSERT_NE(it, got.end()) << member.path();
      EXPECT_EQ(it->result, 0);
      EXPECT_TRUE(it->data == testing::ReadFileBytes(member.path().string())) << member.path();
    }
    // The loop above proves that each expected file is in the archive; the equal count proves that
    // the archive has nothing more.
    EXPECT_EQ(got.size(), expected);
  }
  // Keeps the test from passing on a directory without archives. Adding or removing a fixture
  // means changing this number.
  EXPECT_EQ(archives, 8);
}

TEST_F(RarReaderTest, SolidMembersNeedTheOnesBefore) {
  RarArchive archive;
  archive.solid = true;
  // The members share text on purpose: second contains 9000 bytes of first, and third is both
  // joined. In a solid archive the later ones can then be packed as references to data of earlier
  // members.
  const std::string first = Text(30000), second = Noise(500, 9) + first.substr(100, 9000), third = first + second;
  archive.members = {{"one.txt", first},
                     {"two.bin", second, RarMember::kStored},
                     {"three.txt", third},
                     {"four.wav", Audio(4000, 2), RarMember::kAudio, 2},
                     {"five.txt", third.substr(5000)}};
  int end = 0;
  const auto all = ExtractAll(MakeRar(archive), &end);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_EQ(all[i].result, 0);
    EXPECT_TRUE(all[i].data == archive.members[i].data);
  }
  // The third alone: the members before are decoded on the way.
  Opened o;
  Open(MakeRar(archive), &o);
  ASSERT_EQ(o.result, 0);
  char name[1025];
  // None of the three calls is followed by an extraction until the last, so the first two members
  // are skipped and name ends up as the third's.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RarNextMember(o.reader, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "three.txt");
  int result = -1;
  EXPECT_TRUE(Extract(o.reader, &result) == third);
  EXPECT_EQ(result, 0);
}

TEST_F(RarReaderTest, TheSignatureIsFoundInTheFirst4096Bytes) {
  const std::string rar = MakeRar({{{"x", Text(100), RarMember::kStored}}});
  // The signature is 7 bytes long and has to lie wholly within the range: 4089 + 7 = 4096 still
  // fits, 4090 + 7 = 4097 does not.
  for (auto [offset, result] : {std::pair{0, 0}, {1000, 0}, {4089, 0}, {4090, kRarNotArchive}, {5000, kRarNotArchive}}) {
    SCOPED_TRACE(offset);
    Opened o;
    Open(std::string(static_cast<std::size_t>(offset), 'p') + rar, &o);
    EXPECT_EQ(o.result, result);
  }
  // The older format's signature is not opened.
  Opened old;
  Open(std::string("RE~^") + rar.substr(7), &old);
  EXPECT_EQ(old.result, kRarNotArchive);
  Opened bad_header;
  std::string broken = rar;
  // Byte 9 is the type of the first block, behind 7 signature bytes and a 2-byte CRC. 0x74 marks a
  // member, so the archive header that must come first is gone. The CRC is left alone and no
  // longer matches either.
  broken[9] = 0x74;
  Open(broken, &bad_header);
  EXPECT_EQ(bad_header.result, kRarNotArchive);
}

// Rewrites a field of the first member's header and its CRC.
std::string EditFirstHeader(std::string rar, const std::function<void(std::string&, std::size_t)>& edit,
                            bool fix_crc = true) {
  const std::size_t at = 20;  // signature and archive header
  edit(rar, at);
  if (fix_crc) {
    // Read after the edit, so an edit that changes the name's length also changes the range of the
    // CRC.
    const std::uint16_t name_size = static_cast<std::uint8_t>(rar[at + 26]) | static_cast<std::uint8_t>(rar[at + 27]) << 8;
    // The CRC covers the header from its type byte on: the 32 fixed bytes less the 2 of the CRC
    // itself, plus the name. The header keeps the low 16 bits of the CRC-32, low byte first.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(rar.data() + at + 2), static_cast<uInt>(30 + name_size)));
    rar[at] = static_cast<char>(crc);
    rar[at + 1] = static_cast<char>(crc >> 8);
  }
  return rar;
}

void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  Put16(s, at, static_cast<std::uint16_t>(v));
  Put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

TEST_F(RarReaderTest, HeadersAndMembersThatAreRefused) {
  const RarMember good{"good.txt", Text(4000)};
  const std::string rar = MakeRar({{good}});
  struct Case {
    const char* name;
    std::string archive;
    int next;     // RarNextMember's result
    int extract;  // then RarExtractMember's, when next is 0
  };
  // With the comment block in front, the good member behind it is not reached: the first
  // RarNextMember already reports the end.
  RarArchive comment{{good}};
  comment.comment_first = true;
  RarArchive volume{{good}};
  volume.volume = true;
  volume.end_block = true;
  RarArchive version29{{{"f.bin", Text(3000), RarMember::kCompressed, 1, 29}}};
  // Only packed bytes are overwritten below. They begin at 20 + 32 + 5 = 57, behind the archive
  // header, the member's fixed header and the name "f.bin", so the headers stay valid and the
  // failure has to come from the data.
  std::string garbage29 = MakeRar(version29);
  // A stream of another method: bytes the 2.0 decoder reads wrongly.
  for (std::size_t i = 20 + 32 + 5; i < garbage29.size() - 10; ++i) garbage29[i] = static_cast<char>(i * 37);
  // Cut by 1000 bytes further down. The header is whole, so the member is still listed, and the
  // loss shows only in extraction, as kRarDamaged and not as kRarBadData.
  const std::string truncated = MakeRar({{{"n.bin", Noise(20000, 4)}}});
  // Offsets count from the member's header: flags at 3, header size at 5, packed size at 7,
  // unpacked size at 11, name length at 26. The first two cases pass false for fix_crc: one needs
  // the CRC to be wrong, and for the other a recomputed CRC would span 30 + 1025 bytes, perhaps
  // past the archive's end.
  const Case cases[] = {
      {"header CRC", EditFirstHeader(rar, [](std::string& s, std::size_t at) { s[at + 20] ^= 1; }, false), kRarDamaged, 0},
      {"name longer than 1024",
       EditFirstHeader(rar, [](std::string& s, std::size_t at) { Put16(s, at + 26, 1025); }, false), kRarDamaged, 0},
      {"negative packed size",
       EditFirstHeader(rar, [](std::string& s, std::size_t at) { Put32(s, at + 7, 0x80000000u); }), kRarDamaged, 0},
      {"header below 20", EditFirstHeader(rar, [](std::string& s, std::size_t at) { Put16(s, at + 5, 19); }),
       kRarHeaderTooSmall, 0},
      {"continued from a volume",
       EditFirstHeader(rar, [](std::string& s, std::size_t at) { s[at + 3] |= 0x01; }), kRarNeedsVolume, 0},
      {"continued in the next", EditFirstHeader(rar, [](std::string& s, std::size_t at) { s[at + 3] |= 0x02; }),
       kRarNeedsVolume, 0},
      {"comment first", MakeRar(comment), kRarNoMoreMembers, 0},
      {"file CRC wrong", MakeRar({{{"w", Text(100), RarMember::kCompressed, 1, 20, 0, true}}}), 0, kRarBadData},
      {"encrypted", EditFirstHeader(rar, [](std::string& s, std::size_t at) { s[at + 3] |= 0x04; }), 0, kRarBadData},
      {"1.5 method", MakeRar({{{"o", Text(100), RarMember::kCompressed, 1, 15}}}), 0, kRarBadData},
      {"version 29", garbage29, 0, kRarBadData},
      {"size smaller than the stream",
       EditFirstHeader(rar, [](std::string& s, std::size_t at) { Put32(s, at + 11, 1000); }), 0, kRarBadData},
      {"truncated data", truncated.substr(0, truncated.size() - 1000), 0, kRarDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    Open(c.archive, &o);
    ASSERT_EQ(o.result, 0);
    char name[1025];
    ASSERT_EQ(RarNextMember(o.reader, name, sizeof(name)), c.next);
    // A member that was refused cannot be extracted, so its extract column is not looked at.
    if (c.next != 0) continue;
    int result = -1;
    const std::string data = Extract(o.reader, &result);
    EXPECT_EQ(result, c.extract);
    // The stream holds 4000 bytes but the header declares 1000: output stops at the declared size,
    // and the member still counts as bad.
    if (std::string(c.name) == "size smaller than the stream") EXPECT_EQ(data.size(), 1000u);
  }
  // A set of volumes wants the next one at a block that is not a member.
  Opened v;
  Open(MakeRar(volume), &v);
  char name[1025];
  ASSERT_EQ(RarNextMember(v.reader, name, sizeof(name)), 0);
  EXPECT_EQ(RarNextMember(v.reader, name, sizeof(name)), kRarNeedsVolume);
}

TEST_F(RarReaderTest, DeclaredSizesOverTheLimitAreRefusedBeforeDecoding) {
  // A bomb: a small stream that declares far more.
  const std::string zeros(3u << 20, '\0');
  const std::string rar = MakeRar({{{"bomb", zeros}}});
  // The packed size is far below the 1 MiB limit used next, so the refusal can only come from the
  // declared 3 MiB.
  EXPECT_LT(rar.size(), 100000u);
  int end = 0;
  auto got = ExtractAll(rar, &end, 1u << 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, kRarBadData);
  // Nothing was written, so the check comes before the first output and not when the limit is
  // crossed.
  EXPECT_TRUE(got[0].data.empty());
  // The same archive passes with a limit of 4 MiB, which shows that the stream itself is good.
  got = ExtractAll(rar, &end, 4u << 20);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, 0);
  EXPECT_EQ(got[0].data.size(), zeros.size());
}

TEST_F(RarReaderTest, PackageMembersByNameFirstOrCopied) {
  RarArchive archive;
  archive.members = {{"Setup", "", RarMember::kDirectory}, {"setup.exe", Text(2000)}, {"readme.txt", Text(300)}};
  const std::string rar = MakeRar(archive);
  int end = 0;
  const auto all = ExtractAll(rar, &end);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Setup\\");
  // Behind a package's header.
  const std::u16string package = win::LinuxToWindowsPath(Write("p.oup", "[update_info]\r\nname=x\r\n" + rar));
  const std::u16string target = win::LinuxToWindowsPath(Path("out"));
  // The name matches without regard to case: SETUP.EXE finds setup.exe.
  ASSERT_TRUE(ExtractPackageMember(package.c_str(), target.c_str(), u"SETUP.EXE", false));
  EXPECT_EQ(testing::ReadFileBytes(Path("out")), archive.members[1].data);
  ASSERT_TRUE(ExtractPackageMember(package.c_str(), target.c_str(), u"readme.txt", false));
  EXPECT_EQ(testing::ReadFileBytes(Path("out")), archive.members[2].data);
  // The directory's name has its backslash: "Setup" names no member.
  EXPECT_FALSE(ExtractPackageMember(package.c_str(), target.c_str(), u"Setup", false));
  EXPECT_FALSE(ExtractPackageMember(package.c_str(), target.c_str(), u"missing", false));
  // A plain file is copied when asked; the first member of an archive.
  const std::u16string plain = win::LinuxToWindowsPath(Write("plain.ver", "[engine]\r\n"));
  // A null name asks for the first member. The last argument allows a file that is no archive to
  // be copied whole; without it the same file is refused below.
  ASSERT_TRUE(ExtractPackageMember(plain.c_str(), target.c_str(), nullptr, true));
  EXPECT_EQ(testing::ReadFileBytes(Path("out")), "[engine]\r\n");
  EXPECT_FALSE(ExtractPackageMember(plain.c_str(), target.c_str(), nullptr, false));
  const std::u16string archive_path = win::LinuxToWindowsPath(Write("update.rar", MakeRar({{{"upd.ver", "[x]\r\n"}}})));
  ASSERT_TRUE(ExtractPackageMember(archive_path.c_str(), target.c_str(), nullptr, true));
  EXPECT_EQ(testing::ReadFileBytes(Path("out")), "[x]\r\n");
  // A member that fails its check leaves no file.
  const std::u16string bad =
      win::LinuxToWindowsPath(Write("bad.rar", MakeRar({{{"upd.ver", "[x]\r\n", RarMember::kStored, 1, 20, 0, true}}})));
  EXPECT_FALSE(ExtractPackageMember(bad.c_str(), target.c_str(), nullptr, true));
  // The extraction before left these same bytes in "out", so the empty read also shows that old
  // content does not survive a failure.
  EXPECT_TRUE(testing::ReadFileBytes(Path("out")).empty());
}

}  // namespace
}  // namespace orvex::fetch
