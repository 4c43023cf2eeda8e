/*
 * Hands the mail accounts of the former filter back to their mail clients and then deletes the
 * filter's settings. RemoveLegacyPop3Filter drives the work: ReadLegacyPop3Accounts copies the
 * stored accounts into memory, RestoreMailAccount writes server and port of each into the client's
 * own key, and only then is the registry tree deleted. Everything happens under HKEY_CURRENT_USER,
 * so a run covers one user. When the filter's key does not open, nothing is touched, which makes
 * repeated runs harmless.
 */
#include "console/legacy_pop3.h"

#include <cstring>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace orvex::console {

namespace {

constexpr char16_t kFilterKey[] = u"Software\\TRELANE\\ORX\\CurrentVersion\\ORVEX for POP3";
constexpr char16_t kAccountsKey[] = u"Software\\TRELANE\\ORX\\CurrentVersion\\ORVEX for POP3\\Accounts\\Account";
// Parent of the two keys above: deleting this tree takes the filter's settings and its accounts
// together.
constexpr char16_t kFilterTree[] = u"Software\\TRELANE\\ORX";
constexpr char16_t kVendorKey[] = u"Software\\TRELANE";

// The mail clients' account keys by account kind 1-7.
constexpr const char16_t* kMailAccountKeys[] = {
    u"Software\\Microsoft\\Internet Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\7.0\\Outlook\\OMI Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\8.0\\Outlook\\OMI Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\Outlook\\Internet Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\7.0\\Outlook\\Internet Account Manager\\Accounts\\",
    u"Software\\Microsoft\\Office\\8.0\\Outlook\\Internet Account Manager\\Accounts\\",
};

// A text value of at most `bytes` bytes, as stored; the copy is always
// terminated. False (and the field left zero) when missing or longer.
bool ReadText(win::HKEY key, const char16_t* name, win::WCHAR* field, win::DWORD bytes) {
  std::memset(field, 0, bytes);
  win::DWORD size = bytes, type = 0;
  if (win::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(field), &size) != 0) {
    // Cleared a second time because a failed query, such as one for a value that is too long, can
    // leave the buffer's contents undefined.
    std::memset(field, 0, bytes);
    return false;
  }
  // Registry strings need not be stored with a terminator. For the 128 bytes of ac_id this sets
  // element 63, so a value that fills the whole field loses its last character.
  field[bytes / sizeof(win::WCHAR) - 1] = 0;
  return true;
}

}  // namespace

bool ReadLegacyPop3Accounts(std::vector<LegacyPop3Entry>* accounts) {
  accounts->clear();
  {
    // Opened only to learn whether the filter was ever set up for this user; nothing is read
    // through this handle.
    RegistryKey filter;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kFilterKey, 0, win::KEY_READ, filter.out()) != 0) return false;
  }
  // Every numbered account is looked for: one missing in between does not
  // hide the ones after it.
  for (int n = 0; n < kLegacyPop3MaxAccounts; ++n) {
    const std::u16string path = std::u16string(kAccountsKey) + win::WideFromUtf8(std::to_string(n));
    RegistryKey key;
    if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0, win::KEY_QUERY_VALUE, key.out()) != 0) continue;
    // Zeroed, so a missing ac_type stays 0, a kind that RestoreMailAccount turns down.
    LegacyPop3Entry entry{};
    win::DWORD value = 0;
    if (ReadRegistryDword(key.get(), u"ac_type", &value)) entry.account.ac_type = value;
    ReadText(key.get(), u"ac_id", entry.account.ac_id, sizeof(entry.account.ac_id));
    if (ReadRegistryDword(key.get(), u"in_port", &value)) entry.account.in_port = value;
    entry.has_server = ReadText(key.get(), u"out_server", entry.account.out_server, sizeof(entry.account.out_server));
    entry.has_port = ReadRegistryDword(key.get(), u"out_port", &value) != 0;
    if (entry.has_port) entry.account.out_port = value;
    accounts->push_back(entry);
  }
  return true;
}

bool RestoreMailAccount(const LegacyPop3Entry& entry) {
  const LegacyPop3Account& account = entry.account;
  if (account.ac_type < 1 || account.ac_type > std::size(kMailAccountKeys)) return false;
  // The name is one key below the client's accounts: an empty one or one
  // with a separator would reach another key.
  const std::u16string id(account.ac_id);
  if (id.empty() || id.find(u'\\') != std::u16string::npos) return false;
  // Kinds count from 1 and the table from 0: kind 4 takes element 3, the Office 8.0 OMI accounts.
  const std::u16string path = kMailAccountKeys[account.ac_type - 1] + id;
  RegistryKey key;
  // Opened, not created: an account the user has since removed from the mail client does not come
  // back.
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path.c_str(), 0,
                         win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE, key.out()) != 0)
    return false;
  if (entry.has_server) WriteRegistryString(key.get(), u"POP3 Server", account.out_server);
  if (entry.has_port) WriteRegistryDword(key.get(), u"POP3 Port", account.out_port);
  return true;
}

void RemoveLegacyPop3Filter() {
  std::vector<LegacyPop3Entry> accounts;
  if (!ReadLegacyPop3Accounts(&accounts)) return;
  // Restoring comes before deleting, so a run that is cut short in between still finds the stored
  // accounts next time. An account that is skipped does not hold up the others or the deletion.
  for (const LegacyPop3Entry& entry : accounts) RestoreMailAccount(entry);
  DeleteRegistryTree(win::HKEY_CURRENT_USER, kFilterTree);
  RegistryKey vendor;
  if (win::RegOpenKeyExW(win::HKEY_CURRENT_USER, kVendorKey, 0, win::KEY_READ, vendor.out()) != 0) return;
  win::DWORD subkeys = 0, values = 0;
  // The vendor key goes only when it holds neither subkeys nor values. The value count matters
  // because RegDeleteKeyW refuses a key with subkeys but not one with values.
  const bool empty = win::RegQueryInfoKeyW(vendor.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                           nullptr, nullptr, nullptr, nullptr) == 0 &&
                     subkeys == 0 && values == 0;
  // Our own handle is closed first, since a deleted key lingers until its last handle is closed.
  vendor.reset();
  if (empty) win::RegDeleteKeyW(win::HKEY_CURRENT_USER, kVendorKey);
}

}  // namespace orvex::console
