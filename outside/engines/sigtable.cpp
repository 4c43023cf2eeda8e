// Writes the strings section of orvex.000: the signature table of
// engine_abi.h built from the markers and names of samples.h.
//
//   orvex_sigtable OUTPUT [--random COUNT [--ndb PEER_DATABASE]]
//   orvex_sigtable OUTPUT --updated
//
// --updated adds the detection of ORVEX_MARK_UPDATED after the list: the
// table of the newer engine an update installs.
// --random adds COUNT plain detections after the list, each a 16-byte
// marker of pseudo-random bytes (fixed seed, so every build makes the same
// table) named "Orvex-Bench.NNNN": the database a benchmark matches against.
// --ndb also writes the same detections as the body-signature text database
// of the open-source scanner the benchmarks compare with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "outside/engines/engine_abi.h"
#include "outside/engines/samples.h"

namespace {

struct Entry {
  std::uint8_t behaviour;
  std::uint8_t anchor;
  std::string marker;
  std::string name;
  const char* second_name;
  std::uint8_t flags;
  std::uint8_t verdict;
  std::uint32_t result_word;
  std::uint8_t container_bits;
  std::uint8_t submit_mark;
};

constexpr std::uint32_t Word(std::uint32_t n) { return ORVEX_RESULT_WORD_BASE + n; }

std::vector<Entry> Entries() {
  return {
      {ORVEX_SIG_EICAR, ORVEX_ANCHOR_START, ORVEX_SAMPLE_EICAR, ORVEX_NAME_EICAR, nullptr, ORVEX_FLAGS_EICAR,
       ORVEX_VERDICT_EICAR, Word(1), 0, 0},
      {ORVEX_SIG_CLEANABLE, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_CLEANABLE, ORVEX_NAME_CLEANABLE, nullptr,
       ORVEX_FLAGS_CLEANABLE, ORVEX_VERDICT_CLEANABLE, Word(2), 0, 0},
      {ORVEX_SIG_CLEAN_FAILS, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_CLEAN_FAILS, ORVEX_NAME_CLEAN_FAILS, nullptr,
       ORVEX_FLAGS_CLEAN_FAILS, ORVEX_VERDICT_CLEAN_FAILS, Word(3), 0, 0},
      {ORVEX_SIG_REPAIR, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_REPAIR_PREFIX, ORVEX_NAME_REPAIR, nullptr,
       ORVEX_FLAGS_REPAIR, ORVEX_VERDICT_REPAIR, Word(4), 0, 0},
      {ORVEX_SIG_HEURISTIC, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_HEURISTIC, ORVEX_NAME_HEURISTIC, nullptr,
       ORVEX_FLAGS_HEURISTIC, ORVEX_VERDICT_HEURISTIC, Word(5), 0, 0},
      {ORVEX_SIG_DETECT, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_DUAL, ORVEX_NAME_DUAL, ORVEX_SECOND_NAME_DUAL,
       ORVEX_FLAGS_DUAL, ORVEX_VERDICT_DUAL, Word(6), 0, 1},
      {ORVEX_SIG_BOOT, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_BOOT, ORVEX_NAME_BOOT, nullptr, ORVEX_FLAGS_BOOT,
       ORVEX_VERDICT_BOOT, Word(7), 0, 0},
      {ORVEX_SIG_UNREADABLE, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_UNREADABLE, "", nullptr, 0, 0, 0, 0, 0},
      {ORVEX_SIG_FAULT, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_FAULT, "", nullptr, 0, 0, 0, 0, 0},
      {ORVEX_SIG_LOOP, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_LOOP, "", nullptr, 0, 0, 0, 0, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, ORVEX_MAGIC_ARCHIVE, ORVEX_NAME_ARCHIVE_TYPE, nullptr, 0, 0, 0,
       ORVEX_CONTAINER_ARCH, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, ORVEX_MAGIC_ZIP, ORVEX_NAME_ZIP_TYPE, nullptr, 0, 0, 0,
       ORVEX_CONTAINER_ARCH, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, ORVEX_MAGIC_ZIP_EMPTY, ORVEX_NAME_ZIP_TYPE, nullptr, 0, 0, 0,
       ORVEX_CONTAINER_ARCH, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, ORVEX_MAGIC_PACKED, ORVEX_NAME_PACKER_TYPE, nullptr, 0, 0, 0,
       ORVEX_CONTAINER_RTP, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, ORVEX_MAGIC_SFX, ORVEX_NAME_SFX_TYPE, nullptr, 0, 0, 0,
       ORVEX_CONTAINER_SFX, 0},
      // Type names only: mail is recognised by its header, not a marker.
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, "", ORVEX_NAME_MBX_TYPE, nullptr, 0, 0, 0, ORVEX_CONTAINER_MBX, 0},
      {ORVEX_SIG_CONTAINER, ORVEX_ANCHOR_START, "", ORVEX_NAME_MIME_TYPE, nullptr, 0, 0, 0, ORVEX_CONTAINER_MIME,
       0},
  };
}

constexpr std::uint32_t kRandomMarkerLength = 16;
constexpr std::uint32_t kRandomSeed = 20250101;
constexpr std::uint32_t kRandomWordBase = 1000;

