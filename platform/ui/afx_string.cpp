/*
 * Implements a UTF-16 string with the editing, search and resource loading of the class library,
 * plus its own printf-style formatter. Formatting runs from FormatInto or FormatVInto through
 * FormatWith to FormatOne, which parses one specifier into a Spec and hands it to an Emit
 * function. Those draw values from an ArgSource, either a typed list or a C argument list. Results
 * are built in a separate string and then stored, so format and arguments may point into the
 * string being changed. Indexes and lengths count UTF-16 units.
 */
#include "platform/ui/afx_string.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/resource_chain.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui/afx.h"

namespace afx {

namespace {

// Null counts as empty, which lets the comparisons and Replace take null texts.
std::size_t TextLength(LPCWSTR text) {
  if (!text) return 0;
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// Covers the Unicode spaces as well as the ASCII ones, so Trim also removes a no-break space
// (0xA0) and an ideographic one (0x3000).
bool IsSpace(WCHAR c) {
  return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A null set contains nothing, so trimming with one leaves the text as it is.
bool InSet(WCHAR c, LPCWSTR set) {
  if (!set) return false;
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// ---- Argument sources ------------------------------------------------------------

struct Text {
  // At most one of the two is set; with both null EmitText writes "(null)".
  const char16_t* wide = nullptr;
  const char* narrow = nullptr;
};

// Lets one formatter serve both kinds of argument. Each read moves on to the next argument, so
// values must be drawn in the order the format names them, with '*' widths and precisions before
// the value itself.
class ArgSource {
 public:
  virtual ~ArgSource() = default;
  // Raw bits of an integer read at `bits` (8, 16, 32 or 64).
  virtual std::uint64_t Integer(int bits) = 0;
  virtual double Double() = 0;
  virtual Text String(bool wide) = 0;
  virtual const void* Pointer() = 0;
};

// Arguments as the caller's types said; a missing one reads as 0.
class ListSource : public ArgSource {
 public:
  ListSource(const FormatArg* args, std::size_t count) : args_(args), count_(count) {}
  std::uint64_t Integer(int) override {
    FormatArg a = Next();
    switch (a.kind) {
      case FormatArg::Kind::kSigned: return static_cast<std::uint64_t>(a.i);
      case FormatArg::Kind::kUnsigned: return a.u;
      // A floating value under an integer specifier is converted, not reinterpreted: 3.9 under %d
      // gives 3.
      case FormatArg::Kind::kDouble: return static_cast<std::uint64_t>(static_cast<std::int64_t>(a.d));
      case FormatArg::Kind::kWide:
      case FormatArg::Kind::kNarrow:
      case FormatArg::Kind::kPointer: return reinterpret_cast<std::uintptr_t>(a.pointer);
      default: return 0;
    }
  }
  double Double() override {
    FormatArg a = Next();
    switch (a.kind) {
      case FormatArg::Kind::kDouble: return a.d;
      case FormatArg::Kind::kSigned: return static_cast<double>(a.i);
      case FormatArg::Kind::kUnsigned: return static_cast<double>(a.u);
      default: return 0.0;
    }
  }
  Text String(bool) override {
    FormatArg a = Next();
    Text t;
    // The argument's own type decides: a narrow text under %s still reads
    // as narrow, and anything that is not a text shows as "(null)".
    if (a.kind == FormatArg::Kind::kWide) t.wide = a.wide;
    else if (a.kind == FormatArg::Kind::kNarrow) t.narrow = a.narrow;
    return t;
  }
  const void* Pointer() override {
    FormatArg a = Next();
    switch (a.kind) {
      case FormatArg::Kind::kWide:
      case FormatArg::Kind::kNarrow:
      case FormatArg::Kind::kPointer: return a.pointer;
      case FormatArg::Kind::kSigned:
      case FormatArg::Kind::kUnsigned: return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a.u));
      default: return nullptr;
    }
  }

 private:
  // Past the end it hands out a default argument and leaves next_ alone, so a format with too many
  // specifiers does not read beyond the array.
  FormatArg Next() { return next_ < count_ ? args_[next_++] : FormatArg(); }
  const FormatArg* args_;
  std::size_t count_;
  std::size_t next_ = 0;
};

// A C argument list: each read takes the size the specifier names.
class VaSource : public ArgSource {
 public:
  explicit VaSource(va_list* args) : args_(args) {}
  // char and short arrive promoted to int, so everything below 64 bits is read as 32 and Truncate
  // cuts it later. Unlike the typed list, this source cannot check types: the format must match
  // what the caller passed.
  std::uint64_t Integer(int bits) override {
    if (bits == 64) return va_arg(*args_, std::uint64_t);
    return static_cast<std::uint32_t>(va_arg(*args_, unsigned int));
  }
  double Double() override { return va_arg(*args_, double); }
  Text String(bool wide) override {
    Text t;
    if (wide) t.wide = va_arg(*args_, const char16_t*);
    else t.narrow = va_arg(*args_, const char*);
    return t;
  }
  const void* Pointer() override { return va_arg(*args_, const void*); }

 private:
  va_list* args_;
};

// ---- The formatter ----------------------------------------------------------------

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = 0;
  // -1 means no precision was given, which differs from 0: "%.0d" of zero prints no digits.
  int precision = -1;
  int bits = 32;
  int wide_text = -1;  // 1 wide, 0 narrow, -1 as the conversion says
  WCHAR conversion = 0;
};

void Pad(std::u16string& out, std::size_t count, WCHAR c) { out.append(count, c); }

// The width is a minimum and longer text is not cut. Filling is done with spaces, so the zero flag
// has no effect on text, characters and pointers.
void EmitPadded(std::u16string& out, const Spec& spec, std::u16string_view body) {
  std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  std::size_t fill = width > body.size() ? width - body.size() : 0;
  if (!spec.left) Pad(out, fill, u' ');
  out.append(body);
  if (spec.left) Pad(out, fill, u' ');
}

// Cuts the raw bits to the named size and splits off the sign, returning the magnitude. For 8
// signed bits, 0xFB gives 5 with negative set; 0x80 gives 128, which an unsigned result can hold
// although the signed type cannot.
std::uint64_t Truncate(std::uint64_t raw, int bits, bool is_signed, bool* negative) {
  *negative = false;
  if (bits < 64) {
    std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    raw &= mask;
    if (is_signed && (raw >> (bits - 1)) & 1) {
      *negative = true;
      return (~raw + 1) & mask;
    }
    return raw;
  }
  if (is_signed && static_cast<std::int64_t>(raw) < 0) {
    *negative = true;
    return ~raw + 1;
  }
  return raw;
}

void EmitInteger(std::u16string& out, const Spec& spec, ArgSource& source) {
  const WCHAR conv = spec.conversion;
  const bool is_signed = conv == u'd' || conv == u'i';
  bool negative = false;
  std::uint64_t value = Truncate(source.Integer(spec.bits), spec.bits, is_signed, &negative);
  unsigned base = (conv == u'x' || conv == u'X') ? 16 : conv == u'o' ? 8 : 10;
  const char* digits_of = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string digits;
  // Digits are collected lowest first, so the padding and octal zero pushed below become leading
  // ones after the reverse.
  for (std::uint64_t v = value; v; v /= base) digits.push_back(static_cast<WCHAR>(digits_of[v % base]));
  if (value == 0 && spec.precision != 0) digits.push_back(u'0');
  if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision))
    digits.append(static_cast<std::size_t>(spec.precision) - digits.size(), u'0');
  // Octal '#' wants one leading zero and adds none when the precision already gave it: 8 prints as
  // "010" under both "%#o" and "%#.3o".
  if (spec.alt && base == 8 && (digits.empty() || digits.back() != u'0')) digits.push_back(u'0');
  std::reverse(digits.begin(), digits.end());
  std::u16string prefix;
  if (is_signed) {
    if (negative) prefix = u"-";
    else if (spec.plus) prefix = u"+";
    else if (spec.space) prefix = u" ";
  }
  if (spec.alt && base == 16 && value != 0) prefix = conv == u'X' ? u"0X" : u"0x";
  std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  std::size_t body = prefix.size() + digits.size();
  std::size_t fill = width > body ? width - body : 0;
  if (spec.left) {
    out += prefix;
    out += digits;
    Pad(out, fill, u' ');
  } else if (spec.zero && spec.precision < 0) {
    out += prefix;
    Pad(out, fill, u'0');
    out += digits;
  } else {
    Pad(out, fill, u' ');
    out += prefix;
    out += digits;
  }
}

