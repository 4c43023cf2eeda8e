// The report channel behind the scanner's report seam. Apart from the
// channel itself, so that the channel links without the program's exit
// state and seam.
#include "scanner/app/report_channel.h"
#include "scanner/app/report_seam.h"
#include "scanner/app/scan_log.h"
#include "scanner/engine/memory_scan.h"

namespace orvex {

namespace {

void HookFoundObject(ResultList* list) { ReportFoundObject(list); }
void HookStatistics(int status) { SendScanStatistics(Totals(), status); }
void HookExitCode(std::uint32_t code) { SendExitCodeValue(code); }
// A warning of the scanner's own, not a line for the module.
void ChannelWarning(const win::WCHAR* text) { AddLogLine(text, kLineError, 0); }

}  // namespace

void SendExitCode() { SendExitCodeValue(GetExitCode()); }

void InstallReportChannelHooks() {
  ReportChannelHooks hooks{};
  hooks.open = OpenScanReportChannel;
  hooks.hello = SendHello;
  hooks.goodbye = SendGoodbye;
  hooks.close = CloseScanReportChannel;
  hooks.log_line = SendLogLine;
  hooks.command_line = SendCommandLine;
  hooks.statistics = HookStatistics;
  hooks.found_object = HookFoundObject;
  hooks.notice = SendNotice;
  hooks.exit_code = HookExitCode;
  hooks.modal_state = SendModalState;
  hooks.cc_request = SendCcRequest;
  hooks.endpoint = ScanReportEndpoint;
  SetReportChannelHooks(&hooks);
  SetReportChannelLog(ChannelWarning);
  // The memory scan asks the module for the loaded module files.
  SetLoadedModulesQuery(QueryLoadedModules);
}

}  // namespace orvex
