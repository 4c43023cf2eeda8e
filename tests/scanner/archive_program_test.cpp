// The scanner program with the archive module on ZIP archives the tests
// make: result lines with the container chain, exit codes, archives left
// alone or rebuilt (read back by unzip), and the temporary folder empty.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/registry_access.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"
#include "tests/support/zip_writer.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::MakeZip;
using testing::ReadFileBytes;
using testing::ReadZip;
using testing::WriteFileBytes;
using testing::ZipEntry;

using RunResult = testing::ProgramRun;

// kEicar and kCleanable carry the two markers that the tests expect to see reported; kText is the
// harmless neighbour whose bytes must survive a rebuild.
const std::string kEicar = ORVEX_SAMPLE_EICAR;
// Text on both sides of the marker lets a test cut the marker out and still have an entry with
// content.
const std::string kCleanable = std::string("head ") + ORVEX_MARK_CLEANABLE + " tail";
const std::string kText = "just some text\n";

// Fixture that runs the real scanner as a child process. A test writes files into the data folder,
// Scan or Run starts the program on it, and the captured output, the exit code and the files left
// on disk are compared with what was written. Across these tests exit code 0 goes with no finding,
// 1 with an infected object left in place and 2 with one that was deleted.
class ArchiveProgramTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The scanned folder is kept apart from the report, the captured output and the temporary
    // folder, so a run never scans what it is writing itself.
    data_ = Path("data");
    fs::create_directories(data_);
    fs::create_directories(Path("temp"));
    // The runs' report, there from the start so that checks of what a run
    // added to the root do not count it.
    ASSERT_TRUE(WriteFileBytes(Path("report.txt"), ""));
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    // The registry value holds a Windows path, so the Linux root is converted before it is stored.
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }
  // Checks the temporary folder after every test, whatever that test was about. It has to come
  // before the base class's tear-down, while the root is still there to look at.
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(Path("temp"))) << "temporary files left behind";
    RootedTest::TearDown();
  }

  // The report goes into the test's root, never into the shared program
  // folder where other tests' scanners write theirs at the same time.
  RunResult Run(std::vector<std::string> args) {
    // `args` is the function's own copy, so a caller's list does not grow by a report option with
    // each run.
    args.push_back("/report=" + Path("report.txt"));
    return testing::RunProgramAndRead(program_, args, Path("stdout.txt"), Path("stderr.txt"));
  }
  // Puts the fixed options first, then the test's own, then the data folder. Scan({"/delete"})
  // therefore runs with /noquestion /arch /list /delete, the folder, and last the report option
  // that Run adds.
  RunResult Scan(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/noquestion", "/arch", "/list"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(data_);
    return Run(args);
  }

  // A program folder of its own with `module` as orvex.002.
  void UseArchiveModule(const std::string& module) {
    // Run uses `program_`, so from here on the test starts this copy instead of the built program.
    // The target folder must not hold earlier copies: copy_file without options fails on an
    // existing file.
    const std::string bin = Path("bin");
    program_ = testing::CopyProgramWithLibraries(ORVEX_PROGRAM, bin);
    fs::copy_file(fs::path(ORVEX_PROGRAM).parent_path() / "orvex.000", bin + "/orvex.000");
    fs::copy_file(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + module, bin + "/orvex.002");
  }

  // Returns the Linux path for reading the file back; Shown gives the form to look for in the
  // output. EXPECT is used because ASSERT cannot return from a function with a value.
  std::string Write(const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(WriteFileBytes(data_ + "/" + name, bytes));
    return data_ + "/" + name;
  }
  // The Windows form of a data file, as the result lines show it.
  std::string Shown(const std::string& name) const {
    return win::Utf8FromWide(win::LinuxToWindowsPath(data_ + "/" + name));
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // The result line of an object inside containers: its names from the
  // outermost container in, then the result.
  static bool HasLine(const std::string& out, const std::vector<std::string>& chain, const std::string& result) {
    // Tries each occurrence of the outermost name. From there to the end of the line the other
    // names must follow in order, each behind the one before, and the result behind the last.
    // Names match as parts of words, and names left out of the chain are skipped over. An empty
    // `result` only asks that such a line exists. The chain needs at least one name, and the first
    // must not be empty, since the search moves on by its length.
    std::size_t start = 0;
    while ((start = out.find(chain[0], start)) != std::string::npos) {
      const std::size_t end = out.find('\n', start);
      // The last line of the output may lack a newline; it then runs to the end of the text.
      const std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::size_t at = 0;
      bool ok = true;
      for (const std::string& part : chain) {
        at = line.find(part, at);
        if (at == std::string::npos) {
          ok = false;
          break;
        }
        // Searching on behind the matched name enforces the order: a line with "eicar.com" before
        // "inner.zip" does not satisfy the chain "inner.zip", "eicar.com".
        at += part.size();
      }
      if (ok && line.find(result, at) != std::string::npos) return true;
      // A line that fails is no verdict yet: the archive's name usually stands in several lines,
      // one for each object inside it.
      start += chain[0].size();
    }
    return false;
  }
  // `unzip -t` passes on the file.
  static bool UnzipTests(const std::string& path) {
    // The quotes keep blanks in the path together for the shell, so the path itself must not
    // contain a single quote. Only exit status 0 counts; if unzip cannot be started the result is
    // false as well.
    return std::system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
  }

  // Linux path of the scanned folder, set in SetUp.
  std::string data_;
  // The built program, unless UseArchiveModule has switched to a copy.
  std::string program_ = ORVEX_PROGRAM;
};

