// The scanner program on a Maildir and an mbox that the test writes, their
// stores served by the mail library beside it: the attachments found,
// deleted, cleaned and renamed in place, every other byte kept.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "outside/engines/samples.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "scanner/app/scan_profile.h"
#include "tests/support/child_process.h"
#include "tests/support/mail_text.h"
#include "tests/support/test_root.h"
#include "tests/support/zip_writer.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::Base64Lines;
using testing::ReadFileBytes;
using testing::WriteFileBytes;
using RunResult = testing::ProgramRun;

// The tests write a mail store of small hand-built messages, name it in ORVEX_MAILSTORES, save a
// scan profile called "Mail" and run the real scanner as a child process. They then judge the run
// by its exit code, its report or output, and the bytes left in the store. The environment
// variable and the profile must be in place before the scan starts, since the child takes its
// targets from them. The builders that write a message also write the text expected after a
// deletion or a cleaning, so one change to a builder moves both sides. EachStore runs its tests on
// a Maildir and on an mbox; the other tests choose one.
const std::string kEicar = ORVEX_SAMPLE_EICAR;
const std::string kCleanableData = std::string("x=1 head ") + ORVEX_MARK_CLEANABLE + " tail";


// The headers carry their own line ends, while the blank line after them and the line end after
// the body are added by Message(). A body therefore needs no final CR LF of its own.
struct Part {
  std::string headers;  // lines ended by CR LF
  std::string body;
};

// A multipart/mixed message whose parts are exactly these.
std::string Message(const std::string& top, const std::vector<Part>& parts) {
  // With no parts the result is the headers, the preamble line and the closing "--b1--". The tests
  // expect exactly this of a message whose one attachment was deleted.
  std::string text = top + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                           "This is a multi-part message.\r\n";
  // The CR LF after a body belongs to the delimiter that follows it, not to the part's data.
  for (const Part& p : parts) text += "--b1\r\n" + p.headers + "\r\n" + p.body + "\r\n";
  return text + "--b1--\r\n";
}

Part TextBody() { return {"Content-Type: text/plain; charset=us-ascii\r\n", "Hello, see the files."}; }
// The name stands in two headers, Content-Type and Content-Disposition. The rename test checks
// that both get the new name.
Part Base64File(const std::string& name, const std::string& data) {
  return {"Content-Type: application/octet-stream; name=\"" + name +
              "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n",
          Base64Lines(data)};
}
Part EicarFile() { return Base64File("eicar.com", kEicar); }
// The cleanable sample, quoted-printable, its name in RFC 2231 form.
Part CureFile(const std::string& body = "x=3D1 head " + std::string(ORVEX_MARK_CLEANABLE) + " tail") {
  // There is no name= in Content-Type here, so the file name must be taken from the extended
  // filename* form. The body argument lets the clean test build the same part with its cleaned
  // content.
  return {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n"
          "Content-Disposition: attachment; filename*=UTF-8''cure.exe\r\n",
          body};
}
Part ZipFile() { return Base64File("docs.zip", testing::MakeZip({{"inside.com", kEicar, 0}})); }
// With no name in either header the report calls it "attachment #3". The count starts at zero and
// leaves out the text body: eicar.com is 0, cure.exe 1, docs.zip 2 and this one 3.
Part UnnamedEicar() {
  return {"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment\r\n",
          Base64Lines(kEicar)};
}
// The sample stands in plain sight in the inner message, yet the tests expect that fwd.eml is
// neither reported nor removed.
Part Embedded() {
  return {"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n",
          "Subject: inner\r\n\r\n" + kEicar};
}
// An external-body part stands for data kept elsewhere, so the bytes behind its inner header are
// not an attachment. The tests expect it to stay, unreported.
Part ByReference() {
  return {"Content-Type: message/external-body; access-type=local-file; name=\"ref.com\"\r\n",
          "Content-Type: application/octet-stream\r\n\r\n" + kEicar};
}

// "Счёт" in UTF-8, as an encoded word.
const std::string kInvoiceSubject = "Subject: =?UTF-8?B?0KHRh9GR0YI=?=\r\n";

// The tests rely on this order. The clean test replaces index 2, the unnamed part owes its "#3" to
// its place, and the delete test takes the first part as the unchanged head and the last two as
// the unchanged tail.
std::vector<Part> InvoiceParts() {
  return {TextBody(), EicarFile(), CureFile(), ZipFile(), UnnamedEicar(), Embedded(), ByReference()};
}
std::string Invoice() { return Message("From: a@example.org\r\n" + kInvoiceSubject, InvoiceParts()); }
std::string CleanMail() {
  return Message("From: b@example.org\r\nSubject: Notes\r\n",
                 {TextBody(), Base64File("notes.txt", "nothing to see here\n")});
}
std::string NoSubject() { return Message("From: c@example.org\r\n", {Base64File("x.com", kEicar)}); }
std::string SubMail() { return Message("Subject: Sub mail\r\n", {Base64File("deep.com", kEicar)}); }

