/*
 * Starts child processes through CreateProcessW and checks what comes back: exit codes, output
 * files, events and error codes. Most children are this same test program, run again with a switch
 * that picks one of the ORVEX_TEST_CHILD bodies. The fixture keeps the running child in info_:
 * Start fills it, and Finish waits, reads the exit code and closes the handles, so a test finishes
 * one child before starting the next. Some tests use StartChild and WaitChild instead, to look at
 * a process that CreateProcessW did not start.
 */
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/errors.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_handle.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::Handle;

// Milliseconds, so 30 seconds: the limit for waits that should succeed, which turns a hang into a
// failed check.
constexpr DWORD kLong = 30000;

std::u16string Wide(const std::string& text) { return WideFromUtf8(text); }

std::string SelfLinux() {
  char path[PATH_MAX];
  // readlink adds no closing NUL, so the string is built from the returned length. A failure gives
  // an empty string.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, n) : std::string();
}

// The Windows command line that runs child `name` of this test program.
std::u16string ChildLine(const std::string& name, const std::u16string& rest = u"",
                         const std::u16string& program_suffix = u"") {
  // The suffix goes inside the quotes, as part of the program's path. The rest is appended as it
  // stands, so the caller must quote words with spaces: exit_with and 7 give "path" --orvex-child
  // exit_with 7.
  return u"\"" + LinuxToWindowsPath(SelfLinux()) + program_suffix + u"\" --orvex-child " + Wide(name) +
         (rest.empty() ? u"" : u" " + rest);
}

class Processes : public orvex::testing::RootedTest {
 protected:
  // Starts the line; false when CreateProcessW failed.
  bool Start(std::u16string line, DWORD flags = 0, LPCWSTR folder = nullptr, void* environment = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // wShowWindow counts only when this flag is set.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    // CreateProcessW wants a command line buffer it may write to, which is why the line is taken
    // by value and passed with data().
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, environment, folder,
                          &startup, &info_) != FALSE;
  }
  // Uses EXPECT rather than ASSERT because it returns a value, so the handles are closed even
  // after a failed wait. If the code can't be read, 0xDEAD remains and matches none of the codes
  // the tests expect.
  DWORD Finish() {
    EXPECT_EQ(WaitForSingleObject(info_.hProcess, kLong), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(info_.hProcess, &code));
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
    info_ = {};
    return code;
  }
  PROCESS_INFORMATION info_{};
};

// ---- Children -------------------------------------------------------------

ORVEX_TEST_CHILD(exit_with) { return std::atoi(args.at(0).c_str()); }

// Base 0 accepts decimal and 0x forms. ExitProcess is called instead of returning, so that codes
// above 255 can be tested.
ORVEX_TEST_CHILD(exit_process) { ExitProcess(static_cast<UINT>(std::strtoul(args.at(0).c_str(), nullptr, 0))); }

// Writes its arguments, its working folder and $ORVEX_PROBE to file args[0].
ORVEX_TEST_CHILD(describe) {
  std::ofstream out(args.at(0));
  // Starts at 1 because args[0] is the output file. A probe that is not set is written as
  // "(none)", which tells it from an empty one.
  for (std::size_t i = 1; i < args.size(); ++i) out << "arg:" << args[i] << "\n";
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder)) out << "cwd:" << folder << "\n";
  const char* probe = std::getenv("ORVEX_PROBE");
  out << "env:" << (probe ? probe : "(none)") << "\n";
  return 0;
}

// Sets the named event args[0] and ends with 5.
ORVEX_TEST_CHILD(signal_event) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(0)).c_str());
  // 10 marks a failure to open or set the event, distinct from the 5 that means success.
  if (!event || !SetEvent(event)) return 10;
  return 5;
}

// Waits for ever on an event nobody sets.
ORVEX_TEST_CHILD(wait_for_ever) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  WaitForSingleObject(event, INFINITE);
  return 0;
}

