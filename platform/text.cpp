/*
 * Converts text between UTF-16, UTF-8 and CP1251, and maps and compares case one UTF-16 unit at a
 * time. Two validating loops, DecodeUtf8 and EncodeUtf8, carry the UTF-8 work for both the string
 * helpers and the Win32-style calls, while one 128-entry table serves CP1251 in both directions. A
 * third path carries Linux names: bytes that cannot stand as themselves become characters from
 * U+F001 to U+F0FF, and the way back restores exactly those bytes. The tables are constant and no
 * call depends on an earlier one; only the two Win32-style converters report failure, through
 * SetLastError.
 */
#include "platform/text.h"

#include <cstring>

#include "platform/errors.h"

namespace win {

namespace {

// CP1251 bytes 0x80-0xFF. 0x98 has no character; it maps to U+0098 as the
// system's table does.
constexpr char16_t kCp1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// -1 when the character has no CP1251 byte.
int Cp1251Byte(char16_t c) {
  if (c < 0x80) return c;
  // The 64 letters from U+0410 to U+044F fill bytes 0xC0-0xFF in order, so arithmetic replaces a
  // search: U+0430 gives 0xC0 + 0x20 = 0xE0.
  if (c >= 0x0410 && c <= 0x044F) return 0xC0 + (c - 0x0410);
  // Only the first 64 entries (bytes 0x80-0xBF) need searching, since the upper half was handled
  // above.
  for (int i = 0; i < 64; ++i)
    if (kCp1251High[i] == c) return 0x80 + i;
  return -1;
}

// Blocks where capital and small letters alternate and the capital is even: U+0100 is the capital
// of U+0101. The gaps matter, because characters such as U+0130, U+0131 and U+0138 do not follow
// the pattern and must not be shifted onto a neighbour.
bool IsPairedCaseRange(char16_t c) {
  return (c >= 0x0100 && c <= 0x012F) || (c >= 0x0132 && c <= 0x0137) ||
         (c >= 0x014A && c <= 0x0177) || (c >= 0x0460 && c <= 0x0481) ||
         (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x052F) ||
         (c >= 0x03D8 && c <= 0x03EF);
}

// Same alternation with the parity reversed: the capital is odd, as in U+0139 and its small letter
// U+013A. It must not overlap the even ranges, since the callers test those first.
bool IsOddPairedCaseRange(char16_t c) {
  return (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E) ||
         (c >= 0x04C1 && c <= 0x04CE);
}

}  // namespace

// The page reported here is also one that IsAnsiCodePage accepts, so callers can pass it straight
// back to the converters.
UINT GetACP() { return kSystemCodePage; }

int lstrlenW(LPCWSTR text) {
  if (!text) return 0;
  int n = 0;
  while (text[n]) ++n;
  return n;
}

int lstrlenA(LPCSTR text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

// Ordinal comparison by code unit, not by language rules. Null counts as an empty string, so null
// and "" are equal, and the result is reduced to -1, 0 or 1.
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view va = a ? a : u"", vb = b ? b : u"";
  int r = va.compare(vb);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return CompareIgnoreCase(a ? a : u"", b ? b : u""); }

// Maps one UTF-16 unit to one unit, so text never changes length. Characters whose capital needs
// more than one unit, such as U+00DF, stay as they are, and so do surrogates. The order of tests
// is free only while the ranges stay disjoint.
WCHAR CharToUpper(WCHAR c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
  // U+00F7 is the division sign; without the exception it would turn into U+00D7, the
  // multiplication sign.
  if (c >= 0x00E0 && c <= 0x00FE && c != 0x00F7) return static_cast<WCHAR>(c - 0x20);
  if (c == 0x00FF) return 0x0178;
  // The micro sign goes to Greek capital Mu, which CharToLower turns into U+03BC, so upper then
  // lower does not always restore the input. U+017F and U+03C2 below behave the same way.
  if (c == 0x00B5) return 0x039C;
  if (IsPairedCaseRange(c)) return (c & 1) ? static_cast<WCHAR>(c - 1) : c;
  if (IsOddPairedCaseRange(c)) return (c & 1) ? c : static_cast<WCHAR>(c - 1);
  if (c == 0x017F) return u'S';
  // Final sigma U+03C2 is left out because subtracting 0x20 would give U+03A2, which is no letter;
  // the next line sends it to the ordinary capital sigma.
  if (c >= 0x03B1 && c <= 0x03CB && c != 0x03C2) return static_cast<WCHAR>(c - 0x20);
  if (c == 0x03C2) return 0x03A3;
  if (c == 0x03AC) return 0x0386;
  // Accented Greek vowels sit at irregular distances from their capitals: U+03AD - 0x25 = U+0388
  // here, and U+03CD - 0x3F = U+038E below.
  if (c >= 0x03AD && c <= 0x03AF) return static_cast<WCHAR>(c - 0x25);
  if (c == 0x03CC) return 0x038C;
  if (c == 0x03CD || c == 0x03CE) return static_cast<WCHAR>(c - 0x3F);
  if (c >= 0x0430 && c <= 0x044F) return static_cast<WCHAR>(c - 0x20);
  // U+0450-U+045F have their capitals 0x50 lower, not 0x20: U+0451 becomes U+0401.
  if (c >= 0x0450 && c <= 0x045F) return static_cast<WCHAR>(c - 0x50);
  if (c == 0x04CF) return 0x04C0;
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<WCHAR>(c - 0x20);
  return c;
}

// Mirrors the ranges of CharToUpper; a range added to one belongs in the other too. The
// many-to-one capitals have a single small form here, so U+03A3 gives U+03C3, never the final
// form.
WCHAR CharToLower(WCHAR c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 0x20) : c;
  if (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) return static_cast<WCHAR>(c + 0x20);
  if (c == 0x0178) return 0x00FF;
  if (IsPairedCaseRange(c)) return (c & 1) ? c : static_cast<WCHAR>(c + 1);
  if (IsOddPairedCaseRange(c)) return (c & 1) ? static_cast<WCHAR>(c + 1) : c;
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return static_cast<WCHAR>(c + 0x20);
  if (c == 0x0386) return 0x03AC;
  if (c >= 0x0388 && c <= 0x038A) return static_cast<WCHAR>(c + 0x25);
  if (c == 0x038C) return 0x03CC;
  if (c == 0x038E || c == 0x038F) return static_cast<WCHAR>(c + 0x3F);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<WCHAR>(c + 0x20);
  if (c >= 0x0400 && c <= 0x040F) return static_cast<WCHAR>(c + 0x50);
  if (c == 0x04C0) return 0x04CF;
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<WCHAR>(c + 0x20);
  return c;
}