// December is month 11 in struct tm, and years count from 1900. timegm reads the fields as UTC,
// whatever the local zone is.
std::time_t Delivered() {
  struct tm when {};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 19;
  when.tm_hour = 14;
  when.tm_min = 15;
  return timegm(&when);
}

// Makes a folder immutable while it lives, so that not even root can
// create a file in it.
class ImmutableFolder {
 public:
  // On a failure to open, to read the flags or to set them, held() stays false and the folder
  // remains writable. Setting the flag takes a privilege as well as a file system that supports
  // it, so callers must ask held() before they trust the lock.
  explicit ImmutableFolder(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &plain_) != 0) return;
    // The flag is added to those the folder already has, so the destructor can put back the exact
    // former set.
    int flags = plain_ | FS_IMMUTABLE_FL;
    held_ = ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~ImmutableFolder() {
    // The flag must go before the test root is cleared, because an immutable folder can be neither
    // emptied nor removed. The objects are locals of a test body, so this runs before TearDown.
    if (held_) ioctl(fd_, FS_IOC_SETFLAGS, &plain_);
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  int plain_ = 0;
  bool held_ = false;
};

// A file-size limit for this process and the programs it starts, with the
// signal that would end them ignored, so that a write past it fails.
class FileSizeLimit {
 public:
  // Both settings pass through fork and exec, which is how they reach the scanner. An ignored
  // signal stays ignored in the new program, while a handler function would be reset to the
  // default.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    // The soft limit alone is lowered. With the hard limit untouched, the destructor may raise the
    // soft one again without privileges.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

enum class Kind { kMaildir, kMbox };

// Each test gets a fresh root, registry entry and fixture object, so changes to program_ or store_
// do not reach the next test. A test makes its store, calls SaveProfile(), then Scan().
class MailboxProgramTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    report_ = Path("report.txt");
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kProductInfoKey, &key, win::KEY_ALL_ACCESS), 0);
    // The product's install folder is the test root, given as a Windows path because that is the
    // form kept in the registry. The quarantine test looks for its "infected" folder under this
    // same root.
    const std::u16string root_path = win::LinuxToWindowsPath(root());
    WriteRegistryString(key, kInstallDirValue, root_path.c_str());
    win::RegCloseKey(key);
  }
  void TearDown() override {
    // setenv changes this process, so without this a later test would inherit the store.
    unsetenv("ORVEX_MAILSTORES");
    RootedTest::TearDown();
  }

  // The store "Box": a Maildir with a subfolder and an empty one, or an mbox
  // folder with its inbox and a subfolder. Returns the files that hold mail.
  void MakeStore(Kind kind) {
    // Inbox() and InvoiceName() depend on this. Tests that build a Maildir by hand leave it at its
    // default, which is also kMaildir.
    kind_ = kind;
    if (kind == Kind::kMaildir) {
      store_ = Path("Maildir");
      for (const char* d : {"cur", "new", "tmp", ".Sub/cur", ".Sub/new", ".Sub/tmp", ".Empty/cur", ".Empty/tmp"})
        fs::create_directories(store_ + "/" + d);
      Put("cur/1.eml", Invoice());
      Put("cur/2.eml", CleanMail());
      Put(".Sub/new/3.eml", SubMail());
      // The messages have no Date header. The modification time set here is the 2026-12-19/14:15
      // that the expected result names contain.
      for (const char* f : {"cur/1.eml", "cur/2.eml", ".Sub/new/3.eml"}) {
        const struct timespec times[2] = {{Delivered(), 0}, {Delivered(), 0}};
        utimensat(AT_FDCWD, (store_ + "/" + f).c_str(), times, 0);
      }
    } else {
      store_ = Path("mail");
      fs::create_directories(store_ + "/inbox.sbd");
      Put("inbox", MboxOf({{"From a@example.org Sat Dec 19 14:15:00 2026", Invoice()},
                           {"From b@example.org Sat Dec 19 14:16:00 2026", CleanMail()},
                           {"From MAILER-DAEMON", NoSubject()}}));
      // The folder inbox.sbd holds the subfolders of the mbox "inbox", so this file appears in
      // results as Box\inbox\sub. In the Maildir the folder .Sub is directly below the store, as
      // Box\Sub.
      Put("inbox.sbd/sub", MboxOf({{"From d@example.org Sun Dec 20 09:05:00 2026", SubMail()}}));
    }
    // The format is name=path, with ";" between stores. The name is what a profile target refers
    // to, so it must match the "Box" in SaveProfile().
    setenv("ORVEX_MAILSTORES", ("Box=" + store_).c_str(), 1);
  }
  static std::string MboxOf(const std::vector<std::pair<std::string, std::string>>& mails) {
    std::string text;
    // The "From " line and the blank line after a message end in a bare LF, while the message
    // keeps its CR LF. The delete test checks that a rewrite leaves this mixture as it is.
    for (const auto& [from, mail] : mails) text += from + "\n" + mail + "\n";
    return text;
  }
  // The callers create the folders first. A failed ASSERT here returns from this helper alone: the
  // test is marked failed but runs on.
  void Put(const std::string& relative, const std::string& bytes) {
    ASSERT_TRUE(WriteFileBytes(store_ + "/" + relative, bytes));
  }
  std::string Get(const std::string& relative) const { return ReadFileBytes(store_ + "/" + relative); }
  // For the Maildir this is the invoice alone, for the mbox it is the whole file with two more
  // messages. Tests that run on both kinds therefore search in it instead of comparing it whole.
  std::string Inbox() const { return kind_ == Kind::kMaildir ? Get("cur/1.eml") : Get("inbox"); }

  // A profile "Mail" whose only target is the store, selected.
  void SaveProfile() {
    // This is a reference to the shared current profile, not a copy. Tests that need other targets
    // call SaveProfile() first, change the same record and save it again.
    CurrentScanProfile& current = CurrentProfile();
    ASSERT_EQ(CreateProfileKeys(u"Mail"), 1);
    ScanProfileRecord& record = current.record;
    SetScanProfileDefaults(&record);
    ClearProfileTargets(&record);
    const std::u16string name = u"Box";
    std::copy(name.begin(), name.end(), record.targets[0].path);
    record.targets[0].flags = kTargetMailStore | kTargetSelected;
    record.target_count = 1;
    record.logfile = 1;
    record.logfile_s = 1;
    const std::u16string report = win::LinuxToWindowsPath(report_);
    // The copy below writes no terminating zero, so without this the end of a longer earlier name
    // would remain behind the new one.
    std::fill(std::begin(record.logfile_n), std::end(record.logfile_n), 0);
    std::copy(report.begin(), report.end(), record.logfile_n);
    ASSERT_EQ(SaveScanProfile(u"Mail", &record), 1);
  }

  // Waits for the program to end. The output files are the same for each call, so a test with
  // several scans must use a result before it relies on the files again.
  RunResult Scan(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/config=Mail", "/noquestion", "/mapi+", "/arch"};
    args.insert(args.end(), options.begin(), options.end());
    return testing::RunProgramAndRead(program_, args, Path("stdout.txt"), Path("stderr.txt"));
  }
  // The report is in the ANSI code page. It is turned into UTF-8 so that it can be compared with
  // the Russian texts in this source.
  std::string Report() const { return win::Utf8FromWide(win::WideFromAnsi(ReadFileBytes(report_))); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  // Every file of the store, by path.
  std::vector<std::pair<std::string, std::string>> Snapshot() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(store_))
      if (e.is_regular_file()) files.emplace_back(e.path().string(), ReadFileBytes(e.path().string()));
    // Directory iteration has no fixed order. Sorting makes two snapshots comparable as a whole
    // and, when they have the same files, index by index. A leftover temporary file shows up as an
    // extra entry, an empty folder does not.
    std::sort(files.begin(), files.end());
    return files;
  }
  // The name the results give the invoice.
  std::string InvoiceName() const {
    // A message is named by its time and subject in brackets. The Maildir's own mail is directly
    // under the store name, the mbox's under its file name.
    return kind_ == Kind::kMaildir ? "Box\\[2026-12-19/14:15 Счёт]" : "Box\\inbox\\[2026-12-19/14:15 Счёт]";
  }

  Kind kind_ = Kind::kMaildir;
  std::string store_;
  std::string report_;
  std::string program_ = ORVEX_PROGRAM;
};

