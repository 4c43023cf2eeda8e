/*
 * Reads and deletes the profile's message services in the registry and shows them as a table.
 * ProfileMessageServices walks the subkeys afresh on each call and turns their names into ids;
 * ServiceAdmin fills a RowTable from that list and finds the key to delete by writing the id back
 * as text. A table keeps the rows it was made with, so a deletion shows up in the next table.
 */
#include "outside/mapi/message_services.h"

#include <cstdio>
#include <cstring>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "outside/mapi/mapi_props.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex::mapi {
namespace {

constexpr int kServiceNameChars = 256;

std::u16string IdText(const win::MAPIUID& id) {
  char text[33] = {};
  // Each call writes two digits and a zero that the next call overwrites; the last zero lands in
  // text[32], hence the 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", id.ab[i]);
  return win::WideFromUtf8(text);
}

// Takes digits of either case and refuses a length other than 32. "3F" gives 3 * 16 + 15 = 63. On
// failure the id may be partly written.
bool IdFromText(const std::u16string& text, win::MAPIUID* id) {
  if (text.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int value = 0;
    for (int j = 0; j < 2; ++j) {
      const char16_t c = text[2 * i + j];
      const int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                               : c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    id->ab[i] = static_cast<win::BYTE>(value);
  }
  return true;
}

class ServiceAdmin final : public Counted<win::IMsgServiceAdmin> {
 public:
  HRESULT GetMsgServiceTable(ULONG, win::IMAPITable** table) override {
    if (!table) return win::MAPI_E_INVALID_PARAMETER;
    std::vector<PropList> rows;
    for (const MessageService& service : ProfileMessageServices())
      rows.push_back(PropList{Prop{win::PR_DISPLAY_NAME, service.display_name},
                              Prop{win::PR_SERVICE_UID, std::string(reinterpret_cast<const char*>(service.id.ab), 16)}});
    const std::size_t count = rows.size();
    *table = new RowTable(count, {win::PR_DISPLAY_NAME, win::PR_SERVICE_UID},
                          [rows = std::move(rows)](std::size_t i) { return rows[i]; });
    return win::S_OK;
  }

  HRESULT DeleteMsgService(const win::MAPIUID* service_id) override {
    if (!service_id) return win::MAPI_E_INVALID_PARAMETER;
    RegistryKey key;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kMessageServicesKey, 0, win::KEY_ALL_ACCESS, key.out()) !=
        win::ERROR_SUCCESS)
      return win::MAPI_E_NOT_FOUND;
    // A failure is reported as not found, whatever its cause.
    return DeleteRegistryTree(key.get(), IdText(*service_id).c_str()) == win::ERROR_SUCCESS ? win::S_OK
                                                                                             : win::MAPI_E_NOT_FOUND;
  }
};

}  // namespace

std::vector<MessageService> ProfileMessageServices() {
  std::vector<MessageService> services;
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kMessageServicesKey, 0, win::KEY_READ, key.out()) !=
      win::ERROR_SUCCESS)
    return services;
  for (win::DWORD index = 0;; ++index) {
    WCHAR name[64] = {};
    // Set anew on each pass, because RegEnumKeyExW takes the buffer size in it and returns the
    // name's length there.
    win::DWORD length = 64;
    if (win::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS)
      break;
    MessageService service{};
    // A subkey whose name is no id is passed over, and the walk goes on.
    if (!IdFromText(name, &service.id)) continue;
    RegistryKey entry;
    WCHAR display[kServiceNameChars] = {};
    // A service whose key cannot be opened is still listed, with an empty name.
    if (win::RegOpenKeyExW(key.get(), name, 0, win::KEY_READ, entry.out()) == win::ERROR_SUCCESS)
      ReadRegistryString(entry.get(), u"Display Name", display, kServiceNameChars);
    service.display_name = win::AnsiFromWide(display);
    services.push_back(std::move(service));
  }
  return services;
}

win::IMsgServiceAdmin* NewMsgServiceAdmin() { return new ServiceAdmin; }

}  // namespace orvex::mapi
