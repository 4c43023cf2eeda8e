// Whether the calling process holds the rights that protected parts of the
// layer (services, boot-time work) ask for.
#pragma once

#include "platform/system.h"

namespace win {

// Member of the built-in Administrators group.
inline bool CallerIsAdmin() {
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins))
    return false;
  BOOL member = FALSE;
  BOOL ok = CheckTokenMembership(0, admins, &member);
  FreeSid(admins);
  return ok && member;
}

}  // namespace win
