// The downloading programs the traffic component has seen (its value
// `UserAgentList`) and which of them are handled with high efficiency
// (the settings' `active_ua_list`): a sorted list under one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/wintypes.h"

namespace orvex::ngrd {

constexpr int kUserAgentChars = 64;  // 63 and the terminator

// One entry: "user agent\program" in the system code page.
struct UserAgentRecord {
  char text[kUserAgentChars];
  std::uint32_t active;
};
static_assert(sizeof(UserAgentRecord) == 68);

class CUserAgentList {
 public:
  // The list from `UserAgentList` (host code 11), each entry inactive, then
  // the entries of `active_text` ('|'-separated), or of the current
  // profile's `active_ua_list` (host code 25) when it is null, activated.
  void Load(const char* active_text);
  // The list from `UserAgentList`, each entry as the pattern test says.
  void LoadDefaults();
  // Makes the entry active when the list holds it (ignoring case); else
  // inserts it at its sorted place, active as the pattern test says.
  void Activate(const UserAgentRecord& record);
  // The active entries in list order joined by '|', terminated, within
  // `capacity` bytes. False when not all of them fit (those that fit are
  // written, none cut).
  bool ActiveText(char* text, int capacity) const;

  std::vector<UserAgentRecord> Records() const;
  // Sets one entry's mode; false for an index outside the list.
  bool SetActive(std::size_t index, bool active);

 private:
  void ReadSeenList();  // the caller holds lock_
  void InsertSorted(const UserAgentRecord& record);

  mutable std::mutex lock_;
  std::vector<UserAgentRecord> records_;
};

// Whether an entry new to the list starts active. The list of patterns it
// reads is empty, so none does.
bool StartsActive(const char* text);

}  // namespace orvex::ngrd
