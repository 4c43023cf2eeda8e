/*
 * Keeps one process-wide client endpoint and turns scanner events into coded requests on it. Sends
 * pass through SendToPlugin to Call, which runs the transport without the lock and then takes the
 * status into the shared flags. Opening resets those flags, and a hello with a non-zero answer
 * marks the module as listening. Results, log lines, command lines and statistics wait for that
 * mark, while notices, samples and the small value requests need only an enabled channel. Closing
 * says goodbye first, because that message still needs the endpoint.
 */
#include "scanner/app/report_channel.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/message_doc.h"
#include "common/string_blocks.h"
#include "platform/resources.h"
#include "scanner/app/scan_profile.h"
#include "scanner/engine/result_list.h"

namespace orvex {

namespace {

using win::WCHAR;

// The raw endpoint pointer in here mirrors g_endpoint; open and close change both under one lock.
ScanReportChannel g_channel{};
// Guards the flags; sends run outside it (the transport serialises them).
std::mutex g_lock;
// The endpoint behind g_channel.endpoint. Every send holds a copy while it
// runs, and the last holder closes the endpoint: a close on one thread
// never frees it under a send on another.
std::shared_ptr<TransportEndpoint> g_endpoint;
// Lies outside g_channel, so opening or closing the channel keeps the log target.
ReportChannelLog g_log = nullptr;

constexpr WCHAR kStatisticsItem[] = u"ORVEXSCANSTATISTIC";

// Counts the terminator: 3 characters give (3 + 1) * 2 = 8 bytes.
DWORD TextBytes(std::size_t chars) { return static_cast<DWORD>((chars + 1) * sizeof(WCHAR)); }

std::size_t TextLength(const WCHAR* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

TransportEndpoint* Endpoint() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_channel.endpoint;
}

// One request on the channel while it is enabled; the transport's status,
// or 1 when nothing was sent. What the status says about the module is
// taken into the channel's state, unless the channel was closed (and
// perhaps opened anew) meanwhile.
DWORD Call(DWORD code, const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  std::shared_ptr<TransportEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Tested again although SendToPlugin has just done so: another thread may have closed the
    // channel in between, and QueryLoadedModules comes here directly.
    if (!g_channel.enabled || !g_endpoint) return kTransportNotConnected;
    endpoint = g_endpoint;
  }
  const DWORD status = TransportCall(endpoint.get(), code, data, length, reply, reply_capacity);
  bool note_slow = false;
  ReportChannelLog log = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (endpoint == g_endpoint) {
      if (status == kTransportNotConnected) g_channel.enabled = 0;  // for good: the module is gone
      // Test and set happen under one lock, so two threads that both time out produce one log
      // line.
      if (status == kTransportNotTaken && !g_channel.slow_noted) {
        g_channel.slow_noted = 1;
        note_slow = true;
        log = g_log;
      }
    }
  }
  // Called with the lock released: g_lock is not recursive, and a log function that sent something
  // on this channel would lock it again.
  if (note_slow && log) {
    WCHAR text[512];
    if (win::LoadStringW(0, kModuleTooSlowId, text, 512) > 0) log(text);
  }
  return status;
}

bool Listening() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_channel.listening != 0;
}

// Sends a text with its terminator.
void SendText(DWORD code, const WCHAR* text, std::size_t chars) {
  // The copy supplies a terminator at the cut, since `text` may go on beyond `chars`.
  std::u16string copy(text, chars);
  SendToPlugin(code, copy.c_str(), TextBytes(chars), nullptr, 0);
}

void SendDword(DWORD code, std::uint32_t value) {
  // Lowest byte first, whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  SendToPlugin(code, bytes, 4, nullptr, 0);
}

