/*
 * Lets the host work with modules whose code runs on an emulated CPU, above all the one that takes
 * an object's sample data after its scan. SubmitSample turns that data into an item array,
 * OfferSample adds the host's items, and RelaySubmit passes the whole to the module. The module
 * calls back through RelayRequest for memory, files, time, locking or the relay client. Blocks
 * cross as 32-bit guest addresses and words, not as host pointers. RelayHostInit sets the shared
 * default client and critical section; until it runs, client requests are refused and lock
 * requests do nothing.
 */
#include "scanner/engine/relay_module.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/enginecpu/engine_cpu.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "scanner/engine/binding.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/host_io.h"
#include "scanner/engine/native_api.h"
#include "scanner/engine/result_list.h"
#include "scanner/engine/sample_submit.h"
#include "scanner/engine/session.h"
#include "scanner/engine/temp_files.h"

namespace orvex {
namespace {

using enginecpu::EngineCpu;
using enginecpu::GuestProtection;
using enginecpu::GuestSpace;
using win::WCHAR;

// Makes the submission byte 3 instead of 1, and ends further submissions of the object once one
// has been accepted.
constexpr std::uint32_t kActionSendAsked = 0x2000000;
// One slot for each item OfferSample may append: submission byte, argument, name and path. The
// appends rely on this room, so a fifth host item needs a larger value here.
constexpr std::uint32_t kSpareItems = 4;

// `section` may be entered or left only while `section_made` is true; RelayHostInit and
// RelayHostShutdown switch the two together.
struct RelayHost {
  std::atomic<CRelayClient*> client{nullptr};
  win::CRITICAL_SECTION section;
  std::atomic<bool> section_made{false};
  std::atomic<const EngineCpu*> owner{nullptr};  // the loaded module's CPU
};

RelayHost& Host() {
  // Allocated once and never freed, so a callback that arrives while static objects are being
  // destroyed still finds it.
  static RelayHost* host = new RelayHost;
  return *host;
}

// Host views of the guest addresses a request passes; a non-zero address
// outside the space makes `ok` false.
class GuestArgs {
 public:
  const char* Text(GuestAddress at) {
    // Zero means the argument is absent: the client gets null and `ok` stays true. Only an address
    // that cannot be resolved is an error.
    if (at == 0) return nullptr;
    const char* text = GuestAnsiText(at);
    if (text == nullptr) ok = false;
    return text;
  }
  const char16_t* Wide(GuestAddress at) {
    if (at == 0) return nullptr;
    const char16_t* text = GuestText(at);
    if (text == nullptr) ok = false;
    return text;
  }
  void* Bytes(GuestAddress at, std::uint64_t size) {
    if (at == 0 || size == 0) return nullptr;
    // Items widens its count to 64 bits before multiplying, so a huge count cannot wrap to a small
    // size; whatever no longer fits 32 bits is refused here.
    void* p = size > 0xFFFFFFFFu ? nullptr : GuestSpace::Instance().RawPointer(at, static_cast<std::uint32_t>(size));
    if (p == nullptr) ok = false;
    return p;
  }
  const SampleItem* Items(GuestAddress at, std::uint32_t count) {
    return static_cast<const SampleItem*>(Bytes(at, std::uint64_t{count} * sizeof(SampleItem)));
  }
  // An out cell: the client writes a local, copied back by Store.
  std::uint32_t* Cell(GuestAddress at, std::uint32_t* local) {
    if (at == 0) return nullptr;
    // Checked before the client runs, so a bad out address stops the request instead of losing a
    // result afterwards.
    if (Bytes(at, 4) == nullptr) return nullptr;
    cells_[used_] = at;
    locals_[used_++] = local;
    return local;
  }
  void Store() {
    for (int i = 0; i < used_; ++i) GuestStore32(cells_[i], *locals_[i]);
  }
  bool ok = true;

