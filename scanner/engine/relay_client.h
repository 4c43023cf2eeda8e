// The relay client: sample requests for the service that keeps submitted
// samples, each sent as one RELAY_REQUEST message on a transport endpoint
// it shares (the scanner's report channel). Without an endpoint, or when the
// transport fails, an operation fails and nothing is sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/scan_channel.h"
#include "common/transport.h"
#include "platform/wintypes.h"
#include "scanner/engine/object_record.h"

namespace orvex {

// Sub-commands of RELAY_REQUEST.
constexpr std::uint32_t kRelaySubmitMode = 1;
constexpr std::uint32_t kRelaySubmit = 2;
constexpr std::uint32_t kRelayQueryKey = 3;
constexpr std::uint32_t kRelayNotify = 4;
constexpr std::uint32_t kRelayDiscard = 5;
constexpr std::uint32_t kRelayFindByKey = 6;
constexpr std::uint32_t kRelayStatus = 7;
constexpr std::uint32_t kRelaySetState = 8;
constexpr std::uint32_t kRelayValue = 9;
constexpr std::uint32_t kRelayText = 10;

constexpr std::uint32_t kRelayPathChars = 260;
constexpr std::uint32_t kRelaySubmitArea = 2088;
constexpr std::uint32_t kRelaySubmitTextBytes = 2048;  // 2,047 bytes and a terminator
constexpr std::uint32_t kRelayKeyTextBytes = 81;       // 80 bytes and a terminator
constexpr std::uint32_t kRelayStatusTextBytes = 81;    // the text area of a status reply
constexpr std::uint32_t kRelayStatusValues = 7;

// One item of sample data as the module and the client see it: the value
// lies in guest memory.
#pragma pack(push, 1)
struct SampleItem {
  std::uint32_t tag;
  std::uint32_t length;  // bytes
  GuestAddress value;
};

// ---- RELAY_REQUEST records (offsets count from the start of the request;
// texts end with their terminator) ----

struct RelayRequestHead {
  std::uint32_t length;
  std::uint32_t command;
};

struct RelayModeRequest {  // 1
  RelayRequestHead head;
  std::uint32_t path_offset;  // 12 or 0
  char16_t path[kRelayPathChars + 1];
};
struct RelayModeReply {
  std::uint32_t capacity;
  std::uint32_t answer;
  std::uint32_t unused[3];
};

struct RelaySubmitRequest {  // 2: the head; text, path, item table and values follow
  RelayRequestHead head;
  std::uint32_t text_offset;  // 40 or 0
  std::uint32_t text_length;  // bytes, without the terminator
  std::uint32_t values[3];
  std::uint32_t items_offset;
  std::uint32_t item_count;
  std::uint32_t path_offset;
};
struct RelayItemEntry {
  std::uint32_t tag;
  std::uint32_t length;
  std::uint32_t offset;
};
struct RelaySubmitReply {
  std::uint32_t capacity;
  std::uint32_t result;
  std::uint32_t values[3];
};

struct RelayKeyRequest {  // 3 and 6
  RelayRequestHead head;
  std::uint32_t text_offset;  // 16 or 0
  std::uint32_t text_length;
  char text[kRelayKeyTextBytes];
};

struct RelayHandleRequest {  // 4 and 5
  RelayRequestHead head;
  std::uint32_t handle;
  std::uint32_t unused;
};

struct RelayResultReply {  // 3, 4, 5, 8
  std::uint32_t capacity;
  std::uint32_t result;
};

struct RelayFindReply {  // 6
  std::uint32_t capacity;
  std::uint32_t found;
  std::uint32_t handle;
};

struct RelayStatusRequest {  // 7
  RelayRequestHead head;
  std::uint32_t handle;
  std::uint32_t text_capacity;  // 0, or the caller's capacity cut to 80
};
struct RelayStatusReply {
  std::uint32_t capacity;
  std::uint32_t result;
  std::uint32_t text_offset;  // from the reply's start
  std::uint32_t text_length;
  std::uint32_t values[kRelayStatusValues];
  char text[kRelayStatusTextBytes];
};

struct RelaySetStateRequest {  // 8
  RelayRequestHead head;
  std::uint32_t handle;
  std::uint32_t values[5];
};

struct RelayValueRequest {  // 9 and 10
  RelayRequestHead head;
  std::uint32_t handle;
  std::uint32_t selector;
  std::uint32_t capacity;  // of the caller's data area
};
struct RelayValueReplyHead {
  std::uint32_t capacity;
  std::uint32_t result;
  std::uint32_t record_offset;  // from the reply's start
};
struct RelayValueRecord {
  std::uint32_t tag;
  std::uint32_t length;
  std::uint32_t data_offset;  // from the reply's start
};
#pragma pack(pop)

static_assert(sizeof(SampleItem) == 12);
static_assert(sizeof(RelayModeRequest) == 534);
static_assert(sizeof(RelayModeReply) == 20);
static_assert(sizeof(RelaySubmitRequest) == 40);
static_assert(sizeof(RelayItemEntry) == 12);
static_assert(sizeof(RelaySubmitReply) == 20);
static_assert(sizeof(RelayKeyRequest) == 97);
static_assert(sizeof(RelayHandleRequest) == 16);
static_assert(sizeof(RelayResultReply) == 8);
static_assert(sizeof(RelayFindReply) == 12);
static_assert(sizeof(RelayStatusRequest) == 16);
static_assert(sizeof(RelayStatusReply) == 125);
static_assert(offsetof(RelayStatusReply, text) == 44);
static_assert(sizeof(RelaySetStateRequest) == 32);
static_assert(sizeof(RelayValueRequest) == 20);
static_assert(sizeof(RelayValueReplyHead) + sizeof(RelayValueRecord) + 1 == 25);

// Where GetSampleValue and GetSampleText put a value: the tag (out), the
// capacity of the data area in bytes (in) and the length copied (out).
struct SampleValueBuffer {
  std::uint32_t tag;
  std::uint32_t length;
  void* data;
};

// Each operation takes, last, a context that only SubmitObject uses: the
// session token, for paths beginning with "?X?". Texts are 8-bit.
class CRelayClient {
 public:
  CRelayClient() = default;
  virtual ~CRelayClient() = default;
  CRelayClient(const CRelayClient&) = delete;
  CRelayClient& operator=(const CRelayClient&) = delete;

