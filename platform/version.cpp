/*
 * Finds the version resource in the note segments of a 64-bit ELF file and looks values up in the
 * resulting block. Nothing is cached: GetFileVersionInfoSizeW and GetFileVersionInfoW each read
 * the file again through ReadVersionResource. VerQueryValueW works on memory alone, stepping down
 * from the root node one name at a time with ReadNode. A caller gets the size, fills a buffer of
 * that size, queries it and keeps it alive while using the results.
 */
#include "platform/version.h"

#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace win {
namespace {

// Note areas larger than this are no resource notes of ours.
constexpr std::uint64_t kMaxNoteArea = 64u << 20;
constexpr WORD kVersionInfoId = 1;

// Closes the file at the end of the scope.
class FileCloser {
 public:
  explicit FileCloser(HANDLE file) : file_(file) {}
  ~FileCloser() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }

 private:
  HANDLE file_;
};

bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD got = 0;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, buffer, size, &got, nullptr) &&
         got == size;
}

// The version resource's bytes from the file's resource notes; false with
// the last error set.
bool ReadVersionResource(LPCWSTR file_name, std::vector<BYTE>* out) {
  if (!file_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HANDLE file = CreateFileW(file_name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, 0);
  if (file == INVALID_HANDLE_VALUE) return false;
  FileCloser closer(file);
  Elf64_Ehdr header;
  // A file too short for the header also ends here with ERROR_BAD_FORMAT. The e_phentsize test
  // matters below, where header i is read at e_phoff + i * sizeof ph.
  if (!ReadAt(file, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  std::vector<ResourceEntry> entries;
  std::vector<std::vector<BYTE>> areas;  // the entries point into these
  for (WORD i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    // An unreadable header ends the scan, but the entries gathered so far are still searched.
    if (!ReadAt(file, header.e_phoff + std::uint64_t{i} * sizeof ph, &ph, sizeof ph)) break;
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNoteArea) continue;
    std::vector<BYTE> area(ph.p_filesz);
    if (!ReadAt(file, ph.p_offset, area.data(), static_cast<DWORD>(area.size()))) continue;
    ParseResourceNotes(area.data(), area.size(), ph.p_align >= 8 ? 8 : 4, &entries);
    // Moving a vector hands over its heap buffer, so the pointers in entries stay valid; a copy
    // would leave them dangling.
    areas.push_back(std::move(area));
  }
  for (const ResourceEntry& entry : entries) {
    if (!entry.type.is_id || entry.type.id != kRtVersion || !entry.name.is_id || entry.name.id != kVersionInfoId)
      continue;
    // The first match wins. Its bytes are copied because areas is destroyed on return.
    out->assign(entry.data, entry.data + entry.size);
    return true;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return false;
}

WORD Word(const BYTE* p) {
  WORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::size_t Align4(std::size_t v) { return (v + 3) & ~std::size_t{3}; }

// One node of the version tree: {wLength, wValueLength, wType, key, value,
// children}, all inside [start, start + length).
struct VersionNode {
  std::size_t start = 0, length = 0;
  std::u16string key;
  std::size_t value_at = 0, value_bytes = 0;
  bool text = false;
  std::size_t children_at = 0;
};

// Reads the node at `at` of `size` bytes; false when it does not fit.
bool ReadNode(const BYTE* block, std::size_t size, std::size_t at, VersionNode* node) {
  // The order of the tests matters: size - at would wrap around if at were larger.
  if (at > size || size - at < 6) return false;
  const std::size_t length = Word(block + at);
  if (length < 6 || length > size - at) return false;
  const std::size_t end = at + length;
  node->start = at;
  node->length = length;
  node->text = Word(block + at + 4) == 1;
  node->key.clear();
  std::size_t p = at + 6;
  for (;;) {
    // A length of at least 6 starts p no later than end, and each step is checked first, so end -
    // p cannot wrap. A key without a terminator fails the node.
    if (end - p < 2) return false;
    const WORD c = Word(block + p);
    p += 2;
    if (c == 0) break;
    node->key.push_back(static_cast<char16_t>(c));
  }
  // Offsets are aligned from the block start, not the node start. For a root with the 15-character
  // key VS_VERSION_INFO, p is 6 + 30 + 2 = 38 and becomes 40; a 52-byte value then puts
  // children_at at 92.
  p = Align4(p);
  const std::size_t value_words = Word(block + at + 2);
  // Text values are counted in 16-bit units, so a count of 4 means 8 bytes; other values are
  // counted in bytes.
  std::size_t value_bytes = node->text ? value_words * 2 : value_words;
  if (p > end) p = end;
  if (value_bytes > end - p) value_bytes = end - p;
  node->value_at = p;
  node->value_bytes = value_bytes;
  node->children_at = std::min(Align4(p + value_bytes), end);
  return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR file_name, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<BYTE> resource;
  if (!ReadVersionResource(file_name, &resource)) return 0;
  return static_cast<DWORD>(resource.size());
}

BOOL GetFileVersionInfoW(LPCWSTR file_name, DWORD, DWORD length, LPVOID data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<BYTE> resource;
  if (!ReadVersionResource(file_name, &resource)) return FALSE;
  std::memcpy(data, resource.data(), std::min<std::size_t>(length, resource.size()));
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, UINT* length) {
  if (!block || !sub_block || !buffer || !length) return FALSE;
  const BYTE* bytes = static_cast<const BYTE*>(block);
  // The size comes from the block's own first word, so the caller must pass a block that was
  // copied whole.
  const std::size_t size = Word(bytes);
  VersionNode node;
  if (!ReadNode(bytes, size, 0, &node)) return FALSE;
  const WCHAR* p = sub_block;
  for (;;) {
    while (*p == u'\\') ++p;
    if (!*p) break;
    std::u16string part;
    while (*p && *p != u'\\') part.push_back(*p++);
    // The wanted child among the node's children.
    bool found = false;
    // ReadNode accepts no node shorter than 6 bytes, so the offset grows on each pass and the loop
    // ends.
    for (std::size_t at = node.children_at; at < node.start + node.length;) {
      VersionNode child;
      if (!ReadNode(bytes, node.start + node.length, at, &child)) break;
      if (lstrcmpiW(child.key.c_str(), part.c_str()) == 0) {
        node = child;
        found = true;
        break;
      }
      at = Align4(child.start + child.length);
    }
    if (!found) return FALSE;
  }
  // Only the root starts at 0, so this is the case of a path that is empty or just backslashes.
  if (node.start == 0) {
    if (node.value_bytes < sizeof(VS_FIXEDFILEINFO)) return FALSE;
    *buffer = const_cast<BYTE*>(bytes + node.value_at);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  *buffer = const_cast<BYTE*>(bytes + node.value_at);
  if (!node.text) {
    *length = static_cast<UINT>(node.value_bytes);
    return TRUE;
  }
  // A text ends at its terminator, which the resource must hold.
  std::size_t chars = 0;
  while (chars * 2 + 2 <= node.value_bytes && Word(bytes + node.value_at + chars * 2) != 0) ++chars;
  // "1.0" with its terminator has 8 bytes: chars stops at 3, 3 * 2 + 2 fits, and the length is 4.
  // With only 6 bytes the terminator is missing and the lookup fails.
  if (chars * 2 + 2 > node.value_bytes) return FALSE;
  *length = static_cast<UINT>(chars + 1);
  return TRUE;
}

}  // namespace win
