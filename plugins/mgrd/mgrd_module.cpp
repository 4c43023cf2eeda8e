// svc_mgrd, the e-mail client monitor ('MGRD'): registers the client
// extension with the mail client, keeps the monitor's settings and serves
// the extension over the channel 'MGR1' (plugins/mgrd/mgrd_channel.h).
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
#include "plugins/mgrd/mgrd_channel.h"
#include "plugins/mgrd/mgrd_extension.h"
#include "plugins/mgrd/mgrd_settings.h"
#include "plugins/mgrd/mgrd_setup.h"
#include "scanner/engine/native_api.h"

namespace orvex::mgrd {
namespace {

constexpr DWORD kMgrdModuleId = ModuleId("MGRD");
constexpr DWORD kInitChannelFailed = 3;
constexpr DWORD kToggleExtension = 0x30001;
constexpr int kStatusTextChars = 1024;
constexpr int kStatusTemplateId = 5;
constexpr int kNotRunningId = 16;

// The answer of the queries of this monitor's scan settings.
constexpr DWORD kSettingQueries[] = {0x20000, 0x30000, 0x220000, 0x230000, 0x320000, 0x330000, 0x420000, 0x430000};
constexpr std::uint32_t kSettingAnswer = 0x1001F;

// *out_length is the room on the way in and 4 on the way out; with less room than 4 nothing is
// written and the length stays.
bool WriteWord(void* out, DWORD* out_length, std::uint32_t value) {
  if (!out || !out_length || *out_length < 4) return false;
  std::memcpy(out, &value, 4);
  *out_length = 4;
  return true;
}

// Two locks divide the state: status_lock_ guards the registration last read, settings_lock the
// settings shared with the channel's callback. No method here holds both at once, and the methods
// call the host with neither held; keep to that when adding steps.
class CMgrdModule : public CServiceModule {
 public:
  CMgrdModule() : CServiceModule(kMgrdModuleId, u"mgrd", nullptr, &MgrdSetupAction) {
    status_.size = sizeof status_;
    // Stays 0 until the first Publish reads the registry; GetState answers 4 until then.
    status_.registered = 0;
  }

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    CServiceModule::Init(callback, reply);
    reply->size = 8;
    // Must agree with the size of the block that Publish sends.
    reply->status_block_size = sizeof(MgrdStatusBlock);
    // The function holds this object's address, so Uninit takes it away again.
    MgrdChannel().status_text = [this] { UpdateStatusText(); };
    if (!channel_) {
      channel_ = TransportCreate(kMgrdChannelOwnId, kMgrdChannelPeerId, kMgrdSharedAreaSize, 0, &MgrdChannelCallback,
                                 kMgrdAckTimeoutMs, TRANSPORT_RECEIVER);
      if (!channel_) return kInitChannelFailed;
    }
    std::lock_guard<std::mutex> hold(MgrdChannel().settings_lock);
    LoadMgrdSettings(&MgrdChannel().settings);
    return 0;
  }

  void Uninit(DWORD) override {
    MgrdChannel().status_text = nullptr;
    if (channel_) channel_ = TransportClose(channel_);
  }

  void Start() override {
    UpdateStatusText();
    Publish();
  }

  void Refresh(DWORD) override {
    UpdateStatusText();
    MgrdChannelState& state = MgrdChannel();
    std::lock_guard<std::mutex> hold(state.settings_lock);
    // A counter, not a flag: 4 becomes 5, so each refresh saves a value that differs from the one
    // before.
    state.settings.reload += 1;
    state.settings.rescan_status = 0;
    SaveMgrdSettings(&state.settings);
  }

  void Enable(DWORD on, DWORD, DWORD, DWORD) override {
    MgrdChannelState& state = MgrdChannel();
    std::lock_guard<std::mutex> hold(state.settings_lock);
    state.settings.enabled = on ? 1 : 0;
    SaveMgrdSettings(&state.settings);
  }

  bool QueryOption(DWORD query, void* out, DWORD* out_length, DWORD* result) override {
    if (AnswerMonitorQuery(query, out, out_length, result)) return true;
    for (DWORD known : kSettingQueries)
      if (query == known) {
        // The buffer gets the number 4, while the answer itself goes out through result when the
        // caller gave one. With no room for the number the query counts as unanswered.
        if (!WriteWord(out, out_length, 4)) return false;
        if (result) *result = kSettingAnswer;
        return true;
      }
    return false;
  }

