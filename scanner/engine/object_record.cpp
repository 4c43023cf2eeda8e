/*
 * Keeps object records and their texts in guest memory and stands 32-bit tokens in for sessions. A
 * record is reached either by host pointer or by guest address, and the functions here convert one
 * into the other. Sessions go through a table shared by the whole process under one mutex. A
 * session gets its token on first request, is looked up by it afterwards, and has to be forgotten
 * here when it ends.
 */
#include "scanner/engine/object_record.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "scanner/engine/session.h"

namespace orvex {
namespace {

using enginecpu::GuestProtection;
using enginecpu::GuestSpace;

// The table holds plain pointers and owns no session. An entry left behind after its session is
// destroyed would make SessionFromToken return a dead pointer.
struct TokenTable {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, ScanSession*> sessions;
  std::uint32_t next = 1;
};

TokenTable& Tokens() {
  static TokenTable table;
  return table;
}

// Length in units of a text that starts at `host` and must end before `limit`;
// -1 when no terminator is found.
template <typename Char>
std::ptrdiff_t BoundedLength(const Char* host, const std::uint8_t* limit) {
  const Char* end = reinterpret_cast<const Char*>(limit);
  for (const Char* p = host; p < end; ++p) {
    if (*p == 0) return p - host;
  }
  return -1;
}

template <typename Char>
const Char* GuestString(GuestAddress address) {
  if (address == 0) return nullptr;
  GuestSpace& space = GuestSpace::Instance();
  auto* host = static_cast<const Char*>(space.RawPointer(address, sizeof(Char)));
  if (host == nullptr) return nullptr;
  // The search for the terminator runs to the end of the whole guest space, not of the text's own
  // block; RawPointer was asked for the first unit alone.
  const std::uint8_t* limit = space.host_base() + space.size();
  return BoundedLength(host, limit) < 0 ? nullptr : host;
}

}  // namespace

std::uint32_t SessionToken(ScanSession* session) {
  if (session == nullptr) return 0;
  TokenTable& table = Tokens();
  std::lock_guard lock(table.mutex);
  // The stored number counts only when the table maps it back to this very session, so a stale or
  // copied engine_token leads to a new token.
  if (session->engine_token != 0) {
    auto it = table.sessions.find(session->engine_token);
    if (it != table.sessions.end() && it->second == session) return session->engine_token;
  }
  // A zeroed (cleared) session asks again; 0 is never handed out.
  while (table.next == 0 || table.sessions.count(table.next) != 0) ++table.next;
  // After 0xFFFFFFFF the counter wraps to 0, which the loop above steps over on the next request.
  const std::uint32_t token = table.next++;
  table.sessions[token] = session;
  session->engine_token = token;
  return token;
}

ScanSession* SessionFromToken(std::uint32_t token) {
  TokenTable& table = Tokens();
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(token);
  return it == table.sessions.end() ? nullptr : it->second;
}

void ForgetSessionToken(ScanSession* session) {
  if (session == nullptr) return;
  TokenTable& table = Tokens();
  std::lock_guard lock(table.mutex);
  // The whole table is walked because a session that was cleared and then asked again has more
  // than one entry.
  for (auto it = table.sessions.begin(); it != table.sessions.end();) {
    it = it->second == session ? table.sessions.erase(it) : std::next(it);
  }
  session->engine_token = 0;
}

ObjectRecord* NewObjectRecord() {
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress address = space.Allocate(sizeof(ObjectRecord), GuestProtection::kReadWrite);
  if (address == 0) return nullptr;
  return static_cast<ObjectRecord*>(space.HostPointer(address, sizeof(ObjectRecord)));
}

// Of the guest blocks a record names, only sample_key goes with it; names, paths and samples must
// be released by whoever made them.
void FreeObjectRecord(ObjectRecord* record) {
  if (record == nullptr) return;
  // The sample key is the record's own copy.
  if (record->sample_key != 0) GuestSpace::Instance().Release(record->sample_key);
  GuestSpace::Instance().Release(GuestAddressOf(record));
}

GuestAddress GuestAddressOf(const void* host) {
  return host == nullptr ? 0 : GuestSpace::Instance().GuestAddressOf(host);
}

ObjectRecord* ObjectAt(GuestAddress address) {
  if (address == 0) return nullptr;
  return static_cast<ObjectRecord*>(GuestSpace::Instance().RawPointer(address, sizeof(ObjectRecord)));
}

const char16_t* GuestText(GuestAddress address) { return GuestString<char16_t>(address); }

const char* GuestAnsiText(GuestAddress address) { return GuestString<char>(address); }

GuestAddress NewGuestText(const char16_t* text) {
  // Null becomes an empty text, so a result of 0 means failure alone.
  if (text == nullptr) text = u"";
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  // The terminator is counted: "ab" takes 6 bytes.
  const std::size_t bytes = (length + 1) * sizeof(char16_t);
  if (bytes > 0xFFFFFFFFu) return 0;
  GuestSpace& space = GuestSpace::Instance();
  const GuestAddress address = space.Allocate(static_cast<std::uint32_t>(bytes), GuestProtection::kReadWrite);
  if (address == 0) return 0;
  std::memcpy(space.HostPointer(address, static_cast<std::uint32_t>(bytes)), text, bytes);
  return address;
}

void FreeGuestBlock(GuestAddress address) {
  if (address != 0) GuestSpace::Instance().Release(address);
}

}  // namespace orvex
