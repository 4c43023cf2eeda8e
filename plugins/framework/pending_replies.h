// Answers too long for a peer's reply area, kept until the peer fetches
// them with the id it was given. Each answer belongs to the process that
// the transport names as its sender; only that process may fetch it.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "platform/wintypes.h"

namespace orvex {

using win::DWORD;

class CPendingReplyStore {
 public:
  CPendingReplyStore() = default;
  CPendingReplyStore(const CPendingReplyStore&) = delete;
  CPendingReplyStore& operator=(const CPendingReplyStore&) = delete;

  // Keeps a copy of the bytes for `owner_process_id` (not 0). The id: 1,
  // 2, ... and after 0xFFFFFFFF 1 again; 0 when memory runs out or there
  // is no owner.
  DWORD Add(const void* data, DWORD length, DWORD owner_process_id);
  // Copies the entry's bytes, when it exists and belongs to the process.
  bool Find(DWORD id, DWORD owner_process_id, std::vector<std::uint8_t>* bytes);
  // Unlinks and frees the entry; false when it is not the process's.
  bool Remove(DWORD id, DWORD owner_process_id);
  // Find and Remove under one lock: an answer is fetched once.
  bool Take(DWORD id, DWORD owner_process_id, std::vector<std::uint8_t>* bytes);

  std::size_t size() const;
  // The next id Add would give is `counter` + 1 (0xFFFFFFFF: 1).
  void SetCounterForTesting(DWORD counter);

 private:
  struct Entry {
    DWORD id;
    DWORD owner;
    std::vector<std::uint8_t> bytes;
  };
  // The process's entry of that id, or the end; under the lock.
  std::list<Entry>::iterator FindLocked(DWORD id, DWORD owner_process_id);

  mutable std::mutex lock_;
  std::list<Entry> entries_;
  DWORD counter_ = 0;
};

// The reply of a fetch request {u32, u32 id}: {u32 size, u32 8, the bytes
// (at most size - 8)}, the entry then removed. The size is the real reply
// area's; a reply area or a request below 8 bytes is refused with status 8.
// Status 0 also when the process has no such entry (the reply then holds
// only the size).
DWORD AnswerPendingFetch(CPendingReplyStore* store, DWORD process_id, const void* data, DWORD length,
                         void* reply, DWORD reply_capacity);

}  // namespace orvex