// The test file lies two containers deep, with a harmless entry beside it at each level. The
// result must be the same bytes on every call, because a test compares the file on disk with a
// second call. The 0 is ZIP method 0, stored.
std::string Nested() {
  const std::string inner = MakeZip({{"readme.txt", kText}, {"eicar.com", kEicar, 0}});
  return MakeZip({{"notes.txt", kText, 0}, {"inner.zip", inner}});
}

TEST_F(ArchiveProgramTest, EicarInsideNestedZipsIsFoundWithItsChainAndNothingChanges) {
  const std::string outer = Write("outer.zip", Nested());
  const RunResult r = Scan({});
  // Streaming the program's output into the assertion shows, on a failure, what the child process
  // said.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("outer.zip"), "inner.zip", "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(outer), Nested());
}


// The entries of a ZIP inside a ZIP, by name.
std::vector<std::pair<std::string, std::string>> InnerEntries(const std::string& outer) {
  // Only the first entry of that name is read. When there is none the result is empty, so the
  // caller's comparison fails instead of reading something that is not there.
  for (const auto& [name, data] : ReadZip(outer))
    if (name == "inner.zip") return ReadZip(data);
  return {};
}

// Removing one entry two levels down takes two rebuilds: inner.zip without eicar.com, then
// outer.zip around the new inner.zip. The checks follow that path, with unzip judging the outer
// file, then its entries, then those of the inner one.
TEST_F(ArchiveProgramTest, DeletingRebuildsTheInnerZipInsideTheOuterOne) {
  const std::string outer = Write("outer.zip", Nested());
  const RunResult r = Scan({"/delete"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("outer.zip"), "inner.zip", "eicar.com"}, "EICAR-Test-File")) << r.out;
  const std::string rebuilt = ReadFileBytes(outer);
  EXPECT_TRUE(UnzipTests(outer));
  const auto entries = ReadZip(rebuilt);
  // ASSERT stops the test here, since the next line indexes into the entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"notes.txt", kText}));
  EXPECT_EQ(InnerEntries(rebuilt), (std::vector<std::pair<std::string, std::string>>{{"readme.txt", kText}}));
  // Scanned again: nothing left.
  EXPECT_EQ(Scan({}).exit_code, 0);
}

// Both outer entries must still be there and notes.txt unchanged; the content of inner.zip is not
// compared.
TEST_F(ArchiveProgramTest, QuarantineLeavesTheArchiveReadable) {
  const std::string outer = Write("outer.zip", Nested());
  const RunResult r = Scan({"/quar"});
  EXPECT_TRUE(HasLine(r.out, {Shown("outer.zip"), "inner.zip", "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_TRUE(UnzipTests(outer));
  const auto entries = ReadZip(ReadFileBytes(outer));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"notes.txt", kText}));
}

// The whole file is compared, not its entry list, so a rebuild that kept the entries but altered a
// header would show too.
TEST_F(ArchiveProgramTest, ReportOnlyLeavesEveryArchiveAsItWas) {
  const std::string zip = MakeZip({{"eicar.com", kEicar}, {"cure.exe", kCleanable}, {"a.txt", kText, 0}});
  Write("box.zip", zip);
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("box.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("box.zip"), "cure.exe"}, "Orvex-Test.Cleanable")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/box.zip"), zip);
}

TEST_F(ArchiveProgramTest, CleaningReplacesTheDeflatedEntryWithItsCleanedContent) {
  // The cleaned entry stands between two others, so a change of its packed length moves everything
  // behind it. b.txt shows whether the later entry is still found and read correctly.
  const std::string box = Write("box.zip", MakeZip({{"a.txt", kText}, {"cure.exe", kCleanable}, {"b.txt", kText, 0, true}}));
  const RunResult r = Scan({"/clean"});
  EXPECT_TRUE(HasLine(r.out, {Shown("box.zip"), "cure.exe"}, "Orvex-Test.Cleanable")) << r.out;
  EXPECT_TRUE(UnzipTests(box));
  const auto entries = ReadZip(ReadFileBytes(box));
  ASSERT_EQ(entries.size(), 3u) << r.out;
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"a.txt", kText}));
  EXPECT_EQ(entries[1].first, "cure.exe");
  // Only the marker's absence is checked; what the cleaned content looks like otherwise is left to
  // the engine.
  EXPECT_EQ(entries[1].second.find(ORVEX_MARK_CLEANABLE), std::string::npos) << entries[1].second;
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"b.txt", kText}));
  EXPECT_EQ(Scan({}).exit_code, 0) << "cleaned for good";
}

