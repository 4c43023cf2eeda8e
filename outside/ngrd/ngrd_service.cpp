// svc_ngrd.so: a stand-in for the internet monitor's kernel-side module,
// on the plug-in framework. It installs and removes the module's
// registration and settings, keeps `Enabled`, publishes its state block
// {12, state, settings generation} and answers the requests of its UI
// plug-in. It checks no traffic.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/framework/setup_doc.h"
#include "plugins/ngrd_ui/ngrd_host.h"
#include "plugins/ngrd_ui/ngrd_settings.h"

namespace orvex::ngrd {
namespace {

constexpr DWORD kNgrdModuleId = ModuleId("NGRD");
constexpr WCHAR kModuleKeyName[] = u"Ngrd";
constexpr DWORD kStateOn = 1;
constexpr DWORD kStateOff = 2;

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
    Publish();
  }

  void Enable(DWORD enable, DWORD, DWORD, DWORD) override {
    {
      RegistryKey key;
      if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kNgrdSettingsKey, key.out(), win::KEY_READ | win::KEY_WRITE) ==
          win::ERROR_SUCCESS)
        WriteRegistryDword(key.get(), u"Enabled", enable ? 1 : 0);
    }
    enabled_ = enable != 0;
    Publish();
  }

  DWORD GetState() override { return enabled_ ? kStateOn : kStateOff; }

  void SettingsChanged() override {
    ReadSettings();
    ++generation_;
    Publish();
  }

  DWORD ModuleIoctl(DWORD, DWORD, DWORD code, const void*, DWORD, void*, DWORD*, DWORD* result) override {
    if (code != kRequestRepair) return kStatusNotHandled;
    // The stand-in has no network set-up to change: it takes the settings
    // in again and restarts nothing.
    ReadSettings();
    if (result) *result = 1;
    return kStatusOk;
  }

 private:
  void ReadSettings() {
    auto settings = std::make_unique<NgrdSettings>();
    LoadNgrdSettings(settings.get(), true, kAllGroups);
    enabled_ = settings->Enabled != 0;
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
};

CNgrdModule g_ngrd_module;

}  // namespace
}  // namespace orvex::ngrd
