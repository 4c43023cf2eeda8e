// Scrambled temporary files: copies the scanner keeps on disk with every
// byte XORed with one constant, so that a copy of an infected file is not
// a working file. Their names carry the "?c?" prefix in memory only.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace orvex {

constexpr std::uint8_t kTempXorByte = 0xA7;
// "?c?" and a name of GetTempFileNameW, with its terminator.
constexpr std::uint32_t kTempNameChars = win::MAX_PATH + 3;

// Scrambles or unscrambles in place. When part of the buffer cannot be
// written, the bytes already changed are changed back and false is
// returned; nothing faults.
bool XorTempBuffer(void* buffer, std::uint32_t count);
// The same for bytes a read has just put there, which are writable: no
// check through the kernel.
void XorWrittenBuffer(void* buffer, std::uint32_t count);
// `count` bytes of `from` scrambled into `to` (the two may be the same).
void XorTempCopy(void* to, const void* from, std::uint32_t count);

// "?c?" + a new empty file of GetTempFileNameW in the temporary folder (".\"
// when there is none) with the three-character `prefix`. `name` holds
// kTempNameChars characters. 0, or -1 (name empty).
int MakeTempFileName(const win::WCHAR* prefix, win::WCHAR* name);
// A read-write handle without sharing for a "?c?" name (any case);
// INVALID_HANDLE_VALUE for any other name.
win::HANDLE CreateTempFile(const win::WCHAR* name, win::DWORD disposition);
// Bytes written, or -1. The bytes go to disk scrambled; the caller's buffer
// is left as it was, or scrambled when `keep_scrambled` asks for it.
std::int32_t WriteTempFile(win::HANDLE file, void* buffer, std::uint32_t count, bool keep_scrambled);
int CloseTempFile(win::HANDLE file);
// Deletes the file ("?c?" skipped): 0, or -1.
int DeleteTempFile(const win::WCHAR* name);

// Writes `count` bytes of `buffer` scrambled, through `write` (called with
// scrambled chunks; returns false on failure). The buffer is not touched.
// Bytes written, or -1.
template <class Writer>
std::int32_t WriteScrambled(const void* buffer, std::uint32_t count, Writer&& write);

// True when `name` begins with "?c?" (the letter in either case).
bool HasTempPrefix(const win::WCHAR* name);

// ---- implementation ----

template <class Writer>
std::int32_t WriteScrambled(const void* buffer, std::uint32_t count, Writer&& write) {
  // Scrambling a copy keeps read-only and shared buffers intact.
  unsigned char chunk[64 * 1024];
  const auto* in = static_cast<const unsigned char*>(buffer);
  std::uint32_t done = 0;
  while (done < count) {
    std::uint32_t n = count - done < sizeof(chunk) ? count - done : static_cast<std::uint32_t>(sizeof(chunk));
    XorTempCopy(chunk, in + done, n);
    if (!write(chunk, n)) return -1;
    done += n;
  }
  return static_cast<std::int32_t>(done);
}

}  // namespace orvex
