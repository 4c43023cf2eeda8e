/*
 * Windows process calls carried out with Linux means: fork and execve start a child, a pidfd
 * watches it, and /proc answers questions about other processes. CreateProcessW resolves the
 * program, forks, and wraps the child in one ProcessState that its process and thread handles
 * share and that OpenProcess finds again by id. An exit code comes back as the kernel's low byte,
 * and in full through a pipe that ExitProcess writes in the child. Questions about arbitrary ids
 * use a separate cache of held pidfds under its own lock, with plain /proc reads as the fallback
 * where a process cannot be held.
 */
#include "platform/processes.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/system.h"
#include "platform/text.h"

extern char** environ;

namespace win {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
// For headers that lack the name. A kernel that refuses the flag is handled too, by the fallback
// loop in CreateProcessW.
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif
// With this id type waitid waits for exactly the process the pidfd refers to, even if its number
// has since passed to another.
constexpr idtype_t kPidfdIdType = static_cast<idtype_t>(3);  // P_PIDFD

// Gives -1 with errno set on failure. The kernel makes a pidfd close-on-exec by itself.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The Windows exit code of a child the kernel reports ended.
DWORD ExitCodeFromSiginfo(const siginfo_t& info) {
  // ExitProcess(0x12345) shows here as 0x45; PollLocked restores the rest from the exit pipe.
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status) & 0xFF;
  // Deaths by a fault signal become the matching Windows exception codes. Other signals follow the
  // shell's habit of 128 plus the number, so SIGKILL (9) gives 137, unless Terminate stored a code
  // of its own.
  switch (info.si_status) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005u;
    case SIGILL: return 0xC000001Du;
    case SIGFPE: return 0xC0000094u;
    case SIGABRT: return 3;
    default: return 128 + static_cast<DWORD>(info.si_status);
  }
}

// Linux passes on only the low byte of an exit code; a child started by
// CreateProcessW finds "<fd>:<parent pid>" here and ExitProcess writes the
// whole code to that pipe. Taken at start-up and hidden from grandchildren.
constexpr const char* kExitChannelVariable = "ORVEX_EXIT_CHANNEL";

