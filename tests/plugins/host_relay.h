// Module code 0x30003 of the test plug-ins on the framework: in {u32 host
// code} then that code's input, sent through the host callback; out {u32
// status, u32 result} then the host's output, out length 8 + its length.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/module_object.h"
#include "plugins/framework/host_services.h"

namespace orvex {

inline DWORD RelayToHost(DWORD pid, DWORD tid, const void* in, DWORD in_length, void* out,
                         DWORD* out_length) {
  if (!in || in_length < 4 || !out || !out_length || *out_length < 8) return kStatusBadArgument;
  auto* reply = static_cast<std::uint8_t*>(out);
  DWORD host_length = *out_length - 8;
  DWORD result = 0;
  DWORD status = CallHost(InputWord(in, 0), pid, tid, static_cast<const std::uint8_t*>(in) + 4,
                          in_length - 4, reply + 8, &host_length, &result);
  std::memcpy(reply, &status, 4);
  std::memcpy(reply + 4, &result, 4);
  *out_length = 8 + std::min(host_length, *out_length - 8);
  return kStatusOk;
}

}  // namespace orvex