// Becomes user and group args[2] (staying visible in /proc as that user)
// once event args[0] is set, sets event args[1], then waits for ever.
ORVEX_TEST_CHILD(change_user_on_event) {
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, Wide(args.at(0)).c_str());
  HANDLE done = OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(args.at(1)).c_str());
  if (!go || !done || WaitForSingleObject(go, kLong) != WAIT_OBJECT_0) return 10;
  const auto id = static_cast<uid_t>(std::atoi(args.at(2).c_str()));
  // A process that changes its user is no longer dumpable (root then owns
  // its /proc folder) unless it says so again.
  const bool dumpable = args.size() < 4 || args[3] != "undumpable";
  // The group is changed first: once the user is no longer root, the process may not change its
  // group.
  if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) return 11;
  if (dumpable && prctl(PR_SET_DUMPABLE, 1) != 0) return 11;
  // Set only after the user and the dumpable flag are final, so the parent never looks at a
  // half-changed process.
  SetEvent(done);
  for (;;) pause();
}

ORVEX_TEST_CHILD(raise_sigterm) {
  // The default action of SIGTERM ends the process, so an exit code of 0 would mean that the
  // signal did not.
  kill(getpid(), SIGTERM);
  return 0;
}

// ---- Command lines -----------------------------------------------------------

TEST(CommandLine, SplitsAsWindowsDoes) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  // Backslashes are special only before a quote: a\\b keeps both, \\" gives one backslash and a
  // working quote, and \" gives a plain quote. Inside quotes, "" stands for one quote, and an
  // empty pair is still a word. The program name has its own rule: in "C:\a\"b the backslash does
  // not protect the quote, so the name ends there and b starts the next word.
  const Case cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\x.exe\" \"one two\"", {u"C:\\Program Files\\x.exe", u"one two"}},
      {u"prog a\\\\b \\\\\"c d\\\\\"", {u"prog", u"a\\\\b", u"\\c d\\"}},
      {u"prog \\\"quoted\\\"", {u"prog", u"\"quoted\""}},
      {u"prog \"a \"\"b\"\" c\"", {u"prog", u"a \"b\" c"}},
      {u"prog \"\" x", {u"prog", u"", u"x"}},
      {u"C:\\dir\\prog.exe\t  tab", {u"C:\\dir\\prog.exe", u"tab"}},
      {u"\"C:\\a\\\"b", {u"C:\\a\\", u"b"}},
      {u"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << Utf8FromWide(c.line);
}

TEST(CommandLine, ArgvBlockIsOneAllocation) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(u"prog \"x y\" z", &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::u16string(argv[1]), u"x y");
  // The array ends with a null pointer after the last word. The pointers and their strings share
  // one block, so a single LocalFree releases everything.
  EXPECT_EQ(argv[3], nullptr);
  LocalFree(argv);
}

// ---- Starting, waiting, exit codes -------------------------------------------------

TEST_F(Processes, TheExitCodeComesBack) {
  // These codes lie within 0 to 255, the range a plain Linux exit status can carry.
  for (int code : {0, 1, 42, 255}) {
    ASSERT_TRUE(Start(ChildLine("exit_with", Wide(std::to_string(code)))));
    EXPECT_NE(info_.dwProcessId, 0u);
    EXPECT_EQ(GetProcessId(info_.hProcess), info_.dwProcessId);
    EXPECT_EQ(Finish(), static_cast<DWORD>(code));
  }
}

TEST_F(Processes, ABareProgramNameIsLookedForOnThePath) {
  // The quotes make exit 4 a single argument, as sh -c needs.
  ASSERT_TRUE(Start(u"sh -c \"exit 4\""));
  EXPECT_EQ(Finish(), 4u);
  EXPECT_TRUE(IsProcessAlive(GetCurrentProcessId()));
}

TEST_F(Processes, ExitProcessHandsOverTheWholeCode) {
  // 3010 and 0x20000 do not fit in the 8 bits of a Linux exit status, so they must reach the
  // parent some other way. The low byte of 0x20000 is 0, so cutting it down would look like
  // success.
  for (DWORD code : {3010u, 0x20000u, 7u}) {
    ASSERT_TRUE(Start(ChildLine("exit_process", Wide(std::to_string(code)))));
    EXPECT_EQ(Finish(), code);
  }
  // Started some other way, only the low byte comes through.
  pid_t child = orvex::testing::StartChild("exit_process", {"3010"});
  EXPECT_EQ(orvex::testing::WaitChild(child), 3010 & 0xFF);
}

TEST_F(Processes, AProgramNamedWithExeRunsTheLinuxFile) {
  ASSERT_TRUE(Start(ChildLine("exit_with", u"7", u".exe")));
  EXPECT_EQ(Finish(), 7u);
}

