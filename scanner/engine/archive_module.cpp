/*
 * Drives the archive module, code that runs on a guest CPU and sees only guest memory. A wrapper
 * puts its arguments into a block of 32-bit fields there, CallArchive enters the module with the
 * object as context, and the answer comes back in the block or as the entry's return value.
 * Meanwhile the module may call ArchiveHostCallback for files, memory, mutexes, progress and name
 * filtering. Temporary files it asks for are recorded in the chain at the object's temp_files
 * until they are removed or cleared. LoadArchiveModule comes first, and the handle from
 * ArchiveOpen serves the later commands up to ArchiveClose.
 */
#include "scanner/engine/archive_module.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/strings.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/named_objects.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/session.h"
#include "scanner/engine/module_file.h"
#include "scanner/engine/module_loader.h"
#include "scanner/engine/pipeline.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using enginecpu::CallStatus;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using win::WCHAR;

// A block of 32-bit fields in guest memory, with room after the fields for
// the cells and texts the block points at. Released with the object.
class GuestBlock {
 public:
  // The extra area starts right behind the fields: with 5 fields and 12 extra bytes the block has
  // 32 bytes, and Extra(0), Extra(4) and Extra(8) are its bytes 20, 24 and 28.
  GuestBlock(std::uint32_t fields, std::uint32_t extra_bytes)
      : fields_(fields), size_(fields * 4 + extra_bytes) {
    // Nothing is filled in here, so a field the wrapper leaves unset reaches the module as
    // Allocate returned it. Address 0 means no memory, and ok() must be checked before any access.
    address_ = GuestSpace::Instance().Allocate(size_, GuestProtection::kReadWrite);
  }
  // Also runs when CallArchive throws ContainerFault, so a fault in the module does not leak the
  // block.
  ~GuestBlock() {
    if (address_ != 0) GuestSpace::Instance().Release(address_);
  }
  // A copy would release the same guest address a second time.
  GuestBlock(const GuestBlock&) = delete;
  GuestBlock& operator=(const GuestBlock&) = delete;

  bool ok() const { return address_ != 0; }
  GuestAddress address() const { return address_; }
  GuestAddress FieldAddress(std::uint32_t index) const { return address_ + index * 4; }
  // Address of byte `offset` of the extra area.
  GuestAddress Extra(std::uint32_t offset) const { return address_ + fields_ * 4 + offset; }
  std::uint8_t* Host(GuestAddress at) const { return static_cast<std::uint8_t*>(GuestSpace::Instance().RawPointer(at, 1)); }

  void Set(std::uint32_t index, std::uint32_t value) const { std::memcpy(Host(FieldAddress(index)), &value, 4); }
  std::uint32_t Get(std::uint32_t index) const {
    std::uint32_t v;
    std::memcpy(&v, Host(FieldAddress(index)), 4);
    return v;
  }
  // Reads a cell by its address instead of a field by its index; used for the cells in the extra
  // area to which a field only points.
  std::uint32_t GetAt(GuestAddress at) const {
    std::uint32_t v;
    std::memcpy(&v, Host(at), 4);
    return v;
  }

 private:
  std::uint32_t fields_;
  std::uint32_t size_;
  GuestAddress address_ = 0;
};

// Null unless the module was loaded and its entry block accepted, so every command passes this
// check before it enters the module.
ArchiveModule* ArchiveOf(const ObjectRecord* object) {
  ScanSession* session = SessionFromToken(object->session);
  return ArchiveModuleUsable(session) ? session->archive : nullptr;
}

// Calls the module entry with the object as the current context; the
// entry's return value. A fault inside the module ends the container.
std::uint32_t CallArchive(ObjectRecord* object, std::uint32_t command, GuestAddress block) {
  ArchiveModule* archive = ArchiveOf(object);
  // Without a usable module the block comes back untouched, and the wrapper's caller gets whatever
  // was preset in the answer field.
  if (archive == nullptr) return 0;
  EntryBlockHeader* header = EntryBlockOf(&archive->module);
  if (header == nullptr || archive->module.cpu == nullptr) return 0;
  // Set anew before each call, because the module is shared by the session while the object
  // changes from call to call.
  header->context = GuestAddressOf(object);
  std::uint32_t result = 0;
  if (archive->module.cpu->Call(header->module_entry, {command, block}, &result) != CallStatus::kOk) {
    throw ContainerFault{};
  }
  return result;
}

