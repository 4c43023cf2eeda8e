#include "scanner/engine/temp_files.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvex {

namespace {

// Whether the kernel lets us copy through process_vm_readv/writev (a
// sandbox may refuse them).
std::atomic<int> g_probe_state{0};  // 0 unknown, 1 works, -1 refused

}  // namespace

void XorTempCopy(void* to, const void* from, std::uint32_t count) {
  // Eight bytes at a time: temporary files of unpacked entries pass here
  // twice, on the way out and back in.
  constexpr std::uint64_t kWord = 0x0101010101010101ull * kTempXorByte;
  auto* out = static_cast<unsigned char*>(to);
  const auto* in = static_cast<const unsigned char*>(from);
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= kWord;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < count; ++i) out[i] = static_cast<unsigned char>(in[i] ^ kTempXorByte);
}

void XorWrittenBuffer(void* buffer, std::uint32_t count) { XorTempCopy(buffer, buffer, count); }

bool XorTempBuffer(void* buffer, std::uint32_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (count == 0) return true;
  if (g_probe_state.load(std::memory_order_relaxed) < 0) {
    XorWrittenBuffer(bytes, count);
    return true;
  }
  // Each chunk is read and written back through the kernel, which answers a
  // page that cannot be read or written with a short count instead of a
  // fault.
  unsigned char chunk[4096];
  const pid_t self = getpid();
  std::uint32_t done = 0;
  while (done < count) {
    std::size_t n = std::min<std::size_t>(sizeof(chunk), count - done);
    struct iovec local {chunk, n};
    struct iovec remote {bytes + done, n};
    ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got < 0 && (errno == ENOSYS || errno == EPERM) && g_probe_state.load() == 0) {
      g_probe_state.store(-1);
      XorWrittenBuffer(bytes + done, count - done);
      return true;
    }
    g_probe_state.store(1, std::memory_order_relaxed);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) chunk[i] ^= kTempXorByte;
    local.iov_len = remote.iov_len = static_cast<std::size_t>(got);
    ssize_t put = process_vm_writev(self, &local, 1, &remote, 1, 0);
    if (put > 0) done += static_cast<std::uint32_t>(put);
    if (put != got) break;
  }
  if (done == count) return true;
  // The bytes changed so far were writable: change them back.
  XorWrittenBuffer(bytes, done);
  return false;
}

bool HasTempPrefix(const win::WCHAR* name) {
  return name && name[0] == u'?' && (name[1] == u'c' || name[1] == u'C') && name[2] == u'?';
}

int MakeTempFileName(const win::WCHAR* prefix, win::WCHAR* name) {
  if (!name) return -1;
  win::WCHAR folder[win::MAX_PATH];
  win::DWORD length = win::GetTempPathW(win::MAX_PATH, folder);
  if (length == 0 || length >= win::MAX_PATH) {
    folder[0] = u'.';
    folder[1] = u'\\';
    folder[2] = 0;
  }
  name[0] = u'?';
  name[1] = u'c';
  name[2] = u'?';
  if (win::GetTempFileNameW(folder, prefix ? prefix : u"", 0, name + 3) == 0) {
    name[0] = 0;
    return -1;
  }
  return 0;
}

win::HANDLE CreateTempFile(const win::WCHAR* name, win::DWORD disposition) {
  if (!HasTempPrefix(name)) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return win::INVALID_HANDLE_VALUE;
  }
  return win::CreateFileW(name + 3, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr, disposition,
                          win::FILE_ATTRIBUTE_NORMAL, 0);
}

std::int32_t WriteTempFile(win::HANDLE file, void* buffer, std::uint32_t count, bool keep_scrambled) {
  if (!buffer && count != 0) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::int32_t written = WriteScrambled(buffer, count, [file](const void* chunk, std::uint32_t n) {
    win::DWORD put = 0;
    return win::WriteFile(file, chunk, n, &put, nullptr) && put == n;
  });
  if (keep_scrambled) XorTempBuffer(buffer, count);
  return written;
}

int CloseTempFile(win::HANDLE file) { return win::CloseHandle(file) ? 0 : -1; }

int DeleteTempFile(const win::WCHAR* name) {
  if (!name) return -1;
  return win::DeleteFileW(HasTempPrefix(name) ? name + 3 : name) ? 0 : -1;
}

}  // namespace orvex
