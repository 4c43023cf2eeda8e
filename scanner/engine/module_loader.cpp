// The load of one engine-module file (and its companion) into guest memory.
// LoadModule, UnloadModule and the shared records are in module_lifecycle.cpp,
// so that code which only loads need not link the binding.
#include "scanner/engine/module_loader.h"

#include <cstring>
#include <memory>

#include "common/codecs.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/handles.h"
#include "scanner/engine/chunk_patch.h"

namespace orvex {

using enginecpu::CallStatus;
using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

std::uint8_t* GuestChunkMemory::Allocate(std::uint32_t size, bool executable) {
  if (size == 0 || size > limit_) return nullptr;
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress address =
      space.Allocate(size, executable ? GuestProtection::kExecuteReadWrite : GuestProtection::kReadWrite);
  if (address == 0) return nullptr;
  return static_cast<std::uint8_t*>(space.HostPointer(address, size));
}

void GuestChunkMemory::Release(std::uint8_t* block) {
  if (block != nullptr) GuestSpace::Instance().Release(AddressOf(block));
}

GuestAddress GuestChunkMemory::AddressOf(const std::uint8_t* block) {
  return block == nullptr ? 0 : GuestSpace::Instance().GuestAddressOf(block);
}

std::uint8_t* GuestChunkMemory::BlockAt(GuestAddress address) {
  GuestSpace& space = GuestSpace::Instance();
  const std::uint32_t size = space.BlockSize(address);
  if (size == 0) return nullptr;
  return static_cast<std::uint8_t*>(space.HostPointer(address, size));
}

namespace {

std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void StoreU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

bool IsExecutableTag(std::uint32_t tag) { return tag == kChunkTagSCNS || tag == kChunkTagUNPC; }

// A chunk block with the length its CRC covers.
struct Block {
  std::uint8_t* bytes = nullptr;
  std::uint32_t size = 0;
};

// Every offset must leave four bytes inside the block; the CRCs only prove
// that the bytes are the module's, not that they are sound.
bool RelocationsFit(const Block& relocations, const Block& target) {
  const std::uint32_t count = relocations.size / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = LoadU32(relocations.bytes + 4 * i);
    if (target.size < 4 || offset > target.size - 4) return false;
  }
  return true;
}

void ApplyRelocations(const Block& relocations, const Block& target) {
  const GuestAddress address = GuestChunkMemory::AddressOf(target.bytes);
  const std::uint32_t count = relocations.size / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* at = target.bytes + LoadU32(relocations.bytes + 4 * i);
    StoreU32(at, LoadU32(at) + address);
  }
}

// What one load holds; whatever is still held when it ends is released.
class LoadState {
 public:
  explicit LoadState(GuestChunkMemory& memory) : memory_(memory) {}
  ~LoadState() {
    Free(&code);
    Free(&strings);
    Free(&relocations);
    Free(&patch_routine);
    CloseBase();
    DropCompanion();
  }
  LoadState(const LoadState&) = delete;
  LoadState& operator=(const LoadState&) = delete;

  void Free(Block* block) {
    memory_.Release(block->bytes);
    *block = Block{};
  }
  void CloseBase() {
    if (base != win::INVALID_HANDLE_VALUE) win::CloseHandle(base);
    base = win::INVALID_HANDLE_VALUE;
  }
  void DropCompanion() {
    if (companion != win::INVALID_HANDLE_VALUE) win::CloseHandle(companion);
    companion = win::INVALID_HANDLE_VALUE;
  }
  bool has_companion() const { return companion != win::INVALID_HANDLE_VALUE; }

