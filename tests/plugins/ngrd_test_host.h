// A host callback of the tests' own for the internet monitor's UI plug-in:
// it records every call, answers the module's state block (code 14), the
// kernel-side requests and the registry keys (codes 11 and 25) as a test
// sets them, and opens no window.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/module_object.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "plugins/ngrd_ui/ngrd_settings.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/winuser.h"

namespace orvex::ngrd::testing {

struct HostCall {
  DWORD code;
  DWORD process_id;
  std::string in;
  bool had_result;
};

struct TestHost {
  std::mutex lock;
  std::vector<HostCall> calls;
  // Code 14's block, or a failure.
  std::uint32_t block[3] = {12, 1, 0};
  DWORD state_status = 0;
  // Module requests: status and result.
  DWORD state_request_status = 0, module_state = 1;
  DWORD repair_status = 0, repair_result = 1;

  std::vector<DWORD> Codes() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<DWORD> codes;
    for (const HostCall& call : calls) codes.push_back(call.code);
    return codes;
  }
  int Count(DWORD code) {
    int n = 0;
    for (DWORD c : Codes()) n += c == code;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock);
    calls.clear();
  }
};

inline TestHost& Host() {
  static TestHost host;
  return host;
}

inline DWORD ORVEX_STDCALL TestHostCallback(DWORD module_id, DWORD process_id, DWORD, DWORD code, const void* in,
                                            DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  TestHost& host = Host();
  {
    std::lock_guard<std::mutex> hold(host.lock);
    host.calls.push_back({code, process_id, in ? std::string(static_cast<const char*>(in), in_length) : "",
                          result != nullptr});
  }
  if (module_id != ModuleId("NGRD")) return kStatusBadArgument;
  switch (code) {
    case 1:
      return in && in_length >= 4 ? kStatusOk : kStatusBadArgument;
    case 9:
      if (!result) return kStatusBadArgument;
      *result = 1;
      return kStatusOk;
    case 11:
    case 25: {
      if (!result) return kStatusBadArgument;
      // As the control centre opens them: the module's Settings key, and
      // the current profile's.
      const std::u16string path = code == 11 ? u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Ngrd\\Settings"
                                             : std::u16string(kNgrdSettingsKey);
      win::HKEY key = 0;
      if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, &key) != win::ERROR_SUCCESS)
        return 1;
      *result = key;
      return kStatusOk;
    }
    case 14:
      if (!result || !out || !out_length) return kStatusBadArgument;
      if (host.state_status) return host.state_status;
      std::memcpy(out, host.block, std::min<DWORD>(*out_length, 12));
      *out_length = std::min<DWORD>(*out_length, 12);
      *result = 1;
      return kStatusOk;
    case 0x10008:
      if (result) *result = host.module_state;
      return host.state_request_status;
    case 0x10014:
      return kStatusOk;
    case 0x30001:
      if (result) *result = host.repair_result;
      return host.repair_status;
    default:
      return kStatusNotHandled;
  }
}

// The tests' answers to the modal windows that show, in order (a dialog
// shown with none left is cancelled and counted), and the texts of the
// message boxes among them.
struct DialogAnswers {
  std::vector<std::function<void(win::HWND)>> answers;
  std::vector<std::u16string> boxes;
  int shown = 0;
  int unexpected = 0;
};
inline DialogAnswers& Answers() {
  static DialogAnswers answers;
  return answers;
}
inline void AnswerNext(win::HWND dialog) {
  DialogAnswers& a = Answers();
  ++a.shown;
  if (win::HWND text = win::GetDlgItem(dialog, 0xFFFF)) a.boxes.push_back(win::GetWindowTextString(text));
  if (a.answers.empty()) {
    ++a.unexpected;
    win::EndDialog(dialog, win::IDCANCEL);
    return;
  }
  auto answer = std::move(a.answers.front());
  a.answers.erase(a.answers.begin());
  answer(dialog);
}
inline void Then(std::function<void(win::HWND)> answer) { Answers().answers.push_back(std::move(answer)); }
inline void ResetAnswers() { Answers() = DialogAnswers{}; }
inline void Click(win::HWND dialog, int id) { win::SendMessageW(win::GetDlgItem(dialog, id), win::BM_CLICK, 0, 0); }

}  // namespace orvex::ngrd::testing
