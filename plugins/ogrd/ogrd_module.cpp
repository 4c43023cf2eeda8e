// svc_ogrd, the office-document monitor ('OGRD'): registers its COM server
// as an Office anti-virus component and has the kernel service scan each
// document the server is asked about (plugins/ogrd/ogrd_channel.h).
#include <cstring>
#include <mutex>
#include <string>

#include "common/registry_access.h"
#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/settings_table.h"
#include "common/strings.h"
#include "common/transport.h"
#include "platform/ntapi.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/ogrd/ogrd_channel.h"
#include "plugins/ogrd/ogrd_registration.h"
#include "plugins/ogrd/ogrd_settings.h"
#include "plugins/ogrd/ogrd_setup.h"
#include "scanner/engine/native_api.h"

namespace orvex::ogrd {
namespace {

// Start, Publish and the settings calls below all meet in one mutex-guarded record: the registry
// is asked first, the answer is stored under the lock, and the host is told from a copy.
constexpr DWORD kOgrdModuleId = ModuleId("OGRD");
constexpr DWORD kInitChannelFailed = 3;
constexpr DWORD kToggleServer = 0x30001;
constexpr int kStatusTextChars = 1024;
constexpr int kStatusTemplateId = 5;
constexpr int kNotLoadedId = 49;
constexpr unsigned kFirstWordVersion = 9;
constexpr unsigned kFirstBrowserVersion = 5;

const ModuleInfoEntry kOgrdInfo[] = {
    {0, 1u, 2u}, {1, 3u, 3u}, {3, 7u, 7u}, {2, 6u, 6u}, {kModuleInfoEnd, {}, {}},
};

class COgrdModule : public CServiceModule {
 public:
  COgrdModule() : CServiceModule(kOgrdModuleId, u"ogrd", kOgrdInfo, &OgrdSetupAction) {
    OgrdSettingsDefaults(&settings_);
    status_.size = sizeof status_;
    status_.registered = 0;
  }

  // The status hook is set before the channel is created, so it is in place when the first message
  // can arrive. A second call keeps the channel it finds. When no channel can be made, the call
  // returns before the settings are loaded, and they keep the defaults from the constructor.
  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    CServiceModule::Init(callback, reply);
    reply->size = 8;
    reply->status_block_size = sizeof(OgrdStatusBlock);
    OgrdChannel().status_text = [this] { UpdateStatusText(); };
    if (!channel_) {
      channel_ = TransportCreate(kOgrdChannelOwnId, kOgrdChannelPeerId, kOgrdSharedAreaSize, 0, &OgrdChannelCallback,
                                 kOgrdAckTimeoutMs, TRANSPORT_RECEIVER);
      if (!channel_) return kInitChannelFailed;
    }
    std::lock_guard<std::mutex> hold(lock_);
    LoadOgrdSettings(&settings_);
    return 0;
  }

  // The hook holds `this`, so it is cleared before the channel is closed. channel_ takes what
  // TransportClose returns, and Init creates a new channel only when that is null.
  void Uninit(DWORD) override {
    OgrdChannel().status_text = nullptr;
    if (channel_) channel_ = TransportClose(channel_);
  }

  void Start() override {
    // One program that is new enough will do: Word 8 with browser 5 is supported, Word 8 with
    // browser 4 is not. A version that cannot be read counts as 0 and so as too old.
    const bool unsupported = ReadWordVersion() < kFirstWordVersion && ReadIeVersion() < kFirstBrowserVersion;
    {
      std::lock_guard<std::mutex> hold(lock_);
      unsupported_ = unsupported;
    }
    // Both calls take lock_ themselves, and std::mutex cannot be locked twice by one thread, so
    // the block above has to end first.
    UpdateStatusText();
    Publish();
  }

  void Enable(DWORD on, DWORD, DWORD, DWORD) override {
    std::lock_guard<std::mutex> hold(lock_);
    settings_.enabled = on ? 1 : 0;
    SaveOgrdSettings(&settings_);
  }

  bool QueryOption(DWORD query, void* out, DWORD* out_length, DWORD* result) override {
    return AnswerMonitorQuery(query, out, out_length, result);
  }

