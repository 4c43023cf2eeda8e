// CString of the class library: a growable UTF-16 string with the library's
// search, edit, case and buffer calls, string resources, and printf-style
// formatting with the wide run-time's rules (%s wide, %S 8-bit).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/wintypes.h"

namespace afx {

using win::BOOL;
using win::LPCWSTR;
using win::LPWSTR;
using win::UINT;
using win::WCHAR;

class CString;

// One argument of Format, kept with its type so that the formatter never
// reads more, or other, than the caller passed.
struct FormatArg {
  enum class Kind { kNone, kSigned, kUnsigned, kDouble, kWide, kNarrow, kPointer };
  Kind kind = Kind::kNone;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    const char16_t* wide;
    const char* narrow;
    const void* pointer;
  };
  FormatArg() : u(0) {}
};

FormatArg MakeFormatArg(const CString& value);
inline FormatArg MakeFormatArg(const std::u16string& value) {
  FormatArg a;
  a.kind = FormatArg::Kind::kWide;
  a.wide = value.c_str();
  return a;
}
inline FormatArg MakeFormatArg(const std::string& value) {
  FormatArg a;
  a.kind = FormatArg::Kind::kNarrow;
  a.narrow = value.c_str();
  return a;
}
inline FormatArg MakeFormatArg(const char16_t* value) {
  FormatArg a;
  a.kind = FormatArg::Kind::kWide;
  a.wide = value;
  return a;
}
inline FormatArg MakeFormatArg(const char* value) {
  FormatArg a;
  a.kind = FormatArg::Kind::kNarrow;
  a.narrow = value;
  return a;
}
inline FormatArg MakeFormatArg(std::nullptr_t) {
  FormatArg a;
  a.kind = FormatArg::Kind::kPointer;
  a.pointer = nullptr;
  return a;
}
template <typename T>
inline constexpr bool kIsTextPointer =
    std::is_pointer_v<T> && (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char16_t> ||
                             std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>);
template <typename T>
FormatArg MakeFormatArg(T value)
  requires((std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) && !kIsTextPointer<T>)
{
  FormatArg a;
  if constexpr (std::is_pointer_v<T>) {
    a.kind = FormatArg::Kind::kPointer;
    a.pointer = reinterpret_cast<const void*>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FormatArg::Kind::kDouble;
    a.d = static_cast<double>(value);
  } else if constexpr (std::is_enum_v<T>) {
    a.kind = FormatArg::Kind::kSigned;
    a.i = static_cast<std::int64_t>(value);
  } else if constexpr (std::is_signed_v<T>) {
    a.kind = FormatArg::Kind::kSigned;
    a.i = value;
  } else {
    a.kind = FormatArg::Kind::kUnsigned;
    a.u = value;
  }
  return a;
}

class CString {
 public:
  CString() = default;
  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  // A string resource id made with MAKEINTRESOURCEW loads that string.
  CString(LPCWSTR text);  // NOLINT: converts as the library's does
  CString(LPCWSTR text, int length);
  CString(const std::u16string& text) : data_(text) {}  // NOLINT
  CString(std::u16string_view text) : data_(text) {}    // NOLINT
  CString(WCHAR c, int repeat = 1);                      // NOLINT
  // An 8-bit text in the system code page.
  CString(const char* text);  // NOLINT

  CString& operator=(LPCWSTR text);
  CString& operator=(const std::u16string& text);
  CString& operator=(WCHAR c);

  // ---- Length and characters -----------------------------------------------------
  int GetLength() const { return static_cast<int>(data_.size()); }
  BOOL IsEmpty() const { return data_.empty(); }
  void Empty() { data_.clear(); }
  // Out of range: 0 (the library asserts).
  WCHAR GetAt(int index) const;
  void SetAt(int index, WCHAR c);
  WCHAR operator[](int index) const { return GetAt(index); }

  LPCWSTR GetString() const { return data_.c_str(); }
  operator LPCWSTR() const { return data_.c_str(); }  // NOLINT
  const std::u16string& str() const { return data_; }
  std::string ToUtf8() const;
  static CString FromUtf8(std::string_view text);

  // ---- Concatenation -------------------------------------------------------------
  CString& operator+=(const CString& text);
  CString& operator+=(LPCWSTR text);
  CString& operator+=(WCHAR c);
  friend CString operator+(const CString& a, const CString& b);
  friend CString operator+(const CString& a, LPCWSTR b);
  friend CString operator+(LPCWSTR a, const CString& b);
  friend CString operator+(const CString& a, WCHAR b);
  friend CString operator+(WCHAR a, const CString& b);
  void Append(LPCWSTR text, int length);
  void AppendChar(WCHAR c) { data_.push_back(c); }

