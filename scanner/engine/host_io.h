// The file layer the engine modules reach through the host callbacks, also
// used by the scanner's own actions. One handle type covers ordinary files,
// files opened by their native object name ("?K?") and the current
// attachment stream (":"); "?c?" names scrambled temporary files.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/host_handles.h"

namespace orvex {

struct ScanSession;

// A handle of this layer: the address of a pool slot, or the raw OS handle
// (kMemoryStreamMark for the attachment stream) when no session is given.
// -1 when an open fails.
using HostFile = std::intptr_t;
constexpr HostFile kHostFileInvalid = -1;

// Clears the block: count 0, no links, every slot free.
void InitHandleBlock(HandleBlock* block);
// 1 and a free slot (in use, with a new engine id) of the first block with
// room; a block is chained on when all are full. 0 when none can be had.
int AllocHostHandle(ScanSession* session, HostHandle** slot);
// Frees the slot; an emptied block other than the first leaves the chain.
void FreeHostHandle(ScanSession* session, HostHandle* slot);
// The slot whose engine id is `id`; null when none is in use.
HostHandle* FindHostHandle(ScanSession* session, std::uint32_t id);
// The slot behind a HostFile of `session`; null when it is not one of its
// slots in use.
HostHandle* HostHandleOf(ScanSession* session, HostFile file);
// The open file behind the 32-bit id the engine holds (kHostFileInvalid
// when none), and the id the engine gets for an open file (0xFFFFFFFF for
// none).
HostFile EngineFileOf(ScanSession* session, std::uint32_t engine_handle);
std::uint32_t EngineHandleOf(HostFile file);
// The path after its prefix ("?c?", "?K?", "?tag?"). With a slot: clears
// its flags and records the tag (first 10 characters) and the scrambled and
// native flags. Without one: only "?c?", "?K?" and a two-character tag
// prefix are taken off.
const win::WCHAR* ParsePathPrefix(const win::WCHAR* path, HostHandle* slot);

// The open calls record the session's last-open statuses (101 opened,
// 2 or 4 access denied on a read-only or read-write open, 1 sharing
// violation, 0 anything else). A path whose rest begins with ":" opens the
// current attachment stream (platform/streams.h).
HostFile HostOpenReadOnly(ScanSession* session, const win::WCHAR* path);
HostFile HostOpenFile(ScanSession* session, const win::WCHAR* path, win::DWORD disposition);
int HostCloseFile(ScanSession* session, HostFile file);
std::uint32_t HostFileSize(ScanSession* session, HostFile file);
// Origin 0 start, 1 current, 2 end: the new position (low 32 bits); any
// other origin moves nothing and returns 0.
std::uint32_t HostSeek(ScanSession* session, HostFile file, std::int32_t distance, std::uint32_t origin);
// Bytes moved, or -1. Scrambled handles are unscrambled after reading and
// written from a scrambled copy (the caller's buffer stays as it is). A
// write of 0 bytes cuts the file at the current position (0, or -1).
std::int32_t HostRead(ScanSession* session, HostFile file, void* buffer, std::uint32_t count);
std::int32_t HostWrite(ScanSession* session, HostFile file, const void* buffer, std::uint32_t count);
std::int32_t HostReadAt(ScanSession* session, HostFile file, void* buffer, std::uint32_t count,
                        std::uint32_t offset);
std::int32_t HostWriteAt(ScanSession* session, HostFile file, const void* buffer, std::uint32_t count,
                         std::uint32_t offset);
std::int32_t HostClearAttributes(const win::WCHAR* path);
int HostSetAttributes(const win::WCHAR* path, std::uint32_t attributes);
void* HostAlloc(ScanSession* session, std::uint32_t size);
void HostFree(ScanSession* session, void* block);

}  // namespace orvex
