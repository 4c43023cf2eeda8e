// The file operations of the actions: delete, rename (with the restart
// fallback for locked files), copying through the host file layer and the
// scrambled temporary copy that cleaning works on. Paths are engine paths:
// plain, "?c?" (scrambled temporary file), "?K?" (native) or ":" (the current
// mail attachment).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

struct ScanSession;

// File-action results.
constexpr int kFileFailed = 0;
constexpr int kFileSharingViolation = 1;
constexpr int kFileAccessDenied = 2;
constexpr int kFileDone = 101;
constexpr int kFileDoneAtRestart = 102;

// DeleteObjectFile and RenameObjectFile flags.
constexpr std::uint32_t kFileAtRestartFallback = 0x1;
constexpr std::uint32_t kRenameMakeVName = 0x4;
constexpr std::uint32_t kRenameNameOnly = 0x8;
constexpr std::uint32_t kDeleteAutostartRefs = 0x10;
constexpr std::uint32_t kFileClientToken = 0x20;
// CopyFileThroughHost flag.
constexpr std::uint32_t kCopyOverwrite = 0x2;

// Capacity of the names these calls make, with the terminator.
constexpr int kActionNameChars = win::MAX_PATH + 3;

// Deletes the file (attributes set to normal first); with 0x10 its autostart
// references go too. A file or path not found counts as deleted (101);
// access denied gives 2, a sharing violation 1, anything else 0. With 0x1 a
// file that gave 1 or 2 is scheduled for deletion at the next restart and,
// only once that is scheduled, emptied; 102, or 101 when emptying worked,
// or the scheduling's failure (50-52).
int DeleteObjectFile(ScanSession* session, const win::WCHAR* path, std::uint32_t flags);

// Moves the file to `new_name` by copying and deleting the original. With
// 0x4 the name is chosen ("V" in front of the extension) and created first;
// with 0x8 nothing is done (101: the caller's name only marks the object);
// otherwise `new_name` holds the target. A locked source or target is
// renamed at the next restart with 0x1 (102). A target that existed before
// the call is never deleted on failure. `capacity` counts characters.
int RenameObjectFile(ScanSession* session, const win::WCHAR* path, win::WCHAR* new_name, int capacity,
                     std::uint32_t flags);

// Copies through the host layer (so "?c?" names are scrambled on disk and
// read back plain). Unless 0x2, a target that exists fails. A target this
// call created is deleted again when the copy fails. 101, or 0.
int CopyFileThroughHost(ScanSession* session, const win::WCHAR* source, const win::WCHAR* target,
                        std::uint32_t flags);

// A new "?c?" temporary file holding a copy of `path`; `name` holds
// kActionNameChars characters. 1, or 0 (no file left behind).
int MakeTempCopy(ScanSession* session, const win::WCHAR* path, win::WCHAR* name);

// The first name that does not exist among `path` with `letter` inserted
// right after its last dot, then the letter and 00 to 99 there. 0 when the
// path has no extension or every name exists.
int MakeRenameTarget(ScanSession* session, const win::WCHAR* path, win::WCHAR* name, int capacity,
                     win::WCHAR letter);
// MakeRenameTarget with "V", and the chosen file created new: 101, 2 when
// access is denied, 0 otherwise.
int RenameToV(ScanSession* session, const win::WCHAR* path, win::WCHAR* name, int capacity);

// 1 when the object named by the engine path exists.
int ObjectExists(ScanSession* session, const win::WCHAR* path);
// The path names the current mail attachment (":" after any prefix).
bool IsStreamPath(const win::WCHAR* path);
// Attributes to normal, then deleted: 1, or 0.
int DeleteFilePlain(const win::WCHAR* path);
// Cut to length 0 through the host layer: 1, or 0.
int TruncateFile(ScanSession* session, const win::WCHAR* path);

}  // namespace orvex
