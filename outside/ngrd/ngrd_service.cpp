// svc_ngrd.so: a stand-in for the internet monitor's kernel-side module,
// on the plug-in framework. It installs and removes the module's
// registration and settings, keeps `Enabled`, publishes its state block
// {12, state, settings generation} and answers the requests of its UI
// plug-in. While `Enabled` and `http_enable` are on it runs the checking
// HTTP proxy on 127.0.0.1:`ProxyPort`: held downloads are reported to the
// control centre and scanned by the host before they are delivered;
// tunnels to the `TunnelPorts` pass unchecked. While `pop3_enable` is on,
// the checking POP3 relay runs on 127.0.0.1:`Pop3RelayPort`.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include <vector>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/strings.h"
#include "outside/ngrd/http_proxy.h"
#include "outside/ngrd/pop3_relay.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/ngrd_ui/download_popup.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_settings.h"

namespace orvex::ngrd {
namespace {

constexpr DWORD kNgrdModuleId = ModuleId("NGRD");
constexpr WCHAR kModuleKeyName[] = u"Ngrd";
constexpr DWORD kStateOn = 1;
constexpr DWORD kStateOff = 2;
constexpr DWORD kStateNoPort = 3;  // on, but the proxy's port cannot be bound

constexpr DWORD kDefaultProxyPort = 3128;
constexpr DWORD kDefaultPop3RelayPort = 1110;
constexpr DWORD kDownloadNoticeCommand = 0x40000;
constexpr std::uint32_t kScanReportOnly = 0;

constexpr DWORD kResultNotHandled = 110;
constexpr DWORD kResultNoPath = 111;
constexpr DWORD kResultRegister = 121;
constexpr DWORD kResultSettings = 122;

// What the module publishes with HOST_PUBLISH_STATUS.
struct NgrdStateBlock {
  std::uint32_t size;
  std::uint32_t state;
  std::uint32_t generation;
};
static_assert(sizeof(NgrdStateBlock) == 12);

DWORD Install(SetupDoc* doc) {
  SetupLog(doc, u"NGRDPLG Status: Install case begin");
  WCHAR install_path[kSetupPathCapacity];
  DWORD capacity = kSetupPathCapacity;
  if (!SetupDocGetInstallPath(doc, install_path, &capacity)) {
    SetupLog(doc, u"NGRDPLG Status: GetTargetDir");
    return kResultNoPath;
  }
  const std::u16string install = install_path;
  if (!RegisterModule(kNgrdModuleId, kModuleKeyName, (install + u"svc_ngrd.dll").c_str(),
                      (install + u"ui_ngrd.dll").c_str(), nullptr, 0, 0)) {
    SetupLog(doc, u"NGRDPLG Status: Register module");
    return kResultRegister;
  }
  auto settings = std::make_unique<NgrdSettings>();
  if (doc->settings)
    NgrdSettingsFromXml(doc->doc, doc->settings, settings.get(), kAllGroups, true);
  else
    DefaultNgrdSettings(settings.get(), kAllGroups);
  if (!SaveNgrdSettings(settings.get(), kAllGroups)) {
    SetupLog(doc, u"NGRDPLG Status: Save settings");
    return kResultSettings;
  }
  SetupLog(doc, u"NGRDPLG Status: Install case end");
  return 0;
}

DWORD Uninstall(SetupDoc* doc) {
  SetupLog(doc, u"NGRDPLG Status: Uninstall case begin");
  const win::LONG status = UnregisterModule(kModuleKeyName);
  if (status != win::ERROR_SUCCESS && status != win::ERROR_FILE_NOT_FOUND) {
    SetupLog(doc, u"NGRDPLG Status: Unregister module %u", static_cast<DWORD>(status));
    return kResultRegister;
  }
  return 0;
}

DWORD NgrdSetupAction(DWORD action, SetupDoc* doc) {
  switch (action) {
    case SETUP_MIGRATE:
    case SETUP_NONE:
    case SETUP_GATHER:
    case SETUP_CLEANUP:
    case SETUP_ROLLBACK:
      return 0;
    case SETUP_INSTALL:
      return Install(doc);
    case SETUP_UNINSTALL:
      return Uninstall(doc);
    default:
      return kResultNotHandled;
  }
}

// A held body or message scanned by the host's engine session; one that
// cannot be scanned counts as a threat and is not delivered. A threat is
// written to the event log under `label` and, when `ask`, the user is
// asked (default No) whether to take it.
ProxyVerdict ScanHeldFile(const std::string& path, const std::u16string& label, bool ask) {
  const std::u16string name = win::LinuxToWindowsPath(path);
  ScanObjectRequest request{};
  request.object_name = name.c_str();
  request.display_name = name.c_str();
  request.options = kScanReportOnly;
  std::uint32_t flags = 0;
  request.result_flags = &flags;
  WCHAR finding[256] = {};
  request.wide_text = finding;
  DWORD result = 0;
  if (name.empty() || CallHost(HOST_SCAN_OBJECT, 0, 0, &request, sizeof request, nullptr, nullptr, &result) != 0)
    return {true, "the download could not be scanned"};
  if (!(flags & kScanFound)) return {};
  finding[255] = 0;
  const std::u16string text = label + u": " + finding;
  HostShowMessageCopy(text.c_str(), 0, kMessageWarning, 0, 0);
  if (ask && HostShowMessageCopy((text + u"\nВсё равно загрузить файл?").c_str(),
                                 win::MB_YESNO | win::MB_ICONWARNING | win::MB_DEFBUTTON2, kMessageAskUser,
                                 win::IDNO, 0) == kAnswerYes)
    return {};
  return {true, win::Utf8FromWide(finding)};
}

// A held download: unless `block` is set or the client has the body
// already, the user is asked about a threat.
ProxyVerdict ScanHeld(const std::string& path, const std::string& url, bool block, bool streamed) {
  return ScanHeldFile(path, u"HTTP: " + win::WideFromUtf8(url), !block && !streamed);
}

// One progress notice to the control centre; its answer names the row and
// may carry a command.
ProxyCommand SendNotice(const ProxyProgress& progress) {
  DownloadNotice notice{};
  notice.size = sizeof notice;
  const std::u16string url = win::WideFromUtf8(progress.url);
  url.copy(notice.url, std::min<std::size_t>(url.size(), kNoticePathChars - 1));
  notice.downloaded = static_cast<std::int32_t>(std::min<std::int64_t>(progress.downloaded, INT32_MAX));
  notice.total = static_cast<std::int32_t>(std::min<std::int64_t>(progress.total, INT32_MAX));
  notice.start_tick = progress.start_tick;
  notice.id = progress.id;
  notice.flags = kNoticeNameFromPath;
  notice.process_id = progress.client->process_id;
  const std::u16string program =
      progress.client->program.empty() ? std::u16string() : win::LinuxToWindowsPath(progress.client->program);
  program.copy(notice.application, std::min<std::size_t>(program.size(), kNoticePathChars - 1));
  progress.client->user_agent.copy(notice.user_agent,
                                   std::min<std::size_t>(progress.client->user_agent.size(), kNoticeAgentChars - 1));
  notice.actions = kActionPassive | kActionAbort;
  DownloadReply reply{};
  DWORD length = sizeof reply;
  DWORD result = 0;
  if (HostToControlCentre(kNgrdModuleId, kDownloadNoticeCommand, 0, 0, &notice, sizeof notice, &reply, &length,
                          &result) != 0 ||
      length < sizeof reply)
    return {progress.id, kCommandNone};
  return {reply.id, reply.command};
}

bool ChecksPort(const NgrdSettings& settings, std::uint16_t port) {
  if (settings.http_autodetect) return true;
  for (std::uint16_t listed : settings.HTTP_ports)
    if (listed && listed == port) return true;
  return false;
}

// Whether `item` is one of the '|'-separated entries of `list`, ignoring case.
bool ListHolds(const WCHAR* list, std::size_t capacity, const std::u16string& item) {
  if (item.empty()) return false;
  std::u16string entry;
  for (std::size_t i = 0; i <= capacity; ++i) {
    const WCHAR c = i < capacity ? list[i] : 0;
    if (c && c != u'|') {
      entry.push_back(c);
      continue;
    }
    if (!entry.empty() && win::lstrcmpiW(entry.c_str(), item.c_str()) == 0) return true;
    entry.clear();
    if (!c) break;
  }
  return false;
}

// Adds "agent\program" to the module's `UserAgentList` when it is new.
void RememberAgent(const std::string& entry) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  RegistryKey key;
  const std::u16string path = std::u16string(ProfileStore::kModulesKey) + u"\\" + kModuleKeyName;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, path.c_str(), key.out(), win::KEY_READ | win::KEY_WRITE) !=
      win::ERROR_SUCCESS)
    return;
  constexpr int kListChars = 8192;
  std::vector<WCHAR> list(kListChars + 1, 0);
  ReadRegistryString(key.get(), u"UserAgentList", list.data(), kListChars);
  const std::u16string item = win::WideFromUtf8(entry);
  if (ListHolds(list.data(), kListChars, item)) return;
  std::u16string text = list.data();
  if (text.size() + item.size() + 1 > kListChars) return;  // full: kept as it is
  if (!text.empty()) text.push_back(u'|');
  text += item;
  WriteRegistryString(key.get(), u"UserAgentList", text.c_str());
}

