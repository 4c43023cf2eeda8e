// The cost of an open under the on-access file monitor, as root:
//
//   sudo fgrd_open_bench [FILES]
//
// In a temporary root it times the open and close of a clean file already
// checked (the kernel keeps the clean verdict) and the first open of clean
// files never seen, three ways: with no monitor, under Debian's clamonacc
// (clamd with a database of the EICAR file alone and clamonacc with
// on-access prevention on the same folder, both started here when installed)
// and under ours (fgrd.sys by the service manager on a folder of the root,
// orvexsvc with svc_fgrd); then the resident memory of fgrd.sys and
// orvexsvc across FILES (100000) opens of distinct files.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/services.h"
#include "common/module_object.h"
#include "outside/engines/samples.h"
#include "plugins/framework/setup_doc.h"

namespace fs = std::filesystem;

namespace {

// The driver image, the svc_fgrd module and the orvexsvc program are all taken from this folder;
// only their data lives in the temporary root.
const std::string kBin = ORVEX_BIN_DIR;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Microseconds of an open and close of the file: the median of nine runs
// of n/9 opens each, so that a busy moment of the machine counts once.
double TimeOpens(const std::string& path, int n) {
  // An odd count, so the middle of the sorted runs is the time of a real run. 20000 opens give
  // 2222 per run; n = 1 still makes one open in each run, nine in all, which the callers use as a
  // warm-up.
  constexpr int kRuns = 9;
  const int each = std::max(1, n / kRuns);
  std::vector<double> runs;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < each; ++i) {
      int fd = open(path.c_str(), O_RDONLY);
      // A refused open is timed like the others but leaves no descriptor to close.
      if (fd >= 0) close(fd);
    }
    runs.push_back(Seconds(std::chrono::steady_clock::now() - start) * 1e6 / each);
  }
  std::sort(runs.begin(), runs.end());
  return runs[kRuns / 2];
}

// Milliseconds of processor time a process has spent, user and system.
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold blanks or
  // parentheses, so the fields are counted from the last closing one.
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  // Skipping the parenthesis and the blank after it makes the first word read field 3, which is
  // why the count below starts at 3.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // Fields 14 and 15 are the user and system time in clock ticks. At 100 ticks a second, 20 and 5
  // ticks give 250 ms, and no step finer than 10 ms can be seen.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Mean microseconds of the first open of each of the files.
double TimeFirstOpens(const std::vector<std::string>& paths) {
  // A file has only one first open, so nothing can be repeated for a median here. The paths must
  // not have been opened under the same monitor before, and the list must not be empty.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return Seconds(std::chrono::steady_clock::now() - start) * 1e6 / static_cast<double>(paths.size());
}

// Each stream is a temporary that closes at the end of its statement, so all files are written out
// before the caller starts a clock. The number in the text gives the files of one call different
// contents.
std::vector<std::string> MakeFiles(const std::string& folder, const std::string& prefix, int n) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back(folder + "/" + prefix + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "clean file " << i << "\n";
  }
  return paths;
}

// Reads the VmRSS line, skipping its six-character label; strtol passes over the blanks and stops
// at the unit. Gives -1 when the process is gone or has no such line.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Counts the entries of the process's fd folder, so descriptors kept per scanned file would show
// as a growing number. A folder that cannot be read counts as 0, since the error code ends the
// loop instead of throwing.
long OpenFiles(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++n;
  return n;
}

bool ProgramOnPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  std::size_t start = 0;
  // The comparison includes the end of the list so that the last entry is tried too. For
  // "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14 ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (access((list.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}


// Starts a program found on PATH with its output in a file, and returns without waiting. A program
// that cannot be run still yields a pid here; its child just ends with code 127.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen(output.c_str(), "w", stdout);
    // Opened for appending, because a second "w" would empty the file just set up for stdout.
    freopen(output.c_str(), "a", stderr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers the child copied from this program, which
    // would otherwise run or be written twice.
    _exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  // A failed fork gives -1, and kill with -1 or 0 would signal many processes rather than one.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waiting makes sure the process has ended before the next measurement starts, so that its
  // monitoring does not add to those times.
  waitpid(pid, nullptr, 0);
}

// Times of the peer: the open of a checked clean file and the first open of
// clean files, under clamonacc with prevention on `folder`.
struct PeerTimes {
  // The times below mean something only when this is set; otherwise `why` holds the reason for the
  // report.
  bool ran = false;
  std::string why;  // when it did not
  // Microseconds per open: the median for the cached file, the mean for the first opens.
  double cached = 0, first = 0;
};

