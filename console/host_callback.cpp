/*
 * Answers the requests that modules make of the control centre, whether called directly by a
 * plug-in or relayed from another process. HostCall finds the caller's panel, switches to the
 * program's module state and passes the call to Act, which picks the work by code and hands it to
 * the main window, the panel or the profile functions. The returned status tells whether the
 * request was acceptable, while the outcome goes into the result word, so a cancelled dialog still
 * returns kStatusOk. Records arrive as raw bytes, so their sizes and offsets are tested before
 * they are read.
 */
#include "console/host_callback.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/profiles.h"
#include "common/scheduler_task.h"
#include "common/settings_lock.h"
#include "common/strings.h"
#include "common/ui/host_codes.h"
#include "console/main_window.h"
#include "console/module_panel.h"
#include "platform/module_state.h"

namespace orvex::console {

namespace {

// A zero-terminated text at a byte offset inside the input; false when it
// does not end there.
bool TextInInput(const void* in, DWORD in_length, DWORD offset, std::u16string* text) {
  if (!in || offset >= in_length) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  text->clear();
  // The test on at + 1 keeps both bytes of a character inside the input, and memcpy allows an odd
  // offset. With in_length 10 and offset 4, the characters at 4, 6 and 8 are tried; if none is
  // zero, the text has no end and is refused.
  for (DWORD at = offset; at + 1 < in_length; at += 2) {
    char16_t c;
    std::memcpy(&c, bytes + at, 2);
    if (!c) return true;
    text->push_back(c);
  }
  return false;
}

// The input read as one name (a profile's), cut at its end.
std::u16string InputName(const void* in, DWORD in_length) {
  std::u16string name;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  // Unlike TextInInput, this accepts a missing terminator: four bytes holding two characters give
  // both as the name. An odd last byte is dropped.
  for (DWORD at = 0; at + 1 < in_length; at += 2) {
    char16_t c;
    std::memcpy(&c, bytes + at, 2);
    if (!c) break;
    name.push_back(c);
  }
  return name;
}

// A fixed text field of an input record, cut at its capacity.
template <std::size_t N>
std::u16string FieldText(const win::WCHAR (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length]) ++length;
  // A completely filled field has no terminator, so the counted length is passed instead of
  // relying on a zero.
  return std::u16string(field, length);
}

// A bare file name: no folder, no drive, no way up.
bool IsBareFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  return name.find_first_of(u"\\/:") == std::u16string::npos;
}

// Act has already checked that the input holds the fixed head and that result is set. The reply
// starts with three 32-bit words, followed by the user name from byte 12 and then the password.
DWORD Credentials(CModulePanel& panel, const void* in, DWORD in_length, void* out, DWORD* out_length,
                  DWORD* result) {
  HostUiCredentials head;
  std::memcpy(&head, in, sizeof(head));
  std::u16string prompt, user, password;
  if (!TextInInput(in, in_length, head.prompt_offset, &prompt) || !TextInInput(in, in_length, head.user_offset, &user) ||
      !TextInInput(in, in_length, head.password_offset, &password))
    return kStatusBadArgument;
  *result = 0;
  // Result is already 0 here, so a missing dialog function and a cancelled dialog look the same to
  // the caller: kStatusOk with result 0.
  if (!CredentialsDialog() || CredentialsDialog()(panel.m_hWnd, prompt, &user, &password) != win::IDOK)
    return kStatusOk;
  *result = 1;
  // Without room beyond the 12 head bytes, the caller learns only that the dialog was confirmed;
  // the buffer and its length stay untouched.
  if (!out || !out_length || *out_length <= 12) return kStatusOk;
  const DWORD capacity = *out_length;
  auto* bytes = static_cast<std::uint8_t*>(out);
  DWORD at = 12;
  auto put = [&](const std::u16string& text) {
    for (char16_t c : text) {
      if (at + 4 > capacity) break;  // room for this character and the terminator
      std::memcpy(bytes + at, &c, 2);
      at += 2;
    }
    if (at + 2 <= capacity) {
      std::memset(bytes + at, 0, 2);
      at += 2;
    }
  };
  put(user);
  // Taken between the two puts, because at is then the password's offset. A user name of two
  // characters plus terminator moves at from 12 to 18, so the head is 12, 12, 18; a password of
  // three characters then ends the reply at 26.
  const std::uint32_t head_out[3] = {12, 12, at};
  put(password);
  std::memcpy(bytes, head_out, sizeof(head_out));
  *out_length = at;
  return kStatusOk;
}

