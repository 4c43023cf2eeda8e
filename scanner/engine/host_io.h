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
// when no session is given. -1 when an open fails.
using HostFile = std::intptr_t;
constexpr HostFile kHostFileInvalid = -1;

void InitHandleBlock(HandleBlock* block);
int AllocHostHandle(ScanSession* session, HostHandle** slot);
void FreeHostHandle(ScanSession* session, HostHandle* slot);
// The slot whose engine id is `id`; null when none is in use.
HostHandle* FindHostHandle(ScanSession* session, std::uint32_t id);
const win::WCHAR* ParsePathPrefix(const win::WCHAR* path, HostHandle* slot);

HostFile HostOpenReadOnly(ScanSession* session, const win::WCHAR* path);
HostFile HostOpenFile(ScanSession* session, const win::WCHAR* path, win::DWORD disposition);
int HostCloseFile(ScanSession* session, HostFile file);
std::uint32_t HostFileSize(ScanSession* session, HostFile file);
std::uint32_t HostSeek(ScanSession* session, HostFile file, std::int32_t distance, std::uint32_t origin);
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