std::size_t WideLength(const WCHAR* text) {
  std::size_t n = 0;
  while (text != nullptr && text[n] != 0) ++n;
  return n;
}

// The capacity includes the terminator: with capacity 5 a text of 7 characters is cut to 4 and a
// zero. A null source gives an empty text.
void CopyWide(WCHAR* destination, const WCHAR* source, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t n = 0;
  for (; source != nullptr && n + 1 < capacity && source[n] != 0; ++n) destination[n] = source[n];
  destination[n] = 0;
}

ContainerTempBlock* TempBlockAt(GuestAddress address) {
  if (address == 0) return nullptr;
  return static_cast<ContainerTempBlock*>(GuestSpace::Instance().HostPointer(address, sizeof(ContainerTempBlock)));
}

// The value -1 as the module sees it in a 32-bit field: no handle, or a request answered with
// failure.
constexpr std::uint32_t kMinusOne = 0xFFFFFFFFu;


// The first free slot of the first block with room; a new block is chained
// behind a full last one. Null when no block can be had.
ContainerTempSlot* FreeTempSlot(GuestAddress first, ContainerTempBlock** owner) {
  for (GuestAddress at = first; at != 0;) {
    ContainerTempBlock* block = TempBlockAt(at);
    if (block == nullptr) return nullptr;
    // The count must equal the number of used slots, or a full block is searched in vain and a
    // free slot is passed over. A fifth file finds 4 of 4 taken and moves on to the next block.
    if (block->count < kContainerTempSlots) {
      for (ContainerTempSlot& slot : block->slots) {
        if (slot.used != 0) continue;
        *owner = block;
        // The slot is found but not yet taken: the caller sets its used flag and raises the
        // block's count once the name is final.
        return &slot;
      }
    }
    // When no block can be had the link stays 0, the loop ends, and a later call can try again.
    if (block->next == 0) block->next = NewContainerTempList();
    at = block->next;
  }
  return nullptr;
}

// Attributes cleared, then the file deleted.
void DeletePooledFile(const WCHAR* name) {
  // Windows refuses to delete a read-only file, so the attributes have to go first.
  HostClearAttributes(name);
  DeleteTempFile(name);
}

}  // namespace

bool ArchiveModuleUsable(const ScanSession* session) {
  return session != nullptr && session->archive != nullptr && session->archive->loaded != 0 &&
         session->archive->module.interface_ptr != 0;
}

std::uint32_t ArchiveOpen(ObjectRecord* object, const WCHAR* path, const WCHAR* container_name,
                          std::uint32_t* error) {
  if (error != nullptr) *error = 0;
  const std::size_t path_chars = WideLength(path) + 1;
  // Fields: path, container name, error cell address, handle; then the
  // error cell, the container name and the path.
  const std::uint32_t name_offset = 4;
  // The path starts at 4 + 300 = 304 in the extra area, behind the error cell and the name. A path
  // of 10 characters takes 22 bytes with its terminator, so the whole block has 16 + 304 + 22 =
  // 342 bytes.
  const std::uint32_t path_offset = name_offset + kArchiveNameBytes;
  GuestBlock block(4, path_offset + static_cast<std::uint32_t>(path_chars * 2));
  if (!block.ok()) return 0;
  std::memcpy(block.Host(block.Extra(path_offset)), path != nullptr ? path : u"", path_chars * 2);
  block.Set(0, block.Extra(path_offset));
  if (container_name != nullptr && container_name[0] != 0) {
    char name[kArchiveNameBytes];
    // The conversion is bounded by the size of the name area, so that a long name cannot run into
    // the path behind it.
    WideToAnsi(container_name, name, kArchiveNameBytes);
    std::memcpy(block.Host(block.Extra(name_offset)), name, std::strlen(name) + 1);
    block.Set(1, block.Extra(name_offset));
  }
  block.Set(2, block.Extra(0));
  const std::uint32_t handled = CallArchive(object, 1, block.address());
  if (error != nullptr) *error = block.GetAt(block.Extra(0));
  // The handle field counts only when the entry returned 1. A result of 0 therefore stands for no
  // memory, no usable module and a refused container alike.
  return handled == 1 ? block.Get(3) : 0;
}

