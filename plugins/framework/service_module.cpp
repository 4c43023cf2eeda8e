/*
 * Turns one pair of exported entry points into virtual calls on the plug-in's single module
 * object. Constructing that object finds the plug-in's own file, loads its resource library and
 * publishes the object in a process-wide pointer that both exports read. A control call enters the
 * module state, checks code, module id and buffer sizes in ModuleControl, and only then reaches an
 * overridable operation, so the size checks made there are what the private helpers rely on.
 * Settings and message calls wrap the operation in a document that is created, filled or parsed,
 * and freed here. Statuses travel back as return values, and answers through the caller's out
 * buffer and result word.
 */
#include "plugins/framework/service_module.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "common/resource_chain.h"
#include "common/string_blocks.h"
#include "common/strings.h"
#include "platform/crt.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/setup_doc.h"

// Ordinal 1 and 2, as the service and the set-up host look them up.
ORVEX_EXPORT_ORDINALS("OrvexIoctl", "exeProc");

namespace orvex {

namespace {

// Set by the constructor and cleared by the destructor, and read by the exports on whatever thread
// the host calls from, hence atomic.
std::atomic<CServiceModule*> g_instance{nullptr};

constexpr WCHAR kSettingsRoot[] = u"PLUGIN_SETTINGS";
// Without the terminator: CommItem passes 65 as the capacity and declares its buffer to match.
constexpr int kItemNameChars = 64;

// Writes the n-th 32-bit word of an output, which may sit at any address.
void PutWord(void* out, int n, DWORD word) {
  // Copied bytewise because a cast to DWORD* would need an aligned address. n counts words, not
  // bytes: n = 2 writes bytes 8 to 11.
  std::memcpy(static_cast<std::uint8_t*>(out) + 4 * n, &word, sizeof(word));
}

// The profile name of a settings input: 64 characters that need not be
// terminated.
struct ProfileName {
  // Reads the whole fixed-size field whether or not a terminator comes earlier, so the field must
  // be complete in the input. The extra element then guarantees an end even when every character
  // is in use.
  explicit ProfileName(const WCHAR* field) {
    std::memcpy(text, field, kProfileNameChars * sizeof(WCHAR));
    text[kProfileNameChars] = 0;
  }
  WCHAR text[kProfileNameChars + 1];
};

// One info text, loaded when it is a resource id, cut to 256 characters.
void ResolveInfoText(HMODULE instance, const InfoString& string, WCHAR* text) {
  // A text wins over an id, so the id counts only while the pointer is null. The target must hold
  // kModuleInfoTextMax + 1 characters in both branches.
  if (string.text)
    CopyString(text, string.text, kModuleInfoTextMax + 1);
  else
    LoadResourceString(instance, static_cast<int>(string.id), text, kModuleInfoTextMax + 1);
}

}  // namespace

void SetServiceModuleInstance(CServiceModule* module) { g_instance.store(module); }
CServiceModule* GetServiceModuleInstance() { return g_instance.load(); }

// The object has two uses: it is the state that scopes enter, and its address lies inside this
// plug-in's image, which lets the constructor find its own module.
win::ModuleState* ServiceModuleState() {
  // Constant-initialised, so it is ready before any constructor asks.
  static win::ModuleState state;
  return &state;
}

// ---- Process attach and detach ------------------------------------------------

CServiceModule::CServiceModule(DWORD module_id, const WCHAR* file_token,
                               ModuleInfoTable info_table, SetupActionFn setup_action)
    : CModuleObject(module_id), info_table_(info_table), setup_action_(setup_action) {
  // The constructor is not reached through an export, so it has to enter the module state itself
  // before it touches resources.
  ServiceModuleStateScope scope;
  win::ModuleState* state = ServiceModuleState();
  // Looking up by an address inside this image gives the plug-in's own file, not the executable of
  // the process that loaded it.
  const HMODULE self = win::ModuleFromAddress(state);
  state->module = self;
  module_instance_ = self;
  // The token "orvex" gives "res_orvex.dll"; a null token leaves "res_.dll".
  std::u16string resource_name = u"res_";
  if (file_token) resource_name += file_token;
  resource_name += u".dll";
  resource_library_ = LoadLibraryFromModuleDir(self, resource_name.c_str());
  // On fallback only resource_instance_ takes the plug-in's own handle. resource_library_ stays
  // null, which keeps the destructor from freeing a module it did not load.
  resource_instance_ = resource_library_ ? resource_library_ : self;
  SetResourceInstance(resource_instance_);
  SetServiceModuleInstance(this);
  // Temporary names draw from rand; without a thread attach each thread
  // seeds itself from the tick count on its first draw.
  win::SeedRandOnFirstDraw();
}

CServiceModule::~CServiceModule() {
  // compare_exchange_strong overwrites its first argument when the comparison fails, so it gets a
  // local copy of this. The pointer is cleared only if it still names this object; a module
  // registered later stays registered.
  CServiceModule* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  if (resource_library_) win::FreeLibrary(resource_library_);
}

// ---- Dispatch ------------------------------------------------------------------

DWORD CServiceModule::Control(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                              const void* in, DWORD in_length, void* out, DWORD* out_length,
                              DWORD* result) {
  return ModuleControl(module_id, process_id, thread_id, code, in, in_length, out, out_length,
                       result);
}

DWORD CServiceModule::ModuleControl(DWORD module_id, DWORD process_id, DWORD thread_id,
                                    DWORD code, const void* in, DWORD in_length, void* out,
                                    DWORD* out_length, DWORD* result) {
  // The code range is tested before the module id, so a code of neither range answers
  // kStatusNotHandled whatever id came with it.
  if (!IsFrameworkCode(code) && !IsModuleCode(code)) return kStatusNotHandled;
  if (module_id != module_id_) return kStatusWrongModule;
  // Module codes go on with their buffers unchecked: an override of ModuleIoctl has to test
  // pointers and lengths itself.
  if (IsModuleCode(code))
    return ModuleIoctl(process_id, thread_id, code, in, in_length, out, out_length, result);

  // An input of at least n bytes.
  auto has_input = [&](DWORD n) { return in && in_length >= n; };
  // *out_length is read as the capacity on entry; operations that fill the buffer may replace it
  // with the size used.
  auto has_output = [&](DWORD n) { return out && out_length && *out_length >= n; };

  switch (code) {
    case MOD_QUERY:
      if (!result) return kStatusBadArgument;
      *result = 1;
      return kStatusOk;
    case MOD_INIT: {
      // The input pointer is the host callback itself.
      if (!has_input(sizeof(ServiceHostCallback))) return kStatusBadArgument;
      if (!has_output(sizeof(InitReply))) return kStatusBufferTooSmall;
      auto callback = reinterpret_cast<ServiceHostCallback>(const_cast<void*>(in));
      // The reply goes through a local copy because the caller's buffer may sit at any address.
      // Init sees what the caller had put there, and the block is written back even when Init
      // answers an error.
      InitReply reply{};
      std::memcpy(&reply, out, sizeof(reply));
      DWORD status = Init(callback, &reply);
      std::memcpy(out, &reply, sizeof(reply));
      return status;
    }
    case MOD_REQUEST_STOP:
      RequestStop();
      return kStatusOk;
    case MOD_UNINIT:
      if (!has_input(4)) return kStatusBadArgument;
      Uninit(InputWord(in, 0));
      return kStatusOk;
    case MOD_START:
      Start();
      return kStatusOk;
    case MOD_REFRESH:
      if (!has_input(4)) return kStatusBadArgument;
      Refresh(InputWord(in, 0));
      return kStatusOk;
    case MOD_ENABLE:
      if (!has_input(8)) return kStatusBadArgument;
      Enable(InputWord(in, 0), InputWord(in, 1), process_id, thread_id);
      return kStatusOk;
    case MOD_QUERY_OPTION:
      if (!has_input(4) || !result) return kStatusBadArgument;
      // The out buffer is not tested here, since its required size depends on the query; the
      // override must do that, as AnswerMonitorQuery does.
      return QueryOption(InputWord(in, 0), out, out_length, result) ? kStatusOk : kStatusNoAnswer;
    case MOD_GET_STATE:
      if (!result) return kStatusBadArgument;
      *result = GetState();
      return kStatusOk;
    case MOD_RUN_NOW:
      if (!has_input(4)) return kStatusBadArgument;
      RunNow(InputWord(in, 0), process_id, thread_id);
      return kStatusOk;
    case MOD_GET_INFO:
      if (!has_output(sizeof(ModuleInfoBlock))) return kStatusBufferTooSmall;
      return GetInfo(out, out_length);
    case MOD_GET_TEXT: {
      if (!has_input(4)) return kStatusBadArgument;
      if (!has_output(kGetTextMinOutput)) return kStatusBufferTooSmall;
      // Words 0 and 2 both get the head's size, which is also where the text begins. Word 1 runs
      // both ways: the caller's value is handed to GetText, and what GetText leaves in it is
      // stored even when there is no text.
      PutWord(out, 0, sizeof(GetTextReply));
      PutWord(out, 2, sizeof(GetTextReply));
      DWORD value = InputWord(out, 1);
      auto* text = reinterpret_cast<WCHAR*>(static_cast<std::uint8_t*>(out) + sizeof(GetTextReply));
      // The capacity is in characters, after the head is taken off. The subtraction cannot wrap as
      // long as kGetTextMinOutput is no smaller than GetTextReply.
      bool answered = GetText(InputWord(in, 0), &value, text,
                              (*out_length - sizeof(GetTextReply)) / sizeof(WCHAR));
      PutWord(out, 1, value);
      return answered ? kStatusOk : kStatusNoText;
    }
    case MOD_RUN_TASK: {
      if (!has_input(sizeof(RunTaskInput))) return kStatusBadArgument;
      RunTaskInput head;
      std::memcpy(&head, in, sizeof(head));
      // A zero length means no task text was sent, and its offset is then neither checked nor
      // used.
      if (head.text_length && !InputHolds(in_length, head.text_offset, head.text_length))
        return kStatusBadArgument;
      XmlDoc* task = nullptr;
      if (head.text_length) {
        // The parser reports these two, but they go unused: the action given to RunTask is the one
        // in the input's head.
        DWORD doc_module = 0, doc_action = 0;
        task = TaskDocParse(static_cast<const char*>(in) + head.text_offset,
                            static_cast<std::int32_t>(head.text_length), &doc_module, &doc_action,
                            nullptr);
      }
      // Taken both without a text and when the text does not parse, so RunTask gets a document in
      // either case and need not test for null.
      if (!task) task = TaskDocCreate(module_id_, head.action, u"", nullptr);
      if (!task) return kStatusOutOfMemory;
      RunTask(head.action, head.word2, head.word5, task);
      XmlDocFree(task);
      return kStatusOk;
    }
    case MOD_REFRESH2:
      if (!has_input(4)) return kStatusBadArgument;
      Refresh2(InputWord(in, 0));
      return kStatusOk;
    case MOD_QUERY_SHUTDOWN:
      if (!has_input(4) || !result) return kStatusBadArgument;
      *result = QueryShutdown(InputWord(in, 0));
      return kStatusOk;
    case MOD_QUERY_VALUE: {
      if (!has_input(sizeof(QueryValueInput)) || !result) return kStatusBadArgument;
      QueryValueInput head;
      std::memcpy(&head, in, sizeof(head));
      // Both data must start inside the input.
      if (head.offset_a > in_length || head.offset_b > in_length) return kStatusBadArgument;
      const auto* bytes = static_cast<const std::uint8_t*>(in);
      *result = QueryValue(bytes + head.offset_a, bytes + head.offset_b, head.word3, head.word4);
      return kStatusOk;
    }
    case MOD_COMM_ITEM:
      if (!result) return kStatusBadArgument;
      return CommItem(process_id, thread_id, in, in_length, out, out_length, result);
    case MOD_NOTIFY:
      if (!has_input(4)) return kStatusBadArgument;
      Notify(InputWord(in, 0));
      return kStatusOk;
    case MOD_GET_SETTINGS:
      // SettingsOut ignores the input length it is given, so this test is what entitles it to read
      // the whole head; the export case does the same with its own struct.
      if (!has_input(sizeof(GetSettingsInput))) return kStatusBadArgument;
      return SettingsOut(in, in_length, out, out_length, false);
    case MOD_SET_SETTINGS: {
      if (!has_input(sizeof(SetSettingsInput))) return kStatusBadArgument;
      SetSettingsInput head;
      std::memcpy(&head, in, sizeof(head));
      // SettingsIn adds the offset to the input pointer without looking again, so the text's range
      // has to be proved here.
      if (!InputHolds(in_length, head.text_offset, head.text_length)) return kStatusBadArgument;
      return SettingsIn(in, in_length, false);
    }
    case MOD_SETTINGS_CHANGED:
      SettingsChanged();
      return kStatusOk;
    case MOD_GET_INFO2:
      if (!has_output(sizeof(ModuleInfoBlock))) return kStatusBufferTooSmall;
      return GetInfo2(out, out_length);
    case MOD_EXPORT_SETTINGS:
      if (!has_input(sizeof(ExportSettingsInput))) return kStatusBadArgument;
      return SettingsOut(in, in_length, out, out_length, true);
    case MOD_IMPORT_SETTINGS: {
      if (!has_input(sizeof(ImportSettingsInput))) return kStatusBadArgument;
      ImportSettingsInput head;
      std::memcpy(&head, in, sizeof(head));
      if (!InputHolds(in_length, head.text_offset, head.text_length)) return kStatusBadArgument;
      return SettingsIn(in, in_length, true);
    }
    // Reached by codes inside the framework's range that have no case above.
    default:
      return kStatusNotHandled;
  }
}

// An override that replaces this must call it, or do the same work, for host_callback_ and the
// host wrappers to get the callback.
DWORD CServiceModule::Init(ServiceHostCallback callback, InitReply* reply) {
  host_callback_ = callback;
  SetHostCallback(module_id_, callback);
  reply->size = sizeof(InitReply);
  reply->status_block_size = 0;
  SetResourceInstance(resource_instance_);
  return kStatusOk;
}

// GetInfo and GetInfo2 share one table and differ only in where resource ids are looked up;
// entries given as plain text come out the same from both.
DWORD CServiceModule::GetInfo(void* out, DWORD* out_length) {
  return FillModuleInfo(resource_instance_, info_table_, out, out_length);
}

DWORD CServiceModule::GetInfo2(void* out, DWORD* out_length) {
  return FillModuleInfo(module_instance_, info_table_, out, out_length);
}

// Settings out: a new document with a PLUGIN_SETTINGS root, filled by the
// module, written into the output.
DWORD CServiceModule::SettingsOut(const void* in, DWORD, void* out, DWORD* out_length,
                                  bool export_form) {
  if (!out_length) return kStatusBadArgument;
  XmlDoc* doc = XmlDocCreate();
  XmlNode* root = doc ? XmlDocCreateRoot(doc, kSettingsRoot) : nullptr;
  // Also reached when no document could be created, in which case XmlDocFree gets null.
  if (!root) {
    XmlDocFree(doc);
    return kStatusNotInitialised;
  }
  bool filled;
  if (export_form) {
    // Word 1 of the input is passed on as the export flags.
    filled = ExportSettings(doc, root, InputWord(in, 1));
  } else {
    GetSettingsInput head;
    std::memcpy(&head, in, sizeof(head));
    ProfileName profile(head.profile);
    filled = GetSettings(doc, root, profile.text, head.settings_key);
  }
  DWORD status = kStatusNotInitialised;
  // The base GetSettings answers false and so ends in kStatusNotInitialised, while the base
  // ExportSettings answers true and yields a document with just the root.
  if (filled) {
    int written = XmlDocWrite(doc, nullptr, static_cast<char*>(out), out_length);
    // The writer's 0 is success and 2 is too little room; other results share the general error.
    status = written == 0 ? kStatusOk : written == 2 ? kStatusBufferTooSmall : kStatusNotInitialised;
  }
  XmlDocFree(doc);
  return status;
}

// Settings in: the document at the input's offset, parsed and applied by
// the module. The caller checked that it lies inside the input.
DWORD CServiceModule::SettingsIn(const void* in, DWORD, bool import_form) {
  // The import form uses only the flags and the set form only the key and the profile; the values
  // of the other form stay zero or empty.
  DWORD offset, length, flags = 0;
  HKEY key = 0;
  WCHAR profile_text[kProfileNameChars + 1] = {};
  if (import_form) {
    ImportSettingsInput head;
    std::memcpy(&head, in, sizeof(head));
    offset = head.text_offset;
    length = head.text_length;
    flags = head.flags;
  } else {
    SetSettingsInput head;
    std::memcpy(&head, in, sizeof(head));
    offset = head.text_offset;
    length = head.text_length;
    key = head.settings_key;
    // The temporary ProfileName lives until the end of this statement, so its text is still valid
    // while CopyString reads it.
    CopyString(profile_text, ProfileName(head.profile).text, kProfileNameChars + 1);
  }
  XmlDoc* doc = XmlDocCreate();
  if (!doc) return kStatusNotInitialised;
  // Stays in force for a text that does not parse, a document without a root and a module that
  // refuses the settings; the caller cannot tell these apart.
  DWORD status = kStatusNotInitialised;
  if (XmlDocParse(doc, static_cast<const char*>(in) + offset, static_cast<std::int32_t>(length)) == 0) {
    if (XmlNode* root = XmlDocRoot(doc)) {
      bool applied = import_form ? ImportSettings(doc, root, flags)
                                 : SetSettings(doc, root, profile_text, key);
      status = applied ? kStatusOk : kStatusNotInitialised;
    }
  }
  XmlDocFree(doc);
  return status;
}

// Message exchange: the request's ITEM NAME, an answer for the same item
// from this module, the module's handling, the answer written back.
DWORD CServiceModule::CommItem(DWORD process_id, DWORD thread_id, const void* in, DWORD in_length,
                               void* out, DWORD* out_length, DWORD* result) {
  *result = 0;
  WCHAR name[kItemNameChars + 1] = {};
  DWORD capacity = kItemNameChars + 1;
  CommDoc* request = in ? CommDocParse(static_cast<const char*>(in), static_cast<std::int32_t>(in_length),
                                       name, &capacity, 0)
                        : nullptr;
  // No input, or one that is not a message, is no error: the call succeeds with result 0 and
  // leaves the out buffer and its length alone.
  if (!request) return kStatusOk;
  CommDoc* answer = CommDocCreate(name, module_id_);
  if (!answer) {
    CommDocFree(request);
    return kStatusOutOfMemory;
  }
  const bool handled = HandleCommItem(name, request, answer, process_id, thread_id);
  // Stands in for a missing out_length, so the writer sees a capacity of 0 and has somewhere to
  // store a size.
  DWORD no_room = 0;
  DWORD* size = out_length ? out_length : &no_room;
  // The answer is written whether or not the module handled the item. For an unhandled item
  // *result stays 0 and the status is success, so the caller must go by *result, not by the
  // buffer.
  const int written = CommDocWrite(answer, static_cast<char*>(out), size);
  DWORD status = kStatusOk;
  if (handled) {
    *result = static_cast<DWORD>(written);
    // Nothing written together with a nonzero size means that the answer did not fit.
    if (written == 0 && *size != 0) status = kStatusBufferTooSmall;
  }
  CommDocFree(answer);
  CommDocFree(request);
  return status;
}

// ---- Module information ------------------------------------------------------

DWORD FillModuleInfo(HMODULE instance, ModuleInfoTable table, void* out, DWORD* out_length) {
  // Kept apart because *out_length is later overwritten with the size used.
  const DWORD capacity = *out_length;
  if (capacity < sizeof(ModuleInfoBlock)) return kStatusBufferTooSmall;
  auto* bytes = static_cast<std::uint8_t*>(out);
  ModuleInfoBlock head{};
  head.size = kModuleInfoHeaderSize;
  head.base = 0;  // the slots are offsets from the block's start
  // Copies a text at the write position, as much as fits; counts it whole.
  DWORD used = sizeof(ModuleInfoBlock);
  // Counting the whole size even when the text is cut lets the final test see the overflow.
  // Example with one entry of index 3, a = "ab", b = "c": a starts at 648 and takes 6 bytes, b
  // starts at 654 and takes 4, so text[83] = 648, text[3] = 654 and used = 658.
  auto put = [&](const WCHAR* text) {
    const DWORD offset = used;
    const DWORD size = static_cast<DWORD>((win::lstrlenW(text) + 1) * sizeof(WCHAR));
    if (offset < capacity) std::memcpy(bytes + offset, text, std::min(size, capacity - offset));
    used += size;
    return offset;
  };
  WCHAR text[kModuleInfoTextMax + 1];
  for (const ModuleInfoEntry* entry = table; entry && entry->index != kModuleInfoEnd; ++entry) {
    // Keeps both slot numbers inside the array. Of two entries with the same index the later one
    // owns the slots, though the earlier one's texts still take up room.
    if (entry->index < 0 || entry->index >= kModuleInfoIndexes) continue;
    ResolveInfoText(instance, entry->a, text);
    // put copies the text out at once, which is why the same buffer can serve for b.
    head.text[kModuleInfoIndexes + entry->index] = put(text);
    ResolveInfoText(instance, entry->b, text);
    head.text[entry->index] = put(text);
  }
  // The head goes in last, when its offsets are known. It is also written when the call then
  // answers kStatusBufferTooSmall.
  std::memcpy(bytes, &head, sizeof(head));
  // Returns before the test for two spare bytes, so a buffer of exactly 648 bytes is enough here,
  // while a table holding only its end entry needs 650.
  if (!table) {
    *out_length = sizeof(ModuleInfoBlock);
    return kStatusOk;
  }
  // The subtraction cannot wrap, as capacity is at least the head's size. With used = 658 the
  // buffer must have 660 bytes; on failure *out_length keeps the caller's value.
  if (used > capacity - 2) return kStatusBufferTooSmall;
  *out_length = used;
  return kStatusOk;
}

// Meant to be called from a QueryOption override, which can return false from here as its own
// answer or go on to its other queries. On false nothing has been written.
bool AnswerMonitorQuery(DWORD query, void* out, DWORD* out_length, DWORD* result) {
  if (query == 6) {
    const std::uint32_t one = 1;
    if (!out || !out_length || *out_length < 4) return false;
    std::memcpy(out, &one, 4);
    *out_length = 4;
    if (result) *result = 1;
    return true;
  }
  if (query == 7) {
    static constexpr WCHAR kAll[] = u"|*|";
    // sizeof counts the terminator: three characters and the end make 8 bytes. Unlike query 6,
    // this one leaves *result untouched.
    if (!out || !out_length || *out_length < sizeof kAll) return false;
    std::memcpy(out, kAll, sizeof kAll);
    *out_length = sizeof kAll;
    return true;
  }
  return false;
}

// The order matters: defaults fill the record first, then the stored values go over them, and only
// the finished record is turned into XML. Whatever the scratch record held before is not relied
// on.
bool TableSettingsToXml(XmlDoc* doc, XmlNode* root, HKEY key, const SettingsTableEntry* table, void* record) {
  SettingsDefaults(record, table, kAllGroups);
  SettingsLoad(key, record, table, kAllGroups);
  SettingsToXml(doc, root, record, table, kAllGroups);
  return true;
}

// The stored values are loaded before the document is applied, so that settings the document
// leaves out keep their stored value when the whole record is saved. Saving must come last.
bool TableSettingsFromXml(XmlDoc* doc, XmlNode* root, HKEY key, const SettingsTableEntry* table, void* record) {
  SettingsDefaults(record, table, kAllGroups);
  SettingsLoad(key, record, table, kAllGroups);
  SettingsFromXml(doc, root, record, table, kAllGroups);
  SettingsSave(key, record, table, kAllGroups);
  return true;
}

}  // namespace orvex

