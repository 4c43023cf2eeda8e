/*
 * Finds Win32 resources in the ELF modules loaded in this process and hands out their bytes. A
 * search asks the registry for the module's entries; the registry reads them from the module's
 * notes on first use, merges split string blocks and keeps the result until the module is
 * unloaded. The best match by type, name and language becomes a handle, which the load, lock, size
 * and string calls turn back into its entry. Entries point at bytes they do not own, so a handle
 * lookup first checks which modules have gone. One mutex guards the registry's maps.
 */
#include "platform/resources.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace win {
namespace {

// The build's note: owner "Orvex", this type, the .res image as descriptor.
constexpr char kNoteOwner[] = "Orvex";
constexpr std::uint32_t kNoteType = 0x53455230;

constexpr std::size_t kResFixedTail = 16;  // DataVersion .. Characteristics

std::uint16_t DecodeFixed16(const BYTE* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t DecodeFixed32(const BYTE* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::size_t AlignUp4(std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); }

// Reads an ordinal (0xFFFF, id) or a terminated UTF-16 name from
// [*pos, limit); false when it does not fit.
bool ReadResourceName(const BYTE* image, std::size_t* pos, std::size_t limit, ResourceName* out) {
  std::size_t p = *pos;
  if (limit < p || limit - p < 2) return false;
  if (DecodeFixed16(image + p) == 0xFFFF) {
    if (limit - p < 4) return false;
    out->is_id = true;
    out->id = DecodeFixed16(image + p + 2);
    *pos = p + 4;
    return true;
  }
  out->is_id = false;
  out->text.clear();
  // The terminator is consumed but not stored, so a lone zero word is an empty name. The caller's
  // position moves only on success.
  for (;;) {
    if (limit - p < 2) return false;
    std::uint16_t c = DecodeFixed16(image + p);
    p += 2;
    if (c == 0) break;
    out->text.push_back(static_cast<char16_t>(c));
  }
  *pos = p;
  return true;
}

// One module's entries, shared by the registry's map and by handles. Handles name an entry by its
// index, so the vector must keep its order and length once the module is published; merging
// happens before that.
struct ModuleResources {
  std::uintptr_t address = 0;  // load bias, as in link_map::l_addr
  std::string name;
  std::vector<ResourceEntry> entries;
  // String blocks made from blocks of the same number in several scripts.
  std::list<std::vector<BYTE>> merged;
  bool loaded = true;
};

// The sixteen texts of a string block (a length word and that many
// characters each); false when the block is cut short.
bool SplitStringBlock(const ResourceEntry& block, std::u16string texts[16]) {
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (block.size - pos < 2) return false;
    const std::size_t n = DecodeFixed16(block.data + pos);
    pos += 2;
    // Compares in characters rather than doubling n: with 7 bytes left, a length of 3 fits and 4
    // does not.
    if ((block.size - pos) / 2 < n) return false;
    texts[i].resize(n);
    std::memcpy(texts[i].data(), block.data + pos, 2 * n);
    pos += 2 * n;
  }
  return true;
}

// Each script linked into a module brings its own string blocks, and two
// scripts may both hold texts of one block (ids 16n to 16n+15). A resource
// compiler given both in one script merges them; so does this: the first
// block of a number and language takes the texts the later ones add.
void MergeStringBlocks(ModuleResources* module) {
  auto& entries = module->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].type.is_id || entries[i].type.id != 6) continue;
    std::u16string merged[16];
    // A first block that is cut short cannot be merged into: the inner loop is skipped and the
    // entry stays as it was.
    bool changed = false, whole = SplitStringBlock(entries[i], merged);
    for (std::size_t j = i + 1; whole && j < entries.size();) {
      const ResourceEntry& other = entries[j];
      std::u16string texts[16];
      if (!other.type.is_id || other.type.id != 6 || !other.name.is_id || !entries[i].name.is_id ||
          other.name.id != entries[i].name.id || other.language != entries[i].language ||
          !SplitStringBlock(other, texts)) {
        ++j;
        continue;
      }
      // The earlier block wins a clash: if it holds texts 0 and 1 and the later one holds 1 and 2,
      // the result has its 0 and 1 and the other's 2.
      for (int k = 0; k < 16; ++k)
        if (merged[k].empty()) merged[k] = texts[k];
      // The next entry slides into position j, which is why j does not advance here. The reference
      // other must not be used after this.
      entries.erase(entries.begin() + static_cast<long>(j));
      changed = true;
    }
    if (!changed) continue;
    std::vector<BYTE>& bytes = module->merged.emplace_back();
    for (const std::u16string& text : merged) {
      // Low byte first: a text of 300 characters, 0x012C, starts with 2C 01. Each size came from a
      // length word, so two bytes hold it.
      bytes.push_back(static_cast<BYTE>(text.size()));
      bytes.push_back(static_cast<BYTE>(text.size() >> 8));
      const BYTE* raw = reinterpret_cast<const BYTE*>(text.data());
      bytes.insert(bytes.end(), raw, raw + 2 * text.size());
    }
    // Taken only now that the vector is full, because adding bytes could move its storage. From
    // here on the vector must not change.
    entries[i].data = bytes.data();
    entries[i].size = static_cast<DWORD>(bytes.size());
  }
}