  // The order of the tests sets the precedence: an unsupported system answers 3 even when the
  // server is registered, and a missing registration answers 4 whatever the enabled setting is.
  // The registered flag is the one stored by the last Publish, not a fresh look at the registry.
  DWORD GetState() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (unsupported_) return 3;
    if (!status_.registered) return 4;
    return settings_.enabled ? 1 : 2;
  }

  DWORD ModuleIoctl(DWORD process_id, DWORD thread_id, DWORD code, const void*, DWORD, void*, DWORD*,
                    DWORD*) override {
    if (code != kToggleServer) return kStatusNotHandled;
    bool changed = true;
    {
      // Machine-wide keys: written with the rights of the client who asked.
      ClientImpersonation as_client(process_id, thread_id);
      // The direction of the toggle comes from the registry at this moment, not from status_, so
      // it is right even if the registration changed since the last Publish.
      if (IsOfficeScannerRegistered()) {
        UnregisterOfficeScanner();
        SetEnabled(0);
      } else {
        WCHAR folder[kSetupPathCapacity] = {};
        ReadInstallDir(folder, kSetupPathCapacity);
        changed = RegisterOfficeScanner(folder);
        if (changed) SetEnabled(1);
      }
    }
    // Runs after the block that holds the impersonation has ended. It reloads what SetEnabled
    // saved and publishes the new registration.
    SettingsChanged();
    return kStatusOk;
  }

  // Works on a scratch record and the key it is given, so settings_ is not touched and no lock is
  // needed. SetSettings does the same, and its changes reach settings_ only through a reload such
  // as SettingsChanged.
  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    OgrdSettings record;
    return TableSettingsToXml(doc, root, key, kOgrdSettingsTable, &record);
  }

  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    OgrdSettings record;
    return TableSettingsFromXml(doc, root, key, kOgrdSettingsTable, &record);
  }

  void SettingsChanged() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      LoadOgrdSettings(&settings_);
    }
    Publish();
  }

  void UpdateStatusText() override {
    WCHAR text[kStatusTextChars] = {};
    bool registered;
    {
      // Only the flag is read under the lock; counters, text and host call follow without it, so a
      // slow host cannot hold up the other methods.
      std::lock_guard<std::mutex> hold(lock_);
      registered = status_.registered != 0;
    }
    if (registered) {
      const HostCounters counts = HostCountsOf();
      const std::u16string document = OgrdChannel().LastDocument();
      // The values after the tag list must stay in the order of the tags: total, infected,
      // cleaned, document.
      FormatCountsStatusText(text, kStatusTextChars, kStatusTemplateId, u"<TOTAL><INFECTED><CLEANED><DOCUMENT>",
                             counts.scanned, counts.infected, counts.cleaned, document.c_str());
    } else {
      LoadModuleString(kNotLoadedId, text, kStatusTextChars);
    }
    HostStatusText(text);
  }

 private:
  // Takes lock_ itself, so it must not be called while the lock is held.
  void SetEnabled(std::uint32_t on) {
    std::lock_guard<std::mutex> hold(lock_);
    settings_.enabled = on;
    SaveOgrdSettings(&settings_);
  }

  // Must be called without lock_. The registry is read before locking, and the host gets a local
  // copy, so the block it reads cannot change during the call.
  void Publish() {
    const bool registered = IsOfficeScannerRegistered();
    OgrdStatusBlock status;
    {
      std::lock_guard<std::mutex> hold(lock_);
      status_.registered = registered ? 1 : 0;
      status = status_;
    }
    CallHost(HOST_PUBLISH_STATUS, 0, 0, &status, sizeof status, nullptr, nullptr, nullptr);
    const std::uint32_t one = 1;
    CallHost(HOST_STATE_CHANGED, 0, 0, &one, sizeof one, nullptr, nullptr, nullptr);
    UpdateStatusText();
  }

  // Guards the settings, the status block and the unsupported flag.
  std::mutex lock_;
  OgrdSettings settings_;
  OgrdStatusBlock status_;
  bool unsupported_ = false;
  TransportEndpoint* channel_ = nullptr;
};

COgrdModule g_ogrd_module;

}  // namespace
}  // namespace orvex::ogrd