  // Rebuilds a chunk from its base and companion blocks into `output` with
  // the module's own routine once its UNPR was applied, else ours; the
  // length of the result, or more than the capacity on failure.
  std::uint32_t Patch(const Block& base_block, const Block& patch, const Block& output, int* result) {
    *result = kModuleLoaded;
    if (!patch_by_routine)
      return ApplyChunkPatch(base_block.bytes, base_block.size, patch.bytes, patch.size, output.bytes, output.size);
    if (!cpu) {
      cpu = EngineCpu::Create();
      if (!cpu) {
        *result = kModuleNoMemory;
        return kChunkPatchFailed;
      }
    }
    std::uint32_t length = kChunkPatchFailed;
    const CallStatus status =
        cpu->Call(GuestChunkMemory::AddressOf(patch_routine.bytes),
                  {GuestChunkMemory::AddressOf(base_block.bytes), base_block.size,
                   GuestChunkMemory::AddressOf(patch.bytes), patch.size, GuestChunkMemory::AddressOf(output.bytes),
                   output.size},
                  &length);
    if (status != CallStatus::kOk) return kChunkPatchFailed;
    return length;
  }

  GuestChunkMemory& memory() { return memory_; }

  win::HANDLE base = win::INVALID_HANDLE_VALUE;
  win::HANDLE companion = win::INVALID_HANDLE_VALUE;
  ModuleFileHeader base_file_header{};
  ModuleFileHeader companion_file_header{};
  std::uint32_t base_position = 0;
  std::uint32_t companion_position = 0;
  Block code;
  Block strings;
  Block relocations;
  Block patch_routine;
  bool patch_by_routine = false;
  std::unique_ptr<EngineCpu> cpu;

 private:
  GuestChunkMemory& memory_;
};

// One chunk through the companion: the patch read, the base read, the
// result rebuilt and checked against the companion's patched CRC.
int LoadPatchedChunk(LoadState& state, const ModuleChunkHeader& chunk_header, Block* out) {
  ModuleChunkHeader patch_header;
  int result =
      ReadChunkHeader(state.companion, &state.companion_position, &patch_header, state.companion_file_header);
  if (result != kModuleLoaded) return result;
  if (patch_header.tag != chunk_header.tag) return kModuleDamaged;

  GuestChunkMemory& memory = state.memory();
  Block output;
  output.size = patch_header.patched_size;
  output.bytes = memory.Allocate(output.size, IsExecutableTag(chunk_header.tag));
  if (output.bytes == nullptr) return kModuleNoMemory;

  Block patch;
  result = ReadChunk(state.companion, state.companion_file_header, patch_header, memory, &patch.bytes);
  if (result != kModuleLoaded) {
    memory.Release(output.bytes);
    return result;
  }
  patch.size = patch_header.unpacked_size;
  Block base_block;
  result = ReadChunk(state.base, state.base_file_header, chunk_header, memory, &base_block.bytes);
  if (result != kModuleLoaded) {
    memory.Release(patch.bytes);
    memory.Release(output.bytes);
    return result;
  }
  base_block.size = chunk_header.unpacked_size;

  const std::uint32_t length = state.Patch(base_block, patch, output, &result);
  memory.Release(base_block.bytes);
  memory.Release(patch.bytes);
  if (result == kModuleLoaded &&
      (length > output.size || Crc32Update(output.bytes, length, 0) != patch_header.patched_crc))
    result = kModuleDamaged;
  if (result != kModuleLoaded) {
    memory.Release(output.bytes);
    return result;
  }
  out->bytes = output.bytes;
  out->size = length;
  return kModuleLoaded;
}

// Keeps a loaded block by its tag; a tag seen twice replaces the earlier
// block, an unknown tag is dropped.
int StoreBlock(LoadState& state, std::uint32_t tag, const Block& block) {
  switch (tag) {
    case kChunkTagSCNS:
      state.Free(&state.code);
      state.code = block;
      return kModuleLoaded;
    case kChunkTagSTRS:
      state.Free(&state.strings);
      state.strings = block;
      return kModuleLoaded;
    case kChunkTagRELO:
      state.Free(&state.relocations);
      state.relocations = block;
      return kModuleLoaded;
    case kChunkTagUNPC:
      state.Free(&state.patch_routine);
      state.patch_routine = block;
      state.patch_by_routine = false;
      return kModuleLoaded;
    case kChunkTagUNPR: {
      Block relocations = block;
      const bool fits = state.patch_routine.bytes != nullptr && RelocationsFit(relocations, state.patch_routine);
      if (fits) ApplyRelocations(relocations, state.patch_routine);
      state.Free(&relocations);
      if (!fits) return kModuleDamaged;
      state.patch_by_routine = true;
      return kModuleLoaded;
    }
    default: {
      Block unused = block;
      state.Free(&unused);
      return kModuleLoaded;
    }
  }
}

}  // namespace

