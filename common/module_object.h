// The root of every plug-in's module object, the entry shape that plug-ins
// and their hosts call each other through, and the status codes of those
// calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/wintypes.h"

// The entry and the callbacks are stdcall on 32-bit x86; on x86_64 there is
// one C calling convention and the attribute would be ignored.
#if defined(__i386__)
#define ORVEX_STDCALL __attribute__((stdcall))
#else
#define ORVEX_STDCALL
#endif

namespace orvex {

using win::DWORD;
using win::HMODULE;

// The nine-argument entry: module id, client process id, client thread id,
// code, input, input length, output, output length (in/out), result word.
// The plug-in's `OrvexIoctl`, the host callbacks handed to plug-ins and the
// module objects' `Control` all have this shape.
using OrvexIoctlFn = DWORD(ORVEX_STDCALL*)(DWORD module_id, DWORD process_id, DWORD thread_id,
                                           DWORD code, const void* in, DWORD in_length, void* out,
                                           DWORD* out_length, DWORD* result);
using ModuleCallback = OrvexIoctlFn;

// Status codes of plug-in calls, module requests and host callbacks.
constexpr DWORD kStatusOk = 0;
constexpr DWORD kStatusBufferTooSmall = 5;  // the output length then holds the size needed
constexpr DWORD kStatusNotHandled = 7;
constexpr DWORD kStatusBadArgument = 8;
constexpr DWORD kStatusNoAnswer = 10;  // the module's QueryOption did not answer
constexpr DWORD kStatusWrongModule = 11;
constexpr DWORD kStatusTransportFailed = 12;
constexpr DWORD kStatusOutOfMemory = 13;
constexpr DWORD kStatusNotInitialised = 14;  // no module object, or a settings document failed
constexpr DWORD kStatusNoText = 16;          // the module's GetText did not answer

// Four-character module ids are written as they read: ModuleId("ORXP").
constexpr DWORD ModuleId(const char (&code)[5]) {
  return (DWORD(std::uint8_t(code[0])) << 24) | (DWORD(std::uint8_t(code[1])) << 16) |
         (DWORD(std::uint8_t(code[2])) << 8) | DWORD(std::uint8_t(code[3]));
}

// The n-th 32-bit word of a call's input, which may sit at any address.
inline DWORD InputWord(const void* in, int n) {
  DWORD word;
  std::memcpy(&word, static_cast<const std::uint8_t*>(in) + 4 * n, sizeof(word));
  return word;
}

// True when [offset, offset + length) lies inside an input of `in_length`
// bytes, without wrapping.
constexpr bool InputHolds(DWORD in_length, DWORD offset, DWORD length) {
  return offset <= in_length && length <= in_length - offset;
}

class CModuleObject {
 public:
  explicit CModuleObject(DWORD module_id) : module_id_(module_id) {}
  CModuleObject(const CModuleObject&) = delete;
  CModuleObject& operator=(const CModuleObject&) = delete;

  // Answers every code as not handled.
  virtual DWORD Control(DWORD module_id, DWORD process_id, DWORD thread_id, DWORD code,
                        const void* in, DWORD in_length, void* out, DWORD* out_length,
                        DWORD* result);
  virtual ~CModuleObject() = default;

  HMODULE resource_instance() const { return resource_instance_; }
  HMODULE module_instance() const { return module_instance_; }
  DWORD module_id() const { return module_id_; }
  ModuleCallback host_callback() const { return host_callback_; }

 protected:
  HMODULE resource_instance_ = 0;  // where the module's texts are loaded from
  HMODULE module_instance_ = 0;    // the module's own file
  DWORD module_id_;
  ModuleCallback host_callback_ = nullptr;
};

}  // namespace orvex
