// The entries of a quarantine information file (".OQI"): QuarantineEntry
// records, each with its object's path and reason texts behind it, as the
// scanner writes them, and the one walk that reads them for the kernel
// service and the control centre alike, with every length and offset
// checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

constexpr std::uint32_t kQuarantineMagic = 0x4E45514Fu;  // "OQEN"
constexpr std::uint32_t kQuarantineMaxEntry = 0x20000;
constexpr std::uint32_t kReasonPlainText = 256;
constexpr std::uint32_t kReasonInfectionValue = 512;
constexpr std::uint32_t kQuarantineInsideContainer = 0x80000000u;

#pragma pack(push, 1)
struct QuarantineEntry {
  std::uint32_t magic;
  std::uint32_t length;  // header and both strings
  std::uint32_t reason_kind;
  std::uint32_t flags;
  std::uint32_t name_offset;    // 84
  std::uint32_t reason_offset;  // 84 + the name's bytes with its terminator
  std::uint32_t count;          // times quarantined
  std::uint32_t crc;
  std::uint8_t zero32[28];
  std::uint32_t size;
  std::uint32_t zero64;
  std::uint32_t time_low;  // FILETIME (UTC)
  std::uint32_t time_high;
  std::uint32_t identifier;
  std::uint32_t zero80;
};
#pragma pack(pop)
static_assert(sizeof(QuarantineEntry) == 84);
static_assert(offsetof(QuarantineEntry, count) == 24);
static_assert(offsetof(QuarantineEntry, size) == 60);
static_assert(offsetof(QuarantineEntry, time_low) == 68);
static_assert(offsetof(QuarantineEntry, identifier) == 76);

// The walk ends at an entry that is not "OQEN", shorter than its header,
// longer than kQuarantineMaxEntry or reaching past the end.
struct QuarantineEntryView {
  std::uint32_t offset;
  QuarantineEntry header;
  std::u16string path;
  std::u16string reason;
  // Its path and reason start behind the header and inside the entry, and
  // are terminated inside it.
  bool valid;
};
// Every whole entry in file order; *tail (may be null) gets the offset
// where the walk stopped (the end when every entry was whole).
std::vector<QuarantineEntryView> WalkQuarantineEntries(const std::vector<std::uint8_t>& bytes, std::uint32_t* tail);
// The entry at `offset`; false when it is not a whole, valid entry.
bool ViewQuarantineEntry(const std::vector<std::uint8_t>& bytes, std::uint32_t offset, QuarantineEntryView* view);

}  // namespace orvex
