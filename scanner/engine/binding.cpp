/*
 * Joins a loaded engine module to the host. BindModule creates a CPU, runs the module's entry
 * point and keeps either an interface block filled with host callbacks or an entry block, which
 * CompleteEntryBlock must finish before EntryBlockCall works. Commands go in through the record's
 * CPU; guest code comes back through the Cb functions, which take their arguments from the CPU,
 * turn guest addresses and handles into host ones and hand the work on. Guest blocks given to
 * modules are kept in one process-wide map with their owning CPU, so that UnbindModule can release
 * what is left.
 */
#include "scanner/engine/binding.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/enginecpu/engine_cpu.h"
#include "platform/files.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/sectors.h"
#include "scanner/engine/session.h"

namespace orvex {

namespace {

using enginecpu::CallStatus;
using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

// The failure value the guest sees; the signed host results share it as -1.
constexpr std::uint32_t kMinusOne = 0xFFFFFFFFu;
// Longest path the engine may hand over, in characters.
constexpr std::uint32_t kMaxEnginePath = 32767;

// Copies byte by byte because a guest address may have any alignment. An address outside the space
// reads as 0, so use GuestLoad32 where the two must be told apart.
std::uint32_t Load32(GuestAddress address) {
  const void* p = GuestSpace::Instance().RawPointer(address, 4);
  std::uint32_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, 4);
  return v;
}

void Store32(GuestAddress address, std::uint32_t value) {
  void* p = GuestSpace::Instance().RawPointer(address, 4);
  if (p != nullptr) std::memcpy(p, &value, 4);
}

// Guest read-write blocks handed out to modules, by the CPU of the module
// that asked: FreeModuleBlock releases only these, and what a module leaves
// behind goes when it is unbound.
struct EngineAllocations {
  // Guards the map, since modules on different threads may allocate and free at the same time.
  std::mutex mutex;
  std::unordered_map<GuestAddress, const EngineCpu*> blocks;
};

// The map is never destroyed, so a module unbound during process exit still finds it.
EngineAllocations& Allocations() {
  static EngineAllocations* allocations = new EngineAllocations;
  return *allocations;
}

// Finds a module's blocks by comparing CPU pointers, so it has to run while that CPU still exists;
// a new CPU could later get the same address.
void ReleaseAllocationsOf(const EngineCpu* cpu) {
  EngineAllocations& allocations = Allocations();
  std::lock_guard lock(allocations.mutex);
  for (auto it = allocations.blocks.begin(); it != allocations.blocks.end();) {
    if (it->second == cpu) {
      GuestSpace::Instance().Release(it->first);
      it = allocations.blocks.erase(it);
    } else {
      ++it;
    }
  }
}

// The first argument is the session token. The attribute and memory callbacks do not look at it.
ScanSession* SessionOf(EngineCpu& cpu) { return SessionFromToken(cpu.Arg(0)); }


std::uint32_t CbOpenReadOnly(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  std::u16string path;
  if (session == nullptr || !ReadGuestPath(cpu.Arg(1), &path)) return kMinusOne;
  return EngineHandleOf(HostOpenReadOnly(session, path.c_str()));
}

std::uint32_t CbOpenFile(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  std::u16string path;
  if (session == nullptr || !ReadGuestPath(cpu.Arg(1), &path)) return kMinusOne;
  return EngineHandleOf(HostOpenFile(session, path.c_str(), win::OPEN_EXISTING));
}

std::uint32_t CbCloseFile(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  if (session == nullptr) return 0;
  // The guest gets 0 even for a handle that is not known, unlike ModuleCloseFile, which reports
  // 0xFFFFFFFF.
  const HostFile file = EngineFileOf(session, cpu.Arg(1));
  if (file != kHostFileInvalid) HostCloseFile(session, file);
  return 0;
}

std::uint32_t CbFileSize(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  if (session == nullptr) return kMinusOne;
  const HostFile file = EngineFileOf(session, cpu.Arg(1));
  if (file == kHostFileInvalid) return kMinusOne;
  return HostFileSize(session, file);
}

std::uint32_t CbReadAt(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  if (session == nullptr) return kMinusOne;
  const HostFile file = EngineFileOf(session, cpu.Arg(1));
  const std::uint32_t count = cpu.Arg(3);
  // The whole range of count bytes is checked here, before the host writes into guest memory.
  void* buffer = GuestSpace::Instance().RawPointer(cpu.Arg(2), count);
  if (file == kHostFileInvalid || buffer == nullptr) return kMinusOne;
  return static_cast<std::uint32_t>(HostReadAt(session, file, buffer, count, cpu.Arg(4)));
}

std::uint32_t CbWriteAt(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  if (session == nullptr) return kMinusOne;
  const HostFile file = EngineFileOf(session, cpu.Arg(1));
  const std::uint32_t count = cpu.Arg(3);
  const void* buffer = GuestSpace::Instance().RawPointer(cpu.Arg(2), count);
  // A write of 0 bytes is passed on even without a buffer; a read always needs one.
  if (file == kHostFileInvalid || (count != 0 && buffer == nullptr)) return kMinusOne;
  return static_cast<std::uint32_t>(HostWriteAt(session, file, buffer, count, cpu.Arg(4)));
}

// The sector buffer must hold every sector asked for.
void* SectorBuffer(GuestAddress address, std::uint32_t count) {
  // Multiplied in 64 bits: with 512-byte sectors a count of 0x800000 makes 0x100000000 bytes,
  // which 32 bits would wrap to 0 and let a tiny buffer pass the check.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * kSectorSize;
  if (bytes > 0xFFFFFFFFull) return nullptr;
  return GuestSpace::Instance().RawPointer(address, static_cast<std::uint32_t>(bytes));
}

std::uint32_t CbReadSectors(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  // Argument 5 is the sector count and argument 6 the buffer; the buffer is sized from the count,
  // so the two must stay paired with the call below.
  void* buffer = SectorBuffer(cpu.Arg(6), cpu.Arg(5));
  if (session == nullptr || buffer == nullptr) return kMinusOne;
  return static_cast<std::uint32_t>(
      HostReadSectors(session, cpu.Arg(1), cpu.Arg(2), cpu.Arg(3), cpu.Arg(4), cpu.Arg(5), buffer));
}

std::uint32_t CbWriteSectors(EngineCpu& cpu) {
  ScanSession* session = SessionOf(cpu);
  const void* buffer = SectorBuffer(cpu.Arg(6), cpu.Arg(5));
  if (session == nullptr || buffer == nullptr) return kMinusOne;
  return static_cast<std::uint32_t>(
      HostWriteSectors(session, cpu.Arg(1), cpu.Arg(2), cpu.Arg(3), cpu.Arg(4), cpu.Arg(5), buffer));
}

std::uint32_t CbClearAttributes(EngineCpu& cpu) {
  std::u16string path;
  if (!ReadGuestPath(cpu.Arg(1), &path)) return kMinusOne;
  return static_cast<std::uint32_t>(HostClearAttributes(path.c_str()));
}

std::uint32_t CbSetAttributes(EngineCpu& cpu) {
  std::u16string path;
  if (!ReadGuestPath(cpu.Arg(1), &path)) return kMinusOne;
  return static_cast<std::uint32_t>(HostSetAttributes(path.c_str(), cpu.Arg(2)));
}

// The calling CPU becomes the owner, which is how the block is found again when the module is
// unbound.
std::uint32_t CbAlloc(EngineCpu& cpu) { return AllocModuleBlock(&cpu, cpu.Arg(1)); }

std::uint32_t CbFree(EngineCpu& cpu) {
  FreeModuleBlock(cpu.Arg(1));
  return 0;
}

// Atomic because the handler can be installed while guest code runs on another thread.
std::atomic<RepairSystemHandler> g_repair_handler{nullptr};

std::uint32_t CbRepairSystem(EngineCpu& cpu) {
  // Loaded once, so the null check and the call use the same pointer. The session goes on
  // unchecked, and the handler must cope with a null one.
  RepairSystemHandler handler = g_repair_handler.load();
  if (handler == nullptr) return kMinusOne;
  return static_cast<std::uint32_t>(handler(SessionOf(cpu), cpu.Arg(1), cpu.Arg(2), cpu.Arg(3)));
}

// Written once under the once flag and only read afterwards, so readers take no lock.
struct CallbackTable {
  std::once_flag once;
  bool ok = false;
  GuestAddress addresses[kHostCallbackCount] = {};
};

CallbackTable& Callbacks() {
  static CallbackTable table;
  return table;
}

void RegisterCallbacks(CallbackTable* table) {
  using Fn = std::uint32_t (*)(EngineCpu&);
  // The order is part of the guest interface: BindModule copies address i into slot i of the
  // block, so moving an entry here makes modules call the wrong function.
  static constexpr Fn kCallbacks[kHostCallbackCount] = {
      CbOpenReadOnly, CbOpenFile,       CbCloseFile,       CbFileSize,     CbReadAt,
      CbWriteAt,      CbReadSectors,    CbWriteSectors,    CbClearAttributes,
      CbSetAttributes, CbAlloc,         CbFree,            CbRepairSystem};
  table->ok = true;
  for (std::uint32_t i = 0; i < kHostCallbackCount; ++i) {
    table->addresses[i] = enginecpu::RegisterHostCallback(kCallbacks[i]);
    // One failed registration spoils the whole table, and BindModule then refuses modules that
    // need it.
    if (table->addresses[i] == 0) table->ok = false;
  }
}

GuestAddress EntryPointOf(const EngineModule* record) {
  // An entry-block module names its entry by an offset in the header; the other kind is entered at
  // the first byte of its section memory.
  return IsEntryBlockModule(record) ? record->scns_base + record->header.entry_offset : record->scns_base;
}

}  // namespace