// Builds the task on the stack and passes its address with SendMessage, which returns only after
// the window has handled it. A posted message would outlive both the task and the input that
// Params points into.
DWORD NewTask(CMainWnd& main, HostCallOrigin origin, const void* in, DWORD in_length, DWORD* result) {
  HostUiNewTask input;
  std::memcpy(&input, in, sizeof(input));
  SchedulerTask task;
  SetTaskDefaults(&task);
  task.ModuleID = input.module_id;
  task.ActionCode = input.action_code;
  task.TriggerType = input.trigger_type;
  task.TriggerSettings = input.trigger_settings;
  task.StartFailSettings = input.start_fail_settings;
  task.ParamsSize = input.params_size;
  task.LastExec = input.last_exec;
  task.Enabled = input.enabled;
  task.RegId = input.reg_id;
  CopyString(task.Name, FieldText(input.name).c_str(), kTaskNameCapacity);
  if (input.params_size) {
    // Params points into the caller's input rather than to a copy, so its range must be checked
    // before the pointer is formed.
    if (!InputHolds(in_length, input.params_offset, input.params_size)) return kStatusBadArgument;
    task.Params = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(in)) + input.params_offset;
  }
  // Another process never skips the wizard: the user sees every task it adds.
  const win::WPARAM skip = origin == HostCallOrigin::kRelayed ? 0 : input.skip_wizard;
  *result = static_cast<DWORD>(main.SendMessage(WM_ADD_TASK, skip, reinterpret_cast<win::LPARAM>(&task)));
  return kStatusOk;
}

// The target panel is looked up before either route is taken, so a call to a module without a
// panel is refused whatever its code.
DWORD CallModule(CMainWnd& main, const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  HostUiModuleCall call;
  std::memcpy(&call, in, sizeof(call));
  if (!InputHolds(in_length, call.data_offset, call.data_length)) return kStatusBadArgument;
  CModulePanel* target = main.FindPanelAnyThread(call.target_module);
  if (!target) return kStatusBadArgument;
  const void* data = call.data_length ? static_cast<const std::uint8_t*>(in) + call.data_offset : nullptr;
  // Codes in these two ranges go through the main window's ModuleRequest, the rest to the target's
  // own plug-in. For example, 0x1FFFF and 0x30000 take the first route, 0x20000 the second. The
  // local none stands in when the caller gave no output length.
  if ((call.code >= 0x10000 && call.code <= 0x1FFFF) || (call.code >= 0x30000 && call.code <= 0x3FFFF)) {
    DWORD none = 0;
    return main.ModuleRequest(call.target_module, call.code, data, call.data_length, out,
                              out_length ? out_length : &none, result);
  }
  return target->CallPluginIoctl(call.code, data, call.data_length, out, out_length, result);
}