// Returns the pipe's write end, or -1 when there is none. "7:1200" is taken only if our parent is
// process 1200 and descriptor 7 is a pipe; a variable passed on through some other program would
// otherwise name an unrelated descriptor.
int TakeExitChannel() {
  const char* value = std::getenv(kExitChannelVariable);
  if (!value) return -1;
  int fd = -1;
  long parent = 0;
  bool ours = std::sscanf(value, "%d:%ld", &fd, &parent) == 2 && parent == getppid();
  unsetenv(kExitChannelVariable);
  struct stat st;
  if (!ours || fd < 3 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  // The parent cleared this flag so that the descriptor survived execve; setting it again keeps
  // our own children from holding the pipe open.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int ExitChannel() {
  // The variable is gone after the first call, so its result has to be kept.
  static const int fd = TakeExitChannel();
  return fd;
}

// Taken before main, so no child of ours inherits it.
[[maybe_unused]] const int g_exit_channel_at_start = ExitChannel();

// Exit codes of children this process reaped, for later OpenProcess handles.
std::mutex& ReapedLock() {
  // Never freed: a detached reaper thread from ~ProcessState may still need the lock and the map
  // while static objects are destroyed at exit.
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<pid_t, DWORD>& Reaped() {
  // Written by PollLocked and by the reaper threads under ReapedLock(). A later child with the
  // same id overwrites the old entry.
  static auto* reaped = new std::map<pid_t, DWORD>;
  return *reaped;
}

// One process as this process sees it; shared by its process and thread
// handles (and by OpenProcess handles to the same child).
class ProcessState {
 public:
  // Takes over the pidfd. `child` is true for processes started by CreateProcessW, and decides
  // whether this object may reap.
  ProcessState(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  ~ProcessState() {
    if (gate_fd_ >= 0) close(gate_fd_);  // a suspended child then ends with 1
    if (exit_pipe_ >= 0) close(exit_pipe_);
    if (child_ && !ended_) {
      // Nobody will wait for it any more; reap it when it ends.
      int fd = pidfd_;
      pid_t pid = pid_;
      // The blocking wait runs on its own thread so that closing the last handle returns at once.
      // It works on copies of the pidfd and the id, because this object is gone by then.
      std::thread([fd, pid] {
        siginfo_t info{};
        while (waitid(kPidfdIdType, static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
        }
        {
          std::lock_guard<std::mutex> lock(ReapedLock());
          Reaped()[pid] = ExitCodeFromSiginfo(info);
        }
        close(fd);
      }).detach();
      // The thread owns the pidfd now, so the close below must be skipped.
      return;
    }
    close(pidfd_);
  }
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  pid_t pid() const { return pid_; }

  // True once the process ended; its exit code is then known.
  bool Poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return PollLocked();
  }

  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    // As on Windows, a process that really ended with the value of STILL_ACTIVE cannot be told
    // from a running one.
    return PollLocked() ? exit_code_ : STILL_ACTIVE;
  }

  BOOL Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (PollLocked()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // The first code given wins. PollLocked reports it in place of the 137 that SIGKILL would
    // otherwise produce.
    if (!terminate_code_) terminate_code_ = code;
    // Signalling through the pidfd cannot hit a later process with the same id. ESRCH counts as
    // success, since the process is already gone.
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      terminate_code_.reset();
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  }

  // Takes over the write end of the gate pipe. It locks nothing, so it must be called before the
  // state is shared, as CreateProcessW does.
  void SetGate(int fd) {
    gate_fd_ = fd;
    suspend_count_ = 1;
  }

  // The read end of the child's exit-code pipe (see ExitProcess).
  void SetExitPipe(int fd) { exit_pipe_ = fd; }

  DWORD Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD previous = suspend_count_;
    // When the count falls from 1 to 0, one byte lets the child go on to execve. The first call
    // returns 1; a further one finds the count at 0, does nothing and returns 0.
    if (suspend_count_ > 0 && --suspend_count_ == 0 && gate_fd_ >= 0) {
      char go = 1;
      while (write(gate_fd_, &go, 1) < 0 && errno == EINTR) {
      }
      close(gate_fd_);
      gate_fd_ = -1;
    }
    return previous;
  }

 private:
  // The caller holds mutex_. The end is recorded once and then answered from the fields, because a
  // reaped child cannot be waited for a second time.
  bool PollLocked() {
    if (ended_) return true;
    pollfd entry{pidfd_, POLLIN, 0};
    // A pidfd becomes readable when its process ends, so a poll without a timeout tells whether it
    // still runs.
    if (poll(&entry, 1, 0) <= 0) return false;
    siginfo_t info{};
    // Our own children are reaped here; others are only looked at.
    int flags = WEXITED | WNOHANG | (child_ ? 0 : WNOWAIT);
    // waitid fails for a process that is not our child, and the other branch then looks the code
    // up. WNOWAIT matters when OpenProcess reopens a child whose first state was dropped: the
    // detached thread still has to reap that one.
    if (waitid(kPidfdIdType, static_cast<id_t>(pidfd_), &info, flags) == 0 && info.si_pid != 0) {
      exit_code_ = ExitCodeFromSiginfo(info);
      // The whole 32-bit code, when the child ended through ExitProcess
      // and its low byte is the status the kernel saw.
      std::uint32_t full = 0;
      // With ExitProcess(0x12345) the pipe holds 0x12345 and the kernel reports 0x45, so the full
      // value is used. If the low bytes differ, the child ended some other way after writing, and
      // the kernel's code stands.
      if (exit_pipe_ >= 0 && info.si_code == CLD_EXITED &&
          read(exit_pipe_, &full, sizeof full) == sizeof full && (full & 0xFF) == exit_code_)
        exit_code_ = full;
      if (child_) {
        // Taken while mutex_ is held. No code may lock a state's mutex_ while holding
        // ReapedLock(), or the two could deadlock.
        std::lock_guard<std::mutex> lock(ReapedLock());
        Reaped()[pid_] = exit_code_;
      }
    } else {
      std::lock_guard<std::mutex> lock(ReapedLock());
      auto it = Reaped().find(pid_);
      // The code may be known from an earlier state of the same child. If not, the end is still
      // reported, with code 0.
      exit_code_ = it != Reaped().end() ? it->second : 0;
    }
    // Comes last so that the code given to Terminate outranks both the kernel's status and the
    // pipe.
    if (terminate_code_) exit_code_ = *terminate_code_;
    ended_ = true;
    return true;
  }

  const pid_t pid_;
  // Owned; closed by the destructor or by the reaper thread it starts.
  const int pidfd_;
  const bool child_;
  // Guards the fields that change after set-up: the end and its code, the terminate code, the gate
  // and the suspend count.
  std::mutex mutex_;
  bool ended_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  std::optional<DWORD> terminate_code_;
  // Write end of the pipe a suspended child reads from; -1 when it was not started suspended or
  // has been resumed.
  int gate_fd_ = -1;
  int exit_pipe_ = -1;
  DWORD suspend_count_ = 0;
};

// Children started here, so that OpenProcess shares their state.
std::mutex& ChildrenLock() {
  // Never freed, like ReapedLock(), so it stays usable during exit.
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<pid_t, std::weak_ptr<ProcessState>>& Children() {
  // Weak pointers, so the map keeps no process state alive. Once the last handle is closed lock()
  // gives null, and OpenProcess makes a fresh state.
  static auto* children = new std::map<pid_t, std::weak_ptr<ProcessState>>;
  return *children;
}

class ProcessObject : public WaitableObject {
 public:
  explicit ProcessObject(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  // Waiting takes nothing away: once the process has ended, each wait on it succeeds.
  Take TryTake() override { return state_->Poll() ? Take::kYes : Take::kNo; }
  // A pidfd becomes readable without telling our waits; look again often.
  DWORD PollIntervalMs() const override { return 10; }
  ProcessState& state() const { return *state_; }
  const std::shared_ptr<ProcessState>& shared() const { return state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// Stands for the child's main thread. On Linux that thread's id is the process id, and the object
// is signalled when the whole process ends.
class ProcessThreadObject : public ForeignThread {
 public:
  explicit ProcessThreadObject(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  Take TryTake() override { return state_->Poll() ? Take::kYes : Take::kNo; }
  DWORD PollIntervalMs() const override { return 10; }
  DWORD Resume() override { return state_->Resume(); }
  DWORD Id() const override { return static_cast<DWORD>(state_->pid()); }
  DWORD ExitCode() override { return state_->ExitCode(); }

 private:
  std::shared_ptr<ProcessState> state_;
};

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWithExe(std::u16string_view name) {
  // The size test leaves out a name that is just ".exe", which would become empty without its
  // ending.
  return name.size() > 4 && EqualIgnoreCase(name.substr(name.size() - 4), u".exe");
}

}  // namespace

// Looks for the exact file first and then for one without ".exe", so "C:\Tools\run.exe" also finds
// a Linux program called "run". An empty result means neither is a regular file.
std::string ProgramFileOf(std::u16string_view windows_path) {
  std::string exact = WindowsToLinuxPath(windows_path);
  if (IsRegularFile(exact)) return exact;
  if (EndsWithExe(windows_path)) {
    std::string bare = WindowsToLinuxPath(windows_path.substr(0, windows_path.size() - 4));
    if (IsRegularFile(bare)) return bare;
  }
  return std::string();
}

namespace {

std::string FindProgram(std::u16string_view name, bool search) {
  if (name.empty()) return std::string();
  bool has_folder = name.find_first_of(u"\\/:") != std::u16string_view::npos;
  // A name with a folder or drive is taken as it stands, and so is an application name (`search`
  // false), as on Windows.
  if (has_folder || !search) return ProgramFileOf(name);
  // Without a folder: the program's folder, the current folder, then PATH.
  std::vector<std::u16string> folders;
  folders.push_back(LinuxToWindowsPath(ProgramFolder()));
  WCHAR current[MAX_PATH * 4];
  DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, current);
  // A length of the buffer's size or more means the path did not fit; the folder is then left out
  // of the search.
  if (length > 0 && length < MAX_PATH * 4) folders.emplace_back(current, length);
  // PATH has the Linux form here: entries parted by colons, each turned into a Windows path so
  // that all candidates are built alike.
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) folders.push_back(LinuxToWindowsPath(entry));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const std::u16string& folder : folders) {
    if (folder.empty()) continue;
    std::u16string candidate = folder;
    // A drive's root already ends in a backslash, other folders do not.
    if (candidate.back() != u'\\') candidate += u'\\';
    candidate += name;
    std::string found = ProgramFileOf(candidate);
    if (!found.empty()) return found;
  }
  return std::string();
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program a command line names when no application name is given.
std::string ProgramOfCommandLine(std::u16string_view line) {
  std::size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  line.remove_prefix(start);
  if (line.empty()) return std::string();
  if (line[0] == u'"') {
    // For "a b" in quotes the closing quote is at index 4, so 3 characters are taken from index 1.
    // Without a closing quote the rest of the line is the name.
    std::size_t close = line.find(u'"', 1);
    return FindProgram(line.substr(1, close == std::u16string_view::npos ? line.npos : close - 1),
                       true);
  }
  // Unquoted: the shortest run of words that names a program, as Windows
  // tries "C:\Program", then "C:\Program Files\...".
  std::size_t end = 0;
  for (;;) {
    // For C:\My App\run.exe x this tries "C:\My" first and then "C:\My App\run.exe". Each round
    // starts behind the blanks of the last one, and the final round tries the whole line.
    end = line.find_first_of(u" \t", end);
    std::u16string_view words = line.substr(0, end);
    std::string found = FindProgram(words, true);
    if (!found.empty()) return found;
    if (end == std::u16string_view::npos) return std::string();
    while (end < line.size() && IsBlank(line[end])) ++end;
    // Nothing but blanks followed, so the words just tried were already the whole command.
    if (end >= line.size()) return std::string();
  }
}

std::vector<std::string> EnvironmentFromBlock(const void* block, bool unicode) {
  std::vector<std::string> entries;
  if (unicode) {
    // The block is a row of null-terminated "NAME=value" strings closed by an empty one: A=1, B=2
    // and then a lone null give two entries. A block that begins with the null gives an empty
    // environment.
    const auto* p = static_cast<const char16_t*>(block);
    while (*p) {
      std::u16string_view entry(p);
      entries.push_back(Utf8FromWide(entry));
      p += entry.size() + 1;
    }
  } else {
    const auto* p = static_cast<const char*>(block);
    while (*p) {
      std::string_view entry(p);
      // ANSI text goes through UTF-16, so both kinds of block end up as the UTF-8 the child gets.
      entries.push_back(Utf8FromWide(WideFromAnsi(entry)));
      p += entry.size() + 1;
    }
  }
  return entries;
}

// Translates the errno the child sent back after a failed execve. ENOENT is possible even though
// the file was found: the interpreter it names may be missing.
DWORD ErrorFromExec(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ErrorFromErrno(error);
  }
}

// The pointers lead into `words`, which must outlive them and stay unchanged. execve needs the
// null at the end.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// ---- Command lines -------------------------------------------------------------

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  // The program's name: no escapes, quotes only group.
  while (i < n && IsBlank(line[i])) ++i;
  // A blank line gives no words at all; CreateProcessW then uses the application name as argv[0].
  if (i >= n) return words;
  std::u16string first;
  if (line[i] == u'"') {
    ++i;
    while (i < n && line[i] != u'"') first += line[i++];
    // The closing quote ends the name at once, so text directly behind it starts the next word.
    if (i < n) ++i;
  } else {
    while (i < n && !IsBlank(line[i])) first += line[i++];
  }
  words.push_back(std::move(first));

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i >= n) break;
    std::u16string word;
    bool quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          // Backslashes count as escapes only in front of a quote, where each pair gives one.
          // Three and a quote give one backslash and a literal quote; two and a quote give one
          // backslash, and the quote then opens or closes quoting.
          word.append(slashes / 2, u'\\');
          if (slashes % 2) {
            word += u'"';
            ++i;
          }
          // An even run leaves the quote to the code below.
        } else {
          // Not followed by a quote, they are ordinary characters, so C:\dir\file comes through
          // unchanged.
          word.append(slashes, u'\\');
        }
        continue;
      }
      if (line[i] == u'"') {
        // Inside quotes a doubled quote stands for one quote and quoting goes on: "a""b" becomes
        // a"b.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word += line[i++];
    }
    // Pushed even when empty, so "" counts as an argument.
    words.push_back(std::move(word));
  }
  return words;
}

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> words;
  if (command_line && *command_line) {
    words = SplitCommandLine(command_line);
  } else {
    // An empty line stands for the program's own path.
    char self[4096];
    // readlink adds no terminator, so the text is taken by its length.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    words.push_back(length > 0 ? LinuxToWindowsPath(std::string_view(self, length)) : u"");
  }
  // One block holds the pointers, a closing null pointer and then the texts, so the caller frees
  // everything with a single LocalFree. For "a" and "bc" that is 3 pointers and 2 + 3 = 5
  // characters.
  std::size_t bytes = (words.size() + 1) * sizeof(LPWSTR);
  for (const auto& word : words) bytes += (word.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
  if (!block) return nullptr;
  auto* text = reinterpret_cast<WCHAR*>(block + words.size() + 1);
  for (std::size_t k = 0; k < words.size(); ++k) {
    block[k] = text;
    std::memcpy(text, words[k].c_str(), (words[k].size() + 1) * sizeof(WCHAR));
    text += words[k].size() + 1;
  }
  block[words.size()] = nullptr;
  *count = static_cast<int>(words.size());
  return block;
}