ProxyMode Classify(const NgrdSettings& settings, const ProxyClient& client) {
  if (!ChecksPort(settings, client.port)) return ProxyMode::kUnchecked;
  const std::string name = client.program.substr(client.program.rfind('/') + 1);
  const std::u16string windows = client.program.empty() ? std::u16string() : win::LinuxToWindowsPath(client.program);
  constexpr std::size_t kExcludeChars = sizeof(settings.exclude_list) / sizeof(WCHAR);
  if (ListHolds(settings.exclude_list, kExcludeChars, win::WideFromUtf8(name)) ||
      ListHolds(settings.exclude_list, kExcludeChars, windows))
    return ProxyMode::kUnchecked;
  // The entry as the lists keep it: agent, backslash, program, 63 bytes at most.
  std::string entry = client.user_agent + "\\" + name;
  entry.resize(std::min<std::size_t>(entry.size(), 63));
  while (!entry.empty() && (static_cast<unsigned char>(entry.back()) & 0xC0) == 0x80) entry.pop_back();
  if (!entry.empty() && static_cast<unsigned char>(entry.back()) >= 0xC0) entry.pop_back();
  for (char& c : entry)
    if (c == '|') c = ' ';
  RememberAgent(entry);
  constexpr std::size_t kHostChars = sizeof(settings.passive_host_list) / sizeof(WCHAR);
  if (ListHolds(settings.passive_host_list, kHostChars, win::WideFromUtf8(client.host))) return ProxyMode::kPassive;
  constexpr std::size_t kActiveChars = sizeof(settings.active_ua_list) / sizeof(WCHAR);
  return ListHolds(settings.active_ua_list, kActiveChars, win::WideFromUtf8(entry)) ? ProxyMode::kHeld
                                                                                     : ProxyMode::kPassive;
}

