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

// Takes the block from guest space but returns its host pointer, so that the loader can fill it
// directly; AddressOf leads back to the guest address. Executable blocks stay writable because
// unpacking and relocation write to them after this call.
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

// Null gives 0, which is how a module without STRS ends up with a strings_base of 0.
GuestAddress GuestChunkMemory::AddressOf(const std::uint8_t* block) {
  return block == nullptr ? 0 : GuestSpace::Instance().GuestAddressOf(block);
}

// The way back from a guest address to the host pointer; null when guest space reports no block
// size for the address.
std::uint8_t* GuestChunkMemory::BlockAt(GuestAddress address) {
  GuestSpace& space = GuestSpace::Instance();
  const std::uint32_t size = space.BlockSize(address);
  if (size == 0) return nullptr;
  return static_cast<std::uint8_t*>(space.HostPointer(address, size));
}

namespace {

// Put together byte by byte because relocation offsets need not be aligned: 78 56 34 12 gives
// 0x12345678.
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
  // One to three trailing bytes are ignored. An empty block gives a count of 0, so a module
  // without RELO passes and its null pointer is not read.
  const std::uint32_t count = relocations.size / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = LoadU32(relocations.bytes + 4 * i);
    // The size is tested first because size - 4 would wrap for a smaller block. With a size of 10,
    // offset 6 is the last that fits.
    if (target.size < 4 || offset > target.size - 4) return false;
  }
  return true;
}

// Call only after RelocationsFit has accepted the same pair, as no offset is checked here.
void ApplyRelocations(const Block& relocations, const Block& target) {
  const GuestAddress address = GuestChunkMemory::AddressOf(target.bytes);
  const std::uint32_t count = relocations.size / 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* at = target.bytes + LoadU32(relocations.bytes + 4 * i);
    // The stored value is relative to the start of the block: 0x120 in a block at guest address
    // 0x400000 becomes 0x400120.
    StoreU32(at, LoadU32(at) + address);
  }
}