// Holds a reference to the module, so the entry list outlives the module's removal from the
// registry; the loaded flag tells whether its bytes may still be used.
struct ResourceHandle {
  std::shared_ptr<ModuleResources> module;
  std::size_t index;
};

// Resource handles live in their own range so that a stray kernel or
// memory handle is never taken for one.
constexpr std::uint32_t kFirstResourceHandle = 0x30000004u;
constexpr std::uint32_t kResourceHandleLimit = 0x3FFFFFFCu;

// Maps loaded modules to their entries and entries to handles. Each public call that needs the
// loader's view takes it before locking mutex_, then brings the maps up to date from it.
class ResourceRegistry {
 public:
  // The resources of the module behind a dlopen handle; null when the
  // module is not loaded.
  std::shared_ptr<ModuleResources> ForNative(void* native) {
    link_map* map = nullptr;
    if (!native || dlinfo(native, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    // The loader's lock is never taken while ours is held: a library's
    // constructor may ask for resources while the loader holds its lock.
    LoadedSet loaded = CollectLoaded();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Unloaded modules go first: a new library may sit at the address of an old one, and its
      // search must not find the old entries.
      ForgetUnloaded(loaded);
      auto found = modules_.find(map->l_addr);
      if (found != modules_.end() && found->second->name == NameOf(map)) return found->second;
    }
    // The scan asks the loader again, so it too runs without the lock. Two threads may scan the
    // same module at once.
    auto module = std::make_shared<ModuleResources>();
    module->address = map->l_addr;
    module->name = NameOf(map);
    ScanModule(module.get());
    // Merging erases entries, which shifts indexes, so it has to finish before other threads and
    // handles can see the module.
    MergeStringBlocks(module.get());
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = modules_[module->address];
    // If another thread published this module meanwhile, its copy is kept and this one dropped, so
    // that both callers get the same object and thus the same handles.
    if (!slot || slot->name != module->name) slot = module;
    return slot;
  }

  HRSRC HandleFor(const std::shared_ptr<ModuleResources>& module, std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(module.get(), index);
    auto found = by_entry_.find(key);
    // Repeated searches for one entry give the same handle and do not use up the range.
    if (found != by_entry_.end()) return found->second;
    auto record = std::make_shared<ResourceHandle>();
    record->module = module;
    record->index = index;
    HRSRC handle = handles_.Add(record);
    if (handle) by_entry_[key] = handle;
    return handle;
  }

  // The entry of a resource handle whose module is still loaded.
  bool EntryOf(std::uint32_t handle, ResourceEntry* entry) {
    auto record = handles_.Get(handle);
    if (!record) return false;
    LoadedSet loaded = CollectLoaded();
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetUnloaded(loaded);
    // The record was fetched before the check above, so it may belong to a module that check has
    // just dropped.
    if (!record->module->loaded) return false;
    *entry = record->module->entries[record->index];
    return true;
  }

 private:
  static std::string NameOf(const link_map* map) { return map->l_name ? map->l_name : ""; }

  struct LoadedSet {
    unsigned long long subs = 0;
    std::map<std::uintptr_t, std::string> present;  // load bias -> file name
  };

  static LoadedSet CollectLoaded() {
    LoadedSet seen;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* arg) {
          auto* s = static_cast<LoadedSet*>(arg);
          s->subs = info->dlpi_subs;
          s->present[info->dlpi_addr] = info->dlpi_name ? info->dlpi_name : "";
          return 0;
        },
        &seen);
    return seen;
  }

  // Drops what belonged to modules unloaded since the last look.
  void ForgetUnloaded(const LoadedSet& seen) {
    // An unchanged unload count means that nothing has gone. subs_seen_ starts at the largest
    // value to make the first call do the full comparison.
    if (seen.subs == subs_seen_) return;
    subs_seen_ = seen.subs;
    for (auto it = modules_.begin(); it != modules_.end();) {
      auto present = seen.present.find(it->first);
      // The name is compared too, since another library may have taken the same load bias.
      if (present != seen.present.end() && present->second == it->second->name) {
        ++it;
        continue;
      }
      it->second->loaded = false;
      for (auto h = by_entry_.begin(); h != by_entry_.end();) {
        if (h->first.first == it->second.get()) {
          handles_.Remove(h->second);
          h = by_entry_.erase(h);
        } else {
          ++h;
        }
      }
      it = modules_.erase(it);
    }
  }

  // Collects the .res images of the module's notes. A damaged image is
  // left out whole; the module's other images still count.
  static void ScanModule(ModuleResources* module) {
    struct Context {
      ModuleResources* module;
    } context{module};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* arg) {
          auto* c = static_cast<Context*>(arg);
          const char* name = info->dlpi_name ? info->dlpi_name : "";
          if (info->dlpi_addr != c->module->address || c->module->name != name) return 0;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_NOTE) continue;
            const BYTE* segment = reinterpret_cast<const BYTE*>(info->dlpi_addr + ph.p_vaddr);
            // Padding is read as 8 bytes only in segments aligned to 8 or more; an alignment of 0,
            // 1 or 4 is read as 4.
            ParseResourceNotes(segment, ph.p_memsz, ph.p_align >= 8 ? 8 : 4, &c->module->entries);
          }
          return 1;
        },
        &context);
  }

  std::mutex mutex_;
  std::map<std::uintptr_t, std::shared_ptr<ModuleResources>> modules_;
  std::map<std::pair<ModuleResources*, std::size_t>, HRSRC> by_entry_;
  HandleTable<ResourceHandle> handles_{kFirstResourceHandle, kResourceHandleLimit};
  unsigned long long subs_seen_ = ~0ull;
};