// ---- Processes -----------------------------------------------------------------

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, const SECURITY_ATTRIBUTES*,
                    const SECURITY_ATTRIBUTES*, BOOL, DWORD creation_flags, LPVOID environment,
                    LPCWSTR current_directory, const STARTUPINFOW*,
                    PROCESS_INFORMATION* process_information) {
  // At least one of the two names must be there, or there is no program to look for.
  if (!process_information || (!application_name && (!command_line || !*command_line))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string line = command_line ? std::u16string(command_line) : std::u16string();
  // With an application name the command line serves only as the child's arguments; without one it
  // also picks the program.
  std::string program = application_name ? FindProgram(application_name, false)
                                         : ProgramOfCommandLine(line);
  if (program.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Checked before the fork so that the caller gets an error. For a suspended child this is the
  // last chance, since its execve runs after this call has returned.
  if (access(program.c_str(), X_OK) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  std::vector<std::string> argv_text;
  for (const auto& word : SplitCommandLine(line)) argv_text.push_back(Utf8FromWide(word));
  if (argv_text.empty()) argv_text.push_back(Utf8FromWide(application_name));
  std::vector<std::string> env_text;
  if (environment) {
    env_text = EnvironmentFromBlock(environment, (creation_flags & CREATE_UNICODE_ENVIRONMENT) != 0);
  } else {
    for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
  }
  // An inherited or copied entry would name another process's pipe and could hide the one added
  // below.
  std::erase_if(env_text, [](const std::string& entry) {
    return entry.rfind(std::string(kExitChannelVariable) + "=", 0) == 0;
  });
  // Exit codes wider than a byte come back through this pipe.
  int exit_pipe[2] = {-1, -1};
  // A failure here does not stop the start; the exit code is then limited to its low byte.
  if (pipe2(exit_pipe, O_CLOEXEC) == 0) {
    // PollLocked reads this end while holding the state's lock, so the read must not wait when the
    // child wrote nothing and someone still holds the write end.
    fcntl(exit_pipe[0], F_SETFL, O_NONBLOCK);
    env_text.push_back(std::string(kExitChannelVariable) + "=" + std::to_string(exit_pipe[1]) +
                       ":" + std::to_string(getpid()));
  }
  // Closes both ends on each way out of the function. The read end is set to -1 once the state
  // owns it.
  struct PipeCloser {
    int* fds;
    ~PipeCloser() {
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
    }
  } exit_pipe_closer{exit_pipe};

  // The working folder: the one given, else ours (the layer keeps its own).
  std::string folder;
  if (current_directory) {
    folder = WindowsToLinuxPath(current_directory);
    struct stat st;
    if (folder.empty() || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
  } else {
    WCHAR current[MAX_PATH * 4];
    DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, current);
    if (length > 0 && length < MAX_PATH * 4)
      folder = WindowsToLinuxPath(std::u16string_view(current, length));
  }

  // Built only after env_text is complete, since adding a string could move the others and leave
  // pointers dangling. It also has to precede the fork, as the child may not allocate.
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);
  const bool suspended = (creation_flags & CREATE_SUSPENDED) != 0;
  // The gate holds a suspended child back until Resume writes a byte. The report pipe carries
  // execve's errno; being close-on-exec, it simply closes when execve succeeds.
  int gate[2] = {-1, -1};
  int report[2] = {-1, -1};
  if ((suspended && pipe2(gate, O_CLOEXEC) != 0) || pipe2(report, O_CLOEXEC) != 0) {
    DWORD error = ErrorFromErrno(errno);
    for (int fd : {gate[0], gate[1], report[0], report[1]})
      if (fd >= 0) close(fd);
    SetLastError(error);
    return FALSE;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    // The signal mask survives execve, so signals blocked in the calling thread would stay blocked
    // in the new program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (suspended) {
      // While the child held its own copy of the write end, its read could never see the end of
      // the pipe when the parent gives up the gate.
      close(gate[1]);
      char go = 0;
      ssize_t got;
      while ((got = read(gate[0], &go, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) _exit(1);  // both handles closed without a resume
    }
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
      // A folder removed since the check: start in the parent's.
    }
    // Marks the descriptors instead of closing them, because the report pipe is still needed if
    // execve fails. Older kernels get the loop.
    if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
      for (int fd = 3; fd < 1024; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Has to follow the sweep above, which marks this descriptor too. It is the one descriptor
    // from 3 up that is passed on.
    if (exit_pipe[1] >= 0) fcntl(exit_pipe[1], F_SETFD, 0);
    execve(program.c_str(), argv.data(), envp.data());
    int error = errno;
    // A suspended child has no reader: the parent closed its end and returned long ago. Its
    // failure shows only as exit code 127.
    if (!suspended) (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // Saved at once, since the close calls may change errno.
  int fork_error = errno;
  // With this copy open, the read below would never see the end of the pipe after a successful
  // execve.
  close(report[1]);
  if (suspended) close(gate[0]);
  if (pid < 0) {
    close(report[0]);
    if (suspended) close(gate[1]);
    SetLastError(ErrorFromErrno(fork_error));
    return FALSE;
  }
  if (!suspended) {
    int error = 0;
    ssize_t got;
    // Waits until the child has either run execve (end of pipe, 0 bytes) or sent its errno.
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == sizeof error) {
      int status;
      // No ProcessState exists for this child yet, so it is reaped here.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      SetLastError(ErrorFromExec(error));
      return FALSE;
    }
  } else {
    close(report[0]);
  }

  // The id cannot have passed to another process, since the child is not reaped yet.
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    DWORD error = ErrorFromErrno(errno);
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    if (suspended) close(gate[1]);
    SetLastError(error);
    return FALSE;
  }
  auto state = std::make_shared<ProcessState>(pid, pidfd, true);
  if (suspended) state->SetGate(gate[1]);
  if (exit_pipe[0] >= 0) {
    state->SetExitPipe(exit_pipe[0]);
    exit_pipe[0] = -1;
  }
  {
    std::lock_guard<std::mutex> lock(ChildrenLock());
    // Replaces an expired entry left by an earlier child with the same id.
    Children()[pid] = state;
  }
  HANDLE process = AddKernelHandle(std::make_shared<ProcessObject>(state));
  HANDLE thread = process ? AddKernelHandle(std::make_shared<ProcessThreadObject>(state)) : 0;
  if (!thread) {
    if (process) CloseHandle(process);
    // Without handles nobody could control the child, so it is ended; the state's destructor takes
    // care of reaping it.
    state->Terminate(1);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  process_information->hProcess = process;
  process_information->hThread = thread;
  process_information->dwProcessId = static_cast<DWORD>(pid);
  process_information->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pseudo handle has no ProcessObject behind it, and a process that asks about itself is
  // running.
  if (process == kCurrentProcessPseudoHandle) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = KernelHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  *exit_code = object->state().ExitCode();
  return TRUE;
}

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  if (process_id == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const pid_t pid = static_cast<pid_t>(process_id);
  std::shared_ptr<ProcessState> state;
  {
    // Sharing the state of a child started here gives this handle the full exit code and any code
    // set by Terminate.
    std::lock_guard<std::mutex> lock(ChildrenLock());
    auto it = Children().find(pid);
    if (it != Children().end()) state = it->second.lock();
  }
  if (!state) {
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      // An id with no process gives ERROR_INVALID_PARAMETER, as on Windows.
      SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno));
      return 0;
    }
    state = std::make_shared<ProcessState>(pid, pidfd, false);
  }
  HANDLE handle = AddKernelHandle(std::make_shared<ProcessObject>(std::move(state)));
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  // Ends at once, without exit handlers or static destructors.
  if (process == kCurrentProcessPseudoHandle) _exit(static_cast<int>(exit_code & 0xFF));
  auto object = KernelHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  return object->state().Terminate(exit_code);
}

DWORD GetProcessId(HANDLE process) {
  if (process == kCurrentProcessPseudoHandle) return GetCurrentProcessId();
  auto object = KernelHandleAs<ProcessObject>(process);
  if (!object) return 0;
  return static_cast<DWORD>(object->state().pid());
}

void ExitProcess(UINT exit_code) {
  // The full code is written before std::exit, while the process is still whole. For 0x12345 the
  // pipe gets all four bytes and the exit status is 0x45, which the parent compares.
  int fd = ExitChannel();
  if (fd >= 0) {
    std::uint32_t full = exit_code;
    (void)!write(fd, &full, sizeof full);
  }
  std::exit(static_cast<int>(exit_code & 0xFF));
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source_handle, HANDLE target_process,
                     HANDLE* target_handle, DWORD, BOOL, DWORD options) {
  auto is_self = [](HANDLE process) {
    return process == kCurrentProcessPseudoHandle || GetProcessId(process) == GetCurrentProcessId();
  };
  // Handles live in this process's own table, so both ends have to be this process, named by the
  // pseudo handle or by a real one.
  if (!is_self(source_process) || !is_self(target_process)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!target_handle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE copy = 0;
  if (source_handle == kCurrentProcessPseudoHandle) {
    // The copy of the pseudo handle is a real handle, as on Windows.
    copy = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  } else if (HANDLE named = DuplicateNamedObjectHandle(source_handle)) {
    copy = named;
  } else {
    std::shared_ptr<KernelObject> object = KernelHandles().Get(source_handle);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    copy = AddKernelHandle(std::move(object));
  }
  if (!copy) return FALSE;
  // Reached only with a good copy, so a failed call leaves the source handle open.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source_handle);
  *target_handle = copy;
  return TRUE;
}

namespace {

// Other processes asked about again and again (the transport's senders on
// every request, the users of named objects), each kept as a pidfd (which
// stays with that one process, whatever later gets its id), a descriptor of
// its /proc folder and its start time: then whether it runs is one poll,
// and the user it runs as now one fstat, with no path to look up and no
// /proc text to make.
struct HeldProcess {
  int pidfd;
  int folder;
  std::uint64_t start;
  int status = -1;  // its /proc status, opened when first needed
};

std::mutex& HeldLock() {
  // Guards the map and its entries. Callers keep it for as long as they use a HeldProcess pointer,
  // because another call may erase that entry and close its descriptors.
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<pid_t, HeldProcess>& HeldProcesses() {
  static auto* held = new std::map<pid_t, HeldProcess>;
  return *held;
}

bool PidfdEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  // A failed poll counts as ended too, so a doubtful entry is dropped rather than trusted.
  return poll(&entry, 1, 0) != 0;
}

enum class Held { kRunning, kEnded, kUnknown };

// With HeldLock() held. kUnknown when the process cannot be held (no
// pidfds, no /proc): the caller asks the slow way.
Held HoldProcess(pid_t pid, const HeldProcess** held_process) {
  auto& held = HeldProcesses();
  // A hit costs one poll. If that process has ended, its entry goes and the id is tried afresh, as
  // a new process may have it.
  if (auto it = held.find(pid); it != held.end()) {
    if (!PidfdEnded(it->second.pidfd)) {
      *held_process = &it->second;
      return Held::kRunning;
    }
    ::close(it->second.pidfd);
    ::close(it->second.folder);
    if (it->second.status >= 0) ::close(it->second.status);
    held.erase(it);
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Only ESRCH proves that there is no such process; other errors, such as a kernel without
  // pidfds, leave it open.
  if (pidfd < 0) return errno == ESRCH ? Held::kEnded : Held::kUnknown;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  // O_PATH gives a mere reference, enough for the fstat and openat in ProcessUser.
  const int folder = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Read after the pidfd is made, and the process still running after:
  // the folder and the start time are that process's, since no other
  // process can have had its id meanwhile.
  const std::uint64_t start = folder >= 0 ? ProcessStartTime(pid) : 0;
  // ProcessStartTime gives 0 for a zombie as well, so a process that ended but is not yet reaped
  // counts as ended.
  const bool ended = (folder >= 0 && start == 0) || PidfdEnded(pidfd);
  if (folder < 0 || ended) {
    ::close(pidfd);
    if (folder >= 0) ::close(folder);
    return ended ? Held::kEnded : Held::kUnknown;
  }
  // Bounds the descriptors kept open: at most 256 entries with up to three each. The cache is
  // emptied as a whole and fills again on demand.
  if (held.size() >= 256) {
    for (auto& [other, entry] : held) {
      ::close(entry.pidfd);
      ::close(entry.folder);
      if (entry.status >= 0) ::close(entry.status);
    }
    held.clear();
  }
  *held_process = &(held[pid] = HeldProcess{pidfd, folder, start});
  return Held::kRunning;
}

}  // namespace

// The start time in clock ticks since boot, which together with the id tells a process from a
// later one with the same id. 0 means gone, ended or unreadable.
std::uint64_t ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return 0;
  buffer[got] = 0;
  // The name stands in parentheses and may itself hold blanks and parentheses, so counting starts
  // behind the last one.
  const char* p = std::strrchr(buffer, ')');
  if (!p) return 0;
  ++p;
  // After the name: state is the first field (3), start time the 20th (22).
  char state = 0;
  std::uint64_t start = 0;
  int field = 2;
  const char* q = p;
  while (*q) {
    while (*q == ' ') ++q;
    if (!*q) break;
    // The name was field 2, so the first word found here becomes field 3.
    ++field;
    if (field == 3) state = *q;
    if (field == 22) {
      start = std::strtoull(q, nullptr, 10);
      break;
    }
    while (*q && *q != ' ') ++q;
  }
  if (state == 'Z' || state == 'X') return 0;
  return start;
}

bool ProcessRunsSince(DWORD process_id, std::uint64_t start, std::uint64_t mask) {
  // Larger ids would turn negative as pid_t, and kill takes negative numbers as process groups.
  if (process_id == 0 || process_id > 0x7FFFFFFFu) return false;
  const auto pid = static_cast<pid_t>(process_id);
  {
    std::lock_guard<std::mutex> guard(HeldLock());
    const HeldProcess* held = nullptr;
    Held state = HoldProcess(pid, &held);
    // `start` must hold only bits within `mask`. With mask 0xFFFFFFFF a real start of 0x100000005
    // matches 5, which lets callers store a shortened time.
    if (state != Held::kUnknown) return state == Held::kRunning && (held->start & mask) == start;
  }
  // EPERM means that the process exists but belongs to someone else.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::uint64_t now = ProcessStartTime(pid);
  return now != 0 && (now & mask) == start;
}

bool IsProcessAlive(DWORD process_id) {
  if (process_id == 0 || process_id > 0x7FFFFFFFu) return false;
  {
    std::lock_guard<std::mutex> guard(HeldLock());
    const HeldProcess* held = nullptr;
    Held state = HoldProcess(static_cast<pid_t>(process_id), &held);
    if (state != Held::kUnknown) return state == Held::kRunning;
  }
  if (kill(static_cast<pid_t>(process_id), 0) != 0 && errno != EPERM) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(process_id));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // as far as kill tells
  char text[512];
  ssize_t got = read(fd, text, sizeof text - 1);
  ::close(fd);
  // Unreadable or odd text leaves kill's answer standing: the process counts as alive.
  if (got <= 0) return true;
  text[got] = 0;
  const char* close = std::strrchr(text, ')');
  if (!close || close[1] == 0 || close[2] == 0) return true;
  // Behind the parenthesis come a blank and then the state letter.
  char state = close[2];
  return state != 'Z' && state != 'X';
}

namespace {

// The effective user in a /proc status text ("Uid:" real effective ...).
bool EffectiveUserOf(int status_fd, uid_t* user) {
  char text[4096];
  // Reading from offset 0 each time lets one descriptor serve again and again, with /proc making
  // the text anew.
  const ssize_t got = pread(status_fd, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  text[got] = 0;
  // The newline ties the match to the start of a line; it and "Uid:" are the 5 characters skipped
  // below.
  const char* line = std::strstr(text, "\nUid:");
  unsigned long real = 0, effective = 0;
  if (!line || std::sscanf(line + 5, "%lu %lu", &real, &effective) != 2) return false;
  *user = static_cast<uid_t>(effective);
  return true;
}

}  // namespace

bool ProcessUser(DWORD process_id, uid_t* user) {
  if (process_id == 0 || process_id > 0x7FFFFFFFu) return false;
  {
    std::lock_guard<std::mutex> guard(HeldLock());
    const HeldProcess* held = nullptr;
    Held state = HoldProcess(static_cast<pid_t>(process_id), &held);
    if (state == Held::kEnded) return false;
    if (state == Held::kRunning) {
      // The folder belongs to the effective user, except for a process that
      // is not dumpable (one that changed its user, say): root owns the
      // folder of that one, and only its status tells.
      struct stat st;
      if (fstat(held->folder, &st) != 0) return false;
      if (st.st_uid != 0) {
        *user = st.st_uid;
        return true;
      }
      // The entry lives in the map, and HeldLock() is held, so the descriptor can be stored in it
      // for the next call.
      auto* entry = const_cast<HeldProcess*>(held);
      if (entry->status < 0) entry->status = openat(held->folder, "status", O_RDONLY | O_CLOEXEC);
      // The last test refuses an answer from a process that ended while its status was being read.
      return entry->status >= 0 && EffectiveUserOf(entry->status, user) && !PidfdEnded(held->pidfd);
    }
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/status", static_cast<unsigned>(process_id));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = EffectiveUserOf(fd, user);
  ::close(fd);
  return ok;
}

bool ProcessRunsAsUser(DWORD process_id, uid_t user) {
  uid_t now = 0;
  // Also false when the user cannot be found out, so a failure never counts as a match.
  return ProcessUser(process_id, &now) && now == user;
}

DWORD ListLoadedModuleFiles(void* buffer, DWORD capacity, DWORD* needed) {
  // The set drops files mapped by several processes or in several pieces; the vector keeps the
  // order in which they were first seen.
  std::set<std::string> files;
  std::vector<std::string> order;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const char* name = entry->d_name;
      // Only folders named by a number are processes.
      if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
      // A process that ended, or whose maps we may not read, is skipped.
      std::ifstream maps(std::string("/proc/") + name + "/maps");
      std::string line;
      while (std::getline(maps, line)) {
        // address perms offset dev inode path
        const std::size_t perms = line.find(' ');
        // For a line such as "... r-xp ..." `perms` is the blank before the r, so the execute flag
        // is 3 further on. Mappings without it are data.
        if (perms == std::string::npos || perms + 3 >= line.size() || line[perms + 3] != 'x') continue;
        const std::size_t path = line.find('/', perms);
        // Anonymous memory and entries such as [vdso] have no path.
        if (path == std::string::npos) continue;
        std::string file = line.substr(path);
        // A file deleted since it was mapped is no longer there to scan.
        if (file.size() > 10 && file.compare(file.size() - 10, 10, " (deleted)") == 0) continue;
        if (files.insert(file).second) order.push_back(std::move(file));
      }
    }
    closedir(proc);
  }
  std::u16string list;
  for (const std::string& file : order) {
    const std::u16string windows = LinuxToWindowsPath(file);
    if (windows.empty()) continue;
    list += windows;
    list.push_back(u'\0');
  }
  // A second null closes the list; with no files the list is this one null.
  list.push_back(u'\0');
  const DWORD bytes = static_cast<DWORD>(list.size() * sizeof(char16_t));
  // Set even when the buffer is missing or too small, so a caller can ask for the size first.
  // Processes may start in between, so the second call can need more again.
  if (needed) *needed = bytes;
  if (!buffer || capacity < bytes) return MODULE_LIST_TOO_SMALL;
  std::memcpy(buffer, list.data(), bytes);
  return ERROR_SUCCESS;
}

BOOL ProcessIdToSessionId(DWORD process_id, DWORD* session_id) {
  if (!session_id) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A missing process, or a kernel without this file, fails the read below and is reported as an
  // invalid parameter.
  std::ifstream file("/proc/" + std::to_string(process_id) + "/sessionid");
  std::uint64_t value = 0;
  if (!(file >> value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *session_id = value >= 0xFFFFFFFFull ? 0 : static_cast<DWORD>(value);
  return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() {
  std::ifstream seat("/run/systemd/seats/seat0");
  std::string line;
  constexpr std::string_view kActive = "ACTIVE_SESSION=";
  while (std::getline(seat, line)) {
    if (line.rfind(kActive, 0) != 0) continue;
    std::string value = line.substr(kActive.size());
    // Nine digits always fit a DWORD, so stoul cannot throw. An id with letters has no number to
    // return and counts as no session.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9) break;
    return static_cast<DWORD>(std::stoul(value));
  }
  // The value Windows gives when no session is attached to the console.
  return 0xFFFFFFFFu;
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64) {
  if (!wow64) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A call made just to check the handle; for each valid one the answer is FALSE.
  if (GetProcessId(process) == 0) return FALSE;  // ERROR_INVALID_HANDLE already set
  *wow64 = FALSE;
  return TRUE;
}

}  // namespace win
