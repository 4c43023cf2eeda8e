/*
 * Forwards each scanner report to the matching routine in one shared hook table and does nothing
 * where the slot is null. SetReportChannelHooks copies the caller's struct, so
 * InstallReportChannelHooks can fill a local one and let it go. Install before the first report
 * that matters, since a call made earlier is dropped, not queued.
 */
#include "scanner/app/report_seam.h"

namespace orvex {

namespace {

ReportChannelHooks g_hooks{};

}  // namespace

void SetReportChannelHooks(const ReportChannelHooks* hooks) { g_hooks = hooks ? *hooks : ReportChannelHooks{}; }

void ChannelOpen() {
  if (g_hooks.open) g_hooks.open();
}
void ChannelHello() {
  if (g_hooks.hello) g_hooks.hello();
}
void ChannelGoodbye() {
  if (g_hooks.goodbye) g_hooks.goodbye();
}
void ChannelClose() {
  if (g_hooks.close) g_hooks.close();
}
void ChannelLogLine(const win::WCHAR* text) {
  if (g_hooks.log_line) g_hooks.log_line(text);
}
void ChannelCommandLine(const win::WCHAR* targets) {
  if (g_hooks.command_line) g_hooks.command_line(targets);
}
void ChannelStatistics(int status) {
  if (g_hooks.statistics) g_hooks.statistics(status);
}
void ChannelFoundObject(ResultList* list) {
  if (g_hooks.found_object) g_hooks.found_object(list);
}
void ChannelNotice(const win::WCHAR* text) {
  if (g_hooks.notice) g_hooks.notice(text);
}
void ChannelExitCode(std::uint32_t code) {
  if (g_hooks.exit_code) g_hooks.exit_code(code);
}
void ChannelModalState(std::uint32_t value) {
  if (g_hooks.modal_state) g_hooks.modal_state(value);
}
void ChannelCcRequest(std::uint32_t value) {
  if (g_hooks.cc_request) g_hooks.cc_request(value);
}
// Callers must allow for null, which also comes back when an installed table leaves endpoint
// unset.
TransportEndpoint* ChannelEndpoint() { return g_hooks.endpoint ? g_hooks.endpoint() : nullptr; }

}  // namespace orvex
