// Decodes the same 64 MB raw DEFLATE stream (mixed text and binary, zlib's
// default level) with our decoder and with zlib's inflate, and prints how
// fast ours is relative to zlib.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scanner/engine/chunk_unpack.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Small enough for zlib's 32-bit counters, so each direction can be done in a single call.
constexpr std::size_t kSize = 64u << 20;

// Each round adds a text and a binary block, so 128 rounds reach the size. The fixed seed yields
// the same bytes on every run, which keeps results comparable.
Bytes MakeData() {
  std::mt19937 rng(2024);
  static const char* const kWords[] = {"scanner ", "engine ",  "module ", "the ",   "of ",     "update ",
                                       "chunk ",   "version ", "\r\n",    "build ", "signature ", "file "};
  Bytes data;
  // The spare bytes are room for blocks that run a little past their ends before the final resize.
  data.reserve(kSize + 4096);
  while (data.size() < kSize) {
    // Alternate 256 KB of text with 256 KB of code-like binary.
    const std::size_t text_end = data.size() + (256u << 10);
    while (data.size() < text_end) {
      const char* w = kWords[rng() % 12];
      data.insert(data.end(), w, w + std::strlen(w));
      if (rng() % 16 == 0) {
        const std::string n = std::to_string(rng() % 100000);
        data.insert(data.end(), n.begin(), n.end());
      }
    }
    const std::size_t binary_end = data.size() + (256u << 10);
    std::uint32_t address = rng();
    while (data.size() < binary_end) {
      switch (rng() % 5) {
        case 0:  // an instruction-like pattern with a changing address
          data.push_back(0xE8);
          // Growing by at most 63 leaves the upper bytes mostly unchanged, which gives short
          // repeats. The bytes go in lowest first: 0x12345678 becomes 78 56 34 12.
          address += rng() % 64;
          for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(address >> (8 * k)));
          break;
        case 1:
          data.insert(data.end(), 1 + rng() % 16, 0);
          break;
        case 2:
          if (data.size() > 4096) {
            const std::size_t from = data.size() - 1 - rng() % 4000;
            const std::size_t n = 4 + rng() % 40;
            // The source may run into bytes just appended, as in an overlapping DEFLATE match: 2
            // back for 4 bytes after "ab" appends "abab".
            for (std::size_t i = 0; i < n; ++i) data.push_back(data[from + i]);
          }
          break;
        default:
          for (int i = 0; i < 6; ++i) data.push_back(static_cast<std::uint8_t>(rng() % 97));
      }
    }
  }
  // Cuts the overshoot; the output buffer and both benchmarks count on exactly kSize bytes.
  data.resize(kSize);
  return data;
}

// The original data, its compressed stream and one output buffer that both benchmarks overwrite in
// turn.
struct Fixture {
  Bytes data;
  Bytes stream;
  Bytes out;
  Fixture() : data(MakeData()), out(kSize) {
    z_stream zs{};
    // Window bits of -15 mean raw DEFLATE with a 32 KB window and no header or checksum; BM_Zlib
    // must pass the same value.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With room for the worst case, one deflate call with Z_FINISH completes the stream; it is
    // then cut to its real length.
    stream.resize(deflateBound(&zs, data.size()));
    zs.next_in = data.data();
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = stream.data();
    zs.avail_out = static_cast<uInt>(stream.size());
    deflate(&zs, Z_FINISH);
    stream.resize(zs.total_out);
    deflateEnd(&zs);
  }
};

// Built on the first call, which main makes before any benchmark runs.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_Ours(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::size_t produced = 0;
    const auto status = orvex::InflateRaw(f.stream.data(), f.stream.size(), f.out.data(), f.out.size(), &produced);
    if (status != orvex::InflateStatus::kOk || produced != kSize) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  // Compared outside the timed loop, and before BM_Zlib writes to the same buffer.
  if (std::memcmp(f.out.data(), f.data.data(), kSize) != 0) state.SkipWithError("output differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Zlib(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    z_stream zs{};
    inflateInit2(&zs, -15);
    zs.next_in = f.stream.data();
    zs.avail_in = static_cast<uInt>(f.stream.size());
    zs.next_out = f.out.data();
    zs.avail_out = static_cast<uInt>(f.out.size());
    // The buffer holds the whole result, so a single call must reach the stream's end; anything
    // else is a failure.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib failed");
    inflateEnd(&zs);
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The millisecond unit matters beyond display: main divides the kept times by 1000 to get seconds.
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Zlib)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the real time per iteration of each run for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      // The minimum time is added to the name after a slash, so cutting there leaves the plain
      // BM_Ours that main looks up. A later run of the same name replaces the earlier one.
      times_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("data %zu bytes, stream %zu bytes\n", Shared().data.size(), Shared().stream.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.times_.find("BM_Ours");
  const auto zlib = reporter.times_.find("BM_Zlib");
  // A benchmark filter on the command line can leave either one out, and then there is no ratio to
  // print.
  if (ours != reporter.times_.end() && zlib != reporter.times_.end() && ours->second > 0) {
    // Times are inverse to speed, so zlib's goes on top: 200 ms for ours and 150 ms for zlib give
    // 0.75, or 320 vs 427 MB/s.
    std::printf("ours %.1f ms, zlib %.1f ms: ours runs at %.2f of zlib's speed (%.0f vs %.0f MB/s)\n", ours->second,
                zlib->second, zlib->second / ours->second, kSize / 1048576.0 / (ours->second / 1000.0),
                kSize / 1048576.0 / (zlib->second / 1000.0));
  }
  benchmark::Shutdown();
  return 0;
}
