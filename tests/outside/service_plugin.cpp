// Plug-ins for the kernel service's tests, written straight to the entry's
// shape (no framework), one behaviour per build (SERVICE_PLUGIN_KIND):
//   good          records its calls in "<root>/calls-<module id>.txt" and
//                 relays module codes 0x30000 + n as host code n (and
//                 0x3FFFF as the host code in the input's first word); its
//                 exeProc records "<root>/setup-calls.txt" and answers the
//                 action from 5 on, else 0
//   no_ioctl      exports no OrvexIoctl
//   query_14, query_11  MOD_QUERY answers that status
//   init_fails    MOD_INIT answers 3
//   init_throws   MOD_INIT raises an exception
//   uninit_hangs  MOD_UNINIT never returns
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugins/framework/plugin_interface.h"
#include "tests/plugins/call_record.h"

using orvex::DWORD;

#if !KIND_NO_IOCTL
namespace {

#define KIND_IS(name) (std::strcmp(SERVICE_PLUGIN_KIND, #name) == 0)

orvex::ServiceHostCallback g_host = nullptr;
void Record(DWORD module_id, const std::string& line) { orvex::testing::RecordCall(module_id, line); }

// The reply of a relayed host call: {status, result, out length}, then the
// output.
struct RelayReply {
  std::uint32_t status;
  std::uint32_t result;
  std::uint32_t out_length;
};

// Module code 0x3FFFF: the host code the input's first word names, the
// rest as its input.
constexpr DWORD kRelayWideHostCode = 0x3FFFF;

// Module code 0x30000 + n: host code n. The input is the host call's input,
// except for HOST_MESSAGE, whose text the input carries (UTF-16) and whose
// kind and assumed answer are the first two words.
DWORD RelayToHost(DWORD module_id, DWORD pid, DWORD tid, DWORD code, const void* in,
                  DWORD in_length, void* out, DWORD* out_length) {
  if (!g_host || !out || !out_length || *out_length < sizeof(RelayReply)) return orvex::kStatusBadArgument;
  DWORD host_code = code - 0x30000;
  auto* reply = static_cast<RelayReply*>(out);
  DWORD host_out_length = *out_length - sizeof(RelayReply);
  DWORD result = 0xFFFFFFFF;
  char* host_out = static_cast<char*>(out) + sizeof(RelayReply);
  DWORD status;
  if (host_code == orvex::HOST_MESSAGE) {
    if (!in || in_length < 8) return orvex::kStatusBadArgument;
    std::uint32_t words[2];
    std::memcpy(words, in, 8);
    std::u16string text(reinterpret_cast<const char16_t*>(static_cast<const char*>(in) + 8),
                        (in_length - 8) / 2);
    orvex::HostMessageBlock block{text.c_str(), 0x34, words[1], words[0]};
    status = g_host(module_id, pid, tid, host_code, &block, sizeof(block), nullptr, nullptr, &result);
    host_out_length = 0;
  } else {
    status = g_host(module_id, pid, tid, host_code, in, in_length, host_out, &host_out_length, &result);
  }
  reply->status = status;
  reply->result = result;
  reply->out_length = host_out_length;
  *out_length = sizeof(RelayReply) + std::min<DWORD>(host_out_length, *out_length - sizeof(RelayReply));
  return orvex::kStatusOk;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD ORVEX_STDCALL
OrvexIoctl(DWORD module_id, DWORD pid, DWORD tid, DWORD code, const void* in, DWORD in_length,
           void* out, DWORD* out_length, DWORD* result) {
  char line[128];
  switch (code) {
    case orvex::MOD_QUERY:
      Record(module_id, "QUERY");
      if (KIND_IS(query_14)) return orvex::kStatusNotInitialised;
      if (KIND_IS(query_11)) return orvex::kStatusWrongModule;
      if (!result) return orvex::kStatusBadArgument;
      *result = 1;
      return orvex::kStatusOk;
    case orvex::MOD_INIT: {
      Record(module_id, "INIT " + std::to_string(in_length));
      if (KIND_IS(init_fails)) return 3;
      if (KIND_IS(init_throws)) throw std::runtime_error("init");
      if (!in || in_length < sizeof(orvex::ServiceHostCallback) || !out || !out_length ||
          *out_length < 8)
        return orvex::kStatusBadArgument;
      g_host = reinterpret_cast<orvex::ServiceHostCallback>(const_cast<void*>(in));
      orvex::InitReply reply{8, 4};
      std::memcpy(out, &reply, sizeof(reply));
      return orvex::kStatusOk;
    }
    case orvex::MOD_START: {
      Record(module_id, "START");
      static const char16_t kText[] = u"Работает";
      g_host(module_id, 0, 0, orvex::HOST_STATUS_TEXT, kText, sizeof(kText), nullptr, nullptr, nullptr);
      std::uint32_t one = 1;
      g_host(module_id, 0, 0, orvex::HOST_STATE_CHANGED, &one, sizeof(one), nullptr, nullptr, nullptr);
      return orvex::kStatusOk;
    }
    case orvex::MOD_GET_STATE:
      Record(module_id, "GET_STATE");
      if (result) *result = 1;
      return orvex::kStatusOk;
    case orvex::MOD_RUN_NOW:
      std::snprintf(line, sizeof(line), "RUN_NOW %u pid %u tid %u", in && in_length >= 4 ? *static_cast<const DWORD*>(in) : 0xFFFFFFFFu, pid, tid);
      Record(module_id, line);
      return orvex::kStatusOk;
    case orvex::MOD_GET_INFO: {
      Record(module_id, "GET_INFO");
      if (!out || !out_length || *out_length < 648) {
        if (out_length) *out_length = 648;
        return orvex::kStatusBufferTooSmall;
      }
      std::memset(out, 0, 648);
      std::uint32_t head[2] = {648, 0};
      std::memcpy(out, head, sizeof(head));
      *out_length = 648;
      return orvex::kStatusOk;
    }
    case orvex::MOD_REQUEST_STOP:
      Record(module_id, "REQUEST_STOP");
      return orvex::kStatusOk;
    case orvex::MOD_UNINIT:
      Record(module_id, "UNINIT " + std::to_string(in && in_length >= 4 ? *static_cast<const DWORD*>(in) : 0));
      if (KIND_IS(uninit_hangs))
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      return orvex::kStatusOk;
    case kRelayWideHostCode: {
      // Host codes above 16 bits: the code is the input's first word.
      if (!in || in_length < 4) return orvex::kStatusBadArgument;
      DWORD host_code = 0;
      std::memcpy(&host_code, in, 4);
      return RelayToHost(module_id, pid, tid, 0x30000 + host_code, static_cast<const char*>(in) + 4, in_length - 4,
                         out, out_length);
    }
    default:
      if (code > 0x2FFFF && code < 0x3FFFF)
        return RelayToHost(module_id, pid, tid, code, in, in_length, out, out_length);
      std::snprintf(line, sizeof(line), "CODE 0x%X", code);
      Record(module_id, line);
      return orvex::kStatusNotHandled;
  }
}

extern "C" __attribute__((visibility("default"))) DWORD ORVEX_STDCALL
exeProc(DWORD action, const char16_t* document) {
  std::string path;
  for (const char16_t* c = document; c && *c; ++c) path.push_back(static_cast<char>(*c));
  orvex::testing::AppendRootLine("setup-calls.txt",
                                 std::string(SERVICE_PLUGIN_KIND) + " " + std::to_string(action) + " " + path);
  return action >= 5 ? action : 0;
}
#endif
