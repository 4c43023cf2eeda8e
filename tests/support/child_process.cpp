#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <map>

extern char** environ;

namespace orvex::testing {

namespace {
constexpr const char* kChildFlag = "--orvex-child";

std::map<std::string, ChildMain>& Registry() {
  static auto* registry = new std::map<std::string, ChildMain>;
  return *registry;
}
}  // namespace

ChildRegistration::ChildRegistration(const char* name, ChildMain main) { Registry()[name] = main; }

pid_t StartChild(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"child", kChildFlag, name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  pid_t pid = StartChild(name, args);
  return pid < 0 ? -1 : WaitChild(pid);
}

int RunChildIfRequested(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return -1;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) return 127;
  std::vector<std::string> args(argv + 3, argv + argc);
  return it->second(args);
}

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
                      const std::string& err_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<std::string> copies = args;
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, "", ""};
  auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read(out_path), read(err_path)};
}

}  // namespace orvex::testing
