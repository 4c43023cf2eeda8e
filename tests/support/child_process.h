// Real child processes for tests: the test binary starts itself again and
// runs a named child function, registered with ORVEX_TEST_CHILD, instead of
// the tests. The child inherits the environment (and so the install root).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvex::testing {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistration {
  ChildRegistration(const char* name, ChildMain main);
};

// Starts the child; -1 on failure.
pid_t StartChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits for it; its exit code, or 128 + signal, or -1.
int WaitChild(pid_t pid);
// Both at once.
int RunChild(const std::string& name, const std::vector<std::string>& args = {});

// Starts a program of the build with standard output and standard error
// written to the files (truncated first; the same path may serve both) and
// standard input from /dev/null; -1 on failure.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& output_path, const std::string& error_path);
// StartProgram, then WaitChild.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& output_path, const std::string& error_path);
// A program run to its end as RunProgram runs it, its output read back
// from the two files.
struct ProgramRun {
  int exit_code;  // or 128 + signal
  std::string out;
  std::string err;
};
ProgramRun RunProgramAndRead(const std::string& program, const std::vector<std::string>& args,
                             const std::string& out_path, const std::string& err_path);

// Copies a program of the build and the shared libraries beside it
// (liborvex_*.so) into `folder`, made when missing; returns the copy's path.
std::string CopyProgramWithLibraries(const std::string& program, const std::string& folder);

// Kills and reaps a started child when it goes, on every path out of a
// test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

// Polls `done` every 5 ms until it holds or `ms` passed; its last answer.
template <class F>
bool WaitUntil(F done, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (done()) return true;
    usleep(5000);
  }
  return done();
}

// Runs the registered child named by argv when the binary was started as
// one; returns -1 when it was not.
int RunChildIfRequested(int argc, char** argv);

}  // namespace orvex::testing

#define ORVEX_TEST_CHILD(name)                                                       \
  static int name##_child_main(const std::vector<std::string>& args);                \
  static ::orvex::testing::ChildRegistration name##_child_registration(#name,         \
                                                                        name##_child_main); \
  static int name##_child_main([[maybe_unused]] const std::vector<std::string>& args)