ResourceRegistry& Registry() {
  static ResourceRegistry* registry = new ResourceRegistry;  // outlives static destructors
  return *registry;
}

// How the caller names a type or a resource.
struct Wanted {
  bool is_id = false;
  WORD id = 0;
  std::u16string text;
};

bool ParseWanted(LPCWSTR name, Wanted* out) {
  if (!name) return false;
  if (IS_INTRESOURCE(name)) {
    out->is_id = true;
    out->id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
    return true;
  }
  std::u16string_view text(name);
  if (!text.empty() && text[0] == u'#') {
    unsigned value = 0;
    if (text.size() < 2) return false;
    for (char16_t c : text.substr(1)) {
      if (c < u'0' || c > u'9') return false;
      value = value * 10 + (c - u'0');
      // Checked at each digit, so value stays at or below 655359 and cannot overflow. #65535 is
      // taken, #65536 is refused.
      if (value > 0xFFFF) return false;
    }
    out->is_id = true;
    out->id = static_cast<WORD>(value);
    return true;
  }
  out->is_id = false;
  out->text = std::u16string(text);
  return true;
}

bool Matches(const ResourceName& have, const Wanted& want) {
  if (have.is_id != want.is_id) return false;
  return have.is_id ? have.id == want.id : EqualIgnoreCase(have.text, want.text);
}

