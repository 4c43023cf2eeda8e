/*
 * Answers share connection calls from a table held in the process. One mutex guards that table,
 * the scripted answers and the call counter, while the provider error is kept per thread. Adding a
 * connection first uses up a waiting scripted answer; without one it normalises the name, asks the
 * drive table about it and then enforces one user per server. Cancelling normalises names the same
 * way, so both meet on the same keys.
 */
#include "platform/wnet.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace win {

namespace {

struct ProviderError {
  DWORD code = 0;
  std::u16string text, provider;
};

struct WNetState {
  std::mutex mutex;
  std::map<std::u16string, std::u16string> connections;  // upper-cased remote name -> user
  std::deque<DWORD> script;
  ProviderError scripted_error;
  int add_calls = 0;
};

WNetState& State() {
  // Allocated once and not deleted, so a call made while static objects are being destroyed still
  // finds a live mutex.
  static auto* state = new WNetState;
  return *state;
}

thread_local ProviderError t_last_error;

// "\\SERVER\SHARE" (either separator) with the server part; false when the
// name is not of that form.
bool ParseRemote(LPCWSTR name, std::u16string* remote, std::u16string* server) {
  if (!name) return false;
  std::u16string text = ToUpper(name);
  for (char16_t& c : text)
    if (c == u'/') c = u'\\';
  while (text.size() > 2 && text.back() == u'\\') text.pop_back();
  if (text.size() < 3 || text[0] != u'\\' || text[1] != u'\\') return false;
  // The search starts behind the two leading backslashes: "\\SRV\DATA" gives 5 and the server
  // "\\SRV". Without a share nothing is found, and server equals remote, which callers use to tell
  // the two forms apart.
  std::size_t slash = text.find(u'\\', 2);
  *server = text.substr(0, slash);
  *remote = text;
  // Refuses an empty server name, as in "\\\DATA", where the server part is just the two
  // backslashes.
  return server->size() > 2;
}

}  // namespace

DWORD WNetAddConnection2W(const NETRESOURCEW* resource, LPCWSTR, LPCWSTR user, DWORD) {
  WNetState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  ++state.add_calls;
  // The script comes before the argument checks, so it answers even a null resource.
  if (!state.script.empty()) {
    DWORD answer = state.script.front();
    state.script.pop_front();
    if (answer == ERROR_EXTENDED_ERROR) t_last_error = state.scripted_error;
    return answer;
  }
  if (!resource || (resource->dwType != RESOURCETYPE_DISK && resource->dwType != RESOURCETYPE_ANY))
    return ERROR_INVALID_PARAMETER;
  if (resource->lpLocalName && *resource->lpLocalName) return ERROR_BAD_DEV_TYPE;
  std::u16string remote, server;
  if (!ParseRemote(resource->lpRemoteName, &remote, &server) || remote == server) return ERROR_BAD_NETPATH;
  // The drive table is asked without the lock. Connections may change meanwhile, so the conflict
  // check has to come after locking again.
  lock.unlock();
  if (WindowsToLinuxPath(remote + u"\\").empty() || GetDriveTypeW((remote + u"\\").c_str()) != DRIVE_REMOTE)
    return ERROR_BAD_NETPATH;
  lock.lock();
  // A null user is stored as an empty name, so it conflicts with a later named user on the same
  // server.
  std::u16string who = user ? ToUpper(user) : u"";
  // One identity per server, as the redirector keeps it.
  for (const auto& [name, connected_user] : state.connections) {
    std::u16string name_server = name.substr(0, name.find(u'\\', 2));
    if (name_server == server && connected_user != who) return ERROR_SESSION_CREDENTIAL_CONFLICT;
  }
  state.connections[remote] = who;
  return NO_ERROR;
}

DWORD WNetCancelConnection2W(LPCWSTR name, DWORD, BOOL) {
  std::u16string remote, server;
  if (!ParseRemote(name, &remote, &server)) return ERROR_NOT_CONNECTED;
  WNetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (remote != server) return state.connections.erase(remote) ? NO_ERROR : ERROR_NOT_CONNECTED;
  bool any = false;
  for (auto it = state.connections.begin(); it != state.connections.end();) {
    if (it->first.substr(0, it->first.find(u'\\', 2)) == server) {
      // erase returns the next entry, so the iterator advances by itself only when nothing was
      // removed.
      it = state.connections.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any ? NO_ERROR : ERROR_NOT_CONNECTED;
}

DWORD WNetGetLastErrorW(DWORD* error, LPWSTR error_text, DWORD error_size, LPWSTR provider_name, DWORD name_size) {
  if (!error || !error_text || !provider_name) return ERROR_INVALID_PARAMETER;
  *error = t_last_error.code;
  // Cuts the text to size - 1 characters and terminates it; a size of 0 leaves the buffer
  // untouched.
  auto copy = [](const std::u16string& text, LPWSTR out, DWORD size) {
    if (size == 0) return;
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    text.copy(out, n);
    out[n] = 0;
  };
  copy(t_last_error.text, error_text, error_size);
  copy(t_last_error.provider, provider_name, name_size);
  return NO_ERROR;
}

void ScriptWNetAnswersForTesting(const std::vector<DWORD>& answers, DWORD provider_error,
                                 const std::u16string& error_text, const std::u16string& provider) {
  WNetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.script.assign(answers.begin(), answers.end());
  state.scripted_error = {provider_error, error_text, provider};
}

int WNetAddCallsForTesting() {
  WNetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.add_calls;
}

void ResetWNetForTesting() {
  WNetState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.connections.clear();
  state.script.clear();
  state.add_calls = 0;
}

}  // namespace win
