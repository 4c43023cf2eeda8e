/*
 * Builds and edits a sorted list of user agent records, each with an active mark. The names come
 * from '|'-separated registry text under keys that the host hands out; Load then marks those named
 * in a second text, and ActiveText joins the marked ones into the same format. Public methods take
 * the lock, while ReadSeenList and InsertSorted expect it held, as the mutex is not recursive.
 */
#include "plugins/ngrd_ui/user_agents.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/registry_key.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "plugins/ngrd_ui/ngrd_host.h"

namespace orvex::ngrd {

namespace {

// Case-insensitive, as the system compares its narrow texts.
int CompareText(const char* a, const char* b) {
  // Sorting and lookup both use this comparison, so names that differ in case alone count as the
  // same entry.
  return win::CompareIgnoreCase(win::WideFromAnsi(a), win::WideFromAnsi(b));
}

// The whole narrow text of a value, or empty.
std::string ReadNarrowValue(win::HKEY key, const char* name) {
  DWORD type = 0, size = 0;
  // The first query gets the type and size, the second the data. Another type, or a value that
  // grew in between, gives empty text.
  if (win::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != win::ERROR_SUCCESS ||
      (type != win::REG_SZ && type != win::REG_EXPAND_SZ))
    return {};
  std::string text(size, '\0');
  if (win::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<win::BYTE*>(text.data()), &size) !=
      win::ERROR_SUCCESS)
    return {};
  // Registry text may be stored with or without its terminator. "ab" with a terminator has size 3
  // and is cut to 2; without one, size 2 is kept.
  text.resize(std::min<std::size_t>(size, std::strlen(text.c_str())));
  return text;
}

// Calls `add` with each non-empty '|'-separated entry, cut to 63 characters.
template <typename Add>
void ForEachEntry(const std::string& text, Add add) {
  std::size_t at = 0;
  // For "a||b" the passes start at 0, 2 and 3: "a" is added, the empty entry is skipped, "b" is
  // added, and the next start, 5, is past the size of 4.
  while (at <= text.size()) {
    std::size_t end = text.find('|', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      // The record starts zeroed and at most 63 characters are copied, so the text stays
      // terminated.
      UserAgentRecord record{};
      const std::size_t length = std::min<std::size_t>(end - at, kUserAgentChars - 1);
      std::memcpy(record.text, text.data() + at, length);
      add(record);
    }
    at = end + 1;
  }
}

std::string KeyValue(DWORD status, DWORD key_word, const char* name) {
  // A failed host call or a zero key reads as empty text, which callers treat as a list without
  // entries.
  if (status != kStatusOk || !key_word) return {};
  RegistryKey key(key_word);
  return ReadNarrowValue(key.get(), name);
}

}  // namespace

bool StartsActive(const char*) { return false; }

void CUserAgentList::InsertSorted(const UserAgentRecord& record) {
  // Equal names go after those already there and are not merged, so a name seen twice is kept
  // twice.
  auto at = std::upper_bound(records_.begin(), records_.end(), record,
                             [](const UserAgentRecord& a, const UserAgentRecord& b) {
                               return CompareText(a.text, b.text) < 0;
                             });
  records_.insert(at, record);
}

void CUserAgentList::ReadSeenList() {
  // Clearing comes before the host call, so a failure leaves an empty list and not the previous
  // one.
  records_.clear();
  const DWORD read_only = 0;
  DWORD key = 0;
  const DWORD status = NgrdCallHost(kHostModuleKey, 0, &read_only, sizeof(read_only), nullptr, nullptr, &key);
  ForEachEntry(KeyValue(status, key, "UserAgentList"), [&](UserAgentRecord& record) {
    record.active = 0;
    InsertSorted(record);
  });
}

void CUserAgentList::Load(const char* active_text) {
  // Held across the host calls and both passes, so that no reader gets a list whose marks are not
  // yet set.
  std::lock_guard<std::mutex> hold(lock_);
  ReadSeenList();
  std::string active;
  // Null alone selects the profile's list; an empty text is taken as given and marks nothing.
  if (active_text) {
    active = active_text;
  } else {
    HostUiProfileOpen request{};  // the current profile, read only
    DWORD key = 0;
    const DWORD status = NgrdCallHost(kHostProfileKey, 0, &request, sizeof(request), nullptr, nullptr, &key);
    active = KeyValue(status, key, "active_ua_list");
  }
  ForEachEntry(active, [&](const UserAgentRecord& record) {
    auto found = std::find_if(records_.begin(), records_.end(), [&](const UserAgentRecord& r) {
      return CompareText(r.text, record.text) == 0;
    });
    if (found != records_.end()) {
      found->active = 1;
    } else {
      UserAgentRecord added = record;
      added.active = StartsActive(added.text) ? 1 : 0;
      InsertSorted(added);
    }
  });
}

void CUserAgentList::LoadDefaults() {
  std::lock_guard<std::mutex> hold(lock_);
  ReadSeenList();
  for (UserAgentRecord& record : records_) record.active = StartsActive(record.text) ? 1 : 0;
}

void CUserAgentList::Activate(const UserAgentRecord& record) {
  std::lock_guard<std::mutex> hold(lock_);
  for (UserAgentRecord& r : records_)
    if (CompareText(r.text, record.text) == 0) {
      r.active = 1;
      return;
    }
  UserAgentRecord added = record;
  added.text[kUserAgentChars - 1] = 0;
  added.active = StartsActive(added.text) ? 1 : 0;
  InsertSorted(added);
}

bool CUserAgentList::ActiveText(char* text, int capacity) const {
  if (capacity <= 0) return false;
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t used = 0;
  bool all = true;
  text[0] = 0;
  for (const UserAgentRecord& record : records_) {
    if (!record.active) continue;
    const std::size_t length = std::strlen(record.text) + (used ? 1 : 0);
    // Counts the separator and the terminator. With capacity 8, "abc" needs 4 bytes and "def"
    // brings the total to 3 + 4 + 1 = 8, so both fit. With 7, the text stays "abc" and the result
    // is false; later, shorter entries are not tried.
    if (used + length + 1 > static_cast<std::size_t>(capacity)) {
      all = false;
      break;
    }
    if (used) text[used++] = '|';
    std::memcpy(text + used, record.text, std::strlen(record.text));
    used += std::strlen(record.text);
    text[used] = 0;
  }
  return all;
}

std::vector<UserAgentRecord> CUserAgentList::Records() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returns a copy, so the caller can walk it without the lock.
  return records_;
}

bool CUserAgentList::SetActive(std::size_t index, bool active) {
  std::lock_guard<std::mutex> hold(lock_);
  // The index counts in the present sorted order; an insertion or reload since the caller's
  // Records() can make it point to another entry.
  if (index >= records_.size()) return false;
  records_[index].active = active ? 1 : 0;
  return true;
}

}  // namespace orvex::ngrd
