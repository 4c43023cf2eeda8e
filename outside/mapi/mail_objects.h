// The mail API's store, folder, message and attachment objects over the
// stores of mail_folders.h. A store hands out entry ids only for what it
// listed itself; an attachment's data is opened as a writable stream and a
// message is written back by its SaveChanges, with only the changed parts
// rewritten.
#pragma once

#include <memory>
#include <string>

#include "outside/mapi/mail_folders.h"
#include "platform/mapi.h"

namespace orvex::mapi {

// A store object with one reference; `writable` allows changes to its
// messages.
win::IMsgStore* NewMsgStore(std::shared_ptr<MailStore> disk, const std::string& name, bool writable);

}  // namespace orvex::mapi
