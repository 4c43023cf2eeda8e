/*
 * Wraps the host's single callback so that callers pass plain arguments and get a fallback value
 * when the call fails. SetHostCallback has to run first: it stores the module id and the callback
 * that CallHost reads for each call, and until then CallHost reports "not initialised". A typical
 * wrapper builds a request record on the stack, sends it with its size and reads the answer from
 * the result word or an output area. FormatCountsStatusText joins the caller's counts with the
 * engine's version text, which it asks the host for.
 */
#include "plugins/framework/host_services.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "platform/module_state.h"
#include "platform/text.h"

namespace orvex {

namespace {

// Set once at MOD_INIT and read by every thread of the plug-in.
std::atomic<ServiceHostCallback> g_callback{nullptr};
std::atomic<DWORD> g_module_id{0};

// A fixed-size 8-bit text field: the source cut to the field, terminated.
void CopyNarrow(char* field, std::size_t size, const char* text) {
  // n stops at size - 1 at the latest, so the clearing below leaves at least one zero as the
  // terminator and no stale stack bytes behind the text.
  std::size_t n = 0;
  if (text)
    while (n + 1 < size && text[n]) ++n;
  std::memcpy(field, text ? text : "", n);
  std::memset(field + n, 0, size - n);
}

}  // namespace

void SetHostCallback(DWORD module_id, ServiceHostCallback callback) {
  // The id is stored before the callback, so a thread that sees the first callback also sees the
  // id that belongs to it.
  g_module_id.store(module_id);
  g_callback.store(callback);
}

ServiceHostCallback HostCallback() { return g_callback.load(); }
DWORD HostModuleId() { return g_module_id.load(); }

DWORD CallHost(DWORD code, DWORD process_id, DWORD thread_id, const void* in, DWORD in_length,
               void* out, DWORD* out_length, DWORD* result) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // stores a new one in between.
  ServiceHostCallback callback = g_callback.load();
  if (!callback) return kStatusNotInitialised;
  // The host is the program: its code, and the threads it starts while it
  // answers, run in the program's module state.
  win::ModuleStateScope host_state(win::ProgramModuleState());
  return callback(g_module_id.load(), process_id, thread_id, code, in, in_length, out, out_length,
                  result);
}

DWORD HostShowMessage(const WCHAR* text, DWORD style, DWORD kind, DWORD assumed_answer,
                      DWORD process_id) {
  // The block carries the pointer, not the characters, so the text must stay valid until the call
  // returns.
  HostMessageBlock block{text, style, assumed_answer, kind};
  // Preset, so a host that reports success without writing an answer still yields the assumed one.
  DWORD answer = assumed_answer;
  if (CallHost(HOST_MESSAGE, process_id, 0, &block, sizeof(block), nullptr, nullptr, &answer) !=
      kStatusOk)
    return assumed_answer;
  return answer;
}

DWORD HostShowMessageCopy(const WCHAR* text, DWORD style, DWORD kind, DWORD assumed_answer,
                          DWORD process_id) {
  const int length = win::lstrlenW(text);
  // One unit more than the length, for the terminator. The copy lives just as long as the call and
  // is freed on its single way out.
  auto* copy = static_cast<WCHAR*>(std::malloc((static_cast<std::size_t>(length) + 1) * sizeof(WCHAR)));
  if (!copy) return assumed_answer;
  CopyString(copy, text, length + 1);
  DWORD answer = HostShowMessage(copy, style, kind, assumed_answer, process_id);
  std::free(copy);
  return answer;
}

DWORD HostReportResults(DWORD process_id, const ResultItem* items, DWORD count, DWORD report_kind,
                        DWORD word3, DWORD word4) {
  HostReportBlock block{items, count, report_kind, word3, word4, 0};
  DWORD result = 0;
  if (CallHost(HOST_REPORT_RESULTS, process_id, 0, &block, sizeof(block), nullptr, nullptr,
               &result) != kStatusOk)
    return 1;
  return result;
}

DWORD HostRelay(const void* data, DWORD length, void* reply, DWORD reply_capacity) {
  // The host gets the address of this local copy of the capacity. Whatever it writes back there is
  // dropped, so the caller learns the status but not the length of the reply.
  DWORD capacity = reply_capacity;
  DWORD result = 0;
  return CallHost(HOST_RELAY, 0, 0, data, length, reply, &capacity, &result);
}

DWORD HostToControlCentre(DWORD module_id, DWORD command, DWORD process_id, DWORD thread_id,
                          const void* data, DWORD length, void* out, DWORD* out_length,
                          DWORD* result) {
  // Head and data travel as one block: 8 bytes of data behind the 20-byte head make 28. The data
  // pointer is not touched when length is 0, so it may be null then.
  const std::size_t size = sizeof(HostControlCentreHead) + length;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size));
  if (!buffer) return kStatusOutOfMemory;
  const HostControlCentreHead head{4, module_id, command, 4, length};
  std::memcpy(buffer, &head, sizeof(head));
  if (length) std::memcpy(buffer + sizeof(head), data, length);
  DWORD status = CallHost(HOST_TO_CONTROL_CENTRE, process_id, thread_id, buffer,
                          static_cast<DWORD>(size), out, out_length, result);
  std::free(buffer);
  return status;
}

