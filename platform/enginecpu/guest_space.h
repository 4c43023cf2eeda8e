// The guest address space of the engine CPU: one 32-bit address range backed
// by a single host mapping, so the host reads and writes what the engine
// modules see at host_base + (guest address - guest base). Every CPU maps the
// same host memory, so blocks allocated here are shared by all loaded
// modules and by the host.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex::enginecpu {

using GuestAddress = std::uint32_t;

enum class GuestProtection { kReadWrite, kExecuteReadWrite };

class GuestSpace {
 public:
  // The process's one space.
  static GuestSpace& Instance();

  GuestSpace(const GuestSpace&) = delete;
  GuestSpace& operator=(const GuestSpace&) = delete;

  // A block of exactly `size` bytes (1 or more), zero-filled; 0 when the
  // space is exhausted. Blocks start on a 16-byte boundary.
  GuestAddress Allocate(std::uint32_t size, GuestProtection protection);
  // Releases a block as a whole; false when `address` does not start one.
  bool Release(GuestAddress address);
  // Size of the block that starts at `address`, 0 when none does.
  std::uint32_t BlockSize(GuestAddress address) const;

  // Host view of [address, address + size) when the range lies inside one
  // block; null otherwise.
  void* HostPointer(GuestAddress address, std::uint32_t size) const;
  // Host view of any range inside the space, allocated or not; null when it
  // leaves the space. For the CPU's own bookkeeping (stacks, thunks).
  void* RawPointer(GuestAddress address, std::uint32_t size) const;

  // Guest address of a host pointer into the space; 0 when outside.
  GuestAddress GuestAddressOf(const void* host) const;

  std::uint8_t* host_base() const { return host_base_; }
  // The memory file behind the space (close-on-exec); -1 when the space is
  // private memory, which the native CPU cannot share.
  int memory_fd() const { return memory_fd_; }
  GuestAddress guest_base() const { return kGuestBase; }
  std::uint32_t size() const { return kSpaceSize; }

  // Executable blocks handed out so far, as a counter, and the ones handed
  // out after a given count. A CPU drops its translations of those ranges
  // before it runs again, since a new block may reuse the addresses of code
  // it ran before. False when `since` is too old to list (drop everything).
  std::uint64_t code_generation() const;
  bool CodeRangesSince(std::uint64_t since,
                       std::vector<std::pair<GuestAddress, std::uint32_t>>* ranges) const;

  // Bytes currently allocated (for tests and leak checks).
  std::uint64_t allocated_bytes() const;

  static constexpr GuestAddress kGuestBase = 0x10000000u;
  static constexpr std::uint32_t kSpaceSize = 0x40000000u;  // 1 GiB, reserved, committed on touch

 private:
  GuestSpace();
  ~GuestSpace() = default;

  std::uint8_t* host_base_ = nullptr;
  int memory_fd_ = -1;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> blocks_;  // offset -> exact size
  std::map<std::uint32_t, std::uint32_t> code_spans_;  // code blocks: offset -> whole pages taken
  std::map<std::uint32_t, std::uint32_t> free_;    // offset -> length (16-byte units, coalesced)
  std::uint64_t allocated_ = 0;
  std::uint64_t code_generation_ = 0;
  std::vector<std::pair<GuestAddress, std::uint32_t>> recent_code_;  // ring of the last kRecentCode
  static constexpr std::size_t kRecentCode = 256;
};

}  // namespace orvex::enginecpu
