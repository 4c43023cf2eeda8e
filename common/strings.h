// Bounded UTF-16 string routines and the conversions to and from the system
// code page. None of them writes past the capacity it is given, and every one
// that writes a buffer leaves it terminated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

namespace orvex {

using win::WCHAR;

// Capacities are the destination's size in characters, terminator included
// (WideToAnsi: in bytes). A null destination writes nothing; a null source
// reads as the empty text.

// Capacity 0 or less: destination untouched. Otherwise copies at most
// capacity-1 characters and terminates. Returns the destination.
WCHAR* CopyString(WCHAR* destination, const WCHAR* source, int capacity);

// A record's fixed field: its text up to the terminator (the whole field
// when it has none), and a text put into it, cut to the field and the rest
// of the field zeros.
template <std::size_t N>
std::u16string FieldText(const WCHAR (&field)[N]) {
  return std::u16string(field, std::find(field, field + N, u'\0'));
}
template <std::size_t N>
void PutField(WCHAR (&field)[N], std::u16string_view text) {
  const std::size_t count = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), count, field);
  std::fill(field + count, field + N, u'\0');
}

// Source first. Capacity below 1: returns null, writes nothing. Otherwise
// CopyString, and position capacity-1 is always terminated.
WCHAR* CopyStringTo(const WCHAR* source, WCHAR* destination, int capacity);

// Appends as much of the source as fits. A destination that already holds
// capacity-1 characters or more is left as it is. Returns the destination.
WCHAR* AppendString(WCHAR* destination, const WCHAR* source, int capacity);

// Copies the source up to the delimiter (or its end), keeping at most
// capacity-1 characters; the rest is scanned but skipped. The destination is
// terminated unless the capacity is 0 or less. Returns the position in the
// source of the delimiter or of the source's terminator.
const WCHAR* CopyUntilChar(WCHAR* destination, const WCHAR* source, WCHAR delimiter,
                           int capacity);
inline WCHAR* CopyUntilChar(WCHAR* destination, WCHAR* source, WCHAR delimiter, int capacity) {
  return const_cast<WCHAR*>(
      CopyUntilChar(destination, static_cast<const WCHAR*>(source), delimiter, capacity));
}

// Appends "\" (through AppendString) to a non-empty path that does not end
// in one.
void AddTrailingBackslash(WCHAR* path, int capacity);

// Replaces every `from` in the text by `to`, in place.
void ReplaceChar(WCHAR* text, WCHAR from, WCHAR to);

// System code page (CP1251) to UTF-16; capacity in characters. The result is
// cut to fit and terminated at capacity-1; capacity 0 or less does nothing.
void AnsiToWide(const char* source, WCHAR* destination, int capacity);

// UTF-16 to the system code page; capacity in BYTES. Cut to fit and
// terminated at capacity-1; capacity 0 or less does nothing.
void WideToAnsi(const WCHAR* source, char* destination, int capacity);

// Bytes the text needs in the system code page, terminator included.
int GetAnsiLength(const WCHAR* text);

}  // namespace orvex