// The order in which languages are tried when the caller names none.
int NeutralRank(WORD language) {
  if (language == MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)) return 0;
  if (language == MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT)) return 1;
  if (PRIMARYLANGID(language) == LANG_RUSSIAN) return 2;
  if (language == MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT)) return 3;
  if (PRIMARYLANGID(language) == LANG_ENGLISH) return 4;
  return 5;
}

HRSRC Find(HMODULE module, LPCWSTR type, LPCWSTR name, bool any_language, WORD language) {
  Wanted want_type, want_name;
  if (!ParseWanted(type, &want_type)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  if (!ParseWanted(name, &want_name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  auto resources = Registry().ForNative(NativeModuleHandle(module));
  if (!resources) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  // Only the primary language counts here, so 0x0400 asks for the neutral order as 0 does.
  if (!any_language && PRIMARYLANGID(language) == LANG_NEUTRAL) any_language = true;
  bool type_seen = false, name_seen = false;
  std::size_t best = 0;
  int best_rank = 100;
  const auto& entries = resources->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!Matches(entries[i].type, want_type)) continue;
    type_seen = true;
    if (!Matches(entries[i].name, want_name)) continue;
    name_seen = true;
    WORD have = entries[i].language;
    int rank;
    if (any_language) {
      rank = NeutralRank(have);
    } else if (have == language) {
      rank = 0;
    } else if (have == MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL)) {
      // For 0x0419 an entry in 0x0019 is the fallback; one in 0x0819 is skipped.
      rank = 1;
    } else {
      continue;
    }
    // Strictly less, so the first of several equally ranked entries wins.
    if (rank < best_rank) {
      best_rank = rank;
      best = i;
    }
  }
  if (best_rank == 100) {
    SetLastError(!type_seen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !name_seen ? ERROR_RESOURCE_NAME_NOT_FOUND
                              : ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  HRSRC handle = Registry().HandleFor(resources, best);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

}  // namespace

void ParseResourceNotes(const BYTE* segment, std::size_t size, std::size_t align,
                        std::vector<ResourceEntry>* entries) {
  auto align_up = [align](std::size_t v) { return (v + align - 1) & ~(align - 1); };
  std::size_t pos = 0;
  while (size - pos >= 12) {
    std::uint32_t name_size = DecodeFixed32(segment + pos);
    std::uint32_t desc_size = DecodeFixed32(segment + pos + 4);
    std::uint32_t type = DecodeFixed32(segment + pos + 8);
    std::size_t name_at = pos + 12;
    // A note that does not fit ends the walk, since the place of the next one depends on its
    // sizes. Images already added stay.
    if (size - name_at < align_up(name_size)) return;
    std::size_t desc_at = name_at + align_up(name_size);
    if (size - desc_at < desc_size) return;
    if (type == kNoteType && name_size == sizeof kNoteOwner &&
        std::memcmp(segment + name_at, kNoteOwner, sizeof kNoteOwner) == 0) {
      ParseResourceImage(segment + desc_at, desc_size, entries);
    }
    std::size_t next = desc_at + align_up(desc_size);
    // Keeps pos within size for the subtraction in the loop. A last note without its padding has
    // been read by now.
    if (next > size) return;
    pos = next;
  }
}

bool ParseResourceImage(const BYTE* image, SIZE_T size, std::vector<ResourceEntry>* entries) {
  std::vector<ResourceEntry> parsed;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t remaining = size - pos;
    if (remaining < 8) return false;
    std::uint32_t data_size = DecodeFixed32(image + pos);
    std::uint32_t header_size = DecodeFixed32(image + pos + 4);
    // At least 32 bytes: two sizes, two ordinals of 4 bytes each and the fixed tail.
    if (header_size < 8 + 4 + 4 + kResFixedTail || header_size > remaining) return false;
    if (data_size > remaining - header_size) return false;
    std::size_t header_end = pos + header_size;
    ResourceEntry entry;
    std::size_t p = pos + 8;
    if (!ReadResourceName(image, &p, header_end, &entry.type)) return false;
    if (!ReadResourceName(image, &p, header_end, &entry.name)) return false;
    p = AlignUp4(p);
    if (p > header_end || header_end - p < kResFixedTail) return false;
    // DataVersion (4), MemoryFlags (2), LanguageId (2), Version, Characteristics.
    entry.language = DecodeFixed16(image + p + 6);
    // Points into the image, which must therefore outlive the entry.
    entry.data = image + header_end;
    entry.size = data_size;
    // The image opens with an empty record of type 0.
    if (!(entry.type.is_id && entry.type.id == 0)) parsed.push_back(std::move(entry));
    std::size_t next = header_end + data_size;
    // The last record may lack its padding: one ending at byte 45 of a 45-byte image stops the
    // loop at 45, not 48.
    pos = AlignUp4(next) <= size ? AlignUp4(next) : size;
  }
  entries->insert(entries->end(), parsed.begin(), parsed.end());
  return true;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return Find(module, type, name, true, 0);
}

HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
  return Find(module, type, name, false, language);
}