std::uint32_t ArchiveNextEntry(ObjectRecord* object, std::uint32_t handle, const char** name,
                               const WCHAR** temp_path, std::uint32_t* error) {
  // The texts are copied out of the module's memory into per-thread strings. A call for another
  // container on the same thread overwrites them too, so a caller that descends into an entry must
  // copy what it still needs.
  thread_local std::string entry_name;
  thread_local std::u16string entry_path;
  entry_name.clear();
  entry_path.clear();
  // Fields: handle, name cell, path cell, error cell, status; then the cells.
  GuestBlock block(5, 12);
  // Set before the first return, so that a failed allocation hands out empty texts and not stale
  // pointers.
  if (name != nullptr) *name = entry_name.c_str();
  if (temp_path != nullptr) *temp_path = entry_path.c_str();
  if (error != nullptr) *error = 0;
  if (!block.ok()) return kEntryError;
  block.Set(0, handle);
  block.Set(1, block.Extra(0));
  block.Set(2, block.Extra(4));
  block.Set(3, block.Extra(8));
  // An unanswered command must end the caller's loop; left at 0 the field would read as
  // kEntryFound.
  block.Set(4, kEntriesEnd);
  CallArchive(object, 2, block.address());
  if (const char* text = GuestAnsiText(block.GetAt(block.Extra(0)))) entry_name = text;
  if (const char16_t* text = GuestText(block.GetAt(block.Extra(4)))) entry_path = text;
  // Limited to 290 characters, which together with a terminator just fit ContainerTempSlot::name.
  if (entry_path.size() > kContainerTempNameChars) entry_path.resize(kContainerTempNameChars);
  if (error != nullptr) *error = block.GetAt(block.Extra(8));
  // Fetched again because assigning to the strings may have moved their buffers.
  if (name != nullptr) *name = entry_name.c_str();
  if (temp_path != nullptr) *temp_path = entry_path.c_str();
  return block.Get(4);
}

std::uint32_t ArchiveClose(ObjectRecord* object, std::uint32_t handle) {
  GuestBlock block(1, 0);
  if (!block.ok()) return 0;
  block.Set(0, handle);
  // The result is the entry's own return value and not a field of the block.
  return CallArchive(object, 3, block.address());
}

std::uint32_t ArchiveGetFlags(ObjectRecord* object, std::uint32_t handle) {
  GuestBlock block(2, 0);
  if (!block.ok()) return 0;
  block.Set(0, handle);
  CallArchive(object, 4, block.address());
  // A result of 0 grants nothing: neither renaming, removing nor cleaning. It is also the answer
  // when no block can be had.
  return block.Get(1);
}

std::uint32_t ArchiveRebuild(ObjectRecord* object, std::uint32_t handle, WCHAR* path, int capacity) {
  // Emptied first, so that the caller finds no old path when the block cannot be allocated.
  if (path != nullptr && capacity > 0) path[0] = 0;
  GuestBlock block(4, 4);
  if (!block.ok()) return 1;
  block.Set(0, handle);
  block.Set(2, block.Extra(0));
  // The same 1 is returned without a block; an unanswered rebuild is thus not mistaken for status
  // 0.
  block.Set(3, 1);
  CallArchive(object, 6, block.address());
  if (path != nullptr && capacity > 0) CopyWide(path, GuestText(block.GetAt(block.Extra(0))), capacity);
  return block.Get(3);
}

std::uint32_t ArchiveGetTypeText(ObjectRecord* object, std::uint32_t handle, WCHAR* text, int capacity) {
  GuestBlock block(4, kArchiveTypeTextChars + 1);
  if (!block.ok()) return 0;
  // Host view of the same bytes the module reaches through field 1, so its answer is in place
  // after the call without copying. The caller's text goes in first and must therefore be
  // terminated on entry.
  char* area = reinterpret_cast<char*>(block.Host(block.Extra(0)));
  WideToAnsi(text != nullptr ? text : u"", area, kArchiveTypeTextChars);
  block.Set(0, handle);
  block.Set(1, block.Extra(0));
  // One less than the bytes allocated; the spare byte holds the final terminator written below.
  block.Set(2, kArchiveTypeTextChars);
  CallArchive(object, 7, block.address());
  area[kArchiveTypeTextChars] = 0;  // whatever the module wrote, the text ends inside the area
  if (text != nullptr && capacity > 0) AnsiToWide(area, text, capacity);
  return block.Get(3);
}