// Changes the caller's buffer in place up to the terminator, so the text must be writable; null is
// returned unchanged.
LPWSTR CharUpperW(LPWSTR text) {
  if (text)
    for (LPWSTR p = text; *p; ++p) *p = CharToUpper(*p);
  return text;
}

LPWSTR CharLowerW(LPWSTR text) {
  if (text)
    for (LPWSTR p = text; *p; ++p) *p = CharToLower(*p);
  return text;
}

DWORD CharUpperBuffW(LPWSTR text, DWORD length) {
  if (!text) return 0;
  // Runs for the full count and does not stop at a NUL, so the buffer must hold at least `length`
  // units.
  for (DWORD i = 0; i < length; ++i) text[i] = CharToUpper(text[i]);
  return length;
}

// Both sides are folded to capitals, which also fixes the order: '_' (0x5F) sorts after 'a', which
// is compared as 'A' (0x41). When one text is a prefix of the other, the shorter comes first.
int CompareIgnoreCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    WCHAR ca = CharToUpper(a[i]), cb = CharToUpper(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // The length test can reject early because case mapping never changes the number of units.
  return a.size() == b.size() && CompareIgnoreCase(a, b) == 0;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = CharToUpper(c);
  return out;
}

namespace {

// The code point of the UTF-8 sequence at `at` and its length; 0 when the
// bytes there are no valid sequence (overlong, surrogate, cut short).
std::size_t Utf8SequenceAt(std::string_view in, std::size_t at, char32_t* cp) {
  // Reads without a bounds check, so `at` must be below in.size(). On a 0 result *cp may be unset
  // or half built and must not be used.
  unsigned char b = static_cast<unsigned char>(in[at]);
  std::size_t len;
  if (b < 0x80) { *cp = b; return 1; }
  else if ((b & 0xE0) == 0xC0) { *cp = b & 0x1F; len = 2; }
  else if ((b & 0xF0) == 0xE0) { *cp = b & 0x0F; len = 3; }
  else if ((b & 0xF8) == 0xF0) { *cp = b & 0x07; len = 4; }
  else return 0;
  if (at + len > in.size()) return 0;
  // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char c = static_cast<unsigned char>(in[at + k]);
    if ((c & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by length. C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (*cp < kMin[len] || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Above U+FFFF a surrogate pair is written. For U+1F600 the remainder is 0xF600, giving 0xD800 +
// 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(char32_t cp, std::u16string* out) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

// Decodes UTF-8 into UTF-16; returns false on an invalid sequence (which
// still yields U+FFFD).
bool DecodeUtf8(std::string_view in, std::u16string* out) {
  bool valid = true;
  std::size_t i = 0;
  while (i < in.size()) {
    char32_t cp;
    std::size_t len = Utf8SequenceAt(in, i, &cp);
    if (len == 0) {
      out->push_back(0xFFFD);
      valid = false;
      // Skips one byte only, so decoding can resume at the next valid lead byte. A cut-off E2 82
      // therefore yields two U+FFFD.
      ++i;
      continue;
    }
    AppendUtf16(cp, out);
    i += len;
  }
  return valid;
}

// Appends to `out`. A surrogate without its partner becomes U+FFFD and makes the result false, but
// encoding goes on to the end.
bool EncodeUtf8(std::u16string_view in, std::string* out) {
  bool valid = true;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      // The low half was consumed together with the high one; without this step it would be seen
      // again as a lone surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
      valid = false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return valid;
}

bool IsAnsiCodePage(UINT code_page) {
  return code_page == CP_ACP || code_page == CP_OEMCP || code_page == kSystemCodePage;
}

}  // namespace

// Never fails: the validity result is dropped, so lone surrogates arrive as U+FFFD. The reserve is
// only a first estimate, as one unit may need up to three bytes.
std::string Utf8FromWide(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  EncodeUtf8(text, &out);
  return out;
}

std::u16string WideFromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  DecodeUtf8(text, &out);
  return out;
}

namespace {

// Byte b is carried as U+F000 + b, in the private use area: a backslash (0x5C) becomes U+F05C.
constexpr char16_t kEscapeBase = 0xF000;

// Bytes that no Windows name may hold as themselves ('/' and NUL never
// stand in a Linux name).
bool IsNameSpecial(unsigned char b) {
  return (b >= 1 && b < 0x20) || b == '\\' || b == ':' || b == '*' || b == '?' || b == '"' || b == '<' ||
         b == '>' || b == '|';
}

// The byte an escape character stands for; -1 for any other character.
// Only bytes that are escaped come back, so no Windows name can smuggle
// in a '/' or a NUL.
int EscapedByte(char16_t c) {
  if (c < kEscapeBase || c > kEscapeBase + 0xFF) return -1;
  const unsigned char b = static_cast<unsigned char>(c - kEscapeBase);
  // U+F041 yields -1, since 'A' is never escaped, and stays an ordinary character.
  return b >= 0x80 || IsNameSpecial(b) ? b : -1;
}

std::u16string WideFromLinux(std::string_view text, bool one_name) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t len = Utf8SequenceAt(text, i, &cp);
    // Three cases are escaped byte by byte: invalid UTF-8, a character that itself looks like an
    // escape, and, in single names, a special character. The second keeps the mapping reversible:
    // a real U+F05C (bytes EF 81 9C) becomes U+F0EF U+F081 U+F09C rather than being read back as a
    // backslash. `cp` is read only when len is not 0.
    const bool escape_bytes = len == 0 || (cp <= 0xFFFF && EscapedByte(static_cast<char16_t>(cp)) >= 0) ||
                              (one_name && cp < 0x80 && IsNameSpecial(static_cast<unsigned char>(cp)));
    // An invalid byte is taken alone. It is at least 0x80, because ASCII always decodes, so
    // EscapedByte accepts it on the way back.
    if (len == 0) len = 1;
    if (escape_bytes) {
      for (std::size_t k = 0; k < len; ++k)
        out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(text[i + k])));
    } else {
      AppendUtf16(cp, &out);
    }
    i += len;
  }
  return out;
}

