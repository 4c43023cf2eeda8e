// A UI plug-in for the control centre's tests: it edits task parameters.
// UI_EDIT_TASK_PARAMS asks for TEST_PLUGIN_NEED bytes of output (status 5
// with that size while the output is smaller), then answers the document
// "edited <input document size> <output capacity>". UI_QUERY_CLOSE refuses
// the end of the session when its 4-byte input equals TEST_PLUGIN_VETO, and
// does not handle it at all when that is "fail". The private code 0x40000
// (clean these start-up files) appends its input to the file
// TEST_PLUGIN_RECORD and answers the result TEST_PLUGIN_CLEAN_RESULT.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/module_object.h"
#include "common/ui/ui_module.h"

using orvex::DWORD;

extern "C" __attribute__((visibility("default"))) DWORD ORVEX_STDCALL
OrvexIoctl(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
           DWORD* result) {
  switch (code) {
    case orvex::UI_QUERY:
      if (result) *result = 1;
      return orvex::kStatusOk;
    case orvex::UI_INIT:
      return orvex::kStatusOk;
    case orvex::UI_QUERY_CLOSE: {
      const char* veto = std::getenv("TEST_PLUGIN_VETO");
      if (result) *result = 1;
      if (veto && std::strcmp(veto, "fail") == 0) {
        if (result) *result = 0;
        return orvex::kStatusNotHandled;
      }
      DWORD argument = 0;
      if (in && in_length >= 4) std::memcpy(&argument, in, 4);
      if (veto && *veto && argument == std::strtoul(veto, nullptr, 10) && result) *result = 0;
      return orvex::kStatusOk;
    }
    case orvex::UI_EDIT_TASK_PARAMS: {
      if (!in || in_length < sizeof(orvex::EditTaskInput) || !out_length) return orvex::kStatusBadArgument;
      orvex::EditTaskInput head;
      std::memcpy(&head, in, sizeof(head));
      const char* need_text = std::getenv("TEST_PLUGIN_NEED");
      const DWORD need = need_text ? static_cast<DWORD>(std::strtoul(need_text, nullptr, 10)) : 0;
      if (*out_length < need) {
        *out_length = need;
        return orvex::kStatusBufferTooSmall;
      }
      char text[64];
      const int length = std::snprintf(text, sizeof(text), "edited %u %u", head.text_length, *out_length);
      if (!out || *out_length < static_cast<DWORD>(length)) return orvex::kStatusBadArgument;
      std::memcpy(out, text, static_cast<std::size_t>(length));
      *out_length = static_cast<DWORD>(length);
      if (result) *result = 1;
      return orvex::kStatusOk;
    }
    case 0x40000: {
      if (const char* record = std::getenv("TEST_PLUGIN_RECORD")) {
        if (FILE* file = std::fopen(record, "ab")) {
          if (in && in_length) std::fwrite(in, 1, in_length, file);
          std::fclose(file);
        }
      }
      const char* answer = std::getenv("TEST_PLUGIN_CLEAN_RESULT");
      if (result) *result = answer ? static_cast<DWORD>(std::strtoul(answer, nullptr, 10)) : 1;
      return orvex::kStatusOk;
    }
    default:
      return orvex::kStatusNotHandled;
  }
}