// Reads one character at a time and checks each address, because the length is unknown and the
// string may end just before memory that is not mapped. On failure the path may hold the part read
// so far.
bool ReadGuestPath(GuestAddress address, std::u16string* path) {
  path->clear();
  if (address == 0) return false;
  GuestSpace& space = GuestSpace::Instance();
  // The bound is inclusive so that the terminator after 32767 characters is still read; a 32768th
  // character fails.
  for (std::uint32_t i = 0; i <= kMaxEnginePath; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(address) + 2ull * i;
    // 0xFFFFFFFE is the last address at which two bytes fit into the 32-bit space; the 64-bit sum
    // keeps the walk from wrapping to 0.
    if (at > 0xFFFFFFFEull) return false;
    const void* p = space.RawPointer(static_cast<GuestAddress>(at), 2);
    if (p == nullptr) return false;
    char16_t c;
    std::memcpy(&c, p, 2);
    if (c == 0) return true;
    if (i == kMaxEnginePath) return false;
    path->push_back(c);
  }
  return false;
}

GuestAddress AllocModuleBlock(const EngineCpu* owner, std::uint32_t size) {
  // A request for 0 bytes still gets a block of its own, as heaps do.
  const GuestAddress block = GuestSpace::Instance().Allocate(size == 0 ? 1 : size, GuestProtection::kReadWrite);
  if (block == 0) return 0;
  EngineAllocations& allocations = Allocations();
  std::lock_guard lock(allocations.mutex);
  // Recorded only after the allocation succeeded, so the map holds no zero address.
  allocations.blocks[block] = owner;
  return block;
}

