#include "common/quarantine_entries.h"

#include <cstring>

namespace orvex {

namespace {

constexpr std::uint32_t kHeader = sizeof(QuarantineEntry);

// A terminated text that starts after the header and inside the entry.
bool TextAt(const std::uint8_t* entry, std::uint32_t length, std::uint32_t offset, std::u16string* text) {
  text->clear();
  if (offset < kHeader || offset >= length) return false;
  for (std::uint32_t at = offset; at + 2 <= length; at += 2) {
    char16_t c;
    std::memcpy(&c, entry + at, 2);
    if (c == 0) return true;
    text->push_back(c);
  }
  text->clear();
  return false;
}

// The header at `at` when it is a whole entry inside the bytes.
bool WholeEntry(const std::vector<std::uint8_t>& bytes, std::uint32_t at, QuarantineEntry* header) {
  if (at > bytes.size() || bytes.size() - at < kHeader) return false;
  std::memcpy(header, bytes.data() + at, kHeader);
  return header->magic == kQuarantineMagic && header->length >= kHeader && header->length <= kQuarantineMaxEntry &&
         header->length <= bytes.size() - at;
}

void Fill(const std::vector<std::uint8_t>& bytes, std::uint32_t at, QuarantineEntryView* view) {
  view->offset = at;
  const std::uint8_t* entry = bytes.data() + at;
  view->valid = TextAt(entry, view->header.length, view->header.name_offset, &view->path) &&
                TextAt(entry, view->header.length, view->header.reason_offset, &view->reason);
  if (!view->valid) view->path.clear(), view->reason.clear();
}

}  // namespace

std::vector<QuarantineEntryView> WalkQuarantineEntries(const std::vector<std::uint8_t>& bytes, std::uint32_t* tail) {
  std::vector<QuarantineEntryView> entries;
  std::uint32_t at = 0;
  QuarantineEntryView view{};
  // A length that cannot hold its header, or more than the file holds,
  // ends the file: nothing after it can be trusted to start where it says.
  while (WholeEntry(bytes, at, &view.header)) {
    Fill(bytes, at, &view);
    entries.push_back(view);
    at += view.header.length;
  }
  if (tail) *tail = at;
  return entries;
}

bool ViewQuarantineEntry(const std::vector<std::uint8_t>& bytes, std::uint32_t offset, QuarantineEntryView* view) {
  if (!WholeEntry(bytes, offset, &view->header)) return false;
  Fill(bytes, offset, view);
  return view->valid;
}

}  // namespace orvex