 private:
  // Request 104 registers the most cells, one for the length and kRelayStatusValues for the
  // values; the submit requests register three.
  GuestAddress cells_[kRelayStatusValues + 3] = {};
  std::uint32_t* locals_[kRelayStatusValues + 3] = {};
  int used_ = 0;
};

// Copies the block to the host, so that the checks and the client call work on the same values
// even if guest memory changes in between.
template <class Block>
bool LoadBlock(GuestAddress at, Block* block) {
  const void* p = GuestSpace::Instance().RawPointer(at, sizeof(Block));
  if (p == nullptr) return false;
  std::memcpy(block, p, sizeof(Block));
  return true;
}

// Requests 100 to 117.
std::int32_t ClientRequest(std::uint32_t request, GuestAddress at) {
  // The first word of a block names the client, and zero selects the host's default one. A return
  // of 1 means the block was served and its result field holds the client's own result, which may
  // still be a failure; -1 means the request was refused.
  std::uint32_t client_field = 0;
  if (!GuestLoad32(at, &client_field)) return -1;
  // A module's own client cannot be called from here.
  if (client_field != 0) return -1;
  CRelayClient* client = Host().client.load();
  if (client == nullptr) return -1;
  GuestArgs args;
  switch (request) {
    case 100: {
      RelaySubmitBufferBlock b;
      if (!LoadBlock(at, &b)) return -1;
      std::uint32_t out[3] = {};
      std::uint32_t* cells[3];
      // All addresses are converted first and `ok` is tested once after them, so the client is
      // never called with part of its arguments valid.
      const char* text = args.Text(b.text);
      const SampleItem* items = args.Items(b.items, b.count);
      const void* data = args.Bytes(b.data, b.data_length);
      for (int i = 0; i < 3; ++i) cells[i] = args.Cell(b.out[i], &out[i]);
      if (!args.ok) return -1;
      // A count or length is passed on only together with its pointer: a block with items 0 and
      // count 5 reaches the client as null and 0.
      const std::uint32_t result = client->SubmitBuffer(text, b.ignored, b.values[0], b.values[1], b.values[2], items,
                                                        items != nullptr ? b.count : 0, data,
                                                        data != nullptr ? b.data_length : 0, cells[0], cells[1],
                                                        cells[2], b.context);
      args.Store();
      return GuestStore32(at + offsetof(RelaySubmitBufferBlock, result), result) ? 1 : -1;
    }
    case 117: {
      RelaySubmitObjectBlock b;
      if (!LoadBlock(at, &b)) return -1;
      std::uint32_t out[3] = {};
      std::uint32_t* cells[3];
      const char* text = args.Text(b.text);
      const SampleItem* items = args.Items(b.items, b.count);
      // Differs from request 100 in naming the object by a wide path where that one passes its
      // bytes.
      const char16_t* path = args.Wide(b.path);
      for (int i = 0; i < 3; ++i) cells[i] = args.Cell(b.out[i], &out[i]);
      if (!args.ok) return -1;
      const std::uint32_t result =
          client->SubmitObject(text, b.ignored, b.values[0], b.values[1], b.values[2], items,
                               items != nullptr ? b.count : 0, path, cells[0], cells[1], cells[2], b.context);
      args.Store();
      return GuestStore32(at + offsetof(RelaySubmitObjectBlock, result), result) ? 1 : -1;
    }
    case 104: {
      RelayStatusBlock b;
      if (!LoadBlock(at, &b)) return -1;
      std::uint32_t length = 0;
      std::uint32_t* length_cell = args.Cell(b.length, &length);
      // The length cell is read as well as written. Its incoming value is the size of the text
      // area: with 80 in the cell, 80 bytes from `b.text` must lie in the space. Loading it also
      // keeps Store from replacing the guest's length with 0 when the client leaves it alone.
      if (length_cell != nullptr) GuestLoad32(b.length, &length);
      char* text = length_cell != nullptr ? static_cast<char*>(args.Bytes(b.text, length)) : nullptr;
      std::uint32_t values[kRelayStatusValues] = {};
      std::uint32_t* cells[kRelayStatusValues];
      for (std::uint32_t i = 0; i < kRelayStatusValues; ++i) cells[i] = args.Cell(b.values[i], &values[i]);
      if (!args.ok) return -1;
      const std::uint32_t result =
          client->GetSampleStatus(b.handle, text, text != nullptr ? length_cell : nullptr, cells, b.context);
      args.Store();
      return GuestStore32(at + offsetof(RelayStatusBlock, result), result) ? 1 : -1;
    }
    default:
      break;
  }
  // The smaller blocks: client, context, then up to four words.
  static constexpr std::uint8_t kWords[] = {5, 4, 6, 0, 0, 9};  // 101, 102, 103, -, -, 105
  std::uint32_t words = request <= 105 ? kWords[request - 101] : 6;  // 109, 110
  if (words == 0 || GuestSpace::Instance().RawPointer(at, words * 4) == nullptr) return -1;
  std::uint32_t w[9] = {};
  std::memcpy(w, GuestSpace::Instance().RawPointer(at, words * 4), words * 4);
  const std::uint32_t context = w[1];
  std::uint32_t result = 0;
  // Byte offset of the result word, which follows the arguments. Request 101 uses five words, so
  // its result is at 4 * 4 = 16; request 102 uses four, which gives 12.
  std::uint32_t result_at = 0;
  switch (request) {
    case 101: {
      const char* text = args.Text(w[2]);
      if (!args.ok) return -1;
      result = client->QueryKey(text, w[3], context);
      result_at = 16;
      break;
    }
    case 102:
      result = client->NotifySample(w[2], context);
      result_at = 12;
      break;
    case 103: {
      const char* key = args.Text(w[2]);
      std::uint32_t handle = 0;
      std::uint32_t* cell = args.Cell(w[4], &handle);
      if (!args.ok) return -1;
      result = client->FindSampleByKey(key, w[3], cell, context);
      args.Store();
      result_at = 20;
      break;
    }
    case 105:
      result = client->SetSampleState(w[2], &w[3], context);
      result_at = 32;
      break;
    default: {  // 109, 110
      // The fifth word points to a second guest block that describes the value buffer. The client
      // gets a host-side twin of it, whose data pointer is the host view of the guest's area.
      GuestSampleValueBuffer guest;
      if (!LoadBlock(w[4], &guest)) return -1;
      SampleValueBuffer buffer{guest.tag, guest.length, args.Bytes(guest.data, guest.length)};
      if (!args.ok) return -1;
      // Without a data area there is no room, whatever length the guest stated.
      if (buffer.data == nullptr) buffer.length = 0;
      result = request == 109 ? client->GetSampleValue(w[2], w[3], &buffer, context)
                              : client->GetSampleText(w[2], w[3], &buffer, context);
      // Only tag and length go back; `guest.data` keeps the guest's address, because a host
      // pointer would mean nothing there.
      guest.tag = buffer.tag;
      guest.length = buffer.length;
      void* host = GuestSpace::Instance().RawPointer(w[4], sizeof(guest));
      if (host != nullptr) std::memcpy(host, &guest, sizeof(guest));
      result_at = 20;
      break;
    }
  }
  return GuestStore32(at + result_at, result) ? 1 : -1;
}

// Serves one request: 1 to 14 are host services, 100 to 117 go to the relay client. `owner` is the
// CPU for which module blocks are allocated: the calling one when entered from guest code, the one
// noted by LoadRelayModule when entered through RelayHostCallback.
std::int32_t RelayRequest(const EngineCpu* owner, std::uint32_t request, GuestAddress block) {
  if (request >= 100 && request <= 117) {
    const bool known = request <= 105 || request == 109 || request == 110 || request == 117;
    return known ? ClientRequest(request, block) : -1;
  }
  if (request == 0 || request > 14) return -1;
  // Words each request reads or writes; all must lie inside the space.
  static constexpr std::uint8_t kWords[15] = {0, 3, 4, 2, 1, 3, 3, 5, 5, 0, 0, 2, 1, 2, 3};
  // One check of the whole block lets the loads and stores below ignore their return values.
  // Request 7 has five words, so 20 bytes are checked and its result at +16 is covered.
  if (kWords[request] != 0 && GuestSpace::Instance().RawPointer(block, kWords[request] * 4) == nullptr) return -1;
  std::uint32_t f[5] = {};
  for (std::uint32_t i = 0; i < kWords[request]; ++i) GuestLoad32(block + 4 * i, &f[i]);
  RelayHost& host = Host();
  switch (request) {
    case 1:
      GuestStore32(block + 8, AllocModuleBlock(owner, f[1]));
      return 1;
    case 2:
      // The two words stand in the reverse order of the call's parameters: +8 is passed before +4.
      GuestStore32(block + 12, ReallocModuleBlock(owner, f[2], f[1]));
      return 1;
    case 3:
      FreeModuleBlock(f[1]);
      return 1;
    case 4:
      GuestStore32(block, static_cast<std::uint32_t>(std::time(nullptr)));
      return 1;
    case 9:
    case 10:
      // Without a critical section the request still counts as handled, so the module does not see
      // a failure.
      if (!host.section_made.load()) return 1;
      if (request == 9) win::EnterCriticalSection(&host.section);
      else win::LeaveCriticalSection(&host.section);
      return 1;
    // Libraries: emulated code must never get a native address.
    case 11:
    case 13:
      GuestStore32(block + 4, 0);
      return 1;
    case 12:
      return 1;
    case 14:
      GuestStore32(block + 8, 0);
      return 1;
    default:
      break;
  }
  // Only the file requests 5 to 8 get this far. Their first word is a session token, and one that
  // matches no session is refused before a file is touched.
  ScanSession* session = SessionFromToken(f[0]);
  if (session == nullptr) return -1;
  switch (request) {
    case 5:
      GuestStore32(block + 8, ModuleOpenReadOnly(session, f[1]));
      return 1;
    case 6:
      GuestStore32(block + 8, ModuleCloseFile(session, f[1]));
      return 1;
    case 7:
      GuestStore32(block + 16, ModuleReadWrite(session, f[1], f[2], f[3], false));
      return 1;
    default:  // 8: the origin is the byte at +12
      // The offset is signed, so 0xFFFFFFFC is passed on as -4.
      GuestStore32(block + 16, ModuleSeek(session, f[1], static_cast<std::int32_t>(f[2]), f[3] & 0xFF));
      return 1;
  }
}

// The object's name for the service: its display name ("?MEM" stands for
// its path), a device path as its drive-letter path when it has one.
std::u16string SampleName(const ObjectRecord* object, const ScanSession* session) {
  const char16_t* display = GuestText(object->display_name);
  const char16_t* path = GuestText(object->path);
  const char16_t* name = display;
  if (name == nullptr || std::u16string_view(name) == u"?MEM") name = path;
  if (name == nullptr) return {};
  if (name[0] == u'?' && name[1] == u'K' && name[2] == u'?') {
    WCHAR dos[kTempNameChars + 260];
    // Resolved for the client process, whose drive letters may differ from this process's. When
    // that fails, the name goes out with its "?K?" prefix.
    if (DevicePathToDosPathAs(name + 3, dos, sizeof(dos) / sizeof(dos[0]), session->client_process_id) == 1) {
      return dos;
    }
  }
  return name;
}

void FreeSampleData(ObjectRecord* object) {
  FreeGuestBlock(object->sample);
  // Cleared so that the block is not freed twice and a second SubmitSample returns at its first
  // test.
  object->sample = 0;
  object->sample_size = 0;
}

// Report type 12 (the key) without disturbing the record's report fields.
void ReportSampleKey(ScanSession* session, ObjectRecord* object) {
  if (session->report_callback == nullptr) return;
  const std::uint32_t type = object->report_type, code = object->report_code, value = object->report_value;
  object->report_type = kReportSampleKey;
  object->report_code = 0;
  object->report_value = 0;
  // The callback receives the live record, so `sample_key` must already hold the new key when this
  // is called.
  session->report_callback(session->report_context, object);
  object->report_type = type;
  object->report_code = code;
  object->report_value = value;
}

// Steps 4 to 6 of SubmitSample with the items made; the host's values go
// into one guest block freed by the caller.
void OfferSample(ScanSession* session, RelayModule* module, ObjectRecord* object, std::uintptr_t argument,
                 SampleItem* items, std::uint32_t count, GuestAddress* values_block) {
  const std::u16string name = SampleName(object, session);
  const char16_t* path = GuestText(object->path);
  // A null path has length 0 and becomes an empty item.
  const std::size_t path_bytes = static_cast<std::size_t>(win::lstrlenW(path)) * 2;
  const std::size_t name_bytes = name.size() * 2;
  // The submission byte, the argument, the name, the path, then the handle,
  // the state and the key text.
  const std::uint32_t size = static_cast<std::uint32_t>(16 + name_bytes + path_bytes + kSampleKeyBytes);
  const GuestAddress values = GuestSpace::Instance().Allocate(size, GuestProtection::kReadWrite);
  *values_block = values;
  // The caller already holds the address and frees the block whichever way this function returns.
  if (values == 0) return;
  auto* bytes = static_cast<std::uint8_t*>(GuestSpace::Instance().HostPointer(values, size));
  const GuestAddress handle_cell = values, state_cell = values + 4, argument_at = values + 8;
  const GuestAddress submit_at = values + 12, name_at = values + 16;
  const GuestAddress path_at = name_at + static_cast<std::uint32_t>(name_bytes);
  const GuestAddress key_at = path_at + static_cast<std::uint32_t>(path_bytes);
  bytes[12] = (object->actions & kActionSendAsked) != 0 ? 3 : 1;
  // The item is four bytes long, so just the low 32 bits of the argument reach the module.
  const std::uint32_t argument32 = static_cast<std::uint32_t>(argument);
  std::memcpy(bytes + 8, &argument32, 4);
  if (name_bytes != 0) std::memcpy(bytes + 16, name.data(), name_bytes);
  if (path_bytes != 0) std::memcpy(bytes + 16 + name_bytes, path, path_bytes);

  // An item of this tag already in the sample data takes precedence, and the same holds for the
  // argument below. Name and path are appended in any case.
  if (FindSampleItem(kSampleTagSubmit, items, count) == nullptr) items[count++] = {kSampleTagSubmit, 1, submit_at};
  if (FindSampleItem(kSampleTagArgument, items, count) == nullptr)
    items[count++] = {kSampleTagArgument, 4, argument_at};
  items[count++] = {kSampleTagName, static_cast<std::uint32_t>(name_bytes), name_at};
  items[count++] = {kSampleTagPath, static_cast<std::uint32_t>(path_bytes), path_at};

  if (RelaySubmit(module, session, GuestAddressOf(items), count, handle_cell, state_cell, key_at, kSampleKeyBytes) !=
      0) {
    // Not accepted: the object keeps its state bits and its former key, and no key is reported.
    return;
  }
  object->state |= kStateSampleSent;
  if ((object->actions & kActionSendAsked) != 0) object->state |= kStateNoMoreSubmission;
  // The module may fill all 80 bytes without a terminator; the extra zero byte ends the text even
  // then.
  char key[kSampleKeyBytes + 1] = {};
  std::memcpy(key, bytes + (key_at - values), kSampleKeyBytes);  // whatever the module wrote, it ends here
  std::uint32_t handle = 0, submission = 0;
  std::memcpy(&handle, bytes, 4);
  std::memcpy(&submission, bytes + 4, 4);
  // A state above 1 does not end the submissions by itself. The client must confirm it: its status
  // call returns 0, its text equals the key, and the third value is at least 3.
  if ((object->state & kStateNoMoreSubmission) == 0 && submission > 1) {
    if (CRelayClient* client = RelayGetClient(module)) {
      char text[kSampleKeyBytes] = {};
      std::uint32_t length = kSampleKeyBytes;
      std::uint32_t third = 0;
      std::uint32_t* values_out[kRelayStatusValues] = {nullptr, nullptr, &third};
      if (client->GetSampleStatus(handle, text, &length, values_out, SessionToken(session)) == 0 &&
          length == std::strlen(key) && std::memcmp(text, key, length) == 0 && third >= 3) {
        object->state |= kStateNoMoreSubmission;
      }
    }
  }
  if (key[0] != 0) {
    // The old key is freed only once the new block exists, so a failed allocation leaves the
    // object with the key it had.
    const GuestAddress copy = GuestSpace::Instance().Allocate(static_cast<std::uint32_t>(std::strlen(key) + 1),
                                                              GuestProtection::kReadWrite);
    if (copy != 0) {
      std::memcpy(GuestSpace::Instance().HostPointer(copy, 1), key, std::strlen(key) + 1);
      FreeGuestBlock(object->sample_key);
      object->sample_key = copy;
      ReportSampleKey(session, object);
    }
  }
}

}  // namespace

int LoadExtensionModule(ExtensionModule* record, const WCHAR* folder) {
  if (record == nullptr) return kModuleNoMemory;
  // Zeroed before the load, so that after a failure `loaded` is 0 and both unloading and
  // registering turn the record away.
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  // The name is appended directly, so `folder` has to end with its separator; a null folder leaves
  // the bare file name.
  const std::u16string path = std::u16string(folder != nullptr ? folder : u"") + u"orvex.003";
  const int loaded = LoadModule(path.c_str(), nullptr, &record->module);
  if (loaded == kModuleLoaded) record->loaded = 1;
  return loaded;
}

void UnloadExtensionModule(ExtensionModule* record) {
  if (record == nullptr || record->loaded == 0) return;
  UnloadModule(&record->module);
  record->loaded = 0;
}

int RegisterExtensionModule(ScanSession* session, const ExtensionModule* record) {
  if (session == nullptr || record == nullptr || record->loaded == 0) return -1;
  return EngineCommandLocked(session, kCmdRegisterExtensionModule, record->module.entry_block, 0);
}

int BindRelayInterface(RelayModule* record) {
  if (record == nullptr) return 1;
  const GuestAddress callback = RelayHostCallbackAddress();
  // Without a callback address the module could not reach the host, so its block is not completed.
  if (callback == 0) return 1;
  return CompleteEntryBlock(&record->module, kRelayMagic, callback) == 0 ? 0 : 1;
}

int LoadRelayModule(RelayModule* record, const WCHAR* folder) {
  if (record == nullptr) return kModuleNoMemory;
  std::memset(static_cast<void*>(record), 0, sizeof(*record));
  const std::u16string path = std::u16string(folder != nullptr ? folder : u"") + u"orvex.006";
  const int loaded = LoadModule(path.c_str(), nullptr, &record->module);
  if (loaded != kModuleLoaded) return loaded;
  // Gives RelayHostCallback the CPU to allocate for; a module loaded later replaces it.
  Host().owner.store(record->module.cpu);
  BindRelayInterface(record);  // a refused block leaves the module unused
  return kModuleLoaded;
}

void UnloadRelayModule(RelayModule* record) {
  if (record == nullptr) return;
  const EngineCpu* cpu = record->module.cpu;
  // Clears the owner only if it is still this module's CPU, so that a module loaded since keeps
  // its entry. `cpu` has to be a local copy, because a failed exchange overwrites it.
  Host().owner.compare_exchange_strong(cpu, nullptr);
  UnloadModule(&record->module);
}

void RelayHostInit(CRelayClient* client) {
  RelayHost& host = Host();
  host.client.store(client);
  // The exchange lets one call make the section; a repeated call just replaces the client.
  if (!host.section_made.exchange(true)) win::InitializeCriticalSection(&host.section);
}

void RelayHostShutdown() {
  RelayHost& host = Host();
  // The client goes first, so that new client requests are refused before the section is deleted.
  // A later RelayHostInit can set up both again.
  host.client.store(nullptr);
  if (host.section_made.exchange(false)) win::DeleteCriticalSection(&host.section);
}

std::uint32_t RelaySubmit(RelayModule* record, ScanSession* session, GuestAddress items, std::uint32_t count,
                          GuestAddress handle, GuestAddress state, GuestAddress key, std::uint32_t capacity) {
  // A module without a usable entry block gives the same result, 1, as one that does not handle
  // the command.
  if (record == nullptr || EntryBlockOf(&record->module) == nullptr) return 1;
  const GuestAddress block = GuestSpace::Instance().Allocate(sizeof(RelaySubmitBlock), GuestProtection::kReadWrite);
  if (block == 0) return 1;
  // The session goes as a token, the form in which file requests 5 to 8 expect it back. The last
  // field is the result, which the module fills in.
  const RelaySubmitBlock fields{items, count, handle, state, 0, key, capacity, SessionToken(session), 0};
  std::memcpy(GuestSpace::Instance().HostPointer(block, sizeof(fields)), &fields, sizeof(fields));
  const std::int32_t handled = EntryBlockCall(&record->module, kRelayCommandSubmit, block);
  std::uint32_t result = 1;
  if (handled == 1) GuestLoad32(block + offsetof(RelaySubmitBlock, result), &result);
  GuestSpace::Instance().Release(block);
  return result;
}

CRelayClient* RelayGetClient(RelayModule* record) {
  CRelayClient* fallback = Host().client.load();
  if (record == nullptr || EntryBlockOf(&record->module) == nullptr) return fallback;
  const GuestAddress block = GuestSpace::Instance().Allocate(4, GuestProtection::kReadWrite);
  if (block == 0) return fallback;
  // The module is known to itself by its entry block.
  GuestStore32(block, record->module.interface_ptr);
  const std::int32_t handled = EntryBlockCall(&record->module, kRelayCommandClient, block);
  std::uint32_t own = 0;
  // When the command was not handled, this cell still holds the entry block address stored above,
  // so `own` counts only together with `handled`.
  GuestLoad32(block, &own);
  GuestSpace::Instance().Release(block);
  // A client of the module's own lives in guest code: none the host can use.
  if (handled == 1 && own != 0) return nullptr;
  return fallback;
}

SampleItem* SampleItemsFromData(GuestAddress data, std::uint32_t data_size, std::uint32_t spare,
                                std::uint32_t* count) {
  // Set before any early return, so a caller that gets null also sees a count of 0.
  if (count != nullptr) *count = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(GuestSpace::Instance().HostPointer(data, data_size));
  if (bytes == nullptr) return nullptr;
  // Count up to the zero tag; an item cut by the data's end ends the run.
  std::uint32_t items = 0;
  // Each item is a tag, a length and that many bytes. An item of length 4 at offset 0 takes 12
  // bytes, so the next tag is read at 12.
  for (std::uint32_t at = 0; at + 4 <= data_size;) {
    std::uint32_t tag = 0, length = 0;
    std::memcpy(&tag, bytes + at, 4);
    if (tag == 0 || at + 8 > data_size) break;
    std::memcpy(&length, bytes + at + 4, 4);
    // Written as a subtraction because `at + 8 + length` could wrap for a huge length; the test
    // above keeps the right side from going below zero.
    if (length > data_size - at - 8) break;
    ++items;
    at += 8 + length;
  }
  if (items == 0) return nullptr;
  const GuestAddress array = GuestSpace::Instance().Allocate((items + spare) * sizeof(SampleItem),
                                                             GuestProtection::kReadWrite);
  if (array == 0) return nullptr;
  auto* out = static_cast<SampleItem*>(GuestSpace::Instance().HostPointer(array, 1));
  std::uint32_t at = 0;
  // Repeats the walk without checks, relying on the first pass having accepted these same items.
  for (std::uint32_t i = 0; i < items; ++i) {
    std::uint32_t tag = 0, length = 0;
    std::memcpy(&tag, bytes + at, 4);
    std::memcpy(&length, bytes + at + 4, 4);
    // The value is a guest address inside the data, so the data must outlive the array.
    out[i] = {tag, length, data + at + 8};
    at += 8 + length;
  }
  if (count != nullptr) *count = items;
  return out;
}

void FreeSampleItems(SampleItem* items) {
  // The array is itself a guest allocation, so its guest address is recovered from the host
  // pointer to release it.
  if (items != nullptr) GuestSpace::Instance().Release(GuestAddressOf(items));
}

SampleItem* FindSampleItem(std::uint32_t tag, SampleItem* items, std::uint32_t count) {
  // The first match wins when a tag occurs twice, and a null array gives null.
  for (std::uint32_t i = 0; items != nullptr && i < count; ++i)
    if (items[i].tag == tag) return &items[i];
  return nullptr;
}

std::int32_t RelayHostCallback(std::uint32_t request, GuestAddress block) {
  return RelayRequest(Host().owner.load(), request, block);
}

GuestAddress RelayHostCallbackAddress() {
  // Registered once, at the first call. The guest passes the request and the block as its two
  // arguments, and a result of -1 reaches it as 0xFFFFFFFF.
  static const GuestAddress address = enginecpu::RegisterHostCallback([](EngineCpu& cpu) {
    return static_cast<std::uint32_t>(RelayRequest(&cpu, cpu.Arg(0), cpu.Arg(1)));
  });
  return address;
}

void SubmitSample(ObjectRecord* object, std::uintptr_t argument) {
  // 1.
  if (object->sample == 0 || (object->options & kObjectNoSample) != 0) return;
  // An object without any action goes on; one that has actions, but not the submit action, loses
  // its sample data here.
  if (object->actions != 0 && (object->actions & kActionSubmit) == 0) {
    FreeSampleData(object);
    return;
  }
  // 2. The scanner attaches no instance pool: the session's own record.
  ScanSession* session = SessionFromToken(object->session);
  RelayModule* module = session != nullptr ? session->relay : nullptr;
  if (module == nullptr) return;
  // 3.
  std::uint32_t count = 0;
  SampleItem* items = SampleItemsFromData(object->sample, object->sample_size, kSpareItems, &count);
  if (items != nullptr) {
    // 4 to 6.
    GuestAddress values = 0;
    OfferSample(session, module, object, argument, items, count, &values);
    // 7.
    FreeGuestBlock(values);
    // Must follow the submission and precede the release of the sample data, into which the items
    // point.
    FreeSampleItems(items);
  }
  // 8.
  FreeSampleData(object);
  // The bit may come from this submission or an earlier one. Clearing both masks withdraws the
  // action and its permission together.
  if ((object->state & kStateNoMoreSubmission) != 0) {
    object->actions &= ~kActionSubmit;
    object->allowed_actions &= ~kActionSubmit;
  }
}

}  // namespace orvex
