// The channel between the e-mail client monitor ('MGR1') and its extension
// inside the mail client ('MGR2'): the texts the extension adds to mail,
// the version stamp of checked messages, scans by the kernel service, long
// answers kept for their fetch, a few host commands and the extension's
// log events.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "plugins/framework/event_logger.h"
#include "plugins/framework/pending_replies.h"
#include "plugins/mgrd/mgrd_settings.h"
#include "platform/wintypes.h"

namespace orvex::mgrd {

constexpr DWORD MgrdMessageCode(DWORD number) { return 'M' + 256u * 'G' + 65536u * number; }
constexpr DWORD MGRD_MSG_VERSION_STAMP = MgrdMessageCode(1);
constexpr DWORD MGRD_MSG_SUBJECT_TEXTS = MgrdMessageCode(2);
constexpr DWORD MGRD_MSG_NOTICE_TEXTS = MgrdMessageCode(3);
constexpr DWORD MGRD_MSG_NOTICE_TEXTS_ALT = MgrdMessageCode(4);
constexpr DWORD MGRD_MSG_FETCH_TEXT = MgrdMessageCode(5);
constexpr DWORD MGRD_MSG_SCAN = MgrdMessageCode(6);
constexpr DWORD MGRD_MSG_MENU_TEXTS = MgrdMessageCode(7);
constexpr DWORD MGRD_MSG_HOST_COMMAND = MgrdMessageCode(8);
constexpr DWORD MGRD_MSG_EVENTS = MgrdMessageCode(9);
static_assert(MGRD_MSG_VERSION_STAMP == 0x1474D);

constexpr DWORD kMgrdChannelOwnId = 'M' << 24 | 'G' << 16 | 'R' << 8 | '1';
constexpr DWORD kMgrdChannelPeerId = 'M' << 24 | 'G' << 16 | 'R' << 8 | '2';
constexpr DWORD kMgrdSharedAreaSize = 2048;
constexpr DWORD kMgrdAckTimeoutMs = 1000;
// The answer to a code that is no message of this channel, and to a host
// command the extension may not give.
constexpr DWORD kStatusUnknownMessage = 6;

// The data of message 6; the offsets count from the start of the data and
// name UTF-16 texts that end inside it.
struct MgrdScanMessage {
  std::uint32_t word0;
  std::uint32_t is_file;
  std::uint32_t object_name_offset;
  std::uint32_t display_name_offset;
  std::uint32_t text_choice;  // set: the UTF-16 finding text and the first list
};
static_assert(sizeof(MgrdScanMessage) == 20);

// The head of message 6's reply; the texts follow it.
struct MgrdScanReply {
  std::uint32_t used;
  std::uint32_t result_flags;
  std::uint32_t scan_result;
  std::uint32_t finding_offset;
  std::uint32_t pending_id;    // 0: inline
  std::uint32_t list_bytes;    // with the terminator
  std::uint32_t list_offset;   // 0: pending
};
static_assert(sizeof(MgrdScanReply) == 28);

// Message 8's data.
struct MgrdHostCommand {
  std::uint32_t word0;
  std::uint32_t host_code;
};
static_assert(sizeof(MgrdHostCommand) == 8);

class CMgrdEventLogger : public CEventLogger {
 public:
  explicit CMgrdEventLogger(DWORD own_process_id) : CEventLogger(own_process_id) {}
  const EventTableRow* EventTable() const override;
};

struct MgrdChannelState {
  MgrdChannelState();
  CMgrdEventLogger logger;
  CPendingReplyStore pending;
  // One lock for the settings, whoever writes them: the module's
  // operations and message 1.
  std::mutex settings_lock;
  MgrdSettings settings;
  // Sends the status text after a scan (none: nothing).
  std::function<void()> status_text;
};
MgrdChannelState& MgrdChannel();

// The channel's callback (common/transport.h).
DWORD MgrdChannelCallback(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length,
                          void* reply, DWORD reply_capacity);

}  // namespace orvex::mgrd