bool FreeModuleBlock(GuestAddress block) {
  // Only what a module was given: host records in the space stay put.
  EngineAllocations& allocations = Allocations();
  {
    std::lock_guard lock(allocations.mutex);
    // Removing the entry under the lock decides who releases the block: of two calls for the same
    // address only one gets past this line.
    if (allocations.blocks.erase(block) == 0) return false;
  }
  GuestSpace::Instance().Release(block);
  return true;
}

std::uint32_t ModuleOpenReadOnly(ScanSession* session, GuestAddress path) {
  std::u16string text;
  return ReadGuestPath(path, &text) ? EngineHandleOf(HostOpenReadOnly(session, text.c_str())) : kMinusOne;
}

std::uint32_t ModuleCloseFile(ScanSession* session, std::uint32_t handle) {
  const HostFile file = EngineFileOf(session, handle);
  return file == kHostFileInvalid ? kMinusOne : static_cast<std::uint32_t>(HostCloseFile(session, file));
}

std::uint32_t ModuleReadWrite(ScanSession* session, std::uint32_t handle, GuestAddress buffer, std::uint32_t count,
                              bool write) {
  const HostFile file = EngineFileOf(session, handle);
  void* bytes = GuestSpace::Instance().RawPointer(buffer, count);
  // A null pointer is accepted only for a write of 0 bytes, which has no data to fetch.
  if (file == kHostFileInvalid || (bytes == nullptr && !(write && count == 0))) return kMinusOne;
  return static_cast<std::uint32_t>(write ? HostWrite(session, file, bytes, count) : HostRead(session, file, bytes, count));
}

