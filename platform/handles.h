// Handle tables. Every kernel object the layer hands out (files, registry
// keys, threads, later events, mutexes, mappings and processes) is reached
// through a 32-bit value, as on Windows, so records that store handles keep
// their documented sizes. A lookup returns a shared reference, so a handle
// closed on one thread never frees an object another thread is using.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/wintypes.h"

namespace win {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called by CloseHandle for each handle closed on the object; a status
  // other than ERROR_SUCCESS fails that CloseHandle (the handle is gone
  // all the same), e.g. for buffered data that could not be stored.
  virtual DWORD OnClose() { return 0; }
};

// A table of 32-bit handle values. Values are multiples of 4 starting at
// `first`, never 0 and never INVALID_HANDLE_VALUE; freed values are reused.
template <class T>
class HandleTable {
 public:
  explicit HandleTable(std::uint32_t first = 4, std::uint32_t limit = 0x40000000u)
      : first_(first), limit_(limit) {}

  // 0 when the table is full.
  std::uint32_t Add(std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_.size();
      if (first_ + 4ull * index >= limit_) return 0;
      slots_.emplace_back();
    }
    slots_[index] = std::move(object);
    return ValueOf(index);
  }

  std::shared_ptr<T> Get(std::uint32_t value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index;
    if (!IndexOf(value, &index)) return nullptr;
    return slots_[index];
  }

  // Removes the entry and hands back the object (null when there was none).
  std::shared_ptr<T> Remove(std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t index;
    if (!IndexOf(value, &index) || !slots_[index]) return nullptr;
    std::shared_ptr<T> object = std::move(slots_[index]);
    slots_[index].reset();
    free_.push_back(index);
    return object;
  }

  template <class F>
  void ForEach(F&& visit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) visit(ValueOf(i), slots_[i]);
  }

 private:
  std::uint32_t ValueOf(std::size_t index) const {
    return static_cast<std::uint32_t>(first_ + 4 * index);
  }
  bool IndexOf(std::uint32_t value, std::size_t* index) const {
    if (value < first_ || (value - first_) % 4 != 0) return false;
    *index = (value - first_) / 4;
    return *index < slots_.size() && slots_[*index] != nullptr;
  }

  const std::uint32_t first_;
  const std::uint32_t limit_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<T>> slots_;
  std::vector<std::size_t> free_;
};

// The process's table of kernel handles.
HandleTable<KernelObject>& KernelHandles();

// Adds an object; sets ERROR_NOT_ENOUGH_MEMORY and returns 0 when full.
HANDLE AddKernelHandle(std::shared_ptr<KernelObject> object);

void SetInvalidHandleError();

// The object behind a handle when it is of type T; otherwise null with
// ERROR_INVALID_HANDLE as the last error.
template <class T>
std::shared_ptr<T> KernelHandleAs(HANDLE handle) {
  auto object = std::dynamic_pointer_cast<T>(KernelHandles().Get(handle));
  if (!object) SetInvalidHandleError();
  return object;
}

BOOL CloseHandle(HANDLE handle);

// Pseudo handles, as on Windows ((HANDLE)-1 and (HANDLE)-2).
constexpr HANDLE kCurrentProcessPseudoHandle = 0xFFFFFFFFu;
constexpr HANDLE kCurrentThreadPseudoHandle = 0xFFFFFFFEu;
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

}  // namespace win