class EachStore : public MailboxProgramTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(EachStore, ReportOnlyFindsTheAttachmentsAndChangesNothing) {
  MakeStore(GetParam());
  SaveProfile();
  const auto before = Snapshot();
  // Without an action option the infections stay, which the exit code 1 shows.
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string report = Report();
  const std::string invoice = InvoiceName();
  EXPECT_TRUE(Has(report, invoice + "\\eicar.com - EICAR-Test-File")) << report;
  EXPECT_TRUE(Has(report, invoice + "\\cure.exe - Orvex-Test.Cleanable")) << report;
  EXPECT_TRUE(Has(report, invoice + "\\attachment #3 - EICAR-Test-File")) << report;
  EXPECT_TRUE(Has(report, "inside.com")) << report;
  EXPECT_FALSE(Has(report, "fwd.eml")) << report;
  EXPECT_FALSE(Has(report, "ref.com")) << report;
  EXPECT_FALSE(Has(report, "notes.txt")) << report;
  // The times differ by source: the Maildir file was given the same time as the invoice, while the
  // mbox message has its own "From " line of 20 December, 09:05.
  const std::string sub = GetParam() == Kind::kMaildir ? "Box\\Sub\\[2026-12-19/14:15 Sub mail]\\deep.com"
                                                       : "Box\\inbox\\sub\\[2026-12-20/09:05 Sub mail]\\deep.com";
  EXPECT_TRUE(Has(report, sub + " - EICAR-Test-File")) << report;
  if (GetParam() == Kind::kMbox) {
    EXPECT_TRUE(Has(report, "Box\\inbox\\[<none>]\\x.com - EICAR-Test-File")) << report;
  }
  EXPECT_EQ(Snapshot(), before);
}