// Bytes that take every path of the unpacker: runs copied from one, two,
// three and five bytes back, text with matches near and far, random bytes,
// more than one ring of output (256 KiB) and more than one read of input;
// the cleanable marker is their last bytes.
std::string EveryKindOfMatch() {
  // 300 KiB of one byte, 307200 in all. DEFLATE copies at most 258 bytes at once, so this takes
  // many overlapping copies from one byte back and fills the 256 KiB ring past its end.
  std::string out(300u << 10, 'a');
  // About 100 KiB for each unit: "ab" 51200 times, "abc" 34133 times, "abcde" 20480 times. The
  // unit's length is the distance of the copies.
  for (const std::string unit : {"ab", "abc", "abcde"})
    for (std::size_t i = 0; i < (100u << 10) / unit.size(); ++i) out += unit;
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(11);
  static const char* const kWords[] = {"scan", "engine", "archive", "entry", "module", "result", "object", "file"};
  // `end` is worked out once, before the text grows, so this adds 300 KiB and at most a word more.
  for (const std::size_t end = out.size() + (300u << 10); out.size() < end;) {
    out += kWords[random() % 8];
    out += random() % 12 == 0 ? '\n' : ' ';
  }
  // Random bytes hardly pack at all, so the packed data stays large enough to need more than one
  // read.
  for (std::size_t i = 0; i < (300u << 10); ++i) out.push_back(static_cast<char>(random()));
  // With the marker last, it is found only if everything before it was unpacked to the end.
  return out + kCleanable;
}

TEST_F(ArchiveProgramTest, DeflatedEntriesOfEveryBlockKindUnpackToTheirLastByte) {
  const std::string data = EveryKindOfMatch();
  struct Kind {
    const char* name;
    int level;
    int strategy;
  };
  // Each row steers zlib to another form of stream: level 0 writes stored blocks, Z_HUFFMAN_ONLY
  // writes literals without matches, Z_RLE copies only from one byte back, and Z_FIXED uses the
  // fixed code tables.
  const Kind kinds[] = {{"best.com", 9, Z_DEFAULT_STRATEGY}, {"fast.com", 1, Z_DEFAULT_STRATEGY},
                        {"stored.com", 0, Z_DEFAULT_STRATEGY}, {"literals.com", 9, Z_HUFFMAN_ONLY},
                        {"runs.com", 9, Z_RLE},                {"fixed.com", 9, Z_FIXED}};
  std::vector<ZipEntry> entries;
  // All six are ZIP method 8, stored.com too: its stored blocks are inside a DEFLATE stream, which
  // is not the same as an entry of method 0.
  for (const Kind& kind : kinds) entries.push_back({kind.name, data, 8, false, false, kind.level, kind.strategy});
  const std::string zip = MakeZip(entries);
  Write("kinds.zip", zip);
  const RunResult r = Scan({});
  // A byte unpacked wrongly fails the entry's CRC and hides the marker.
  for (const Kind& kind : kinds)
    EXPECT_TRUE(HasLine(r.out, {Shown("kinds.zip"), kind.name}, "Orvex-Test.Cleanable")) << kind.name << "\n" << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/kinds.zip"), zip);
}

// An extension gets a v in front, so .com becomes .vcom. A name without one gets .vir, and a bare
// dot at the end is not doubled: "a." becomes "a.vir". In "dir.d/file" the dot belongs to the
// folder, so the name counts as having no extension. Contents and order stay as they were.
TEST_F(ArchiveProgramTest, RenamingGivesTheEntryItsVirName) {
  const std::string box = Write("box.zip", MakeZip({{"eicar.com", kEicar},
                                                    {"readme", kEicar, 0},
                                                    {"a.", kEicar},
                                                    {"dir.d/file", kEicar, 0, true},
                                                    {"a.txt", kText}}));
  const RunResult r = Scan({"/rename", "/all"});
  EXPECT_TRUE(UnzipTests(box)) << r.out;
  EXPECT_EQ(ReadZip(ReadFileBytes(box)), (std::vector<std::pair<std::string, std::string>>{{"eicar.vcom", kEicar},
                                                                                          {"readme.vir", kEicar},
                                                                                          {"a.vir", kEicar},
                                                                                          {"dir.d/file.vir", kEicar},
                                                                                          {"a.txt", kText}}))
      << r.out;
}