void EmitDouble(std::u16string& out, const Spec& spec, ArgSource& source) {
  double value = source.Double();
  // Rebuilds the specifier for snprintf, passing width and precision as '*' arguments. Length
  // modifiers are left out, since the value is a plain double.
  std::string format = "%";
  if (spec.left) format += '-';
  if (spec.plus) format += '+';
  if (spec.space) format += ' ';
  if (spec.alt) format += '#';
  if (spec.zero) format += '0';
  format += "*";
  if (spec.precision >= 0) format += ".*";
  format += static_cast<char>(spec.conversion);
  // The first pass only measures; the buffer then gets one extra byte for the terminator, which
  // the resize below removes again.
  int needed = spec.precision >= 0 ? std::snprintf(nullptr, 0, format.c_str(), spec.width, spec.precision, value)
                                   : std::snprintf(nullptr, 0, format.c_str(), spec.width, value);
  if (needed <= 0) return;
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  if (spec.precision >= 0) std::snprintf(text.data(), text.size(), format.c_str(), spec.width, spec.precision, value);
  else std::snprintf(text.data(), text.size(), format.c_str(), spec.width, value);
  text.resize(static_cast<std::size_t>(needed));
  for (char c : text) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
}

void EmitText(std::u16string& out, const Spec& spec, ArgSource& source) {
  // Without a modifier %s means wide and %S narrow. For a typed list this is a hint that its
  // String ignores.
  bool wide = spec.wide_text >= 0 ? spec.wide_text == 1 : spec.conversion == u's';
  Text text = source.String(wide);
  std::u16string body;
  // The limit is tested before each character is read, so a text with a precision needs no
  // terminator within that length. For narrow text it counts bytes before conversion.
  const std::size_t limit = spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : SIZE_MAX;
  if (text.wide) {
    std::size_t n = 0;
    while (n < limit && text.wide[n]) ++n;
    body.assign(text.wide, n);
  } else if (text.narrow) {
    std::size_t n = 0;
    while (n < limit && text.narrow[n]) ++n;
    body = win::WideFromAnsi(std::string_view(text.narrow, n));
  } else {
    body = std::u16string(u"(null)").substr(0, std::min<std::size_t>(limit, 6));
  }
  EmitPadded(out, spec, body);
}