  DWORD GetState() override {
    const bool registered = Registered();
    std::lock_guard<std::mutex> hold(MgrdChannel().settings_lock);
    // A missing registration outranks the setting: 4 even with enabled at 1; otherwise 1 for
    // enabled and 2 for disabled. The registration is the one Publish last read, not a fresh look
    // at the registry.
    if (!registered) return 4;
    return MgrdChannel().settings.enabled ? 1 : 2;
  }

  DWORD ModuleIoctl(DWORD process_id, DWORD thread_id, DWORD code, const void*, DWORD, void*, DWORD*,
                    DWORD*) override {
    if (code != kToggleExtension) return kStatusNotHandled;
    {
      // The cache the mail client keeps is the client's own user's.
      ClientImpersonation as_client(process_id, thread_id);
      // The direction comes from the registry itself, not from status_, which may be older. The
      // enabled setting follows only when the change succeeded, so a failed toggle leaves it
      // alone.
      if (IsClientExtensionRegistered()) {
        if (UnregisterClientExtension(nullptr)) SetEnabled(0);
      } else {
        WCHAR folder[kSetupPathCapacity] = {};
        ReadInstallDir(folder, kSetupPathCapacity);
        AppendString(folder, kExtensionFile, kSetupPathCapacity);
        if (RegisterClientExtension(folder, nullptr)) SetEnabled(1);
      }
    }
    // Runs after the impersonation has ended. It loads the settings again and publishes the
    // registration as it now is, which also shows a toggle that failed.
    SettingsChanged();
    return kStatusOk;
  }

  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    MgrdSettings record;
    return TableSettingsToXml(doc, root, key, kMgrdSettingsTable, &record);
  }

  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    // The record is local, so the live settings stay as they are; SettingsChanged is what loads
    // them from the profile.
    MgrdSettings record;
    return TableSettingsFromXml(doc, root, key, kMgrdSettingsTable, &record);
  }

  void SettingsChanged() override {
    {
      std::lock_guard<std::mutex> hold(MgrdChannel().settings_lock);
      LoadMgrdSettings(&MgrdChannel().settings);
    }
    Publish();
  }

  void UpdateStatusText() override {
    WCHAR text[kStatusTextChars] = {};
    if (Registered()) {
      const HostCounters counts = HostCountsOf();
      // The tags stand in the same order as the counts after them, TOTAL for scanned; change both
      // together.
      FormatCountsStatusText(text, kStatusTextChars, kStatusTemplateId, u"<TOTAL><INFECTED><CLEANED>", counts.scanned,
                             counts.infected, counts.cleaned, nullptr);
    } else {
      LoadModuleString(kNotRunningId, text, kStatusTextChars);
    }
    HostStatusText(text);
  }

 private:
  void SetEnabled(std::uint32_t on) {
    std::lock_guard<std::mutex> hold(MgrdChannel().settings_lock);
    MgrdChannel().settings.enabled = on;
    SaveMgrdSettings(&MgrdChannel().settings);
  }

  bool Registered() {
    std::lock_guard<std::mutex> hold(status_lock_);
    return status_.registered != 0;
  }

  // The registration read again, published, and the status text.
  void Publish() {
    MgrdStatusBlock status;
    {
      std::lock_guard<std::mutex> hold(status_lock_);
      status_.registered = IsClientExtensionRegistered() ? 1 : 0;
      // The copy lets the host be called after the lock is released.
      status = status_;
    }
    CallHost(HOST_PUBLISH_STATUS, 0, 0, &status, sizeof status, nullptr, nullptr, nullptr);
    // Sent after the status block, when status_ is already new, so a GetState made in answer sees
    // the new registration.
    const std::uint32_t one = 1;
    CallHost(HOST_STATE_CHANGED, 0, 0, &one, sizeof one, nullptr, nullptr, nullptr);
    UpdateStatusText();
  }

  std::mutex status_lock_;
  MgrdStatusBlock status_;
  TransportEndpoint* channel_ = nullptr;
};

CMgrdModule g_mgrd_module;

}  // namespace
}  // namespace orvex::mgrd
