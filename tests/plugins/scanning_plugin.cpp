// A kernel-side plug-in on the framework that has the host scan objects for
// the tests: "svc_scanning.so", module id 'TSCN', file token "scanning"
// ("svc_scanning_fgrd.so": the same under the file monitor's id 'FGRD').
// The test reaches it through the control centre's module requests.
//
// Module codes:
//   0x30003  a host code relayed (tests/plugins/host_relay.h).
//   0x30005  in ScanCall then the object name (UTF-16, with terminator):
//            HOST_SCAN_OBJECT on this thread for the sender's process with
//            the request the call describes. Out ScanAnswer, then the block
//            (block_bytes), the UTF-16 text with its terminator, the 8-bit
//            text with its terminator and both lists through their closing
//            empty name. The lists are kept, numbered from 0 in the order
//            handed out, for 0x30007.
//            With kGiveOwnBlock the request carries a block of the plug-in's
//            own (one item, object "%NAME=" + the name, infection
//            "@INFECT=inf@NAME=Reported") and the flags word 0x2000, as a
//            report does; that block is not returned.
//   0x30007  in {u32 list number}: HOST_RELEASE of that list (also one
//            given back before); out {u32 status}.
//   0x30009  in {u32 process id} then as 0x30005: the same scan while this
//            thread impersonates that process (as the file monitor does the
//            process that opened the file); out as 0x30005, or status 8
//            when the process's token cannot be had.
//   0x30010  in {u32 option id, u32 out capacity} then the data (may be
//            none): HOST_OPTION with that head; out {u32 status, u32 result,
//            u32 out length} then the output.
//   0x30008  in {u32 threads, u32 milliseconds} then per thread {u32
//            expected flags} and the names (UTF-16, each terminated): every
//            thread scans its name over and over for that long; out {u32
//            scans, u32 wrong answers, u32 failed calls}.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/string_blocks.h"
#include "platform/ntapi.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "tests/plugins/host_relay.h"
#include "tests/plugins/scanning_plugin.h"

namespace {

using namespace orvex;

using namespace scanning_plugin;

// The build "svc_scanning_fgrd.so" runs under the file monitor's id.
#if SCANNING_AS_FILE_MONITOR
constexpr DWORD kOwnId = ModuleId("FGRD");
#else
constexpr DWORD kOwnId = kModuleId;
#endif

std::mutex g_lists_lock;
std::vector<void*> g_lists;

std::uint32_t KeepList(void* list) {
  if (!list) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> hold(g_lists_lock);
  g_lists.push_back(list);
  return static_cast<std::uint32_t>(g_lists.size() - 1);
}

std::uint32_t NameListBytes(const char* list) {
  if (!list) return 0;
  const char* at = list;
  while (*at) at += std::strlen(at) + 1;
  return static_cast<std::uint32_t>(at - list + 1);
}

const ModuleInfoEntry kInfo[] = {
    {0, 2u, 3u},
    {kModuleInfoEnd, {}, {}},
};

class CScanningModule : public CServiceModule {
 public:
  CScanningModule() : CServiceModule(kOwnId, u"scanning", kInfo, nullptr) {}

  DWORD ModuleIoctl(DWORD pid, DWORD tid, DWORD code, const void* in, DWORD in_length, void* out,
                    DWORD* out_length, DWORD*) override {
    switch (code) {
      case kRelayHost: return RelayToHost(pid, tid, in, in_length, out, out_length);
      case kScan: return Scan(pid, tid, in, in_length, out, out_length);
      case kRelease: return Release(in, in_length, out, out_length);
      case kScanAtOnce: return ScanAtOnce(pid, tid, in, in_length, out, out_length);
      case kScanAsClient: return ScanAsClient(pid, tid, in, in_length, out, out_length);
      case kOption: return Option(pid, tid, in, in_length, out, out_length);
      default: return kStatusNotHandled;
    }
  }

 private:
  static DWORD Scan(DWORD pid, DWORD tid, const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < sizeof(ScanCall) + 2 || !out || !out_length || *out_length < sizeof(ScanAnswer))
      return kStatusBadArgument;
    ScanCall call;
    std::memcpy(&call, in, sizeof(call));
    std::u16string name((in_length - sizeof(ScanCall)) / 2, u'\0');
    std::memcpy(name.data(), static_cast<const char*>(in) + sizeof(ScanCall), name.size() * 2);
    if (call.give & kUnterminatedName) name.assign(40000, u'a');