std::uint32_t ArchiveSupplyMailText(ObjectRecord* object, std::uint32_t handle, const char* mail_text) {
  const std::size_t bytes = std::strlen(mail_text != nullptr ? mail_text : "") + 1;
  constexpr std::uint32_t kWorkArea = 1024;
  // The first 1024 extra bytes are a work area handed over in field 2, and the mail text follows
  // behind them.
  GuestBlock block(4, kWorkArea + static_cast<std::uint32_t>(bytes));
  if (!block.ok()) return 0;
  std::memcpy(block.Host(block.Extra(kWorkArea)), mail_text != nullptr ? mail_text : "", bytes);
  block.Set(0, handle);
  block.Set(1, block.Extra(kWorkArea));
  block.Set(2, block.Extra(0));
  block.Set(3, 27);
  CallArchive(object, 8, block.address());
  // Field 3 carries a value in and the result out, so a module that does not write it gives back
  // what was sent.
  return block.Get(3);
}

std::uint32_t ArchiveSupplyName(ObjectRecord* object, std::uint32_t handle, const char* name) {
  const std::size_t bytes = std::strlen(name != nullptr ? name : "") + 1;
  GuestBlock block(2, static_cast<std::uint32_t>(bytes));
  if (!block.ok()) return 0;
  std::memcpy(block.Host(block.Extra(0)), name != nullptr ? name : "", bytes);
  block.Set(0, handle);
  block.Set(1, block.Extra(0));
  return CallArchive(object, 10, block.address());
}

std::uint32_t ArchiveChangeEntryCommand(ObjectRecord* entry, std::uint32_t handle, const char* new_name,
                                        const WCHAR* replacement) {
  const std::size_t name_bytes = new_name != nullptr ? std::strlen(new_name) + 1 : 0;
  const std::size_t path_bytes = replacement != nullptr ? (WideLength(replacement) + 1) * 2 : 0;
  // The 2 spare bytes leave room for the padding that aligns the replacement path.
  GuestBlock block(4, static_cast<std::uint32_t>(name_bytes + path_bytes + 2));
  if (!block.ok()) return 1;
  block.Set(0, handle);
  if (new_name != nullptr) {
    std::memcpy(block.Host(block.Extra(0)), new_name, name_bytes);
    block.Set(1, block.Extra(0));
  }
  if (replacement != nullptr) {
    // UTF-16 on an even address.
    const std::uint32_t at = static_cast<std::uint32_t>((name_bytes + 1) & ~std::size_t{1});
    std::memcpy(block.Host(block.Extra(at)), replacement, path_bytes);
    block.Set(2, block.Extra(at));
  }
  // Preset to failure, since 0 means done: a change the module did not confirm must not count as
  // made.
  block.Set(3, 1);
  CallArchive(entry, 5, block.address());
  return block.Get(3);
}

GuestAddress NewContainerTempList() {
  // No field is written here, so count, used and next must come zeroed from Allocate; FreeTempSlot
  // reads them straight away.
  return GuestSpace::Instance().Allocate(sizeof(ContainerTempBlock), GuestProtection::kReadWrite);
}

int RecordContainerTempFile(GuestAddress first, const WCHAR* name) {
  ContainerTempBlock* block = nullptr;
  ContainerTempSlot* slot = FreeTempSlot(first, &block);
  if (slot == nullptr) return 0;
  CopyWide(slot->name, name, kContainerTempNameChars + 1);
  // From here on the list owns the file: ClearContainerTempFiles will delete it from disk.
  slot->used = 1;
  block->count++;
  return 1;
}

std::int32_t AddContainerTempFile(ObjectRecord* object, GuestAddress name_cell) {
  ScanSession* session = object != nullptr ? SessionFromToken(object->session) : nullptr;
  if (session == nullptr) return -1;
  ContainerTempBlock* block = nullptr;
  ContainerTempSlot* slot = FreeTempSlot(object->temp_files, &block);
  if (slot == nullptr) return -1;
  // The name is built directly in the slot, which stays free until the file is open, so the
  // failure paths need not touch used or count.
  if (MakeTempFileName(u"ORX", slot->name) != 0) {
    slot->name[0] = 0;
    return -1;
  }
  // OPEN_EXISTING works because making the name has already created the file.
  const HostFile file = HostOpenFile(session, slot->name, win::OPEN_EXISTING);
  const std::uint32_t handle = EngineHandleOf(file);
  if (handle == kMinusOne) {
    // A valid file may still get no module handle. It was opened without sharing, so it has to be
    // closed before it can be deleted.
    if (file != kHostFileInvalid) HostCloseFile(session, file);
    DeletePooledFile(slot->name);  // the slot stays free; so does the disk
    slot->name[0] = 0;
    return -1;
  }
  slot->used = 1;
  block->count++;
  // The module receives the address of the slot's own text, not of a copy; it is valid only while
  // the block exists and the slot is not reused.
  GuestStore32(name_cell, GuestAddressOf(slot->name));
  return static_cast<std::int32_t>(handle);
}

