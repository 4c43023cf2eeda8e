/*
 * Picks the server an update file comes from and maintains the server values in the registry. The
 * numbered DefaultServer values, their weights and their count are the state these functions
 * share: ReadDefaultServers turns them into running sums, on which a random draw selects a server
 * for FetchFromDefaultServers. A server that fails loses its weight and the draw is repeated,
 * until the sum is 0 and the fail-safe server gets its turn. UpdateServersFromHosts rewrites the
 * same values from a version file, so a new list takes effect at the next read. BuildServerList
 * and ServerDisplayName prepare the choices for display.
 */
#include "plugins/fetch/update_servers.h"

#include <cstdio>
#include <string>

#include "common/registry_access.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "platform/crt.h"
#include "platform/ini_files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/fetch/fetch_host.h"
#include "plugins/fetch/transfers.h"

namespace orvex::fetch {

namespace {

constexpr WCHAR kInfoKey[] = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Info";

// The number is appended in decimal without leading zeros, so index 12 of DefaultServer gives
// DefaultServer12. Reading and writing both go through here and must agree on this form.
std::u16string Indexed(const char16_t* name, std::size_t index) {
  return std::u16string(name) + win::WideFromUtf8(std::to_string(index));
}

}  // namespace

const WCHAR kBuiltInFailSafeServer[] = u"http://failsafe.invalid/orx_upd/";

HKEY OpenModuleKey(bool writable) {
  std::uint32_t mode = writable ? 1 : 0;
  DWORD result = 0;
  // The host puts the key handle into `result`; a non-zero return means there is none, whatever
  // `result` holds.
  if (CallHost(Owner().client_process_id.load(), 0, 11, &mode, sizeof(mode), nullptr, nullptr, &result) != 0)
    return 0;
  return result;
}

bool ReadDefaultServers(std::vector<DefaultServerEntry>* list, WCHAR* fail_safe, int capacity) {
  list->clear();
  HKEY key = OpenModuleKey(false);
  if (!key) return false;
  if (fail_safe && !ReadRegistryString(key, u"FailSafeServer", fail_safe, capacity))
    CopyString(fail_safe, kBuiltInFailSafeServer, capacity);
  DWORD count = 0;
  std::uint32_t total = 0;
  if (ReadRegistryDword(key, u"DefaultServerCount", &count)) {
    // A missing URL skips its number without ending the loop, so a position in the list can be
    // lower than the number in the registry. Weights 2, 1 and 3 are kept as the sums 2, 3 and 6.
    for (DWORD i = 0; i < count; ++i) {
      DefaultServerEntry entry{};
      if (!ReadRegistryString(key, Indexed(u"DefaultServer", i).c_str(), entry.url, 256)) continue;
      DWORD weight = 1;
      ReadRegistryDword(key, Indexed(u"DefaultServerWeight", i).c_str(), &weight);
      total += weight;
      entry.cumulative_weight = total;
      list->push_back(entry);
    }
  }
  win::RegCloseKey(key);
  // False is possible with entries in the list: when their weights are all 0, no draw could choose
  // among them.
  return total != 0;
}

std::size_t ChooseServerWithDraw(const std::vector<DefaultServerEntry>& list, std::uint32_t r) {
  const std::uint32_t total = list.back().cumulative_weight;
  // For r from 1 up, s lies in 0..total-1. With weights 1 and 3 the sums are 1 and 4: r = 8191
  // gives 32763 / 32767 = 0 and the first server, r = 8192 gives 32767 / 32767 = 1 and the second.
  const std::uint32_t s = (r * total - 1u) / 32767u;
  // An entry of weight 0 repeats the sum before it (0 at the front), so this comparison never
  // stops at it. That is how a dropped server leaves the draw while keeping its place.
  for (std::size_t f = 0; f + 1 < list.size(); ++f)
    if (list[f].cumulative_weight > s) return f;
  return list.size() - 1;
}

std::size_t ChooseServer(const std::vector<DefaultServerEntry>& list) {
  return ChooseServerWithDraw(list, static_cast<std::uint32_t>(win::rand()));
}

void DropServerWeight(std::vector<DefaultServerEntry>* list, std::size_t index) {
  auto& l = *list;
  // Taken before the loop, which changes the sums it comes from. With sums 1, 4, 6 and index 1
  // dropped, the weight is 4 - 1 = 3 and the sums become 1, 1, 3.
  const std::uint32_t weight = l[index].cumulative_weight - (index ? l[index - 1].cumulative_weight : 0);
  for (std::size_t i = index; i < l.size(); ++i) l[i].cumulative_weight -= weight;
}

bool UpdateServersFromHosts(const WCHAR* version_file) {
  HKEY info = 0;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kInfoKey, 0, win::KEY_READ, &info) != 0) return false;
  WCHAR language[64];
  if (!ReadRegistryString(info, u"Language", language, 64)) CopyString(language, u"Other", 64);
  win::RegCloseKey(info);
  WCHAR group[64] = {};
  if (HKEY key = OpenModuleKey(false)) {
    ReadRegistryString(key, u"UpdateServerGroup", group, 64);
    win::RegCloseKey(key);
  }
  // Names run from the most specific to the most general, and the first with a non-empty value
  // wins. Without a group only the language and Other are tried.
  std::vector<std::u16string> names;
  if (group[0]) {
    names.push_back(std::u16string(group) + u"-" + language);
    names.push_back(std::u16string(group) + u"-Other");
  }
  names.push_back(language);
  names.push_back(u"Other");
  WCHAR value[1024] = {};
  for (const auto& name : names)
    if (win::GetPrivateProfileStringW(u"HOSTS", name.c_str(), u"", value, 1024, version_file) > 0) break;
  if (!value[0]) return false;

  struct Token {
    std::u16string url;
    std::uint32_t weight;
  };
  std::vector<Token> tokens;
  const WCHAR* p = value;
  // Blanks, tabs and commas separate the entries; a semicolon ends the list, even directly after
  // an entry.
  for (;;) {
    while (*p == u' ' || *p == u'\t' || *p == u',') ++p;
    if (!*p || *p == u';') break;
    const WCHAR* start = p;
    while (*p && *p != u' ' && *p != u'\t' && *p != u',' && *p != u';') ++p;
    std::u16string token(start, p);
    std::uint32_t weight = 1;
    // Whatever stands before the first @ is cut off, number or not. Leading digits count even when
    // other characters follow, so 2x@ gives weight 2, while x@, 0@ and a bare @ give 1.
    if (std::size_t at = token.find(u'@'); at != std::u16string::npos) {
      std::uint32_t w = 0;
      bool digits = at > 0;
      for (std::size_t i = 0; i < at; ++i) {
        if (token[i] < u'0' || token[i] > u'9') {
          digits = i > 0;
          break;
        }
        w = w * 10 + (token[i] - u'0');
      }
      weight = digits && w ? w : 1;
      token.erase(0, at + 1);
    }
    // DefaultServerEntry holds 255 characters and the terminator; cutting here lets the comparison
    // below match what was stored.
    if (token.size() > 255) token.resize(255);
    tokens.push_back({token, weight});
  }
  if (tokens.empty()) return false;

  std::vector<DefaultServerEntry> current;
  ReadDefaultServers(&current, nullptr, 0);
  // An unchanged list is not written again. The stored side has only sums, so the new weights are
  // added up alongside: weights 2 and 3 must meet the sums 2 and 5.
  if (current.size() == tokens.size()) {
    bool same = true;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < tokens.size() && same; ++i) {
      sum += tokens[i].weight;
      same = sum == current[i].cumulative_weight && win::EqualIgnoreCase(tokens[i].url, current[i].url);
    }
    if (same) return false;
  }
  HKEY key = OpenModuleKey(true);
  if (!key) return false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    WriteRegistryString(key, Indexed(u"DefaultServer", i).c_str(), tokens[i].url.c_str());
    WriteRegistryDword(key, Indexed(u"DefaultServerWeight", i).c_str(), tokens[i].weight);
  }
  // Written after the entries, so a longer list is not counted before its entries exist. Leftovers
  // of a longer old list lie beyond the count, where the reading loops do not go.
  WriteRegistryDword(key, u"DefaultServerCount", static_cast<DWORD>(tokens.size()));
  win::RegCloseKey(key);
  return true;
}