void EmitChar(std::u16string& out, const Spec& spec, ArgSource& source) {
  // Follows the same rule as text: %c is wide and %C narrow unless a modifier says otherwise. A
  // narrow byte that converts to nothing on its own becomes '?'.
  bool wide = spec.wide_text >= 0 ? spec.wide_text == 1 : spec.conversion == u'c';
  std::uint64_t raw = source.Integer(32);
  WCHAR c;
  if (wide) {
    c = static_cast<WCHAR>(raw & 0xFFFF);
  } else {
    char narrow = static_cast<char>(raw & 0xFF);
    std::u16string w = win::WideFromAnsi(std::string_view(&narrow, 1));
    c = w.empty() ? u'?' : w[0];
  }
  EmitPadded(out, spec, std::u16string_view(&c, 1));
}

void EmitPointer(std::u16string& out, const Spec& spec, ArgSource& source) {
  auto value = reinterpret_cast<std::uintptr_t>(source.Pointer());
  // Prints every digit of the pointer size in upper case without a prefix, 16 of them where
  // pointers have 8 bytes.
  std::u16string digits(sizeof(void*) * 2, u'0');
  for (std::size_t i = digits.size(); i-- > 0; value >>= 4) digits[i] = static_cast<WCHAR>("0123456789ABCDEF"[value & 15]);
  EmitPadded(out, spec, digits);
}