    void* block = nullptr;
    std::uint32_t context = 0, flags = 0;
    void* list = nullptr;
    void* list2 = nullptr;
    WCHAR wide[256] = {};
    char narrow[512] = {};
    ScanObjectRequest request{};
    request.object_name = call.give & kNullName ? nullptr : name.c_str();
    request.display_name = request.object_name;
    request.kind_a = call.kind_a;
    request.kind_b = call.kind_b;
    request.word16 = call.word16;
    request.options = call.options;
    request.param_a = call.param_a;
    request.param_b = call.param_b;
    if (call.give & kGiveBlock) request.result_block = &block;
    ResultBlock* own = nullptr;
    if (call.give & kGiveOwnBlock) {
      const std::u16string object = u"%NAME=" + name;
      const ResultItem item{object.c_str(), u"@INFECT=inf@NAME=Reported", u"%INFECTED=", -1, {1, 1, 0, 0}};
      own = PackResultBlock(&item, 1, nullptr, 0, 0, kResultCollectStrings);
      block = own;
      request.result_block = &block;
      flags = kScanFound;
    }
    if (call.give & kGiveContext) request.context = &context;
    if (call.give & kGiveFlags) request.result_flags = &flags;
    if (call.give & kGiveLists) {
      request.string_list = &list;
      request.string_list2 = &list2;
    }
    if (call.give & kGiveTexts) {
      request.wide_text = wide;
      request.narrow_text = narrow;
    }
    DWORD result = 0xFFFFFFFFu;
    const DWORD length = call.give & kShortRequest ? 40 : sizeof(request);
    ScanAnswer answer{};
    answer.status = CallHost(HOST_SCAN_OBJECT, pid, tid, &request, length, nullptr, nullptr, &result);
    answer.result = result;
    answer.flags = flags;

    if (own) {
      std::free(own);
      block = nullptr;
    }
    const auto* packed = static_cast<const ResultBlock*>(block);
    answer.block_bytes = packed ? packed->total_size : 0;
    answer.wide_bytes = (call.give & kGiveTexts) ? (win::lstrlenW(wide) + 1) * 2 : 0;
    answer.narrow_bytes = (call.give & kGiveTexts) ? static_cast<std::uint32_t>(std::strlen(narrow) + 1) : 0;
    answer.list_bytes = NameListBytes(static_cast<const char*>(list));
    answer.list2_bytes = NameListBytes(static_cast<const char*>(list2));
    const std::uint32_t total = sizeof(answer) + answer.block_bytes + answer.wide_bytes + answer.narrow_bytes +
                                answer.list_bytes + answer.list2_bytes;
    if (*out_length < total) return kStatusBufferTooSmall;
    answer.list_number = KeepList(list);
    answer.list2_number = KeepList(list2);
    auto* at = static_cast<char*>(out);
    std::memcpy(at, &answer, sizeof(answer));
    at += sizeof(answer);
    const std::pair<const void*, std::uint32_t> parts[] = {{block, answer.block_bytes},
                                                           {wide, answer.wide_bytes},
                                                           {narrow, answer.narrow_bytes},
                                                           {list, answer.list_bytes},
                                                           {list2, answer.list2_bytes}};
    for (const auto& [data, bytes] : parts) {
      if (bytes) std::memcpy(at, data, bytes);
      at += bytes;
    }
    *out_length = total;
    return kStatusOk;
  }

