#include "scanner/engine/archive_seam.h"

#include "common/strings.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

bool IsSeparator(win::WCHAR c) { return c == u'\\' || c == u'/'; }

}  // namespace

void MakeArchiveEntryName(const win::WCHAR* display_name, win::WCHAR* name, int capacity) {
  if (name == nullptr || capacity <= 0) return;
  int length = 0;
  const int cut = capacity - 2 < kEntryNameChars - 2 ? capacity - 2 : kEntryNameChars - 2;
  if (display_name != nullptr) {
    while (length < cut && display_name[length] != 0) {
      name[length] = display_name[length];
      ++length;
    }
  }
  if (length < 0) length = 0;
  name[length] = 0;
  int dot = -1;
  for (int i = 0; i < length; ++i) {
    if (IsSeparator(name[i])) dot = -1;
    else if (name[i] == u'.') dot = i;
  }
  auto append = [&](const win::WCHAR* text) {
    for (; *text != 0 && length + 1 < capacity; ++text) name[length++] = *text;
    name[length] = 0;
  };
  if (dot < 0) {
    append(u".vir");
  } else if (dot == length - 1) {
    append(u"vir");
  } else if (length + 1 < capacity) {
    for (int i = length; i > dot; --i) name[i + 1] = name[i];
    name[dot + 1] = u'v';
    name[++length] = 0;
  }
}

std::uint32_t ArchiveChangeEntry(ObjectRecord* entry, std::uint32_t archive, win::WCHAR* name,
                                 const win::WCHAR* replacement) {
  if (entry == nullptr) return 1;
  if (name != nullptr) MakeArchiveEntryName(GuestText(entry->display_name), name, kEntryNameChars);
  ScanSession* session = SessionFromToken(entry->session);
  if (!ArchiveModuleUsable(session)) return 1;
  char name8[kEntryNameChars * 2];
  if (name != nullptr) WideToAnsi(name, name8, sizeof name8);
  return ArchiveChangeEntryCommand(entry, archive, name != nullptr ? name8 : nullptr, replacement);
}

int DeleteCurrentAttachment() { return 0; }

int RenameCurrentAttachment(win::WCHAR* new_name, int capacity) {
  if (new_name != nullptr && capacity > 0) new_name[0] = 0;
  return 0;
}

}  // namespace orvex