// The invoice as it is stored after `parts` replaced its attachments.
std::string InvoiceWith(const std::vector<Part>& parts) {
  return Message("From: a@example.org\r\n" + kInvoiceSubject, parts);
}

TEST_P(EachStore, DeleteRemovesTheInfectedPartsAndKeepsEveryOtherByte) {
  MakeStore(GetParam());
  SaveProfile();
  const std::string clean_before = GetParam() == Kind::kMaildir ? Get("cur/2.eml") : "";
  const RunResult r = Scan({"/delete"});
  // Exit code 2 means that infections were found and dealt with. The tests in which one remains
  // expect 1.
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err << Report();
  // The archive module removes the entry from the ZIP attachment, which is
  // written back re-encoded; the other infected parts go.
  const std::string inbox = Inbox();
  EXPECT_EQ(inbox.find(Base64Lines(kEicar)), std::string::npos) << inbox;
  EXPECT_EQ(inbox.find("cure.exe"), std::string::npos) << inbox;
  // The ZIP attachment stays, rebuilt without its infected entry.
  const std::string zip_head = "filename=\"docs.zip\"\r\n\r\n";
  // The blank line is part of the search text, so the Base64 data begins right behind the match.
  const std::size_t zip_at = inbox.find(zip_head);
  ASSERT_NE(zip_at, std::string::npos) << inbox;
  const std::size_t zip_start = zip_at + zip_head.size();
  const std::string zip_text = inbox.substr(zip_start, inbox.find("\r\n--b1", zip_start) - zip_start);
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough. It is cut to the decoded size below.
  std::string rebuilt(zip_text.size(), '\0');
  int rebuilt_size = 0;
  Base64Decode(zip_text.data(), static_cast<int>(zip_text.size()), rebuilt.data(), static_cast<int>(rebuilt.size()),
               &rebuilt_size);
  rebuilt.resize(static_cast<std::size_t>(rebuilt_size));
  EXPECT_NE(rebuilt, testing::MakeZip({{"inside.com", kEicar, 0}}));
  EXPECT_TRUE(testing::ReadZip(rebuilt).empty());
  EXPECT_NE(inbox.find("fwd.eml"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find("ref.com"), std::string::npos) << inbox;
  if (GetParam() == Kind::kMaildir) {
    // Every byte that is not in a changed part is as it was.
    const std::string expected_start = InvoiceWith({TextBody()});
    // This is the invoice with its text part alone, cut before the closing delimiter. What remains
    // is the stretch before the first deleted attachment, which must be unchanged.
    const std::string head = expected_start.substr(0, expected_start.rfind("--b1--"));
    EXPECT_EQ(inbox.rfind(head, 0), 0u) << inbox;
    const std::string tail = "--b1\r\n" + Embedded().headers + "\r\n" + Embedded().body + "\r\n--b1\r\n" +
                             ByReference().headers + "\r\n" + ByReference().body + "\r\n--b1--\r\n";
    // The min keeps the start from wrapping below zero when the inbox is shorter than the tail.
    // The comparison then fails with a readable message instead of an exception.
    EXPECT_EQ(inbox.substr(inbox.size() - std::min(inbox.size(), tail.size())), tail) << inbox;
    EXPECT_EQ(Get("cur/2.eml"), clean_before);
    EXPECT_EQ(Get(".Sub/new/3.eml"), Message("Subject: Sub mail\r\n", {}));
    // No working file may remain in tmp after the rewrite.
    EXPECT_TRUE(fs::is_empty(store_ + "/tmp"));
  } else {
    // Still three messages, the clean one as it was, the last without x.com.
    std::size_t from_lines = inbox.rfind("From ", 0) == 0 ? 1 : 0;
    for (std::size_t at = inbox.find("\nFrom "); at != std::string::npos; at = inbox.find("\nFrom ", at + 1))
      ++from_lines;
    EXPECT_EQ(from_lines, 3u) << inbox;
    EXPECT_NE(inbox.find("From b@example.org Sat Dec 19 14:16:00 2026\n" + CleanMail() + "\n"), std::string::npos);
    EXPECT_NE(inbox.find("From MAILER-DAEMON\n" + Message("From: c@example.org\r\n", {}) + "\n"),
              std::string::npos)
        << inbox;
    EXPECT_EQ(Get("inbox.sbd/sub"),
              "From d@example.org Sun Dec 20 09:05:00 2026\n" + Message("Subject: Sub mail\r\n", {}) + "\n");
    // A lock file left behind would keep other mail programs away from the mbox.
    EXPECT_FALSE(fs::exists(store_ + "/inbox.lock"));
  }
}

TEST_P(EachStore, CleanRewritesTheCleanedPartInItsEncodingOnly) {
  MakeStore(GetParam());
  SaveProfile();
  const std::string before = Inbox();
  const RunResult r = Scan({"/clean"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err << Report();  // EICAR cannot be cleaned
  // The line says that one object was cleaned: cure.exe is the one cleanable sample in the store.
  EXPECT_TRUE(Has(Report(), "Вылечено объектов: 1")) << Report();
  // "x=1 head " in quoted-printable: the "=" and the trailing blank encoded.
  std::vector<Part> parts = InvoiceParts();
  // Cleaning cuts from the marker to the end, so " tail" goes too and the data now ends in a
  // blank. Quoted-printable does not allow a bare blank at the end of a line, hence "=20".
  parts[2] = CureFile("x=3D1 head=20");
  const std::string expected = InvoiceWith(parts);
  const std::string inbox = Inbox();
  EXPECT_NE(inbox.find(expected), std::string::npos) << inbox;
  // The file may shrink by exactly the difference between the old and the new invoice. Together
  // with the search above this shows for the mbox that nothing was added to or lost from the
  // messages around it.
  EXPECT_EQ(inbox.size(), before.size() - InvoiceWith(InvoiceParts()).size() + expected.size());
}

TEST_P(EachStore, RenameGivesTheInfectedAttachmentsNewNames) {
  MakeStore(GetParam());
  SaveProfile();
  const RunResult r = Scan({"/rename"});
  // The unnamed attachment keeps its infection: exit code 1.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err << Report();
  const std::string inbox = Inbox();
  // The new name must appear in both headers of this part, and for cure.exe below as a plain
  // filename="..." in place of the RFC 2231 form.
  EXPECT_NE(inbox.find("Content-Disposition: attachment; filename=\"eicar.com_vir\"\r\n"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find("Content-Type: application/octet-stream; name=\"eicar.com_vir\"\r\n"), std::string::npos)
      << inbox;
  EXPECT_NE(inbox.find("filename=\"cure.exe_vir\""), std::string::npos) << inbox;
  // The data stays; an attachment without any name cannot be renamed.
  EXPECT_NE(inbox.find(Base64Lines(kEicar)), std::string::npos) << inbox;
  EXPECT_TRUE(Has(Report(), "eicar.com - EICAR-Test-File вирус - переименован в eicar.com_vir")) << Report();
  EXPECT_TRUE(Has(Report(), "attachment #3 - EICAR-Test-File вирус - ошибка переименование")) << Report();
}

TEST_F(MailboxProgramTest, AMaildirThatCannotBeWrittenIsReportedAndLeftAlone) {
  MakeStore(Kind::kMaildir);
  SaveProfile();
  const auto before = Snapshot();
  RunResult r;
  {
    // The lock covers tmp alone; cur and its messages stay writable. The block ends the lock
    // before the checks, and the loop below takes it anew for each action.
    ImmutableFolder locked(store_ + "/tmp");
    if (!locked.held()) GTEST_SKIP() << "the file system keeps no immutable flag here";
    r = Scan({"/delete"});
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "eicar.com - EICAR-Test-File вирус - ошибка удаление")) << Report();
  // A cleaning or a rename that the message cannot take is no success.
  for (const char* action : {"/clean", "/rename"}) {
    SCOPED_TRACE(action);
    ImmutableFolder locked(store_ + "/tmp");
    ASSERT_TRUE(locked.held());
    const RunResult again = Scan({action});
    EXPECT_EQ(again.exit_code, 1) << again.out << again.err;
    EXPECT_FALSE(Has(Report(), "cure.exe - Orvex-Test.Cleanable вирус - вылечен")) << Report();
    EXPECT_FALSE(Has(Report(), "eicar.com - EICAR-Test-File вирус - переименован")) << Report();
    // The two actions are checked on different attachments, because EICAR cannot be cleaned in the
    // first place and would prove nothing about the write.
    const bool cleaning = std::string(action) == "/clean";
    EXPECT_TRUE(Has(Report(), cleaning ? "cure.exe - Orvex-Test.Cleanable вирус - ошибка лечение"
                                       : "eicar.com - EICAR-Test-File вирус - ошибка переименование"))
        << Report();
  }
  // The subfolder has its own tmp/ and is changed.
  const auto after = Snapshot();
  // An equal count means no message was lost and no partial copy was left. It also makes the
  // index-by-index comparison below valid.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i].first.find("/.Sub/") != std::string::npos) continue;
    EXPECT_EQ(after[i], before[i]) << after[i].first;
  }
}

TEST_F(MailboxProgramTest, AFileSizeLimitFailsTheCopyAndKeepsTheOriginal) {
  MakeStore(Kind::kMbox);
  // The rewritten inbox is larger than the limit; the report is not.
  const std::string inbox = Get("inbox");
  // 64 KB of data become 87,384 Base64 characters before line ends, well above the 49,152 bytes
  // allowed below. This is written before the limit is set, since the limit holds for this process
  // too.
  Put("inbox", inbox + "From e@example.org Sat Dec 19 15:00:00 2026\n" +
                   Message("Subject: big\r\n", {Base64File("big.txt", std::string(64 * 1024, 'a'))}) + "\n");
  SaveProfile();
  const auto before = Snapshot();
  RunResult r;
  {
    // The limit must end with this block, so that the test's own later work is not bound by it.
    FileSizeLimit limit(48 * 1024);
    r = Scan({"/delete"});
  }
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "Box\\inbox\\[2026-12-19/14:15 Счёт]\\eicar.com - EICAR-Test-File вирус - ошибка удаление"))
      << Report();
  // The subfolder's small mbox is rewritten; the inbox and its folder are as
  // they were, no copy left.
  const auto after = Snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // The small mbox in the subfolder fits under the limit, so its deletion succeeds and its
    // content differs.
    if (after[i].first.find("/inbox.sbd/") != std::string::npos) continue;
    EXPECT_EQ(after[i], before[i]) << after[i].first;
  }
}

