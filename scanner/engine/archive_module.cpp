#include "scanner/engine/archive_module.h"

#include <cstring>
#include <string>

#include "common/strings.h"
#include "platform/enginecpu/engine_cpu.h"
#include "platform/text.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/session.h"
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
  GuestBlock(std::uint32_t fields, std::uint32_t extra_bytes)
      : fields_(fields), size_(fields * 4 + extra_bytes) {
    address_ = GuestSpace::Instance().Allocate(size_, GuestProtection::kReadWrite);
  }
  ~GuestBlock() {
    if (address_ != 0) GuestSpace::Instance().Release(address_);
  }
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

ArchiveModule* ArchiveOf(const ObjectRecord* object) {
  ScanSession* session = SessionFromToken(object->session);
  return ArchiveModuleUsable(session) ? session->archive : nullptr;
}

// Calls the module entry with the object as the current context; the
// entry's return value. A fault inside the module ends the container.
std::uint32_t CallArchive(ObjectRecord* object, std::uint32_t command, GuestAddress block) {
  ArchiveModule* archive = ArchiveOf(object);
  if (archive == nullptr) return 0;
  EntryBlockHeader* header = EntryBlockOf(&archive->module);
  if (header == nullptr || archive->module.cpu == nullptr) return 0;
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

// Attributes cleared, then the file deleted.
void DeletePooledFile(const WCHAR* name) {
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
  const std::uint32_t path_offset = name_offset + kArchiveNameBytes;
  GuestBlock block(4, path_offset + static_cast<std::uint32_t>(path_chars * 2));
  if (!block.ok()) return 0;
  std::memcpy(block.Host(block.Extra(path_offset)), path != nullptr ? path : u"", path_chars * 2);
  block.Set(0, block.Extra(path_offset));
  if (container_name != nullptr && container_name[0] != 0) {
    char name[kArchiveNameBytes];
    WideToAnsi(container_name, name, kArchiveNameBytes);
    std::memcpy(block.Host(block.Extra(name_offset)), name, std::strlen(name) + 1);
    block.Set(1, block.Extra(name_offset));
  }
  block.Set(2, block.Extra(0));
  const std::uint32_t handled = CallArchive(object, 1, block.address());
  if (error != nullptr) *error = block.GetAt(block.Extra(0));
  return handled == 1 ? block.Get(3) : 0;
}

std::uint32_t ArchiveNextEntry(ObjectRecord* object, std::uint32_t handle, const char** name,
                               const WCHAR** temp_path, std::uint32_t* error) {
  thread_local std::string entry_name;
  thread_local std::u16string entry_path;
  entry_name.clear();
  entry_path.clear();
  // Fields: handle, name cell, path cell, error cell, status; then the cells.
  GuestBlock block(5, 12);
  if (name != nullptr) *name = entry_name.c_str();
  if (temp_path != nullptr) *temp_path = entry_path.c_str();
  if (error != nullptr) *error = 0;
  if (!block.ok()) return kEntryError;
  block.Set(0, handle);
  block.Set(1, block.Extra(0));
  block.Set(2, block.Extra(4));
  block.Set(3, block.Extra(8));
  block.Set(4, kEntriesEnd);
  CallArchive(object, 2, block.address());
  if (const char* text = GuestAnsiText(block.GetAt(block.Extra(0)))) entry_name = text;
  if (const char16_t* text = GuestText(block.GetAt(block.Extra(4)))) entry_path = text;
  if (entry_path.size() > kContainerTempNameChars) entry_path.resize(kContainerTempNameChars);
  if (error != nullptr) *error = block.GetAt(block.Extra(8));
  if (name != nullptr) *name = entry_name.c_str();
  if (temp_path != nullptr) *temp_path = entry_path.c_str();
  return block.Get(4);
}

std::uint32_t ArchiveClose(ObjectRecord* object, std::uint32_t handle) {
  GuestBlock block(1, 0);
  if (!block.ok()) return 0;
  block.Set(0, handle);
  return CallArchive(object, 3, block.address());
}

std::uint32_t ArchiveGetFlags(ObjectRecord* object, std::uint32_t handle) {
  GuestBlock block(2, 0);
  if (!block.ok()) return 0;
  block.Set(0, handle);
  CallArchive(object, 4, block.address());
  return block.Get(1);
}

std::uint32_t ArchiveRebuild(ObjectRecord* object, std::uint32_t handle, WCHAR* path, int capacity) {
  if (path != nullptr && capacity > 0) path[0] = 0;
  GuestBlock block(4, 4);
  if (!block.ok()) return 1;
  block.Set(0, handle);
  block.Set(2, block.Extra(0));
  block.Set(3, 1);
  CallArchive(object, 6, block.address());
  if (path != nullptr && capacity > 0) CopyWide(path, GuestText(block.GetAt(block.Extra(0))), capacity);
  return block.Get(3);
}

std::uint32_t ArchiveGetTypeText(ObjectRecord* object, std::uint32_t handle, WCHAR* text, int capacity) {
  GuestBlock block(4, kArchiveTypeTextChars + 1);
  if (!block.ok()) return 0;
  char* area = reinterpret_cast<char*>(block.Host(block.Extra(0)));
  WideToAnsi(text != nullptr ? text : u"", area, kArchiveTypeTextChars);
  block.Set(0, handle);
  block.Set(1, block.Extra(0));
  block.Set(2, kArchiveTypeTextChars);
  CallArchive(object, 7, block.address());
  area[kArchiveTypeTextChars] = 0;  // whatever the module wrote, the text ends inside the area
  if (text != nullptr && capacity > 0) AnsiToWide(area, text, capacity);
  return block.Get(3);
}

std::uint32_t ArchiveSupplyMailText(ObjectRecord* object, std::uint32_t handle, const char* mail_text) {
  const std::size_t bytes = std::strlen(mail_text != nullptr ? mail_text : "") + 1;
  constexpr std::uint32_t kWorkArea = 1024;
  GuestBlock block(4, kWorkArea + static_cast<std::uint32_t>(bytes));
  if (!block.ok()) return 0;
  std::memcpy(block.Host(block.Extra(kWorkArea)), mail_text != nullptr ? mail_text : "", bytes);
  block.Set(0, handle);
  block.Set(1, block.Extra(kWorkArea));
  block.Set(2, block.Extra(0));
  block.Set(3, 27);
  CallArchive(object, 8, block.address());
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
  block.Set(3, 1);
  CallArchive(entry, 5, block.address());
  return block.Get(3);
}

GuestAddress NewContainerTempList() {
  return GuestSpace::Instance().Allocate(sizeof(ContainerTempBlock), GuestProtection::kReadWrite);
}

int RecordContainerTempFile(GuestAddress first, const WCHAR* name) {
  for (GuestAddress at = first; at != 0;) {
    ContainerTempBlock* block = TempBlockAt(at);
    if (block == nullptr) return 0;
    if (block->count < kContainerTempSlots) {
      for (ContainerTempSlot& slot : block->slots) {
        if (slot.used != 0) continue;
        CopyWide(slot.name, name, kContainerTempNameChars + 1);
        slot.used = 1;
        block->count++;
        return 1;
      }
    }
    if (block->next == 0) block->next = NewContainerTempList();
    at = block->next;
  }
  return 0;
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
    const GuestAddress next = block->next;
    if (at != first) GuestSpace::Instance().Release(at);
    at = next;
  }
  head->next = 0;
}

}  // namespace orvex