  // ---- Comparison ----------------------------------------------------------------
  // Ordinal, by code unit; <0, 0, >0.
  int Compare(LPCWSTR text) const;
  // Ordinal after case mapping (Cyrillic included).
  int CompareNoCase(LPCWSTR text) const;
  // The run-time's collation in its default "C" locale: ordinal.
  int Collate(LPCWSTR text) const { return Compare(text); }
  int CollateNoCase(LPCWSTR text) const { return CompareNoCase(text); }
  friend bool operator==(const CString& a, const CString& b) { return a.data_ == b.data_; }
  friend bool operator==(const CString& a, LPCWSTR b) { return a.Compare(b) == 0; }
  friend bool operator<(const CString& a, const CString& b) { return a.data_ < b.data_; }
  friend bool operator<(const CString& a, LPCWSTR b) { return a.Compare(b) < 0; }
  friend bool operator<(LPCWSTR a, const CString& b) { return b.Compare(a) > 0; }
  friend bool operator>(const CString& a, const CString& b) { return b.data_ < a.data_; }
  friend bool operator<=(const CString& a, const CString& b) { return !(b.data_ < a.data_); }
  friend bool operator>=(const CString& a, const CString& b) { return !(a.data_ < b.data_); }

  // ---- Parts ---------------------------------------------------------------------
  // Counts and positions out of range are clamped to the string.
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Left(int count) const;
  CString Right(int count) const;
  CString SpanIncluding(LPCWSTR chars) const;
  CString SpanExcluding(LPCWSTR chars) const;
  // The next token after `start` (which moves past it); at the end an empty
  // string and `start` -1.
  CString Tokenize(LPCWSTR tokens, int& start) const;

  // ---- Search --------------------------------------------------------------------
  int Find(WCHAR c, int start = 0) const;
  int Find(LPCWSTR text, int start = 0) const;
  int ReverseFind(WCHAR c) const;
  int FindOneOf(LPCWSTR chars) const;

  // ---- Editing -------------------------------------------------------------------
  // The number of replacements.
  int Replace(WCHAR old_char, WCHAR new_char);
  int Replace(LPCWSTR old_text, LPCWSTR new_text);
  int Remove(WCHAR c);
  // The new length.
  int Insert(int index, WCHAR c);
  int Insert(int index, LPCWSTR text);
  int Delete(int index, int count = 1);
  CString& Trim();
  CString& Trim(WCHAR c);
  CString& Trim(LPCWSTR chars);
  CString& TrimLeft();
  CString& TrimLeft(WCHAR c);
  CString& TrimLeft(LPCWSTR chars);
  CString& TrimRight();
  CString& TrimRight(WCHAR c);
  CString& TrimRight(LPCWSTR chars);
  CString& MakeUpper();
  CString& MakeLower();
  CString& MakeReverse();

  // ---- Buffer --------------------------------------------------------------------
  // Room for at least `min_length` characters and a terminator; the
  // contents stay. Call ReleaseBuffer before any other member.
  LPWSTR GetBuffer(int min_length = 0);
  // The length becomes exactly `length` (contents kept, new room zeroed).
  LPWSTR GetBufferSetLength(int length);
  // -1: up to the first terminator in the buffer.
  void ReleaseBuffer(int new_length = -1);
  void Preallocate(int length) { data_.reserve(length > 0 ? static_cast<std::size_t>(length) : 0); }

  // ---- Resources -----------------------------------------------------------------
  // Through the resource chain (newest first), else the resource handle.
  // FALSE, with the string unchanged, when there is no such string.
  BOOL LoadString(UINT id);

  // ---- Formatting ----------------------------------------------------------------
  // printf-style, with the wide run-time's meaning: %s/%ls/%ws a UTF-16
  // string, %S/%hs an 8-bit one (system code page), %c/%lc a UTF-16
  // character, %C/%hc an 8-bit one; d i u x X o with h, l (32 bits as on
  // Windows), ll, I64, I32, I; f e E g G a A; p; %%. The result grows as
  // needed. Arguments keep their types: a CString or std::u16string may be
  // passed directly, and a missing argument reads as 0 or null.
  template <typename... Args>
  void Format(LPCWSTR format, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    FormatInto(format, list, sizeof...(Args), false);
  }
  template <typename... Args>
  void Format(UINT format_id, const Args&... args) {
    CString format;
    format.LoadString(format_id);
    Format(format.GetString(), args...);
  }
  template <typename... Args>
  void AppendFormat(LPCWSTR format, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    FormatInto(format, list, sizeof...(Args), true);
  }
  // From a C argument list: integers are read at their Windows sizes.
  void FormatV(LPCWSTR format, va_list args);
  void AppendFormatV(LPCWSTR format, va_list args);
  // Message inserts: %1 to %99, each optionally with a printf spec between
  // exclamation marks (%2!d!; !s! by default); %n a line break ("\r\n"),
  // %% %. %! literal, %0 ends the text.
  template <typename... Args>
  void FormatMessage(LPCWSTR format, const Args&... args) {
    const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)...};
    FormatMessageInto(format, list, sizeof...(Args));
  }

 private:
  // The format may be this string's own text: it is read before the
  // string changes.
  void FormatInto(LPCWSTR format, const FormatArg* args, std::size_t count, bool append);
  void FormatVInto(LPCWSTR format, va_list args, bool append);
  void FormatMessageInto(LPCWSTR format, const FormatArg* args, std::size_t count);
  int Clamp(int index) const;

  std::u16string data_;
};

inline FormatArg MakeFormatArg(const CString& value) { return MakeFormatArg(value.GetString()); }

}  // namespace afx