std::uint32_t ModuleSeek(ScanSession* session, std::uint32_t handle, std::int32_t distance, std::uint32_t origin) {
  const HostFile file = EngineFileOf(session, handle);
  return file == kHostFileInvalid ? kMinusOne : HostSeek(session, file, distance, origin);
}

// On failure the value is left untouched, so the caller must look at the result first.
bool GuestLoad32(GuestAddress at, std::uint32_t* value) {
  const void* p = GuestSpace::Instance().RawPointer(at, 4);
  if (p == nullptr) return false;
  std::memcpy(value, p, 4);
  return true;
}

bool GuestStore32(GuestAddress at, std::uint32_t value) {
  void* p = GuestSpace::Instance().RawPointer(at, 4);
  if (p == nullptr) return false;
  std::memcpy(p, &value, 4);
  return true;
}

// Allocates, copies, then frees, so the old block is still whole if the allocation fails. With an
// old address of 0 this is a plain allocation; with size 0 the result is the minimal block that
// AllocModuleBlock makes.
GuestAddress ReallocModuleBlock(const EngineCpu* owner, GuestAddress old, std::uint32_t size) {
  GuestSpace& space = GuestSpace::Instance();
  const std::uint32_t old_size = old != 0 ? space.BlockSize(old) : 0;
  // A size of 0 means the address is not the start of a block in the space.
  if (old != 0 && old_size == 0) return 0;
  const GuestAddress fresh = AllocModuleBlock(owner, size);
  if (fresh == 0) return 0;
  if (old != 0) {
    // Growing from 100 to 300 bytes copies 100, and so does shrinking from 300 to 100.
    const std::uint32_t keep = old_size < size ? old_size : size;
    if (keep != 0) std::memcpy(space.HostPointer(fresh, keep), space.HostPointer(old, keep), keep);
    // An old block that was not handed out by AllocModuleBlock cannot be released, so the new one
    // is given back and the call fails.
    if (!FreeModuleBlock(old)) {
      FreeModuleBlock(fresh);
      return 0;
    }
  }
  return fresh;
}

bool HostCallbackAddresses(GuestAddress (&addresses)[kHostCallbackCount]) {
  CallbackTable& table = Callbacks();
  // Registration runs once per process and is not tried again: after a failure later calls return
  // false too.
  std::call_once(table.once, RegisterCallbacks, &table);
  std::memcpy(addresses, table.addresses, sizeof(addresses));
  return table.ok;
}

void SetRepairSystemHandler(RepairSystemHandler handler) { g_repair_handler.store(handler); }

bool IsEntryBlockModule(const EngineModule* record) {
  return record != nullptr && (record->header.flags & kModuleFlagEntryBlock) != 0;
}

EngineInterface* InterfaceOf(const EngineModule* record) {
  // In an entry-block module interface_ptr points to an EntryBlockHeader, which has another
  // layout, so it must not be viewed as an EngineInterface.
  if (record == nullptr || record->interface_ptr == 0 || IsEntryBlockModule(record)) return nullptr;
  return static_cast<EngineInterface*>(
      GuestSpace::Instance().RawPointer(record->interface_ptr, sizeof(EngineInterface)));
}

