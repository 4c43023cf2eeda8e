// The module object of a kernel-side plug-in and the framework's part of
// the plug-in: the exports `OrvexIoctl` and `exeProc`, the dispatch of the
// framework's control codes to the object's operations, and the plug-in's
// start-up.
//
// A module derives from CServiceModule, overrides the operations it needs,
// and defines one global object of its class:
//
//   class CScanModule : public CServiceModule { ... };
//   CScanModule g_scan_module;
//
// Constructing the object is the plug-in's process attach: it loads the
// resource library "res_<file token>.dll" from the plug-in's folder (the
// plug-in's own file serves when there is none), makes it the resource
// instance and registers the object as the target of `OrvexIoctl`.
// Every call into the plug-in through its exports runs in the plug-in's
// module state (platform/module_state.h); a module's own threads enter it
// with ServiceModuleStateScope.
#pragma once

#include <cstdint>

#include "common/message_doc.h"
#include "common/module_object.h"
#include "common/system_helpers.h"
#include "common/settings_table.h"
#include "common/xml_tree.h"
#include "platform/module_state.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex {

using win::HKEY;

struct SetupDoc;

// A text of a ModuleInfoTable entry: a string-resource id (below 0x10000,
// loaded from the instance being described) or a text.
struct InfoString {
  constexpr InfoString() = default;
  constexpr InfoString(std::uint32_t resource_id) : id(resource_id) {}
  constexpr InfoString(const WCHAR* string) : text(string) {}
  const WCHAR* text = nullptr;
  std::uint32_t id = 0;
};

// One entry of a module's info table; the table ends with index -1.
struct ModuleInfoEntry {
  std::int32_t index;  // 0..79
  InfoString a;        // goes to array B (slot 80 + index)
  InfoString b;        // goes to array A (slot index)
};
using ModuleInfoTable = const ModuleInfoEntry*;

constexpr std::int32_t kModuleInfoEnd = -1;
constexpr int kModuleInfoIndexes = 80;
constexpr int kModuleInfoTextMax = 256;  // characters of one info text

// The module's set-up step behind `exeProc`: the action and the open setup
// document; its result is exeProc's.
using SetupActionFn = DWORD (*)(DWORD action, SetupDoc* doc);

class CServiceModule : public CModuleObject {
 public:
  // `file_token` names the resource library ("orvex": "res_orvex.dll").
  CServiceModule(DWORD module_id, const WCHAR* file_token, ModuleInfoTable info_table = nullptr,
                 SetupActionFn setup_action = nullptr);
  ~CServiceModule() override;

  // Slot 0: `ModuleControl`, the dispatcher of every code.
  DWORD Control(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                DWORD in_length, void* out, DWORD* out_length, DWORD* result) override;
  DWORD ModuleControl(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                      const void* in, DWORD in_length, void* out, DWORD* out_length,
                      DWORD* result);

