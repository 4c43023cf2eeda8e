/*
 * Connects the update module with its host and turns its state into text. Host requests pass
 * through the local CallHost, which needs a stored callback; messages go through HostShowMessage.
 * The status functions merge new values into the owner's remembered fields under its mutex, take a
 * copy, and fill a string template from that copy, which SendStatusText then passes to the host.
 * The credential and network questions pack their data into small records whose layout the host
 * shares.
 */
#include "plugins/fetch/fetch_host.h"

#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/resource_chain.h"
#include "common/result_messages.h"
#include "common/strings.h"
#include "platform/locale.h"
#include "platform/text.h"
#include "platform/timeapi.h"
#include "plugins/framework/host_services.h"
#include "plugins/fetch/update_servers.h"

namespace orvex::fetch {

namespace {

// Indexed by RunResult, so a new result needs its string at the same position: kRunConnectFailed
// (4) gives 117, kRunReadFailed (16) gives 298.
constexpr int kRunResultStrings[kRunResultCount] = {106, 107, 108, 109, 117, 110, 111, 112, 113,
                                                    114, 115, 116, 133, 134, 135, 121, 298, 329,
                                                    330, 331, 352, 353, 354, 370, 404};

// The tags stand in the same order as the texts ComposeStatusText passes with them: <FILE> is
// sixth here and s.file is sixth there. Change both together.
constexpr WCHAR kStatusTags[] = u"<STATUS><SERVER><ENG><COMPS><VERSION><FILE><PROGRESS><SPEED><REMAINING><LASTUPD>";

// Null keeps the remembered text, while an empty string replaces it.
void Remember(WCHAR* field, int capacity, const WCHAR* value) {
  if (value) CopyString(field, value, capacity);
}

// States 0 to 5 map to strings 7 to 12, so 3 gives 10; a state outside that range, such as the
// initial -1, gives 7.
int StateStringId(std::int32_t state) {
  return state >= 0 && state <= 5 ? 7 + state : 7;
}

// LastUpdate as the locale's short date and 24-hour time, or string 395.
void LastUpdateText(std::int32_t last_update, WCHAR* out, int capacity) {
  out[0] = 0;
  if (last_update != -1) {
    // Turns seconds since 1970 into 100-nanosecond ticks, 10,000,000 to the second. The cast to 32
    // bits unsigned comes first, so a value with its top bit set is not sign-extended into a huge
    // number.
    win::FILETIME utc = win::FileTimeFromU64(win::kFileTimeUnixEpoch +
                                        static_cast<std::uint64_t>(static_cast<std::uint32_t>(last_update)) * 10000000ull);
    win::FILETIME local;
    win::SYSTEMTIME t;
    WCHAR date[64], time[64];
    if (win::FileTimeToLocalFileTime(&utc, &local) && win::FileTimeToSystemTime(&local, &t) &&
        win::GetDateFormatW(win::LOCALE_USER_DEFAULT, win::DATE_SHORTDATE, &t, nullptr, date, 64) > 0 &&
        win::GetTimeFormatW(win::LOCALE_USER_DEFAULT, win::TIME_FORCE24HOURFORMAT, &t, nullptr, time, 64) > 0) {
      // Written only after all four conversions succeeded; otherwise out stays empty and string
      // 395 takes its place below.
      CopyString(out, date, capacity);
      AppendString(out, u" ", capacity);
      AppendString(out, time, capacity);
    }
  }
  if (!out[0]) LoadFetchString(395, out, capacity);
}

}  // namespace

// A result beyond the table gets 111, the same text as kRunHttpFailed.
int RunResultStringId(DWORD result) { return result < kRunResultCount ? kRunResultStrings[result] : 111; }

UpdateOwner& Owner() {
  // Ends with the plug-in, as the runner does.
  static UpdateOwner owner;
  return owner;
}

DWORD CallHost(DWORD client_process_id, DWORD client_thread_id, DWORD code, const void* in, DWORD in_length,
               void* out, DWORD* out_length, DWORD* result) {
  if (!HostCallback()) return 12;
  return orvex::CallHost(code, client_process_id, client_thread_id, in, in_length, out, out_length, result);
}

void LoadFetchString(int id, WCHAR* buffer, int capacity) {
  if (capacity <= 0) return;
  // Terminated before the load, so the buffer holds an empty string if nothing is loaded.
  buffer[0] = 0;
  LoadModuleString(id, buffer, capacity);
}

DWORD ShowResourceMessage(int string_id, DWORD style, DWORD event_class, DWORD default_answer,
                          DWORD client_process_id) {
  WCHAR text[2048];
  LoadFetchString(string_id, text, 2048);
  return ShowMessageText(text, style, event_class, default_answer, client_process_id);
}

DWORD ShowMessageText(const WCHAR* text, DWORD style, DWORD event_class, DWORD default_answer,
                      DWORD client_process_id) {
  return HostShowMessage(text, style, event_class, default_answer, client_process_id);
}

DWORD HostAskCredentials(const WCHAR* prompt, WCHAR* user, int user_capacity, WCHAR* password,
                         int password_capacity, DWORD client_process_id) {
  // {head size 20, 0, prompt offset, user offset, password offset}, texts.
  const int prompt_length = std::min(win::lstrlenW(prompt), 2047);
  const int user_length = win::lstrlenW(user);
  // The size is the head plus two bytes for each character, with a terminator for each text and
  // one more for the empty password. A prompt of 5 and a user name of 3 characters put the user at
  // 32 and the password at 40, in 42 bytes. The zero fill supplies the terminators, as the copies
  // below leave them out.
  std::vector<std::uint8_t> request(20 + 2 * (prompt_length + 1 + user_length + 1 + 1), 0);
  const std::uint32_t user_offset = 20 + 2 * (prompt_length + 1);
  const std::uint32_t password_offset = user_offset + 2 * (user_length + 1);
  const std::uint32_t head[5] = {20, 0, 20, user_offset, password_offset};
  std::memcpy(request.data(), head, sizeof(head));
  std::memcpy(request.data() + 20, prompt, 2 * prompt_length);
  std::memcpy(request.data() + user_offset, user, 2 * user_length);
  std::vector<std::uint8_t> reply(4000, 0);
  DWORD reply_length = 4000;
  DWORD result = 0;
  if (CallHost(client_process_id, 0, kHostCredentials, request.data(), static_cast<DWORD>(request.size()),
               reply.data(), &reply_length, &result) != 0)
    return 0;
  std::uint32_t reply_head[3];
  std::memcpy(reply_head, reply.data(), sizeof(reply_head));
  // The reply's first word must be at least 12, the size of the three words read here, before its
  // two offsets are used.
  if (result != 0 && reply_head[0] > 11) {
    // The texts must lie inside the reply and end there.
    auto copy_back = [&](std::uint32_t offset, WCHAR* out, int capacity) {
      // An offset outside the buffer or at an odd byte leaves the caller's text as it was.
      if (offset >= 4000 || offset % 2) return;
      std::size_t n = 0, room = (4000 - offset) / 2;
      const std::uint8_t* p = reply.data() + offset;
      while (n < room && (p[2 * n] | p[2 * n + 1])) ++n;
      // No terminator was found before the end of the buffer, so the text is not taken.
      if (n == room) return;
      std::u16string text(n, u'\0');
      std::memcpy(text.data(), p, 2 * n);
      CopyString(out, text.c_str(), capacity);
    };
    copy_back(reply_head[1], user, user_capacity);
    copy_back(reply_head[2], password, password_capacity);
  }
  return result;
}

bool HostRefusesConnection(const WCHAR* host) {
  struct Question {
    char host[256];
    std::uint32_t answer;
  } question{};
  std::string ansi = win::AnsiFromWide(host ? host : u"");
  // The record starts zeroed and the copy stops one byte short, so a long host name is cut but
  // stays terminated.
  std::strncpy(question.host, ansi.c_str(), sizeof(question.host) - 1);
  // Carries a pointer to the question, so the host's answer arrives in question.answer and the
  // call needs no output buffer.
  struct {
    std::uint32_t sub_code;
    Question* question;
  } in{kNetworkMayConnect, &question};
  DWORD result = 0;
  // A failed call counts as no refusal.
  if (CallHost(Owner().client_process_id.load(), 0, kHostNetwork, &in, sizeof(in), nullptr, nullptr, &result) != 0)
    return false;
  return result != 0 && question.answer != 0;
}

void ComposeStatusText(WCHAR* text, int capacity, std::int32_t state, const WCHAR* server, std::int32_t update_type,
                       const WCHAR* database_version, const WCHAR* file, const WCHAR* progress, const WCHAR* speed,
                       const WCHAR* time_left) {
  UpdateOwner& owner = Owner();
  UpdateStatus s;
  {
    std::lock_guard<std::mutex> lock(owner.status_mutex);
    UpdateStatus& r = owner.status;
    if (state != -1) r.state = state;
    Remember(r.server, 256, server);
    if (update_type != -1) r.update_type = update_type;
    Remember(r.database_version, 256, database_version);
    Remember(r.file, 64, file);
    Remember(r.progress, 64, progress);
    Remember(r.speed, 64, speed);
    Remember(r.time_left, 64, time_left);
    // Copied under the lock, so the string loading and formatting below work on one consistent set
    // of fields without holding it.
    s = r;
  }
  WCHAR status[300], server_text[80], engines[64], components[64], last_update[160];
  LoadFetchString(StateStringId(s.state), status, 300);
  if (s.state == 3 && s.server[0]) {
    AppendString(status, u" (", 300);
    AppendString(status, s.server, 300);
    AppendString(status, u")", 300);
  }
  ServerDisplayName(s.server, server_text, 64);
  const std::uint32_t type = static_cast<std::uint32_t>(s.update_type);
  LoadFetchString((type & 0x1) ? 385 : 384, engines, 64);
  // Bit 0x8 wins over 0x4. A type of 0x5 gives 385 for both texts; 0x8 gives 384 for both; 0 gives
  // 384 for the engines and 386 for the components.
  LoadFetchString((type & 0x8) ? 384 : (type & 0x4) ? 385 : 386, components, 64);
  LastUpdateText(owner.last_update.load(), last_update, 160);
  FormatResourceTemplate(text, capacity, s.state == 3 ? 14 : 23, kStatusTags, status, server_text, engines,
                         components, s.database_version, s.file, s.progress, s.speed, s.time_left, last_update);
}

void SendStatusText(std::int32_t state, const WCHAR* server, std::int32_t update_type, const WCHAR* database_version,
                    const WCHAR* file, const WCHAR* progress, const WCHAR* speed, const WCHAR* time_left) {
  WCHAR text[2048];
  ComposeStatusText(text, 2048, state, server, update_type, database_version, file, progress, speed, time_left);
  DWORD length = static_cast<DWORD>(2 * (win::lstrlenW(text) + 1));
  CallHost(Owner().client_process_id.load(), 0, 4, text, length, nullptr, nullptr, nullptr);
}

}  // namespace orvex::fetch
