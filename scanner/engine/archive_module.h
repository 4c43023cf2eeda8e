// The scanner's side of the archive module: its record, the wrappers through
// which the pipeline issues its commands, and the temporary files each open
// container owns. A fault inside the module while a container is scanned
// ends that container's scan (ScanContainer's guard).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/module_loader.h"
#include "scanner/engine/object_record.h"

namespace orvex {

struct ScanSession;

constexpr std::uint32_t kArchiveNameBytes = 300;  // container name: 299 bytes and a terminator
constexpr std::uint32_t kArchiveTypeTextChars = 1000;
constexpr std::uint32_t kContainerTempSlots = 4;
constexpr std::uint32_t kContainerTempNameChars = 290;

// Archive errors that are never reported.
constexpr std::uint32_t kArchiveErrorQuiet = 24;

// Entry statuses of ArchiveNextEntry.
constexpr std::uint32_t kEntryFound = 0;
constexpr std::uint32_t kEntriesEnd = 1;
constexpr std::uint32_t kEntryError = 2;

// Container flags of ArchiveGetFlags.
constexpr std::uint32_t kArchiveMayRename = 0x1;
constexpr std::uint32_t kArchiveMayRemove = 0x2;
constexpr std::uint32_t kArchiveMayClean = 0x8;

struct ArchiveModule {
  EngineModule module;
  std::uint32_t loaded;
};

// Thrown by a wrapper when the module's code faults; caught by the guard of
// the container being scanned.
struct ContainerFault {};

// Loads folder + "orvex.002" (folder ends with "\\") into the zeroed record:
// the loader's result when the load fails; else 0, the record loaded, and
// its entry block completed when it has our magic and version 1 (otherwise
// the record's interface stays empty and the module is not used).
int LoadArchiveModule(ArchiveModule* record, const win::WCHAR* folder);
void UnloadArchiveModule(ArchiveModule* record);

// The module's host callback: 1 when the request is handled, -1 for any
// other number or a block that is not inside the guest space.
std::int32_t ArchiveHostCallback(std::uint32_t request, GuestAddress block);
// Guest address of ArchiveHostCallback; 0 when it cannot be registered.
GuestAddress ArchiveHostCallbackAddress();

// Whether the session's archive module is loaded and its block accepted.
bool ArchiveModuleUsable(const ScanSession* session);

std::uint32_t ArchiveOpen(ObjectRecord* object, const win::WCHAR* path, const win::WCHAR* container_name,
                          std::uint32_t* error);
// The entry's 8-bit name and temporary path stay valid until the next call.
std::uint32_t ArchiveNextEntry(ObjectRecord* object, std::uint32_t handle, const char** name,
                               const win::WCHAR** temp_path, std::uint32_t* error);
std::uint32_t ArchiveClose(ObjectRecord* object, std::uint32_t handle);
std::uint32_t ArchiveGetFlags(ObjectRecord* object, std::uint32_t handle);
// The rebuilt container's path goes to `path` (capacity characters).
std::uint32_t ArchiveRebuild(ObjectRecord* object, std::uint32_t handle, win::WCHAR* path, int capacity);
// The module sees the caller's current text first; its answer replaces it.
std::uint32_t ArchiveGetTypeText(ObjectRecord* object, std::uint32_t handle, win::WCHAR* text, int capacity);
std::uint32_t ArchiveSupplyMailText(ObjectRecord* object, std::uint32_t handle, const char* mail_text);
std::uint32_t ArchiveSupplyName(ObjectRecord* object, std::uint32_t handle, const char* name);
// Command 5 on the current entry of the container `handle`: a new 8-bit
// name, a replacement file, or neither (removal). The status, 0 = done.
std::uint32_t ArchiveChangeEntryCommand(ObjectRecord* entry, std::uint32_t handle, const char* new_name,
                                        const win::WCHAR* replacement);

// One block of a container's list of temporary files (guest memory).
struct ContainerTempSlot {
  win::WCHAR name[kContainerTempNameChars + 1];
  std::uint8_t used;
};
struct ContainerTempBlock {
  std::uint32_t count;
  ContainerTempSlot slots[kContainerTempSlots];
  GuestAddress next;
};

// A new, empty first block (0 when memory runs out); the caller records it
// in the container's record and frees it with ClearContainerTempFiles and
// FreeGuestBlock.
GuestAddress NewContainerTempList();
// Records a name in the list (1), 0 when no slot can be had.
int RecordContainerTempFile(GuestAddress first, const win::WCHAR* name);
// A new "?c?" temporary file (prefix "ORX") recorded in the object's list,
// opened read-write without sharing: its module handle, with the guest
// address of its name written to the u32 at `name_cell`; -1 when no slot,
// file or handle can be had.
std::int32_t AddContainerTempFile(ObjectRecord* object, GuestAddress name_cell);
// Deletes the file and frees its slot.
void RemoveContainerTempFile(ObjectRecord* object, const win::WCHAR* name);
// Deletes every recorded file and frees the further blocks.
void ClearContainerTempFiles(ScanSession* session, GuestAddress first);

}  // namespace orvex
