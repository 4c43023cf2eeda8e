// The version file "update.ver" and the choice of items: its sections and
// the records made of them, the installed builds, the packages already in
// "updfiles", the rules that pick what to fetch, and what the choice says
// (`ChoiceFlags`).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wintypes.h"

namespace orvex::fetch {

using win::DWORD;
using win::WCHAR;

// Flags of a VersionItem.
constexpr std::uint32_t kItemReal = 0x1;
constexpr std::uint32_t kItemReference = 0x2;
constexpr std::uint32_t kItemAbsolute = 0x4;
constexpr std::uint32_t kItemChosen = 0x100;
constexpr std::uint32_t kItemPresent = 0x200;
constexpr std::uint32_t kItemOlderInstalled = 0x800;
constexpr std::uint32_t kItemMirror = 0x1000;

constexpr std::uint32_t kCategoryEngine = 1;
constexpr std::uint32_t kCategoryComponent = 2;

// One section or package header.
struct VersionItem {
  std::uint32_t flags;
  WCHAR name[64];
  WCHAR language[16];
  WCHAR platform[16];
  WCHAR type[16];
  WCHAR version[32];
  WCHAR date[11];
  WCHAR display_name[128];
  WCHAR setup[16];
  WCHAR buildregname[32];
  std::uint32_t category;
  std::uint32_t build;
  std::int32_t level;
  std::int32_t base;
  WCHAR file[260];  // package path or URL; the `ver` path of a reference; the local file once fetched
  std::int32_t size;
};
static_assert(sizeof(VersionItem) == 1208);

constexpr std::uint32_t kInstalledUpToDate = 0x2;
constexpr std::uint32_t kInstalledEngine = 1;
constexpr std::uint32_t kInstalledComponent = 2;

struct InstalledBuild {
  WCHAR name[64];
  std::uint32_t build;
  std::uint32_t flags;
  std::uint32_t kind;
};
static_assert(sizeof(InstalledBuild) == 140);

struct ConfigFileEntry {
  WCHAR file[260];
  std::int32_t id;
  std::int32_t Timestamp;
  std::uint32_t flags;
};
static_assert(sizeof(ConfigFileEntry) == 532);

// ChoiceFlags.
constexpr std::uint32_t kChoiceEngine = 0x1;
constexpr std::uint32_t kChoiceNewGeneration = 0x2;
constexpr std::uint32_t kChoiceComponent = 0x10;
constexpr std::uint32_t kChoiceComponentGeneration = 0x20;
constexpr std::uint32_t kChoiceComponentNewer = 0x40;
constexpr std::uint32_t kChoiceMirror = 0x80;
constexpr std::uint32_t kChoiceNothingInstalled = 0x80010000u;
constexpr std::uint32_t kChoiceInconsistent = 0x80020000u;

using Items = std::vector<VersionItem>;
using Installed = std::vector<InstalledBuild>;

void ReadVersionSection(const WCHAR* file, const WCHAR* section, VersionItem* item, bool keep_name);
int DecodeDisplayName(const WCHAR* text, int length, WCHAR* out, int capacity);

std::size_t ScanLocalPackages(const WCHAR* folder, Items* list);
bool ReadPackageHeaderItem(const WCHAR* package, VersionItem* item);

std::size_t ListInstalledBuilds(Installed* list, const WCHAR* version_file);
std::size_t CollectItems(const WCHAR* version_file, Items* items, const Installed& installed,
                         std::int32_t last_update_attempt, bool automatic);

bool ListChangedConfigFiles(const WCHAR* version_file, std::vector<ConfigFileEntry>* list);
void StoreConfigTimestamp(const ConfigFileEntry& entry);

// Paths made absolute against the folder URL of `base` and its root. A
// path climbing above its root, or a local path or share named by a
// version file fetched over HTTP, is refused: its item's file is emptied,
// so that fetching it answers 14.
void MakeItemPathsAbsolute(const WCHAR* base, Items* items);
// False (and `out` empty) for a refused path.
bool MakeAbsolutePath(const WCHAR* path, const WCHAR* folder, const WCHAR* root, WCHAR* out, int capacity);
void ResolveVerReferences(const WCHAR* version_file, const WCHAR* url, Items* items);
int FirstUnresolvedReference(const Items& items);

void MatchLocalPackages(Items* items, Items* local);
void MarkInstalledState(Installed* installed, Items* items);
std::uint32_t ComputeChoiceFlags(const Items& items, const Installed& installed);

void DropComponentItems(Items* items);
int FirstItemToFetch(const Items& items);
void UnmarkLocalPackages(Items* local, const WCHAR* name);
void DeleteUnusedPackages(const Items& local);
// Sizes of the items chosen and not present: engines and components, as
// stored; the version text of the "engine" item with the highest build.
void SumItemSizes(const Items& items, std::uint32_t* engines, std::uint32_t* components, WCHAR* version,
                  int capacity);
int FindEngineItem(std::int32_t level, const Items& items, const WCHAR* type);
int FindItemByName(const Items& items, const WCHAR* name);
int FindInstalledByName(const Installed& installed, const WCHAR* name);

// The mirror module's first profile has a non-zero `Enabled`.
bool IsMirrorEnabled();

void ApplyVersionSettings(const WCHAR* version_file);

}  // namespace orvex::fetch