  static DWORD ScanAsClient(DWORD pid, DWORD tid, const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 4) return kStatusBadArgument;
    win::HANDLE process = win::OpenProcess(win::PROCESS_QUERY_INFORMATION, win::FALSE, InputWord(in, 0));
    if (!process) return kStatusBadArgument;
    win::HANDLE token = 0;
    const win::BOOL opened = win::OpenProcessToken(process, win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE,
                                              &token);
    win::CloseHandle(process);
    if (!opened) return kStatusBadArgument;
    const win::BOOL impersonating = win::ImpersonateLoggedOnUser(token);
    win::CloseHandle(token);
    if (!impersonating) return kStatusBadArgument;
    const DWORD status = Scan(pid, tid, static_cast<const char*>(in) + 4, in_length - 4, out, out_length);
    win::RevertToSelf();
    return status;
  }

  static DWORD Option(DWORD pid, DWORD tid, const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 8 || !out || !out_length || *out_length < 12) return kStatusBadArgument;
    const DWORD capacity = std::min<DWORD>(InputWord(in, 1), *out_length - 12);
    std::string request(sizeof(HostOptionHead), '\0');
    HostOptionHead head{sizeof(HostOptionHead), InputWord(in, 0), sizeof(HostOptionHead), in_length - 8, {}};
    std::memcpy(request.data(), &head, sizeof(head));
    request.append(static_cast<const char*>(in) + 8, in_length - 8);
    auto* reply = static_cast<std::uint8_t*>(out);
    DWORD length = capacity;
    DWORD result = 0xFFFFFFFFu;
    const DWORD status = CallHost(HOST_OPTION, pid, tid, request.data(), static_cast<DWORD>(request.size()),
                                  capacity ? reply + 12 : nullptr, capacity ? &length : nullptr, &result);
    if (!capacity) length = 0;
    const DWORD words[3] = {status, result, length};
    std::memcpy(reply, words, sizeof(words));
    *out_length = 12 + std::min(length, capacity);
    return kStatusOk;
  }

  static DWORD Release(const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 4 || !out || !out_length || *out_length < 4) return kStatusBadArgument;
    void* list = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_lists_lock);
      const DWORD number = InputWord(in, 0);
      if (number >= g_lists.size()) return kStatusBadArgument;
      list = g_lists[number];
    }
    const DWORD status = CallHost(HOST_RELEASE, 0, 0, &list, sizeof(list), nullptr, nullptr, nullptr);
    std::memcpy(out, &status, 4);
    *out_length = 4;
    return kStatusOk;
  }

  static DWORD ScanAtOnce(DWORD pid, DWORD tid, const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 8 || !out || !out_length || *out_length < 12) return kStatusBadArgument;
    const DWORD threads = InputWord(in, 0);
    const DWORD milliseconds = InputWord(in, 1);
    if (threads == 0 || threads > 64 || in_length < 8 + 4 * threads) return kStatusBadArgument;
    std::vector<std::uint32_t> expected(threads);
    std::memcpy(expected.data(), static_cast<const char*>(in) + 8, 4 * threads);
    std::vector<std::u16string> names;
    const auto* text = reinterpret_cast<const char16_t*>(static_cast<const char*>(in) + 8 + 4 * threads);
    const std::size_t chars = (in_length - 8 - 4 * threads) / 2;
    std::u16string current;
    for (std::size_t i = 0; i < chars && names.size() < threads; ++i) {
      if (text[i]) {
        current.push_back(text[i]);
      } else {
        names.push_back(current);
        current.clear();
      }
    }
    if (names.size() != threads) return kStatusBadArgument;

    std::atomic<DWORD> scans{0}, wrong{0}, failed{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<std::thread> workers;
    for (DWORD t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        do {
          void* block = nullptr;
          std::uint32_t flags = 0xFFFFFFFFu;
          ScanObjectRequest request{};
          request.object_name = request.display_name = names[t].c_str();
          request.kind_a = request.kind_b = 0x1001A;
          request.word16 = 0xFFFFFFFFu;
          request.param_a = 0x20;
          request.param_b = 0x813;
          request.result_block = &block;
          request.result_flags = &flags;
          DWORD result = 0;
          const DWORD status = CallHost(HOST_SCAN_OBJECT, pid, tid, &request, sizeof(request), nullptr, nullptr,
                                        &result);
          ++scans;
          if (status != kStatusOk) {
            ++failed;
          } else if (flags != expected[t] || result != expected[t] || (expected[t] != 0) != (block != nullptr)) {
            ++wrong;
          }
        } while (std::chrono::steady_clock::now() < end);
      });
    }
    for (auto& worker : workers) worker.join();
    const DWORD answer[3] = {scans.load(), wrong.load(), failed.load()};
    std::memcpy(out, answer, sizeof(answer));
    *out_length = sizeof(answer);
    return kStatusOk;
  }
};

CScanningModule g_module;

}  // namespace