// A listening port of the settings key, `fallback` when it is missing or
// out of range.
DWORD ReadListenPort(const WCHAR* name, DWORD fallback) {
  RegistryKey key;
  DWORD port = fallback;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_READ) == win::ERROR_SUCCESS)
    ReadRegistryDword(key.get(), name, &port);
  return port >= 1 && port <= 65535 ? port : fallback;
}

// The ports CONNECT may open tunnels to: the port list `TunnelPorts` of the
// settings key (REG_BINARY as the other port lists), 443 when it is missing.
std::vector<std::uint16_t> ReadTunnelPorts() {
  std::uint16_t list[kPortSlots] = {443};
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_READ) == win::ERROR_SUCCESS)
    ReadPortList(key.get(), u"TunnelPorts", list);
  std::vector<std::uint16_t> ports;
  for (std::uint16_t port : list) {
    if (!port) break;
    ports.push_back(port);
  }
  return ports;
}

class CNgrdModule : public CServiceModule {
 public:
  CNgrdModule() : CServiceModule(kNgrdModuleId, u"ngrd", nullptr, &NgrdSetupAction) {}

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    const DWORD status = CServiceModule::Init(callback, reply);
    reply->status_block_size = sizeof(NgrdStateBlock);
    return status;
  }

  void Start() override {
    ReadSettings();
    RunTraffic(false);
    Publish();
  }

  void Uninit(DWORD) override {
    std::lock_guard<std::mutex> hold(proxy_lock_);
    proxy_.reset();
    relay_.reset();
  }

  void Enable(DWORD enable, DWORD, DWORD, DWORD) override {
    {
      RegistryKey key;
      if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_READ | win::KEY_WRITE) ==
          win::ERROR_SUCCESS)
        WriteRegistryDword(key.get(), u"Enabled", enable ? 1 : 0);
    }
    enabled_ = enable != 0;
    RunTraffic(false);
    Publish();
  }

  DWORD GetState() override {
    if (!enabled_) return kStateOff;
    return no_port_ ? kStateNoPort : kStateOn;
  }

  void SettingsChanged() override {
    ReadSettings();
    ++generation_;
    RunTraffic(false);
    Publish();
  }

  DWORD ModuleIoctl(DWORD, DWORD, DWORD code, const void*, DWORD, void*, DWORD*, DWORD* result) override {
    if (code != kRequestRepair) return kStatusNotHandled;
    // The settings in again and the proxy bound afresh: 1 when it listens.
    ReadSettings();
    const bool listening = RunTraffic(true);
    Publish();
    if (result) *result = listening ? 1 : 0;
    return kStatusOk;
  }

 private:
  void ReadSettings() {
    auto settings = std::make_unique<NgrdSettings>();
    LoadNgrdSettings(settings.get(), true, kAllGroups);
    enabled_ = settings->Enabled != 0;
    std::lock_guard<std::mutex> hold(proxy_lock_);
    settings_ = std::move(settings);
  }

  // Both relays for the settings; true when the HTTP proxy listens.
  bool RunTraffic(bool rebind) {
    RunPop3(rebind);
    return RunProxy(rebind);
  }

  // Starts, keeps or stops the POP3 relay for the settings, as the proxy.
  // A port that cannot be bound leaves mail unchecked but the module on.
  void RunPop3(bool rebind) {
    std::lock_guard<std::mutex> hold(proxy_lock_);
    const bool wanted = enabled_ && settings_ && settings_->Hook && settings_->pop3_enable;
    const DWORD port = ReadListenPort(u"Pop3RelayPort", kDefaultPop3RelayPort);
    if (!wanted) {
      relay_.reset();
      return;
    }
    if (relay_ && relay_port_ == port && !rebind && relay_generation_ == generation_.load()) return;
    relay_.reset();
    const std::string folder = win::InstallRoot() + "/ngrd-held";
    ::mkdir(folder.c_str(), 0700);
    Pop3Limits limits;
    limits.temp_folder = folder;
    limits.server_ports.clear();
    for (std::uint16_t listed : settings_->POP3_ports) {
      if (!listed) break;
      limits.server_ports.push_back(listed);
    }
    Pop3Treatment treatment;
    treatment.write = settings_->pop3_write != 0;
    treatment.write_type = settings_->pop3_write_type;
    treatment.early_status = settings_->pop3_wouldblock_fix != 0;
    treatment.modify_subject = settings_->pop3_modify_subject != 0;
    WCHAR subject[kSubjectChars];
    CopyString(subject, settings_->pop3_subject_string, kSubjectChars);
    treatment.subject = win::Utf8FromWide(subject);
    Pop3Hooks hooks;
    hooks.scan = [](const std::string& path, const std::string& mailbox) {
      return ScanHeldFile(path, u"POP3: " + win::WideFromUtf8(mailbox), false);
    };
    relay_ = std::make_unique<Pop3Relay>(std::move(hooks), std::move(treatment), std::move(limits));
    relay_port_ = port;
    relay_generation_ = generation_.load();
    if (!relay_->Start(static_cast<std::uint16_t>(port))) relay_.reset();
  }

  // Starts, keeps or stops the proxy for the settings; with `rebind` a
  // running proxy is bound again. True when it listens.
  bool RunProxy(bool rebind) {
    std::lock_guard<std::mutex> hold(proxy_lock_);
    // `Hook` (the set-up's registration in the system) switches both relays.
    const bool wanted = enabled_ && settings_ && settings_->Hook && settings_->http_enable;
    const DWORD port = ReadListenPort(u"ProxyPort", kDefaultProxyPort);
    const bool same = proxy_ && proxy_->listening() && proxy_port_ == port && !rebind &&
                      proxy_generation_ == generation_.load();
    if (!wanted) {
      proxy_.reset();
      no_port_ = false;
      return false;
    }
    if (same) return true;
    proxy_.reset();
    const std::string folder = win::InstallRoot() + "/ngrd-held";
    ::mkdir(folder.c_str(), 0700);
    ProxyLimits limits;
    limits.temp_folder = folder;
    limits.first_notice_ms = settings_->ui_progress_display_delay;
    limits.tunnel_ports = ReadTunnelPorts();
    if (settings_->http_auto_passive)
      limits.passive_bytes = std::uint64_t{settings_->http_auto_passive_size} * 1024;
    if (settings_->http_auto_passive_timeout_enabled)
      limits.passive_after_ms = settings_->http_auto_passive_timeout_value * 1000u;
    ProxyHooks hooks;
    hooks.scan = [block = settings_->http_auto_block != 0](const std::string& path, const std::string& url,
                                                            bool streamed) {
      return ScanHeld(path, url, block, streamed);
    };
    hooks.progress = &SendNotice;
    hooks.classify = [settings = std::shared_ptr<const NgrdSettings>(std::make_shared<NgrdSettings>(*settings_))](
                         const ProxyClient& client) { return Classify(*settings, client); };
    proxy_ = std::make_unique<HttpProxy>(std::move(hooks), limits);
    proxy_port_ = port;
    proxy_generation_ = generation_.load();
    no_port_ = !proxy_->Start(static_cast<std::uint16_t>(port));
    if (no_port_) proxy_.reset();
    return !no_port_;
  }

  // The block, then host code 1 so that the host reads the state again.
  void Publish() {
    std::lock_guard<std::mutex> hold(publish_lock_);
    const NgrdStateBlock block{sizeof(NgrdStateBlock), GetState(), generation_.load()};
    CallHost(HOST_PUBLISH_STATUS, 0, 0, &block, sizeof(block), nullptr, nullptr, nullptr);
    const DWORD changed = 1;
    CallHost(HOST_STATE_CHANGED, 0, 0, &changed, sizeof(changed), nullptr, nullptr, nullptr);
  }

  std::atomic<bool> enabled_{true};
  std::atomic<std::uint32_t> generation_{0};
  std::mutex publish_lock_;

  std::mutex proxy_lock_;
  std::unique_ptr<NgrdSettings> settings_;
  std::unique_ptr<HttpProxy> proxy_;
  DWORD proxy_port_ = 0;
  std::unique_ptr<Pop3Relay> relay_;
  DWORD relay_port_ = 0;
  std::uint32_t relay_generation_ = 0;
  std::uint32_t proxy_generation_ = 0;
  std::atomic<bool> no_port_{false};
};

CNgrdModule g_ngrd_module;

}  // namespace
}  // namespace orvex::ngrd
