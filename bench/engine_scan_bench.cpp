// Scans random data through our engine's scan entry with the bench database
// (the usual list and 1000 random 16-byte markers) and sets the throughput
// beside that of a bare loop on the same engine CPU, so a slow matcher shows
// up as a low ratio rather than as a slow CPU, and beside a byte loop of
// this program's own (the machine's limit). Without ORVEX_ENGINE_CPU set it
// runs once on each engine CPU.
//
//   engine_scan_bench [TOTAL_MB [FILES [ENGINE]]]
//
// 256 MB in 16 files by default; ENGINE is a test engine's file name
// (orvex-bench.000 unless given).
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "outside/engines/engine_abi.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/session.h"

namespace {

using orvex::enginecpu::CallStatus;
using orvex::enginecpu::EngineCpu;
using orvex::enginecpu::GuestAddress;
using orvex::enginecpu::GuestProtection;
using orvex::enginecpu::GuestSpace;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopBytes = 64u << 20;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

bool WriteRandomFile(const std::string& path, std::size_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> words(size / 8);
  for (std::uint64_t& w : words) w = random();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
  return static_cast<bool>(out);
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code error;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
}

// u32 sum(const u8* bytes, u32 count): the byte-sum loop the engine's own
// search loop is measured against (count > 0).
constexpr std::uint8_t kSumLoop[] = {
    0x56,                    // push esi
    0x8B, 0x74, 0x24, 0x08,  // mov esi, [esp+8]
    0x8B, 0x4C, 0x24, 0x0C,  // mov ecx, [esp+12]
    0x31, 0xC0,              // xor eax, eax
    0x0F, 0xB6, 0x16,        // again: movzx edx, byte [esi]
    0x01, 0xD0,              // add eax, edx
    0x46,                    // inc esi
    0x49,                    // dec ecx
    0x75, 0xF7,              // jnz again
    0x5E,                    // pop esi
    0xC3,                    // ret
};

// MB/s of the bare loop over kLoopBytes of guest memory; negative on failure.
double RawLoopThroughput() {
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress code = space.Allocate(sizeof kSumLoop, GuestProtection::kExecuteReadWrite);
  const GuestAddress data = space.Allocate(kLoopBytes, GuestProtection::kReadWrite);
  std::unique_ptr<EngineCpu> cpu = EngineCpu::Create();
  double mbps = -1;
  if (code && data && cpu) {
    std::memcpy(space.HostPointer(code, sizeof kSumLoop), kSumLoop, sizeof kSumLoop);
    auto* bytes = static_cast<std::uint8_t*>(space.HostPointer(data, kLoopBytes));
    std::mt19937 random(7);
    std::uint32_t expected = 0;
    for (std::uint32_t i = 0; i < kLoopBytes; ++i) {
      bytes[i] = static_cast<std::uint8_t>(random());
      expected += bytes[i];
    }
    cpu->set_budget_ms(0);
    // The median of three runs: a shared machine makes single runs jumpy.
    std::vector<double> runs;
    for (int run = 0; run < 3; ++run) {
      std::uint32_t sum = 0;
      const Clock::time_point start = Clock::now();
      const CallStatus status = cpu->Call(code, {data, kLoopBytes}, &sum);
      const double seconds = Seconds(start);
      if (status != CallStatus::kOk || sum != expected) {
        std::fprintf(stderr, "raw loop failed: %s (sum %08x, expected %08x)\n", cpu->fault_text().c_str(), sum,
                     expected);
        break;
      }
      runs.push_back(kLoopBytes / 1048576.0 / seconds);
    }
    if (runs.size() == 3) {
      std::sort(runs.begin(), runs.end());
      mbps = runs[1];
    }
  }
  cpu.reset();
  if (data) space.Release(data);
  if (code) space.Release(code);
  return mbps;
}

// MB/s of a byte-sum loop compiled into this program, over the same amount
// of data: the speed the machine gives.
double HostLoopThroughput() {
  std::vector<std::uint8_t> bytes(kLoopBytes);
  std::mt19937 random(7);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  std::vector<double> runs;
  for (int run = 0; run < 3; ++run) {
    const Clock::time_point start = Clock::now();
    std::uint32_t sum = 0;
    const volatile std::uint8_t* p = bytes.data();  // byte by byte, as the guest loop
    for (std::uint32_t i = 0; i < kLoopBytes; ++i) sum += p[i];
    const double seconds = Seconds(start);
    if (sum == 0x12345678u) std::printf(" ");
    runs.push_back(kLoopBytes / 1048576.0 / seconds);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

// Runs this program again once per engine CPU.
int RunOnEachCpu(char** argv) {
  int status = 0;
  for (const char* backend : {"native", "emulated"}) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("ORVEX_ENGINE_CPU", backend, 1);
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    int child = 0;
    waitpid(pid, &child, 0);
    if (!WIFEXITED(child) || WEXITSTATUS(child) != 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("ORVEX_ENGINE_CPU")) return RunOnEachCpu(argv);
  const std::uint32_t total_mb = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
  const std::uint32_t files = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 16;
  if (total_mb == 0 || files == 0 || total_mb % files != 0) {
    std::fprintf(stderr, "usage: engine_scan_bench [TOTAL_MB [FILES [ENGINE]]] (TOTAL_MB a multiple of FILES)\n");
    return 2;
  }
  const std::string engine = argc > 3 ? argv[3] : "orvex-bench.000";
  const std::size_t file_size = static_cast<std::size_t>(total_mb / files) << 20;

  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = pattern;
  setenv("ORVEX_ROOT", root.c_str(), 1);
  win::SetInstallRoot(root);
  std::filesystem::create_directories(root + "/engine");
  int status = 1;
  auto session = std::make_unique<orvex::ScanSession>();
  std::memset(static_cast<void*>(session.get()), 0, sizeof(orvex::ScanSession));
  std::vector<std::string> paths;
  do {
    if (!CopyFile(std::string(ORVEX_TEST_ENGINES_DIR) + "/" + engine, root + "/engine/orvex.000")) {
      std::fprintf(stderr, "no %s in %s\n", engine.c_str(), ORVEX_TEST_ENGINES_DIR);
      break;
    }
    std::mt19937_64 random(42);
    for (std::uint32_t i = 0; i < files; ++i) {
      paths.push_back(root + "/data" + std::to_string(i) + ".bin");
      if (!WriteRandomFile(paths.back(), file_size, random)) {
        std::fprintf(stderr, "cannot write %s\n", paths.back().c_str());
        break;
      }
    }
    if (paths.size() != files) break;

    const std::u16string folder = win::LinuxToWindowsPath(root + "/engine") + u"\\";
    const int opened = orvex::OpenEngineSession(session.get(), folder.c_str(), 0);
    if (opened != 0) {
      std::fprintf(stderr, "OpenEngineSession gave %d\n", opened);
      break;
    }
    orvex::ApplySessionSettings(session.get());
    session->engine.cpu->set_budget_ms(0);  // 16 MB in one call is no run-away

    std::uint32_t detections = 0, faults = 0;
    const Clock::time_point start = Clock::now();
    for (const std::string& path : paths) {
      orvex::ObjectRecord* object = orvex::NewObjectRecord();
      object->session = session->engine_token;
      object->kind = orvex::kKindUnknown;
      object->result_index = -1;
      object->path = orvex::NewGuestText(win::LinuxToWindowsPath(path).c_str());
      object->display_name = object->path;
      if (orvex::EngineScanObject(object, 0) != 0) ++detections;
      if (object->state & orvex::kStateEngineFault) ++faults;
      orvex::FreeGuestBlock(object->sample);
      orvex::FreeGuestBlock(object->path);
      orvex::FreeObjectRecord(object);
    }
    const double seconds = Seconds(start);
    const double scan_mbps = total_mb / seconds;
    const double raw_mbps = RawLoopThroughput();
    std::printf("engine CPU  : %s\n", orvex::enginecpu::EngineCpuBackend());
    std::printf("engine      : %s\n", engine.c_str());
    std::printf("engine scan : %u MB in %u files, %.2f s, %.1f MB/s (%u detections, %u faults)\n", total_mb, files,
                seconds, scan_mbps, detections, faults);
    if (raw_mbps < 0) break;
    std::printf("raw loop    : %u MB byte sum on the engine CPU, %.1f MB/s (median of 3)\n", kLoopBytes >> 20, raw_mbps);
    std::printf("ratio       : engine scan at %.1f%% of the raw loop\n", 100.0 * scan_mbps / raw_mbps);
    const double host_mbps = HostLoopThroughput();
    std::printf("host loop   : the same byte sum compiled here, %.1f MB/s; engine scan at %.1f%% of it\n\n",
                host_mbps, 100.0 * scan_mbps / host_mbps);
    status = detections == 0 && faults == 0 ? 0 : 1;
  } while (false);
  orvex::CloseEngineSession(session.get());
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