// The one-time finding notice: string 496, cut to the notice limit.
void SendFindingNotice() {
  WCHAR text[kNoticeMaxChars + 1];
  int n = win::LoadStringW(0, kFindingNoticeId, text, kNoticeMaxChars + 1);
  // When the string can't be loaded, an empty text still goes out, as a terminator of 2 bytes.
  SendText(SCAN_MSG_NOTICE, text, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

int StatisticsStatusStringId(int status) {
  switch (status) {
    case kStatsStopped: return 483;
    case kStatsError: return 484;
    case kStatsWaiting: return 480;
    case kStatsScanning: return 481;
    case kStatsCleaning: return 482;
    case kStatsFinished: return 485;
  }
  return 0;
}

const ScanReportChannel& ReportChannelState() { return g_channel; }

void SetReportChannelLog(ReportChannelLog log) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_log = log;
}

void OpenScanReportChannel() {
  TransportEndpoint* made = TransportCreate(kScanClientId, kScanModuleId, 0, kScanChannelInline, nullptr,
                                            kScanChannelAckTimeout, kScanChannelFlags);
  std::shared_ptr<TransportEndpoint> endpoint;
  // Only a real endpoint gets the deleter; a shared_ptr built from a null pointer with a deleter
  // would still run it, on null.
  if (made) endpoint.reset(made, [](TransportEndpoint* e) { TransportClose(e); });
  std::shared_ptr<TransportEndpoint> previous;
  // The guard is declared after `previous`, so it is destroyed first: if this was the last hold on
  // the old endpoint, it closes after the unlock.
  std::lock_guard<std::mutex> guard(g_lock);
  previous = std::move(g_endpoint);
  g_endpoint = std::move(endpoint);
  // Also clears notice_sent and slow_noted, so each opened channel may give its notice and its
  // slow-module line once more.
  g_channel = ScanReportChannel{};
  g_channel.endpoint = made;
  g_channel.enabled = made ? 1 : 0;
}

int SendToPlugin(DWORD code, const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_channel.enabled || !g_endpoint) return 0;
  }
  return Call(code, data, length, reply, reply_capacity) == kTransportDone ? 1 : 0;
}

// Any non-zero byte among the four counts as an answer: 0 0 1 0 sets listening, while 0 0 0 0
// leaves it off. The lock is dropped before the send, which takes it itself.
void SendHello() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_channel.endpoint || g_channel.listening) return;
  }
  std::uint8_t reply[4] = {};
  if (SendToPlugin(SCAN_MSG_HELLO, nullptr, 0, reply, sizeof reply) &&
      (reply[0] | reply[1] | reply[2] | reply[3]) != 0) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_channel.listening = 1;
    g_channel.enabled = 1;
  }
}

// Listening ends whether or not the goodbye got through.
void SendGoodbye() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_channel.endpoint || !g_channel.listening) return;
  }
  SendToPlugin(SCAN_MSG_BYE, nullptr, 0, nullptr, 0);
  std::lock_guard<std::mutex> guard(g_lock);
  g_channel.listening = 0;
}

void CloseScanReportChannel() {
  SendGoodbye();
  std::shared_ptr<TransportEndpoint> endpoint;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    endpoint = std::move(g_endpoint);
    g_channel = ScanReportChannel{};
  }
  // Closed here, or by the send of another thread that still holds it.
  endpoint.reset();
}

// Packs the list into one block that serves both the result message and the sample, and is freed
// here. An empty list counts as success. The first item's flags alone decide whether this is a
// finding. With sendmail 1 a finding gives the one-time notice, with 2 the notice and then the
// sample; neither waits for listening.
int ReportFoundObject(const ResultList* list) {
  if (!list || list->count == 0) return 1;
  ResultBlock* block =
      PackResultBlock(list->items, list->count, nullptr, 0, 0, kResultStoreOffsets | kResultCollectStrings);
  if (!block) return 0;
  if (Listening()) SendToPlugin(SCAN_MSG_RESULT, block, block->total_size, nullptr, 0);
  const std::uint32_t sendmail = CurrentProfile().record.sendmail;
  const bool finding = (list->items[0].words[kItemFlags] & (kItemInfected | kItemContainsInfected)) != 0;
  if (finding && (sendmail == 1 || sendmail == 2)) {
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (!g_channel.notice_sent) first = true;
      // Set before the send, so a notice that fails is not tried again on this channel.
      g_channel.notice_sent = 1;
    }
    if (first) SendFindingNotice();
    if (sendmail == 2) SendToPlugin(SCAN_MSG_SAMPLE, block, block->total_size, nullptr, 0);
  }
  std::free(block);
  return 1;
}