  void SetTransport(TransportEndpoint* endpoint) { endpoint_ = endpoint; }
  TransportEndpoint* transport() const { return endpoint_; }
  // The service's answer for the path (or none); 0 on failure.
  std::uint32_t QuerySubmitMode(const char16_t* path);

  // With data, the data goes to the service through a scrambled temporary
  // file (the caller's buffer stays as it was); without, no path is sent.
  virtual std::uint32_t SubmitBuffer(const char* text, std::uint32_t ignored, std::uint32_t value1,
                                     std::uint32_t value2, std::uint32_t value3, const SampleItem* items,
                                     std::uint32_t count, const void* data, std::uint32_t data_length,
                                     std::uint32_t* out1, std::uint32_t* out2, std::uint32_t* out3,
                                     std::uint32_t context);
  virtual std::uint32_t SubmitObject(const char* text, std::uint32_t ignored, std::uint32_t value1,
                                     std::uint32_t value2, std::uint32_t value3, const SampleItem* items,
                                     std::uint32_t count, const char16_t* path, std::uint32_t* out1,
                                     std::uint32_t* out2, std::uint32_t* out3, std::uint32_t context);
  virtual std::uint32_t NotifySample(std::uint32_t handle, std::uint32_t context);
  virtual std::uint32_t QueryKey(const char* text, std::uint32_t ignored, std::uint32_t context);
  virtual std::uint32_t DiscardSample(std::uint32_t handle, std::uint32_t context);
  // 1 when found (the handle given out), 0 otherwise.
  virtual std::uint32_t FindSampleByKey(const char* key, std::uint32_t ignored, std::uint32_t* handle,
                                        std::uint32_t context);
  // `values` holds seven out cells, each of which may be null.
  virtual std::uint32_t GetSampleStatus(std::uint32_t handle, char* text, std::uint32_t* length,
                                        std::uint32_t* const values[kRelayStatusValues], std::uint32_t context);
  virtual std::uint32_t SetSampleState(std::uint32_t handle, const std::uint32_t values[5], std::uint32_t context);
  virtual std::uint32_t GetSampleValue(std::uint32_t handle, std::uint32_t selector, SampleValueBuffer* buffer,
                                       std::uint32_t context);
  // As GetSampleValue; a text value ends with its terminator inside the
  // buffer's capacity.
  virtual std::uint32_t GetSampleText(std::uint32_t handle, std::uint32_t selector, SampleValueBuffer* buffer,
                                      std::uint32_t context);

 private:
  // The transport's status, or 1 without an endpoint.
  win::DWORD Call(const void* request, std::uint32_t length, void* reply, std::uint32_t capacity);
  std::uint32_t HandleCommand(std::uint32_t command, std::uint32_t handle);
  std::uint32_t ValueCommand(std::uint32_t command, std::uint32_t handle, std::uint32_t selector,
                             SampleValueBuffer* buffer);

  TransportEndpoint* endpoint_ = nullptr;
};

// A capacity of 0 or less leaves the destination; a shorter source is
// copied whole, a longer one cut to capacity - 1 bytes and terminated.
void CopyAnsiString(char* destination, const char* source, int capacity);

}  // namespace orvex
