/*
 * Serves the messages that the scan library sends to the store monitor. Result blocks are checked,
 * copied, optionally reported to the host and turned into one text, which goes back inside the
 * reply or, when too long, waits in the pending store until the sender fetches it. Counter
 * messages are added to shared totals, and event messages go to a logger that looks them up in a
 * table built here. All of this state lives in the single object that SgrdChannel returns.
 */
#include "plugins/sgrd/sgrd_channel.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/module_object.h"
#include "common/result_messages.h"
#include "common/string_blocks.h"
#include "platform/threads.h"
#include "plugins/framework/host_services.h"

namespace orvex::sgrd {
namespace {

constexpr int kItemTextChars = 2048;

// The event table: string 499 + id for every event but 3 to 5.
std::vector<EventTableRow> BuildEventTable() {
  // Ids listed here get kind 0xD, id 16 gets 9 and the others 1. The texts run from string 500 for
  // id 1 to string 568 for id 69.
  static constexpr std::uint32_t kErrors[] = {11, 13, 15, 18, 19, 20, 24, 38, 39, 42, 43, 59, 61, 63, 65, 68};
  std::vector<EventTableRow> rows;
  for (std::uint32_t id = 1; id <= 69; ++id) {
    if (id >= 3 && id <= 5) continue;
    std::uint32_t kind = 1;
    for (std::uint32_t error : kErrors)
      if (error == id) kind = 0xD;
    if (id == 16) kind = 9;
    rows.push_back({id, kind, 499 + id});
  }
  // The logger gets only a pointer to the first row, so this row has to mark the end.
  rows.push_back({kEventTableEnd, 0, 0});
  return rows;
}

// One item's text: the parts of its line that are there.
std::u16string ItemText(int index, const std::vector<ResultItem>& items) {
  // The buffers start zeroed, so a part that is not filled in reads as empty. The type is
  // requested but not used in the text.
  std::vector<WCHAR> type(64), object(kItemTextChars), infection(kItemTextChars), action(kItemTextChars),
      error(kItemTextChars);
  ResultTextOut out{{type.data(), 64},
                    {object.data(), kItemTextChars},
                    {infection.data(), kItemTextChars},
                    {action.data(), kItemTextChars},
                    {error.data(), kItemTextChars}};
  FormatResultItem(index, items.data(), static_cast<int>(items.size()), nullptr, kResultFormFlags, &out);
  // The object's line, then each text that says something it does not
  // say yet (the line names the finding; an item without an action
  // repeats the finding there).
  std::u16string text = object.data();
  for (const std::vector<WCHAR>* part : {&infection, &action, &error}) {
    const std::u16string piece = part->data();
    // With the line "a.doc: X", the infection "X" is skipped as already said, while the action
    // "deleted" is added: "a.doc: X - deleted".
    if (piece.empty() || text.find(piece) != std::u16string::npos) continue;
    if (!text.empty()) text += u" - ";
    text += piece;
  }
  return text;
}

// Both result messages come here; report is true only for SGRD_MSG_RESULTS. Without a reply area
// large enough for the head, the items may still be reported but no text is made.
DWORD Results(bool report, DWORD process_id, const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  const bool answer = reply && reply_capacity >= sizeof(SgrdResultsReply);
  auto* out = static_cast<std::uint8_t*>(reply);
  std::uint32_t room = 0;
  if (answer) {
    room = reply_capacity - sizeof(SgrdResultsReply);
    // Offset 8 is text_bytes. It is set before the checks, so a refused message still tells the
    // sender how much room there is; on success the full head overwrites it.
    std::memcpy(out + 8, &room, 4);
  }
  if (!data || length < sizeof(ResultBlock)) return kStatusBadArgument;
  std::uint32_t size;
  std::memcpy(&size, data, 4);
  // The block's own size word must cover its head and stay within the message, because the copy
  // and the unpacking go by it.
  if (size < sizeof(ResultBlock) || size > length) return kStatusBadArgument;
  // The copy is the block's own, aligned for its items.
  std::unique_ptr<void, decltype(&std::free)> copy(std::malloc(size), &std::free);
  if (!copy) return kStatusOutOfMemory;
  std::memcpy(copy.get(), data, size);
  std::vector<ResultItem> items;
  if (!RebaseResultBlock(static_cast<const ResultBlock*>(copy.get()), size, &items)) return kStatusBadArgument;
  if (report && !items.empty())
    HostReportResults(SgrdChannel().logger.own_process_id(), items.data(), static_cast<DWORD>(items.size()),
                      kReportKindStoreMonitor, 0, 0);
  if (!answer) return kStatusOk;
  std::u16string joined;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    if (i) joined += u"\n";
    joined += ItemText(i, items);
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>((joined.size() + 1) * sizeof(WCHAR));
  // The size word the library wrote before sending does not cross the
  // transport (a reply area starts empty here): the real one is given.
  SgrdResultsReply head{};
  head.size = reply_capacity;
  head.text_bytes = bytes;
  // Ten characters need 22 bytes with the terminator. A reply area of 38 leaves 22 after the head,
  // so the text goes inline at offset 16; one of 30 leaves 14, so it is stored under an id for
  // this process.
  if (bytes > room) {
    head.pending_id = SgrdChannel().pending.Add(joined.c_str(), bytes, process_id);
    head.text_offset = 0;
  } else {
    head.pending_id = 0;
    head.text_offset = sizeof(SgrdResultsReply);
    std::memcpy(out + sizeof head, joined.c_str(), bytes);
  }
  std::memcpy(out, &head, sizeof head);
  return kStatusOk;
}

DWORD Counters(const void* data, DWORD length) {
  if (!data || length < sizeof(SgrdCountersMessage)) return kStatusBadArgument;
  SgrdCountersMessage message;
  std::memcpy(&message, data, sizeof message);
  SgrdCounters& counters = SgrdChannel().counters;
  // Each addition is atomic by itself, but the three are not one step, so a reader may see some of
  // them before the others.
  counters.scanned += message.scanned;
  counters.infected += message.infected;
  counters.cleaned += message.cleaned;
  if (SgrdChannel().status_text) SgrdChannel().status_text();
  // The host is given this message's count, not the running total.
  const HostStatistics statistics{message.scanned, 0};
  CallHost(HOST_STATISTICS, 0, 0, &statistics, sizeof statistics, nullptr, nullptr, nullptr);
  return kStatusOk;
}

}  // namespace

const EventTableRow* CSgrdEventLogger::EventTable() const {
  // Built once at the first call and not changed afterwards, so the returned pointer stays valid.
  static const std::vector<EventTableRow> rows = BuildEventTable();
  return rows.data();
}

SgrdChannelState::SgrdChannelState() : logger(win::GetCurrentProcessId()) {}

SgrdChannelState& SgrdChannel() {
  // Freed with the plug-in: what nobody fetched stays until then.
  static SgrdChannelState state;
  return state;
}

DWORD SgrdChannelCallback(DWORD code, DWORD process_id, DWORD, const void* data, DWORD length, void* reply,
                          DWORD reply_capacity) {
  // The codes below carry their number above the low 16 bits, which are 0x4753: messages 3 and 4
  // are 0x34753 and 0x44753. The relay code lies outside that pattern.
  if (code == RELAY_REQUEST) return HostRelay(data, length, reply, reply_capacity);
  switch (code) {
    case SGRD_MSG_FETCH_TEXT:
      return AnswerPendingFetch(&SgrdChannel().pending, process_id, data, length, reply, reply_capacity);
    case SGRD_MSG_COUNTERS:
      return Counters(data, length);
    case SGRD_MSG_RESULTS:
    case SGRD_MSG_RESULTS_TEXT:
      return Results(code == SGRD_MSG_RESULTS, process_id, data, length, reply, reply_capacity);
    case SGRD_MSG_EVENTS:
      return SgrdChannel().logger.LogEvents(data, length);
    default:
      return kStatusNotHandled;
  }
}

}  // namespace orvex::sgrd
