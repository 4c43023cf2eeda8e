// The cost of an open under the on-access file monitor, as root:
//
//   sudo fgrd_open_bench [FILES]
//
// In a temporary root it times, with the monitor off and on (fgrd.sys by
// the service manager on a folder of the root, orvexsvc with svc_fgrd):
// the open and close of a clean file already checked (the kernel keeps the
// clean verdict), and the first open of clean files never seen; then the
// resident memory of fgrd.sys and orvexsvc across FILES (100000) opens of
// distinct files. Where Debian's clamonacc is installed and running
// (clamav-daemon with on-access prevention on the same folder) its times are
// the ones to compare with; the bench says so when it is not.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/services.h"
#include "common/module_object.h"
#include "plugins/framework/setup_doc.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = ORVEX_BIN_DIR;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Mean microseconds of an open and close of the file, `n` times.
double TimeOpens(const std::string& path, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return Seconds(std::chrono::steady_clock::now() - start) * 1e6 / n;
}

// Mean microseconds of the first open of each of the files.
double TimeFirstOpens(const std::vector<std::string>& paths) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& path : paths) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return Seconds(std::chrono::steady_clock::now() - start) * 1e6 / static_cast<double>(paths.size());
}

std::vector<std::string> MakeFiles(const std::string& folder, const std::string& prefix, int n) {
  fs::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    paths.push_back(folder + "/" + prefix + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "clean file " << i << "\n";
  }
  return paths;
}

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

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
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (access((list.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int distinct = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (geteuid() != 0) {
    std::fprintf(stderr, "fgrd_open_bench: fanotify permission events need root\n");
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "orvex-fgrd-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  const std::string root = pattern;
  setenv("ORVEX_ROOT", root.c_str(), 1);
  win::SetInstallRoot(root);
  const std::string watched = root + "/watched";
  const std::string cached = watched + "/cached.txt";
  fs::create_directories(watched);
  std::ofstream(cached) << "a clean file\n";
  constexpr int kCachedOpens = 20000;
  constexpr int kFirstOpens = 300;

  const double off_cached = TimeOpens(cached, kCachedOpens);
  const double off_first = TimeFirstOpens(MakeFiles(watched + "/off", "f", kFirstOpens));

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
  const std::u16string list = win::LinuxToWindowsPath(watched) + u'\0' + u'\0';
  win::RegSetValueExW(parameters, u"WatchPaths", 0, win::REG_MULTI_SZ, reinterpret_cast<const win::BYTE*>(list.data()),
                      static_cast<win::DWORD>(list.size() * 2));
  win::RegCloseKey(parameters);
  orvex::RegisterModule(orvex::ModuleId("FGRD"), u"FGRD", win::LinuxToWindowsPath(kBin + "/svc_fgrd.so").c_str(),
                        nullptr, nullptr, 0, 0);
  if (!service || !win::StartServiceW(service, 0, nullptr)) {
    std::fprintf(stderr, "fgrd_open_bench: fgrd.sys does not start (%u)\n", win::GetLastError());
    return 1;
  }
  const std::string output = root + "/orvexsvc.out";
  const pid_t kernel = fork();
  if (kernel == 0) {
    freopen(output.c_str(), "w", stdout);
    freopen((root + "/journal.txt").c_str(), "w", stderr);
    execl((kBin + "/orvexsvc").c_str(), "orvexsvc", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ready\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t driver = static_cast<pid_t>(win::RunningServiceProcessId(u"FGRD"));

  TimeOpens(cached, 1);  // checked once: its clean verdict is kept
  const double on_cached = TimeOpens(cached, kCachedOpens);
  const double on_first = TimeFirstOpens(MakeFiles(watched + "/on", "f", kFirstOpens));

  std::printf("open of a checked clean file:   off %7.2f us   on %7.2f us   (%.2fx, +%.2f us)\n", off_cached,
              on_cached, on_cached / off_cached, on_cached - off_cached);
  std::printf("first open of a clean file:     off %7.2f us   on %7.2f us\n", off_first, on_first);
  if (ProgramOnPath("clamonacc"))
    std::printf("clamonacc is installed: run it with on-access prevention on %s for its times\n", watched.c_str());
  else
    std::printf("clamonacc: not installed here (Debian's clamav-daemon); no comparison\n");
  std::fflush(stdout);

  // Resident memory across distinct files.
  const std::vector<std::string> many = MakeFiles(watched + "/many", "m", distinct);
  std::printf("resident memory (KB)   opens   fgrd.sys   orvexsvc   (open files)\n");
  std::printf("                     %7d   %8ld   %8ld   (%ld, %ld)\n", 0, RssKb(driver), RssKb(kernel), OpenFiles(driver),
              OpenFiles(kernel));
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