// `convert` turns a run of ordinary characters into bytes.
template <typename Convert>
std::string BytesFromWide(std::u16string_view text, Convert convert) {
  std::string out;
  out.reserve(text.size());
  // Start of the pending run of ordinary characters. Whole runs are converted, not single units,
  // so that surrogate pairs reach `convert` together.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int b = EscapedByte(text[i]);
    if (b < 0) continue;
    out += convert(text.substr(run, i - run));
    out.push_back(static_cast<char>(b));
    run = i + 1;
  }
  out += convert(text.substr(run));
  return out;
}

}  // namespace

// Does no filtering: the result turns back into the byte only for values EscapedByte accepts, that
// is 0x80 and above or a special character.
char16_t EscapeOfLinuxByte(unsigned char byte) { return static_cast<char16_t>(kEscapeBase + byte); }

// For a single name: a backslash or colon inside it is escaped, so it cannot be taken for a
// separator.
std::u16string WideFromLinuxName(std::string_view name) { return WideFromLinux(name, true); }

// For text that may hold separators: backslashes, colons and the like pass through, and only
// invalid bytes and escape look-alikes are escaped.
std::u16string WideFromLinuxBytes(std::string_view text) { return WideFromLinux(text, false); }

std::string LinuxBytesFromWide(std::u16string_view text) { return BytesFromWide(text, Utf8FromWide); }

