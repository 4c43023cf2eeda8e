// What the actions ask of the archive module and of the mailbox scan: a
// change to the current entry of an open container (through the session's
// archive module; failure without one), and changes to the current mail
// attachment (the one the mailbox scan holds open; failure without one), so
// that a container or message is left as it was whenever a change cannot be
// made.
#pragma once

#include <cstdint>

#include "platform/mapi.h"
#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

// A new name for a container entry: 290 characters with the terminator.
constexpr int kEntryNameChars = 290;

// The entry's new name from its display name: "v" put in front of the
// extension (x.zip: x.vzip), ".vir" appended when there is none, "vir"
// appended after a lone final dot. The display name is cut to 288
// characters first; the result never exceeds `capacity` with its terminator.
void MakeArchiveEntryName(const win::WCHAR* display_name, win::WCHAR* name, int capacity);

// Command 5 on the container's current entry (the entry `entry` of the
// container whose archive handle is `archive`). With `name` (kEntryNameChars)
// the new name is made first and left there and the entry is renamed; with
// `replacement` the entry gets that file's content; with neither it is
// removed. 0 when done. Without a loaded archive module: 1.
std::uint32_t ArchiveChangeEntry(ObjectRecord* entry, std::uint32_t archive, win::WCHAR* name,
                                 const win::WCHAR* replacement);

// The attachment the mailbox scan holds open while its stream is scanned
// (":" paths): its message, the attachment, its number in the message and
// the mail library's HrSetOneProp and MAPIFreeBuffer. The scan sets it around each attachment
// and clears it (null) afterwards; nothing here takes a reference.
struct MailAttachmentRef {
  win::IMessage* message;
  win::IAttach* attach;
  win::ULONG number;
  win::HRSETONEPROP set_one_prop;
  win::MAPIFREEBUFFER free_buffer;
};
void SetCurrentMailAttachment(const MailAttachmentRef* attachment);

// The current mail attachment (":" paths). Deleting removes it from its
// message and saves the message; renaming appends "_vir" to its long name,
// changes its short name's extension ("V" first, "W" when that was already
// "V") and its extension property, and gives the new long (else short) name;
// an attachment with neither name cannot be renamed.
// 1 when done (the message saved), 0 otherwise; without a current
// attachment: 0.
int DeleteCurrentAttachment();
int RenameCurrentAttachment(win::WCHAR* new_name, int capacity);
// Stores what was written to the current attachment (its stream, its
// names) in its message now: 1 when the message took it, 0 otherwise (the
// message then stays as it was).
int CommitCurrentAttachment();

}  // namespace orvex
