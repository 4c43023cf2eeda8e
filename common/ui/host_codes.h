// The control centre's answers to its UI plug-ins: the host codes a plug-in
// passes to the callback it got with UI_INIT, and the inputs they take.
// The callback has the OrvexIoctl shape (common/module_object.h); the module
// id names the calling module. A call whose needs are not met answers 8,
// an unknown code 7.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

constexpr std::uint32_t HOSTUI_PRESENCE = 0;          // res = 1
constexpr std::uint32_t HOSTUI_REFRESH_PANEL = 1;     // in {u32 flags}
constexpr std::uint32_t HOSTUI_MESSAGE = 2;           // in HostUiMessage; res = the answer
constexpr std::uint32_t HOSTUI_NOTHING = 3;
constexpr std::uint32_t HOSTUI_RELEASE_BLOCK = 7;     // in: a block the host allocated
constexpr std::uint32_t HOSTUI_EDIT_SCAN_SETTINGS = 9;  // res 1 when saved
constexpr std::uint32_t HOSTUI_CREDENTIALS = 10;      // in HostUiCredentials; res; out
constexpr std::uint32_t HOSTUI_OPEN_MODULE_KEY = 11;  // in {u32 write}; res = key or 0
constexpr std::uint32_t HOSTUI_MODULE_DESCRIPTION = 14;  // out; res non-zero when any
constexpr std::uint32_t HOSTUI_SCAN_SETTING = 16;     // in HostUiScanSetting; res
constexpr std::uint32_t HOSTUI_EDIT_EXTENSIONS = 17;  // res 1 when saved
constexpr std::uint32_t HOSTUI_NEW_TASK = 18;         // in HostUiNewTask; res
constexpr std::uint32_t HOSTUI_HELP = 24;             // in {u32, context, u32 offset of the file}
constexpr std::uint32_t HOSTUI_PROFILE_OPEN = 25;     // in HostUiProfileOpen; res = key or 0
constexpr std::uint32_t HOSTUI_PROFILE_LIST = 26;     // out
constexpr std::uint32_t HOSTUI_PROFILE_CURRENT = 27;  // out; res
constexpr std::uint32_t HOSTUI_PROFILE_MAKE_CURRENT = 28;  // in name; res
constexpr std::uint32_t HOSTUI_PROFILE_DELETE = 29;   // in name; res
constexpr std::uint32_t HOSTUI_PROFILE_DELETE_ALL = 30;  // res
constexpr std::uint32_t HOSTUI_UNLOCK_SETTINGS = 40;  // res 1 when unlocked
constexpr std::uint32_t HOSTUI_CALL_MODULE = 48;      // in HostUiModuleCall

// Codes passed to the calling module's kernel-side half as module requests
// (besides 0x10000-0x1FFFF and 0x30000-0x3FFFF).
constexpr bool IsHostUiModuleRequest(std::uint32_t code) {
  return code == 4 || code == 8 || code == 12 || code == 15 || code == 19 || code == 21 || code == 36 ||
         code == 44 || (code >= 0x10000 && code <= 0x1FFFF) || (code >= 0x30000 && code <= 0x3FFFF);
}

// Code 2 from a plug-in in the control centre's process: the text is an
// address. Relayed by the kernel service it is a byte offset inside the
// input (HostUiMessageRelayed).
struct HostUiMessage {
  const win::WCHAR* text;
  std::uint32_t style;  // message-box style
  std::uint32_t default_answer;
  std::uint32_t flags;  // the module message's flags
};
static_assert(sizeof(HostUiMessage) == (sizeof(void*) == 8 ? 24 : 16));
struct HostUiMessageRelayed {
  std::uint32_t text_offset;
  std::uint32_t style;
  std::uint32_t default_answer;
  std::uint32_t flags;
};
static_assert(sizeof(HostUiMessageRelayed) == 16);

// Code 10: texts at byte offsets inside the input, zero-terminated. The
// output on OK: {u32 12, u32 12, u32 offset of the password, user name, 0,
// password, 0}.
struct HostUiCredentials {
  std::uint32_t word0;
  std::uint32_t word1;
  std::uint32_t prompt_offset;
  std::uint32_t user_offset;
  std::uint32_t password_offset;
};
static_assert(sizeof(HostUiCredentials) == 20);

constexpr int kHostUiProfileChars = 64;

// Code 16: one value of the named profile's scanner settings.
struct HostUiScanSetting {
  std::uint32_t word0;
  std::uint32_t setting_id;
  std::uint32_t value_offset;  // of the value to write, inside the input; the value runs to its end
  std::uint32_t write;
  win::WCHAR profile[kHostUiProfileChars];
};
static_assert(sizeof(HostUiScanSetting) == 144);

// Code 18: a new scheduled task; the Params text lies inside the input.
struct HostUiNewTask {
  std::uint32_t word0;
  std::uint32_t skip_wizard;  // the message's wParam
  std::uint32_t module_id;
  std::uint32_t action_code;
  std::uint32_t trigger_type;
  std::uint32_t trigger_settings;
  std::uint32_t start_fail_settings;
  std::uint32_t params_offset;
  std::uint32_t params_size;
  std::uint32_t last_exec;
  std::uint32_t enabled;
  std::uint32_t reg_id;
  win::WCHAR name[64];
};
static_assert(sizeof(HostUiNewTask) == 176);
static_assert(offsetof(HostUiNewTask, name) == 48);

// Code 24: the help file's name at a byte offset inside the input.
struct HostUiHelp {
  std::uint32_t word0;
  std::uint32_t context;
  std::uint32_t file_offset;
};
constexpr std::uint32_t kHostUiHelpMinimum = 14;

// Code 25.
struct HostUiProfileOpen {
  std::uint32_t word0;
  std::uint32_t write;
  std::uint32_t create_profile;
  win::WCHAR profile[kHostUiProfileChars];
};
static_assert(sizeof(HostUiProfileOpen) == 140);

// Code 48: a call to another module; the data lies inside the input.
struct HostUiModuleCall {
  std::uint32_t word0;
  std::uint32_t target_module;
  std::uint32_t code;
  std::uint32_t data_offset;
  std::uint32_t data_length;
};
static_assert(sizeof(HostUiModuleCall) == 20);

}  // namespace orvex