TEST_F(Processes, TheChildGetsArgumentsFolderAndEnvironment) {
  setenv("ORVEX_PROBE", "inherited", 1);
  std::string out = Path("described.txt");
  std::u16string folder = LinuxToWindowsPath(root());
  // The last argument reads a\\\"b on the command line: two backslashes become one and the third
  // protects the quote, so the child sees a\"b.
  ASSERT_TRUE(Start(ChildLine("describe", u"\"" + Wide(out) + u"\" \"two words\" a\\\\\\\"b"),
                    0, folder.c_str()));
  EXPECT_EQ(Finish(), 0u);
  EXPECT_EQ(orvex::testing::ReadFileBytes(out),
            "arg:two words\narg:a\\\"b\ncwd:" + root() + "\nenv:inherited\n");

  // A block of its own replaces the environment.
  std::u16string block = u"ORVEX_PROBE=given";
  block += u'\0';
  block += u"ORVEX_ROOT=" + Wide(root());
  block += u'\0';
  block += u'\0';
  ASSERT_TRUE(Start(ChildLine("describe", u"\"" + Wide(out) + u"\""),
                    CREATE_UNICODE_ENVIRONMENT, folder.c_str(), block.data()));
  EXPECT_EQ(Finish(), 0u);
  // The same file is written again from the start, and with only the file name passed there are no
  // arg lines.
  EXPECT_EQ(orvex::testing::ReadFileBytes(out), "cwd:" + root() + "\nenv:given\n");
  unsetenv("ORVEX_PROBE");
}