// The handle itself is the result; this call only checks that it still names an entry of a loaded
// module. The module argument is unused, as the handle knows its module.
HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  ResourceEntry entry;
  if (!Registry().EntryOf(resource, &entry)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return resource;
}

LPVOID LockResource(HGLOBAL resource) {
  ResourceEntry entry;
  if (!Registry().EntryOf(resource, &entry)) return nullptr;
  return const_cast<BYTE*>(entry.data);
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  ResourceEntry entry;
  if (!Registry().EntryOf(resource, &entry)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return entry.size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int capacity) {
  if (!buffer || capacity < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WORD wanted = LOWORD(id);
  const WCHAR* text = nullptr;
  std::size_t length = 0;
  // Id 35 is in block 35 / 16 + 1 = 3, at position 35 % 16 = 3.
  HRSRC block = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>((wanted >> 4) + 1)), RT_STRING);
  ResourceEntry entry;
  if (block && Registry().EntryOf(block, &entry)) {
    // Sixteen texts, each a length word and that many characters.
    std::size_t pos = 0;
    bool ok = true;
    for (unsigned i = 0; i <= (wanted & 15u); ++i) {
      if (entry.size - pos < 2) {
        ok = false;
        break;
      }
      std::size_t n = DecodeFixed16(entry.data + pos);
      pos += 2;
      if ((entry.size - pos) / 2 < n) {
        ok = false;
        break;
      }
      if (i == (wanted & 15u)) {
        text = reinterpret_cast<const WCHAR*>(entry.data + pos);
        length = n;
      }
      pos += 2 * n;
    }
    if (!ok) {
      text = nullptr;
      length = 0;
      SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
  }
  if (capacity == 0) {
    const WCHAR* pointer = text;
    // The caller's buffer is really a pointer object here. A missing text stores a null pointer
    // and returns 0.
    std::memcpy(buffer, &pointer, sizeof pointer);
    return static_cast<int>(length);
  }
  // Capacity is at least 1 here. A text of 10 characters with a capacity of 4 yields 3 and the
  // terminator.
  std::size_t n = length < static_cast<std::size_t>(capacity - 1) ? length : capacity - 1;
  if (n) std::memcpy(buffer, text, n * sizeof(WCHAR));
  buffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace win
