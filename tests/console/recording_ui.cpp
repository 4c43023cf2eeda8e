// A UI plug-in for the module panel's tests, on CUiModule: "ui_recording.so".
// Its module id is whatever the host calls it with.
//
// Recording: every call appends "0x<code> thread <tid> in <input hex>" to
// "<ORVEX_ROOT>/ui-calls.txt" (tests/plugins/call_record.h); UI_INIT
// records "init <input length>" instead of its input, which is the host
// callback's address; RecordingUiHostCallback() gives the callback kept.
//
// Behaviour, from DWORD values of HKLM "SOFTWARE\OrvexTest\RecordingUi":
//   Throw         a code that throws a C++ exception
//   FailInit      UI_INIT's status (default 0)
//   ButtonStatus  UI_BUTTON's status (default 0); ButtonResult its result
//   Veto          UI_QUERY_CLOSE's result is 0
//   Need          UI_EDIT_TASK_PARAMS asks for this many output bytes
//   ButtonFlags   byte i: the flags of button i (default 0: all shown)
//   PanelFlags    the description's panel flags
//   Icons         non-zero: tree icons 23008, 23011, 23009 of the program
//   LongCaption   non-zero: button 0's caption is 64 letters, unterminated
// A twin without "OrvexIoctl" is built from the same file.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/ui/ui_module.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "tests/plugins/call_record.h"

namespace {

using namespace orvex;

DWORD Setting(const char16_t* name, DWORD fallback = 0) {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\OrvexTest\\RecordingUi", 0, win::KEY_READ, key.out()) != 0)
    return fallback;
  DWORD value = fallback;
  ReadRegistryDword(key.get(), name, &value);
  return value;
}

std::string Hex(const void* in, DWORD length) {
  std::string text;
  char byte[3];
  for (DWORD i = 0; in && i < length && i < 64; ++i) {
    std::snprintf(byte, sizeof(byte), "%02x", static_cast<const std::uint8_t*>(in)[i]);
    text += byte;
  }
  return text;
}

class RecordingUi : public CUiModule {
 public:
  explicit RecordingUi(DWORD id) : CUiModule(id) {}
  void GetPanelDescription(PanelDescription* description) override {
    *description = PanelDescription{};
    const DWORD flags = Setting(u"ButtonFlags");
    const char16_t* captions[4] = {u"Первая", u"Вторая", u"Третья", u"Четвёртая"};
    for (int i = 0; i < kPanelButtons; ++i) {
      description->button_flags[i] = (flags >> (8 * i)) & 0xFF;
      std::memcpy(description->captions[i], captions[i], std::char_traits<char16_t>::length(captions[i]) * 2);
    }
    if (Setting(u"LongCaption"))
      for (auto& c : description->captions[0]) c = u'Ж';
    description->panel_flags = Setting(u"PanelFlags");
    // Byte i of ButtonStyles: 0 the plug-in's own images, n built-in set n - 1.
    const DWORD styles = Setting(u"ButtonStyles");
    for (int i = 0; i < kPanelButtons; ++i)
      if (const DWORD style = (styles >> (8 * i)) & 0xFF) description->art.button_styles[i] = 0x10000 + style - 1;
    if (Setting(u"SecondTexts"))
      for (int i = 0; i < kPanelButtons; ++i) std::memcpy(description->second_texts[i], u"Подробнее", 9 * 2);
    if (Setting(u"Icons")) {
      description->module = win::GetModuleHandleW(nullptr);
      description->art.tree_icons[0] = 23008;
      description->art.tree_icons[1] = 23011;
      description->art.tree_icons[2] = 23009;
    }
  }
  DWORD OnButton(DWORD) override { return Setting(u"ButtonResult"); }
  DWORD QueryClose(DWORD) override { return Setting(u"Veto") ? 0 : 1; }
};

RecordingUi* module = nullptr;

DWORD Call(DWORD module_id, DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
           DWORD* result) {
  if (!module) module = new RecordingUi(module_id);
  const std::string head = "0x" + [&] {
    char text[16];
    std::snprintf(text, sizeof(text), "%X", code);
    return std::string(text);
  }() + " thread " + std::to_string(win::GetCurrentThreadId());
  if (code == UI_INIT) {
    testing::AppendRootLine("ui-calls.txt", head + " init " + std::to_string(in_length));
  } else {
    testing::AppendRootLine("ui-calls.txt", head + " in " + Hex(in, in_length));
  }
  if (Setting(u"Throw", 0xFFFFFFFF) == code) throw std::runtime_error("the plug-in failed");
  if (code == UI_INIT && Setting(u"FailInit")) return Setting(u"FailInit");
  if (code == UI_BUTTON && Setting(u"ButtonStatus")) return Setting(u"ButtonStatus");
  if (code == UI_EDIT_TASK_PARAMS && out_length && *out_length < Setting(u"Need")) {
    *out_length = Setting(u"Need");
    return kStatusBufferTooSmall;
  }
  return module->Control(module_id, 0, 0, code, in, in_length, out, out_length, result);
}

}  // namespace

#ifndef RECORDING_UI_WITHOUT_ENTRY
extern "C" __attribute__((visibility("default"))) DWORD ORVEX_STDCALL
OrvexIoctl(DWORD module_id, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length,
           DWORD* result) {
  return Call(module_id, code, in, in_length, out, out_length, result);
}
#endif

// The host callback this plug-in was given, for the tests to compare.
extern "C" __attribute__((visibility("default"))) void* RecordingUiHostCallback() {
  return module ? reinterpret_cast<void*>(module->host_callback()) : nullptr;
}
