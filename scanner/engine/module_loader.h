// Loading engine-module files into guest memory: every part checked, the
// scrambling undone, chunks unpacked, a companion's patches applied, the code
// relocated to where it landed; then the module is bound (binding.h).
#pragma once

#include <cstdint>

#include "platform/enginecpu/guest_space.h"
#include "platform/wintypes.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/module_format.h"

namespace orvex {

namespace enginecpu {
class EngineCpu;
}

using enginecpu::GuestAddress;

// A loaded module, owned by its caller. Zeroed until LoadModule succeeds; the
// record is plain data so that callers may zero or copy the records they
// embed it in.
struct EngineModule {
  GuestAddress scns_base;     // loaded, relocated SCNS chunk
  GuestAddress strings_base;  // STRS chunk (may be kept from an earlier load)
  GuestAddress interface_ptr; // the module's interface block once bound
  ModuleHeader header;        // the header kept, CRC field 0
  GuestAddress entry_block;   // what an entry-block module's entry point gave
  enginecpu::EngineCpu* cpu;  // runs this module's code; made by BindModule
};

// A module record shared by several users (the archive module handed to
// engine sessions).
struct SharedModule;
using PreUnloadHook = void (*)(SharedModule* record);

struct SharedModule {
  EngineModule module;
  std::int32_t use_count;  // changed atomically
  std::int32_t closing;
  PreUnloadHook pre_unload;
};

// LoadModuleFile option: load STRS even when the record holds strings.
constexpr std::uint32_t kLoadReplaceStrings = 2;
// The option the scanner passes (leaves kLoadReplaceStrings clear).
constexpr std::uint32_t kLoadScannerOptions = 1;

// Chunk blocks in the guest space: SCNS and UNPC execute-read-write, the
// rest read-write, exactly the size asked, released whole. Sizes above
// `limit` are refused (fuzzing and tests).
class GuestChunkMemory : public ChunkMemory {
 public:
  explicit GuestChunkMemory(std::uint32_t limit = 0xFFFFFFFFu) : limit_(limit) {}
  std::uint8_t* Allocate(std::uint32_t size, bool executable) override;
  void Release(std::uint8_t* block) override;
  // Guest address of a block given here.
  static GuestAddress AddressOf(const std::uint8_t* block);
  // Host view of a block at a guest address; null when none starts there.
  static std::uint8_t* BlockAt(GuestAddress address);

 private:
  std::uint32_t limit_;
};

// The walk that a load and the update module's compiler share: the base's
// and the companion's headers read and checked (a companion failing any
// check, not marked as one or naming another base build is dropped), then
// every base chunk before NULL read, through the companion's patch when one
// is kept, with the module's patch routine (UNPC, relocated by UNPR) run in
// the engine CPU. The walk keeps UNPC and UNPR itself.
class ModuleChunkSink {
 public:
  virtual ~ModuleChunkSink() = default;
  // Both headers are read; `base` is positioned nowhere in particular and
  // `first_chunk` is the offset of the first chunk header. Non-zero ends
  // the walk with that result.
  virtual int Begin(win::HANDLE base, const ModuleFileHeader& base_file_header, std::uint32_t first_chunk,
                    const ModuleHeader& base_header, const ModuleHeader* companion_header) {
    (void)base, (void)base_file_header, (void)first_chunk, (void)base_header, (void)companion_header;
    return 0;
  }
  // False skips the chunk unread.
  virtual bool Wants(const ModuleChunkHeader& header) {
    (void)header;
    return true;
  }
  // A chunk read (and patched): `size` bytes at `bytes`. The sink owns the
  // block and releases it through `memory`, except for UNPC and UNPR, which
  // the walk keeps and releases. Non-zero ends the walk with that result.
  virtual int Chunk(const ModuleChunkHeader& header, std::uint8_t* bytes, std::uint32_t size,
                    GuestChunkMemory& memory) = 0;
  // At NULL, the input files closed and the patch routine released.
  virtual int End(const ModuleChunkHeader& null_header) {
    (void)null_header;
    return 0;
  }
};
int WalkModuleChunks(win::LPCWSTR path, win::LPCWSTR companion_path, GuestChunkMemory& memory,
                     ModuleChunkSink& sink);

// The load itself; 0 or a load result of module_file.h. A module without
// SCNS, or with a relocation offset that leaves fewer than four bytes in its
// SCNS (UNPR: UNPC) block, is damaged (1). With kLoadReplaceStrings the
// file's STRS is read and checked, but a strings section the record holds
// is kept.
int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record);
// The same with the chunk blocks taken from `memory`.
int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record,
                   GuestChunkMemory& memory);
// Loads into a copy of the record, takes the copy only on success, then binds.
int LoadModule(win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record);
// Unbinds (entry (1, 0, 0) or engine command 12), then releases the code and
// strings; the record is zeroed.
void UnloadModule(EngineModule* record);

SharedModule* AcquireModuleRef(SharedModule* record);
// On the last release of a closing record: hook, UnloadModule, and the
// record (from new) is deleted.
void ReleaseModuleRef(SharedModule* record);

}  // namespace orvex