PeerTimes TimeUnderClamonacc(const std::string& root, const std::string& folder, const std::string& cached,
                             int cached_opens, int first_opens) {
  PeerTimes times;
  if (!ProgramOnPath("clamd") || !ProgramOnPath("clamonacc")) {
    times.why = "not installed here (Debian's clamav-daemon)";
    return times;
  }
  const std::string home = root + "/clamav";
  fs::create_directories(home + "/db");
  // The EICAR file by its MD5 and size, the one signature.
  std::ofstream(home + "/db/eicar.hdb") << "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n";
  const std::string config = home + "/clamd.conf";
  // Both programs read this one file. Foreground keeps clamd from detaching, so the pid from Spawn
  // stays the daemon's and Stop can end it; -F does the same for clamonacc.
  std::ofstream(config) << "LocalSocket " << home << "/clamd.sock\n"
                        << "DatabaseDirectory " << home << "/db\n"
                        << "TemporaryDirectory " << home << "\n"
                        << "LogFile " << home << "/clamd.log\n"
                        << "User root\nForeground yes\n"
                        << "OnAccessIncludePath " << folder << "\n"
                        << "OnAccessPrevention yes\n"
                        << "OnAccessExcludeUname clamav\n";
  const std::string eicar = folder + "/clam-eicar.com";
  std::ofstream(eicar) << ORVEX_SAMPLE_EICAR;
  // Made before the monitor starts, so the timed open is the first one it can see of these files.
  const std::vector<std::string> firsts = MakeFiles(folder + "/clam", "f", first_opens);

  const pid_t daemon = Spawn({"clamd", "-c", config}, home + "/clamd.out");
  // The client reaches the daemon through this socket, so it is started only once the socket
  // exists, or after 3000 waits of 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !fs::exists(home + "/clamd.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const pid_t client = Spawn({"clamonacc", "-F", "--fdpass", "-c", config, "-l", home + "/clamonacc.log"},
                             home + "/clamonacc.out");
  // Ready once the EICAR file is refused.
  bool ready = false;
  // An open that succeeds means prevention is not yet at work; up to 600 tries with 50 ms between
  // them give it about 30 s.
  for (int i = 0; i < 600 && !ready; ++i) {
    int fd = open(eicar.c_str(), O_RDONLY);
    if (fd >= 0) {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      // Only a refusal counts. Another error, such as a missing file, says nothing about the
      // monitor.
      ready = errno == EPERM || errno == EACCES;
    }
  }
  if (ready) {
    // The warm-up gets the file checked, so that the next line times opens of a file already seen.
    TimeOpens(cached, 1);
    times.cached = TimeOpens(cached, cached_opens);
    times.first = TimeFirstOpens(firsts);
    times.ran = true;
  } else {
    times.why = "clamonacc never refused the EICAR file (see " + home + ")";
  }
  // The client goes first because it depends on the daemon for its verdicts.
  Stop(client);
  Stop(daemon);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int distinct = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (geteuid() != 0) {
    std::fprintf(stderr, "fgrd_open_bench: fanotify permission events need root\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "orvex-fgrd-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so the string must be writable
  // and is copied to `root` only afterwards.
  if (!mkdtemp(pattern.data())) return 2;
  const std::string root = pattern;
  // The variable hands the root to programs started later; the call below sets the same root
  // within this process.
  setenv("ORVEX_ROOT", root.c_str(), 1);
  win::SetInstallRoot(root);
  const std::string watched = root + "/watched";
  const std::string cached = watched + "/cached.txt";
  fs::create_directories(watched);
  std::ofstream(cached) << "a clean file\n";
  constexpr int kCachedOpens = 20000;
  constexpr int kFirstOpens = 300;

  // The baseline has to come before either monitor is started. Each way then gets its own folder
  // of new files (off, clam, on), since a file used in one would no longer be unseen in the next.
  const double off_cached = TimeOpens(cached, kCachedOpens);
  const double off_first = TimeFirstOpens(MakeFiles(watched + "/off", "f", kFirstOpens));
  // Returns only after clamonacc and clamd have been stopped, so the two monitors are never timed
  // together.
  const PeerTimes peer = TimeUnderClamonacc(root, watched, cached, kCachedOpens, kFirstOpens);

  // The driver service on the folder, the module registered.
  win::SC_HANDLE manager = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  const std::u16string image = win::LinuxToWindowsPath(kBin + "/windows/system32/drivers/fgrd.sys");
  win::SC_HANDLE service =
      win::CreateServiceW(manager, u"FGRD", u"FGRD", win::SERVICE_ALL_ACCESS, win::SERVICE_KERNEL_DRIVER,
                          win::SERVICE_DEMAND_START, win::SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  win::HKEY parameters = 0;
  win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\FGRD\\Parameters", 0, nullptr,
                       0, win::KEY_ALL_ACCESS, nullptr, &parameters, nullptr);
  // A REG_MULTI_SZ value ends each string with a null and the list with another. A path of 10
  // characters makes 12 units, stored as 24 bytes.
  const std::u16string list = win::LinuxToWindowsPath(watched) + u'\0' + u'\0';
  win::RegSetValueExW(parameters, u"WatchPaths", 0, win::REG_MULTI_SZ, reinterpret_cast<const win::BYTE*>(list.data()),
                      static_cast<win::DWORD>(list.size() * 2));
  win::RegCloseKey(parameters);
  // Registered before orvexsvc is started below, so the entry is in place when that program comes
  // up.
  orvex::RegisterModule(orvex::ModuleId("FGRD"), u"FGRD", win::LinuxToWindowsPath(kBin + "/svc_fgrd.so").c_str(),
                        nullptr, nullptr, 0, 0);
  if (!service || !win::StartServiceW(service, 0, nullptr)) {
    std::fprintf(stderr, "fgrd_open_bench: fgrd.sys does not start (%u)\n", win::GetLastError());
    return 1;
  }
  const std::string output = root + "/orvexsvc.out";
  // This is the pid of orvexsvc, a user process despite the name. Its output goes to a file
  // because the loop below looks there for the ready line.
  const pid_t kernel = fork();
  if (kernel == 0) {
    freopen(output.c_str(), "w", stdout);
    freopen((root + "/journal.txt").c_str(), "w", stderr);
    execl((kBin + "/orvexsvc").c_str(), "orvexsvc", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Reads the whole file anew each time, for at most 3000 waits of 10 ms, about 30 s.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ready\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The service manager started this process, not a fork here, so its pid has to be asked for; the
  // processor time, memory and descriptor readings need it.
  const pid_t driver = static_cast<pid_t>(win::RunningServiceProcessId(u"FGRD"));

  TimeOpens(cached, 1);  // checked once: its clean verdict is kept
  // Taken after the warm-up and read again straight after the cached opens, so the difference
  // leaves out the first check and the first opens that follow.
  const double driver_ms = CpuMs(driver), service_ms = CpuMs(kernel);
  const double on_cached = TimeOpens(cached, kCachedOpens);
  const double driver_spent = CpuMs(driver) - driver_ms, service_spent = CpuMs(kernel) - service_ms;
  // The files are made before TimeFirstOpens is entered, so creating them is not part of the time.
  const double on_first = TimeFirstOpens(MakeFiles(watched + "/on", "f", kFirstOpens));

  std::printf("                                 off          ours                         clamonacc\n");
  if (peer.ran) {
    // With 2 us off, 2.5 us ours and 12 us for clamonacc, this prints 1.25x and +0.50 for ours,
    // +10.00 for clamonacc, and 0.050 as our share of its added cost.
    std::printf("open of a checked clean file: %7.2f us   %7.2f us (%.2fx, +%.2f us)   %7.2f us (+%.2f us; ours adds %.3f of it)\n",
                off_cached, on_cached, on_cached / off_cached, on_cached - off_cached, peer.cached,
                peer.cached - off_cached, (on_cached - off_cached) / (peer.cached - off_cached));
    std::printf("first open of a clean file:   %7.2f us   %7.2f us                      %7.2f us (ours %.2fx)\n",
                off_first, on_first, peer.first, on_first / peer.first);
  } else {
    std::printf("open of a checked clean file: %7.2f us   %7.2f us (%.2fx, +%.2f us)   -\n", off_cached, on_cached,
                on_cached / off_cached, on_cached - off_cached);
    std::printf("first open of a clean file:   %7.2f us   %7.2f us                      -\n", off_first, on_first);
    std::printf("clamonacc: %s; no comparison\n", peer.why.c_str());
  }
  std::printf("processor time of fgrd.sys and orvexsvc over the %d opens of the checked file: %.0f ms, %.0f ms\n",
              kCachedOpens, driver_spent, service_spent);
  // Shows the results so far before the long pass over the distinct files, even when stdout is a
  // pipe or file.
  std::fflush(stdout);

  // Resident memory across distinct files.
  const std::vector<std::string> many = MakeFiles(watched + "/many", "m", distinct);
  std::printf("resident memory (KB)   opens   fgrd.sys   orvexsvc   (open files)\n");
  // The row for 0 opens is read after the files are made and before the loop opens them; growth in
  // later rows is measured from here.
  std::printf("                     %7d   %8ld   %8ld   (%ld, %ld)\n", 0, RssKb(driver), RssKb(kernel), OpenFiles(driver),
              OpenFiles(kernel));
  // 100000 files give a row every 20000, five in all; 12 files give a step of 2 and six rows. The
  // minimum of 1 keeps the remainder below from dividing by zero.
  const int step = std::max(1, distinct / 5);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < distinct; ++i) {
    int fd = open(many[static_cast<std::size_t>(i)].c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
    if ((i + 1) % step == 0)
      std::printf("                     %7d   %8ld   %8ld   (%ld, %ld)\n", i + 1, RssKb(driver), RssKb(kernel),
                  OpenFiles(driver), OpenFiles(kernel));
  }
  std::printf("%d first opens: %.2f us each\n", distinct, Seconds(std::chrono::steady_clock::now() - start) * 1e6 / distinct);

  // orvexsvc is ended and waited for while the driver still runs; the driver is told to stop after
  // it, and the root that holds their files goes last.
  kill(kernel, SIGTERM);
  waitpid(kernel, nullptr, 0);
  win::SERVICE_STATUS status{};
  win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
  win::CloseServiceHandle(service);
  win::CloseServiceHandle(manager);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
