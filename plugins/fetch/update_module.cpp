// svc_fetch, the update module ('Upd1'): keeps the engines and program
// components up to date from the update servers, on its own worker thread.
#include <cstring>
#include <vector>

#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/settings_table.h"
#include "common/strings.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/update_run.h"
#include "plugins/fetch/update_servers.h"
#include "plugins/fetch/update_setup.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"

namespace orvex::fetch {
namespace {

constexpr DWORD kHostModuleKey = 11;

const ModuleInfoEntry kUpdateInfo[] = {
    {0, 24u, 25u},
    {1, 45u, 45u},
    {3, 389u, 389u},
    {kModuleInfoEnd, {}, {}},
};

// The buffer is emptied before the lookup, so a caller that ignores the result still reads a
// terminated string when the node is missing. The capacity is in characters, as the callers pass
// the length of their arrays.
bool DocString(XmlDoc* doc, XmlNode* parent, const WCHAR* name, WCHAR* buffer, std::uint32_t capacity) {
  buffer[0] = 0;
  return NodeGetString(doc, parent, name, buffer, &capacity) != 0;
}

// Turns the host's calls into calls on the update run. The object has no fields of its own: what
// lasts between calls is in Runner() and Owner(), which the worker thread uses too, so an override
// here must expect a run to be under way.
class CUpdateModule : public CServiceModule {
 public:
  // Runs while the plug-in loads, since the one object is a global. Storing the folder builds
  // Runner() inside this constructor, so Runner() is destroyed after the module. RunUpdate later
  // derives its updfiles folder from this path.
  CUpdateModule() : CServiceModule(kUpdateModuleId, u"fetch", kUpdateInfo, &RunUpdaterSetupAction) {
    win::WSADATA data;
    win::WSAStartup(0x0101, &data);
    WCHAR folder[260];
    if (ReadInstallDir(folder, 260)) CopyString(Runner().install_dir, folder, 260);
  }
  ~CUpdateModule() override { win::WSACleanup(); }

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    // The base fills the reply first; the two sizes set after it are the ones that stand.
    CServiceModule::Init(callback, reply);
    reply->size = 8;
    reply->status_block_size = 8;
    return 0;
  }

  // Only signals and returns at once. Waiting for the worker is left to Uninit, which gets the
  // time limit.
  void RequestStop() override { AbortTransfer(); }
  void Uninit(DWORD timeout_ms) override { StopUpdateThread(timeout_ms); }

  void Start() override {
    PublishRunState();
    // Asked before the status goes out, because RefreshIdleStatus sends the version text this call
    // stores.
    QueryEngineInfo();
    RefreshIdleStatus();
    UpdateStatusText();
    Owner().base_build = GetInstalledBuild(u"BASE");
    if (HKEY key = OpenModuleKey(false)) {
      DWORD value = 0;
      // The stored time is read back as signed, so 0xFFFFFFFF becomes -1, which the run code takes
      // as no known time. A missing value leaves the field as it was.
      if (ReadRegistryDword(key, u"LastUpdate", &value)) Owner().last_update = static_cast<std::int32_t>(value);
      if (ReadRegistryDword(key, u"LastUpdateAttempt", &value))
        Runner().last_update_attempt = static_cast<std::int32_t>(value);
      win::RegCloseKey(key);
    }
    UpdateStatusText();
  }

  void Refresh(DWORD) override {
    QueryEngineInfo();
    NotifyStateChanged();
  }

  void Enable(DWORD enable, DWORD word2, DWORD process_id, DWORD) override {
    // The module has no switch of its own: the scheduled tasks are it.
    if (word2 == 0) return;
    ShowResourceMessage(enable ? 359 : 360, 64, 2, 1, process_id);
  }

  DWORD GetState() override { return QueryModuleState(); }

  void RunNow(DWORD button, DWORD process_id, DWORD) override { RunNowOrAbort(process_id, button); }

  bool GetText(DWORD kind, DWORD* value, WCHAR* text, DWORD capacity) override {
    if (kind != 0) return false;
    if (value) *value = 0;
    if (text && capacity) LoadFetchString(345, text, static_cast<int>(capacity));
    return true;
  }

  void RunTask(DWORD action, DWORD, DWORD, XmlDoc* task) override {
    // Action 0 is the one that starts a run. Without a task document or its data node both names
    // stay empty, which means the default profile and no second try.
    if (action != 0) return;
    WCHAR profile[257] = {}, alternative[257] = {};
    if (XmlNode* data = task ? TaskDocGetData(task, kXmlFind) : nullptr) {
      DocString(task, data, u"PROFILE", profile, 257);
      DocString(task, data, u"ALT_PROFILE", alternative, 257);
    }
    StartUpdateThread(1, profile, alternative, 0);
  }

  void Refresh2(DWORD) override { NotifyStateChanged(); }

  bool HandleCommItem(const WCHAR* item, CommDoc* request, CommDoc* answer, DWORD, DWORD) override {
    if (win::lstrcmpiW(item, u"UPDATE_EXECUTE") == 0) {
      WCHAR profile[65] = {};
      // The run goes on after the answer: 0 says that the thread started, not that the update
      // succeeded, and 1 also covers a run already in progress.
      DocString(request->doc, request->data, u"PROFILE", profile, 65);
      // ERROR tells whether a run started at all.
      const std::uint32_t error = StartUpdateThread(1, profile, nullptr, 0) ? 0 : 1;
      NodeWrite(answer->doc, answer->data, u"ERROR", NODE_DWORD, &error, sizeof(error));
      return true;
    }
    if (win::lstrcmpiW(item, u"GET_SERVER_LIST") == 0) {
      UpdaterSettings settings;
      // The result can be ignored, since the settings hold the defaults when the profile does not
      // open.
      LoadSettingsOfProfile(u"", &settings);
      std::vector<ServerListEntry> list;
      BuildServerList(&list, settings.SelectedServer);
      for (const ServerListEntry& entry : list) {
        XmlNode* server = NodeAddSubnode(answer->doc, answer->data, u"SERVER");
        if (!server) return false;
        WCHAR display[65];
        // An entry the user added is shown by its own URL; the others get a display name.
        if (entry.kind == kServerUser) CopyString(display, entry.url, 65);
        else ServerDisplayName(entry.url, display, 65);
        NodeWrite(answer->doc, server, u"URL", NODE_STRING, entry.url, 0);
        NodeWrite(answer->doc, server, u"DISPLAY", NODE_STRING, display, 0);
      }
      return true;
    }
    return false;
  }

  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    // Three layers in order: the defaults, what the key holds, then the document. Loading the key
    // before the document keeps stored values from being reset to defaults when the whole table is
    // saved.
    UpdaterSettings settings = DefaultUpdaterSettings();
    SettingsLoad(key, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsFromXml(doc, root, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsSave(key, &settings, kUpdaterSettingsTable, kAllGroups);
    return true;
  }

  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    UpdaterSettings settings = DefaultUpdaterSettings();
    SettingsLoad(key, &settings, kUpdaterSettingsTable, kAllGroups);
    SettingsToXml(doc, root, &settings, kUpdaterSettingsTable, kAllGroups);
    return true;
  }

  void SettingsChanged() override {
    // Does nothing while a run is active, so changed settings do not overwrite the run's own
    // status.
    RefreshIdleStatus();
    UpdateStatusText();
  }

  void UpdateStatusText() override {
    SendStatusText(-1, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

CUpdateModule g_update_module;

}  // namespace
}  // namespace orvex::fetch