TEST_F(ArchiveProgramTest, AnEncryptedEntryIsAnErrorBesideTheInfectedOne) {
  // The encrypted entry comes first, so the infected one is reported only if the scan goes on
  // after the error.
  const std::string zip = MakeZip({{"secret.com", kText, 0, false, true}, {"eicar.com", kEicar}});
  Write("box.zip", zip);
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("box.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  // The empty result asks only for a line about secret.com, whatever its wording.
  EXPECT_TRUE(HasLine(r.out, {Shown("box.zip"), "secret.com"}, "")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/box.zip"), zip);
}

// Checks the depth limit from both sides: with twelve ZIPs inside deep.zip the bottom is out of
// reach, with ten it is reached.
TEST_F(ArchiveProgramTest, TwelveNestedZipsEndAtTheDepthLimit) {
  std::string zip = MakeZip({{"eicar.com", kEicar}});
  // Each round wraps the ZIP made so far, so level0.zip is the innermost of them and deep.zip
  // directly holds level11.zip.
  for (int i = 0; i < 12; ++i) zip = MakeZip({{"level" + std::to_string(i) + ".zip", zip}});
  Write("deep.zip", zip);
  // The containers below depth ten are not opened: the test file at the
  // bottom is never reached.
  const RunResult r = Scan({});
  // Reaching the limit is not a finding, so the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "EICAR")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/deep.zip"), zip);
  // Ten levels are opened all the way down.
  zip = MakeZip({{"eicar.com", kEicar}});
  // deep.zip now holds level9.zip down to level0.zip, ten containers, with the ZIP of the test
  // file as level0.zip. It is written under the same name, so the folder still has one archive.
  for (int i = 0; i < 10; ++i) zip = MakeZip({{"level" + std::to_string(i) + ".zip", zip}});
  Write("deep.zip", zip);
  const RunResult ten = Scan({});
  EXPECT_EQ(ten.exit_code, 1) << ten.out << ten.err;
  // The chain names only the outermost and innermost levels; HasLine passes over those between.
  EXPECT_TRUE(HasLine(ten.out, {Shown("deep.zip"), "level9.zip", "level0.zip", "eicar.com"}, "EICAR-Test-File"))
      << ten.out;
}

TEST_F(ArchiveProgramTest, EntryNamesAreOnlyTextsAndRebuildsKeepThemByteForByte) {
  // 300 characters, more than the 255 bytes Linux allows for one file name, so an entry handled as
  // a file of that name would fail.
  const std::string long_name = std::string(296, 'n') + ".com";
  const std::vector<std::string> names = {"../../climb.com", "/absolute.com", "C:\\windows\\win.com", "", long_name};
  std::vector<ZipEntry> entries;
  for (const std::string& name : names) entries.push_back({name, kEicar});
  entries.push_back({"../keep.txt", kText});
  const std::string box = Write("box.zip", MakeZip(entries));
  // The list is taken after box.zip is written and before the scan, so whatever appears later
  // comes from the run. Calling the lambda on the spot allows the list to be const.
  const std::vector<std::string> before = [&] {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root())) all.push_back(e.path().string());
    return all;
  }();
  // Deleting forces a rebuild, so the names pass through writing as well as reading. Only
  // ../keep.txt may remain, with its name untouched.
  const RunResult r = Scan({"/delete", "/all"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(ReadZip(ReadFileBytes(box)), (std::vector<std::pair<std::string, std::string>>{{"../keep.txt", kText}}));
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    const std::string path = e.path().string();
    // The captured output files are created by the run itself and are expected.
    if (path.find("stdout.txt") != std::string::npos || path.find("stderr.txt") != std::string::npos) continue;
    if (path.find("/crash.log") != std::string::npos) continue;
    EXPECT_NE(std::find(before.begin(), before.end(), path), before.end()) << "new: " << path;
  }
  // From the data folder, "../../climb.com" leads to the folder above the test root, which the
  // listing of the root does not cover.
  EXPECT_FALSE(fs::exists(fs::path(root()).parent_path() / "climb.com"));
}

// All five cuts lose at least part of the end record, so the central directory cannot be reached
// in the usual way and entries have to be found from the front. The cut at 3 does not even leave a
// whole four-byte signature.
TEST_F(ArchiveProgramTest, ACutArchiveGivesItsWholeEntriesAndNeverCrashes) {
  const std::string zip = MakeZip({{"a.txt", kText}, {"eicar.com", kEicar}, {"big.txt", std::string(70000, 'x')},
                                   {"tail.com", kEicar, 0}});
  for (std::size_t cut : {zip.size() - 10, zip.size() / 2, std::size_t{200}, std::size_t{40}, std::size_t{3}}) {
    SCOPED_TRACE(cut);
    Write("cut.zip", zip.substr(0, cut));
    const RunResult r = Scan({});
    // Short cuts may lose the infected entry, so 0 is as good as 1; the line below demands the
    // finding only for the two longer cuts.
    EXPECT_LE(r.exit_code, 1) << r.out << r.err;
    if (cut > 200) EXPECT_TRUE(HasLine(r.out, {Shown("cut.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
    EXPECT_EQ(ReadFileBytes(data_ + "/cut.zip"), zip.substr(0, cut));
  }
}

TEST_F(ArchiveProgramTest, AnEntryUnpackingFarBeyondItsPackedSizeIsCutOff) {
  // 4 MiB of zeros pack into a few KiB: past 1 MiB the entry ends with an
  // error, and the entry behind it is still scanned.
  const std::string zip = MakeZip({{"bomb.com", std::string(4u << 20, '\0')}, {"eicar.com", kEicar}});
  Write("bomb.zip", zip);
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("bomb.zip"), "bomb.com"}, "")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("bomb.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/bomb.zip"), zip);
}

// A ZIP of large entries written straight to `path`. A stored entry's data
// is `head` then zeros up to `size`, the zeros a hole of a sparse file; an
// entry with `packed` DEFLATE data unpacks to `size` bytes of CRC `crc`.
struct SparseEntry {
  // Empty `packed` makes the entry a stored one. `crc` is then ignored and worked out by the
  // writer.
  std::string name;
  // Must be at least the length of `head` for a stored entry, as the hole is the difference of the
  // two, and must fit the 32-bit fields of the headers.
  std::uint64_t size;
  std::string head;
  std::string packed;
  std::uint32_t crc = 0;
};
// Writes the entries one after another while collecting their central records in memory, then
// appends those records and the end record. True only if every write, every seek and the close
// succeeded.
bool WriteLargeZip(const std::string& path, const std::vector<SparseEntry>& entries) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  // Low byte first, as ZIP wants it: 0x04034B50 comes out as the bytes 50 4B 03 04, which begin
  // with "PK".
  auto u16 = [](std::string& out, std::uint32_t v) { out.append({static_cast<char>(v), static_cast<char>(v >> 8)}); };
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  const std::string zeros(1 << 20, '\0');
  std::string central;
  std::uint64_t at = 0;
  bool ok = true;
  for (const SparseEntry& e : entries) {
    const bool deflated = !e.packed.empty();
    uLong crc = e.crc;
    if (!deflated) {
      crc = crc32(0, reinterpret_cast<const Bytef*>(e.head.data()), static_cast<uInt>(e.head.size()));
      // The checksum covers the zeros of the hole although they are never written. An entry whose
      // size equals its head has nothing left and skips the loop.
      for (std::uint64_t left = e.size - e.head.size(); left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
        left -= n;
      }
    }
    const std::uint32_t size = static_cast<std::uint32_t>(e.size);
    const std::uint32_t packed = deflated ? static_cast<std::uint32_t>(e.packed.size()) : size;
    // Method 8 is DEFLATE and needs version 2.0, written as 20; a stored entry needs only 1.0.
    const std::uint32_t method = deflated ? 8 : 0, needed = deflated ? 20 : 10;
    std::string local;
    u32(local, 0x04034B50);
    // Version needed, flags, method, time and date, in the order of the local header.
    for (std::uint32_t v : {needed, 0u, method, 0u, 0u}) u16(local, v);
    for (std::uint32_t v : {static_cast<std::uint32_t>(crc), packed, size}) u32(local, v);
    u16(local, static_cast<std::uint32_t>(e.name.size()));
    u16(local, 0);
    local += e.name + (deflated ? e.packed : e.head);
    ok &= std::fwrite(local.data(), 1, local.size(), file) == local.size();
    const std::uint64_t hole = deflated ? 0 : e.size - e.head.size();
    // Seeking leaves a gap that reads as zeros and takes little or no disk space. A seek alone
    // does not lengthen the file; the next header or the central directory written behind it does.
    ok &= fseeko(file, static_cast<off_t>(hole), SEEK_CUR) == 0;
    u32(central, 0x02014B50);
    for (std::uint32_t v : {20u, needed, 0u, method, 0u, 0u}) u16(central, v);
    for (std::uint32_t v : {static_cast<std::uint32_t>(crc), packed, size}) u32(central, v);
    for (std::uint32_t v : {static_cast<std::uint32_t>(e.name.size()), 0u, 0u, 0u, 0u}) u16(central, v);
    u32(central, 0);
    // Offset of this entry's local header, so it must be taken before `at` moves on below.
    u32(central, static_cast<std::uint32_t>(at));
    central += e.name;
    // Counts the hole too, keeping `at` equal to the file position. After the last entry it is
    // where the central directory starts, which the end record needs.
    at += local.size() + hole;
  }
  std::string end;
  u32(end, 0x06054B50);
  for (std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(entries.size())})
    u16(end, v);
  u32(end, static_cast<std::uint32_t>(central.size()));
  u32(end, static_cast<std::uint32_t>(at));
  u16(end, 0);
  central += end;
  ok &= std::fwrite(central.data(), 1, central.size(), file) == central.size();
  // The close comes first in the condition so that the file is closed even after a failed write;
  // buffered data that cannot be written shows up here.
  return std::fclose(file) == 0 && ok;
}

