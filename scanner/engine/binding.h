// Binding a loaded engine module: its entry point, its interface block and
// the host callbacks it is given; and undoing that at unload.
#pragma once

#include <cstdint>
#include <string>

#include "scanner/engine/engine_interface.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/module_loader.h"

namespace orvex {

struct ScanSession;

// Called by LoadModule right after a successful load: 0, or 4 when an
// entry-block module's entry point refuses to start, the main engine's entry
// gives no usable interface block, or no CPU can be made.
int BindModule(EngineModule* record);
// Called by UnloadModule before the memory is released: an entry-block
// module's entry gets (1, 0, 0), the main engine command 12; the CPU goes.
void UnbindModule(EngineModule* record);

// True when the module was bound in entry-block style.
bool IsEntryBlockModule(const EngineModule* record);

// Host view of the main engine's interface block; null when the module is
// not bound or the block does not lie inside the guest space.
EngineInterface* InterfaceOf(const EngineModule* record);

// One engine command through the command entry (offset 155): the guest's
// result, or -1 when the module is not bound or the CPU faults.
std::int32_t EngineCommand(EngineModule* module, std::uint32_t command, GuestAddress in,
                           GuestAddress out);

// Checks an entry block's magic and version 1 and completes it: the host
// callback goes to offset 4 and the block becomes the record's interface
// pointer. 0, or 1 when the block is unusable (wrong magic or version, or
// not inside the guest space).
int CompleteEntryBlock(EngineModule* record, std::uint16_t magic, GuestAddress host_callback);
// Host view of a completed entry block; null when there is none.
EntryBlockHeader* EntryBlockOf(const EngineModule* record);
// Calls the module entry of a completed entry block (offset 8) with
// (command, argument block): the guest's result, or -1 on a CPU fault.
std::int32_t EntryBlockCall(EngineModule* record, std::uint32_t command, GuestAddress argument);

// The 13 host callbacks of the interface table, registered once per process;
// false when the thunks cannot be made.
bool HostCallbackAddresses(GuestAddress (&addresses)[kHostCallbackCount]);

// Host callback 13: (session, request code, argument, out value) -> 0 when
// the code is handled, -1 otherwise. The system repair work installs it;
// arguments are the guest's values, unchecked.
using RepairSystemHandler = std::int32_t (*)(ScanSession* session, std::uint32_t code,
                                             std::uint32_t argument, GuestAddress out_value);
void SetRepairSystemHandler(RepairSystemHandler handler);

// What the modules' host callbacks share.
// A UTF-16 path from guest memory; false when it is not terminated inside
// the guest space or longer than an engine path may be.
bool ReadGuestPath(GuestAddress address, std::u16string* path);
// One u32 of the guest space at any alignment; false when it is outside.
bool GuestLoad32(GuestAddress at, std::uint32_t* value);
bool GuestStore32(GuestAddress at, std::uint32_t value);
// The file requests of the modules' host callbacks, on the guest's values:
// a handle, the result of a close, the bytes moved, the new position; each
// 0xFFFFFFFF for a path, handle or buffer that is not usable. A write of 0
// bytes needs no buffer (it cuts the file).
std::uint32_t ModuleOpenReadOnly(ScanSession* session, GuestAddress path);
std::uint32_t ModuleCloseFile(ScanSession* session, std::uint32_t handle);
std::uint32_t ModuleReadWrite(ScanSession* session, std::uint32_t handle, GuestAddress buffer, std::uint32_t count,
                              bool write);
std::uint32_t ModuleSeek(ScanSession* session, std::uint32_t handle, std::int32_t distance, std::uint32_t origin);
// Guest memory for a module, owned by its CPU: FreeModuleBlock releases it,
// and what a module leaves behind goes when the module is unbound. 0 when
// the space is exhausted.
GuestAddress AllocModuleBlock(const enginecpu::EngineCpu* owner, std::uint32_t size);
// False (and nothing released) for an address no module was given.
bool FreeModuleBlock(GuestAddress block);
// A new block of `size` for the module holding what fits of `old` (a block
// it was given, or 0), which is released; 0 and `old` kept on failure.
GuestAddress ReallocModuleBlock(const enginecpu::EngineCpu* owner, GuestAddress old, std::uint32_t size);

}  // namespace orvex
