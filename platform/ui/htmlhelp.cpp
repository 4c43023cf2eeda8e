/*
 * Turns a help request into a run of an external viewer program and keeps track of the viewers it
 * has started. HtmlHelpW takes the request apart into a call record, hands that to the recorder,
 * then has StartViewer spawn the process and answers with a zero-sized window in the viewer's
 * place. A detached thread per viewer waits for its end and takes its pid out of the shared set,
 * which CloseViewers walks to send signals. g_help_mutex guards both that set and the recorder.
 */
#include "platform/ui/htmlhelp.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/text.h"

extern char** environ;

namespace win {

namespace {

std::mutex g_help_mutex;
std::function<void(const HtmlHelpCall&)>& Recorder() {
  static auto* recorder = new std::function<void(const HtmlHelpCall&)>;
  return *recorder;
}
// Viewers started here that have not ended yet (not reaped either, so a
// pid here is never another process's).
std::set<pid_t>& Viewers() {
  // Never destroyed, so a detached Reap thread can still reach the set while the process is
  // exiting.
  static auto* viewers = new std::set<pid_t>;
  return *viewers;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && EqualIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// "ms-its:name.chm::/topic.htm>window" -> name and topic.
void SplitHelpUrl(std::u16string_view url, std::u16string* file, std::u16string* topic) {
  // "ms-its:app.chm::/a/b.htm>main" loses its prefix, then ">main", and is split at "::" into
  // "app.chm" and "a/b.htm". Without "::" the topic is left untouched.
  for (std::u16string_view prefix : {std::u16string_view(u"ms-its:"), std::u16string_view(u"mk:@MSITStore:"),
                                     std::u16string_view(u"its:")})
    if (StartsWithIgnoreCase(url, prefix)) {
      url.remove_prefix(prefix.size());
      break;
    }
  std::size_t window = url.rfind(u'>');
  if (window != std::u16string_view::npos) url = url.substr(0, window);
  std::size_t inner = url.find(u"::");
  if (inner == std::u16string_view::npos) {
    *file = std::u16string(url);
    return;
  }
  *file = std::u16string(url.substr(0, inner));
  std::u16string_view rest = url.substr(inner + 2);
  while (!rest.empty() && (rest.front() == u'/' || rest.front() == u'\\')) rest.remove_prefix(1);
  *topic = std::u16string(rest);
}

bool Exists(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string ProgramFolder() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The Linux file the viewer is given.
std::string ViewerFile(const std::u16string& file) {
  // The lookup must not disturb the caller's last error, so it is put back below.
  DWORD saved = GetLastError();
  std::string mapped = WindowsToLinuxPath(file);
  if (file.find_first_of(u"\\/:") == std::u16string::npos && !Exists(mapped)) {
    std::string beside = ProgramFolder() + "/" + Utf8FromWide(file);
    if (Exists(beside)) mapped = beside;
  }
  SetLastError(saved);
  // A name no drive maps goes as it was written: the viewer decides.
  return mapped.empty() ? Utf8FromWide(file) : mapped;
}

void Reap(pid_t pid) {
  siginfo_t info;
  // WNOWAIT leaves the ended process as a zombie, which keeps its pid from being reused. The pid
  // leaves the set before waitpid frees it, so CloseViewers cannot signal an unrelated process.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(g_help_mutex);
    Viewers().erase(pid);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool StartViewer(const char* viewer, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{viewer};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so it must be complete before this loop and
  // outlive the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no signals blocked; otherwise it would inherit this thread's mask, and a
  // blocked SIGTERM would keep CloseViewers from ending it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // Held from the spawn to the insert: a viewer that ends at once cannot be erased by Reap before
  // it is in the set.
  std::lock_guard<std::mutex> lock(g_help_mutex);
  // A name with a slash is used as a path, one without is searched for in PATH.
  int failed = std::strchr(viewer, '/') ? posix_spawn(&pid, viewer, nullptr, &attributes, argv.data(), environ)
                                         : posix_spawnp(&pid, viewer, nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (failed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  Viewers().insert(pid);
  std::thread(Reap, pid).detach();
  return true;
}

void CloseViewers() {
  std::lock_guard<std::mutex> lock(g_help_mutex);
  for (pid_t pid : Viewers()) kill(pid, SIGTERM);
}

// The window callers get for the viewer; made once, on the GUI thread.
HWND HelpWindow() {
  // Static, so the lambda can use both without capturing anything.
  static HWND window = 0;
  static std::mutex window_mutex;  // callers without a GUI thread make it on their own
  RunOnGuiThread(
      [](void*) {
        std::lock_guard<std::mutex> lock(window_mutex);
        // A window that has been destroyed since is made anew.
        if (window && IsWindow(window)) return;
        WNDCLASSW help_class{};
        help_class.lpfnWndProc = DefWindowProcW;
        help_class.lpszClassName = u"OrvexHelpViewer";
        RegisterClassW(&help_class);
        window = CreateWindowExW(0, u"OrvexHelpViewer", u"", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, nullptr);
      },
      nullptr);
  std::lock_guard<std::mutex> lock(window_mutex);
  return window;
}

bool IsDisplay(UINT command) {
  return command == HH_DISPLAY_TOPIC || command == HH_DISPLAY_TOC || command == HH_DISPLAY_INDEX ||
         command == HH_DISPLAY_SEARCH || command == HH_HELP_CONTEXT || command == HH_KEYWORD_LOOKUP;
}

void Record(const HtmlHelpCall& call) {
  std::function<void(const HtmlHelpCall&)> recorder;
  {
    std::lock_guard<std::mutex> lock(g_help_mutex);
    // Copied out so that it runs without the lock; a recorder that calls HtmlHelpW or
    // SetHtmlHelpRecorder would otherwise deadlock.
    recorder = Recorder();
  }
  if (recorder) recorder(call);
}

}  // namespace

void SetHtmlHelpRecorder(std::function<void(const HtmlHelpCall&)> recorder) {
  std::lock_guard<std::mutex> lock(g_help_mutex);
  Recorder() = std::move(recorder);
}

HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data) {
  HtmlHelpCall call;
  call.caller = caller;
  call.file = file ? file : u"";
  call.command = command;
  call.data = data;
  if (command == HH_CLOSE_ALL) {
    Record(call);
    CloseViewers();
    return 0;
  }
  if (!IsDisplay(command) || call.file.empty()) {
    Record(call);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string name;
  SplitHelpUrl(call.file, &name, &call.topic);
  // For this command a topic in `data` wins over one after "::" in the file name.
  if (command == HH_DISPLAY_TOPIC && data) call.topic = reinterpret_cast<LPCWSTR>(data);
  if (command == HH_KEYWORD_LOOKUP) {
    const auto* link = reinterpret_cast<const HH_AKLINK*>(data);
    // The size is checked before pszKeywords is read from the caller's structure.
    if (!link || link->cbStruct < static_cast<int>(sizeof(HH_AKLINK))) {
      Record(call);
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (link->pszKeywords) call.keywords = link->pszKeywords;
  }
  call.arguments.push_back(ViewerFile(name));
  if (command == HH_KEYWORD_LOOKUP) {
    call.arguments.push_back("-k");
    call.arguments.push_back(Utf8FromWide(call.keywords));
  } else if (command != HH_DISPLAY_TOC && command != HH_DISPLAY_INDEX && command != HH_DISPLAY_SEARCH) {
    if (!call.topic.empty()) call.arguments.push_back(Utf8FromWide(call.topic));
    // "app.chm" with context 1001 gives FILE and "1001"; "app.chm::/a.htm" gives FILE, "a.htm" and
    // "1001".
    if (command == HH_HELP_CONTEXT) call.arguments.push_back(std::to_string(static_cast<DWORD>(data)));
  }
  // Recorded before the viewer is looked up, so the recorder sees the call even when no viewer is
  // set.
  Record(call);
  const char* viewer = std::getenv("ORVEX_HELP_VIEWER");
  if (!viewer || !*viewer) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!StartViewer(viewer, call.arguments)) return 0;
  return HelpWindow();
}

}  // namespace win
