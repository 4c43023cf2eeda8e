/*
 * Converts skin layouts and caption/button tables between raw resource bytes and vectors of
 * fixed-size records. Records are copied whole with memcpy, so the struct layouts are the byte
 * format and the source bytes need no alignment. Lookups then run on the parsed table, and the
 * pointer they return lasts only while that vector is unchanged.
 */
#include "console/skin_formats.h"

#include <cstring>

namespace orvex::console {

bool ParseSkinLayout(const std::uint8_t* data, std::size_t size, SkinLayoutRecord* layout) {
  if (!data || size < sizeof(SkinLayout)) return false;
  SkinLayout head;
  // With 164 bytes, (164 - 100) / 32 allows at most 2 controls; spare bytes after the records are
  // ignored.
  std::memcpy(&head, data, sizeof(head));
  // Compared by division so that no count can wrap the product.
  if (head.control_count > (size - sizeof(SkinLayout)) / sizeof(SkinControl)) return false;
  // Nothing is written to the caller's record before both checks pass, so a failed parse leaves it
  // as it was.
  layout->head = head;
  layout->controls.resize(head.control_count);
  if (head.control_count)
    std::memcpy(layout->controls.data(), data + sizeof(SkinLayout), head.control_count * sizeof(SkinControl));
  return true;
}

std::vector<std::uint8_t> WriteSkinLayout(const SkinLayoutRecord& layout) {
  SkinLayout head = layout.head;
  head.control_count = static_cast<std::uint32_t>(layout.controls.size());
  std::vector<std::uint8_t> bytes(sizeof(SkinLayout) + layout.controls.size() * sizeof(SkinControl));
  std::memcpy(bytes.data(), &head, sizeof(head));
  if (!layout.controls.empty())
    std::memcpy(bytes.data() + sizeof(SkinLayout), layout.controls.data(), layout.controls.size() * sizeof(SkinControl));
  return bytes;
}

std::vector<LayoutEntry> ParseLayoutTable(const std::uint8_t* data, std::size_t size) {
  std::vector<LayoutEntry> table;
  if (!data) return table;
  // offset never passes size, so the unsigned subtraction cannot wrap: 250 bytes give records at 0
  // and 112, and the last 26 are left.
  for (std::size_t offset = 0; size - offset >= sizeof(LayoutEntry); offset += sizeof(LayoutEntry)) {
    LayoutEntry entry;
    std::memcpy(&entry, data + offset, sizeof(entry));
    if (entry.dialog_id == 0) break;
    table.push_back(entry);
  }
  return table;
}

std::vector<std::uint8_t> WriteLayoutTable(const std::vector<LayoutEntry>& entries) {
  // The extra zeroed record has dialog id 0, which stops the reader.
  std::vector<std::uint8_t> bytes((entries.size() + 1) * sizeof(LayoutEntry), 0);
  if (!entries.empty()) std::memcpy(bytes.data(), entries.data(), entries.size() * sizeof(LayoutEntry));
  return bytes;
}

const LayoutEntry* FindLayoutEntry(const std::vector<LayoutEntry>& table, std::int32_t dialog_id,
                                   std::int32_t control_id, std::int32_t key) {
  const LayoutEntry* fallback = nullptr;
  for (const LayoutEntry& entry : table) {
    if (entry.key != key) continue;
    if (entry.dialog_id == dialog_id && entry.control_id == control_id) return &entry;
    // Keeps looping after a wildcard match, since an exact one may follow.
    if ((entry.dialog_id == dialog_id || entry.dialog_id == kLayoutAny) &&
        (entry.control_id == control_id || entry.control_id == kLayoutAny))
      fallback = &entry;
  }
  return fallback;
}

std::u16string LayoutFaceName(const LayoutEntry& entry) {
  std::size_t length = 0;
  while (length < kFaceNameChars && entry.face_name[length]) ++length;
  return std::u16string(entry.face_name, length);
}

}  // namespace orvex::console
