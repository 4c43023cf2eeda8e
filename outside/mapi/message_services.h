// The message services of the default profile, kept in the registry: one
// subkey per service below kMessageServicesKey of HKEY_CURRENT_USER, named
// by the service id in 32 hexadecimal digits, holding its "Display Name".
#pragma once

#include <string>
#include <vector>

#include "platform/mapi.h"

namespace orvex::mapi {

inline constexpr const char16_t* kMessageServicesKey = u"Software\\Orvex\\Mail API\\Default Profile\\Services";

struct MessageService {
  win::MAPIUID id;
  std::string display_name;  // system code page
};

std::vector<MessageService> ProfileMessageServices();
// The profile's service admin object, one reference.
win::IMsgServiceAdmin* NewMsgServiceAdmin();

}  // namespace orvex::mapi