void BuildServerList(std::vector<ServerListEntry>* list, const WCHAR* current_selection) {
  list->clear();
  auto entry = [](DWORD kind, const WCHAR* url) {
    ServerListEntry e{kind, {}};
    CopyString(e.url, url, 256);
    return e;
  };
  bool default_counted = false;
  if (HKEY key = OpenModuleKey(false)) {
    DWORD defaults = 0, users = 0;
    ReadRegistryDword(key, u"DefaultServerCount", &defaults);
    ReadRegistryDword(key, u"UserServerCount", &users);
    WCHAR url[256];
    for (DWORD i = 0; i < defaults; ++i)
      if (ReadRegistryString(key, Indexed(u"DefaultServer", i).c_str(), url, 256)) {
        list->push_back(entry(kServerDefault, url));
        default_counted = true;
      }
    for (DWORD i = 0; i < users; ++i)
      if (ReadRegistryString(key, Indexed(u"UserServer", i).c_str(), url, 256))
        list->push_back(entry(kServerUser, url));
    // The fail-safe server stands in for the defaults when their count is 0 or missing. It goes to
    // the front because the user's servers are already in the list; the automatic entry is put
    // before it later.
    if (defaults == 0 && ReadRegistryString(key, u"FailSafeServer", url, 256)) {
      list->insert(list->begin(), entry(kServerDefault, url));
      default_counted = true;
    }
    win::RegCloseKey(key);
  }
  if (!default_counted) list->insert(list->begin(), entry(kServerDefault, kBuiltInFailSafeServer));
  list->insert(list->begin(), entry(kServerAutomatic, u"AUTOSELECT"));
  const DWORD drives = win::GetLogicalDrives();
  // Bit 0 stands for drive A. Position 5 of the template is the question mark, so drive D yields
  // FILE:D:/orx_upd/.
  for (int i = 0; i < 26; ++i) {
    if (!(drives & (1u << i))) continue;
    WCHAR root[4] = {static_cast<WCHAR>(u'A' + i), u':', u'\\', 0};
    win::UINT type = win::GetDriveTypeW(root);
    if (type != win::DRIVE_REMOVABLE && type != win::DRIVE_CDROM) continue;
    WCHAR url[32] = u"FILE:?:/orx_upd/";
    url[5] = root[0];
    list->push_back(entry(kServerDrive, url));
  }
  // A selection that matches no entry, letter case aside, is added as a user server so that the
  // list contains it.
  if (current_selection) {
    for (const auto& e : *list)
      if (win::lstrcmpiW(e.url, current_selection) == 0) return;
    list->push_back(entry(kServerUser, current_selection));
  }
}