// A decimal number of the format, saturating so a silly width cannot wrap.
int ParseNumber(LPCWSTR& at) {
  long long n = 0;
  while (*at >= u'0' && *at <= u'9') {
    n = std::min<long long>(n * 10 + (*at - u'0'), 0x7FFFFFFF);
    ++at;
  }
  return static_cast<int>(n);
}

// One conversion after its '%'; false (nothing consumed from `at`) when
// the specifier is not one we know, so that it is copied as it stands.
bool FormatOne(std::u16string& out, LPCWSTR& at, ArgSource& source) {
  Spec spec;
  LPCWSTR p = at;
  for (;; ++p) {
    if (*p == u'-') spec.left = true;
    else if (*p == u'+') spec.plus = true;
    else if (*p == u' ') spec.space = true;
    else if (*p == u'#') spec.alt = true;
    else if (*p == u'0') spec.zero = true;
    else break;
  }
  if (*p == u'*') {
    ++p;
    // A negative '*' width means left alignment, so -8 acts as "-" with width 8. INT32_MIN has no
    // positive counterpart and becomes the largest int.
    int width = static_cast<int>(static_cast<std::uint32_t>(source.Integer(32)));
    if (width < 0) {
      spec.left = true;
      width = width == INT32_MIN ? 0x7FFFFFFF : -width;
    }
    spec.width = width;
  } else {
    spec.width = ParseNumber(p);
  }
  if (*p == u'.') {
    ++p;
    if (*p == u'*') {
      ++p;
      int precision = static_cast<int>(static_cast<std::uint32_t>(source.Integer(32)));
      // A negative '*' precision counts as none given.
      spec.precision = precision < 0 ? -1 : precision;
    } else {
      spec.precision = ParseNumber(p);
    }
  }
  // Length modifiers; `long` is 32 bits on Windows.
  if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
    spec.bits = 64;
    p += 3;
  } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
    spec.bits = 32;
    p += 3;
  } else if (*p == u'I' || *p == u'z' || *p == u'j' || *p == u't') {
    // These name pointer-sized or widest integers, which are taken as 64 bits here.
    spec.bits = 64;
    ++p;
  } else if (p[0] == u'l' && p[1] == u'l') {
    spec.bits = 64;
    p += 2;
  } else if (*p == u'l' || *p == u'w') {
    // Affects text and characters; integers keep 32 bits, so %ld reads the same size as %d.
    spec.wide_text = 1;
    ++p;
  } else if (p[0] == u'h' && p[1] == u'h') {
    spec.bits = 8;
    spec.wide_text = 0;
    p += 2;
  } else if (*p == u'h') {
    spec.bits = 16;
    spec.wide_text = 0;
    ++p;
  } else if (*p == u'L') {
    spec.bits = 64;
    ++p;
  }
  spec.conversion = *p;
  switch (*p) {
    case u'd': case u'i': case u'u': case u'x': case u'X': case u'o':
      EmitInteger(out, spec, source);
      break;
    case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
      EmitDouble(out, spec, source);
      break;
    case u's': case u'S':
      EmitText(out, spec, source);
      break;
    case u'c': case u'C':
      EmitChar(out, spec, source);
      break;
    case u'p':
      EmitPointer(out, spec, source);
      break;
    default:
      return false;  // %n among them: nothing is ever written through an argument
  }
  // The caller's position moves only on success; after a failure FormatWith writes the '%' and
  // copies the rest as ordinary text.
  at = p + 1;
  return true;
}

void FormatWith(std::u16string& out, LPCWSTR format, ArgSource& source) {
  if (!format) return;
  for (LPCWSTR at = format; *at;) {
    if (*at != u'%') {
      out.push_back(*at++);
      continue;
    }
    ++at;
    if (*at == u'%') {
      out.push_back(u'%');
      ++at;
      continue;
    }
    // This also covers a '%' at the very end: the terminator is no known conversion, so a single
    // '%' is written and the loop stops.
    if (!FormatOne(out, at, source)) out.push_back(u'%');
  }
}

}  // namespace