// What one load holds; whatever is still held when it ends is released.
class LoadState {
 public:
  explicit LoadState(GuestChunkMemory& memory) : memory_(memory) {}
  // WalkModuleChunks leaves by many early returns and relies on this. The three calls do nothing
  // harmful when the walk has already made them, since each resets what it gave back.
  ~LoadState() {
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
    // False until an UNPR has been applied, so chunks that come before it in the table are patched
    // by ApplyChunkPatch even if an UNPC was already read.
    if (!patch_by_routine)
      return ApplyChunkPatch(base_block.bytes, base_block.size, patch.bytes, patch.size, output.bytes, output.size);
    // Created at the first chunk that needs it and kept for the later ones. Only a failure here
    // sets *result; a failed patch shows in the returned length alone.
    if (!cpu) {
      cpu = EngineCpu::Create();
      if (!cpu) {
        *result = kModuleNoMemory;
        return kChunkPatchFailed;
      }
    }
    std::uint32_t length = kChunkPatchFailed;
    // The routine runs in the guest, so it gets guest addresses, not host pointers: base and its
    // size, patch and its size, output and its capacity. Its return value is the length written.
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
  Block patch_routine;
  bool patch_by_routine = false;
  std::unique_ptr<EngineCpu> cpu;

 private:
  GuestChunkMemory& memory_;
};

// One chunk through the companion: the patch read, the base read, the
// result rebuilt and checked against the companion's patched CRC.
int LoadPatchedChunk(LoadState& state, const ModuleChunkHeader& chunk_header, Block* out) {
  // The companion has its own position, which moves in step with the base's chunks. The tag
  // comparison below notices when the two tables do not match.
  ModuleChunkHeader patch_header;
  int result =
      ReadChunkHeader(state.companion, &state.companion_position, &patch_header, state.companion_file_header);
  if (result != kModuleLoaded) return result;
  if (patch_header.tag != chunk_header.tag) return kModuleDamaged;

  GuestChunkMemory& memory = state.memory();
  Block output;
  // The capacity comes from the companion's header. A patched size of 0 cannot be allocated and
  // ends as kModuleNoMemory.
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
  // The length is compared first, so the CRC does not run past the block; this also turns the
  // patcher's failure value into kModuleDamaged. A result shorter than the capacity is accepted if
  // its CRC matches.
  if (result == kModuleLoaded &&
      (length > output.size || Crc32Update(output.bytes, length, 0) != patch_header.patched_crc))
    result = kModuleDamaged;
  if (result != kModuleLoaded) {
    memory.Release(output.bytes);
    return result;
  }
  out->bytes = output.bytes;
  // The real length, not the capacity: with 4096 bytes allocated and 4000 written, relocations are
  // later checked against 4000.
  out->size = length;
  return kModuleLoaded;
}

// The walk keeps the patch routine: UNPC replaces an earlier one, UNPR
// relocates it and is released.
int KeepPatchRoutine(LoadState& state, std::uint32_t tag, const Block& block) {
  // Takes over the block in both cases: an UNPC stays in the state, an UNPR is released here
  // whether or not it fits.
  if (tag == kChunkTagUNPC) {
    state.Free(&state.patch_routine);
    state.patch_routine = block;
    // A new routine still holds unrelocated addresses, so it must not be called before its own
    // UNPR arrives.
    state.patch_by_routine = false;
    return kModuleLoaded;
  }
  Block relocations = block;
  // An UNPR with no UNPC before it has nothing to relocate and counts as damage.
  const bool fits = state.patch_routine.bytes != nullptr && RelocationsFit(relocations, state.patch_routine);
  if (fits) ApplyRelocations(relocations, state.patch_routine);
  state.Free(&relocations);
  if (!fits) return kModuleDamaged;
  state.patch_by_routine = true;
  return kModuleLoaded;
}

// The loader's part: SCNS, STRS and RELO kept by tag (a tag seen twice
// replaces the earlier block), anything else dropped.
class LoadSink : public ModuleChunkSink {
 public:
  LoadSink(std::uint32_t options, bool holds_strings, GuestChunkMemory& memory)
      : options_(options), holds_strings_(holds_strings), memory_(memory) {}
  // Releases what LoadModuleFile did not take over. A block handed to the record must therefore be
  // cleared here first, or the record would point at released memory.
  ~LoadSink() override {
    Free(&code);
    Free(&strings);
    Free(&relocations);
  }
  int Begin(win::HANDLE, const ModuleFileHeader&, std::uint32_t, const ModuleHeader& base_header,
            const ModuleHeader* companion_header) override {
    // With a companion the record gets the companion's header, so its build is the one compared
    // with the strings already held.
    kept = companion_header ? *companion_header : base_header;
    return kModuleLoaded;
  }
  bool Wants(const ModuleChunkHeader& header) override {
    // Refuses only STRS, and only when the record already holds strings and the replace option is
    // off.
    return !(header.tag == kChunkTagSTRS && !(options_ & kLoadReplaceStrings) && holds_strings_);
  }
  int Chunk(const ModuleChunkHeader& header, std::uint8_t* bytes, std::uint32_t size, GuestChunkMemory&) override {
    const Block block{bytes, size};
    switch (header.tag) {
      case kChunkTagSCNS:
        Free(&code);
        code = block;
        break;
      case kChunkTagSTRS:
        Free(&strings);
        strings = block;
        break;
      case kChunkTagRELO:
        Free(&relocations);
        relocations = block;
        break;
      // Not kept and not released: the walk still needs these blocks and passes them to
      // KeepPatchRoutine after this call.
      case kChunkTagUNPC:
      case kChunkTagUNPR:
        break;
      default: {
        Block unused = block;
        Free(&unused);
      }
    }
    return kModuleLoaded;
  }
  void Free(Block* block) {
    memory_.Release(block->bytes);
    *block = Block{};
  }

  ModuleHeader kept{};
  Block code;
  Block strings;
  Block relocations;

 private:
  std::uint32_t options_;
  bool holds_strings_;
  GuestChunkMemory& memory_;
};

}  // namespace

