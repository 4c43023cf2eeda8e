/*
 * Creates, configures, starts, stops and deletes services through the Win32 service calls, and
 * checks results, last errors and the registry keys behind them. A test opens the manager, then a
 * service through it, and the rights asked for at each open decide what the handle may do later.
 * Started services are real processes of a small helper program whose first argument chooses
 * whether it reports itself running, quits early or stays silent. Tests that need administrator
 * rights are skipped where these cannot be had, and others drop the rights to see the refusals.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/paths.h"
#include "platform/services.h"
#include "platform/text.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::testing::RootedTest;

class ServicesTest : public RootedTest {};

// Creating Bad\Parameters also creates Bad, so the service has a subkey and the deletion must take
// the whole tree. Good stands beside it to show that a neighbour is left alone.
TEST_F(ServicesTest, DeletesTheServiceKeyTree) {
  if (!orvex::testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Bad\\Parameters", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Good", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  EXPECT_EQ(OpenServiceW(manager, u"Missing", SERVICE_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The lower-case name finds the service, since names match without regard to case. The handle
  // was opened without the right to delete, so DeleteService refuses it although the user is an
  // administrator.
  SC_HANDLE query = OpenServiceW(manager, u"bad", SERVICE_QUERY_CONFIG);
  ASSERT_NE(query, 0u);
  EXPECT_FALSE(DeleteService(query));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query);
  SC_HANDLE service = OpenServiceW(manager, u"Bad", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, 0u);
  EXPECT_TRUE(DeleteService(service));
  // The handle outlives the deletion, so a second delete is told that the service is already
  // marked, not that the handle is bad.
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(CloseServiceHandle(service));
  // A closed handle is no longer accepted, so closing twice is reported as a failure.
  EXPECT_FALSE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));

  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Bad", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\Good", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(ServicesTest, ManagerRights) {
  // A manager on another machine cannot be opened; the machine name is refused before rights come
  // into it.
  EXPECT_EQ(OpenSCManagerW(u"\\\\other", nullptr, SC_MANAGER_CONNECT), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SC_HANDLE plain = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(plain, 0u);
  CloseServiceHandle(plain);
  orvex::testing::ScopedNonAdmin user;
  // Skipping comes this late so that the checks above still run where the rights cannot be
  // dropped.
  if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The test's service program as a Windows path, with its first words.
std::u16string ProgramPath() { return LinuxToWindowsPath(ORVEX_SERVICE_PROGRAM); }

// Holds its own copies of the strings, because those in QUERY_SERVICE_CONFIGW point into the
// query's buffer, which is gone once QueryConfig returns.
struct ConfigView {
  DWORD type, start, error_control;
  std::u16string image_path, display_name;
};

bool QueryConfig(SC_HANDLE service, ConfigView* view) {
  DWORD needed = 0;
  // The first call has no buffer and must fail with ERROR_INSUFFICIENT_BUFFER, leaving the size in
  // needed. Success or another error here means the size cannot be relied on.
  if (QueryServiceConfigW(service, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  // Elements of 64 bits keep the structure's pointers aligned. The count rounds up: 100 bytes
  // needed give 13 elements, or 104 bytes.
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
  *view = {config->dwServiceType, config->dwStartType, config->dwErrorControl, config->lpBinaryPathName,
           config->lpDisplayName};
  return true;
}

DWORD KeyDword(const WCHAR* service, const WCHAR* name) {
  std::u16string path = std::u16string(kServicesKey) + u"\\" + service;
  // The starting value is also the answer when the key cannot be opened, so a missing key fails
  // the comparison instead of passing as 0.
  DWORD value = 0xDEADBEEF, size = sizeof(value), type = 0;
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
}

// Ends the service's program on every path out of a test.
struct StopOnExit {
  const WCHAR* name;
  ~StopOnExit() {
    // An id of 0 means that nothing runs, and must not reach kill, where 0 stands for the caller's
    // whole process group.
    if (DWORD pid = RunningServiceProcessId(name)) kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST_F(ServicesTest, LifecycleTable) {
  if (!orvex::testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  // Declared before anything is started, so a failed assertion further down cannot leave the
  // program running.
  StopOnExit guard{u"Probe"};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  const std::u16string program = ProgramPath();
  SC_HANDLE service = 0;
  SC_HANDLE reader = 0;
  LPCWSTR serve[] = {u"serve", u"Probe"};
  // With this word the helper returns before reporting, so the start must fail with
  // ERROR_PROCESS_ABORTED and not wait for a report.
  LPCWSTR quit[] = {u"quit"};
  SERVICE_STATUS status{};
  struct Step {
    const char* what;
    // Captures the test's locals by reference. The table is built while service is still 0, and
    // the later steps see the handle that the create step stored in it.
    std::function<BOOL()> call;
    BOOL ok;
    DWORD error;
  };
  // The order matters, as the steps share one service and each finds it as the ones before left
  // it. Stop fails before the start and succeeds after it, and the disabled start comes last
  // because it needs the start type changed while nothing runs.
  const std::vector<Step> steps = {
      {"create", [&] { return (service = CreateServiceW(manager, u"Probe", u"Probe", SERVICE_ALL_ACCESS,
                                                         SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                                         SERVICE_ERROR_NORMAL, program.c_str(), nullptr, nullptr,
                                                         nullptr, nullptr, nullptr)) != 0; },
       TRUE, 0},
      {"create again", [&] { return CreateServiceW(manager, u"PROBE", nullptr, SERVICE_ALL_ACCESS,
                                                    SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                                    program.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                    nullptr) != 0; },
       FALSE, ERROR_SERVICE_EXISTS},
      {"keys", [&] { return KeyDword(u"Probe", u"Type") == 1 && KeyDword(u"Probe", u"Start") == 3 &&
                             KeyDword(u"Probe", u"ErrorControl") == 1; },
       TRUE, 0},
      {"change start", [&] { return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                                          SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, u"Probe driver"); },
       TRUE, 0},
      {"query", [&] {
         // Expects what the step before changed, start type 2 and the display name, and also what
         // it passed as SERVICE_NO_CHANGE or null: type, error control and program path must have
         // survived.
         ConfigView view;
         return QueryConfig(service, &view) && view.type == SERVICE_KERNEL_DRIVER && view.start == 2 &&
                view.error_control == 1 && view.image_path == program && view.display_name == u"Probe driver";
       },
       TRUE, 0},
      {"stop before start", [&] { return ControlService(service, SERVICE_CONTROL_STOP, &status); }, FALSE,
       ERROR_SERVICE_NOT_ACTIVE},
      {"start ending early", [&] { return StartServiceW(service, 1, quit); }, FALSE, ERROR_PROCESS_ABORTED},
      {"start", [&] { return StartServiceW(service, 2, serve); }, TRUE, 0},
      {"running", [&] { return RunningServiceProcessId(u"probe") != 0; }, TRUE, 0},
      {"start again", [&] { return StartServiceW(service, 2, serve); }, FALSE, ERROR_SERVICE_ALREADY_RUNNING},
      {"read-only handle cannot start", [&] {
         reader = OpenServiceW(manager, u"Probe", SERVICE_QUERY_CONFIG);
         BOOL ok = StartServiceW(reader, 2, serve);
         // Closing the handle may overwrite the last error, so the one from StartServiceW is
         // carried past it for the loop to compare.
         DWORD error = GetLastError();
         CloseServiceHandle(reader);
         SetLastError(error);
         return ok;
       },
       FALSE, ERROR_ACCESS_DENIED},
      {"interrogate", [&] { return ControlService(service, SERVICE_CONTROL_INTERROGATE, &status) &&
                                   status.dwCurrentState == SERVICE_RUNNING; },
       TRUE, 0},
      {"pause is not a driver's control", [&] { return ControlService(service, 2, &status); }, FALSE,
       ERROR_INVALID_SERVICE_CONTROL},
      {"stop", [&] { return ControlService(service, SERVICE_CONTROL_STOP, &status) &&
                            status.dwCurrentState == SERVICE_STOPPED; },
       TRUE, 0},
      {"stopped", [&] { return RunningServiceProcessId(u"Probe") == 0; }, TRUE, 0},
      {"disable", [&] { return ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr); },
       TRUE, 0},
      {"start disabled", [&] { return StartServiceW(service, 2, serve); }, FALSE, ERROR_SERVICE_DISABLED},
  };
  for (const auto& step : steps) {
    // Cleared so that an error left by an earlier step cannot pass for this one's.
    SetLastError(0);
    BOOL ok = step.call();
    EXPECT_EQ(ok, step.ok) << step.what;
    // The last error is compared just for failing steps; after a success its value says nothing.
    if (!step.ok) {
      EXPECT_EQ(GetLastError(), step.error) << step.what;
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// Two services differ in their start type, and the automatic one alone may be started by
// StartAutomaticServices.
TEST_F(ServicesTest, StartsAutomaticServices) {
  if (!orvex::testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  StopOnExit guard{u"AutoProbe"};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  // A Win32 service's ImagePath is a whole command line.
  std::u16string auto_line = u"\"" + ProgramPath() + u"\" serve AutoProbe";
  // The quotes keep a space in the path from ending the program's name. The words after it become
  // the helper's arguments, which the driver tests hand to StartServiceW instead.
  std::u16string demand_line = u"\"" + ProgramPath() + u"\" serve DemandProbe";
  SC_HANDLE automatic = CreateServiceW(manager, u"AutoProbe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, auto_line.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
  SC_HANDLE demand = CreateServiceW(manager, u"DemandProbe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, demand_line.c_str(), nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(automatic, 0u);
  ASSERT_NE(demand, 0u);
  // The result counts the services started by this call, so it is 1 here and 0 when called again
  // with the service still up.
  EXPECT_EQ(StartAutomaticServices(), 1);
  EXPECT_NE(RunningServiceProcessId(u"AutoProbe"), 0u);
  EXPECT_EQ(RunningServiceProcessId(u"DemandProbe"), 0u);
  EXPECT_EQ(StartAutomaticServices(), 0);  // already running
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(automatic, SERVICE_CONTROL_STOP, &status));
  CloseServiceHandle(automatic);
  CloseServiceHandle(demand);
  CloseServiceHandle(manager);
}

// Ended: gone, or a zombie nobody reaped yet.
bool ProcessEnded(pid_t pid) {
  // The line reads like "12 (name) Z 1", with the state after the name. The file cannot be read
  // once the process is gone, which gives an empty string.
  const std::string stat = orvex::testing::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself contain brackets, so the last closing one is taken. In "12 (a) Z 1" it
  // stands at 5 and the state at 7, two further on.
  const std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

TEST_F(ServicesTest, AStartNeverReportedFailsAtTheLimitAndEndsTheProgram) {
  if (!orvex::testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  StopOnExit guard{u"Silent"};
  // The limit is 30 s; the test waits a shorter one.
  struct Restore {
    // The limit in force before, as returned by the setter. The destructor puts it back on every
    // way out of the test, so later tests get the full limit again.
    DWORD ms;
    ~Restore() { SetServiceWaitForTesting(ms); }
  } restore{SetServiceWaitForTesting(1000)};
  EXPECT_EQ(restore.ms, 30000u);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  SC_HANDLE service = CreateServiceW(manager, u"Silent", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ProgramPath().c_str(), nullptr,
                                     nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, 0u);
  // Left as a Linux path and merely widened, because the helper passes it to fopen. The string
  // must outlive the array below, which holds a pointer into it.
  const std::u16string pid_file = WideFromUtf8(Path("silent.pid"));
  LPCWSTR silent[] = {u"silent", pid_file.c_str()};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartServiceW(service, 2, silent));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  // Failing sooner would mean that the start gave up for another reason than the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  const std::string pid = orvex::testing::ReadFileBytes(Path("silent.pid"));
  // Must stop the test here, since std::stoi throws on an empty string.
  ASSERT_FALSE(pid.empty());
  // The process may take a moment to end after StartServiceW has returned, so its end is awaited.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return ProcessEnded(std::stoi(pid)); })) << pid;
  EXPECT_EQ(RunningServiceProcessId(u"Silent"), 0u);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

TEST_F(ServicesTest, CreatingNeedsAdministratorRights) {
  orvex::testing::ScopedNonAdmin user;
  if (!user.ok()) GTEST_SKIP() << "administrator rights cannot be dropped in this process";
  // Connecting works without administrator rights, so the refusal below comes from the creation
  // itself.
  SC_HANDLE plain = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(CreateServiceW(plain, u"Probe", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.sys", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(plain);
}

}  // namespace
