// svc_sgrd, the mail-server store monitor ('SGRD'): registers the scan
// library with the mail server, follows the server's version, and serves
// the library over the channel 'SGR1' (plugins/sgrd/sgrd_channel.h).
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/settings_table.h"
#include "common/transport.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/pumped_timer.h"
#include "plugins/framework/service_module.h"
#include "plugins/sgrd/sgrd_channel.h"
#include "plugins/sgrd/sgrd_exchange.h"
#include "plugins/sgrd/sgrd_settings.h"
#include "plugins/sgrd/sgrd_setup.h"

namespace orvex::sgrd {
namespace {

constexpr DWORD kSgrdModuleId = ModuleId("SGRD");
constexpr DWORD kRenewalPeriodMs = 600000;
constexpr int kStatusTextChars = 1024;
constexpr int kVersionTextChars = 129;
constexpr int kLoggedVersionChars = 50;
constexpr DWORD kInitChannelFailed = 3;

constexpr int kStatusTemplateId = 5;
constexpr int kNoExchangeId = 137;
constexpr int kUnsupportedExchangeId = 138;
constexpr DWORD kEventExchangeVersion = 2;

// Opens or creates the VirusScan key once and writes the given values in list order. When the key
// does not open, nothing is written and the caller is not told. Refresh and Enable put "ReloadNow"
// last, after the value it goes with.
void WriteVirusScanValues(std::initializer_list<std::pair<const WCHAR*, DWORD>> values) {
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kVirusScanKey, key.out(), win::KEY_ALL_ACCESS) != win::ERROR_SUCCESS)
    return;
  for (const auto& [name, value] : values) WriteRegistryDword(key.get(), name, value);
}

