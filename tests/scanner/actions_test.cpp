/*
 * Runs the scanner's actions on infected objects (delete, rename, quarantine, clean, ask) against
 * real files under a test root and checks both the files and the bookkeeping. A test makes a file,
 * builds an object record for it and passes it to ProcessObjectActions, or to ScanObject when the
 * engine has to detect and clean it. The results are read from the ACTION codes in the object's
 * status, the session's counters and outcome flags, and the list of operations pending for the
 * restart. Locked files come from a child process that holds them open, denied access from a
 * temporary drop of administrator rights. Answers a user would give come from a recording
 * callback. Session, counters and pending list are shared within a test, so tests that run several
 * rows reset them in between.
 */
#include "scanner/engine/actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/scan_settings.h"
#include "outside/engines/samples.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "scanner/engine/archive_seam.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/quarantine.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/session.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/child_process.h"
#include "tests/scanner/reported_objects.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;
using win::WCHAR;

// The value is 0x10F1F. Records get it as their allowed actions, so an action is refused only
// where a test narrows the set.
constexpr std::uint32_t kAllActions = 0x1001F | 0xF00;
// Compared in full after each action, so a truncated or partly written file doesn't pass for a
// kept one.
constexpr char kContent[] = "infected bytes, kept whole";

// Holds args[0] open without sharing, says so by creating args[1], and
// waits to be killed.
ORVEX_TEST_CHILD(actions_hold) {
  // Share mode 0 refuses other opens for as long as the handle lives, so it is never closed here.
  // The ready file is written only after the open succeeded; the parent can therefore rely on the
  // lock once it sees that file.
  win::HANDLE h = win::CreateFileW(win::WideFromUtf8(args.at(0)).c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                   nullptr, win::OPEN_EXISTING, 0, 0);
  if (h == win::INVALID_HANDLE_VALUE) return 1;
  if (!WriteFileBytes(args.at(1), "ready")) return 2;
  for (;;) pause();
}

// A real process that holds a file exclusively while it lives.
class FileHolder {
 public:
  // The ready file must not exist beforehand: a leftover would end the wait at once, before the
  // child holds anything. That is why the table tests remove "ready" after every row.
  FileHolder(const std::u16string& file, const std::string& ready) {
    pid_ = testing::StartChild("actions_hold", {win::Utf8FromWide(file), ready});
    // Up to 30000 rounds of one millisecond, so roughly thirty seconds at the least before the
    // wait is given up.
    for (int i = 0; pid_ > 0 && i < 30000 && !std::filesystem::exists(ready); ++i) {
      int status;
      // The child ended early, for example because it could not open the file. waitpid has already
      // collected it, so pid_ is dropped; otherwise the destructor would signal a number that may
      // by then belong to another process.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(1000);
    }
    held_ = pid_ > 0 && std::filesystem::exists(ready);
  }
  ~FileHolder() {
    if (pid_ > 0) {
      // The child never ends by itself. Waiting for it after the kill makes sure that its handle
      // is closed, and the file free, when the destructor returns.
      kill(pid_, SIGKILL);
      testing::WaitChild(pid_);
    }
  }
  // The constructor can't report a failure, so each user has to check this before relying on the
  // lock.
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Both the script and the record of a conversation: commands collects what was asked, in order,
// and the other fields are the answers RecordingUi gives. For question_answer, 1 accepts the
// failure and 2 tries again.
struct UiLog {
  std::vector<std::uint32_t> commands;
  std::uint32_t ask_answer = 0;
  std::uint32_t question_answer = 1;
  std::uint32_t method_answer = 0;
  std::u16string new_name;
};

// The context must be the UiLog that UseUi stored. Each command is recorded before it is answered,
// so commands the switch doesn't know show up in the log too and get 0.
std::uint32_t RecordingUi(void* context, std::uint32_t command, ObjectRecord* object, std::uintptr_t) {
  auto* log = static_cast<UiLog*>(context);
  log->commands.push_back(command);
  switch (command) {
    case kUiAskRoot:
    case kUiAskEntry:
      return log->ask_answer;
    case kUiQuestion:
      return log->question_answer;
    case kUiEngineMethod:
      return log->method_answer;
    case kUiNewName: {
      // For this command report_value carries the guest address of a buffer to be filled, hence
      // the const_cast on text that is otherwise only read.
      auto* buffer = const_cast<WCHAR*>(GuestText(object->report_value));
      if (buffer != nullptr) {
        // copy writes no terminator, so the zero is added by hand. The caller's buffer needs room
        // for one character more than the name.
        log->new_name.copy(buffer, log->new_name.size());
        buffer[log->new_name.size()] = 0;
      }
      return 0;
    }
    default:
      return 0;
  }
}

class ActionsTest : public testing::ReportedObjectsTest {
 protected:
  void SetUp() override {
    ReportedObjectsTest::SetUp();
    // Requests recorded earlier would otherwise be counted by PendingFileOperations in this test.
    win::ClearRecordedRestartRequests();
    session_->result_text_mode = 2;
    DefaultScanSettings(&session_->settings, nullptr, 0, 0);
  }