TEST_F(MailboxProgramTest, WithoutTheLibraryAnEntryPointOrAStoreNoMailIsScanned) {
  struct Case {
    const char* name;
    const char* library;  // copied beside the program as MAPI32.so; null: none
    bool stores;
  };
  const Case cases[] = {
      {"no library", nullptr, true},
      {"an entry point missing", ORVEX_MAPI_MISSING_ENTRY, true},
      {"no stores", "MAPI32.so", false},
  };
  MakeStore(Kind::kMaildir);
  SaveProfile();
  const auto before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are bin-none, bin-lib and bin-lib-empty. Separate folders keep a library copied
    // for one case from being found by the program of another.
    const std::string bin = Path(std::string("bin-") + (c.library ? "lib" : "none") + (c.stores ? "" : "-empty"));
    program_ = testing::CopyProgramWithLibraries(ORVEX_PROGRAM, bin);
    const fs::path built = fs::path(ORVEX_PROGRAM).parent_path();
    for (const char* module : {"orvex.000", "orvex.002"})
      fs::copy_file(built / module, fs::path(bin) / module, fs::copy_options::overwrite_existing);
    if (c.library) {
      // The library is given either as a full path or as a file name beside the built program.
      const fs::path source = fs::path(c.library).is_absolute() ? fs::path(c.library) : built / c.library;
      fs::copy_file(source, fs::path(bin) / "MAPI32.so", fs::copy_options::overwrite_existing);
    }
    // The temporary string lives to the end of this statement, and setenv makes its own copy of
    // the value.
    setenv("ORVEX_MAILSTORES", c.stores ? ("Box=" + store_).c_str() : "", 1);
    const RunResult r = Scan({"/delete"});
    // Nothing selected is left to scan: the scan ends at once, clean.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "Box\\")) << r.out;
    EXPECT_FALSE(Has(r.out + r.err, "Невозможно открыть")) << r.out << r.err;
  }
  // The scans ran with /delete on a store full of infected mail, so unchanged bytes show that no
  // message was touched.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(MailboxProgramTest, AStoreOfEmptyFoldersIsScannedAndEndsClean) {
  store_ = Path("Maildir");
  // Some folders lack cur or new on purpose: .A has no new, and .A.B has no cur. The scan must get
  // through them without an error.
  for (const char* d : {"cur", "new", "tmp", ".A/cur", ".A.B/new"}) fs::create_directories(store_ + "/" + d);
  setenv("ORVEX_MAILSTORES", ("Box=" + store_).c_str(), 1);
  SaveProfile();
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "Проверено объектов: 0")) << Report();
}