TEST_F(Processes, StartFailures) {
  const std::string text_file = Path("notes.txt");
  ASSERT_TRUE(orvex::testing::WriteFileBytes(text_file, "text"));
  struct Case {
    const char* what;
    std::u16string line;
    std::u16string folder;
    DWORD error;
  };
  const Case cases[] = {
      {"no such program", u"\"C:\\no\\such\\program.exe\" x", u"", ERROR_FILE_NOT_FOUND},
      {"no such folder", ChildLine("exit_with", u"0"), u"C:\\no\\such\\folder", ERROR_DIRECTORY},
      {"a file that is not a program", u"\"" + LinuxToWindowsPath(text_file) + u"\"", u"",
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // Clears the last error so that one left by the previous case can't pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(Start(c.line, 0, c.folder.empty() ? nullptr : c.folder.c_str())) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST_F(Processes, ASuspendedStartWaitsForResumeThread) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, u"Global\\Resumed"));
  ASSERT_TRUE(Start(ChildLine("signal_event", u"Global\\Resumed"), CREATE_SUSPENDED));
  EXPECT_EQ(GetThreadId(info_.hThread), info_.dwThreadId);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info_.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The child sets this event as soon as it runs, so 300 ms of silence shows that it has not
  // started.
  EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
  // ResumeThread returns the suspend count from before the call: 1 while suspended, then 0 once
  // the thread is running.
  EXPECT_EQ(ResumeThread(info_.hThread), 1u);
  EXPECT_EQ(ResumeThread(info_.hThread), 0u);
  EXPECT_EQ(WaitForSingleObject(event, kLong), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info_.hThread, kLong), WAIT_OBJECT_0);
  // The main thread reports the same code as its process, 5.
  ASSERT_TRUE(GetExitCodeThread(info_.hThread, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(Finish(), 5u);
}

TEST_F(Processes, TerminateProcessSetsTheExitCode) {
  ASSERT_TRUE(Start(ChildLine("wait_for_ever")));
  EXPECT_EQ(WaitForSingleObject(info_.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(IsProcessAlive(info_.dwProcessId));
  // The code is the one given here, 77, not one made from a signal number as in the next test.
  EXPECT_TRUE(TerminateProcess(info_.hProcess, 77));
  EXPECT_EQ(Finish(), 77u);
}

TEST_F(Processes, ASignalEndsWithItsCode) {
  ASSERT_TRUE(Start(ChildLine("raise_sigterm")));
  // A process ended by a signal reports 128 plus its number, so SIGTERM, 15, gives 143.
  EXPECT_EQ(Finish(), 128u + SIGTERM);
}

TEST_F(Processes, OpenProcessByIdWaitsForAnyProcess) {
  pid_t child = orvex::testing::StartChild("exit_with", {"3"});
  ASSERT_GT(child, 0);
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(child)));
  ASSERT_NE(process.value, 0u);
  EXPECT_EQ(WaitForSingleObject(process, kLong), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 3u);  // looked at, not reaped: the starter still waits for it
  EXPECT_EQ(orvex::testing::WaitChild(child), 3);
  EXPECT_FALSE(IsProcessAlive(static_cast<DWORD>(child)));

  // This id is above any that Linux hands out, so no process can have it.
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0x7FFFFFF0u), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

TEST_F(Processes, AProcessAskedAboutIsSeenToChangeItsUserAndToEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a child's user";
  for (const char* dumpable : {"dumpable", "undumpable"}) {
    SCOPED_TRACE(dumpable);
    // The pid and the round's word keep the event names apart between test runs and between the
    // two rounds.
    const std::string tag = std::to_string(getpid()) + dumpable;
    Handle go(CreateEventW(nullptr, TRUE, FALSE, Wide("UserGo" + tag).c_str()));
    Handle done(CreateEventW(nullptr, TRUE, FALSE, Wide("UserDone" + tag).c_str()));
    pid_t child =
        orvex::testing::StartChild("change_user_on_event", {"UserGo" + tag, "UserDone" + tag, "65534", dumpable});
    ASSERT_GT(child, 0);
    const auto id = static_cast<DWORD>(child);
    // Asked about while it runs as root, and again after it changed.
    EXPECT_TRUE(IsProcessAlive(id));
    EXPECT_TRUE(ProcessRunsAsUser(id, 0));
    EXPECT_FALSE(ProcessRunsAsUser(id, 65534));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(ProcessRunsAsUser(id, 65534));
    EXPECT_FALSE(ProcessRunsAsUser(id, 0));
    uid_t user = 0;
    EXPECT_TRUE(ProcessUser(id, &user));
    EXPECT_EQ(user, 65534u);
    // Ended but not yet reaped: a zombie runs no more.
    kill(child, SIGKILL);
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so the next checks see a process that still has
    // its id but no longer runs. WaitChild then reaps it, and the last check sees the id gone.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(IsProcessAlive(id));
    EXPECT_FALSE(ProcessRunsAsUser(id, 65534));
    EXPECT_FALSE(ProcessUser(id, &user));
    orvex::testing::WaitChild(child);
    EXPECT_FALSE(IsProcessAlive(id));
  }
  EXPECT_TRUE(ProcessRunsAsUser(GetCurrentProcessId(), geteuid()));
  EXPECT_FALSE(ProcessRunsAsUser(0, 0));
}

TEST_F(Processes, AWaitForAnyCoversEventsMutexesAndProcesses) {
  // This event resets itself when a wait takes it, which the last wait below relies on. The held
  // and done events stay set.
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle mutex(CreateMutexW(nullptr, FALSE, u"Global\\AnyMutex"));
  ASSERT_NE(mutex.value, 0u);
  // Another thread holds the mutex for the whole test.
  Handle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A mutex belongs to a thread and its owner can take it again at once, so another thread has to
  // hold it to make it unavailable here.
  std::thread holder([&] {
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    SetEvent(held);
    WaitForSingleObject(done, kLong);
    ReleaseMutex(mutex);
  });
  ASSERT_EQ(WaitForSingleObject(held, kLong), WAIT_OBJECT_0);
  ASSERT_TRUE(Start(ChildLine("exit_with", u"9")));
  HANDLE any[] = {event, mutex, info_.hProcess};
  // The event is not set and the mutex is held, so only the process, at index 2, can end this
  // wait.
  EXPECT_EQ(WaitForMultipleObjects(3, any, FALSE, kLong), WAIT_OBJECT_0 + 2);
  SetEvent(event);
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, kLong), WAIT_OBJECT_0);
  SetEvent(done);
  holder.join();
  // The previous wait used up the event and the joined thread has released the mutex, so index 1
  // is the one ready. The wait also takes the mutex, which is why the release after it succeeds.
  EXPECT_EQ(WaitForMultipleObjects(2, any, FALSE, kLong), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(Finish(), 9u);
}

TEST_F(Processes, DuplicateHandleNamesTheSameObject) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE copy = 0;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(SetEvent(copy));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(copy));

  // Created already owned by this thread. The release through the copy gives up that ownership, so
  // a second release through the original handle must fail: both handles share one state.
  Handle mutex(CreateMutexW(nullptr, TRUE, u"Global\\Dup"));
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mutex, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(ReleaseMutex(copy));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_TRUE(CloseHandle(copy));
}

}  // namespace
