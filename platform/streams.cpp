/*
 * Keeps a byte stream in a growable vector and holds one process-wide stream pointer for other
 * code to pick up. A stream is born with one reference and deletes itself when the last is
 * released; its own mutex covers the bytes and the position, so calls from several threads do not
 * mix. The current stream has a separate mutex, and the global pointer owns a reference of its
 * own.
 */
#include "platform/streams.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>


namespace win {

namespace {

class MemoryStream final : public IStream {
 public:
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is read once, from the decrement itself; after it, another thread may already have
    // deleted the object.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer && count) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // Seek or a shrinking SetSize may leave the position past the end. The test gives 0 bytes
    // then, where the plain subtraction would wrap to a huge count.
    ULONGLONG available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    ULONG n = static_cast<ULONG>(count < available ? count : available);
    if (n) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    if (read) *read = n;
    return S_OK;
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (written) *written = 0;
    if (!buffer && count) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count == 0) return S_OK;
    ULONGLONG end = position_ + count;
    if (end > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    // After a seek past the end, the gap is filled with zeros: with 4 bytes and position 10,
    // writing 2 makes 12 bytes, of which 4 to 9 are zero.
    if (end > bytes_.size() && !Resize(end)) return STG_E_MEDIUMFULL;
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ = end;
    if (written) *written = count;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    LONGLONG base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(target);
    if (new_position) new_position->QuadPart = position_;
    return S_OK;
  }

  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size.QuadPart > 0xFFFFFFFFull || !Resize(size.QuadPart)) return STG_E_MEDIUMFULL;
    return S_OK;
  }

  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(stat, 0, sizeof(*stat));
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }

  // Locks nothing: the caller holds mutex_, or, in CreateMemoryStream, is still the sole owner. A
  // failed resize leaves the old bytes as they were.
  bool Resize(ULONGLONG size) {
    try {
      bytes_.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  ~MemoryStream() override = default;

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  std::vector<unsigned char> bytes_;
  ULONGLONG position_ = 0;
};

// Made on the heap and never destroyed, so it still works while static objects are torn down at
// exit.
std::mutex& CurrentMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

IStream* g_current = nullptr;

}  // namespace

IStream* CreateMemoryStream(const void* data, ULONG size) {
  auto* stream = new (std::nothrow) MemoryStream;
  if (!stream) return nullptr;
  if (size && (!data || !stream->Resize(size))) {
    stream->Release();
    return nullptr;
  }
  ULONG written = 0;
  if (size) {
    stream->Write(data, size, &written);
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
  }
  return stream;
}

void SetCurrentAttachmentStream(IStream* stream) {
  // Referenced before the old one is released; otherwise setting the same stream again could
  // delete it.
  if (stream) stream->AddRef();
  IStream* previous;
  {
    std::lock_guard<std::mutex> lock(CurrentMutex());
    previous = g_current;
    g_current = stream;
  }
  // Done outside the lock, because the last release runs a destructor.
  if (previous) previous->Release();
}

IStream* GetCurrentAttachmentStream() {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  // Taken under the lock, so that a concurrent Set cannot release the stream before the caller has
  // its reference.
  if (g_current) g_current->AddRef();
  return g_current;
}

}  // namespace win