TEST_F(MailboxProgramTest, AStopInTheMiddleOfAFolderEndsAtTheNextMessage) {
  store_ = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(store_ + "/" + d);
  // There must be enough messages for the scan to be still running when the signal arrives. If it
  // finished first, the exit code and the count below would not match.
  constexpr int kMessages = 3000;
  for (int i = 0; i < kMessages; ++i)
    Put("cur/" + std::to_string(10000 + i), Message("Subject: m" + std::to_string(i) + "\r\n", {EicarFile()}));
  setenv("ORVEX_MAILSTORES", ("Box=" + store_).c_str(), 1);
  SaveProfile();
  const std::string out_path = Path("stdout.txt");
  // Scan() returns after the program has ended, so the child is started by hand here to have its
  // process id while it runs.
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, 1);
    dup2(err, 2);
    std::string program = program_;
    std::vector<std::string> args = {program, "/config=Mail", "/noquestion", "/mapi+"};
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay alive and unchanged until execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv fails. _exit leaves at once, so the forked copy of the test program
    // neither runs exit handlers nor writes buffered output a second time.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  testing::ChildGuard guard(pid);
  // Waits up to about 30 seconds, in steps of 2 ms, for the first find in the output. The signal
  // then comes in the middle of the folder with an infection already recorded, as exit code 6
  // requires.
  for (int waited = 0; waited < 30000 && !Has(ReadFileBytes(out_path), "EICAR-Test-File"); waited += 2) usleep(2000);
  kill(pid, SIGINT);
  int status = 0;
  // Polling keeps a scanner that ignores the signal from blocking the test for good. If it never
  // ends, status stays 0, which reads as exit code 0 and fails against the 6 below.
  for (int waited = 0; waited < 30000 && waitpid(pid, &status, WNOHANG) != pid; waited += 10) usleep(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 6);  // stopped, with infections found
  const std::string out = ReadFileBytes(out_path);
  std::size_t found = 0;
  for (std::size_t at = out.find("EICAR-Test-File"); at != std::string::npos; at = out.find("EICAR-Test-File", at + 1))
    ++found;
  EXPECT_GT(found, 0u);
  // Each of the 3000 messages holds one sample, so fewer finds show that the scan stopped early.
  // On failure the last 2000 bytes of the output are printed.
  EXPECT_LT(found, static_cast<std::size_t>(kMessages)) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

