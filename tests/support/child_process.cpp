/*
 * Starts other processes for tests and turns their end into one number. StartChild runs the test
 * binary again with a flag and a child's name; in that new process RunChildIfRequested recognises
 * the flag and calls the function registered under the name, so it has to run before the tests do.
 * StartProgram runs a separate program with its output sent to files. Both hand back a pid that
 * WaitChild, or a ChildGuard, has to reap.
 */
#include "tests/support/child_process.h"

#include <signal.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>

extern char** environ;

namespace orvex::testing {

namespace {
constexpr const char* kChildFlag = "--orvex-child";

// Registrations run while static objects of other source files are being built, in no fixed order,
// so the map is made on first use. It is never destroyed and stays valid during exit.
std::map<std::string, ChildMain>& Registry() {
  static auto* registry = new std::map<std::string, ChildMain>;
  return *registry;
}
}  // namespace

// A second registration under the same name replaces the first.
ChildRegistration::ChildRegistration(const char* name, ChildMain main) { Registry()[name] = main; }

pid_t StartChild(const std::string& name, const std::vector<std::string>& args) {
  // Fixes the layout that RunChildIfRequested reads: flag at index 1, name at 2, arguments from 3.
  std::vector<std::string> words = {"child", kChildFlag, name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `words` must not grow after this point, or the pointers would dangle.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handled during the wait is no failure, so the wait starts again.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  pid_t pid = StartChild(name, args);
  return pid < 0 ? -1 : WaitChild(pid);
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& output_path, const std::string& error_path) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Opening one path twice would give two file positions that overwrite each other; a duplicated
  // descriptor shares one.
  if (error_path == output_path)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so any value but 0 means that no usable pid
  // exists.
  return failed ? -1 : pid;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& output_path, const std::string& error_path) {
  pid_t pid = StartProgram(program, args, output_path, error_path);
  return pid < 0 ? -1 : WaitChild(pid);
}

int RunChildIfRequested(int argc, char** argv) {
  // -1 tells the caller that this is an ordinary start.
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return -1;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) return 127;
  std::vector<std::string> args(argv + 3, argv + argc);
  return it->second(args);
}

ProgramRun RunProgramAndRead(const std::string& program, const std::vector<std::string>& args,
                             const std::string& out_path, const std::string& err_path) {
  auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  // The program has ended before either file is read, so both are complete.
  const int code = RunProgram(program, args, out_path, err_path);
  return {code, read(out_path), read(err_path)};
}

std::string CopyProgramWithLibraries(const std::string& program, const std::string& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path copy = fs::path(folder) / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Searching backwards from position 0 can match only at the start of the name.
  for (const auto& entry : fs::directory_iterator(fs::path(program).parent_path()))
    if (entry.path().filename().string().rfind("liborvex_", 0) == 0)
      fs::copy_file(entry.path(), fs::path(folder) / entry.path().filename(), fs::copy_options::overwrite_existing);
  return copy.string();
}

ChildGuard::~ChildGuard() {
  // A failed start leaves -1 here, and kill would take that as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitChild(pid_);
}

}  // namespace orvex::testing
