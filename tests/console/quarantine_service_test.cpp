// The kernel service's answers to request 15, through the control centre's
// link: restores confined to plain drive paths, checked data and the
// sender's rights; deletions that rewrite the information file.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "console/kernel_link.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "scanner/engine/quarantine.h"
#include "tests/console/scripted_service.h"
#include "tests/support/kernel_service_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"

namespace orvex::console {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

const std::string kService = ORVEX_BIN_DIR "/orvexsvc";

std::u16string Win(const std::string& linux_path) { return win::LinuxToWindowsPath(linux_path); }

// Zeroes the whole field and copies at most N - 1 characters, so the result is terminated even
// when the text is too long and gets cut.
template <std::size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  std::fill(std::begin(field), std::end(field), 0);
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field);
}

// An entry as a request has to name it: the information file together with both words of the
// identifier.
struct Entry {
  std::u16string info;  // the information file's name
  std::uint32_t id[2];
  std::u16string path;
};

// Every whole entry of the quarantine folder's information files.
std::vector<Entry> ListEntries(const std::string& folder) {
  std::vector<Entry> entries;
  DIR* dir = opendir(folder.c_str());
  // A missing folder counts as one without entries.
  if (!dir) return entries;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".OQI") continue;
    const std::string bytes = ReadFileBytes(folder + "/" + name);
    for (std::size_t at = 0; at + sizeof(QuarantineEntry) <= bytes.size();) {
      QuarantineEntry header;
      // Copied out because an entry may start at an offset that is not aligned for the structure.
      std::memcpy(&header, bytes.data() + at, sizeof(header));
      // Stops at a length that could not be followed. A length of 0, for instance, would leave
      // `at` where it is and the loop would not end.
      if (header.length < sizeof(header) || at + header.length > bytes.size()) break;
      const auto* text = reinterpret_cast<const char16_t*>(bytes.data() + at + header.name_offset);
      entries.push_back({win::WideFromUtf8(name), {header.identifier, header.zero80}, std::u16string(text)});
      at += header.length;
    }
  }
  closedir(dir);
  return entries;
}

// Every path below a folder, links not followed.
std::set<std::string> Listing(const std::string& folder) {
  // Walks the tree with a list of folders still to visit. lstat looks at a link itself, so a link
  // to a folder is listed but not entered, and a loop of links cannot trap the walk.
  std::set<std::string> paths;
  std::vector<std::string> todo{folder};
  while (!todo.empty()) {
    const std::string at = todo.back();
    todo.pop_back();
    DIR* dir = opendir(at.c_str());
    if (!dir) continue;
    while (dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = at + "/" + name;
      paths.insert(path);
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) todo.push_back(path);
    }
    closedir(dir);
  }
  return paths;
}