// ---- Construction ----------------------------------------------------------------

CString::CString(LPCWSTR text) {
  // A pointer value that passes IS_INTRESOURCE is a string id in disguise, not an address, and
  // must not be read as text.
  if (text && win::IS_INTRESOURCE(text)) LoadString(static_cast<UINT>(reinterpret_cast<std::uintptr_t>(text)));
  else if (text) data_ = text;
}

CString::CString(LPCWSTR text, int length) {
  // Copies exactly `length` units, zeros included, so the caller must have that many readable.
  if (text && length > 0) data_.assign(text, static_cast<std::size_t>(length));
}

CString::CString(WCHAR c, int repeat) {
  if (repeat > 0) data_.assign(static_cast<std::size_t>(repeat), c);
}

CString::CString(const char* text) {
  if (text) data_ = win::WideFromAnsi(text);
}

CString& CString::operator=(LPCWSTR text) {
  if (text && win::IS_INTRESOURCE(text)) {
    // LoadString leaves the string alone when it fails, so clearing first makes an unknown id give
    // an empty string and not the old text.
    data_.clear();
    LoadString(static_cast<UINT>(reinterpret_cast<std::uintptr_t>(text)));
  } else {
    // The text may be part of this string.
    std::u16string copy = text ? std::u16string(text) : std::u16string();
    data_.swap(copy);
  }
  return *this;
}

CString& CString::operator=(const std::u16string& text) {
  data_ = text;
  return *this;
}

CString& CString::operator=(WCHAR c) {
  data_.assign(1, c);
  return *this;
}

// An index outside the text reads as 0, and SetAt ignores one, so neither can touch memory beyond
// the string.
WCHAR CString::GetAt(int index) const {
  return index >= 0 && index < GetLength() ? data_[static_cast<std::size_t>(index)] : 0;
}

void CString::SetAt(int index, WCHAR c) {
  if (index >= 0 && index < GetLength()) data_[static_cast<std::size_t>(index)] = c;
}

std::string CString::ToUtf8() const { return win::Utf8FromWide(data_); }
CString CString::FromUtf8(std::string_view text) { return CString(win::WideFromUtf8(text)); }

// ---- Concatenation -----------------------------------------------------------------