int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record,
                   GuestChunkMemory& memory) {
  LoadState state(memory);
  state.base = OpenFileRetrying(path);
  if (state.base == win::INVALID_HANDLE_VALUE) return kModuleNotOpened;
  // A companion that cannot be opened or read is simply left out.
  if (companion_path != nullptr) state.companion = OpenFileRetrying(companion_path);

  int result = ReadModuleFileHeader(state.base, &state.base_position, &state.base_file_header);
  if (result != kModuleLoaded) return result;
  if (state.has_companion() &&
      ReadModuleFileHeader(state.companion, &state.companion_position, &state.companion_file_header) != 0)
    state.DropCompanion();

  ModuleHeader base_header;
  ModuleHeader companion_header;
  result = ReadModuleHeader(state.base, &state.base_position, state.base_file_header, &base_header);
  if (result != kModuleLoaded) return result;
  if (state.has_companion() &&
      (ReadModuleHeader(state.companion, &state.companion_position, state.companion_file_header,
                        &companion_header) != 0 ||
       !(companion_header.flags & kModuleFlagCompanion) || companion_header.base_build != base_header.build))
    state.DropCompanion();

  const bool holds_strings = record->strings_base != 0;
  for (;;) {
    ModuleChunkHeader chunk_header;
    result = ReadChunkHeader(state.base, &state.base_position, &chunk_header, state.base_file_header);
    if (result != kModuleLoaded) return result;
    const std::uint32_t tag = chunk_header.tag;
    if (tag == kChunkTagNULL) break;
    // The patch routine and its relocations have no companion chunk.
    const bool patched = state.has_companion() && tag != kChunkTagUNPC && tag != kChunkTagUNPR;
    if (tag == kChunkTagSTRS && !(options & kLoadReplaceStrings) && holds_strings) {
      if (patched) state.companion_position += sizeof(ModuleChunkHeader);
      continue;
    }
    Block block;
    if (patched) {
      result = LoadPatchedChunk(state, chunk_header, &block);
    } else {
      result = ReadChunk(state.base, state.base_file_header, chunk_header, memory, &block.bytes);
      block.size = chunk_header.unpacked_size;
    }
    if (result != kModuleLoaded) return result;
    result = StoreBlock(state, tag, block);
    if (result != kModuleLoaded) return result;
  }

  state.CloseBase();
  state.Free(&state.patch_routine);
  state.cpu.reset();
  ModuleHeader kept = state.has_companion() ? companion_header : base_header;
  state.DropCompanion();

  // A module without code cannot be bound.
  if (state.code.bytes == nullptr) return kModuleDamaged;
  if (holds_strings && kept.build != record->header.build) return kModuleStringsOfOtherBuild;
  if (!RelocationsFit(state.relocations, state.code)) return kModuleDamaged;

  kept.crc = 0;
  record->header = kept;
  ApplyRelocations(state.relocations, state.code);
  state.Free(&state.relocations);
  // The kept strings stay; one loaded anyway (option 2) is not used.
  if (!holds_strings) {
    record->strings_base = GuestChunkMemory::AddressOf(state.strings.bytes);
    state.strings = Block{};
  }
  record->scns_base = GuestChunkMemory::AddressOf(state.code.bytes);
  state.code = Block{};
  return kModuleLoaded;
}

int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record) {
  GuestChunkMemory memory;
  return LoadModuleFile(options, path, companion_path, record, memory);
}

}  // namespace orvex
