/*
 * Copies, joins, cuts and converts zero-terminated UTF-16 text in buffers the caller owns.
 * CopyString does the bounded copying for CopyStringTo and AppendString, and AddTrailingBackslash
 * goes through AppendString. Text that does not fit is cut without an error, so a caller who must
 * know has to compare lengths itself.
 */
#include "common/strings.h"

#include "platform/errors.h"
#include "platform/text.h"

namespace orvex {

namespace {

constexpr WCHAR kEmpty[] = u"";

// Length of `text`, but looks at no more than `limit` characters.
int BoundedLength(const WCHAR* text, int limit) {
  // A result equal to limit means no terminator was found within it.
  int n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace

WCHAR* CopyString(WCHAR* destination, const WCHAR* source, int capacity) {
  if (capacity <= 0 || !destination) return destination;
  if (!source) source = kEmpty;
  int i = 0;
  // Capacity 4 and "abcdef" store "abc" and the terminator.
  for (; i < capacity - 1 && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
  return destination;
}

WCHAR* CopyStringTo(const WCHAR* source, WCHAR* destination, int capacity) {
  if (capacity < 1 || !destination) return nullptr;
  CopyString(destination, source, capacity);
  destination[capacity - 1] = 0;
  return destination;
}

WCHAR* AppendString(WCHAR* destination, const WCHAR* source, int capacity) {
  if (!destination || capacity <= 0) return destination;
  // An unterminated destination counts as full: its length is never read
  // past the capacity.
  int used = BoundedLength(destination, capacity);
  if (used >= capacity - 1) return destination;
  CopyString(destination + used, source, capacity - used);
  return destination;
}

const WCHAR* CopyUntilChar(WCHAR* destination, const WCHAR* source, WCHAR delimiter,
                           int capacity) {
  if (!source) source = kEmpty;
  int stored = 0;
  const WCHAR* p = source;
  for (; *p != 0 && *p != delimiter; ++p) {
    // The scan goes on when the buffer is full, so the returned position does not depend on the
    // capacity.
    if (destination && stored + 1 < capacity) destination[stored++] = *p;
  }
  if (destination && capacity > 0) destination[stored] = 0;
  return p;
}

void AddTrailingBackslash(WCHAR* path, int capacity) {
  if (!path || capacity <= 0) return;
  // A path that already fills the buffer stays without a backslash.
  int n = BoundedLength(path, capacity);
  if (n == 0 || path[n - 1] == u'\\') return;
  AppendString(path, u"\\", capacity);
}

void ReplaceChar(WCHAR* text, WCHAR from, WCHAR to) {
  if (!text) return;
  for (; *text != 0; ++text) {
    // The loop moves on after each write, so replacing by 0 still reaches the rest of the text.
    if (*text == from) *text = to;
  }
}

void AnsiToWide(const char* source, WCHAR* destination, int capacity) {
  if (capacity <= 0 || !destination) return;
  if (!source) source = "";
  // A text too long for the buffer is converted as far as it fits; the
  // terminator below cuts it.
  int n = win::MultiByteToWideChar(win::CP_ACP, 0, source, -1, destination, capacity);
  // Any other failure leaves no usable text, so the result becomes empty.
  if (n == 0 && win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) destination[0] = 0;
  destination[capacity - 1] = 0;
}

void WideToAnsi(const WCHAR* source, char* destination, int capacity) {
  if (capacity <= 0 || !destination) return;
  if (!source) source = kEmpty;
  int n = win::WideCharToMultiByte(win::CP_ACP, 0, source, -1, destination, capacity, nullptr,
                                   nullptr);
  if (n == 0 && win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) destination[0] = 0;
  destination[capacity - 1] = 0;
}

int GetAnsiLength(const WCHAR* text) {
  if (!text) text = kEmpty;
  // A zero-sized buffer asks only for the length; -1 makes the count include the terminator.
  return win::WideCharToMultiByte(win::CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
}

}  // namespace orvex
