/*
 * Stores byte answers in a list under a running id and hands each out to the process that owns it.
 * Add returns the id, and AnswerPendingFetch later reads that id from a request, takes the entry
 * out and writes it into the reply area. One mutex guards both the list and the counter, so the
 * methods can be called from several threads.
 */
#include "plugins/framework/pending_replies.h"

#include <cstring>
#include <new>

#include "common/module_object.h"

namespace orvex {

DWORD CPendingReplyStore::Add(const void* data, DWORD length, DWORD owner_process_id) {
  if (owner_process_id == 0 || (!data && length)) return 0;
  try {
    Entry entry{0, owner_process_id, {}};
    // The bytes are copied before the lock is taken, so a long answer does not hold up other
    // threads.
    entry.bytes.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    std::lock_guard<std::mutex> hold(lock_);
    // 0 means failure to the caller, so the counter steps from 0xFFFFFFFF past 0 to 1.
    if (++counter_ == 0) counter_ = 1;
    entry.id = counter_;
    entries_.push_back(std::move(entry));
    return counter_;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The caller must hold lock_ and keep it while it uses the iterator, because another thread could
// erase the entry otherwise.
std::list<CPendingReplyStore::Entry>::iterator CPendingReplyStore::FindLocked(DWORD id, DWORD owner_process_id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    // Another process's entry is not there for this one.
    return owner_process_id != 0 && it->owner == owner_process_id ? it : entries_.end();
  }
  return entries_.end();
}

bool CPendingReplyStore::Find(DWORD id, DWORD owner_process_id, std::vector<std::uint8_t>* bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = FindLocked(id, owner_process_id);
  if (it == entries_.end()) return false;
  *bytes = it->bytes;
  return true;
}

bool CPendingReplyStore::Remove(DWORD id, DWORD owner_process_id) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = FindLocked(id, owner_process_id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool CPendingReplyStore::Take(DWORD id, DWORD owner_process_id, std::vector<std::uint8_t>* bytes) {
  // Lookup and erase share one lock, so of two threads asking for the same id just one gets the
  // bytes.
  std::lock_guard<std::mutex> hold(lock_);
  auto it = FindLocked(id, owner_process_id);
  if (it == entries_.end()) return false;
  *bytes = std::move(it->bytes);
  entries_.erase(it);
  return true;
}

std::size_t CPendingReplyStore::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

void CPendingReplyStore::SetCounterForTesting(DWORD counter) {
  std::lock_guard<std::mutex> hold(lock_);
  counter_ = counter;
}

DWORD AnswerPendingFetch(CPendingReplyStore* store, DWORD process_id, const void* data, DWORD length, void* reply,
                         DWORD reply_capacity) {
  // The id sits in bytes 4 to 7 of the request, and the reply needs room for its two leading
  // words.
  if (!data || length < 8 || !reply || reply_capacity < 8) return kStatusBadArgument;
  std::uint32_t id;
  std::memcpy(&id, static_cast<const std::uint8_t*>(data) + 4, 4);
  auto* out = static_cast<std::uint8_t*>(reply);
  // The size word the peer wrote before sending never reaches us (a
  // reply area starts empty here), and a peer's word is no bound anyway:
  // the real area is.
  const std::uint32_t size = reply_capacity;
  // Written before the lookup, so the reply holds the size even when no entry is found.
  std::memcpy(out, &size, 4);
  std::vector<std::uint8_t> bytes;
  if (!store->Take(id, process_id, &bytes)) return kStatusOk;
  const std::uint32_t eight = 8;
  std::memcpy(out + 4, &eight, 4);
  // The capacity check above keeps size - 8 from wrapping. A 100-byte area takes at most 92 bytes
  // of the answer.
  const std::size_t copied = std::min<std::size_t>(bytes.size(), size - 8);
  if (copied) std::memcpy(out + 8, bytes.data(), copied);
  return kStatusOk;
}

}  // namespace orvex
