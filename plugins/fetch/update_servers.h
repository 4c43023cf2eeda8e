// Update servers: the weighted default servers and the fail-safe server
// of the module key, their rewrite from the version file's HOSTS section,
// and the list offered to the user.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wintypes.h"

namespace orvex::fetch {

using win::DWORD;
using win::HKEY;
using win::WCHAR;

struct DefaultServerEntry {
  WCHAR url[256];
  std::uint32_t cumulative_weight;  // this entry's weight and all before it
};

struct ServerListEntry {
  std::uint32_t kind;  // 0 default or fail-safe, 1 user or current, 2 drive, 3 automatic choice
  WCHAR url[256];
};

constexpr DWORD kServerDefault = 0;
constexpr DWORD kServerUser = 1;
constexpr DWORD kServerDrive = 2;
constexpr DWORD kServerAutomatic = 3;

// The built-in fail-safe server: an HTTP URL whose path is "/orx_upd/".
// Its host names nothing real; installations set `FailSafeServer`.
extern const WCHAR kBuiltInFailSafeServer[];

// The module key through the host (code 11: {0} read, {1} write); 0 when
// the host gives none. The caller closes it.
HKEY OpenModuleKey(bool writable);

bool ReadDefaultServers(std::vector<DefaultServerEntry>* list, WCHAR* fail_safe, int capacity);
// The weighted choice with the runtime's rand(); the list is not empty.
std::size_t ChooseServer(const std::vector<DefaultServerEntry>& list);
// The same for a given draw r (0..32767).
std::size_t ChooseServerWithDraw(const std::vector<DefaultServerEntry>& list, std::uint32_t r);
// A failed server keeps its place with weight 0: its weight leaves its own
// and every later cumulative weight.
void DropServerWeight(std::vector<DefaultServerEntry>* list, std::size_t index);

struct CTransferSession;

// The automatic choice of a run: draws default servers by weight and
// fetches `file` from each in turn into `target` until one serves; a
// failing server is logged (string 399) and loses its weight, and when
// none is left the fail-safe server is tried once. The last transfer's
// result; 10 ends the search at once. The URL that served goes into
// `served_url` when given.
DWORD FetchFromDefaultServers(CTransferSession* session, const WCHAR* file, const WCHAR* target, const WCHAR* user,
                              const WCHAR* password, WCHAR* served_url = nullptr, int served_capacity = 0);

// The HOSTS section of the version file rewrites the list; false when
// nothing was written.
bool UpdateServersFromHosts(const WCHAR* version_file);
void BuildServerList(std::vector<ServerListEntry>* list, const WCHAR* current_selection);
void ServerDisplayName(const WCHAR* url, WCHAR* out, int capacity);

}  // namespace orvex::fetch
