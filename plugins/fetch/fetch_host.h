// What the update module's transfers and status share with the module
// object: the run's result codes and their texts, the remembered status
// fields, and the host calls made on the module's behalf.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/wintypes.h"
#include "plugins/framework/plugin_interface.h"

namespace orvex::fetch {

using win::DWORD;
using win::WCHAR;

// RunResult: the result of a run and of every transfer.
enum RunResult : DWORD {
  kRunDone = 0,
  kRunNoWinsock = 1,
  kRunNoSocket = 2,
  kRunLookupFailed = 3,
  kRunConnectFailed = 4,
  kRunBadStatusLine = 5,
  kRunHttpFailed = 6,
  kRunNotFound = 7,
  kRunServerAuthFailed = 8,
  kRunServerError = 9,
  kRunAborted = 10,
  kRunReceiveFailed = 11,
  kRunWriteFailed = 12,
  kRunUnknownAuth = 13,
  kRunBadUrl = 14,
  kRunBadVersionFile = 15,
  kRunReadFailed = 16,
  kRunProxyAuthFailed = 17,
  kRunForbidden = 18,
  kRunDamaged = 19,
  kRunNoMemory = 20,
  kRunLogonFailed = 21,
  kRunImpersonationFailed = 22,
  kRunSignatureDeclined = 23,
  kRunNoNetwork = 24,
};
constexpr DWORD kRunResultCount = 25;
// The string of a result's message; 404 (no such string) for 24.
int RunResultStringId(DWORD result);

// Answers of the host's messages besides the framework's kAnswerYes.
constexpr DWORD kAnswerOk = 1;
constexpr DWORD kAnswerCancel = 2;
constexpr DWORD kAnswerNo = 7;

// The status text's remembered fields; a new value replaces one only when
// it is given (not -1, not null).
struct UpdateStatus {
  std::int32_t state = -1;
  WCHAR server[256] = {};
  std::int32_t update_type = -1;
  WCHAR database_version[256] = {};
  WCHAR file[64] = {};
  WCHAR progress[64] = {};
  WCHAR speed[64] = {};
  WCHAR time_left[64] = {};
};

// The parts of the module object that transfers and the status read.
struct UpdateOwner {
  std::atomic<DWORD> client_process_id{0};
  std::atomic<std::uint32_t> database_version{0};  // first word of the engine information
  std::atomic<std::uint32_t> base_build{0};        // installed build of "BASE"
  char user_agent_tail[128] = {};                  // host code 41, sub-code 5
  // Replaced by every status line, failed lookup, share connection and
  // logon; the run's log lines show it.
  std::atomic<DWORD> last_error_code{0};
  std::atomic<std::int32_t> last_update{-1};
  std::mutex status_mutex;
  UpdateStatus status;
};
// The module's one owner.
UpdateOwner& Owner();

// Host code 41: network questions.
constexpr DWORD kHostNetwork = 41;
constexpr DWORD kNetworkUserAgentTail = 5;
constexpr DWORD kNetworkMayConnect = 7;
constexpr DWORD kHostCredentials = 10;

// The host callback with the module id; 12 when no callback is stored.
DWORD CallHost(DWORD client_process_id, DWORD client_thread_id, DWORD code, const void* in, DWORD in_length,
               void* out, DWORD* out_length, DWORD* result);

// A message of the module's string table or a text through the host; the
// host's answer, or the default answer when the call fails.
DWORD ShowResourceMessage(int string_id, DWORD style, DWORD event_class, DWORD default_answer,
                          DWORD client_process_id);
DWORD ShowMessageText(const WCHAR* text, DWORD style, DWORD event_class, DWORD default_answer,
                      DWORD client_process_id);
// The module's string `id`, bounded and terminated ("" when missing).
void LoadFetchString(int id, WCHAR* buffer, int capacity);

// The credential prompt (host code 10): the prompt and the user name to
// edit, with an empty password field, so that a stored password never
// leaves the module. When the host confirms, the user name and password
// come back bounded by the capacities. The host's result word (non-zero =
// confirmed), 0 when the call fails.
DWORD HostAskCredentials(const WCHAR* prompt, WCHAR* user, int user_capacity, WCHAR* password,
                         int password_capacity, DWORD client_process_id);

// Host code 41 sub-code 7: true when the host refuses connections to the
// host name.
bool HostRefusesConnection(const WCHAR* host);

// ComposeStatusText: the remembered fields take the new values given, then
// template 23 (or 14 while downloading) is filled. `update_type` and
// `state` -1 and null texts keep what was remembered.
void ComposeStatusText(WCHAR* text, int capacity, std::int32_t state, const WCHAR* server, std::int32_t update_type,
                       const WCHAR* database_version, const WCHAR* file, const WCHAR* progress, const WCHAR* speed,
                       const WCHAR* time_left);
// The same, then the text to the host (code 4, its bytes with the
// terminator).
void SendStatusText(std::int32_t state, const WCHAR* server, std::int32_t update_type, const WCHAR* database_version,
                    const WCHAR* file, const WCHAR* progress, const WCHAR* speed, const WCHAR* time_left);

}  // namespace orvex::fetch