class CSgrdModule : public CServiceModule {
 public:
  // The status block is zeroed as a whole because Renew publishes all its bytes, the reserved ones
  // included.
  CSgrdModule() : CServiceModule(kSgrdModuleId, u"sgrd", nullptr, &SgrdSetupAction) {
    SgrdSettingsDefaults(&settings_);
    std::memset(&status_, 0, sizeof status_);
    status_.size = sizeof status_;
  }

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    CServiceModule::Init(callback, reply);
    reply->size = 8;
    reply->status_block_size = sizeof(SgrdStatusBlock);
    InitResultTexts();
    // This callback captures the module, so Uninit clears it again.
    SgrdChannel().status_text = [this] { UpdateStatusText(); };
    // A repeated Init keeps a channel that is already open. On failure the method returns before
    // the stored settings are loaded, leaving the defaults from the constructor.
    if (!channel_) {
      channel_ = TransportCreate(kSgrdChannelOwnId, kSgrdChannelPeerId, kSgrdSharedAreaSize, 0, &SgrdChannelCallback,
                                 kSgrdAckTimeoutMs, TRANSPORT_RECEIVER);
      if (!channel_) return kInitChannelFailed;
    }
    std::lock_guard<std::mutex> hold(lock_);
    LoadSgrdSettings(&settings_);
    return 0;
  }

  // The timer is stopped first because its renewals build the status text, while the steps after
  // it take away the channel and the result texts.
  void Uninit(DWORD) override {
    timer_.Stop();
    SgrdChannel().status_text = nullptr;
    // Init opens a new channel only when the pointer stored here is null.
    if (channel_) channel_ = TransportClose(channel_);
    FreeResultTexts();
  }

  void Start() override {
    UpdateStatusText();
    ExchangeVersion version;
    // Detection fills locals without the lock; the members take the result afterwards in one
    // locked step, so a reader cannot see half of a version.
    const bool found = DetectExchangeVersion(&version.major, &version.minor, &version.service_pack);
    bool log_version;
    {
      std::lock_guard<std::mutex> hold(lock_);
      log_version = settings_.log_level && settings_.log_exchange_version;
      found_ = found;
      // With no version found, supported_ and the status block's version fields keep their earlier
      // values, which are false and zero on a first start.
      if (found) {
        status_.exchange_major = version.major;
        status_.exchange_minor = version.minor;
        status_.service_pack = version.service_pack;
        supported_ = IsExchangeSupported(version);
        std::u16string text = ExchangeVersionText(version);
        // Keeps at most 128 characters, which leaves room for a terminator within 129.
        if (text.size() >= kVersionTextChars) text.resize(kVersionTextChars - 1);
        version_text_ = text;
      }
    }
    // Logging needs both "Log Level" and "Log Exchange Version" to be nonzero. The table's
    // defaults are 1 and 0, so the version is not logged unless the second is switched on.
    if (found && log_version) {
      const std::u16string logged = ExchangeVersionText(version).substr(0, kLoggedVersionChars);
      std::u16string line;
      DWORD kind = 1;
      if (SgrdChannel().logger.FormatEvent(kEventExchangeVersion, logged.c_str(), &line, &kind))
        HostShowMessage(line.c_str(), 0, kind, 1, SgrdChannel().logger.own_process_id());
    }
    Renew();
    // The kernel service's start thread ends; the timer gets a thread that
    // lives and pumps.
    timer_.Start(kRenewalPeriodMs, [this] { SettingsChanged(); });
  }

  // Announces a new database to the scan library. The number is stored times 100, so version 1234
  // is written as 123400. The rescan status then goes to 0 and is saved at once, since the next
  // SettingsChanged reloads the whole record from the profile.
  void Refresh(DWORD database_version) override {
    UpdateStatusText();
    WriteVirusScanValues({{u"Version", database_version * 100}, {u"ReloadNow", 1}});
    std::lock_guard<std::mutex> hold(lock_);
    settings_.rescan_status = 0;
    SaveSgrdSettings(&settings_);
  }

  void Enable(DWORD on, DWORD, DWORD, DWORD) override {
    DWORD enabled;
    {
      std::lock_guard<std::mutex> hold(lock_);
      settings_.enabled = on ? 1 : 0;
      enabled = settings_.enabled;
      SaveSgrdSettings(&settings_);
    }
    // Written from the copy taken under the lock, so the registry work does not hold up other
    // callers.
    WriteVirusScanValues({{u"Enabled", enabled}, {u"ReloadNow", 1}});
  }

  bool QueryOption(DWORD query, void* out, DWORD* out_length, DWORD* result) override {
    return AnswerMonitorQuery(query, out, out_length, result);
  }

  // An unsupported or undetected version gives 4 whatever the enabled setting says; otherwise 1
  // means enabled and 2 disabled.
  DWORD GetState() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!supported_) return 4;
    return settings_.enabled ? 1 : 2;
  }

  void Refresh2(DWORD flags) override {
    if (flags & 0x2) SettingsChanged();
  }

  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    SgrdSettings record;
    return TableSettingsToXml(doc, root, key, kSgrdSettingsTable, &record);
  }

  // Works on a local record; the live settings_ change only when the profile is next loaded, as
  // SettingsChanged does.
  bool SetSettings(XmlDoc* doc, XmlNode* root, const WCHAR*, HKEY key) override {
    SgrdSettings record;
    return TableSettingsFromXml(doc, root, key, kSgrdSettingsTable, &record);
  }

  // The lock must be released before Renew, which takes the same mutex; std::mutex may not be
  // locked twice by one thread.
  void SettingsChanged() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      LoadSgrdSettings(&settings_);
    }
    Renew();
  }

  // Copies what it needs under the lock and formats afterwards, so it must be called without lock_
  // held. The three texts stand for a supported version with counts, an unsupported one, and none
  // found.
  void UpdateStatusText() override {
    WCHAR text[kStatusTextChars] = {};
    bool supported, found;
    std::u16string version;
    {
      std::lock_guard<std::mutex> hold(lock_);
      supported = supported_;
      found = found_;
      version = version_text_;
    }
    if (supported) {
      const SgrdCounters& counters = SgrdChannel().counters;
      FormatCountsStatusText(text, kStatusTextChars, kStatusTemplateId, u"<TOTAL><INFECTED><CLEANED><EXCHANGE>",
                             counters.scanned, counters.infected, counters.cleaned, version.c_str());
    } else if (found) {
      FormatResourceTemplate(text, kStatusTextChars, kUnsupportedExchangeId, u"<EXCHANGE>", version.c_str());
    } else {
      LoadModuleString(kNoExchangeId, text, kStatusTextChars);
    }
    HostStatusText(text);
  }

 private:
  // The registration, published status and status text, at start and at
  // every renewal.
  void Renew() {
    const EngineInfo info = HostEngineInfo();
    SgrdStatusBlock status;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Runs under the lock because it may change the rescan status in settings_ and saves the
      // record.
      RegisterScanLibrary(&settings_, info.version);
      status = status_;
    }
    // The host gets a copy and is called without the lock, so a call back into a method that locks
    // does not deadlock.
    CallHost(HOST_PUBLISH_STATUS, 0, 0, &status, sizeof status, nullptr, nullptr, nullptr);
    const std::uint32_t one = 1;
    CallHost(HOST_STATE_CHANGED, 0, 0, &one, sizeof one, nullptr, nullptr, nullptr);
    UpdateStatusText();
  }

  // Guards the settings, the status block and the version found.
  std::mutex lock_;
  SgrdSettings settings_;
  bool supported_ = false;
  bool found_ = false;
  std::u16string version_text_;
  SgrdStatusBlock status_;
  TransportEndpoint* channel_ = nullptr;
  CPumpedTimer timer_;
};

CSgrdModule g_sgrd_module;

}  // namespace
}  // namespace orvex::sgrd