TEST_F(ArchiveProgramTest, AnEntryPast256MiBIsCutOffAndTheNextIsScanned) {
  const std::string zip = data_ + "/big.zip";
  // 268435457 bytes, one over the limit, almost all of it a hole. The second entry's size is that
  // of its head, so it has no hole.
  ASSERT_TRUE(WriteLargeZip(zip, {{"big.com", (256u << 20) + 1, ""}, {"eicar.com", kEicar.size(), kEicar}}));
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The big one is an error, never unpacked.
  EXPECT_TRUE(HasLine(r.out, {Shown("big.zip"), "big.com"}, "39")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("big.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
}

// Feeds `n` bytes to a raw DEFLATE stream with `flush` and appends what it
// gives to `packed`.
void Feed(z_stream* z, const char* data, std::size_t n, int flush, std::string* packed) {
  // zlib's input pointer is not const by default, but deflate only reads through it.
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z->avail_in = static_cast<uInt>(n);
  char out[1 << 16];
  // A completely filled buffer may mean that more output is waiting, so deflate is called again
  // until it leaves room. By then the input is used up and the flush is complete.
  do {
    z->next_out = reinterpret_cast<Bytef*>(out);
    z->avail_out = sizeof out;
    deflate(z, flush);
    packed->append(out, sizeof out - z->avail_out);
  } while (z->avail_out == 0);
}

// Two DEFLATE entries: 256 MiB that pack about 100:1 (one random byte in
// 512) ending in `tail`, and the same bytes with one more. Both are packed
// once, up to a flush, and then finished two ways.
std::pair<SparseEntry, SparseEntry> AtAndPastTheEntryLimit(const std::string& tail) {
  std::string block(1u << 20, '\0');
  std::mt19937 random(7);
  // 2048 random bytes in each 1 MiB block hold the packing down to the wanted rate; plain zeros
  // would pack about 1000 to 1 and meet the limit on packed size first.
  for (std::size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<char>(random());
  const std::size_t total = 256u << 20;
  z_stream z{};
  // Negative window bits give raw DEFLATE without the zlib header and checksum, which is what a
  // ZIP entry holds.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body;
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < total - tail.size();) {
    // The last block is shortened by the tail's length, so block data and tail together make
    // exactly 268435456 bytes.
    const std::size_t n = std::min(block.size(), total - tail.size() - done);
    Feed(&z, block.data(), n, Z_NO_FLUSH, &body);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
    done += n;
  }
  // The sync flush pushes out everything fed so far, so `body` is complete and can begin both
  // entries.
  Feed(&z, tail.data(), tail.size(), Z_SYNC_FLUSH, &body);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  z_stream more{};
  // The copy has to be made before either stream is finished; it continues from the same state
  // with the same window.
  deflateCopy(&more, &z);
  SparseEntry at{"at.com", total, "", body, static_cast<std::uint32_t>(crc)};
  // No more input, only the closing block, added to this entry's own copy of `body`.
  Feed(&z, "", 0, Z_FINISH, &at.packed);
  const char one = 'x';
  SparseEntry past{"past.com", total + 1, "", body,
                   static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(&one), 1))};
  Feed(&more, &one, 1, Z_FINISH, &past.packed);
  deflateEnd(&z);
  deflateEnd(&more);
  return {at, past};
}