void RemoveContainerTempFile(ObjectRecord* object, const WCHAR* name) {
  // Only a file this container made is deleted: the name comes from the
  // module, and any other name must change nothing.
  if (object == nullptr || name == nullptr) return;
  for (GuestAddress at = object->temp_files; at != 0;) {
    ContainerTempBlock* block = TempBlockAt(at);
    if (block == nullptr) return;
    for (ContainerTempSlot& slot : block->slots) {
      if (slot.used != 0 && win::lstrcmpW(slot.name, name) == 0) {
        DeletePooledFile(slot.name);
        // Freeing the slot and lowering the count go together, so that FreeTempSlot finds it
        // again. An emptied block stays in the chain until the list is cleared.
        slot.used = 0;
        block->count--;
        return;
      }
    }
    at = block->next;
  }
}

void ClearContainerTempFiles(ScanSession* session, GuestAddress first) {
  (void)session;
  ContainerTempBlock* head = TempBlockAt(first);
  if (head == nullptr) return;
  for (GuestAddress at = first; at != 0;) {
    ContainerTempBlock* block = TempBlockAt(at);
    if (block == nullptr) break;
    for (ContainerTempSlot& slot : block->slots) {
      if (slot.used != 0) DeletePooledFile(slot.name);
      slot.used = 0;
    }
    block->count = 0;
    // Read before the block is released, as the link lies inside it.
    const GuestAddress next = block->next;
    // The first block belongs to the caller and is kept. With six files in two blocks, all six are
    // deleted but only the second block is released.
    if (at != first) GuestSpace::Instance().Release(at);
    at = next;
  }
  // The further blocks are gone; with the link cut the first block is a valid empty list again.
  head->next = 0;
}

