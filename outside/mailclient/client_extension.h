// What the mail client hands its extensions: one message at a time, at
// delivery, when it is read and when it is sent. An extension may change
// the message's bytes and say where it goes.
#pragma once

#include <string>

namespace orvex::mailclient {

enum class MailEvent { kDelivery = 1, kRead = 2, kSend = 3 };

enum class MailDisposition {
  kKeep = 0,    // where the client puts it
  kDeleted,     // to "Deleted Items"
  kDestroyed,   // gone
  kMoved,       // to the folder named by `folder`
};

struct MailItem {
  std::string bytes;  // the whole message; the extension may rewrite it
  MailDisposition disposition = MailDisposition::kKeep;
  std::string folder;
};

class ClientExtension {
 public:
  virtual ~ClientExtension() = default;
  virtual void OnMessage(MailEvent event, MailItem* item) = 0;
};

// Each extension library exports this; the client deletes what it returns.
using CreateClientExtensionFn = ClientExtension* (*)();
inline constexpr const char* kCreateClientExtension = "CreateClientExtension";

}  // namespace orvex::mailclient