int WalkModuleChunks(win::LPCWSTR path, win::LPCWSTR companion_path, GuestChunkMemory& memory,
                     ModuleChunkSink& sink) {
  // Owns the file handles, the patch routine and the processor until the walk ends, whichever
  // return is taken.
  LoadState state(memory);
  state.base = OpenFileRetrying(path);
  if (state.base == win::INVALID_HANDLE_VALUE) return kModuleNotOpened;
  // A companion that cannot be opened or read is simply left out.
  if (companion_path != nullptr) state.companion = OpenFileRetrying(companion_path);

  int result = ReadModuleFileHeader(state.base, &state.base_position, &state.base_file_header);
  if (result != kModuleLoaded) return result;
  // Trouble with the companion does not fail the load; the base is then loaded unpatched.
  if (state.has_companion() &&
      ReadModuleFileHeader(state.companion, &state.companion_position, &state.companion_file_header) != 0)
    state.DropCompanion();

  ModuleHeader base_header;
  ModuleHeader companion_header;
  result = ReadModuleHeader(state.base, &state.base_position, state.base_file_header, &base_header);
  if (result != kModuleLoaded) return result;
  // The order matters: companion_header has contents only once ReadModuleHeader has succeeded. A
  // companion must carry its flag and name exactly the base's build, because its patches apply to
  // that build's chunks.
  if (state.has_companion() &&
      (ReadModuleHeader(state.companion, &state.companion_position, state.companion_file_header,
                        &companion_header) != 0 ||
       !(companion_header.flags & kModuleFlagCompanion) || companion_header.base_build != base_header.build))
    state.DropCompanion();
  // At this point the base position is 397, the first chunk header, and the sink learns whether a
  // companion is in use.
  result = sink.Begin(state.base, state.base_file_header, state.base_position, base_header,
                      state.has_companion() ? &companion_header : nullptr);
  if (result != kModuleLoaded) return result;

  for (;;) {
    ModuleChunkHeader chunk_header;
    result = ReadChunkHeader(state.base, &state.base_position, &chunk_header, state.base_file_header);
    if (result != kModuleLoaded) return result;
    const std::uint32_t tag = chunk_header.tag;
    // The end marker is an ordinary header, so it has passed the CRC check too. Files and patch
    // routine are let go before End runs, so a sink cannot use the handle from Begin there.
    if (tag == kChunkTagNULL) {
      state.CloseBase();
      state.DropCompanion();
      state.Free(&state.patch_routine);
      state.cpu.reset();
      return sink.End(chunk_header);
    }
    // The patch routine and its relocations have no companion chunk.
    const bool patched = state.has_companion() && tag != kChunkTagUNPC && tag != kChunkTagUNPR;
    if (!sink.Wants(chunk_header)) {
      // The base header has already been passed, but the companion's has not been read. Without
      // this step the next chunk would meet the wrong companion header, for example the one at 397
      // instead of 430.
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
    const bool routine = tag == kChunkTagUNPC || tag == kChunkTagUNPR;
    // From here the sink owns the block, even if it returns a failure. UNPC and UNPR are the
    // exception: the sink only looks at them, and the walk keeps or frees them below.
    result = sink.Chunk(chunk_header, block.bytes, block.size, memory);
    if (routine && result == kModuleLoaded) result = KeepPatchRoutine(state, tag, block);
    else if (routine) state.Free(&block);
    if (result != kModuleLoaded) return result;
  }
}

int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record,
                   GuestChunkMemory& memory) {
  // Taken before the load because it decides both whether STRS is read and whether strings_base is
  // written at the end.
  const bool holds_strings = record->strings_base != 0;
  LoadSink sink(options, holds_strings, memory);
  // The record is not touched until the checks below have passed. On an early return the sink's
  // destructor releases the blocks it collected.
  int result = WalkModuleChunks(path, companion_path, memory, sink);
  if (result != kModuleLoaded) return result;

  ModuleHeader kept = sink.kept;
  // A module without code cannot be bound.
  if (sink.code.bytes == nullptr) return kModuleDamaged;
  // Kept strings must belong to the same build as the code. If the record holds strings of build
  // 100 and a companion brings the module to 101, the load is refused.
  if (holds_strings && kept.build != record->header.build) return kModuleStringsOfOtherBuild;
  if (!RelocationsFit(sink.relocations, sink.code)) return kModuleDamaged;

  kept.crc = 0;
  record->header = kept;
  // Done last, once nothing can fail any more, and directly in the code block; the relocation
  // table is not needed afterwards.
  ApplyRelocations(sink.relocations, sink.code);
  sink.Free(&sink.relocations);
  // The kept strings stay; one loaded anyway (option 2) is not used.
  if (!holds_strings) {
    // The record takes over the block, and the clearing that follows keeps the sink from releasing
    // it.
    record->strings_base = GuestChunkMemory::AddressOf(sink.strings.bytes);
    sink.strings = Block{};
  }
  record->scns_base = GuestChunkMemory::AddressOf(sink.code.bytes);
  sink.code = Block{};
  return kModuleLoaded;
}

// The local GuestChunkMemory ends with this call, but the record's blocks stay in guest space
// until UnloadModule releases them by address.
int LoadModuleFile(std::uint32_t options, win::LPCWSTR path, win::LPCWSTR companion_path, EngineModule* record) {
  GuestChunkMemory memory;
  return LoadModuleFile(options, path, companion_path, record, memory);
}

}  // namespace orvex