  // An infected FILE that has been reported, with the given action word.
  ObjectRecord* Infected(const std::string& relative, std::uint32_t actions) {
    ObjectRecord* object = InfectedFile(relative);
    object->allowed_actions = kAllActions;
    object->options = kObjectKeepActions | kObjectSkipFilter;
    object->actions = actions;
    return Report(object);
  }
  // Creates the parent folders as needed. A failed ASSERT leaves only this helper, not the calling
  // test, which goes on with the failure recorded.
  void MakeFile(const std::string& relative, const std::string& bytes = kContent) {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    ASSERT_TRUE(WriteFileBytes(Path(relative), bytes));
  }
  bool Exists(const std::string& relative) { return std::filesystem::exists(Path(relative)); }
  // The last ACTION field of the object's status record.
  std::u16string ActionCode(const ObjectRecord* object) {
    // The placeholder differs from the empty string, so "never listed" can't be mistaken for
    // "listed without an ACTION field".
    if (object->result_index < 0) return u"<no item>";
    const std::u16string status = list_->items[object->result_index].status;
    // A status can hold several ACTION fields, one per step, and searching from the end gives the
    // last word. The 8 is the length of "%ACTION=": from "%ACTION=AQ%ACTION=AD%" the result is
    // "AD".
    const std::size_t at = status.rfind(u"%ACTION=");
    if (at == std::u16string::npos) return u"";
    std::u16string code = status.substr(at + 8);
    const std::size_t end = code.find(u'%');
    // A field at the very end may have no closing percent sign; the rest of the text is then the
    // code.
    return end == std::u16string::npos ? code : code.substr(0, end);
  }
  std::u16string Status(const ObjectRecord* object) {
    if (object->result_index < 0 || list_->items[object->result_index].status == nullptr) return u"<no status>";
    return list_->items[object->result_index].status;
  }
  // The session keeps only the pointer, so the log must outlive every action run with it. Tests
  // that need a changing answer replace ui_callback afterwards and keep this context.
  void UseUi(UiLog* log) {
    session_->ui_callback = RecordingUi;
    session_->ui_context = log;
  }
  void SetQuarantineFolder(const std::string& relative) { SetQuarantineFolderValue(Win(relative)); }
};

enum class FileState { kFree, kLocked, kReadOnly, kReadOnlyFolder, kMissing };

const char* StateName(FileState state) {
  switch (state) {
    case FileState::kFree: return "free";
    case FileState::kLocked: return "locked";
    case FileState::kReadOnly: return "read-only";
    case FileState::kReadOnlyFolder: return "read-only folder";
    case FileState::kMissing: return "missing";
  }
  // Reached only by a value outside the enumeration; the switch itself handles each named state.
  return "?";
}

// One expected result: what is asked, the state the file is in, and everything that must hold
// afterwards. The rows are filled by position, so a new field has to go at the end or be added to
// every table.
struct Case {
  std::uint32_t actions;
  FileState state;
  std::u16string code;           // last ACTION code of the status
  bool original_kept;            // with its bytes
  // "a.Vexe" means that this file must hold the original bytes, "*a.Vexe" only that it exists, and
  // "" that Run checks no new name at all.
  std::string renamed;           // "" or the file that must hold the bytes (or be empty: "*" prefix)
  std::uint32_t outcome;
  std::uint32_t acted, not_acted;
  std::size_t pending;           // operations scheduled for the restart
  std::size_t quarantined;       // files in the quarantine folder
};

// One row: a.exe in "work" (or "ro") in the given state, one action sequence.
class ActionTableTest : public ActionsTest {
 protected:
  void Run(const Case& c) {
    SCOPED_TRACE(std::string(StateName(c.state)) + " actions 0x" + std::to_string(c.actions));
    const std::string folder = c.state == FileState::kReadOnlyFolder ? "ro" : "work";
    const std::string file = folder + "/a.exe";
    // A missing file still gets its record, so the action meets a file that vanished after it was
    // reported.
    if (c.state != FileState::kMissing) MakeFile(file);
    if (c.state == FileState::kReadOnly) {
      ASSERT_TRUE(win::SetFileAttributesW(Win(file).c_str(), win::FILE_ATTRIBUTE_READONLY));
    }
    SetQuarantineFolder("quarantine");
    // The object is reported before the file is locked or rights are dropped, so it is the action
    // that runs into the obstacle, not the preparation.
    ObjectRecord* object = Infected(file, c.actions);
    std::unique_ptr<FileHolder> holder;
    if (c.state == FileState::kLocked) {
      holder = std::make_unique<FileHolder>(Win(file), Path("ready"));
      ASSERT_TRUE(holder->held());
    }
    std::unique_ptr<testing::ScopedNonAdmin> user;
    if (c.state == FileState::kReadOnlyFolder) {
      // Administrators may write anywhere; the folder is read-only to a user.
      ASSERT_EQ(chmod(root().c_str(), 0777), 0);
      // Mode 0555 lets the user enter and list the folder but not add, remove or rename entries.
      // The root is opened and the file made writable, so the folder is the only thing that denies
      // access. All this has to happen before the rights are dropped.
      ASSERT_EQ(chmod(Path(folder).c_str(), 0555), 0);
      ASSERT_EQ(chmod(Path(file).c_str(), 0666), 0);
      user = std::make_unique<testing::ScopedNonAdmin>();
      ASSERT_TRUE(user->ok());
    }

    ProcessObjectActions(kScannerModuleId, object);

    // Rights come back and the lock is released before anything is examined, so the checks see the
    // files without the obstacle.
    user.reset();
    holder.reset();
    EXPECT_EQ(ActionCode(object), c.code) << win::Utf8FromWide(Status(object));
    // True only when the file is there with exactly its first bytes; a file that is missing and
    // one that was changed both count as not kept.
    EXPECT_EQ(Exists(file) && ReadFileBytes(Path(file)) == kContent, c.original_kept);
    // The check above would accept a file that still exists with other bytes. For rows that name
    // no new file this one demands that it is really gone.
    if (!c.original_kept && c.state != FileState::kMissing && c.renamed.empty()) EXPECT_FALSE(Exists(file));
    if (!c.renamed.empty()) {
      if (c.renamed[0] == '*') {
        EXPECT_TRUE(Exists(folder + "/" + c.renamed.substr(1)));
      } else {
        EXPECT_EQ(ReadFileBytes(Path(folder + "/" + c.renamed)), kContent);
      }
    }
    EXPECT_EQ(session_->outcome_flags, c.outcome);
    EXPECT_EQ(session_->counters[kCounterActedOn], c.acted);
    EXPECT_EQ(session_->counters[kCounterNotActedOn], c.not_acted);
    EXPECT_EQ(win::PendingFileOperations().size(), c.pending);
    EXPECT_EQ(FilesIn("quarantine"), c.quarantined);
    // Makes the folder writable again so that its contents can be removed.
    if (c.state == FileState::kReadOnlyFolder) chmod(Path(folder).c_str(), 0755);
  }
};

// These are bits of the action word: Q | D asks for a quarantine copy followed by deletion, while
// R | D is a combination that does nothing.
constexpr std::uint32_t D = kActionDelete;
constexpr std::uint32_t R = kActionRename;
constexpr std::uint32_t Q = kActionQuarantine;

// The attribute on a read-only file doesn't stop the deletion, and a file that is already gone
// counts as deleted. The X at the end of a code marks work left to the restart.
TEST_F(ActionTableTest, DeleteInEveryFileState) {
  const Case cases[] = {
      {D, FileState::kFree, u"AD", false, "", 0, 1, 0, 0, 0},
      {D, FileState::kReadOnly, u"AD", false, "", 0, 1, 0, 0, 0},
      {D, FileState::kMissing, u"AD", false, "", 0, 1, 0, 0, 0},
      // Locked: done at the restart; the file keeps its bytes until then, so
      // it is not counted as acted on.
      {D, FileState::kLocked, u"ADX", true, "", kOutcomeRestartCompletes, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    Run(c);
    // All rows share one session and one root. Without this reset the counters would add up,
    // pending operations would carry over, and a leftover ready file would make the next lock look
    // held too early.
    session_->outcome_flags = 0;
    session_->counters[kCounterActedOn] = session_->counters[kCounterNotActedOn] = 0;
    win::ClearRecordedRestartRequests();
    std::filesystem::remove_all(Path("work"));
    std::filesystem::remove(Path("ready"));
  }
}

TEST_F(ActionTableTest, DeleteInAReadOnlyFolderIsDeniedAndNotScheduled) {
  // The file system's access denied: failed (C, D) with the access-denied
  // letter, nothing scheduled, since the next start would meet it again.
  Run({D, FileState::kReadOnlyFolder, u"CDEC", true, "", 0, 0, 1, 0, 0});
}

// The new name puts a V in front of the extension: a.exe becomes a.Vexe. Unlike deletion, renaming
// a missing file is a failure, because there are no bytes to move.
TEST_F(ActionTableTest, RenameInEveryFileState) {
  const Case cases[] = {
      {R, FileState::kFree, u"AR", false, "a.Vexe", 0, 1, 0, 0, 0},
      {R, FileState::kReadOnly, u"AR", false, "a.Vexe", 0, 1, 0, 0, 0},
      // The source cannot be read: nothing is left of the new name.
      {R, FileState::kMissing, u"CREA", false, "", 0, 0, 1, 0, 0},
      // Locked: the rename happens at the restart onto the name made now;
      // until then nothing is done.
      {R, FileState::kLocked, u"ARX", true, "*a.Vexe", kOutcomeRestartCompletes, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    Run(c);
    // This row has an empty renamed column, so Run looks for no new name; that no half-made target
    // stays behind has to be checked here.
    if (c.state == FileState::kMissing) EXPECT_FALSE(Exists("work/a.Vexe"));
    session_->outcome_flags = 0;
    session_->counters[kCounterActedOn] = session_->counters[kCounterNotActedOn] = 0;
    win::ClearRecordedRestartRequests();
    std::filesystem::remove_all(Path("work"));
    std::filesystem::remove(Path("ready"));
  }
}

TEST_F(ActionTableTest, RenameInAReadOnlyFolder) {
  Run({R, FileState::kReadOnlyFolder, u"CREC", true, "", 0, 0, 1, 0, 0});
  // The denied rename must not leave an empty target either, and Run doesn't check that for a row
  // without a new name.
  EXPECT_FALSE(Exists("ro/a.Vexe"));
}

// Deletion depends on the quarantine copy: only when the copy exists may the original go. For the
// locked file this also means that nothing is scheduled for the restart, although a plain delete
// would be.
TEST_F(ActionTableTest, QuarantineThenDeleteNeverLosesTheFile) {
  const Case cases[] = {
      // The copy is made (data and information file), then the file goes.
      {Q | D, FileState::kFree, u"AD", false, "", 0, 1, 0, 0, 2},
      // No copy could be made of a locked file: it is not deleted either,
      // and the quarantine failure stays the last word on it.
      {Q | D, FileState::kLocked, u"IQEA", true, "", 0, 0, 1, 0, 0},
      {Q | D, FileState::kMissing, u"IQEA", false, "", 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Run(c);
    // The quarantine step reports on its own: done (A, Q) or failed (I, Q, E, status letter).
    const std::u16string quarantine = c.state == FileState::kFree ? u"%ACTION=AQ%" : u"%ACTION=IQEA";
    // ActionCode gives only the last field, which for the free file is AD from the deletion. The
    // earlier quarantine step is therefore looked up in the whole status.
    EXPECT_NE(Status(objects_.back()).find(quarantine), std::u16string::npos);
    session_->outcome_flags = 0;
    session_->counters[kCounterActedOn] = session_->counters[kCounterNotActedOn] = 0;
    win::ClearRecordedRestartRequests();
    std::filesystem::remove_all(Path("work"));
    // A stored copy leaves two files behind, and the next row expects none.
    std::filesystem::remove_all(Path("quarantine"));
    std::filesystem::remove(Path("ready"));
  }
}

// The names are tried in order: a.Vexe is taken, so a.V00exe is used and the older file keeps its
// bytes. For b.exe both b.Vexe and b.V00exe exist, which leads to b.V01exe.
TEST_F(ActionsTest, RenameTakesTheFirstFreeVName) {
  MakeFile("work/a.exe");
  MakeFile("work/a.Vexe", "older");
  ObjectRecord* object = Infected("work/a.exe", R);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_EQ(ActionCode(object), u"AR");
  EXPECT_EQ(ReadFileBytes(Path("work/a.V00exe")), kContent);
  EXPECT_EQ(ReadFileBytes(Path("work/a.Vexe")), "older");
  EXPECT_FALSE(Exists("work/a.exe"));
  // The new name goes into the status record.
  std::u16string quoted;
  // The status holds the name in quotes with each backslash doubled, so the expected text is built
  // the same way.
  for (WCHAR c : Win("work/a.V00exe")) {
    if (c == u'\\') quoted += u'\\';
    quoted += c;
  }
  EXPECT_NE(Status(object).find(u"%NEWNAME=\"" + quoted + u"\""), std::u16string::npos)
      << win::Utf8FromWide(Status(object));

  MakeFile("work/b.exe");
  MakeFile("work/b.Vexe");
  MakeFile("work/b.V00exe");
  WCHAR name[kActionNameChars];
  EXPECT_EQ(MakeRenameTarget(session_.get(), Win("work/b.exe").c_str(), name, kActionNameChars, u'V'), 1);
  EXPECT_EQ(std::u16string(name), Win("work/b.V01exe"));
  // A name without an extension has no place for the letter, so no target is made and the result
  // is 0.
  EXPECT_EQ(MakeRenameTarget(session_.get(), Win("work/noext").c_str(), name, kActionNameChars, u'V'), 0);
}

// Rename and delete are both allowed here, but together they don't say which one is meant. Neither
// is run: the file stays, no code is reported, and the object remains infected and counts as not
// acted on.
TEST_F(ActionsTest, TwoActionsAtOnceDoNothing) {
  MakeFile("work/a.exe");
  ObjectRecord* object = Infected("work/a.exe", R | D);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_EQ(ReadFileBytes(Path("work/a.exe")), kContent);
  EXPECT_EQ(FilesIn("work"), 1u);
  EXPECT_EQ(ActionCode(object), u"");
  EXPECT_EQ(session_->counters[kCounterActedOn], 0u);
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
  EXPECT_NE(object->state & kStateInfected, 0u);
}

TEST_F(ActionsTest, AnAnswerThatKeepsAskBesideAnActionIsACombinationAndDoesNothing) {
  MakeFile("work/a.exe");
  UiLog ui;
  ui.ask_answer = kActionAsk | D;
  UseUi(&ui);
  // Nothing was done, so the user is asked again, and answers "no action".
  session_->ui_callback = [](void* context, std::uint32_t command, ObjectRecord* o, std::uintptr_t a) {
    auto* log = static_cast<UiLog*>(context);
    const std::uint32_t answer = RecordingUi(context, command, o, a);
    if (command == kUiAskRoot) log->ask_answer = kActionNone;
    return answer;
  };
  ObjectRecord* object = Infected("work/a.exe", kActionAsk);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_EQ(ui.commands, (std::vector<std::uint32_t>{kUiAskRoot, kUiAskRoot}));
  EXPECT_EQ(ReadFileBytes(Path("work/a.exe")), kContent);
  EXPECT_EQ(session_->counters[kCounterActedOn], 0u);
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
  EXPECT_NE(object->state & kStateInfected, 0u);
}

TEST_F(ActionsTest, WhatIsNotAllowedOrNotKnownIsReportedAsSuch) {
  MakeFile("work/a.exe");
  ObjectRecord* object = Infected("work/a.exe", D);
  // Deletion is left out of the allowed actions, so the request ends in BD. With the uncleanable
  // action set to none below, nothing else touches the file in its place.
  object->allowed_actions = kActionNone | kActionRename;
  session_->settings.targets[kTargetFile].uncl_action = kActionNone;
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_NE(Status(object).find(u"%ACTION=BD"), std::u16string::npos) << win::Utf8FromWide(Status(object));
  EXPECT_TRUE(Exists("work/a.exe"));

  // The same file under a second record, this time with every action allowed; the unknown kind
  // alone is enough to refuse the deletion.
  ObjectRecord* unknown = Infected("work/a.exe", D);
  unknown->kind = kKindUnknown;
  ProcessObjectActions(kScannerModuleId, unknown);
  EXPECT_EQ(ActionCode(unknown), u"BD");
  EXPECT_TRUE(Exists("work/a.exe"));
}

// With kObjectMarkDeleted the action is only reported: the code says AD and the infected flag is
// cleared, but the file on disk keeps its bytes.
TEST_F(ActionsTest, MarkedObjectsAreNotTouched) {
  MakeFile("work/a.exe");
  ObjectRecord* deleted = Infected("work/a.exe", D);
  deleted->options |= kObjectMarkDeleted;
  ProcessObjectActions(kScannerModuleId, deleted);
  EXPECT_EQ(ActionCode(deleted), u"AD");
  EXPECT_EQ(ReadFileBytes(Path("work/a.exe")), kContent);
  EXPECT_EQ(deleted->state & kStateInfected, 0u);

  // Renaming asks the application for the name and only reports it.
  UiLog ui;
  ui.new_name = u"renamed by the user";
  UseUi(&ui);
  ObjectRecord* renamed = Infected("work/a.exe", R);
  renamed->options |= kObjectMarkDeleted;
  ProcessObjectActions(kScannerModuleId, renamed);
  EXPECT_EQ(ActionCode(renamed), u"AR");
  EXPECT_NE(Status(renamed).find(u"%NEWNAME=\"renamed by the user\""), std::u16string::npos);
  // One command only: the application is asked for the name but not for permission, and the answer
  // goes straight into NEWNAME.
  EXPECT_EQ(ui.commands, std::vector<std::uint32_t>{kUiNewName});
  EXPECT_EQ(ReadFileBytes(Path("work/a.exe")), kContent);
}

TEST_F(ActionsTest, AskedUserChoosesTheAction) {
  MakeFile("work/a.exe");
  UiLog ui;
  ui.ask_answer = D;
  UseUi(&ui);
  ObjectRecord* object = Infected("work/a.exe", kActionAsk);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_FALSE(Exists("work/a.exe"));
  EXPECT_EQ(ActionCode(object), u"AD");
  EXPECT_EQ(ui.commands, std::vector<std::uint32_t>{kUiAskRoot});
  EXPECT_NE(object->state & kStateAskUser, 0u);

  // Without a UI nothing is asked and nothing is done.
  session_->ui_callback = nullptr;
  MakeFile("work/b.exe");
  ObjectRecord* quiet = Infected("work/b.exe", kActionAsk | D);
  ProcessObjectActions(kScannerModuleId, quiet);
  EXPECT_TRUE(Exists("work/b.exe"));
}

// The user picks rename, which fails in the read-only folder, then answers "try again", and after
// the second failure accepts it. That gives one root question and two failure questions.
TEST_F(ActionsTest, AFailedActionIsAskedAboutAndCanBeTriedAgain) {
  MakeFile("ro/a.exe");
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(Path("ro/a.exe").c_str(), 0666), 0);
  UiLog ui;
  ui.ask_answer = R;
  ui.question_answer = 2;  // try again: once, then accept
  UseUi(&ui);
  ObjectRecord* object = Infected("ro/a.exe", kActionAsk);
  object->allowed_actions &= ~kActionNone;
  {
    // The block limits the loss of rights to the action itself. They must be back before the chmod
    // below, which restores the folder's mode.
    testing::ScopedNonAdmin user;
    ASSERT_TRUE(user.ok());
    session_->ui_callback = [](void* context, std::uint32_t command, ObjectRecord* o, std::uintptr_t a) {
      auto* log = static_cast<UiLog*>(context);
      const std::uint32_t answer = RecordingUi(context, command, o, a);
      // Changed only after the current answer was taken, so the first failure question returns 2
      // and the second returns 1, which ends the retries.
      if (command == kUiQuestion) log->question_answer = 1;
      return answer;
    };
    ProcessObjectActions(kScannerModuleId, object);
  }
  chmod(Path("ro").c_str(), 0755);
  const std::vector<std::uint32_t> expected = {kUiAskRoot, kUiQuestion, kUiQuestion};
  EXPECT_EQ(ui.commands, expected);
  EXPECT_NE(object->state & kStateNoMoreQuestions, 0u);
  // Each try: the TMP marker, the failure, the marker gone again.
  const std::u16string status = Status(object);
  EXPECT_EQ(status.find(u"%TMP"), std::u16string::npos) << win::Utf8FromWide(status);
  // The failure was shown with the question; the record keeps none of it.
  EXPECT_EQ(ActionCode(object), u"");
  EXPECT_EQ(ReadFileBytes(Path("ro/a.exe")), kContent);
  // Two tries were made, but the object is counted once.
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
}

// An engine method isn't run by the scanner: the application is called, and its reply says what
// happened. The first reply carries flags for report, done and count, which give the code A1,
// clear the infected flag and raise the acted-on counter.
TEST_F(ActionsTest, EngineMethodsRunThroughTheApplication) {
  MakeFile("work/a.exe");
  UiLog ui;
  ui.method_answer = 101 | kEngineMethodReport | kEngineMethodDone | kEngineMethodCountActed;
  UseUi(&ui);
  ObjectRecord* object = Infected("work/a.exe", kActionMethod1);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_EQ(ui.commands, std::vector<std::uint32_t>{kUiEngineMethod});
  EXPECT_EQ(ActionCode(object), u"A1");
  EXPECT_EQ(session_->counters[kCounterActedOn], 1u);
  EXPECT_EQ(object->state & kStateInfected, 0u);

  // A method result without the report flag leaves no report.
  ui.commands.clear();
  ui.method_answer = 0;
  ObjectRecord* silent = Infected("work/a.exe", kActionMethod1);
  // Without this the unsuccessful method could be followed by the uncleanable action, which would
  // leave a code of its own.
  session_->settings.targets[kTargetFile].uncl_action = kActionNone;
  ProcessObjectActions(kScannerModuleId, silent);
  EXPECT_EQ(ActionCode(silent), u"");
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
}

// A container can't be cleaned as a whole, so kActionClean is taken out of its allowed actions and
// the uncleanable action of the archive target, here D, is carried out instead.
TEST_F(ActionsTest, AContainerWithInfectedEntriesGetsItsUncleanableAction) {
  MakeFile("work/box.zip");
  session_->settings.targets[kTargetArch].uncl_action = D;
  ObjectRecord* box = Infected("work/box.zip", kActionClean);
  box->kind = kKindArchive;
  // A plain assignment: it replaces the state Infected set up, so the box itself is not marked
  // infected, only its contents.
  box->state = kStateContainsInfected | 0x2000;
  ProcessObjectActions(kScannerModuleId, box);
  EXPECT_FALSE(Exists("work/box.zip"));
  EXPECT_EQ(ActionCode(box), u"AD");
  EXPECT_EQ(box->allowed_actions & kActionClean, 0u);
}

// The v goes before the last extension, so x.tar.gz becomes x.tar.vgz. A name with no extension or
// an empty one gets .vir, and a dot in a folder name doesn't count: dir.d\file becomes
// dir.d\file.vir.
TEST_F(ActionsTest, EntriesOfArchivesAreChangedThroughTheArchiveModule) {
  struct NameCase {
    std::u16string display, renamed;
  };
  const NameCase names[] = {
      {u"x.zip", u"x.vzip"}, {u"readme", u"readme.vir"}, {u"a.", u"a.vir"},
      {u"dir.d\\file", u"dir.d\\file.vir"}, {u"dir/x.tar.gz", u"dir/x.tar.vgz"},
  };
  for (const auto& c : names) {
    WCHAR name[kEntryNameChars];
    MakeArchiveEntryName(c.display.c_str(), name, kEntryNameChars);
    EXPECT_EQ(std::u16string(name), c.renamed);
  }
  // Too long for the buffer: 288 of the 400 letters are kept, and of the suffix only the dot still
  // fits. The result is cut off but terminated.
  std::u16string long_name(400, u'n');
  WCHAR name[kEntryNameChars];
  MakeArchiveEntryName(long_name.c_str(), name, kEntryNameChars);
  EXPECT_EQ(std::u16string(name), std::u16string(288, u'n') + u".");

  // Without an archive module the entry and its container stay as they were.
  MakeFile("work/outer.zip");
  MakeFile("work/entry.tmp");
  ObjectRecord* container = Infected("work/outer.zip", kActionNone);
  container->kind = kKindArchive;
  container->archive_handle = 7;
  container->state = kStateContainsInfected;
  for (std::uint32_t action : {R, D}) {
    ObjectRecord* entry = Infected("work/entry.tmp", action);
    // The parent link, a guest address and not a host pointer, is what makes the record an entry
    // of the container. Its actions then go through the archive and not to the extracted file.
    entry->parent = GuestAddressOf(container);
    session_->settings.targets[kTargetFile].uncl_action = kActionNone;
    ProcessObjectActions(kScannerModuleId, entry);
    // The G marks a change inside the archive that could not be made. The entry stays infected and
    // the container's state must be exactly what it was.
    EXPECT_EQ(ActionCode(entry), action == R ? u"GR" : u"GD");
    EXPECT_NE(entry->state & kStateInfected, 0u);
    EXPECT_EQ(container->state, kStateContainsInfected);
    EXPECT_TRUE(Exists("work/entry.tmp"));
  }
}

// The rule for files on disk holds for archive entries as well: no quarantine copy, no deletion.
TEST_F(ActionsTest, AnEntryWhoseQuarantineCopyFailedIsNotDeletedAndSaysWhy) {
  MakeFile("work/outer.zip");
  ObjectRecord* container = Infected("work/outer.zip", kActionNone);
  container->kind = kKindArchive;
  container->archive_handle = 7;
  container->state = kStateContainsInfected;
  // The entry's extracted file is gone: no copy can be made of it.
  ObjectRecord* entry = Infected("work/gone.tmp", Q | D);
  entry->parent = GuestAddressOf(container);
  session_->settings.targets[kTargetFile].uncl_action = kActionNone;
  ProcessObjectActions(kScannerModuleId, entry);
  EXPECT_EQ(ActionCode(entry), u"IQEA") << win::Utf8FromWide(Status(entry));
  // No code with G at all means that the change to the archive was not even tried; a plain delete
  // of an entry would have left GD.
  EXPECT_EQ(Status(entry).find(u"%ACTION=G"), std::u16string::npos) << win::Utf8FromWide(Status(entry));
  EXPECT_NE(entry->state & kStateInfected, 0u);
  EXPECT_EQ(container->state, kStateContainsInfected);
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
}

// Cleaning with our engine: on a temporary copy that replaces the file only
// when the engine succeeded.
class CleaningTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    const std::string folder = Path("engine");
    std::filesystem::create_directories(folder);
    // The engine file is copied into the test's own root, and the session is opened on that
    // folder, given with a trailing backslash.
    ASSERT_TRUE(WriteFileBytes(folder + "/orvex.000",
                               ReadFileBytes(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex.000")));
    ASSERT_EQ(OpenEngineSession(session_.get(), (win::LinuxToWindowsPath(folder) + u"\\").c_str(), 0), 0);
    // Opening cleared the session: settings, token and report callback.
    DefaultScanSettings(&session_->settings, nullptr, 0, 0);
    // The defaults have just been written straight into the record, so they are applied to the
    // session before any object is scanned.
    ApplySessionSettings(session_.get());
    session_->result_text_mode = 2;
    session_->acting = 1;
    anchor_->session = SessionToken(session_.get());
    AttachResultList(anchor_, list_.get());
  }
  // A root file as the scan drivers give it to the pipeline.
  ObjectRecord* Root(const std::string& relative) {
    ObjectRecord* object = NewObjectRecord();
    object->session = SessionToken(session_.get());
    object->result_index = -1;
    object->display_name = NewGuestText(Win(relative).c_str());
    // Both fields refer to the same guest text, so a change made through one would show in the
    // other.
    object->path = object->display_name;
    object->kind = kKindUnknown;
    object->allowed_actions = kAllActions;
    object->options = 0x400 | kObjectSkipFilter | kObjectNoSample;
    objects_.push_back(object);
    return object;
  }
};

// The file is "good part", the marker and "virus tail"; after cleaning only "good part" is left.
// The uncleanable action is D, so a cleaning that failed would show as a missing file.
TEST_F(CleaningTest, ACleanedCopyReplacesTheFile) {
  session_->settings.targets[kTargetFile].action = kActionClean;
  session_->settings.targets[kTargetFile].uncl_action = D;
  MakeFile("work/c.exe", std::string("good part") + ORVEX_MARK_CLEANABLE + "virus tail");
  ObjectRecord* object = Root("work/c.exe");
  ScanObject(object, kScannerModuleId);
  EXPECT_NE(object->state & 0x2000, 0u);  // detected, and no longer counted as infected
  EXPECT_EQ(ReadFileBytes(Path("work/c.exe")), "good part");
  EXPECT_EQ(ActionCode(object), u"AC") << win::Utf8FromWide(Status(object));
  EXPECT_EQ(object->state & kStateInfected, 0u);
  EXPECT_EQ(session_->counters[kCounterActedOn], 1u);
  // Cleaning works on a temporary copy, so afterwards the record must point to the original file
  // again, with no saved path and nothing left in the temp folder.
  EXPECT_EQ(GuestText(object->path), std::u16string(Win("work/c.exe")));
  EXPECT_EQ(object->saved_path, 0u);
  EXPECT_EQ(FilesIn("temp"), 0u);
}

TEST_F(CleaningTest, ACleanedCopyThatWaitsForTheRestartIsNotCountedAsDone) {
  if (geteuid() != 0) GTEST_SKIP() << "scheduling for the restart needs administrator rights";
  session_->settings.targets[kTargetFile].action = kActionClean;
  session_->settings.targets[kTargetFile].uncl_action = kActionNone;
  const std::string bytes = std::string("good part") + ORVEX_MARK_CLEANABLE + "virus tail";
  MakeFile("work/c.exe", bytes);
  // Another open that lets it be read but not written.
  win::HANDLE hold = win::CreateFileW(Win("work/c.exe").c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                      win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(hold, win::INVALID_HANDLE_VALUE);
  ObjectRecord* object = Root("work/c.exe");
  ScanObject(object, kScannerModuleId);
  win::CloseHandle(hold);
  EXPECT_EQ(ActionCode(object), u"ACX") << win::Utf8FromWide(Status(object));
  EXPECT_EQ(win::PendingFileOperations().size(), 1u);
  // Until the restart the file is as it was, and still infected.
  EXPECT_EQ(ReadFileBytes(Path("work/c.exe")), bytes);
  // The trailing X in ACX keeps this apart from a finished cleaning: the bytes on disk are still
  // the infected ones, so the flag stays and the object counts as not acted on.
  EXPECT_NE(object->state & kStateInfected, 0u);
  EXPECT_EQ(session_->counters[kCounterActedOn], 0u);
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);
}

// The failure is reported as EC, and then the uncleanable action decides. With none the file keeps
// its bytes, and the temporary copy is removed all the same.
TEST_F(CleaningTest, AFailedCleaningLeavesTheFileAndTakesTheUncleanableAction) {
  session_->settings.targets[kTargetFile].action = kActionClean;
  session_->settings.targets[kTargetFile].uncl_action = kActionNone;
  const std::string bytes = std::string("head") + ORVEX_MARK_CLEAN_FAILS + "tail";
  MakeFile("work/f.exe", bytes);
  ObjectRecord* object = Root("work/f.exe");
  ScanObject(object, kScannerModuleId);
  EXPECT_EQ(ReadFileBytes(Path("work/f.exe")), bytes);
  EXPECT_NE(Status(object).find(u"%ACTION=EC"), std::u16string::npos) << win::Utf8FromWide(Status(object));
  EXPECT_NE(object->state & kStateInfected, 0u);
  EXPECT_EQ(FilesIn("temp"), 0u);
  EXPECT_EQ(session_->counters[kCounterNotActedOn], 1u);

  // Without the engine's cleaning advice cleaning is not tried (code 4), and
  // the uncleanable action follows.
  session_->settings.targets[kTargetFile].uncl_action = R;
  MakeFile("work/e.com", ORVEX_SAMPLE_EICAR);
  ObjectRecord* eicar = Root("work/e.com");
  ScanObject(eicar, kScannerModuleId);
  // EC is searched for in the whole status because the rename that follows writes AR after it, and
  // ActionCode would give only that.
  EXPECT_NE(Status(eicar).find(u"%ACTION=EC"), std::u16string::npos) << win::Utf8FromWide(Status(eicar));
  EXPECT_EQ(ActionCode(eicar), u"AR");
  EXPECT_EQ(ReadFileBytes(Path("work/e.Vcom")), ORVEX_SAMPLE_EICAR);
}

TEST_F(ActionsTest, AScrambledCopyOntoALockedFileIsPutInPlaceAsPlainBytesAtTheRestart) {
  const std::string cleaned = "cleaned bytes";
  MakeFile("work/c.exe", kContent);
  MakeFile("work/cleaned.bin", cleaned);
  WCHAR copy[kActionNameChars];
  ASSERT_EQ(MakeTempCopy(session_.get(), Win("work/cleaned.bin").c_str(), copy), 1);
  // The returned name starts with three characters that are not part of the path, so they are
  // skipped before converting it.
  const std::string copy_file = win::WindowsToLinuxPath(copy + 3);
  const std::string on_disk = ReadFileBytes(copy_file);
  EXPECT_EQ(on_disk.size(), cleaned.size());
  EXPECT_NE(on_disk, cleaned);  // scrambled

  FileHolder holder(Win("work/c.exe"), Path("ready"));
  ASSERT_TRUE(holder.held());
  const std::u16string original = Win("work/c.exe");
  // RenameObjectFile takes the target as a writable buffer with its capacity, so the constant
  // string is copied out and terminated by hand.
  WCHAR target[kActionNameChars];
  original.copy(target, original.size());
  target[original.size()] = 0;
  EXPECT_EQ(RenameObjectFile(session_.get(), copy, target, kActionNameChars, kFileAtRestartFallback),
            kFileDoneAtRestart);
  const auto pending = win::PendingFileOperations();
  ASSERT_EQ(pending.size(), 1u);
  // The move at the restart copies no bytes through the scanner, so nothing would unscramble them
  // then. The pending source therefore has to be a plain file already, and the scrambled copy is
  // gone by this point.
  EXPECT_EQ(ReadFileBytes(win::WindowsToLinuxPath(pending[0].source)), cleaned);
  EXPECT_EQ(pending[0].target, original);
  EXPECT_EQ(ReadFileBytes(Path("work/c.exe")), kContent);
  EXPECT_FALSE(std::filesystem::exists(copy_file));
}

// The source has 300 * 1024 + 3 = 307203 bytes and the old target 409600. The longer target shows
// that overwriting also cuts off the old tail.
TEST_F(ActionsTest, CopiesThroughTheHostLayer) {
  MakeFile("work/src.bin", std::string(300 * 1024, 'z') + "end");
  MakeFile("work/old.bin", std::string(400 * 1024, 'o'));
  const std::u16string src = Win("work/src.bin");
  // Without kCopyOverwrite an existing target makes the copy fail, and the target keeps its full
  // size.
  EXPECT_EQ(CopyFileThroughHost(session_.get(), src.c_str(), Win("work/old.bin").c_str(), 0), kFileFailed);
  EXPECT_EQ(ReadFileBytes(Path("work/old.bin")).size(), 400u * 1024);
  EXPECT_EQ(CopyFileThroughHost(session_.get(), src.c_str(), Win("work/old.bin").c_str(), kCopyOverwrite), kFileDone);
  EXPECT_EQ(ReadFileBytes(Path("work/old.bin")), ReadFileBytes(Path("work/src.bin")));
  // A failed copy leaves no file of its own making.
  EXPECT_EQ(CopyFileThroughHost(session_.get(), Win("work/none.bin").c_str(), Win("work/new.bin").c_str(), 0),
            kFileFailed);
  EXPECT_FALSE(Exists("work/new.bin"));
  EXPECT_EQ(ObjectExists(session_.get(), src.c_str()), 1);
  // The check also works without a session.
  EXPECT_EQ(ObjectExists(nullptr, Win("work/none.bin").c_str()), 0);
  EXPECT_EQ(TruncateFile(session_.get(), src.c_str()), 1);
  EXPECT_EQ(ReadFileBytes(Path("work/src.bin")), "");
  EXPECT_EQ(DeleteFilePlain(src.c_str()), 1);
  EXPECT_FALSE(Exists("work/src.bin"));
}

TEST_F(ActionsTest, DeletingRemovesTheAutostartReferencesAndTakesNativePaths) {
  MakeFile("work/run.exe");
  const std::u16string path = Win("work/run.exe");
  win::HKEY key = 0;
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", &key,
                            win::KEY_ALL_ACCESS),
            0);
  // The value is a whole command line, a quoted path with an argument, so the reference has to be
  // found inside the text and not by comparing the value with the path.
  const std::u16string command = u"\"" + path + u"\" /quiet";
  win::RegSetValueExW(key, u"starter", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(command.c_str()),
                      static_cast<win::DWORD>((command.size() + 1) * sizeof(WCHAR)));
  ObjectRecord* object = Infected("work/run.exe", D);
  ProcessObjectActions(kScannerModuleId, object);
  EXPECT_FALSE(Exists("work/run.exe"));
  EXPECT_NE(win::RegQueryValueExW(key, u"starter", nullptr, nullptr, nullptr, nullptr), 0);
  win::RegCloseKey(key);

  MakeFile("work/native.exe");
  ASSERT_TRUE(win::SetFileAttributesW(Win("work/native.exe").c_str(), win::FILE_ATTRIBUTE_READONLY));
  const std::u16string native = u"?K?\\??\\" + Win("work/native.exe");
  EXPECT_EQ(ObjectExists(session_.get(), native.c_str()), 1);
  EXPECT_EQ(DeleteObjectFile(session_.get(), native.c_str(), kFileAtRestartFallback), kFileDone);
  EXPECT_FALSE(Exists("work/native.exe"));
  EXPECT_EQ(DeleteObjectFile(session_.get(), native.c_str(), 0), kFileDone);  // gone counts as deleted
}

TEST_F(ActionsTest, WithoutACurrentAttachmentNothingIsDeletedOrRenamed) {
  // The buffer starts with "x", so the check of name[0] below proves that a failed rename clears
  // the name and doesn't leave the old text.
  WCHAR name[kActionNameChars] = u"x";
  EXPECT_EQ(DeleteObjectFile(session_.get(), u":.MME", 0), kFileFailed);
  EXPECT_EQ(RenameObjectFile(session_.get(), u":.MME", name, kActionNameChars, kRenameMakeVName), kFileFailed);
  EXPECT_EQ(name[0], 0);
}

TEST_F(ActionsTest, AnAskedDeleteThatWaitsForTheRestartSaysSo) {
  MakeFile("work/busy.exe");
  UiLog ui;
  ui.ask_answer = D;
  UseUi(&ui);
  ObjectRecord* object = Infected("work/busy.exe", kActionAsk);
  // Locked only after the object was reported, so the lock affects nothing but the deletion.
  FileHolder holder(Win("work/busy.exe"), Path("ready"));
  ASSERT_TRUE(holder.held());
  ProcessObjectActions(kScannerModuleId, object);
  // The user is told about the restart after choosing, and gets no failure question: a scheduled
  // deletion counts as accepted, not as failed.
  const std::vector<std::uint32_t> expected = {kUiAskRoot, kUiRestartNeeded};
  EXPECT_EQ(ui.commands, expected);
  EXPECT_EQ(ActionCode(object), u"ADX");
  EXPECT_EQ(session_->outcome_flags, kOutcomeRestartCompletes);
  ASSERT_EQ(win::PendingFileOperations().size(), 1u);
  // An empty target in a pending operation means that the file is deleted, not moved.
  EXPECT_TRUE(win::PendingFileOperations()[0].target.empty());
}

}  // namespace
}  // namespace orvex
