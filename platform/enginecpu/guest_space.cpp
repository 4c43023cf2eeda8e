#include "platform/enginecpu/guest_space.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

namespace orvex::enginecpu {

namespace {
constexpr std::uint32_t kAlign = 16;
constexpr std::uint32_t kPage = 4096;
// The first page of the space stays unused, so a small offset from a block
// never reads as another block's data by accident.
constexpr std::uint32_t kFirstOffset = kPage;

std::uint32_t RoundUp(std::uint32_t v, std::uint32_t a) { return (v + a - 1) / a * a; }
}  // namespace

GuestSpace& GuestSpace::Instance() {
  static GuestSpace* space = new GuestSpace();
  return *space;
}

GuestSpace::GuestSpace() {
  // A memory file, so that the native CPU's helpers can map the same pages
  // at the guest addresses.
  void* p = MAP_FAILED;
  memory_fd_ = memfd_create("orvex-guest-space", MFD_CLOEXEC);
  if (memory_fd_ >= 0 && ftruncate(memory_fd_, kSpaceSize) == 0)
    p = mmap(nullptr, kSpaceSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memory_fd_, 0);
  if (p == MAP_FAILED) {
    if (memory_fd_ >= 0) close(memory_fd_);
    memory_fd_ = -1;
    p = mmap(nullptr, kSpaceSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) return;
  host_base_ = static_cast<std::uint8_t*>(p);
  free_[kFirstOffset] = kSpaceSize - kFirstOffset;
}

GuestAddress GuestSpace::Allocate(std::uint32_t size, GuestProtection protection) {
  // Protection is not enforced page by page: every CPU maps the space
  // whole, which keeps translation fast; the host stays safe either way
  // because guest code can only reach this mapping.
  if (size == 0 || size > kSpaceSize || !host_base_) return 0;
  const bool code = protection == GuestProtection::kExecuteReadWrite;
  std::lock_guard<std::mutex> lock(mutex_);
  if (code) {
    // Code takes whole pages from the top of the space, data from the
    // bottom: the emulator handles every write into a page that ever held
    // translated code on a slow path, so data must never land on one.
    const std::uint32_t need = RoundUp(size, kPage);
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      const std::uint32_t range = it->first, length = it->second;
      if (length < need) continue;
      const std::uint32_t offset = (range + length - need) / kPage * kPage;
      if (offset < range) continue;
      free_.erase(std::next(it).base());
      if (offset > range) free_[range] = offset - range;
      if (range + length > offset + need) free_[offset + need] = range + length - offset - need;
      blocks_[offset] = size;
      code_spans_[offset] = need;
      allocated_ += size;
      std::memset(host_base_ + offset, 0, size);
      if (recent_code_.size() < kRecentCode) recent_code_.resize(kRecentCode);
      recent_code_[code_generation_ % kRecentCode] = {kGuestBase + offset, size};
      ++code_generation_;
      return kGuestBase + offset;
    }
    return 0;
  }
  std::uint32_t need = RoundUp(size, kAlign);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < need) continue;
    std::uint32_t offset = it->first;
    std::uint32_t rest = it->second - need;
    free_.erase(it);
    if (rest) free_[offset + need] = rest;
    blocks_[offset] = size;
    allocated_ += size;
    std::memset(host_base_ + offset, 0, size);
    if (protection == GuestProtection::kExecuteReadWrite) {
      if (recent_code_.size() < kRecentCode) recent_code_.resize(kRecentCode);
      recent_code_[code_generation_ % kRecentCode] = {kGuestBase + offset, size};
      ++code_generation_;
    }
    return kGuestBase + offset;
  }
  return 0;
}

bool GuestSpace::Release(GuestAddress address) {
  if (address < kGuestBase) return false;
  std::uint32_t offset = address - kGuestBase;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(offset);
  if (it == blocks_.end()) return false;
  std::uint32_t length = RoundUp(it->second, kAlign);
  if (auto span = code_spans_.find(offset); span != code_spans_.end()) {
    length = span->second;
    code_spans_.erase(span);
  }
  allocated_ -= it->second;
  blocks_.erase(it);
  // Give whole pages back to the system so a released module costs nothing.
  std::uint32_t first_page = RoundUp(offset, kPage);
  std::uint32_t end_page = (offset + length) / kPage * kPage;
  if (end_page > first_page) {
    if (memory_fd_ >= 0)
      fallocate(memory_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, first_page, end_page - first_page);
    else
      madvise(host_base_ + first_page, end_page - first_page, MADV_DONTNEED);
  }
  // Insert and coalesce with the neighbours.
  auto next = free_.lower_bound(offset);
  if (next != free_.end() && offset + length == next->first) {
    length += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == offset) {
      prev->second += length;
      return true;
    }
  }
  free_[offset] = length;
  return true;
}

std::uint32_t GuestSpace::BlockSize(GuestAddress address) const {
  if (address < kGuestBase) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(address - kGuestBase);
  return it == blocks_.end() ? 0 : it->second;
}

void* GuestSpace::HostPointer(GuestAddress address, std::uint32_t size) const {
  if (address < kGuestBase || !host_base_) return nullptr;
  std::uint32_t offset = address - kGuestBase;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.upper_bound(offset);
  if (it == blocks_.begin()) return nullptr;
  --it;
  std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
  if (end > static_cast<std::uint64_t>(it->first) + it->second) return nullptr;
  return host_base_ + offset;
}

void* GuestSpace::RawPointer(GuestAddress address, std::uint32_t size) const {
  if (address < kGuestBase || !host_base_) return nullptr;
  std::uint64_t offset = address - kGuestBase;
  if (offset + size > kSpaceSize) return nullptr;
  return host_base_ + offset;
}

GuestAddress GuestSpace::GuestAddressOf(const void* host) const {
  auto p = static_cast<const std::uint8_t*>(host);
  if (!host_base_ || p < host_base_ || p >= host_base_ + kSpaceSize) return 0;
  return kGuestBase + static_cast<std::uint32_t>(p - host_base_);
}

std::uint64_t GuestSpace::code_generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return code_generation_;
}

bool GuestSpace::CodeRangesSince(std::uint64_t since,
                                 std::vector<std::pair<GuestAddress, std::uint32_t>>* ranges) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ranges->clear();
  if (code_generation_ - since > kRecentCode) return false;
  for (std::uint64_t g = since; g < code_generation_; ++g) ranges->push_back(recent_code_[g % kRecentCode]);
  return true;
}

std::uint64_t GuestSpace::allocated_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}

}  // namespace orvex::enginecpu