// Tests the entry limit from both sides with data that really has to be unpacked, where the stored
// entry of the earlier test gives its size away in the header.
TEST_F(ArchiveProgramTest, ADeflatedEntryPast256MiBIsCutOffAndOneOfExactly256MiBIsScannedWhole) {
  auto [at, past] = AtAndPastTheEntryLimit(kCleanable);
  // Packed far beyond 1/200 of 256 MiB: the limit of 200 times the packed
  // size plays no part.
  ASSERT_GT(past.packed.size() * 200, std::size_t{256} << 20);
  const std::string zip = data_ + "/big.zip";
  ASSERT_TRUE(WriteLargeZip(zip, {at, past, {"eicar.com", kEicar.size(), kEicar}}));
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The one of exactly 256 MiB is unpacked to its last byte, where the
  // marker lies; the one byte more is an error.
  EXPECT_TRUE(HasLine(r.out, {Shown("big.zip"), "at.com"}, "Orvex-Test.Cleanable")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("big.zip"), "past.com"}, "39")) << r.out;
  EXPECT_FALSE(HasLine(r.out, {Shown("big.zip"), "past.com"}, "Orvex-Test.Cleanable")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("big.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_TRUE(fs::is_empty(Path("temp")));
}

TEST_F(ArchiveProgramTest, AContainerEndsItsEntriesPast1GiB) {
  const std::string zip = data_ + "/huge.zip";
  // Four entries of 256 MiB fill the container's 1 GiB; the byte after them
  // is past it.
  std::vector<SparseEntry> entries;
  // Each part is exactly at the entry limit and so not cut off itself; only their sum matters
  // here.
  for (int i = 0; i < 4; ++i) entries.push_back({"part" + std::to_string(i) + ".com", 256u << 20, ""});
  entries.push_back({"eicar.com", kEicar.size(), kEicar});
  ASSERT_TRUE(WriteLargeZip(zip, entries));
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The number differs from the 39 of an entry that is too large itself, so the two limits can be
  // told apart in the output.
  EXPECT_TRUE(HasLine(r.out, {Shown("huge.zip"), "eicar.com"}, "40")) << r.out;
  EXPECT_FALSE(HasLine(r.out, {Shown("huge.zip"), "eicar.com"}, "EICAR-Test-File")) << r.out;
}

TEST_F(ArchiveProgramTest, CentralRecordsSharingOneEntrysDataAreRefused) {
  // Two central records on the same local header.
  const std::string one = MakeZip({{"a.com", kEicar, 0}});
  // The entry is stored, so the signature searches run over known bytes and stop at the real
  // records.
  const std::size_t central = one.find(std::string("PK\x01\x02", 4));
  const std::size_t end = one.find(std::string("PK\x05\x06", 4));
  ASSERT_NE(central, std::string::npos);
  const std::string record = one.substr(central, end - central);
  // The local header and its data stay in front, so the offset in both records still leads to the
  // same entry, and the directory still starts where it did.
  std::string zip = one.substr(0, central) + record + record + one.substr(end);
  // An end record without a comment is 22 bytes long.
  const std::size_t e = zip.size() - 22;
  // The number of entries stands twice, for this disk and in total. Both must say 2, or the
  // archive could be refused for a wrong count instead of the shared data.
  zip[e + 8] = zip[e + 10] = 2;
  const std::uint32_t size = static_cast<std::uint32_t>(2 * record.size());
  // Size of the central directory, low byte first, now that of two records. Its start offset needs
  // no change.
  for (int i = 0; i < 4; ++i) zip[e + 12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  Write("twice.zip", zip);
  const RunResult r = Scan({});
  EXPECT_FALSE(Has(r.out, "EICAR")) << r.out;
  EXPECT_TRUE(HasLine(r.out, {Shown("twice.zip"), "a.com"}, "")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/twice.zip"), zip);
}

TEST_F(ArchiveProgramTest, AProgramWithAZipBehindItIsReadAsASelfExtractor) {
  // 5002 bytes stand before the first ZIP header, so looking at the start of the file does not
  // show an archive.
  const std::string sfx = MakeZip({{"eicar.com", kEicar}, {"a.txt", kText}}, std::string("MZ") + std::string(5000, 'p'));
  Write("setup.exe", sfx);
  const RunResult r = Scan({"/sfx"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("setup.exe"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/setup.exe"), sfx);
  // Without self-extractor scanning it is a program like any other.
  const RunResult plain = Scan({"/sfx-"});
  EXPECT_FALSE(Has(plain.out, "EICAR")) << plain.out;
}

TEST_F(ArchiveProgramTest, ThePackedTestFileIsUnpackedAndScanned) {
  // The marker is followed directly by raw DEFLATE data. There is no entry name, so the chain in
  // the result line is the file alone.
  const std::string packed = std::string(ORVEX_MAGIC_PACKED) + testing::DeflateRaw(kEicar);
  Write("packed.exe", packed);
  const RunResult r = Scan({"/pack"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("packed.exe")}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/packed.exe"), packed);
  // A packed body that is cut short is an error, never a crash.
  Write("packed.exe", packed.substr(0, packed.size() - 8));
  // Without its last eight bytes the stream never reaches its end, and nothing is reported as
  // found.
  EXPECT_EQ(Scan({"/pack"}).exit_code, 0);
}

// The text part uses both quoted-printable forms, =20 for a blank and = at a line end for a soft
// break. The attachment's base64 runs over two lines, so the decoder has to skip the line break
// between them.
const std::string kMail =
    "From: someone@example.org\r\n"
    "To: you@example.org\r\n"
    "Subject: =?utf-8?q?look?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hello=20there, see the attachment=\r\n"
    ".\r\n"
    "--XYZ\r\n"
    "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"eicar.com\"\r\n"
    "\r\n"
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
    "LUZJTEUhJEgrSCo=\r\n"
    "--XYZ--\r\n";

TEST_F(ArchiveProgramTest, ABase64AttachmentOfAMailIsScanned) {
  Write("letter.eml", kMail);
  const RunResult r = Scan({"/mailbox+"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("letter.eml"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/letter.eml"), kMail);
  // Mail is read only: the message itself takes the action.
  const RunResult deleted = Scan({"/mailbox+", "/delete"});
  EXPECT_TRUE(HasLine(deleted.out, {Shown("letter.eml"), "eicar.com"}, "EICAR-Test-File")) << deleted.out;
  EXPECT_FALSE(fs::exists(data_ + "/letter.eml"));
}

// Attachment names in encoded words and extended parameters are shown
// decoded, in any of the charsets a mail may name.
TEST_F(ArchiveProgramTest, EncodedAttachmentNamesAreShownDecoded) {
  struct Case {
    const char* header;  // the attachment's naming header lines
    const char* shown;   // its name in the result line
  };
  // Besides single encoded words: two neighbouring ones are joined without the blank between them,
  // an underscore in Q encoding is a blank, filename*0* and filename*1 are pieces of one name, and
  // a word with an unknown encoding letter stays as written.
  const Case cases[] = {
      {"Content-Disposition: attachment; filename=\"=?utf-8?B?0LLQuNGA0YPRgS5jb20=?=\"", "вирус.com"},
      {"Content-Disposition: attachment;\r\n filename=\"=?KOI8-R?Q?=D7=C9=D2=D5=D3?= =?koi8-r?q?2.com?=\"",
       "вирус2.com"},
      {"Content-Disposition: attachment; filename*=UTF-8''%D0%BF%D0%B8%D1%81%D1%8C%D0%BC%D0%BE.com", "письмо.com"},
      {"Content-Disposition: attachment;\r\n filename*0*=utf-8'ru'%D1%84%D0%B0%D0%B9%D0%BB;\r\n filename*1=\".com\"",
       "файл.com"},
      {"Content-Type: application/octet-stream; name=\"=?windows-1251?Q?=F2=E5=F1=F2_1.com?=\"", "тест 1.com"},
      {"Content-Disposition: attachment; filename=\"=?utf-8?B?8J+YgC5jb20=?=\"", "_.com"},
      {"Content-Disposition: attachment; filename=\"=?utf-8?Q?=D0=B2=FF.com?=\"", "в_.com"},  // broken UTF-8
      {"Content-Disposition: attachment; filename=\"=?utf-8?X?odd?=.com\"", "=?utf-8?X?odd?=.com"},
      {"Content-Disposition: attachment; filename=\"plain.com\"", "plain.com"},
  };
  std::string mail = "From: someone@example.org\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n";
  // All cases share one mail, each as a part of its own with the same infected content, so every
  // name must get its own result line.
  for (const Case& c : cases) {
    mail += std::string("--XYZ\r\n") + c.header + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNU\r\n"
            "LUZJTEUhJEgrSCo=\r\n";
  }
  mail += "--XYZ--\r\n";
  Write("letter.eml", mail);
  const RunResult r = Scan({"/mailbox+"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // The » in front and the blank behind tie the match to the whole name. Without them "_.com"
  // would also be found in the line of "в_.com".
  for (const Case& c : cases)
    EXPECT_TRUE(HasLine(r.out, {Shown("letter.eml"), std::string("»") + c.shown + " "}, "EICAR-Test-File"))
        << c.shown << "\n" << r.out;
}

TEST_F(ArchiveProgramTest, EveryMessageOfAnMboxIsScanned) {
  // The first message is harmless and the infected one comes second, so the scan has to go past a
  // message boundary. The mail's own "From:" line has a colon and is not such a boundary.
  const std::string mbox = "From a@example.org Mon Jan  1 00:00:00 2024\n"
                           "Subject: first\n\nnothing here\n\n"
                           "From b@example.org Mon Jan  1 00:00:01 2024\n" +
                           kMail;
  Write("inbox.mbx", mbox);
  const RunResult r = Scan({"/mailbox+"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(HasLine(r.out, {Shown("inbox.mbx"), "eicar.com"}, "EICAR-Test-File")) << r.out;
  EXPECT_EQ(ReadFileBytes(data_ + "/inbox.mbx"), mbox);
}

// The module's test variants: containers are then scanned as plain files.
TEST_F(ArchiveProgramTest, WithoutAUsableModuleContainersAreScannedAsPlainFiles) {
  struct Case {
    const char* module;
    const char* message;  // on standard error, or "" for none
  };
  // Only the damaged module is announced to the user; the other three are passed over without a
  // word on standard error.
  const Case cases[] = {{"orvex-archive-damaged.002", "Файл ORVEX.002 поврежден."},
                        {"orvex-archive-magic.002", ""},
                        {"orvex-archive-v2.002", ""},
                        {"orvex-archive-fault.002", ""}};
  const std::string zip = Nested();
  Write("outer.zip", zip);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // The previous case's copies must go first, because UseArchiveModule does not overwrite files.
    fs::remove_all(Path("bin"));
    UseArchiveModule(c.module);
    const RunResult r = Run({"/arch", "/list", data_});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "EICAR")) << r.out;
    if (c.message[0] != 0) {
      const std::size_t first = r.err.find(c.message);
      EXPECT_NE(first, std::string::npos) << r.err;
      // Searching again from one character past the first hit shows that the message is not
      // repeated.
      EXPECT_EQ(r.err.find(c.message, first + 1), std::string::npos) << "said once: " << r.err;
    } else {
      EXPECT_FALSE(Has(r.err, "ORVEX.002")) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(data_ + "/outer.zip"), zip);
  }
}

}  // namespace
}  // namespace orvex