DWORD HostOption(DWORD option_id, void* out, DWORD* out_length, const void* data, DWORD length,
                 const WCHAR* name) {
  // This bound protects the fixed stack buffer below: 512 bytes still fit, 513 are refused before
  // anything is copied. The caller cannot tell this 0 from a 0 the host answered.
  if (length > kHostOptionMaxData) return 0;
  std::uint8_t buffer[sizeof(HostOptionHead) + kHostOptionMaxData];
  HostOptionHead head{};
  head.size = sizeof(HostOptionHead);
  head.option_id = option_id;
  head.data_offset = sizeof(HostOptionHead);
  head.data_length = length;
  CopyString(head.name, name, static_cast<int>(std::size(head.name)));
  std::memcpy(buffer, &head, sizeof(head));
  if (length) std::memcpy(buffer + sizeof(head), data, length);
  DWORD result = 0;
  if (CallHost(HOST_OPTION, 0, 0, buffer, static_cast<DWORD>(sizeof(head) + length), out,
               out_length, &result) != kStatusOk)
    return 0;
  return result;
}

HKEY HostOpenProfileKey(const WCHAR* name, DWORD word1, DWORD word2) {
  HostProfileKeyRequest request{};
  request.size = sizeof(request);
  request.word1 = word1;
  request.word2 = word2;
  CopyString(request.name, name, static_cast<int>(std::size(request.name)));
  // The opened key comes back in the callback's result word, not in an output area; 0 stands for
  // no key.
  DWORD key = 0;
  if (CallHost(HOST_OPEN_PROFILE_KEY, 0, 0, &request, sizeof(request), nullptr, nullptr, &key) !=
      kStatusOk)
    return 0;
  return key;
}

DWORD HostBalloon(DWORD kind, DWORD display_ms, const WCHAR* text) {
  HostBalloonRequest request{};
  request.size = sizeof(request);
  request.kind = kind;
  request.display_ms = display_ms;
  CopyString(request.text, text, static_cast<int>(std::size(request.text)));
  DWORD result = 0;
  // The status is returned here, unlike in the wrappers that hand back the result word; result
  // just gives the host a place to write.
  return CallHost(HOST_BALLOON, 0, 0, &request, sizeof(request), nullptr, nullptr, &result);
}

// Answers 0 when the call fails, never a value made from the name.
DWORD HostNamedValue(const char* name, DWORD value) {
  HostNamedValueRequest request{};
  CopyNarrow(request.name, sizeof(request.name), name);
  request.value = value;
  DWORD result = 0;
  if (CallHost(HOST_NAMED_VALUE, 0, 0, &request, sizeof(request), nullptr, nullptr, &result) !=
      kStatusOk)
    return 0;
  return result;
}

EngineInfo HostEngineInfo() {
  EngineInfo info{};
  DWORD length = sizeof info;
  // A failing host may have filled part of the record, so it is zeroed again rather than returned
  // half written.
  if (CallHost(HOST_ENGINE_INFO, 0, 0, nullptr, 0, &info, &length, nullptr) != kStatusOk) info = EngineInfo{};
  // Limits the text to 63 characters whatever the host wrote, since FormatCountsStatusText appends
  // it as a terminated string.
  info.version_text[63] = 0;
  return info;
}

HostCounters HostCountsOf() {
  HostCounters counters{};
  DWORD length = sizeof counters;
  if (CallHost(HOST_COUNTERS, 0, 0, nullptr, 0, &counters, &length, nullptr) != kStatusOk) counters = HostCounters{};
  return counters;
}

void FormatCountsStatusText(WCHAR* text, int capacity, int template_id, const WCHAR* tags, std::uint32_t scanned,
                            std::uint32_t infected, std::uint32_t cleaned, const WCHAR* fourth) {
  if (!text || capacity < 1) return;
  const EngineInfo info = HostEngineInfo();
  std::vector<WCHAR> templ(static_cast<std::size_t>(capacity), 0);
  LoadModuleString(template_id, templ.data(), capacity);
  // The counts are passed as texts, so each "%d" has to become "%s" before the fill: "%d of %d"
  // turns into "%s of %s". Testing the next unit too keeps the loop inside the terminated
  // template.
  for (int i = 0; templ[i] && templ[i + 1]; ++i)
    if (templ[i] == u'%' && templ[i + 1] == u'd') templ[i + 1] = u's';
  const std::u16string counts[3] = {win::WideFromUtf8(std::to_string(scanned)),
                                    win::WideFromUtf8(std::to_string(infected)),
                                    win::WideFromUtf8(std::to_string(cleaned))};
  // The pointers refer to the strings in counts, which must outlive the fill. Without a fourth
  // value the count passed below is 3, so the null in its place is not counted as a value.
  const WCHAR* values[] = {counts[0].c_str(), counts[1].c_str(), counts[2].c_str(), fourth, nullptr};
  text[0] = 0;
  FillTemplate(text, capacity, templ.data(), tags, values, fourth ? 4 : 3);
  // Appended after the fill, so the version text gets whatever room the filled template has left.
  AppendString(text, info.version_text, capacity);
}

void HostStatusText(const WCHAR* text) {
  // The length is in bytes and includes the terminator: "ab" is sent as (2 + 1) * 2 = 6.
  CallHost(HOST_STATUS_TEXT, 0, 0, text, static_cast<DWORD>((win::lstrlenW(text) + 1) * sizeof(WCHAR)), nullptr,
           nullptr, nullptr);
}

}  // namespace orvex