  // The operations, in slot order from 2; each comment gives the default.
  // Stores the callback (also for the host wrappers), writes {8, 0} and
  // makes the resource instance current; 0.
  virtual DWORD Init(ServiceHostCallback callback, InitReply* reply);
  virtual void RequestStop() {}
  virtual void Uninit(DWORD timeout_ms) { (void)timeout_ms; }
  virtual void Start() { UpdateStatusText(); }
  virtual void Refresh(DWORD database_version) {
    (void)database_version;
    UpdateStatusText();
  }
  virtual void Enable(DWORD enable, DWORD word2, DWORD process_id, DWORD thread_id) {
    (void)enable, (void)word2, (void)process_id, (void)thread_id;
    UpdateStatusText();
  }
  virtual bool QueryOption(DWORD query, void* out, DWORD* out_length, DWORD* result) {
    (void)query, (void)out, (void)out_length, (void)result;
    return false;
  }
  virtual DWORD GetState() { return 0; }
  virtual void RunNow(DWORD button, DWORD process_id, DWORD thread_id) {
    (void)button, (void)process_id, (void)thread_id;
  }
  // A ModuleInfoBlock at base 0 from the resource instance.
  virtual DWORD GetInfo(void* out, DWORD* out_length);
  // `text` holds `capacity` characters with the terminator.
  virtual bool GetText(DWORD kind, DWORD* value, WCHAR* text, DWORD capacity) {
    (void)kind, (void)value, (void)text, (void)capacity;
    return false;
  }
  // The framework frees the task document after the call.
  virtual void RunTask(DWORD action, DWORD word2, DWORD word5, XmlDoc* task) {
    (void)action, (void)word2, (void)word5, (void)task;
  }
  virtual void Refresh2(DWORD flags) { (void)flags; }
  virtual DWORD QueryShutdown(DWORD argument) {
    (void)argument;
    return 1;
  }
  virtual DWORD QueryValue(const void* a, const void* b, DWORD word3, DWORD word4) {
    (void)a, (void)b, (void)word3, (void)word4;
    return 0;
  }
  virtual bool HandleCommItem(const WCHAR* item_name, CommDoc* request, CommDoc* answer,
                              DWORD process_id, DWORD thread_id) {
    (void)item_name, (void)request, (void)answer, (void)process_id, (void)thread_id;
    return false;
  }
  virtual DWORD ModuleIoctl(DWORD process_id, DWORD thread_id, DWORD code, const void* in,
                            DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
    (void)process_id, (void)thread_id, (void)code, (void)in, (void)in_length, (void)out,
        (void)out_length, (void)result;
    return kStatusNotHandled;
  }
  virtual void Notify(DWORD argument) { (void)argument; }
  virtual bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR* profile, HKEY settings_key) {
    (void)doc, (void)root, (void)profile, (void)settings_key;
    return false;
  }
  virtual bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR* profile, HKEY settings_key) {
    (void)doc, (void)root, (void)profile, (void)settings_key;
    return false;
  }
  virtual void SettingsChanged() {}
  // A ModuleInfoBlock at base 0 from the plug-in's own file.
  virtual DWORD GetInfo2(void* out, DWORD* out_length);
  virtual bool ImportSettings(XmlDoc* doc, XmlNode* root, DWORD flags) {
    (void)doc, (void)root, (void)flags;
    return true;
  }
  virtual bool ExportSettings(XmlDoc* doc, XmlNode* root, DWORD flags) {
    (void)doc, (void)root, (void)flags;
    return true;
  }
  // Sends the module's status text with HOST_STATUS_TEXT; the base sends
  // nothing.
  virtual void UpdateStatusText() {}

  ModuleInfoTable info_table() const { return info_table_; }
  SetupActionFn setup_action() const { return setup_action_; }

 protected:
  ModuleInfoTable info_table_;

 private:
  DWORD SettingsOut(const void* in, DWORD in_length, void* out, DWORD* out_length, bool export_form);
  DWORD SettingsIn(const void* in, DWORD in_length, bool import_form);
  DWORD CommItem(DWORD process_id, DWORD thread_id, const void* in, DWORD in_length, void* out,
                 DWORD* out_length, DWORD* result);

  SetupActionFn setup_action_;
  HMODULE resource_library_ = 0;  // loaded at attach; freed with the object
};

// Fills a ModuleInfoBlock at base 0 into `out` from the table's texts,
// loading ids from `instance`: 0 with *out_length = the bytes used, 5 when
// they exceed *out_length - 2. No table: the empty head, 0 (out length
// 648).
DWORD FillModuleInfo(HMODULE instance, ModuleInfoTable table, void* out, DWORD* out_length);

// The target of `OrvexIoctl` (null: none, which answers 14).
void SetServiceModuleInstance(CServiceModule* module);
CServiceModule* GetServiceModuleInstance();

// This plug-in's module state.
win::ModuleState* ServiceModuleState();

// Entered by every export and by the module's own threads.
class ServiceModuleStateScope : public win::ModuleStateScope {
 public:
  ServiceModuleStateScope() : win::ModuleStateScope(ServiceModuleState()) {}
};


// The answers every monitor gives to QueryOption 6 (u32 1, result 1) and 7
// (the UTF-16 text "|*|", 8 bytes); false for other queries and for an out
// buffer too small.
bool AnswerMonitorQuery(DWORD query, void* out, DWORD* out_length, DWORD* result);

// GetSettings and SetSettings of a module whose record a settings table
// keeps: the record (`record`, the caller's scratch of the record's size)
// from defaults and the key, then into the document, or the document's
// values over it saved to the key.
bool TableSettingsToXml(XmlDoc* doc, XmlNode* root, HKEY key, const SettingsTableEntry* table, void* record);
bool TableSettingsFromXml(XmlDoc* doc, XmlNode* root, HKEY key, const SettingsTableEntry* table, void* record);

}  // namespace orvex

// The plug-in's exports, defined by the framework (ordinals 1 and 2).
extern "C" {
__attribute__((visibility("default"))) orvex::DWORD ORVEX_STDCALL OrvexIoctl(
    orvex::DWORD module_id, orvex::DWORD process_id, orvex::DWORD thread_id, orvex::DWORD code,
    const void* in, orvex::DWORD in_length, void* out, orvex::DWORD* out_length,
    orvex::DWORD* result);
__attribute__((visibility("default"))) orvex::DWORD ORVEX_STDCALL exeProc(
    orvex::DWORD action, const orvex::WCHAR* setup_document);
}