CString& CString::operator+=(const CString& text) {
  data_ += text.data_;
  return *this;
}
CString& CString::operator+=(LPCWSTR text) {
  if (text) data_ += std::u16string(text);  // a copy: the text may be our own
  return *this;
}
CString& CString::operator+=(WCHAR c) {
  data_.push_back(c);
  return *this;
}
void CString::Append(LPCWSTR text, int length) {
  // Appends through a copy, because the text may lie inside this string's own buffer, which can
  // move as it grows.
  if (text && length > 0) data_ += std::u16string(text, static_cast<std::size_t>(length));
}
CString operator+(const CString& a, const CString& b) { return CString(a.data_ + b.data_); }
CString operator+(const CString& a, LPCWSTR b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(LPCWSTR a, const CString& b) {
  CString r(a ? std::u16string(a) : std::u16string());
  r += b;
  return r;
}
CString operator+(const CString& a, WCHAR b) {
  CString r(a);
  r += b;
  return r;
}
CString operator+(WCHAR a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

// ---- Comparison --------------------------------------------------------------------

int CString::Compare(LPCWSTR text) const {
  // Compares by code unit without any locale; null counts as empty. The result is brought to -1, 0
  // or 1.
  std::u16string_view other(text ? text : u"", TextLength(text));
  int r = std::u16string_view(data_).compare(other);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int CString::CompareNoCase(LPCWSTR text) const {
  int r = win::CompareIgnoreCase(data_, std::u16string_view(text ? text : u"", TextLength(text)));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- Parts -------------------------------------------------------------------------

int CString::Clamp(int index) const { return std::clamp(index, 0, GetLength()); }

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  if (first > GetLength()) return CString();
  // Compares by subtraction, because first + count could overflow when count is very large.
  if (count > GetLength() - first) count = GetLength() - first;
  return CString(data_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count)));
}

CString CString::Left(int count) const {
  return CString(data_.substr(0, static_cast<std::size_t>(Clamp(count))));
}

CString CString::Right(int count) const {
  int n = Clamp(count);
  // The last two of "hello" start at 5 - 2 = 3, which gives "lo".
  return CString(data_.substr(static_cast<std::size_t>(GetLength() - n)));
}

CString CString::SpanIncluding(LPCWSTR chars) const {
  std::size_t n = 0;
  while (n < data_.size() && InSet(data_[n], chars)) ++n;
  return CString(data_.substr(0, n));
}

// A null set stops nowhere and gives the whole text, while SpanIncluding then gives an empty one.
CString CString::SpanExcluding(LPCWSTR chars) const {
  std::size_t n = 0;
  while (n < data_.size() && !InSet(data_[n], chars)) ++n;
  return CString(data_.substr(0, n));
}

// Returns the next token and moves `start` past the delimiter after it; runs of delimiters count
// as one. With "a,b" and ",", start goes 0, 2, 4 and then -1. The caller should test start for -1,
// which marks the end and stays there on further calls.
CString CString::Tokenize(LPCWSTR tokens, int& start) const {
  if (start < 0) {
    start = -1;
    return CString();
  }
  if (!tokens || !*tokens) {
    if (start < GetLength()) return Mid(start);
  } else {
    std::size_t at = static_cast<std::size_t>(start);
    while (at < data_.size() && InSet(data_[at], tokens)) ++at;
    if (at < data_.size()) {
      std::size_t end = at;
      while (end < data_.size() && !InSet(data_[end], tokens)) ++end;
      start = static_cast<int>(end + 1);
      return CString(data_.substr(at, end - at));
    }
  }
  start = -1;
  return CString();
}

// ---- Search ------------------------------------------------------------------------

int CString::Find(WCHAR c, int start) const {
  // Here start must lie before the end, while the text version below also accepts the end itself,
  // where an empty text is found.
  if (start < 0 || start >= GetLength()) return -1;
  std::size_t at = data_.find(c, static_cast<std::size_t>(start));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(LPCWSTR text, int start) const {
  if (!text || start < 0 || start > GetLength()) return -1;
  std::size_t at = data_.find(text, static_cast<std::size_t>(start));
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(WCHAR c) const {
  // Searching for 0 gives the position of the terminator, which is the length.
  if (c == 0) return GetLength();
  std::size_t at = data_.rfind(c);
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(LPCWSTR chars) const {
  if (!chars || !*chars) return -1;
  std::size_t at = data_.find_first_of(chars);
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

// ---- Editing -----------------------------------------------------------------------

int CString::Replace(WCHAR old_char, WCHAR new_char) {
  int count = 0;
  // Nothing would change, but the matches are still counted for the result.
  if (old_char == new_char) return static_cast<int>(std::count(data_.begin(), data_.end(), old_char));
  for (auto& c : data_)
    if (c == old_char) {
      c = new_char;
      ++count;
    }
  return count;
}

// Replaces matches from left to right without overlap and does not search inserted text again:
// "aaa" with "aa" to "b" gives "ba" and 1. An empty search text changes nothing.
int CString::Replace(LPCWSTR old_text, LPCWSTR new_text) {
  std::size_t old_length = TextLength(old_text);
  if (old_length == 0) return 0;
  // Both texts are copied first, since either may point into this string.
  const std::u16string from(old_text, old_length);
  const std::u16string to = new_text ? std::u16string(new_text) : std::u16string();
  std::u16string result;
  int count = 0;
  std::size_t at = 0;
  for (std::size_t hit; (hit = data_.find(from, at)) != std::u16string::npos; at = hit + old_length) {
    result.append(data_, at, hit - at);
    result += to;
    ++count;
  }
  if (count == 0) return 0;
  result.append(data_, at, std::u16string::npos);
  data_.swap(result);
  return count;
}

int CString::Remove(WCHAR c) {
  std::size_t before = data_.size();
  data_.erase(std::remove(data_.begin(), data_.end(), c), data_.end());
  return static_cast<int>(before - data_.size());
}

int CString::Insert(int index, WCHAR c) {
  // A negative index inserts at the front and one past the end appends; the result is the new
  // length.
  data_.insert(static_cast<std::size_t>(Clamp(index)), 1, c);
  return GetLength();
}

int CString::Insert(int index, LPCWSTR text) {
  if (text) data_.insert(static_cast<std::size_t>(Clamp(index)), std::u16string(text));
  return GetLength();
}

int CString::Delete(int index, int count) {
  if (index < 0) index = 0;
  if (count > 0 && index < GetLength()) {
    // Cuts the count to what is left after index, so a large one deletes to the end.
    count = std::min(count, GetLength() - index);
    data_.erase(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
  }
  return GetLength();
}

CString& CString::TrimLeft() {
  std::size_t n = 0;
  while (n < data_.size() && IsSpace(data_[n])) ++n;
  data_.erase(0, n);
  return *this;
}
CString& CString::TrimLeft(WCHAR c) {
  std::size_t n = 0;
  while (n < data_.size() && data_[n] == c) ++n;
  data_.erase(0, n);
  return *this;
}
CString& CString::TrimLeft(LPCWSTR chars) {
  std::size_t n = 0;
  while (n < data_.size() && InSet(data_[n], chars)) ++n;
  data_.erase(0, n);
  return *this;
}
CString& CString::TrimRight() {
  std::size_t n = data_.size();
  while (n > 0 && IsSpace(data_[n - 1])) --n;
  data_.resize(n);
  return *this;
}
CString& CString::TrimRight(WCHAR c) {
  std::size_t n = data_.size();
  while (n > 0 && data_[n - 1] == c) --n;
  data_.resize(n);
  return *this;
}
CString& CString::TrimRight(LPCWSTR chars) {
  std::size_t n = data_.size();
  while (n > 0 && InSet(data_[n - 1], chars)) --n;
  data_.resize(n);
  return *this;
}
// The right end goes first, which leaves fewer characters to shift when the front is erased.
CString& CString::Trim() { return TrimRight().TrimLeft(); }
CString& CString::Trim(WCHAR c) { return TrimRight(c).TrimLeft(c); }
CString& CString::Trim(LPCWSTR chars) { return TrimRight(chars).TrimLeft(chars); }

CString& CString::MakeUpper() {
  // Maps one unit to one unit, so the length does not change.
  for (auto& c : data_) c = win::CharToUpper(c);
  return *this;
}
CString& CString::MakeLower() {
  for (auto& c : data_) c = win::CharToLower(c);
  return *this;
}
CString& CString::MakeReverse() {
  std::reverse(data_.begin(), data_.end());
  return *this;
}

// ---- Buffer ------------------------------------------------------------------------

LPWSTR CString::GetBuffer(int min_length) {
  // Grows the string with zeros so that min_length units can be written; it does not shrink it.
  // The length then includes that filling until ReleaseBuffer cuts it, and changing the string
  // meanwhile can invalidate the pointer.
  if (min_length > GetLength()) data_.resize(static_cast<std::size_t>(min_length), u'\0');
  return data_.data();
}

LPWSTR CString::GetBufferSetLength(int length) {
  // Unlike GetBuffer this also shortens, and the length set here stands without a ReleaseBuffer
  // call.
  data_.resize(length > 0 ? static_cast<std::size_t>(length) : 0, u'\0');
  return data_.data();
}

void CString::ReleaseBuffer(int new_length) {
  std::size_t length;
  // A negative length means the text ends at its first zero; an explicit one is held to the
  // current size, so it cannot expose units that were not there.
  if (new_length < 0) {
    length = 0;
    while (length < data_.size() && data_[length]) ++length;
  } else {
    length = std::min(static_cast<std::size_t>(new_length), data_.size());
  }
  data_.resize(length);
}

// ---- Resources ---------------------------------------------------------------------

BOOL CString::LoadString(UINT id) {
  // String resources are stored in blocks of 16 numbered from 1, so id 100 is looked up in block
  // (100 >> 4) + 1 = 7. The chain is searched for that block, not for the single string.
  LPCWSTR block = win::MAKEINTRESOURCEW(static_cast<win::WORD>((id >> 4) + 1));
  win::HINSTANCE module = orvex::FindResourceModule(block, win::RT_STRING);
  if (!module) module = AfxGetResourceHandle();
  const WCHAR* text = nullptr;
  // Size 0 asks for a pointer into the resource, whose text is bounded by the returned length and
  // not by a zero.
  int length = win::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || !text) return FALSE;
  data_.assign(text, static_cast<std::size_t>(length));
  return TRUE;
}

// ---- Formatting --------------------------------------------------------------------

void CString::FormatInto(LPCWSTR format, const FormatArg* args, std::size_t count, bool append) {
  // With the format copied and the output built apart, a string can be formatted from its own
  // text; data_ changes only after all arguments have been read.
  std::u16string pattern = format ? std::u16string(format) : std::u16string();
  ListSource source(args, count);
  std::u16string out;
  FormatWith(out, pattern.c_str(), source);
  if (append) data_ += out;
  else data_.swap(out);
}

void CString::FormatVInto(LPCWSTR format, va_list args, bool append) {
  std::u16string pattern = format ? std::u16string(format) : std::u16string();
  va_list copy;
  // The copy leaves the caller's list unread. It is also a true va_list object whose address can
  // be taken, which a parameter is not where va_list is an array type.
  va_copy(copy, args);
  VaSource source(&copy);
  std::u16string out;
  FormatWith(out, pattern.c_str(), source);
  va_end(copy);
  if (append) data_ += out;
  else data_.swap(out);
}

void CString::FormatV(LPCWSTR format, va_list args) { FormatVInto(format, args, false); }

void CString::AppendFormatV(LPCWSTR format, va_list args) { FormatVInto(format, args, true); }

// Handles message-style inserts, where %1 to %99 pick arguments by number and may repeat or come
// in any order. An optional printf specifier follows between '!' marks, so "%1!5d!" with 42 is
// formatted as "%5d" and gives three spaces and "42".
void CString::FormatMessageInto(LPCWSTR format, const FormatArg* args, std::size_t count) {
  std::u16string pattern = format ? std::u16string(format) : std::u16string();
  std::u16string out;
  for (LPCWSTR at = pattern.c_str(); *at;) {
    if (*at != u'%') {
      out.push_back(*at++);
      continue;
    }
    ++at;
    if (*at == 0) break;
    // "%0" ends the message here and drops the rest of the pattern.
    if (*at == u'0') break;
    if (*at == u'n') {
      out += u"\r\n";
      ++at;
      continue;
    }
    if (*at >= u'1' && *at <= u'9') {
      int number = *at++ - u'0';
      // A second digit belongs to the number, so "%12" means argument 12 and not argument 1
      // followed by "2".
      if (*at >= u'0' && *at <= u'9') number = number * 10 + (*at++ - u'0');
      std::u16string spec = u"%s";
      if (*at == u'!') {
        LPCWSTR end = at + 1;
        while (*end && *end != u'!') ++end;
        // Without a closing '!' the mark is ordinary text and the insert keeps plain "%s".
        if (*end == u'!') {
          spec = u"%" + std::u16string(at + 1, end);
          at = end + 1;
        }
      }
      const FormatArg* arg = static_cast<std::size_t>(number) <= count ? &args[number - 1] : nullptr;
      // Each insert gets a source holding just its own argument. A number beyond the count gives
      // an empty source, which prints "(null)" under the default "%s".
      ListSource source(arg, arg ? 1 : 0);
      FormatWith(out, spec.c_str(), source);
      continue;
    }
    out.push_back(*at++);  // %% %. %! and the rest: the character itself
  }
  data_.swap(out);
}

}  // namespace afx
