// Runs the real scanner over the benchmark corpus (bench/make_corpus.sh) with
// the bench database (EICAR, our samples and 1000 random 16-byte markers)
// and prints files/s, MB/s and the scanner's peak resident memory, on each
// engine CPU in turn.
//
//   scan_bench CORPUS [RUNS]
//
// The scanner runs from an installation folder of its own (its program and
// the bench engine as orvex.000) with a temporary root, every file scanned
// (/all), report only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_install.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench CORPUS [RUNS]\n");
    return 2;
  }
  const fs::path corpus = fs::absolute(argv[1]);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::uint64_t files = 0, bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    ++files;
    bytes += entry.file_size();
  }

  // The installation: the program beside the bench engine.
  const fs::path install = fs::temp_directory_path() / ("orvex-scan-bench-" + std::to_string(getpid()));
  fs::create_directories(install / "bin");
  // The whole installation (a module missing is waited for at start), with
  // the bench engine in place of the usual one.
  orvex::bench::CopyInstallation(ORVEX_PROGRAM, install / "bin");
  fs::copy_file(std::string(ORVEX_TEST_ENGINES_DIR) + "/orvex-bench.000", install / "bin" / "orvex.000",
                fs::copy_options::overwrite_existing);
  const std::string program = (install / "bin" / "orvex").string();
  const std::string report = (install / "report.txt").string();
  setenv("ORVEX_ROOT", install.c_str(), 1);

  std::printf("corpus: %llu files, %.1f MB\n", static_cast<unsigned long long>(files), bytes / 1048576.0);
  bool found = true;
  for (const char* backend : {"native", "emulated"}) {
    setenv("ORVEX_ENGINE_CPU", backend, 1);
    double best = 1e30;
    long peak_kb = 0;
    int exit_code = -1;
    for (int run = 0; run < runs; ++run) {
      std::fflush(stdout);
      const auto start = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        const std::string report_option = "/report=" + report;
        execl(program.c_str(), program.c_str(), "/noquestion", "/all", "/logrewrite", report_option.c_str(),
              corpus.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      struct rusage usage {};
      wait4(pid, &status, 0, &usage);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      best = std::min(best, seconds);
      peak_kb = std::max(peak_kb, usage.ru_maxrss);
      std::printf("%s run %d: %.2f s, exit code %d\n", backend, run + 1, seconds, exit_code);
    }
    std::printf("%s engine CPU: %.0f files/s, %.1f MB/s, peak RSS %.1f MB\n", backend, files / best,
                bytes / 1048576.0 / best, peak_kb / 1024.0);
    found = found && exit_code == 1;  // the EICAR copies must be found
  }
  std::error_code ignored;
  fs::remove_all(install, ignored);
  return found ? 0 : 1;
}