TEST_F(MailboxProgramTest, AStoreThatTheProfileDoesNotSelectIsNotScanned) {
  MakeStore(Kind::kMaildir);
  SaveProfile();
  ScanProfileRecord& record = CurrentProfile().record;
  // The target stays in the profile but loses kTargetSelected. It must then be passed over, even
  // though the store exists and holds infections.
  record.targets[0].flags = kTargetMailStore;
  ASSERT_EQ(SaveScanProfile(u"Mail", &record), 1);
  const RunResult r = Scan({});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(Has(r.out, "Box\\")) << r.out;
}

TEST_F(MailboxProgramTest, BrokenMailIsScannedAsFarAsItGoes) {
  struct Case {
    const char* name;
    std::string mail;
    const char* found;  // the object reported infected, or null
  };
  std::string nested = Base64File("deep.com", kEicar).headers + "\r\n" + Base64Lines(kEicar);
  // The part is wrapped 40 times, from n40 innermost to n1 outermost, which puts the sample below
  // the 32 levels named in the case. It is expected to go unreported and its file to stay as it
  // was.
  for (int i = 40; i > 0; --i) {
    const std::string b = "n" + std::to_string(i);
    nested = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + nested + "\r\n--" + b +
             "--\r\n";
  }
  std::string junk = Base64Lines(kEicar);
  // The four characters are outside the Base64 alphabet. The attachment must still be recognised,
  // so decoding has to pass over them.
  junk.insert(20, "!!**");
  const Case cases[] = {
      {"no closing boundary",
       "Subject: open\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n" +
           Base64File("open.com", kEicar).headers + "\r\n" + Base64Lines(kEicar),
       "open.com"},
      {"bad base64", "Subject: junk\r\n" + Base64File("junk.com", kEicar).headers + "\r\n" + junk, "junk.com"},
      {"no header", "just a line\r\n" + kEicar + "\r\n", nullptr},
      {"nesting past 32 levels", "Subject: deep\r\n" + nested, nullptr},
      {"empty", "", nullptr},
  };
  store_ = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(store_ + "/" + d);
  // The file names follow the order of the table: case 0 is cur/100 and case 4 is cur/104. The
  // checks at the end use these numbers, so a new case belongs at the end of the table.
  for (std::size_t i = 0; i < std::size(cases); ++i) Put("cur/" + std::to_string(100 + i), cases[i].mail);
  setenv("ORVEX_MAILSTORES", ("Box=" + store_).c_str(), 1);
  SaveProfile();
  const RunResult r = Scan({"/delete"});
  // The two infected attachments that can be reached are deleted, which gives 2. The other three
  // messages count neither as infected nor as errors.
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.found) {
      EXPECT_TRUE(Has(Report(), std::string(c.found) + " - EICAR-Test-File вирус - удалён")) << Report();
    }
  }
  EXPECT_EQ(Get("cur/102"), cases[2].mail);
  EXPECT_EQ(Get("cur/103"), cases[3].mail);
  EXPECT_EQ(Get("cur/104"), "");
  // What is left of the open multipart is its head and its first line.
  EXPECT_EQ(Get("cur/100"), "Subject: open\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n");
}