namespace {

// The mutexes the module made: only these may it close, wait for or
// release, never another handle of the process.
struct ArchiveMutexes {
  std::mutex lock;
  std::unordered_set<win::HANDLE> handles;
};

ArchiveMutexes& Mutexes() {
  // Never destroyed, so a module call during process exit still finds the set and its lock.
  static ArchiveMutexes* mutexes = new ArchiveMutexes;
  return *mutexes;
}

// The lock covers only the lookup and is free again when the caller uses the handle.
bool IsArchiveMutex(win::HANDLE mutex) {
  ArchiveMutexes& m = Mutexes();
  std::lock_guard guard(m.lock);
  return m.handles.count(mutex) != 0;
}

// An 8-bit guest text converted to UTF-16 (290 characters with the
// terminator); false when it does not end inside the space.
bool EntryNameOf(GuestAddress at, WCHAR (&name)[kContainerTempNameChars]) {
  const char* text = GuestAnsiText(at);
  if (text == nullptr) return false;
  AnsiToWide(text, name, kContainerTempNameChars);
  return true;
}

bool IsPseudoEntry(const WCHAR* name, const WCHAR* which) { return win::lstrcmpiW(name, which) == 0; }

// Requests 12 and 13: the display kind and its value go to UI callback 4
// through the record's report fields.
void ShowProgress(ScanSession* session, ObjectRecord* object, std::uint32_t kind, std::uint32_t value) {
  object->report_type = kind;
  object->report_value = value;
  if (session->ui_callback != nullptr) session->ui_callback(session->ui_context, 4, object, 0);
  // Cleared because the value may be the address of a text that ShowEntryName frees right after
  // this call.
  object->report_value = 0;
}

std::uint32_t ShowEntryName(ScanSession* session, ObjectRecord* object, GuestAddress text) {
  WCHAR name[kContainerTempNameChars];
  if (!EntryNameOf(text, name)) return 0;
  if (IsPseudoEntry(name, u":.MME") || IsPseudoEntry(name, u"?.MME")) {
    ShowProgress(session, object, 2, 0);
    return 1;
  }
  const bool packed = IsPseudoEntry(name, u":.RTP");
  // The report field holds a 32-bit guest address, so the name needs a guest copy. It lives only
  // during the callback, and the UI must copy what it wants to keep.
  const GuestAddress shown = NewGuestText(packed ? u"" : name);
  ShowProgress(session, object, 1, shown);
  FreeGuestBlock(shown);
  return 1;
}

// Requests 16 to 19: the module's named mutexes (no context).
std::int32_t MutexRequest(std::uint32_t request, GuestAddress block) {
  std::uint32_t field0 = 0;
  if (!GuestLoad32(block, &field0)) return -1;
  ArchiveMutexes& m = Mutexes();
  switch (request) {
    case 16: {
      char ascii[48];
      // The process id keeps the mutexes of two processes apart. Process 0x1234 with field 7 gives
      // OrvexArchMutex_00001234_00000007, 32 characters, which fits the 48 with room to spare.
      std::snprintf(ascii, sizeof(ascii), "OrvexArchMutex_%08X_%08X", static_cast<unsigned>(win::GetCurrentProcessId()),
                    static_cast<unsigned>(field0));
      WCHAR name[48];
      AnsiToWide(ascii, name, 48);
      const win::HANDLE mutex = win::CreateMutexW(nullptr, 0, name);
      if (mutex != 0) {
        std::lock_guard guard(m.lock);
        m.handles.insert(mutex);
      }
      // A failed creation is still a handled request: the module finds handle 0 in the second
      // field.
      return GuestStore32(block + 4, mutex) ? 1 : -1;
    }
    case 17: {
      bool ours = false;
      {
        std::lock_guard guard(m.lock);
        // Erasing under the lock decides who closes: of two threads passing the same handle only
        // one gets true, so it is not closed twice.
        ours = m.handles.erase(field0) != 0;
      }
      if (ours) win::CloseHandle(field0);
      return 1;
    }
    case 18: {
      std::uint32_t timeout = 0;
      if (!GuestLoad32(block + 4, &timeout)) return -1;
      // The wait runs without the lock. If it were held, the thread that owns the mutex could not
      // pass IsArchiveMutex to release it, and both would hang.
      const bool got = IsArchiveMutex(field0) && win::WaitForSingleObject(field0, timeout) == win::WAIT_OBJECT_0;
      return GuestStore32(block + 8, got ? 1 : 0) ? 1 : -1;
    }
    default:  // 19
      if (IsArchiveMutex(field0)) win::ReleaseMutex(field0);
      return 1;
  }
}

}  // namespace