// ---- Exports ---------------------------------------------------------------------

using orvex::DWORD;

extern "C" DWORD ORVEX_STDCALL OrvexIoctl(DWORD module_id, DWORD process_id, DWORD thread_id,
                                          DWORD code, const void* in, DWORD in_length, void* out,
                                          DWORD* out_length, DWORD* result) {
  // Entered before the module is looked up, so that everything below, the handlers included, runs
  // in the plug-in's state and leaves it on each return path.
  orvex::ServiceModuleStateScope scope;
  orvex::CServiceModule* module = orvex::GetServiceModuleInstance();
  if (!module) return orvex::kStatusNotInitialised;
  // Nothing is thrown across the plug-in's boundary.
  try {
    return module->Control(module_id, process_id, thread_id, code, in, in_length, out, out_length,
                           result);
  } catch (...) {
    return orvex::kStatusNotInitialised;
  }
}

extern "C" DWORD ORVEX_STDCALL exeProc(DWORD action, const orvex::WCHAR* setup_document) {
  orvex::ServiceModuleStateScope scope;
  orvex::CServiceModule* module = orvex::GetServiceModuleInstance();
  if (!module || !setup_document) return orvex::kSetupNoDocument;
  orvex::WCHAR path[orvex::kSetupPathCapacity + 1];
  // A private copy, cut to kSetupPathCapacity characters, serves both the open and the save, so
  // both work on the same path even if the action changes the caller's string.
  orvex::CopyString(path, setup_document, orvex::kSetupPathCapacity + 1);
  orvex::SetupDoc* doc = orvex::SetupDocOpen(path, module->module_id(), orvex::kXmlFindOrCreate);
  if (!doc) return orvex::kSetupNoDocument;
  DWORD status = 0;
  try {
    // A module without a set-up step answers 0, and its document is still opened and saved.
    if (orvex::SetupActionFn action_fn = module->setup_action()) status = action_fn(action, doc);
  } catch (...) {
    // The try block encloses only the action, so a throw becomes a status and control still
    // reaches the save.
    status = orvex::kStatusNotInitialised;
  }
  // Written back whatever the action answered; only here.
  orvex::SetupDocSave(path, doc);
  return status;
}