DWORD Act(HostCallOrigin origin, CMainWnd& main, CModulePanel& panel, DWORD module_id, DWORD process_id,
          DWORD code, const void* in, DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  // A null input fails like a short one, so a case that passes this test may read n bytes.
  auto input = [&](DWORD n) { return in && in_length >= n; };
  // These codes are forwarded under the calling module's own id before the switch sees them. Local
  // words replace a missing output length or result, so both are optional here, and a null input
  // always goes with length 0.
  if (IsHostUiModuleRequest(code)) {
    DWORD none = 0;
    DWORD value = 0;
    const DWORD status =
        main.ModuleRequest(module_id, code, in, in ? in_length : 0, out, out_length ? out_length : &none, &value);
    if (result) *result = value;
    return status;
  }
  switch (code) {
    case HOSTUI_PRESENCE:
      if (!result) return kStatusBadArgument;
      *result = 1;
      return kStatusOk;
    case HOSTUI_REFRESH_PANEL:
      if (!input(4)) return kStatusBadArgument;
      // Posted, so the caller does not wait for the panel to refresh and kStatusOk says nothing
      // about how the refresh went.
      main.PostMessage(WM_MODULE_STATE, InputWord(in, 0), static_cast<win::LPARAM>(module_id));
      return kStatusOk;
    case HOSTUI_MESSAGE: {
      if (!result) return kStatusBadArgument;
      std::u16string text;
      DWORD style = 0, answer = 0, flags = 0;
      // The two origins use different records: a relayed one gives its text as an offset that must
      // end inside the input, a plug-in's holds a direct pointer, where null means an empty text.
      if (origin == HostCallOrigin::kRelayed) {
        if (!input(sizeof(HostUiMessageRelayed))) return kStatusBadArgument;
        HostUiMessageRelayed message;
        std::memcpy(&message, in, sizeof(message));
        if (!TextInInput(in, in_length, message.text_offset, &text)) return kStatusBadArgument;
        style = message.style, answer = message.default_answer, flags = message.flags;
      } else {
        if (!input(sizeof(HostUiMessage))) return kStatusBadArgument;
        HostUiMessage message;
        std::memcpy(&message, in, sizeof(message));
        if (message.text) text = message.text;
        style = message.style, answer = message.default_answer, flags = message.flags;
      }
      *result = main.ShowModuleMessage(module_id, text.c_str(), style, answer, process_id, flags);
      return kStatusOk;
    }
    case HOSTUI_NOTHING:
      return kStatusOk;
    case HOSTUI_RELEASE_BLOCK:
      // Another process's pointer means nothing here.
      if (origin == HostCallOrigin::kRelayed) return kStatusNotHandled;
      if (!in) return kStatusBadArgument;
      // The input pointer is the block itself, so in_length plays no part. It must come from the
      // malloc family of the same C runtime, and the caller may not use it afterwards.
      std::free(const_cast<void*>(in));
      return kStatusOk;
    case HOSTUI_EDIT_SCAN_SETTINGS:
    case HOSTUI_EDIT_EXTENSIONS:
      if (!result) return kStatusBadArgument;
      *result = static_cast<DWORD>(
          panel.SendMessage(code == HOSTUI_EDIT_SCAN_SETTINGS ? WM_EDIT_SCAN_SETTINGS : WM_EDIT_EXTENSIONS));
      return kStatusOk;
    case HOSTUI_CREDENTIALS:
      if (!input(sizeof(HostUiCredentials)) || !result) return kStatusBadArgument;
      return Credentials(panel, in, in_length, out, out_length, result);
    case HOSTUI_OPEN_MODULE_KEY:
      if (!input(4) || !result) return kStatusBadArgument;
      *result = panel.OpenModuleRegKey(InputWord(in, 0) != 0);
      return kStatusOk;
    case HOSTUI_MODULE_DESCRIPTION: {
      if (!result || !out || !out_length) return kStatusBadArgument;
      // The output length goes in as the buffer's capacity and comes back as the bytes copied;
      // result is 0 when nothing was.
      const DWORD copied = main.link().ReadModuleDescription(module_id, panel.description_slot(), out, *out_length);
      *out_length = copied;
      *result = copied != 0;
      return kStatusOk;
    }
    case HOSTUI_SCAN_SETTING: {
      if (!input(sizeof(HostUiScanSetting)) || !result) return kStatusBadArgument;
      HostUiScanSetting setting;
      std::memcpy(&setting, in, sizeof(setting));
      const std::u16string profile = FieldText(setting.profile);
      const bool write = setting.write != 0;
      const void* value = nullptr;
      std::uint32_t value_size = 0;
      if (write) {
        // The value to write is everything from value_offset to the end of the input, so no
        // separate length is sent: an offset 8 bytes before the end gives an 8-byte value. An
        // offset at the very end is refused, which means an empty value cannot be written.
        if (setting.value_offset >= in_length) return kStatusBadArgument;
        value = static_cast<const std::uint8_t*>(in) + setting.value_offset;
        value_size = in_length - setting.value_offset;
      }
      std::uint32_t size = out_length ? *out_length : 0;
      *result = panel.ModuleScanSettingValue(profile.c_str(), setting.setting_id, write ? nullptr : out, &size,
                                             value, value_size, write);
      // Only a read reports a size back; after a write the caller's output length is unchanged.
      if (!write && out_length) *out_length = size;
      return kStatusOk;
    }
    case HOSTUI_NEW_TASK:
      if (!input(sizeof(HostUiNewTask)) || !result) return kStatusBadArgument;
      return NewTask(main, origin, in, in_length, result);
    case HOSTUI_HELP: {
      if (!input(kHostUiHelpMinimum)) return kStatusBadArgument;
      std::u16string file;
      // Word 1 of the input is passed to ShowHelp, and word 2 is the byte offset of the file name.
      if (!TextInInput(in, in_length, InputWord(in, 2), &file)) return kStatusBadArgument;
      // Another process names only a help file of the program's folder.
      if (origin == HostCallOrigin::kRelayed && !IsBareFileName(file)) return kStatusBadArgument;
      main.ShowHelp(InputWord(in, 1), file.c_str(), panel.m_hWnd);
      return kStatusOk;
    }
    case HOSTUI_PROFILE_OPEN: {
      if (!input(sizeof(HostUiProfileOpen)) || !result) return kStatusBadArgument;
      HostUiProfileOpen open;
      std::memcpy(&open, in, sizeof(open));
      const std::u16string profile = FieldText(open.profile);
      *result = ProfileOpen(panel.key_name().c_str(), profile.c_str(), open.write != 0, u"Settings",
                            open.create_profile != 0);
      return kStatusOk;
    }
    case HOSTUI_PROFILE_LIST: {
      if (!out || !out_length) return kStatusBadArgument;
      // ProfileList counts in characters and the caller in bytes, hence the halving here and the
      // doubling below: a buffer of 101 bytes is offered as 50 characters.
      DWORD size = *out_length / 2;
      const int fit = ProfileList(panel.key_name().c_str(), static_cast<win::WCHAR*>(out), &size);
      if (!size) return kStatusNotInitialised;
      // The size is stored on this path too, so the caller gets ProfileList's count in bytes along
      // with the error.
      if (!fit) {
        *out_length = size * 2;
        return kStatusBufferTooSmall;
      }
      *out_length = size * 2;
      return kStatusOk;
    }
    case HOSTUI_PROFILE_CURRENT:
      if (!result) return kStatusBadArgument;
      // Four bytes hold one character and its terminator; anything smaller is refused before the
      // profile is looked up.
      if (!out || !out_length || *out_length < 4) return kStatusBufferTooSmall;
      *result = ProfileGetCurrent(panel.key_name().c_str(), static_cast<win::WCHAR*>(out),
                                  static_cast<int>(*out_length / 2));
      return kStatusOk;
    case HOSTUI_PROFILE_MAKE_CURRENT:
    case HOSTUI_PROFILE_DELETE: {
      // The name runs to its terminator or the end of the input, so a name of one character must
      // bring its terminator to reach four bytes.
      if (!input(4) || !result) return kStatusBadArgument;
      const std::u16string name = InputName(in, in_length);
      *result = code == HOSTUI_PROFILE_DELETE ? ProfileDelete(panel.key_name().c_str(), name.c_str())
                                              : ProfileMakeCurrent(panel.key_name().c_str(), name.c_str());
      return kStatusOk;
    }
    case HOSTUI_PROFILE_DELETE_ALL:
      if (!result) return kStatusBadArgument;
      *result = ProfileDeleteAll(panel.key_name().c_str());
      return kStatusOk;
    case HOSTUI_UNLOCK_SETTINGS:
      if (!result) return kStatusBadArgument;
      *result = UnlockSettings() ? 1 : 0;
      return kStatusOk;
    case HOSTUI_CALL_MODULE:
      if (!input(sizeof(HostUiModuleCall))) return kStatusBadArgument;
      return CallModule(main, in, in_length, out, out_length, result);
    default:
      return kStatusNotHandled;
  }
}

}  // namespace

// Until the main window exists, or when the module has no panel, every code gets
// kStatusBadArgument, even those that need no panel.
DWORD HostCall(HostCallOrigin origin, DWORD module_id, DWORD process_id, DWORD code, const void* in, DWORD in_length,
               void* out, DWORD* out_length, DWORD* result) {
  CMainWnd* main = MainWindow();
  CModulePanel* panel = main ? main->FindPanelAnyThread(module_id) : nullptr;
  if (!panel) return kStatusBadArgument;
  // The control centre's resources and windows, whichever module called.
  win::ModuleStateScope scope(win::ProgramModuleState());
  return Act(origin, *main, *panel, module_id, process_id, code, in, in_length, out, out_length, result);
}

// The thread id is accepted but not used. The origin is fixed here, so a relayed call must enter
// through HostCall to get the stricter rules.
DWORD ORVEX_STDCALL HostCallback(DWORD module_id, DWORD process_id, DWORD, DWORD code, const void* in,
                                 DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  return HostCall(HostCallOrigin::kPlugin, module_id, process_id, code, in, in_length, out, out_length, result);
}

}  // namespace orvex::console
