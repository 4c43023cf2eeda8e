// The channel between the store monitor ('SGR1') and the scan library
// inside the mail server ('SGR2'): the library's results become texts and
// host reports, its counters add up, long answers wait for their fetch and
// its log events become the host's event-log messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "plugins/framework/event_logger.h"
#include "plugins/framework/pending_replies.h"
#include "platform/wintypes.h"

namespace orvex::sgrd {

using win::DWORD;

constexpr DWORD SgrdMessageCode(DWORD number) { return 'S' + 256u * 'G' + 65536u * number; }
constexpr DWORD SGRD_MSG_FETCH_TEXT = SgrdMessageCode(1);
constexpr DWORD SGRD_MSG_COUNTERS = SgrdMessageCode(2);
constexpr DWORD SGRD_MSG_RESULTS = SgrdMessageCode(3);
constexpr DWORD SGRD_MSG_RESULTS_TEXT = SgrdMessageCode(4);
constexpr DWORD SGRD_MSG_EVENTS = SgrdMessageCode(5);
constexpr DWORD RELAY_REQUEST = 0x14843;
static_assert(SGRD_MSG_FETCH_TEXT == 0x14753);

constexpr DWORD kSgrdChannelOwnId = 'S' << 24 | 'G' << 16 | 'R' << 8 | '1';
constexpr DWORD kSgrdChannelPeerId = 'S' << 24 | 'G' << 16 | 'R' << 8 | '2';
constexpr DWORD kSgrdSharedAreaSize = 2048;
constexpr DWORD kSgrdAckTimeoutMs = 1000;
constexpr DWORD kReportKindStoreMonitor = 14;
constexpr DWORD kResultFormFlags = 0x10001;

// The head of the reply to messages 3 and 4; the text follows at 16 when
// inline.
struct SgrdResultsReply {
  std::uint32_t size;        // the reply area's
  std::uint32_t pending_id;  // 0: inline
  std::uint32_t text_bytes;  // with the terminator
  std::uint32_t text_offset; // 16 inline, else 0
};
static_assert(sizeof(SgrdResultsReply) == 16);

// Message 2's data.
struct SgrdCountersMessage {
  std::uint32_t word0;
  std::uint32_t scanned;
  std::uint32_t infected;
  std::uint32_t cleaned;
};
static_assert(sizeof(SgrdCountersMessage) == 16);

class CSgrdEventLogger : public CEventLogger {
 public:
  explicit CSgrdEventLogger(DWORD own_process_id) : CEventLogger(own_process_id) {}
  const EventTableRow* EventTable() const override;
};

// Added up by the transport's workers at once.
struct SgrdCounters {
  std::atomic<std::uint32_t> infected{0};
  std::atomic<std::uint32_t> scanned{0};
  std::atomic<std::uint32_t> cleaned{0};
  std::atomic<std::uint32_t> unused{0};
};

struct SgrdChannelState {
  SgrdChannelState();
  CSgrdEventLogger logger;
  CPendingReplyStore pending;
  SgrdCounters counters;
  // Sends the status text after the counters changed (none: nothing).
  std::function<void()> status_text;
};
SgrdChannelState& SgrdChannel();

// The channel's callback (common/transport.h).
DWORD SgrdChannelCallback(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length,
                          void* reply, DWORD reply_capacity);

}  // namespace orvex::sgrd