std::int32_t ArchiveHostCallback(std::uint32_t request, GuestAddress block) {
  if (request == 0 || request > 20) return -1;
  // These requests carry no object in their first field, so they branch off before it is looked
  // up.
  if (request >= 16 && request <= 19) return MutexRequest(request, block);
  // Every field a request uses lies inside the space, or nothing happens.
  static constexpr std::uint8_t kFields[21] = {0, 3, 3, 5, 5, 5, 3, 2, 3, 2, 4, 5, 3, 2, 3, 3, 0, 0, 0, 0, 4};
  // The count includes the field for the answer: request 3 has 5 fields, so 20 bytes are checked
  // and the store at offset 16 is covered.
  if (GuestSpace::Instance().RawPointer(block, kFields[request] * 4) == nullptr) return -1;
  std::uint32_t f[5] = {};
  for (std::uint32_t i = 0; i < kFields[request]; ++i) GuestLoad32(block + 4 * i, &f[i]);
  switch (request) {
    case 10: {
      // Two bytes are checked because the answer is one space and its terminator. This request and
      // the two below need no session and are answered before the object is looked up.
      void* area = GuestSpace::Instance().RawPointer(f[3], 2);
      if (area == nullptr) return -1;
      std::memcpy(area, " ", 2);
      return 1;
    }
    case 11:
      GuestStore32(block + 16, kMinusOne);
      return 1;
    case 15:
      GuestStore32(block + 8, kMinusOne);
      return 1;
    default:
      break;
  }
  // The object address comes from the module, so its whole range is checked before it is used as a
  // record.
  ObjectRecord* object = GuestSpace::Instance().HostPointer(f[0], sizeof(ObjectRecord)) != nullptr ? ObjectAt(f[0])
                                                                                                   : nullptr;
  ScanSession* session = object != nullptr ? SessionFromToken(object->session) : nullptr;
  if (session == nullptr) return -1;
  const enginecpu::EngineCpu* owner = session->archive != nullptr ? session->archive->module.cpu : nullptr;
  switch (request) {
    case 1:
      GuestStore32(block + 8, ModuleOpenReadOnly(session, f[1]));
      return 1;
    case 2:
      GuestStore32(block + 8, ModuleCloseFile(session, f[1]));
      return 1;
    case 3:
    case 4:
      GuestStore32(block + 16, ModuleReadWrite(session, f[1], f[2], f[3], request == 4));
      return 1;
    case 5:
      GuestStore32(block + 16, ModuleSeek(session, f[1], static_cast<std::int32_t>(f[2]), f[3]));
      return 1;
    case 6: {
      std::uint32_t probe = 0;
      // The cell for the name is probed first; otherwise a file could be created whose name the
      // module never learns.
      const std::int32_t handle = GuestLoad32(f[1], &probe) ? AddContainerTempFile(object, f[1]) : -1;
      GuestStore32(block + 8, static_cast<std::uint32_t>(handle));
      return 1;
    }
    case 7: {
      std::u16string name;
      if (ReadGuestPath(f[1], &name)) RemoveContainerTempFile(object, name.c_str());
      return 1;
    }
    case 8:
      GuestStore32(block + 8, AllocModuleBlock(owner, f[1]));
      return 1;
    case 9:
      FreeModuleBlock(f[1]);
      return 1;
    case 12:
      // The outcome is dropped: a name that cannot be read shows nothing, yet the request counts
      // as handled.
      ShowEntryName(session, object, f[2]);
      return 1;
    case 13:
      ShowProgress(session, object, 3, f[1]);
      return 1;
    case 14: {
      WCHAR name[kContainerTempNameChars];
      std::uint32_t pass = 0;
      if (EntryNameOf(f[1], name)) {
        // The two pseudo names pass without the extension filter; other names depend on it, and an
        // unreadable name keeps the answer 0.
        pass = IsPseudoEntry(name, u":.RTP") || IsPseudoEntry(name, u":.MME") ||
                       LocateAndFilterExtension(session, name) != 0
                   ? 1
                   : 0;
      }
      GuestStore32(block + 8, pass);
      return 1;
    }
    default:  // 20
      GuestStore32(block + 12, ReallocModuleBlock(owner, f[2], f[1]));
      return 1;
  }
}

GuestAddress ArchiveHostCallbackAddress() {
  // Registered once, on first use, and thread-safe as a static local. A failed registration is
  // remembered as well, so 0 stays 0 for the life of the process.
  static const GuestAddress address = enginecpu::RegisterHostCallback([](enginecpu::EngineCpu& cpu) {
    return static_cast<std::uint32_t>(ArchiveHostCallback(cpu.Arg(0), cpu.Arg(1)));
  });
  return address;
}

int LoadArchiveModule(ArchiveModule* record, const WCHAR* folder) {
  if (record == nullptr) return kModuleNoMemory;
  // Zeroed before loading, so that after a failed load ArchiveModuleUsable says no and
  // UnloadArchiveModule does nothing.
  std::memset(record, 0, sizeof(*record));
  const std::u16string path = std::u16string(folder != nullptr ? folder : u"") + u"orvex.002";
  const int loaded = LoadModule(path.c_str(), nullptr, &record->module);
  if (loaded != kModuleLoaded) return loaded;
  // Set before the entry block is completed, so that a module whose block is refused is still
  // unloaded later.
  record->loaded = 1;
  // A refused block leaves the interface empty: the module is not used.
  const GuestAddress callback = ArchiveHostCallbackAddress();
  if (callback != 0) CompleteEntryBlock(&record->module, kArchiveMagic, callback);
  return kModuleLoaded;
}

void UnloadArchiveModule(ArchiveModule* record) {
  // The loaded flag makes a second call harmless. Once it is cleared, the wrappers no longer enter
  // the module.
  if (record == nullptr || record->loaded == 0) return;
  UnloadModule(&record->module);
  record->loaded = 0;
}

}  // namespace orvex