// Runs the real service on a private root and holds one open link to it. Files are put into
// quarantine by the engine's code in the test process; restores, deletions and samples then go
// through the link.
class QuarantineServiceTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    if (geteuid() == 0) {
      // The installation's group is nobody's, so that a sender can run as
      // nobody; new files of the root take the group with them.
      ASSERT_EQ(chown(root().c_str(), 0, 65534), 0);
      // The set-group-ID bit on the root makes new files and folders take its group. It has to be
      // in place before the installation directory is written and the service started, or their
      // files would keep root's group.
      ASSERT_EQ(chmod(root().c_str(), 02775), 0);
    }
    ASSERT_TRUE(orvex::testing::WriteInstallDir(root()));
    WCHAR folder[kQuarantineFolderChars];
    ASSERT_TRUE(GetQuarantineFolder(folder, kQuarantineFolderChars));
    folder_ = folder;
    // The service's error output goes to journal.txt, which the test with the second sender prints
    // when that sender gets no answer.
    ASSERT_TRUE(service_.StartAndWait(
        orvex::testing::StartProgram(kService, {}, Path("out.txt"), Path("journal.txt")), Path("out.txt")));
    ASSERT_TRUE(link_.Open());
    std::uint32_t accepted = 0;
    // The greeting has to succeed before a test sends its first request.
    ASSERT_EQ(link_.Hello(&accepted), 0u);
  }
  void TearDown() override {
    link_.Close();
    service_.Kill();
    RootedTest::TearDown();
  }
  std::string QuarantineFolder() const { return win::WindowsToLinuxPath(folder_); }

  // Puts a file of `bytes` at `relative` into quarantine, then removes it.
  Entry Quarantine(const std::string& relative, const std::string& bytes, bool keep = false) {
    EXPECT_TRUE(WriteFileBytes(Path(relative), bytes));
    // The full Windows path is kept, because the new entry is found again by it at the end.
    const std::u16string path = Win(Path(relative));
    const win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                              win::OPEN_EXISTING, 0, 0);
    EXPECT_NE(file, win::INVALID_HANDLE_VALUE);
    // Called directly, not through the service, with the file already open for reading. 101 is the
    // result this helper takes as success.
    EXPECT_EQ(QuarantineOpenFile(file, path.c_str(), folder_.c_str(), u"EICAR-Test-File", kReasonInfectionValue), 101);
    win::CloseHandle(file);
    // The original is removed by default, so that a file found there later can only come from a
    // restore.
    if (!keep) unlink(Path(relative).c_str());
    for (const Entry& e : ListEntries(QuarantineFolder()))
      if (e.path == path) return e;
    // The test is marked as failed but goes on with an empty entry.
    ADD_FAILURE() << "no entry for " << relative;
    return {};
  }

  // An empty `folder` stands for the real quarantine folder; a test passes another to see it
  // refused. The zero expected from KernelRequest says only that the request was answered. Whether
  // the restore worked is in the reply's `result`, which the caller has to check.
  QuarantineRestoreReply Restore(const Entry& entry, const std::u16string& target, std::uint32_t overwrite,
                                 const std::u16string& folder = {}) {
    QuarantineRestoreRequest request{};
    request.operation = kQuarantineRestore;
    request.length = sizeof(request);
    Put(request.folder, folder.empty() ? folder_ : folder);
    Put(request.info_file, entry.info);
    request.identifier[0] = entry.id[0];
    request.identifier[1] = entry.id[1];
    Put(request.target, target);
    request.overwrite = overwrite;
    std::uint8_t bytes[sizeof(request)];
    EncodeLinkRecord(request, bytes);
    std::uint8_t answer[sizeof(QuarantineRestoreReply)] = {};
    EXPECT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, bytes, sizeof(bytes), answer, sizeof(answer)), 0u);
    return DecodeLinkRecord<QuarantineRestoreReply>(answer);
  }

  // Sends the header with the identifiers right behind it, 8 bytes apiece, so a request for two
  // entries is 16 bytes longer than the header. Returns the status of the request itself, which is
  // not 0 when the service refuses.
  DWORD Delete(const std::u16string& info, const std::vector<const Entry*>& entries) {
    QuarantineDeleteRequest request{};
    request.operation = kQuarantineDelete;
    request.header_size = sizeof(request);
    Put(request.folder, folder_);
    Put(request.info_file, info);
    request.count = static_cast<std::uint32_t>(entries.size());
    request.identifiers_offset = sizeof(request);
    std::string bytes(sizeof(request), '\0');
    EncodeLinkRecord(request, bytes.data());
    for (const Entry* e : entries) bytes.append(reinterpret_cast<const char*>(e->id), 8);
    std::uint32_t answer = 0;
    return link_.KernelRequest(KERNEL_QUARANTINE, bytes.data(), static_cast<DWORD>(bytes.size()), &answer, 4);
  }

  std::u16string folder_;
  orvex::console::testing::ServiceChild service_;
  KernelLink link_{nullptr};
};