// The && chain stops at the first failed write, and the document is freed on either outcome.
// `size` is set only on success.
int BuildScanStatistics(const ScanCounters& counters, int status, char* buffer, DWORD capacity, DWORD* size) {
  CommDoc* comm = CommDocCreate(kStatisticsItem, kScanClientId);
  if (!comm) return 0;
  const std::uint32_t zero = 0;
  WCHAR text[128] = {};
  // A status without a string id leaves the text empty, and STATUS is written as an empty string.
  if (int id = StatisticsStatusStringId(status)) win::LoadStringW(0, static_cast<win::UINT>(id), text, 128);
  int ok = NodeWrite(comm->doc, comm->data, u"TOTAL", NODE_DWORD, &counters.total, 4) &&
           NodeWrite(comm->doc, comm->data, u"INFECTED", NODE_DWORD, &counters.infected, 4) &&
           NodeWrite(comm->doc, comm->data, u"CLEANED", NODE_DWORD, &counters.cleaned, 4) &&
           NodeWrite(comm->doc, comm->data, u"ERRORS", NODE_DWORD, &zero, 4) &&
           NodeWrite(comm->doc, comm->data, u"ACTIONERRORS", NODE_DWORD, &zero, 4) &&
           NodeWrite(comm->doc, comm->data, u"STATUS", NODE_STRING, text,
                     static_cast<std::uint32_t>(TextBytes(TextLength(text))));
  // Goes in as the room in the buffer and comes back as the bytes written.
  std::uint32_t written = capacity;
  if (ok) ok = CommDocWrite(comm, buffer, &written);
  CommDocFree(comm);
  if (ok && size) *size = written;
  return ok ? 1 : 0;
}

// The flush follows even when the document could not be built or sent, and its own outcome is
// dropped.
int SendScanStatistics(const ScanCounters& counters, int status) {
  if (!Listening()) return 0;
  char buffer[kStatisticsCapacity];
  DWORD size = 0;
  int result = 0;
  if (BuildScanStatistics(counters, status, buffer, sizeof buffer, &size))
    result = SendToPlugin(SCAN_MSG_STATISTICS, buffer, size, nullptr, 0);
  SendToPlugin(SCAN_MSG_FLUSH, nullptr, 0, nullptr, 0);
  return result;
}

void SendLogLine(const WCHAR* text) {
  if (text && Listening()) SendText(SCAN_MSG_LOG_LINE, text, TextLength(text));
}

void SendCommandLine(const WCHAR* targets) {
  if (targets && Listening()) SendText(SCAN_MSG_COMMAND_LINE, targets, TextLength(targets));
}

void SendNotice(const WCHAR* text) {
  if (!text || !Endpoint()) return;
  std::size_t chars = TextLength(text);
  // A text of 2500 characters is cut to 1999, which with the terminator makes 4000 bytes.
  SendText(SCAN_MSG_NOTICE, text, chars > kNoticeMaxChars ? kNoticeMaxChars : chars);
}

void SendCcRequest(std::uint32_t value) {
  if (Endpoint()) SendDword(SCAN_MSG_CC_REQUEST, value);
}

void SendModalState(std::uint32_t value) {
  if (Endpoint()) SendDword(SCAN_MSG_MODAL, value);
}

void SendExitCodeValue(std::uint32_t code) {
  if (Endpoint()) SendDword(SCAN_MSG_EXIT_CODE, code);
}

// Uses Call directly because SendToPlugin would reduce the transport's status to 1 or 0.
DWORD QueryLoadedModules(void* buffer, DWORD size) {
  return Call(SCAN_MSG_MODULE_LIST, nullptr, 0, buffer, size);
}

// The plain pointer carries no hold of its own on the endpoint.
TransportEndpoint* ScanReportEndpoint() { return Endpoint(); }

}  // namespace orvex
