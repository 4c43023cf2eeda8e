// Ogrd.so, the office-document monitor's COM server: the office
// application creates it before it opens a document, and its Scan has the
// monitor (svc_ogrd, over the channel 'OGR2' to 'OGR1') scan the document
// in the kernel service; a document that holds macros is asked about with
// message 2, any other with message 1. While the monitor is disabled every
// document passes unasked.
#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/transport.h"
#include "outside/office/office_antivirus.h"
#include "platform/com_categories.h"
#include "platform/paths.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/ogrd/ogrd_com.h"

#define OGRD_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvex::office {
namespace {

using win::HRESULT;
using win::ULONG;

constexpr DWORD kScanTimeoutMs = 180000;
constexpr std::size_t kMacroLookBytes = 64u << 20;  // enough for any document's directory

bool Enabled() {
  RegistryKey key(ProfileOpenExisting(u"OGRD", nullptr, u"Settings"));
  DWORD enabled = 1;
  if (key) ReadRegistryDword(key.get(), u"Enabled", &enabled);
  return enabled != 0;
}

// An OOXML package with a "vbaProject.bin" part, or an OLE compound file
// with a macro storage.
bool HoldsMacros(const std::string& linux_path) {
  std::ifstream in(linux_path, std::ios::binary);
  if (!in) return false;
  std::string bytes(kMacroLookBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.compare(0, 4, "PK\x03\x04") == 0) return bytes.find("vbaProject.bin") != std::string::npos;
  if (bytes.compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") == 0) {
    for (const char16_t* name : {u"Macros", u"_VBA_PROJECT"}) {
      const std::string wide(reinterpret_cast<const char*>(name), std::char_traits<char16_t>::length(name) * 2);
      if (bytes.find(wide) != std::string::npos) return true;
    }
  }
  return false;
}

std::string Wide(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
}

// The monitor's answer for the document: its scan result, or 0 when the
// monitor cannot be reached.
DWORD AskMonitor(const std::u16string& path, const std::u16string& application, bool macros) {
  TransportEndpoint* channel = TransportCreate(ogrd::kOgrdChannelPeerId, ogrd::kOgrdChannelOwnId, 0, 0, nullptr,
                                               kScanTimeoutMs, TRANSPORT_SENDER);
  if (!channel) return 0;
  ogrd::OgrdScanMessage head{};
  head.path_offset = sizeof head;
  head.second_offset = static_cast<std::uint32_t>(sizeof head + (path.size() + 1) * 2);
  std::string data(reinterpret_cast<const char*>(&head), sizeof head);
  data += Wide(path) + Wide(application);
  ogrd::OgrdScanReply reply{};
  const DWORD status = TransportSend(channel, macros ? ogrd::OGRD_MSG_SCAN_MACROS : ogrd::OGRD_MSG_SCAN, data.data(),
                                     static_cast<DWORD>(data.size()), &reply, sizeof reply, 0);
  TransportClose(channel);
  return status == 0 && reply.size == sizeof reply ? reply.result : 0;
}

class Scanner final : public IOfficeAntiVirus {
 public:
  HRESULT QueryInterface(const win::GUID& iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!win::IsEqualGUID(iid, win::IID_IUnknown) && !win::IsEqualGUID(iid, IID_IOfficeAntiVirus))
      return win::E_NOINTERFACE;
    AddRef();
    *out = static_cast<IOfficeAntiVirus*>(this);
    return win::S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Scan(MSOAVINFO* info) override {
    if (!info || info->cbsize < sizeof(MSOAVINFO) || !(info->flags & kAvPath) || !info->path) return win::S_OK;
    if (!Enabled()) return win::S_OK;
    const std::u16string path = info->path;
    const bool macros = HoldsMacros(win::WindowsToLinuxPath(path));
    const DWORD result = AskMonitor(path, info->host_name ? info->host_name : u"", macros);
    if (result == 1) return win::S_OK;  // the document could not be read: nothing was found
    if (result & kScanCleaned) return 1;
    if (result & kScanFound) return win::E_FAIL;
    return win::S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
};

class Factory final : public win::IClassFactory {
 public:
  HRESULT QueryInterface(const win::GUID& iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (!win::IsEqualGUID(iid, win::IID_IUnknown) && !win::IsEqualGUID(iid, win::IID_IClassFactory))
      return win::E_NOINTERFACE;
    *out = static_cast<win::IClassFactory*>(this);
    return win::S_OK;
  }
  // One factory lives as long as the library.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(win::IUnknown* outer, const win::GUID& iid, void** out) override {
    if (!out) return win::E_POINTER;
    *out = nullptr;
    if (outer) return win::REGDB_E_CLASSNOTREG;
    auto* scanner = new Scanner;
    const HRESULT status = scanner->QueryInterface(iid, out);
    scanner->Release();
    return status;
  }
  HRESULT LockServer(win::BOOL) override { return win::S_OK; }
};

Factory g_factory;

}  // namespace
}  // namespace orvex::office

OGRD_EXPORT win::HRESULT DllGetClassObject(const win::GUID& clsid, const win::GUID& iid, void** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (!win::IsEqualGUID(clsid, orvex::ogrd::kServerClass)) return win::REGDB_E_CLASSNOTREG;
  return orvex::office::g_factory.QueryInterface(iid, out);
}