TEST_F(MailboxProgramTest, QuarantineKeepsACopyOfEachAttachmentBeforeItGoes) {
  MakeStore(Kind::kMaildir);
  SaveProfile();
  // With both options the copy must be made before the deletion. The report line for cure.exe
  // below shows the two results in that order.
  const RunResult r = Scan({"/quar", "/delete"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err << Report();
  for (const char* name : {"eicar.com", "cure.exe", "attachment #3"})
    EXPECT_TRUE(Has(Report(), std::string(name) + " - ")) << Report();
  EXPECT_FALSE(Has(Report(), "Ошибка изоляции")) << Report();
  EXPECT_TRUE(Has(Report(), "cure.exe - Orvex-Test.Cleanable вирус - изолирован - удалён")) << Report();
  // EICAR is kept once however often it came; the cleanable sample and the
  // ZIP's entry have copies of their own.
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(Path("infected"))) copies += e.path().extension() == ".OQF" ? 1 : 0;
  // eicar.com, the unnamed attachment and deep.com in the subfolder have the same bytes and give
  // one copy. cure.exe and the ZIP's entry add one each, which makes three.
  EXPECT_EQ(copies, 3u);
  EXPECT_EQ(Inbox().find(Base64Lines(kEicar)), std::string::npos);
}

TEST_F(MailboxProgramTest, AStoreThatIsGoneIsReportedAndTheOthersAreScanned) {
  MakeStore(Kind::kMaildir);
  // The missing store stands first in the list, so failing to open it must not end the reading of
  // the list.
  setenv("ORVEX_MAILSTORES", ("Gone=" + Path("nothing-here") + ";Box=" + store_).c_str(), 1);
  SaveProfile();
  ScanProfileRecord& record = CurrentProfile().record;
  const std::u16string gone = u"Gone";
  std::copy(gone.begin(), gone.end(), record.targets[1].path);
  record.targets[1].flags = kTargetMailStore | kTargetSelected;
  // The count must grow with the new entry, since the record holds its targets as an array with a
  // separate count.
  record.target_count = 2;
  ASSERT_EQ(SaveScanProfile(u"Mail", &record), 1);
  const RunResult r = Scan({});
  // The 1 comes from the infections in Box, which were found and left. The missing store shows in
  // the report line alone.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "Невозможно открыть хранилище сообщений \"Gone\".")) << Report();
  EXPECT_TRUE(Has(Report(), InvoiceName() + "\\eicar.com - EICAR-Test-File")) << Report();
}

TEST_F(MailboxProgramTest, AHundredMegabyteAttachmentIsScannedWhole) {
  store_ = Path("Maildir");
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(store_ + "/" + d);
  // The cleanable sample's marker in its last bytes: cleaning cuts it off.
  const std::string body(100 * 1000 * 1000, 'z');
  Put("cur/big", Message("Subject: big\r\n", {Base64File("big.com", body + ORVEX_MARK_CLEANABLE)}));
  setenv("ORVEX_MAILSTORES", ("Box=" + store_).c_str(), 1);
  SaveProfile();
  const RunResult r = Scan({"/clean"});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_TRUE(Has(Report(), "big.com - Orvex-Test.Cleanable вирус - вылечен")) << Report();
  // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both strings of more than
  // a hundred megabytes on failure.
  EXPECT_TRUE(Get("cur/big") == Message("Subject: big\r\n", {Base64File("big.com", body)}));
}

// The lambda gives the names that end the test names, which must be unique and made of letters,
// digits or underscores. It calls everything but kMaildir "Mbox", so a third Kind needs a name of
// its own here.
INSTANTIATE_TEST_SUITE_P(Stores, EachStore, ::testing::Values(Kind::kMaildir, Kind::kMbox),
                         [](const auto& info) { return info.param == Kind::kMaildir ? "Maildir" : "Mbox"; });

}  // namespace
}  // namespace orvex
