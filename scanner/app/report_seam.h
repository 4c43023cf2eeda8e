// Where the scanner hands its reports to the on-demand scan module. The
// report channel installs its routines here; until it does (or when it is
// not built in), every call is a no-op and the scanner works the same.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

struct ResultList;
struct TransportEndpoint;

// Statistics status codes.
constexpr int kStatsStopped = 1;
constexpr int kStatsError = 2;
constexpr int kStatsWaiting = 3;
constexpr int kStatsScanning = 4;
constexpr int kStatsCleaning = 5;
constexpr int kStatsFinished = 6;

struct ReportChannelHooks {
  void (*open)();   // open the endpoint
  void (*hello)();
  void (*goodbye)();
  void (*close)();  // goodbye and close
  void (*log_line)(const win::WCHAR* text);
  void (*command_line)(const win::WCHAR* targets);
  // The statistics document from the scan totals with this status.
  void (*statistics)(int status);
  // Every object whose report holds results; the list stays the caller's.
  void (*found_object)(ResultList* list);
  void (*notice)(const win::WCHAR* text);
  void (*exit_code)(std::uint32_t code);
  void (*modal_state)(std::uint32_t value);
  // Asks the control centre (value 2: the submission settings).
  void (*cc_request)(std::uint32_t value);
  // The channel's endpoint, which the relay client shares.
  TransportEndpoint* (*endpoint)();
};

// Installs the routines (null members stay no-ops); null restores them all.
void SetReportChannelHooks(const ReportChannelHooks* hooks);

void ChannelOpen();
void ChannelHello();
void ChannelGoodbye();
void ChannelClose();
void ChannelLogLine(const win::WCHAR* text);
void ChannelCommandLine(const win::WCHAR* targets);
void ChannelStatistics(int status);
void ChannelFoundObject(ResultList* list);
void ChannelNotice(const win::WCHAR* text);
void ChannelExitCode(std::uint32_t code);
void ChannelModalState(std::uint32_t value);
void ChannelCcRequest(std::uint32_t value);
// Null when no channel is installed.
TransportEndpoint* ChannelEndpoint();

}  // namespace orvex
