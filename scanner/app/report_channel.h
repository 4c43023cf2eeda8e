// The scanner's report channel to the on-demand scan module: that it runs,
// each found object, the framing lines of its results list, the targets of
// each scan, its statistics, notices for the user, its exit code and a few
// requests. The scanner is the client: it sends coded requests over the
// transport ('ORVX' to 'ORXP') and never receives any. Without a module
// listening every call is a no-op and the scanner works the same.
//
// Calls come from the GUI thread and from the scan worker; the transport
// serialises the requests of the one endpoint.
#pragma once

#include <cstdint>

#include "common/scan_channel.h"
#include "common/transport.h"
#include "platform/wintypes.h"
#include "scanner/app/exit_state.h"
#include "scanner/app/report_seam.h"

namespace orvex {

struct ResultList;

constexpr DWORD kScanChannelFlags = TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS;  // 5

constexpr DWORD kStatisticsCapacity = 1000;
constexpr DWORD kNoticeMaxChars = 1999;
constexpr int kFindingNoticeId = 496;

// The scanner's five counters are the totals the exit state reads (one
// record, one instance: Totals()).
using ScanCounters = ScanTotals;

// Statistics status codes: kStats* of scanner/app/report_seam.h.
// The string id of a status code's text, or 0 for none.
int StatisticsStatusStringId(int status);

// The process-wide state.
struct ScanReportChannel {
  TransportEndpoint* endpoint;  // or none
  int enabled;                  // sends are attempted
  int listening;                // the module answered the hello; messages 3 to 7 go out
  int notice_sent;              // the one-time finding notice went out
  int slow_noted;               // the log has been told that the module was too slow
};
const ScanReportChannel& ReportChannelState();

// The line of the log that says, once per run, that the module did not
// take a message in time (the channel goes on with the next message).
constexpr int kModuleTooSlowId = 4070;
// Where that line goes (the scanner's results list); none: nowhere.
using ReportChannelLog = void (*)(const win::WCHAR* text);
void SetReportChannelLog(ReportChannelLog log);

void OpenScanReportChannel();
// 1 when sent; 0 when not enabled or the send failed. A peer found gone
// (status 1) turns the channel off for good; a module that is alive but
// did not take the message in time (status 10) loses only that message.
int SendToPlugin(DWORD code, const void* data, DWORD length, void* reply, DWORD reply_capacity);
void SendHello();
void SendGoodbye();
void CloseScanReportChannel();

// One object whose report holds results; the list stays the caller's. The
// notice options come from the current profile record (`sendmail`). 0 when
// the list could not be packed, else 1.
int ReportFoundObject(const ResultList* list);
// The statistics document from the counters, then the flush. The result
// of the document's send.
int SendScanStatistics(const ScanCounters& counters, int status);
void SendLogLine(const win::WCHAR* text);
void SendCommandLine(const win::WCHAR* targets);
void SendNotice(const win::WCHAR* text);
void SendCcRequest(std::uint32_t value);
void SendModalState(std::uint32_t value);
// SendExitCode sends GetExitCode() (report_channel_hooks.cpp); this one the
// given value.
void SendExitCode();
void SendExitCodeValue(std::uint32_t code);
// 1 when not enabled; otherwise the transport's status (0 with the list, 7
// when the buffer is too small). A peer found gone turns the channel off.
DWORD QueryLoadedModules(void* buffer, DWORD size);

// The endpoint that the relay client shares (RELAY_REQUEST), or null.
// Valid until CloseScanReportChannel; sends of this file keep their own
// hold on it, so a close never frees it under them.
TransportEndpoint* ScanReportEndpoint();

// The serialised statistics document: 1 with *size = its bytes (terminator
// included), 0 when it does not fit in `capacity`.
int BuildScanStatistics(const ScanCounters& counters, int status, char* buffer, DWORD capacity, DWORD* size);

// Installs the channel behind the scanner's report seam
// (scanner/app/report_seam.h): statistics from Totals(), the exit code
// from GetExitCode().
void InstallReportChannelHooks();

}  // namespace orvex