// The random records, the same on every build.
void AddRandom(std::vector<Entry>& entries, std::uint32_t count) {
  std::mt19937 random(kRandomSeed);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string marker(kRandomMarkerLength, '\0');
    for (char& c : marker) c = static_cast<char>(random() & 0xFF);
    char name[32];
    std::snprintf(name, sizeof name, "Orvex-Bench.%04u", static_cast<unsigned>(i));
    entries.push_back({ORVEX_SIG_DETECT, ORVEX_ANCHOR_ANYWHERE, marker, name, nullptr, 0x1, 0x00,
                       Word(kRandomWordBase + i), 0, 0});
  }
}

void PutU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Appends bytes (and a terminator when asked) and returns their offset.
bool Append(std::vector<std::uint8_t>& out, const std::string& bytes, bool terminate, std::uint16_t* offset) {
  if (out.size() + bytes.size() + 1 > 0xFFFF) return false;
  *offset = static_cast<std::uint16_t>(out.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (terminate) out.push_back(0);
  return true;
}

}  // namespace

bool Detects(const Entry& e) {
  switch (e.behaviour) {
    case ORVEX_SIG_EICAR:
    case ORVEX_SIG_CLEANABLE:
    case ORVEX_SIG_CLEAN_FAILS:
    case ORVEX_SIG_REPAIR:
    case ORVEX_SIG_HEURISTIC:
    case ORVEX_SIG_DETECT:
    case ORVEX_SIG_BOOT:
      return !e.marker.empty();
    default:
      return false;
  }
}

// One line per detection: name, any target type, offset (0 or anywhere),
// the marker in hex.
bool WritePeerDatabase(const char* path, const std::vector<Entry>& entries) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  for (const Entry& e : entries) {
    if (!Detects(e)) continue;
    std::fprintf(f, "%s:0:%s:", e.name.c_str(), e.anchor == ORVEX_ANCHOR_START ? "0" : "*");
    for (unsigned char c : e.marker) std::fprintf(f, "%02x", c);
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0;
}

int main(int argc, char** argv) {
  std::uint32_t random_count = 0;
  const char* peer_database = nullptr;
  if (argc == 6 && std::strcmp(argv[4], "--ndb") == 0) {
    peer_database = argv[5];
    argc = 4;
  }
  bool updated = false;
  if (argc == 3 && std::strcmp(argv[2], "--updated") == 0) {
    updated = true;
    argc = 2;
  }
  bool usage = argc != 2 && argc != 4;
  if (argc == 4) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[3], &end, 10);
    usage = std::strcmp(argv[2], "--random") != 0 || *argv[3] == '\0' || *end != '\0' || n > 10000;
    random_count = static_cast<std::uint32_t>(n);
  }
  if (usage) {
    std::fprintf(stderr, "usage: orvex_sigtable OUTPUT [--random COUNT [--ndb PEER_DATABASE] | --updated]\n");
    return 2;
  }
  std::vector<Entry> entries = Entries();
  AddRandom(entries, random_count);
  if (updated)
    entries.push_back({ORVEX_SIG_DETECT, ORVEX_ANCHOR_ANYWHERE, ORVEX_MARK_UPDATED, ORVEX_NAME_UPDATED, nullptr, 0x1,
                       0x00, Word(1003), 0, 0});
  if (peer_database && !WritePeerDatabase(peer_database, entries)) {
    std::fprintf(stderr, "orvex_sigtable: cannot write %s\n", peer_database);
    return 1;
  }
  std::vector<std::uint8_t> out(sizeof(OrvexSignatureTable) + entries.size() * sizeof(OrvexSignature), 0);
  PutU32(out, 0, ORVEX_SIGNATURE_MAGIC);
  PutU32(out, 4, ORVEX_SIGNATURE_VERSION);
  PutU32(out, 8, static_cast<std::uint32_t>(entries.size()));
  PutU32(out, 12, sizeof(OrvexSignatureTable));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::size_t at = sizeof(OrvexSignatureTable) + i * sizeof(OrvexSignature);
    std::uint16_t marker = 0, name = 0, second = 0;
    if (!Append(out, e.marker, false, &marker) || !Append(out, e.name, true, &name) ||
        (e.second_name && !Append(out, e.second_name, true, &second))) {
      std::fprintf(stderr, "orvex_sigtable: table too large\n");
      return 1;
    }
    PutU32(out, at + offsetof(OrvexSignature, result_word), e.result_word);
    PutU16(out, at + offsetof(OrvexSignature, marker), marker);
    PutU16(out, at + offsetof(OrvexSignature, marker_length), static_cast<std::uint32_t>(e.marker.size()));
    PutU16(out, at + offsetof(OrvexSignature, name), name);
    PutU16(out, at + offsetof(OrvexSignature, second_name), second);
    out[at + offsetof(OrvexSignature, behaviour)] = e.behaviour;
    out[at + offsetof(OrvexSignature, anchor)] = e.anchor;
    out[at + offsetof(OrvexSignature, result_flags)] = e.flags;
    out[at + offsetof(OrvexSignature, verdict)] = e.verdict;
    out[at + offsetof(OrvexSignature, container_bits)] = e.container_bits;
    out[at + offsetof(OrvexSignature, submit_mark)] = e.submit_mark;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::fprintf(stderr, "orvex_sigtable: cannot create %s\n", argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !ok) {
    std::fprintf(stderr, "orvex_sigtable: writing %s failed\n", argv[1]);
    return 1;
  }
  return 0;
}
