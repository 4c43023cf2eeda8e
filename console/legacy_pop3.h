// The clean-up of the former stand-alone POP3 filter, once at every start:
// its mail accounts get their own POP3 servers back and its settings leave
// the current user's registry.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wintypes.h"

namespace orvex::console {

// One account the filter had taken over, as the filter stored it.
struct LegacyPop3Account {
  std::uint32_t ac_type;  // 1-7: which mail client's account key
  win::WCHAR ac_id[64];   // the account's key name, terminated
  std::uint32_t in_port;
  win::WCHAR out_server[128];  // the account's own POP3 server, terminated
  std::uint32_t out_port;
};
static_assert(sizeof(LegacyPop3Account) == 396);

constexpr int kLegacyPop3MaxAccounts = 50;

// An account read back, with which of the values to put back were stored.
struct LegacyPop3Entry {
  LegacyPop3Account account;
  bool has_server;
  bool has_port;
};

// False when the filter's key does not open. Every Account0 to Account49
// that opens is read, gaps or not.
bool ReadLegacyPop3Accounts(std::vector<LegacyPop3Entry>* accounts);
// The account's POP3 server and port back into its mail client's key; a
// value the filter did not store is left as it is. False when skipped.
bool RestoreMailAccount(const LegacyPop3Entry& entry);
void RemoveLegacyPop3Filter();

}  // namespace orvex::console
