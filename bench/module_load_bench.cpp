// Loads a 10 MB engine module (code-like SCNS with relocations, text STRS,
// DEFLATE chunks written by the system's writer) with LoadModuleFile.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/codecs.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "plugins/fetch/module_writer.h"
#include "scanner/engine/module_loader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kCodeSize = 7u << 20;
constexpr std::size_t kTextSize = 3u << 20;

// Builds repetitive, compressible bytes from a fixed seed, so each run loads the same content. The
// relocation offsets are appended as the data grows and are therefore in ascending order.
Bytes CodeLike(std::size_t size, std::vector<std::uint32_t>* relocations) {
  std::mt19937 rng(11);
  Bytes data;
  // The last step can overshoot the size by at most 42 bytes (a copy of 43 begun one byte short),
  // so the spare 64 avoid a reallocation.
  data.reserve(size + 64);
  std::uint32_t address = 0x1000;
  while (data.size() < size) {
    switch (rng() % 5) {
      case 0:  // an absolute address that the RELO chunk names
        data.push_back(0xA1);
        // Taken after the opcode byte is pushed, so it names the first address byte: with the
        // opcode at offset 10, the entry is 11. The address follows in little-endian order.
        relocations->push_back(static_cast<std::uint32_t>(data.size()));
        address += rng() % 64;
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(address >> (8 * k)));
        break;
      case 1:
        data.insert(data.end(), 1 + rng() % 16, 0);
        break;
      case 2:
        if (data.size() > 4096) {
          // Copies 4 to 43 bytes from 1 to 4000 bytes back, and may read bytes it has just
          // appended: at distance 1 it repeats the last byte. The size test above keeps the start
          // inside the data; shorter data falls through to the literal case.
          const std::size_t from = data.size() - 1 - rng() % 4000;
          const std::size_t n = 4 + rng() % 40;
          for (std::size_t i = 0; i < n; ++i) data.push_back(data[from + i]);
          break;
        }
        [[fallthrough]];
      default:
        for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>(rng() % 97));
    }
  }
  // Cutting the overshoot can split the last address. The loop below then drops entries whose four
  // bytes cross the end: one at size - 4 stays, one at size - 3 goes. Ascending order makes
  // checking the back enough.
  data.resize(size);
  while (!relocations->empty() && relocations->back() + 4 > size) relocations->pop_back();
  return data;
}

Bytes TextLike(std::size_t size) {
  static const char* const kWords[] = {"scanner ", "engine ",  "module ", "the ",   "of ",        "update ",
                                       "chunk ",   "version ", "\r\n",    "build ", "signature ", "file "};
  std::mt19937 rng(12);
  Bytes data;
  while (data.size() < size) {
    const char* w = kWords[rng() % 12];
    data.insert(data.end(), w, w + std::strlen(w));
    if (rng() % 16 == 0) {
      const std::string n = std::to_string(rng() % 100000);
      data.insert(data.end(), n.begin(), n.end());
    }
  }
  data.resize(size);
  return data;
}

// Writes the module once into a temporary folder of its own and removes both at the end. A failed
// step aborts, since there would be nothing to measure.
struct Fixture {
  std::string path;
  std::u16string windows_path;
  long file_size = 0;
  Fixture() {
    char folder[] = "/tmp/module_load_bench.XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    path = std::string(folder) + "/orvex.000";
    windows_path = win::LinuxToWindowsPath(path);

    std::vector<std::uint32_t> relocations;
    std::vector<orvex::ModuleChunkData> chunks(3);
    chunks[0].tag = orvex::kChunkTagSCNS;
    // This must run before the RELO chunk is filled, because it also produces the offsets stored
    // there.
    chunks[0].bytes = CodeLike(kCodeSize, &relocations);
    chunks[1].tag = orvex::kChunkTagRELO;
    // Each offset becomes four little-endian bytes: 0x1234 is stored as 34 12 00 00.
    for (std::uint32_t r : relocations)
      for (int k = 0; k < 4; ++k) chunks[1].bytes.push_back(static_cast<std::uint8_t>(r >> (8 * k)));
    chunks[2].tag = orvex::kChunkTagSTRS;
    chunks[2].bytes = TextLike(kTextSize);

    orvex::ModuleHeader header{};
    std::strcpy(header.version_text, "7.0.1");
    header.build = 4242;
    header.date = orvex::PackDate(2026, 1, 1);
    header.valid_until = orvex::PackDate(2031, 1, 1);
    const win::HANDLE out =
        win::CreateFileW(windows_path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (out == win::INVALID_HANDLE_VALUE ||
        orvex::WriteModuleFile(0, header, chunks, orvex::DrawScrambleKey(), out) != 0)
      std::abort();
    // Closed before the file is opened again to measure its size on disk.
    win::CloseHandle(out);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) {
      std::fseek(f, 0, SEEK_END);
      file_size = std::ftell(f);
      std::fclose(f);
    }
  }
  ~Fixture() {
    std::remove(path.c_str());
    // rmdir removes only an empty folder, so the file has to go first.
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

void BM_LoadModuleFile(benchmark::State& state) {
  // Static, so repeated calls by the library share one file and its creation stays outside the
  // timed loop.
  static Fixture fixture;
  orvex::enginecpu::GuestSpace& space = orvex::enginecpu::GuestSpace::Instance();
  for (auto _ : state) {
    orvex::EngineModule record{};
    if (orvex::LoadModuleFile(orvex::kLoadScannerOptions, fixture.windows_path.c_str(), nullptr, &record) != 0) {
      state.SkipWithError("load failed");
      break;
    }
    // Both regions are given back after each load, or they would pile up in the guest space over
    // the iterations. The pause keeps this out of the result.
    state.PauseTiming();
    space.Release(record.scns_base);
    space.Release(record.strings_base);
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fixture.file_size) / (1 << 20);
  // The rate counts the 10 MiB of unpacked code and text, while file_MB shows the size of the file
  // on disk.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kCodeSize + kTextSize)));
}

BENCHMARK(BM_LoadModuleFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