// Escaped bytes come out raw, while other characters without a CP1251 byte become '?'.
std::string AnsiBytesFromWide(std::u16string_view text) { return BytesFromWide(text, AnsiFromWide); }

std::u16string WideFromAnsi(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    out.push_back(b < 0x80 ? b : kCp1251High[b - 0x80]);
  }
  return out;
}

std::string AnsiFromWide(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    int b = Cp1251Byte(c);
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR source, int source_length,
                        LPWSTR destination, int destination_size) {
  // A null destination is accepted only with size 0, the size query. Length -1 means
  // NUL-terminated; 0 and other negatives are refused.
  if (!source || destination_size < 0 || (destination_size > 0 && !destination) ||
      source_length == 0 || source_length < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted; with an explicit length none is added, so the
  // output may lack one.
  std::size_t n = source_length == -1 ? std::strlen(source) + 1 : static_cast<std::size_t>(source_length);
  std::string_view in(source, n);
  std::u16string out;
  if (IsAnsiCodePage(code_page)) {
    out = WideFromAnsi(in);
  } else if (code_page == CP_UTF8) {
    // Decoding has to run first, as it fills `out`. Without the flag, bad input still succeeds
    // with U+FFFD in its place.
    if (!DecodeUtf8(in, &out) && (flags & MB_ERR_INVALID_CHARS)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (destination_size == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(destination_size)) {
    // The part that fits is still copied, without a terminator, although the call returns 0.
    std::memcpy(destination, out.data(), destination_size * sizeof(WCHAR));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(destination, out.data(), out.size() * sizeof(WCHAR));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT code_page, DWORD /*flags*/, LPCWSTR source, int source_length,
                        LPSTR destination, int destination_size, LPCSTR default_char,
                        BOOL* used_default_char) {
  if (!source || destination_size < 0 || (destination_size > 0 && !destination) ||
      source_length == 0 || source_length < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = source_length == -1 ? static_cast<std::size_t>(lstrlenW(source)) + 1
                                      : static_cast<std::size_t>(source_length);
  std::u16string_view in(source, n);
  std::string out;
  bool used_default = false;
  if (IsAnsiCodePage(code_page)) {
    // Only the first byte of default_char is used; null or an empty string falls back to '?'.
    char fallback = default_char && *default_char ? *default_char : '?';
    out.reserve(n);
    for (char16_t c : in) {
      int b = Cp1251Byte(c);
      if (b < 0) {
        used_default = true;
        out.push_back(fallback);
      } else {
        out.push_back(static_cast<char>(b));
      }
    }
  } else if (code_page == CP_UTF8) {
    EncodeUtf8(in, &out);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Set before the size checks, so a size query and a short buffer report it too; the parameter
  // errors above leave it untouched. It reflects CP1251 substitutions only and is FALSE for UTF-8.
  if (used_default_char) *used_default_char = used_default ? TRUE : FALSE;
  if (destination_size == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<std::size_t>(destination_size)) {
    // Copies by byte count, so a UTF-8 sequence may be cut in the middle at the end of the buffer.
    std::memcpy(destination, out.data(), destination_size);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(destination, out.data(), out.size());
  return static_cast<int>(out.size());
}

}  // namespace win
