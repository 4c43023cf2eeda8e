// The scanner's side of the extension module (handed to the main engine,
// never called by the scanner) and of the sample-submission module, which
// receives an object's sample data after its scan and answers with a key
// text; the module reaches the host and a relay client through
// RelayHostCallback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"
#include "scanner/engine/engine_interface.h"
#include "scanner/engine/module_loader.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/relay_client.h"

namespace orvex {

struct ScanSession;

constexpr std::uint32_t kRelayCommandSubmit = 4;
constexpr std::uint32_t kRelayCommandClient = 9;
constexpr std::uint32_t kSampleKeyBytes = 80;

// Tags the host adds to an object's sample data.
constexpr std::uint32_t kSampleTagSubmit = 0x42006;
constexpr std::uint32_t kSampleTagArgument = 0x84002;
constexpr std::uint32_t kSampleTagName = 0x89001;
constexpr std::uint32_t kSampleTagPath = 0x49007;

struct ExtensionModule {
  EngineModule module;
  std::uint32_t loaded;
};

struct RelayModule {
  EngineModule module;
};

// Folder + "orvex.003" into the zeroed record; success sets the loaded flag.
// The load result.
int LoadExtensionModule(ExtensionModule* record, const win::WCHAR* folder);
void UnloadExtensionModule(ExtensionModule* record);
// Hands the extension's entry block to the main engine (engine command 9).
int RegisterExtensionModule(ScanSession* session, const ExtensionModule* record);

// Folder + "orvex.006" into the zeroed record, its block bound. The load
// result: 0 also when the block was refused (the module is then not used).
int LoadRelayModule(RelayModule* record, const win::WCHAR* folder);
// 0 when the block has our magic and version 1 (then completed), else 1.
int BindRelayInterface(RelayModule* record);
void UnloadRelayModule(RelayModule* record);

// The default client of the host callback and the module's critical section.
void RelayHostInit(CRelayClient* client);
void RelayHostShutdown();

// Module command 4: the result field when the entry handled it, else 1.
// Items, handle, state and key area lie in guest memory; the key text area
// holds `capacity` bytes.
std::uint32_t RelaySubmit(RelayModule* record, ScanSession* session, GuestAddress items, std::uint32_t count,
                          GuestAddress handle, GuestAddress state, GuestAddress key, std::uint32_t capacity);
// The module's own client when it offers one, else the default client (or
// none). A client the module offers lives in guest code and is never
// called by the host.
CRelayClient* RelayGetClient(RelayModule* record);

// A new guest array of the data's items with room for `spare` more, each
// value pointing into the data; null when the data has no items, the data
// is cut, or memory runs out. Freed with FreeSampleItems.
SampleItem* SampleItemsFromData(GuestAddress data, std::uint32_t data_size, std::uint32_t spare,
                                std::uint32_t* count);
void FreeSampleItems(SampleItem* items);
SampleItem* FindSampleItem(std::uint32_t tag, SampleItem* items, std::uint32_t count);

// The module's host callback: 1 when handled, -1 for any other request or
// a block or address outside the guest space.
std::int32_t RelayHostCallback(std::uint32_t request, GuestAddress block);
GuestAddress RelayHostCallbackAddress();

// Blocks of the host requests that the relay client serves (guest form).
#pragma pack(push, 1)
struct RelaySubmitBufferBlock {  // 100
  std::uint32_t client;
  std::uint32_t context;
  GuestAddress text;
  std::uint32_t ignored;
  std::uint32_t values[3];
  GuestAddress items;
  std::uint32_t count;
  GuestAddress data;
  std::uint32_t data_length;
  GuestAddress out[3];
  std::uint32_t result;
};
struct RelayStatusBlock {  // 104
  std::uint32_t client;
  std::uint32_t context;
  std::uint32_t handle;
  GuestAddress text;
  GuestAddress length;
  GuestAddress values[kRelayStatusValues];
  std::uint32_t result;
};
struct RelaySubmitObjectBlock {  // 117
  std::uint32_t client;
  std::uint32_t context;
  GuestAddress text;
  std::uint32_t ignored;
  std::uint32_t values[3];
  GuestAddress items;
  std::uint32_t count;
  GuestAddress path;
  GuestAddress out[3];
  std::uint32_t result;
};
struct RelaySubmitBlock {  // module command 4
  GuestAddress items;
  std::uint32_t count;
  GuestAddress handle;
  GuestAddress state;
  std::uint32_t zero;
  GuestAddress key;
  std::uint32_t capacity;
  std::uint32_t session;
  std::uint32_t result;
};
struct GuestSampleValueBuffer {
  std::uint32_t tag;
  std::uint32_t length;
  GuestAddress data;
};
#pragma pack(pop)
static_assert(sizeof(RelaySubmitBufferBlock) == 60);
static_assert(offsetof(RelaySubmitBufferBlock, result) == 56);
static_assert(sizeof(RelayStatusBlock) == 52);
static_assert(offsetof(RelayStatusBlock, result) == 48);
static_assert(sizeof(RelaySubmitObjectBlock) == 56);
static_assert(offsetof(RelaySubmitObjectBlock, result) == 52);
static_assert(sizeof(RelaySubmitBlock) == 36);
static_assert(sizeof(GuestSampleValueBuffer) == 12);

}  // namespace orvex