DWORD FetchFromDefaultServers(CTransferSession* session, const WCHAR* file, const WCHAR* target, const WCHAR* user,
                              const WCHAR* password, WCHAR* served_url, int served_capacity) {
  std::vector<DefaultServerEntry> list;
  WCHAR fail_safe[256];
  ReadDefaultServers(&list, fail_safe, 256);
  if (!fail_safe[0]) CopyString(fail_safe, kBuiltInFailSafeServer, 256);
  DWORD result = kRunBadUrl;
  for (;;) {
    // With an empty list, or once failures have brought the last sum to 0, this pass takes the
    // fail-safe server and is the last one.
    const bool from_list = !list.empty() && list.back().cumulative_weight > 0;
    const std::size_t index = from_list ? ChooseServer(list) : 0;
    const WCHAR* server = from_list ? list[index].url : fail_safe;
    WCHAR url[600];
    CopyString(url, server, 600);
    MakeFolderUrl(url, 600, nullptr, 0);
    AppendString(url, file, 600);
    DWORD kind = 0;
    WCHAR host[256], folder[260], name[256];
    if (ClassifyUrl(url, &kind, host, 256, folder, 260, name, 256)) {
      SetProgressTotal(session, -1);
      result = DownloadUrl(session, url, target, user, password, -1, 0);
      if (result == kRunDone && served_url) CopyString(served_url, url, served_capacity);
      // Must come before the deletion below, since after a success `target` is the file the caller
      // wants.
      if (result == kRunDone || result == kRunAborted) return result;
      WCHAR line[512];
      FormatResourceTemplate(line, 512, 399, u"<SERVER>", kind == kUrlFile ? folder : host);
      ShowMessageText(line, 0, 17, 0, 0);
    } else {
      // A server of no known kind is passed over like a failing one.
      result = kRunBadUrl;
    }
    // Removes what a failed transfer may have left before the next server writes to the same file.
    DeleteFileRetry(target);
    if (!from_list) return result;
    DropServerWeight(&list, index);
  }
}

void ServerDisplayName(const WCHAR* url, WCHAR* out, int capacity) {
  if (capacity <= 0) return;
  if (!url || !*url) {
    out[0] = 0;
    return;
  }
  if (win::lstrcmpiW(url, u"AUTOSELECT") == 0) {
    LoadFetchString(398, out, capacity);
    return;
  }
  DWORD kind = 0;
  WCHAR host[256], folder[260], file[256];
  // A URL of no known kind is shown unchanged, a file URL by its folder, and others by at most 64
  // characters of the host.
  if (!ClassifyUrl(url, &kind, host, 256, folder, 260, file, 256)) {
    CopyString(out, url, capacity);
  } else if (kind == kUrlFile) {
    CopyString(out, folder, capacity);
  } else {
    WCHAR shown[65];
    CopyString(shown, host, 65);
    CopyString(out, shown, capacity);
  }
}

}  // namespace orvex::fetch