// One entry serves all three cases, which shows that a restore does not use it up.
TEST_F(QuarantineServiceTest, RestoresToAFreePlaceAndAsksBeforeReplacing) {
  ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
  const Entry entry = Quarantine("docs/a.txt", "hello");
  struct Case {
    const char* what;
    const char* present;  // what lies at the place first, or null
    std::uint32_t overwrite;
    std::uint32_t result;
    const char* after;
  };
  const Case cases[] = {
      {"free place", nullptr, 0, kRestoreDone, "hello"},
      {"taken place, no", "other", 0, kRestoreTargetExists, "other"},
      {"taken place, yes", "other", 1, kRestoreDone, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the round before left, so that `present` alone decides whether the place is
    // taken.
    unlink(Path("docs/a.txt").c_str());
    if (c.present) ASSERT_TRUE(WriteFileBytes(Path("docs/a.txt"), c.present));
    // An empty target asks for the original place, and the reply has to name that path in full.
    const QuarantineRestoreReply reply = Restore(entry, u"", c.overwrite);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(std::u16string(reply.target), entry.path);
    EXPECT_EQ(ReadFileBytes(Path("docs/a.txt")), c.after);
  }
  // The entry stays, and no temporary file is left beside the target.
  EXPECT_EQ(ListEntries(QuarantineFolder()).size(), 1u);
  // Only a.txt itself may be there; a leftover temporary file would make it two.
  EXPECT_EQ(Listing(Path("docs")).size(), 1u);
}

// Every case asks with overwrite set to 1, so a refusal cannot be put down to a file already at
// the target. The service has to turn down the path, the entry or the folder itself.
TEST_F(QuarantineServiceTest, RefusesPathsOutsidePlainDrivePathsAndDamagedData) {
  const Entry entry = Quarantine("a.txt", "hello");
  // A container entry: the same data, with flags.
  const std::u16string data_file = folder_ + entry.info.substr(0, entry.info.size() - 1) + u"F";
  // Adds a second entry for the same data file, whose name is the information file's with F as its
  // last letter instead of I. Its path leads inside an archive, so there is no original place on
  // disk to restore to.
  ASSERT_EQ(AppendQuarantineEntry(nullptr, data_file.c_str(), 0, 5, u"C:\\box.zip\\inner.com", u"x",
                                  kReasonInfectionValue, kQuarantineInsideContainer),
            0);
  Entry inner{};
  for (const Entry& e : ListEntries(QuarantineFolder()))
    if (e.path == u"C:\\box.zip\\inner.com") inner = e;
  // Taken after both entries exist, as these change the tree too.
  const std::set<std::string> before = Listing(root());
  const std::u16string base = Win(root());
  struct Case {
    const char* what;
    const Entry* entry;
    std::u16string target;
    std::u16string folder;
  };
  const Case cases[] = {
      {"relative", &entry, u"..\\..\\etc", {}},
      {"dots", &entry, u"C:\\a\\..\\..\\etc\\passwd", {}},
      {"device", &entry, u"\\\\.\\PHYSICALDRIVE0", {}},
      {"stream", &entry, base + u"\\b.txt:hidden", {}},
      {"device name", &entry, base + u"\\NUL.txt", {}},
      {"trailing dot", &entry, base + u"\\b.txt.", {}},
      {"container entry to its place", &inner, u"", {}},
      {"another folder", &entry, base + u"\\b.txt", base + u"\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Restore(*c.entry, c.target, 1, c.folder).result, kRestoreRefused);
  }
  // A flipped byte of the stored data.
  const std::string stored = win::WindowsToLinuxPath(data_file);
  std::string bytes = ReadFileBytes(stored);
  // Changes one bit of the stored data. The target is a plain path that would be accepted, so only
  // a check of the data can cause this refusal.
  bytes[2] ^= 1;
  ASSERT_TRUE(WriteFileBytes(stored, bytes));
  EXPECT_EQ(Restore(entry, base + u"\\b.txt", 1).result, kRestoreRefused);
  // Compares the names in the whole root, not just the targets, so a temporary file or a folder
  // made on the way to a refusal would be noticed.
  EXPECT_EQ(Listing(root()), before);
}

// The restore has to put a new file in the link's place. Writing through the link would change
// "elsewhere", a file the request never named.
TEST_F(QuarantineServiceTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  const Entry entry = Quarantine("a.txt", "hello");
  ASSERT_TRUE(WriteFileBytes(Path("elsewhere"), "precious"));
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("planted").c_str()), 0);
  EXPECT_EQ(Restore(entry, Win(Path("planted")), 0).result, kRestoreTargetExists);
  EXPECT_EQ(Restore(entry, Win(Path("planted")), 1).result, kRestoreDone);
  struct stat st;
  // lstat, because stat would follow the link and report a regular file even if the link were
  // still there.
  ASSERT_EQ(lstat(Path("planted").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileBytes(Path("planted")), "hello");
  EXPECT_EQ(ReadFileBytes(Path("elsewhere")), "precious");
  // A dangling link counts as taken too.
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  EXPECT_EQ(Restore(entry, Win(Path("dangling")), 0).result, kRestoreTargetExists);
  // Had the service opened the dangling link for writing, the file it points to would now exist.
  EXPECT_NE(access(Path("nowhere").c_str(), F_OK), 0);
}

TEST_F(QuarantineServiceTest, RestoringIntoAFolderUsesTheNamePart) {
  const Entry entry = Quarantine("a.txt", "hello");
  ASSERT_EQ(mkdir(Path("dest").c_str(), 0755), 0);
  const QuarantineRestoreReply reply = Restore(entry, Win(Path("dest")), 0);
  EXPECT_EQ(reply.result, kRestoreDone);
  // The target names an existing folder, so the last part of the entry's own path, a.txt, is added
  // to it, and the reply gives the complete path.
  EXPECT_EQ(std::u16string(reply.target), Win(Path("dest")) + u"\\a.txt");
  EXPECT_EQ(ReadFileBytes(Path("dest/a.txt")), "hello");
}

TEST_F(QuarantineServiceTest, DeletionsRewriteTheInformationFileAndTheLastTakesTheDataWithIt) {
  // Two names of the same bytes share one data file and information file.
  const Entry one = Quarantine("one.txt", "same bytes");
  const Entry two = Quarantine("two.txt", "same bytes");
  const Entry other = Quarantine("three.txt", "other bytes");
  // The rest depends on this: equal bytes share an information file and different bytes do not.
  ASSERT_EQ(one.info, two.info);
  ASSERT_NE(one.info, other.info);
  EXPECT_EQ(Delete(one.info, {&one}), 0u);
  std::vector<Entry> left = ListEntries(QuarantineFolder());
  // Only `one` is gone. `two` sits in the same information file and has to survive its rewriting.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(Delete(one.info, {&two}), 0u);
  EXPECT_EQ(Delete(other.info, {&other}), 0u);
  // With the last entry of a file its data goes as well, so not even a data file may be left in
  // the folder.
  EXPECT_TRUE(Listing(QuarantineFolder()).empty());
  // A name that is not a plain information file in the folder is refused.
  EXPECT_NE(Delete(u"..\\x.OQI", {&one}), 0u);
  EXPECT_NE(Delete(u"x.OQF", {&one}), 0u);
}

// Run by the sender child: as `nobody` in the installation's group, asks
// for a restore.
int RestoreAsNobody(const std::vector<std::string>& args) {
  const gid_t group = 65534;
  // The groups have to be changed first: once the user is no longer root the process may not
  // change them any more. Setting the real, effective and saved IDs together leaves no way back to
  // root.
  if (setgroups(1, &group) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
    return 91;
  KernelLink link(nullptr);
  std::uint32_t accepted = 0;
  if (!link.Open()) {
    std::fprintf(stderr, "open failed: %u\n", win::GetLastError());
    return 90;
  }
  if (const DWORD status = link.Hello(&accepted)) {
    std::fprintf(stderr, "hello failed: %u\n", status);
    return 93;
  }
  QuarantineRestoreRequest request{};
  request.operation = kQuarantineRestore;
  request.length = sizeof(request);
  // The arguments are the folder, the information file, the two identifier words in decimal and
  // the target, in the order the test below passes them.
  Put(request.folder, win::WideFromUtf8(args[0]));
  Put(request.info_file, win::WideFromUtf8(args[1]));
  request.identifier[0] = static_cast<std::uint32_t>(std::stoul(args[2]));
  request.identifier[1] = static_cast<std::uint32_t>(std::stoul(args[3]));
  Put(request.target, win::WideFromUtf8(args[4]));
  request.overwrite = 1;
  std::uint8_t bytes[sizeof(request)];
  EncodeLinkRecord(request, bytes);
  std::uint8_t answer[sizeof(QuarantineRestoreReply)] = {};
  if (link.KernelRequest(KERNEL_QUARANTINE, bytes, sizeof(bytes), answer, sizeof(answer)) != 0) return 92;
  // The restore's result becomes the exit code. The failures of the child itself use 90 to 93,
  // which the test below tells apart by treating codes under 90 as an answer.
  return static_cast<int>(DecodeLinkRecord<QuarantineRestoreReply>(answer).result);
}
// A global, so the function is registered before main runs, and a child process started from this
// program can find it by name. The name has to match the one given to RunChild.
orvex::testing::ChildRegistration restore_as_nobody("restore_as_nobody", RestoreAsNobody);

// Two folders differ only in their rights: "closed" is writable for root alone, "open" for
// everyone. The service could write to both, so the refusal for the first shows that the sender's
// rights count.
TEST_F(QuarantineServiceTest, AsRootTheTargetIsWrittenWithTheSendersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const Entry entry = Quarantine("a.txt", "hello");
  ASSERT_EQ(mkdir(Path("closed").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("open").c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, 0777 becoming 0755 with a mask of 022, so the rights are
  // set again explicitly.
  ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);

  const auto run = [&](const std::string& target) {
    return orvex::testing::RunChild("restore_as_nobody",
                                    {win::Utf8FromWide(folder_), win::Utf8FromWide(entry.info),
                                     std::to_string(entry.id[0]), std::to_string(entry.id[1]),
                                     win::Utf8FromWide(Win(Path(target)))});
  };
  // The service already serves root's control centre (the fixture's link):
  // a second user's is served beside it.
  const int closed = run("closed/a.txt");
  // Checked on its own first, so that a child that failed to drop its rights or to connect is
  // reported with the service's journal and not as a wrong restore result.
  ASSERT_LT(closed, 90) << "the sender as nobody got no answer\n" << ReadFileBytes(Path("journal.txt"));
  EXPECT_EQ(closed, static_cast<int>(kRestoreRefused));
  EXPECT_TRUE(Listing(Path("closed")).empty());
  EXPECT_EQ(run("open/a.txt"), static_cast<int>(kRestoreDone));
  struct stat st;
  ASSERT_EQ(stat(Path("open/a.txt").c_str(), &st), 0);
  // The restored file belongs to the sender, not to root.
  EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace orvex::console

namespace orvex::console {
namespace {

std::string FileRequest(std::uint32_t operation, const std::u16string& path, const std::u16string& comment) {
  return orvex::testing::QuarantineFileRequestBytes(operation, path, comment);
}

TEST_F(QuarantineServiceTest, AddsFilesAndQueuesSamplesUpToTheLimit) {
  ASSERT_TRUE(WriteFileBytes(Path("add.txt"), "to be added"));
  std::uint32_t answer = 0;
  std::string request = FileRequest(kQuarantineAdd, Win(Path("add.txt")), u"");
  ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer, 4), 0u);
  // For an add, the answer is 1 when the file was taken and 0 when not. The request's own status
  // is 0 in both cases, so it does not tell them apart.
  EXPECT_EQ(answer, 1u);
  const std::vector<Entry> entries = ListEntries(QuarantineFolder());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, Win(Path("add.txt")));
  // Relative paths are not added.
  request = FileRequest(kQuarantineAdd, u"add.txt", u"");
  ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer, 4), 0u);
  EXPECT_EQ(answer, 0u);

  request = FileRequest(kQuarantineSendFile, Win(Path("add.txt")), u"look at it");
  ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer, 4), 0u);
  EXPECT_EQ(answer, kSampleQueued);
  // Above the sample service's limit (a sparse file).
  ASSERT_TRUE(WriteFileBytes(Path("big.bin"), ""));
  // One byte above 256 MiB, 268435457 bytes. truncate only sets the size, so the file takes up
  // almost no disk space.
  ASSERT_EQ(truncate(Path("big.bin").c_str(), (256 << 20) + 1), 0);
  request = FileRequest(kQuarantineSendFile, Win(Path("big.bin")), u"big");
  ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, request.data(), static_cast<DWORD>(request.size()), &answer, 4), 0u);
  EXPECT_EQ(answer, kSampleTooBig);

  // A quarantined entry, by its identifier.
  QuarantineSendRequest send{};
  send.operation = kQuarantineSendEntry;
  // The folder comes right after the header, and the file name after the folder. comment_offset
  // keeps its 0, since no comment is sent.
  send.folder_offset = sizeof(send);
  send.identifier[0] = entries[0].id[0];
  send.identifier[1] = entries[0].id[1];
  std::string bytes(sizeof(send), '\0');
  bytes.append(reinterpret_cast<const char*>(folder_.c_str()), (folder_.size() + 1) * 2);
  // Taken before the name is added, when the current size is exactly where the name will start.
  send.info_file_offset = static_cast<std::uint32_t>(bytes.size());
  bytes.append(reinterpret_cast<const char*>(entries[0].info.c_str()), (entries[0].info.size() + 1) * 2);
  send.length = static_cast<std::uint32_t>(bytes.size());
  // The header is encoded last, into the space reserved at the front, because its offsets and its
  // length are known only once the texts are in place.
  EncodeLinkRecord(send, bytes.data());
  ASSERT_EQ(link_.KernelRequest(KERNEL_QUARANTINE, bytes.data(), static_cast<DWORD>(bytes.size()), &answer, 4), 0u);
  EXPECT_EQ(answer, kSampleQueued);
}

}  // namespace
}  // namespace orvex::console
