// The real scanner on a ZIP of mixed deflated files beside the same files in
// a folder: the two times, their ratio (the aim: the ZIP at most twice the
// folder's time) and `unzip -t` on the ZIP for comparison.
//
//   archive_scan_bench [MEGABYTES]   (256 unless given)
//
// The scanner runs from an installation folder of its own (its program, the
// main engine and the archive module) with a temporary root, every file
// scanned (/all), archives opened (/arch), report only.
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_install.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::function<int()>& run, int* exit_code) {
  const auto start = std::chrono::steady_clock::now();
  *exit_code = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int RunScanner(const std::string& program, const std::string& target) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(program.c_str(), program.c_str(), "/noquestion", "/all", "/arch", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Words from a small vocabulary (deflates about 3:1) or random bytes.
std::string MakeFile(std::mt19937& random, std::size_t size, bool text) {
  std::string out;
  out.reserve(size);
  if (!text) {
    while (out.size() < size) out.push_back(static_cast<char>(random() & 0xFF));
    return out;
  }
  static const char* const kWords[] = {"scan", "engine", "archive", "entry", "module", "result", "object", "file"};
  while (out.size() < size) {
    out += kWords[random() % 8];
    out += (random() % 12 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const fs::path root = fs::temp_directory_path() / ("orvex-archive-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "bin");
  fs::create_directories(root / "temp");
  fs::create_directories(root / "files");
  fs::create_directories(root / "zip");
  orvex::bench::CopyInstallation(ORVEX_PROGRAM, root / "bin");
  setenv("ORVEX_ROOT", root.c_str(), 1);

  // Files of 64 KiB to 8 MiB, three of four text.
  std::mt19937 random(20250101);
  std::vector<orvex::testing::ZipEntry> entries;
  std::size_t total = 0;
  for (int i = 0; total < megabytes << 20; ++i) {
    const std::size_t size = std::size_t{64 << 10} << (random() % 8);
    const std::string name = "file" + std::to_string(i) + (i % 4 == 3 ? ".bin" : ".txt");
    std::string data = MakeFile(random, size, i % 4 != 3);
    std::ofstream(root / "files" / name, std::ios::binary) << data;
    entries.push_back({name, std::move(data)});
    total += size;
  }
  const fs::path zip = root / "zip" / "mixed.zip";
  std::ofstream(zip, std::ios::binary) << orvex::testing::MakeZip(entries);
  entries.clear();
  std::printf("%zu MB in %zu files; the ZIP %.1f MB\n", total >> 20, static_cast<std::size_t>(std::distance(
      fs::directory_iterator(root / "files"), fs::directory_iterator())), fs::file_size(zip) / 1048576.0);

  const std::string program = (root / "bin" / "orvex").string();
  int code = 0;
  const double folder = Seconds([&] { return RunScanner(program, (root / "files").string()); }, &code);
  std::printf("folder: %.2f s (exit code %d)\n", folder, code);
  const double archive = Seconds([&] { return RunScanner(program, (root / "zip").string()); }, &code);
  std::printf("ZIP:    %.2f s (exit code %d), %.2f times the folder (aim: at most 2)\n", archive, code,
              archive / folder);
  const double unzip =
      Seconds([&] { return std::system(("unzip -tqq '" + zip.string() + "' >/dev/null").c_str()); }, &code);
  std::printf("unzip -t: %.2f s (exit status %d)\n", unzip, code);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
