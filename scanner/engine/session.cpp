/*
 * Runs one scan session on an engine module that lives in guest memory. Opening loads the module,
 * exchanges a session token with its interface block and lets it validate itself; the extension
 * filter and options are then set from the session's settings, and objects are scanned one at a
 * time. Small inputs are written to the interface block, larger ones to guest scratch blocks whose
 * addresses go with numbered commands, and answers come back the same two ways. Work with the
 * engine sits between AcquireEngine and ReleaseEngine, which count nesting so that a locked method
 * can call another.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/strings.h"
#include "platform/enginecpu/engine_cpu.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/engine_pool.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/object_record.h"

namespace orvex {

namespace {

using enginecpu::CallStatus;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

// A zeroed guest block for the in and out blocks of engine commands, freed
// at the end of the scope.
class GuestScratch {
 public:
  // A failed allocation leaves address 0. Callers test ok() before they use the accessors below,
  // because none of them checks the address.
  explicit GuestScratch(std::uint32_t size)
      : address_(GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite)), size_(size) {}
  ~GuestScratch() {
    if (address_ != 0) GuestSpace::Instance().Release(address_);
  }
  // Two copies would release the same guest block twice, so copying is ruled out.
  GuestScratch(const GuestScratch&) = delete;
  GuestScratch& operator=(const GuestScratch&) = delete;

  bool ok() const { return address_ != 0; }
  // The guest address is what the engine gets in a command; host() gives this side's pointer to
  // the same bytes.
  GuestAddress at(std::uint32_t offset) const { return address_ + offset; }
  template <typename T>
  T* host(std::uint32_t offset) const {
    return static_cast<T*>(GuestSpace::Instance().HostPointer(address_ + offset, sizeof(T)));
  }
  // The copy through memcpy lets the offset be unaligned.
  std::uint32_t Load32(std::uint32_t offset) const {
    std::uint32_t v = 0;
    std::memcpy(&v, GuestSpace::Instance().HostPointer(address_ + offset, 4), 4);
    return v;
  }
  void Store32(std::uint32_t offset, std::uint32_t value) const {
    std::memcpy(GuestSpace::Instance().HostPointer(address_ + offset, 4), &value, 4);
  }

 private:
  GuestAddress address_;
  std::uint32_t size_;
};

// Copies an 8-bit text the engine points at, at most capacity - 1 bytes,
// stopping where the space ends; always terminated. Address 0 gives "".
void CopyGuestAnsi(GuestAddress address, char* destination, std::uint32_t capacity) {
  // With no room even for the terminator the destination is left untouched.
  if (capacity == 0) return;
  std::uint32_t length = 0;
  GuestSpace& space = GuestSpace::Instance();
  // One character is kept back for the terminator: a capacity of 11 copies at most 10.
  while (address != 0 && length + 1 < capacity) {
    // The sum is made in 64 bits so that a text running up to 0xFFFFFFFF ends there; in 32 bits
    // the next address would wrap to 0.
    const std::uint64_t at = static_cast<std::uint64_t>(address) + length;
    if (at > 0xFFFFFFFFull) break;
    const auto* p = static_cast<const char*>(space.RawPointer(static_cast<GuestAddress>(at), 1));
    if (p == nullptr || *p == 0) break;
    destination[length++] = *p;
  }
  destination[length] = 0;
}

// Container bit of each object kind, indexed by kind (command 6 bits).
constexpr std::uint32_t kKindContainerBits[8] = {0, 0, 0x4, 0x2, 0x1, 0x10, 0x8, 0};

// The count comes from the settings, so it is capped at the array's size before it is used to walk
// the entries.
std::uint32_t ListCount(const ExtensionList& list) { return std::min(list.count, kExtensionListMax); }

// Scratch layout of one engine call.
constexpr std::uint32_t kScratchKindChain = 0;    // EngineKindChain, 36 bytes
// The parts must not overlap, since one block serves the whole call: the chain ends at 36, the
// memory block at 49, the container type at 60, the cell at 64 and the extension at 75, all within
// the 80 bytes. A part that grows moves the ones after it.
constexpr std::uint32_t kScratchMemory = 40;      // EngineMemoryBlock, 9 bytes
constexpr std::uint32_t kScratchContainer = 52;   // EngineContainerType, 8 bytes
constexpr std::uint32_t kScratchCell = 60;        // one u32 out value
constexpr std::uint32_t kScratchExtension = 64;   // 11 bytes
constexpr std::uint32_t kScratchSize = 80;

}  // namespace

// This only wipes. It releases neither the module nor the filter entries, so a session that owns
// them goes through CloseEngineSession first.
void ClearSession(ScanSession* session) {
  if (session == nullptr) return;
  ForgetSessionToken(session);
  std::memset(static_cast<void*>(session), 0, sizeof(*session));
}

// Expects a session already zeroed by ClearSession and a module already loaded; fields not named
// here keep their zero.
void InitSessionState(ScanSession* session) {
  session->engine_loaded = 1;
  session->filter.count = 0;
  session->filter.entries = nullptr;
  session->result_text_mode = 0;
  InitHandleBlock(&session->first_block);
}

// Gives kModuleLoaded or the reason for failure, and after a failure engine_loaded is 0. The old
// contents of the session are wiped at the start, not released. The folder is put in front of the
// file names with no separator added here.
int OpenEngineSession(ScanSession* session, const win::WCHAR* folder, int use_companion) {
  ClearSession(session);
  const std::u16string base = folder == nullptr ? std::u16string() : std::u16string(folder);
  const std::u16string path = base + kEngineFileName;
  const std::u16string companion = base + kEngineCompanionName;
  const int loaded = LoadModule(path.c_str(), use_companion ? companion.c_str() : nullptr, &session->engine);
  if (loaded != kModuleLoaded) return loaded;
  InitSessionState(session);

  EngineInterface* block = InterfaceOf(&session->engine);
  if (block == nullptr) {
    // An entry-block module under the main engine's name cannot scan.
    UnloadModule(&session->engine);
    session->engine_loaded = 0;
    return kModuleDamaged;
  }
  // ClearSession has set instance_pool to null, so this takes no lock yet; the pair is kept so
  // that engine calls have the same form everywhere.
  AcquireEngine(session);
  block->session_bound = 1;
  // The engine holds a token, not the host pointer. EngineScanObject turns such a token back into
  // the session with SessionFromToken.
  block->session = SessionToken(session);
  GuestScratch scratch(8);
  // Only an answered command with verdict 0 counts as a rejection. The starting values, failed and
  // 1, let the module stay loaded when there is no scratch block or the command fails.
  std::int32_t validated = kCommandFailed;
  if (scratch.ok()) {
    validated = EngineCommand(&session->engine, kCmdValidate, scratch.at(0), scratch.at(4));
  }
  const std::uint32_t verdict = scratch.ok() ? scratch.Load32(4) : 1;
  ReleaseEngine(session);
  if (validated != kCommandFailed && verdict == 0) {
    UnloadModule(&session->engine);
    // Cleared together with the unload, so that CloseEngineSession does not unload the module a
    // second time.
    session->engine_loaded = 0;
    return kModuleRejectedItself;
  }
  return kModuleLoaded;
}

void CloseEngineSession(ScanSession* session) {
  if (session == nullptr) return;
  if (session->engine_loaded) {
    UnloadModule(&session->engine);
    session->engine_loaded = 0;
  }
  // A filter taken from a shared one belongs to its owner.
  if (session->shared_filter != nullptr && session->filter.entries == session->shared_filter->entries) {
    // RebuildSessionExtensions copies the shared filter's structure, so both point at the same
    // entries. The session just drops its copy; freeing it would take the entries away from their
    // owner.
    session->filter = ExtensionFilter{};
  } else {
    FreeExtensionFilter(&session->filter);
  }
  ForgetSessionToken(session);
}

// Each output may be null. The capacity goes in as the room in characters, terminator included,
// and comes out as the length without it; a capacity of 0 stays 0 and nothing is written to the
// text.
int GetEngineVersion(ScanSession* session, std::uint32_t* build, std::uint32_t* date,
                     std::uint32_t* valid_until, win::WCHAR* text, std::uint32_t* capacity) {
  AcquireEngine(session);
  const ModuleHeader& header = session->engine.header;
  if (build != nullptr) *build = header.build;
  if (date != nullptr) *date = header.date;
  if (valid_until != nullptr) *valid_until = header.valid_until;
  if (text != nullptr && capacity != nullptr) {
    if (*capacity == 0) {
      // Nothing fits, not even the terminator.
    } else {
      // The extra zero byte ends the text even when the header's field is filled to its last byte.
      char version[kModuleVersionTextSize + 1] = {};
      std::memcpy(version, header.version_text, kModuleVersionTextSize);
      const int chars = static_cast<int>(std::min<std::uint32_t>(*capacity, 0x7FFFFFFF));
      AnsiToWide(version, text, chars);
      // Ends the text within the buffer whatever the conversion wrote, so the count below stops in
      // time: with a capacity of 4 the length is at most 3.
      text[chars - 1] = 0;
      std::uint32_t length = 0;
      while (text[length] != 0) ++length;
      *capacity = length;
    }
  }
  ReleaseEngine(session);
  return 1;
}

std::int32_t EngineCommandLocked(ScanSession* session, std::uint32_t command, GuestAddress in,
                                 GuestAddress out) {
  AcquireEngine(session);
  const std::int32_t result = EngineCommand(&session->engine, command, in, out);
  ReleaseEngine(session);
  return result;
}

// 0 means the list is full. 1 means only that there was room, as the outcome of AddExtensionUnique
// is not passed on.
int AddExtensionBounded(ExtensionEntry* list, const win::WCHAR* extension, std::uint32_t* count) {
  if (*count >= kExtensionListMax) return 0;
  AddExtensionUnique(extension, list, count);
  return 1;
}

void FreeDefaultExtensionTable(DefaultExtensionTable* table) {
  if (table == nullptr) return;
  delete[] table->entries;
  // Nulling the pointer makes a second call harmless, since delete[] on null does nothing.
  table->entries = nullptr;
  table->count = 0;
}

// Walks the engine's list twice, once to count and once to copy, and holds the engine for both. An
// engine that gives no list still yields 1 with an empty table; 0 means no loaded session, no
// scratch block or no memory. The caller frees the table with FreeDefaultExtensionTable.
int QueryDefaultExtensions(ScanSession* session, DefaultExtensionTable* table) {
  table->count = 0;
  table->entries = nullptr;
  if (session == nullptr || !session->engine_loaded) return 0;
  GuestScratch scratch(4);
  if (!scratch.ok()) return 0;
  AcquireEngine(session);
  const std::int32_t answered = EngineCommand(&session->engine, kCmdDefaultExtensions, 0, scratch.at(0));
  const GuestAddress list = answered == kCommandFailed ? 0 : scratch.Load32(0);

  // The list ends with a null name; an entry off the end of the space ends it too.
  GuestSpace& space = GuestSpace::Instance();
  auto entry_at = [&](std::uint32_t index, EngineDefaultExtension* entry) {
    const std::uint64_t at = static_cast<std::uint64_t>(list) + 8ull * index;
    // 0xFFFFFFF8 is the last address at which an 8-byte entry still fits below 4 GB; the 64-bit
    // sum keeps a larger index from wrapping.
    if (list == 0 || at > 0xFFFFFFF8ull) return false;
    const void* p = space.RawPointer(static_cast<GuestAddress>(at), sizeof(*entry));
    if (p == nullptr) return false;
    std::memcpy(entry, p, sizeof(*entry));
    return entry->name != 0;
  };
  EngineDefaultExtension entry{};
  std::uint32_t count = 0;
  while (entry_at(count, &entry)) ++count;
  int result = 1;
  if (count != 0) {
    auto* entries = new (std::nothrow) DefaultExtensionEntry[count];
    if (entries == nullptr) {
      result = 0;
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        entry_at(i, &entry);
        std::memset(&entries[i], 0, sizeof(entries[i]));
        // A name longer than kExtensionChars - 1 characters is cut there.
        CopyGuestAnsi(entry.name, entries[i].extension, kExtensionChars);
        entries[i].groups = entry.groups;
      }
      table->entries = entries;
      table->count = count;
    }
  }
  ReleaseEngine(session);
  return result;
}

int BuildSessionExtensionList(const DefaultExtensionTable* table, const ScanSettings* settings,
                              const ExtensionEntry* added, std::uint32_t added_count,
                              const ExtensionEntry* removed, std::uint32_t removed_count,
                              const ExtensionEntry* excluded, std::uint32_t excluded_count,
                              ExtensionCallback callback, void* context, ScanSession* session,
                              int* no_extension, int* all_files, int keep) {
  // Without a session the list goes only to the callback and the two flags, as no filter is
  // passed.
  return EnumExtensionList(table, settings, added, added_count, removed, removed_count, excluded,
                           excluded_count, callback, context, no_extension, all_files, keep,
                           session == nullptr ? nullptr : &session->filter);
}

int RebuildSessionExtensions(ScanSession* session) {
  int result = 1;
  if (session->shared_filter != nullptr) {
    // Only the structure is copied; the entries stay shared, which CloseEngineSession recognises
    // by the equal pointers.
    session->filter = *session->shared_filter;
  } else {
    DefaultExtensionTable table{};
    // The result is not needed: on failure the table is empty and the list is built from the
    // settings alone.
    QueryDefaultExtensions(session, &table);
    const ScanSettings& settings = session->settings;
    int no_extension = 0;
    int all_files = 0;
    result = BuildSessionExtensionList(&table, &settings, settings.added.entries, ListCount(settings.added),
                                       settings.removed.entries, ListCount(settings.removed),
                                       settings.excluded.entries, ListCount(settings.excluded), nullptr,
                                       nullptr, session, &no_extension, &all_files, 0);
    FreeDefaultExtensionTable(&table);
  }
  // The counters start again from zero whichever way the filter was set.
  std::memset(session->counters, 0, sizeof(session->counters));
  return result;
}

// Does nothing without a loaded engine. The block fields are set first, and the two commands
// follow only if scratch memory is available, so a failed allocation still leaves the basic
// options applied.
void PushSessionOptions(ScanSession* session) {
  EngineInterface* block = InterfaceOf(&session->engine);
  if (!session->engine_loaded || block == nullptr) return;
  const ScanSettings& settings = session->settings;
  AcquireEngine(session);
  block->signatures = static_cast<std::uint8_t>(settings.signatures_enable);
  // 0 is kept for switched off, so the sensitivity is moved up by one: sensitivity 0 is sent as 1,
  // and 2 as 3.
  block->heuristics =
      settings.heuristics_enable ? static_cast<std::uint8_t>(settings.heur_sensitivity + 1) : 0;
  block->runtime_packers = static_cast<std::uint8_t>(settings.targets[kTargetRtp].enable);
  // Each option has its own bit, so both together give 3.
  block->option_bits = (settings.unsaved_option1 != 0 ? 1u : 0u) | (settings.unsaved_option2 != 0 ? 2u : 0u);

  // One allocation holds both command blocks back to back; the options start right after the
  // heuristics block.
  GuestScratch scratch(sizeof(EngineAdvancedHeuristics) + sizeof(EngineOptions));
  if (scratch.ok()) {
    auto* heuristics = scratch.host<EngineAdvancedHeuristics>(0);
    heuristics->tag[0] = 'N';
    heuristics->tag[1] = 'C';
    heuristics->one = 1;
    heuristics->value = settings.adv_heur_enable;
    EngineCommand(&session->engine, kCmdAdvancedHeuristics, scratch.at(0), 0);

    auto* options = scratch.host<EngineOptions>(sizeof(EngineAdvancedHeuristics));
    options->adware = settings.scan_app_adware != 0;
    options->unsafe_applications = settings.scan_app_unsafe != 0;
    if (settings.disable_selfextract_detection) {
      // With detection off the limit fields are cleared too, so no size limit from the settings
      // reaches the engine.
      options->self_extractors = 0;
      options->self_extractor_limit_on = 0;
      options->self_extractor_limit = 0;
    } else {
      options->self_extractors = 1;
      options->self_extractor_limit_on = settings.enable_selfextract_size_limit;
      options->self_extractor_limit = settings.selfextract_size_limit;
    }
    EngineCommand(&session->engine, kCmdOptions, scratch.at(sizeof(EngineAdvancedHeuristics)), 0);
  }
  ReleaseEngine(session);
}

int ApplySessionSettings(ScanSession* session) {
  // The returned value tells about the extension list only; pushing the options reports nothing.
  const int result = RebuildSessionExtensions(session);
  PushSessionOptions(session);
  return result;
}

void ClearSessionHooks(ScanSession* session) {
  session->outcome_flags = 0;
  session->stop = 0;
}

// The engine calls nest (a scan calls commands): only the outermost takes
// the pool's lock of the session.
int AcquireEngine(ScanSession* session) {
  // A session outside a pool needs no lock and keeps no depth. The pool pointer must not change
  // between an acquire and its release, or the depth no longer matches.
  if (session == nullptr || session->instance_pool == nullptr) return 1;
  if (session->lock_depth++ == 0) static_cast<EnginePool*>(session->instance_pool)->LockEngine(session);
  return 1;
}

void ReleaseEngine(ScanSession* session) {
  // A release at depth 0 is ignored, so the count cannot go below zero.
  if (session == nullptr || session->instance_pool == nullptr || session->lock_depth == 0) return;
  // Two nested acquires bring the depth to 2; the first release makes it 1 and keeps the lock, the
  // second makes it 0 and gives it back.
  if (--session->lock_depth == 0) static_cast<EnginePool*>(session->instance_pool)->UnlockEngine(session);
}
int AcquireArchiveModule(ScanSession*) { return 1; }
void ReleaseArchiveModule(ScanSession*) {}

// Gives the engine's result, where nonzero is a detection. 0 also stands for an object that could
// not be scanned; after an engine fault kStateEngineFault in the object's state tells the two
// apart.
std::uint32_t EngineScanObject(ObjectRecord* object, int clean) {
  if (object == nullptr) return 0;
  ScanSession* session = SessionFromToken(object->session);
  if (session == nullptr || !session->engine_loaded) return 0;
  EngineModule* engine = &session->engine;
  EngineInterface* block = InterfaceOf(engine);
  GuestScratch scratch(kScratchSize);
  // Checked before the engine is acquired, so these early returns have nothing to release.
  if (block == nullptr || engine->cpu == nullptr || !scratch.ok()) return 0;

  // 1.
  AcquireEngine(session);
  session->current_object = object;

  // 2. The kind chain, the object's own kind first.
  auto* chain = scratch.host<EngineKindChain>(kScratchKindChain);
  chain->zero = 0;
  chain->display_name = object->display_name;
  chain->one = 1;
  chain->last_one = 1;
  std::uint32_t depth = 0;
  // The depth limit keeps the walk inside the kinds array and also ends it if the parents are
  // nested deeper. For a file in an archive, kinds[0] is the file and kinds[1] the archive.
  for (const ObjectRecord* at = object; at != nullptr && depth < kKindChainMax; at = ObjectAt(at->parent)) {
    chain->kinds[depth++] = static_cast<std::uint8_t>(at->kind);
  }
  chain->count = depth;
  EngineCommand(engine, kCmdKindChain, scratch.at(kScratchKindChain), 0);

  // 3. Describe the object.
  std::uint32_t result = 0;
  // scanned turns false for a kind the engine does not take; memory_scanned turns true when the
  // memory command has already given the result. Steps 4 and 5 run only for scanned objects
  // without such a result.
  bool scanned = true;
  bool memory_scanned = false;
  const std::int32_t kind = object->kind;
  if (kind == kKindBoot) {
    block->form = kFormSector;
    // Any nonzero sector kind is passed as 1.
    block->sector_kind = object->sector_kind == 0 ? 0 : 1;
    block->sector_zero = 0;
    block->drive = object->drive;
    block->cylinder = static_cast<std::uint32_t>(object->cylinder);
    block->head = static_cast<std::uint32_t>(object->head);
    block->sector = static_cast<std::uint32_t>(object->sector);
    for (int i = 0; i < 3; ++i) block->location[i] = static_cast<std::uint32_t>(object->location[i]);
  } else if (kind == kKindMemory && object->memory_flag != 0) {
    auto* memory = scratch.host<EngineMemoryBlock>(kScratchMemory);
    memory->address = object->memory_address;
    memory->size = object->memory_size;
    memory->zero = 0;
    // This command does the whole scan itself and leaves its result in the block, so the scan
    // entry is not called afterwards.
    if (EngineCommand(engine, kCmdScanMemory, scratch.at(kScratchMemory), 0) != kCommandFailed) {
      result = block->memory_infected;
      memory_scanned = true;
    }
  } else if (!(kind == kKindUnknown || (kind >= kKindFile && kind <= kKindMemory))) {
    // The result stays 0, and steps 6 to 8 then avoid the block, which may still describe an
    // earlier object.
    scanned = false;
  }
  // Objects by path; a memory block whose command 5 failed is described by
  // its path too, so the scan entry never sees the previous object again.
  if (scanned && !memory_scanned && kind != kKindBoot) {
    block->form = kFormPath;
    auto* extension = scratch.host<char[kExtensionChars]>(kScratchExtension);
    char16_t wide[kExtensionChars] = {};
    std::memcpy(wide, object->extension, sizeof(char16_t) * kExtensionMaxLength);
    WideToAnsi(wide, *extension, kExtensionChars);
    // The text was written through the host pointer; the engine gets the guest address of the same
    // bytes, which stay allocated until this method returns.
    block->extension = scratch.at(kScratchExtension);
    block->path = object->path;
  }

  if (scanned && !memory_scanned) {
    // 4. The scan entry; a fault ends the call through the recovery entry.
    block->call_mode = clean ? kCallModeClean : kCallModeScan;
    const GuestAddress scan_entry = block->scan_entry;
    const CallStatus status = engine->cpu->Call(scan_entry, {0}, &result);
    if (status != CallStatus::kOk) {
      const GuestAddress recovery = block->recovery_entry;
      std::uint32_t ignored = 0;
      if (recovery != 0) engine->cpu->Call(recovery, {}, &ignored);
      // Steps 5 to 8 are skipped, so this flag is what marks the 0 returned here as a fault and
      // not as a scan that found nothing.
      object->state |= kStateEngineFault;
      // This return leaves early, so it must balance the acquire of step 1 itself.
      ReleaseEngine(session);
      return 0;
    }

    // 5. Sample data the engine keeps for the object.
    if ((object->options & kObjectNoSample) == 0) {
      scratch.Store32(kScratchCell, 0);
      std::uint32_t size = 0;
      if (EngineCommand(engine, kCmdSampleSize, 0, scratch.at(kScratchCell)) != kCommandFailed)
        size = scratch.Load32(kScratchCell);
      if (size != 0) {
        // The object owns its sample, so the old one is freed before it is replaced. When the
        // engine reports size 0 the earlier sample is kept.
        FreeGuestBlock(object->sample);
        object->sample = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
        object->sample_size = object->sample == 0 ? 0 : size;
        if (object->sample != 0 &&
            EngineCommand(engine, kCmdSampleData, 0, object->sample) == kCommandFailed) {
          FreeGuestBlock(object->sample);
          // The address and the size are cleared together, so a size is never left without its
          // data.
          object->sample = 0;
          object->sample_size = 0;
        }
      }
    }
  }

  // 6. A graded detection.
  const std::uint8_t verdict = scanned ? block->verdict_class : 0;
  if (result != 0 && (verdict >> 4) == kVerdictGraded) {
    // The upper four bits of the verdict hold the class and the lower four the level, so a lower
    // half of 3 gives level 3.
    object->level = verdict & 0x0F;
    object->state |= kStateGraded;
    // InitSessionState sets the mode to 0, so no advice flag appears until the mode is changed.
    if ((verdict & session->result_text_mode) != 0) object->state |= kStateGradedAdvice;
  }

  // 7. Container query. An object that was not scanned has no engine result.
  if (scanned && (object->options & kObjectOwnContainer) == 0 && block->container != 0) {
    object->packer_name[0] = 0;
    object->container_type_name[0] = 0;
    auto* type = scratch.host<EngineContainerType>(kScratchContainer);
    type->type_bits = 0;
    type->second_word = 0;
    std::uint32_t bits = 0;
    std::uint32_t word = 0;
    // A failed command leaves the bits at 0, which is handled below like an object that holds
    // nothing.
    if (EngineCommand(engine, kCmdContainerType, 0, scratch.at(kScratchContainer)) != kCommandFailed) {
      bits = type->type_bits;
      word = type->second_word;
    }
    const ObjectRecord* parent = ObjectAt(object->parent);
    if (parent != nullptr && (parent->container_bits & kKindContainerBits[kKindRuntimePacker]) != 0)
      bits &= ~kKindContainerBits[kKindSelfExtractor];
    // Step 8 copies this field, so clearing it here also clears the container mark in the latest
    // result. That covers an object whose only bit, the self-extractor one, was just removed
    // because of its parent.
    if (bits == 0) block->container = 0;
    object->container_bits = bits;
    object->container_word = word;
    // The runtime packer has a name field of its own; the other kinds share one, so the last name
    // copied stays. Bits 0x6 ask for kind 2 and then kind 3, and if neither is the packer, kind
    // 3's name remains.
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t bit = kKindContainerBits[k];
      if (bit == 0 || (bits & bit) == 0) continue;
      scratch.Store32(kScratchCell, 0);
      if (EngineCommand(engine, kCmdContainerName, bit, scratch.at(kScratchCell)) == kCommandFailed) continue;
      char* name = k == kKindRuntimePacker ? object->packer_name : object->container_type_name;
      CopyGuestAnsi(scratch.Load32(kScratchCell), name, kObjectEngineTextSize);
    }
  }

  // 8. The latest engine result.
  EngineResult& latest = session->latest;
  // The fields are copied while the engine is still held, because the next scan writes over the
  // block.
  if (scanned) {
    latest.flags = block->result_flags;
    latest.byte2 = block->result_byte2;
    latest.container = block->container;
    latest.word = block->result_word;
  } else {
    latest.flags = 0;
    latest.byte2 = 0;
    latest.container = 0;
    latest.word = 0;
  }
  // The names follow the result, not the flags: without a detection both are emptied, so no name
  // from an earlier object remains.
  if (result != 0) {
    CopyGuestAnsi(block->name, latest.name, kEngineNameSize);
    if ((latest.flags & kResultSecondName) != 0)
      CopyGuestAnsi(block->second_name, latest.second_name, kEngineNameSize);
    else
      latest.second_name[0] = 0;
  } else {
    latest.name[0] = 0;
    latest.second_name[0] = 0;
  }

  // 9.
  ReleaseEngine(session);
  return result;
}

}  // namespace orvex