// The record gets its CPU only on success; until then the unique_ptr owns it and an early return
// destroys it. Guest code cannot see host memory, so a 4-byte guest cell carries the parameter,
// going out for entry-block modules and in for the main engine.
int BindModule(EngineModule* record) {
  if (record == nullptr) return kModuleNoMemory;
  std::unique_ptr<EngineCpu> cpu = EngineCpu::Create();
  if (!cpu) return kModuleNoMemory;
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress cell = space.Allocate(4, GuestProtection::kReadWrite);
  if (cell == 0) return kModuleNoMemory;

  std::uint32_t result = 0;
  if (IsEntryBlockModule(record)) {
    // Cleared first, so a module that stores nothing leaves block address 0, which
    // CompleteEntryBlock rejects.
    Store32(cell, 0);
    const CallStatus status = cpu->Call(EntryPointOf(record), {kEntryStart, 0, cell}, &result);
    // Must be read before the cell is released on the next line.
    const GuestAddress block = Load32(cell);
    space.Release(cell);
    if (status != CallStatus::kOk || result != 0) return kModuleNoMemory;
    // Not yet usable: interface_ptr stays as it is until CompleteEntryBlock has checked the block.
    record->entry_block = block;
    record->cpu = cpu.release();
    return kModuleLoaded;
  }

  GuestAddress callbacks[kHostCallbackCount];
  if (!HostCallbackAddresses(callbacks)) {
    space.Release(cell);
    return kModuleNoMemory;
  }
  Store32(cell, record->strings_base);
  const CallStatus status = cpu->Call(record->scns_base, {cell}, &result);
  space.Release(cell);
  if (status != CallStatus::kOk) return kModuleNoMemory;
  // The host writes into the block, so all of it must lie in the space.
  auto* block = static_cast<EngineInterface*>(space.RawPointer(result, sizeof(EngineInterface)));
  if (block == nullptr) return kModuleNoMemory;
  record->interface_ptr = result;
  // The callbacks have to be in place before the initialise command, during which the engine may
  // already call them.
  for (std::uint32_t i = 0; i < kHostCallbackCount; ++i) block->callbacks[i] = callbacks[i];
  // EngineCommand refuses a record without a CPU, so ownership moves before the command is sent.
  // The command's result does not affect the return value.
  record->cpu = cpu.release();
  EngineCommand(record, kCmdInitialise, 0, 0);
  return kModuleLoaded;
}

// The module is told to stop first, while its memory and CPU are still there; then its leftover
// blocks go, then the CPU. The cleared pointer makes a second call do nothing.
void UnbindModule(EngineModule* record) {
  if (record == nullptr || record->cpu == nullptr) return;
  if (IsEntryBlockModule(record)) {
    std::uint32_t result = 0;
    record->cpu->Call(EntryPointOf(record), {kEntryStop, 0, 0}, &result);
  } else if (record->interface_ptr != 0) {
    EngineCommand(record, kCmdShutDown, 0, 0);
  }
  ReleaseAllocationsOf(record->cpu);
  delete record->cpu;
  record->cpu = nullptr;
}

std::int32_t EngineCommand(EngineModule* module, std::uint32_t command, GuestAddress in, GuestAddress out) {
  EngineInterface* block = InterfaceOf(module);
  // A refused call and a CPU fault both give kCommandFailed, the same value as a guest result of
  // -1, so callers cannot tell these apart.
  if (block == nullptr || module->cpu == nullptr) return kCommandFailed;
  std::uint32_t result = 0;
  if (module->cpu->Call(block->command_entry, {command, in, out}, &result) != CallStatus::kOk)
    return kCommandFailed;
  return static_cast<std::int32_t>(result);
}

int CompleteEntryBlock(EngineModule* record, std::uint16_t magic, GuestAddress host_callback) {
  if (record == nullptr || record->entry_block == 0) return 1;
  auto* block = static_cast<EntryBlockHeader*>(
      GuestSpace::Instance().RawPointer(record->entry_block, sizeof(EntryBlockHeader)));
  // Checked before the write below, so a block of another kind or version is not modified.
  if (block == nullptr || block->magic != magic || block->version != kEntryBlockVersion) return 1;
  block->host_callback = host_callback;
  // From here on EntryBlockOf finds the block and EntryBlockCall can be used.
  record->interface_ptr = record->entry_block;
  return 0;
}

EntryBlockHeader* EntryBlockOf(const EngineModule* record) {
  if (record == nullptr || record->interface_ptr == 0 || !IsEntryBlockModule(record)) return nullptr;
  return static_cast<EntryBlockHeader*>(
      GuestSpace::Instance().RawPointer(record->interface_ptr, sizeof(EntryBlockHeader)));
}

// Works only between CompleteEntryBlock and UnbindModule: it needs both the completed block and
// the CPU.
std::int32_t EntryBlockCall(EngineModule* record, std::uint32_t command, GuestAddress argument) {
  EntryBlockHeader* block = EntryBlockOf(record);
  if (block == nullptr || record->cpu == nullptr) return kCommandFailed;
  std::uint32_t result = 0;
  if (record->cpu->Call(block->module_entry, {command, argument}, &result) != CallStatus::kOk)
    return kCommandFailed;
  return static_cast<std::int32_t>(result);
}

}  // namespace orvex
