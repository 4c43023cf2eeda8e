/*
 * Renames, removes or replaces infected objects that sit inside something else. For a container
 * entry, ArchiveChangeEntry builds the new name, checks that the session has a usable archive
 * module and passes the change to it as a command. For a mail attachment, the functions work on
 * g_attachment, which SetCurrentMailAttachment has to fill first; rename and delete take effect in
 * the message only once it is saved.
 */
#include "scanner/engine/archive_seam.h"

#include <string>

#include "common/strings.h"
#include "scanner/engine/archive_module.h"
#include "scanner/engine/session.h"

namespace orvex {
namespace {

bool IsSeparator(win::WCHAR c) { return c == u'\\' || c == u'/'; }

}  // namespace

// Copies the display name, finds the last dot after the last separator, then marks the extension
// in place. For "x.zip" the dot is at 1, "zip" and the terminator move up one place and 'v' lands
// at index 2, giving "x.vzip". A null display name counts as empty and gives ".vir".
void MakeArchiveEntryName(const win::WCHAR* display_name, win::WCHAR* name, int capacity) {
  if (name == nullptr || capacity <= 0) return;
  int length = 0;
  // Two places stay free, one for the inserted 'v' and one for the terminator.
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
    // A dot in a folder name is no extension: "a.b\c" becomes "a.b\c.vir".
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
    // Runs from the end down so that no character is overwritten before it has moved.
    for (int i = length; i > dot; --i) name[i + 1] = name[i];
    name[dot + 1] = u'v';
    name[++length] = 0;
  }
}

std::uint32_t ArchiveChangeEntry(ObjectRecord* entry, std::uint32_t archive, win::WCHAR* name,
                                 const win::WCHAR* replacement) {
  if (entry == nullptr) return 1;
  // Made before the module check, so the caller gets the name even when the change then fails with
  // 1.
  if (name != nullptr) MakeArchiveEntryName(GuestText(entry->display_name), name, kEntryNameChars);
  ScanSession* session = SessionFromToken(entry->session);
  if (!ArchiveModuleUsable(session)) return 1;
  char name8[kEntryNameChars * 2];
  if (name != nullptr) WideToAnsi(name, name8, sizeof name8);
  return ArchiveChangeEntryCommand(entry, archive, name != nullptr ? name8 : nullptr, replacement);
}

namespace {

// Shared by the attachment functions below; null pointers in it mean that no attachment is
// current.
MailAttachmentRef g_attachment{};

// An 8-bit text property of the attachment; false when it has none.
bool AttachmentText(win::ULONG tag, std::string* text) {
  win::SizedSPropTagArray<1> tags{1, {tag}};
  win::ULONG count = 0;
  win::SPropValue* values = nullptr;
  const win::HRESULT hr = g_attachment.attach->GetProps(tags.get(), 0, &count, &values);
  // MAPI reports a property it could not read by a warning and an error type in the returned tag,
  // so the tag is compared before the string is used.
  const bool found = (hr == win::S_OK || hr == win::MAPI_W_ERRORS_RETURNED) && values && count == 1 &&
                     values[0].ulPropTag == tag && values[0].Value.lpszA;
  if (found) *text = values[0].Value.lpszA;
  if (values) g_attachment.free_buffer(values);
  return found;
}

bool SetAttachmentText(win::ULONG tag, const std::string& text) {
  win::SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszA = const_cast<char*>(text.c_str());
  return g_attachment.set_one_prop(g_attachment.attach, &value) == win::S_OK;
}

}  // namespace

// The struct is copied, but its interface pointers are borrowed and must stay valid until this is
// called with null.
void SetCurrentMailAttachment(const MailAttachmentRef* attachment) {
  g_attachment = attachment ? *attachment : MailAttachmentRef{};
}

int DeleteCurrentAttachment() {
  win::IMessage* message = g_attachment.message;
  if (message == nullptr) return 0;
  if (message->DeleteAttach(g_attachment.number, 0, nullptr, 0) != win::S_OK) return 0;
  return message->SaveChanges(win::KEEP_OPEN_READWRITE) == win::S_OK ? 1 : 0;
}

int CommitCurrentAttachment() {
  if (g_attachment.attach == nullptr || g_attachment.message == nullptr) return 0;
  // The attachment is saved first because the message can only store what its attachment has
  // already committed. Success codes other than S_OK also count.
  return g_attachment.attach->SaveChanges(0) >= 0 && g_attachment.message->SaveChanges(win::KEEP_OPEN_READWRITE) >= 0
             ? 1
             : 0;
}

int RenameCurrentAttachment(win::WCHAR* new_name, int capacity) {
  if (new_name != nullptr && capacity > 0) new_name[0] = 0;
  if (g_attachment.attach == nullptr || g_attachment.set_one_prop == nullptr || g_attachment.free_buffer == nullptr)
    return 0;
  std::string long_name, short_name, extension;
  // The three names are read before one is changed, and only those that exist are written back. An
  // early return leaves the changes uncommitted.
  const bool has_long = AttachmentText(win::PR_ATTACH_LONG_FILENAME, &long_name);
  const bool has_short = AttachmentText(win::PR_ATTACH_FILENAME, &short_name);
  const bool has_extension = AttachmentText(win::PR_ATTACH_EXTENSION, &extension);
  if (!has_long && !has_short) return 0;
  long_name += "_vir";
  if (has_long && !SetAttachmentText(win::PR_ATTACH_LONG_FILENAME, long_name)) return 0;
  if (has_short) {
    // The short name's extension starts with "V" ("W" when it did already).
    const std::size_t dot = short_name.rfind('.');
    if (dot == std::string::npos) {
      short_name += ".V";
    } else if (dot + 1 == short_name.size()) {
      short_name += 'V';
    } else {
      char& first = short_name[dot + 1];
      // "A.EXE" becomes "A.VXE", and "A.VBS" becomes "A.WBS", so the extension differs in both
      // cases.
      first = first == 'V' || first == 'v' ? 'W' : 'V';
    }
    if (!SetAttachmentText(win::PR_ATTACH_FILENAME, short_name)) return 0;
  }
  if (has_extension && !SetAttachmentText(win::PR_ATTACH_EXTENSION, extension + "_vir")) return 0;
  if (!CommitCurrentAttachment()) return 0;
  const std::string& shown = has_long ? long_name : short_name;
  if (new_name != nullptr && capacity > 0) AnsiToWide(shown.c_str(), new_name, capacity);
  return 1;
}

}  // namespace orvex
